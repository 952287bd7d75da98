// Allocation that ends the process with "Out of memory" when it fails.
#ifndef UPS_FRAME_ALLOC_H
#define UPS_FRAME_ALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void *alloc_or_die(size_t size);
void *calloc_or_die(size_t count, size_t size);
void *realloc_or_die(void *block, size_t size);
char *strdup_or_die(const char *text);

#ifdef __cplusplus
}
#endif

#endif
