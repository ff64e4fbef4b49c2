// Password input without echo, on the controlling terminal.
#include "peers/common/password_input.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

// Uses the administrator variable; password_read_from holds all the logic.
bool password_read(const char* prompt, std::string* out) {
    return password_read_from(PASSWORD_ENV_VAR, prompt, out);
}

// Returns true once any byte arrives, so an empty line gives true with an empty *out, while end of
// input before any byte gives false; a trailing carriage return is dropped for CRLF input.
bool password_read_stdin(std::string* out) {
    out->clear();
    char c;
    bool any = false;
    while (read(0, &c, 1) == 1) {
        any = true;
        if (c == '\n') break;
        out->push_back(c);
    }
    if (!out->empty() && out->back() == '\r') out->pop_back();
    return any;
}

bool password_read_from(const char* env_var, const char* prompt, std::string* out) {
    // A set variable wins even when its value is empty.
    const char* env = env_var ? getenv(env_var) : nullptr;
    if (env) {
        *out = env;
        return true;
    }
    // The terminal is opened directly, so the prompt still works when standard input or output is
    // redirected.
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0) return false;
    termios saved{};
    bool have_termios = tcgetattr(tty, &saved) == 0;
    if (have_termios) {
        termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // ECHONL keeps echoing the line end, so the cursor moves on after the hidden input.
        quiet.c_lflag |= ECHONL;
        tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    ssize_t ignored = write(tty, prompt, std::char_traits<char>::length(prompt));
    (void)ignored;
    out->clear();
    bool ok = false;
    char c;
    while (read(tty, &c, 1) == 1) {
        if (c == '\n' || c == '\r') {
            ok = true;
            break;
        }
        out->push_back(c);
    }
    if (have_termios) tcsetattr(tty, TCSAFLUSH, &saved);
    close(tty);
    // Input ended before a line end: the partial text is overwritten and false returned.
    if (!ok) password_wipe(out);
    return ok;
}

void password_wipe(std::string* password) {
    volatile char* p = password->data();
    for (size_t i = 0; i < password->size(); i++) p[i] = 0;
    password->clear();
}
