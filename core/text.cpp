// Bounded formatting and scanning.
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "core/runtime.h"

// Wraps the C formatted I/O calls: format_bounded writes at most size bytes and returns the length
// the full text needed, or -1. scan_text returns how many fields were assigned, and 0 for null
// text. text_to_int reads leading decimal digits, so "12ab" gives 12, and clamps the result to the
// int range.
int format_bounded(char* buf, size_t size, const char* fmt, ...) {
    if (!buf || size == 0) return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    if (n < 0) buf[0] = '\0';
    return n < 0 ? -1 : n;
}

int format_unbounded(char* buf, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int n = vsprintf(buf, fmt, ap);
    va_end(ap);
    return n;
}

int scan_text(const char* text, const char* fmt, ...) {
    if (!text) return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vsscanf(text, fmt, ap);
    va_end(ap);
    // An end of input before any conversion (EOF) also counts as 0 fields read.
    return n < 0 ? 0 : n;
}

int text_to_int(const char* text) {
    if (!text || !text[0]) return 0;
    errno = 0;
    long v = strtol(text, nullptr, 10);
    // Out-of-range values saturate instead of wrapping.
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return int(v);
}
