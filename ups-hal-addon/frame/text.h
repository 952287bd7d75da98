// Bounded text helpers: appending with a format, trimming, skipping and a
// decimal reading that cannot wrap.
#ifndef UPS_FRAME_TEXT_H
#define UPS_FRAME_TEXT_H

#include <stddef.h>

#include "frame/printf_check.h"

#ifdef __cplusplus
extern "C" {
#endif

// Appends to the text in dst (which must be at most size - 1 characters).
// Returns the old length plus the full length the format wanted, so a
// result of size - 1 or more means the text was cut.
int snprintfcat(char *dst, size_t size, const char *fmt, ...) UPS_PRINTF(3, 4);
// Overwrites trailing occurrences of c with NUL; returns s (none for none).
char *trim_trailing(char *s, char c);
// First position in s that is not c (none for none).
char *skip_leading(const char *s, char c);
// Leading decimal part of text (as strtol reads it), pinned to the int
// range so that huge numbers cannot wrap around.
int decimal_int(const char *text);

#ifdef __cplusplus
}
#endif

#endif
