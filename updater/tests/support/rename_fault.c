/* Preloaded into the updater by its tests: rename() of the path named by
 * RENAME_FAULT_FROM fails with EACCES, as on a parent the user cannot write. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

__attribute__((visibility("default"))) int rename(const char *from, const char *to)
{
    static int (*real_rename)(const char *, const char *);
    if (!real_rename)
        real_rename = (int (*)(const char *, const char *))dlsym(RTLD_NEXT, "rename");
    const char *failing = getenv("RENAME_FAULT_FROM");
    if (failing && strcmp(failing, from) == 0) {
        errno = EACCES;
        return -1;
    }
    return real_rename(from, to);
}
