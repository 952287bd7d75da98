/*
 * Wraps the C allocators so that a caller never sees NULL: each failure goes to ups_fatal_errno,
 * which does not return.
 */
#include "frame/alloc.h"

#include <stdlib.h>
#include <string.h>

#include "frame/log.h"

void *alloc_or_die(size_t size)
{
    void *p = malloc(size ? size : 1);
    if (p == NULL) {
        ups_fatal_errno(1, "%s", "Out of memory");
    }
    return p;
}

void *calloc_or_die(size_t count, size_t size)
{
    void *p = calloc(count ? count : 1, size ? size : 1);
    if (p == NULL) {
        ups_fatal_errno(1, "%s", "Out of memory");
    }
    return p;
}

void *realloc_or_die(void *block, size_t size)
{
    // A size of 0 is raised to 1, because realloc with 0 may free the block and return NULL.
    void *p = realloc(block, size ? size : 1);
    if (p == NULL) {
        ups_fatal_errno(1, "%s", "Out of memory");
    }
    return p;
}

char *strdup_or_die(const char *text)
{
    char *p = strdup(text);
    if (p == NULL) {
        ups_fatal_errno(1, "%s", "Out of memory");
    }
    return p;
}
