// What our foreground programs share: one stamped line per event on stderr, and a stop flag
// that SIGINT and SIGTERM raise.
#pragma once

#include <string>

// Writes "<program> YYYY-MM-DD HH:MM:SS <text>" as one line to stderr. Lines of several
// threads never interleave.
void program_log(const char* program, const std::string& text);

// SIGINT and SIGTERM raise the stop flag; SIGPIPE is ignored, so that a peer that went away
// gives a write error instead of ending the program.
void stop_on_signals();

// True once SIGINT or SIGTERM has arrived (or program_stop was called).
bool stop_requested();
void program_stop();
