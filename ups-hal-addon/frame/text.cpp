#include "frame/text.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int snprintfcat(char *dst, size_t size, const char *fmt, ...)
{
    size_t len = strnlen(dst, size);
    if (len >= size) {
        // Checked in every build: a text without room for its NUL is a bug in
        // the caller, and appending to it would run past the buffer.
        fprintf(stderr, "snprintfcat: assertion \"len <= size\" failed\n");
        abort();
    }
    va_list va;
    va_start(va, fmt);
    int ret = vsnprintf(dst + len, size - 1 - len, fmt, va);
    va_end(va);
    dst[size - 1] = '\0';
    if (ret < 0) {
        return ret;
    }
    return static_cast<int>(len) + ret;
}

char *trim_trailing(char *s, char c)
{
    if (s == NULL) {
        return NULL;
    }
    size_t len = strlen(s);
    while (len > 0 && s[len - 1] == c) {
        s[--len] = '\0';
    }
    return s;
}

char *skip_leading(const char *s, char c)
{
    if (s == NULL) {
        return NULL;
    }
    while (*s != '\0' && *s == c) {
        s++;
    }
    return const_cast<char *>(s);
}

int decimal_int(const char *text)
{
    long value = strtol(text, NULL, 10);
    if (value > INT_MAX) {
        return INT_MAX;
    }
    if (value < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(value);
}
