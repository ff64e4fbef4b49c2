// Passwords for our command-line programs: from an environment variable (ORVEX_ADMIN_PASSWORD
// for the administrator, ORVEX_DEVICE_PASSWORD for a device), else from a prompt on the
// terminal with echo off. Never from the command line, where they would show in process lists.
#pragma once

#include <string>

constexpr char PASSWORD_ENV_VAR[] = "ORVEX_ADMIN_PASSWORD";
constexpr char DEVICE_PASSWORD_ENV_VAR[] = "ORVEX_DEVICE_PASSWORD";

// True with the password in *out; false when the variable is unset and there is no terminal
// to ask on (or reading it failed).
bool password_read(const char* prompt, std::string* out);
// The same with another variable; env_var null asks the terminal only.
bool password_read_from(const char* env_var, const char* prompt, std::string* out);
// One line of standard input (without its line end), for input that is not a terminal.
bool password_read_stdin(std::string* out);

// Overwrites the characters of a password before the string is dropped.
void password_wipe(std::string* password);
