// The journal: one line per transfer and per command line the UPS received.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>

#include "usbsim.h"

namespace usbsim
{

// Makes control and non-ASCII bytes visible. Backslashes are doubled so that a real one cannot be
// mistaken for an escape.
std::string escape(const char *data, size_t len)
{
    std::string out;
    for (size_t i = 0; i < len; i++) {
        // Unsigned, so that bytes from 0x80 up do not turn negative and print as eight digits.
        unsigned char c = data[i];
        char buf[8];
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string hex(const char *data, int len)
{
    std::string out;
    char buf[4];
    for (int i = 0; i < len; i++) {
        // The space goes before each byte but the first: "(1" gives "28 31".
        snprintf(buf, sizeof buf, i ? " %02x" : "%02x", static_cast<unsigned char>(data[i]));
        out += buf;
    }
    return out;
}

void journal(const char *fmt, ...)
{
    if (st().journal_path.empty()) {
        return;
    }
    char line[4096];
    va_list va;
    va_start(va, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, va);
    va_end(va);
    if (n < 0) {
        return;
    }
    // vsnprintf returns the untruncated length, so it is capped at 4094; the newline then replaces
    // the terminator.
    n = std::min(n, static_cast<int>(sizeof line) - 2);
    line[n++] = '\n';
    // Opened anew for each line, and appended with one write.
    int fd = open(st().journal_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    ssize_t unused = write(fd, line, n);
    (void)unused;
    close(fd);
}

} // namespace usbsim
