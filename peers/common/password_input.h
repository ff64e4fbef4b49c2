// The administrator password for our command-line programs: from the environment variable
// ORVEX_ADMIN_PASSWORD, else from a prompt on the terminal with echo off. Never from the
// command line, where it would show in process lists.
#pragma once

#include <string>

constexpr char PASSWORD_ENV_VAR[] = "ORVEX_ADMIN_PASSWORD";

// True with the password in *out; false when the variable is unset and there is no terminal
// to ask on (or reading it failed).
bool password_read(const char* prompt, std::string* out);

// Overwrites the characters of a password before the string is dropped.
void password_wipe(std::string* password);
