/* Preloaded into the updater by its tests: makes a chosen file-system call
 * fail, or ends or stops the process right after it, so that a test can put
 * a failure, a kill -9 or a pause at an exact phase boundary of a run.
 *
 * CALL_FAULT holds rules separated by ';', each "call:pattern:nth:action":
 *   call     rename, unlink, remove, rmdir or mkdir
 *   pattern  matched against the call's first path: a substring, or the
 *            whole path when it starts with '='
 *   nth      act on the nth matching call of the process (1 the first), or
 *            on every one with 0
 *   action   fail (EACCES, the call is not made), kill (SIGKILL after the
 *            call) or stop (SIGSTOP after the call, so the test can run
 *            something meanwhile and let it go on with SIGCONT) */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

enum action { NONE, FAIL, KILL, STOP };

#define MAX_RULES 8

struct rule {
    char call[16];
    char pattern[512];
    long nth;
    enum action action;
    long seen;
};

static struct rule rules[MAX_RULES];
static int rule_count = -1;

static void load_rules(void)
{
    rule_count = 0;
    const char *text = getenv("CALL_FAULT");
    while (text && *text && rule_count < MAX_RULES) {
        const char *end = strchr(text, ';');
        size_t length = end ? (size_t)(end - text) : strlen(text);
        char line[600];
        if (length < sizeof line) {
            memcpy(line, text, length);
            line[length] = '\0';
            struct rule *r = &rules[rule_count];
            char action[16];
            /* The pattern holds no ':' in these tests. */
            if (sscanf(line, "%15[^:]:%511[^:]:%ld:%15s", r->call, r->pattern, &r->nth, action) ==
                4) {
                r->action = strcmp(action, "fail") == 0   ? FAIL
                            : strcmp(action, "kill") == 0 ? KILL
                            : strcmp(action, "stop") == 0 ? STOP
                                                          : NONE;
                r->seen = 0;
                rule_count++;
            }
        }
        text = end ? end + 1 : NULL;
    }
}

/* The action for this call of `call` on `path`. */
static enum action action_for(const char *call, const char *path)
{
    if (rule_count < 0) {
        load_rules();
    }
    for (int i = 0; i < rule_count; i++) {
        struct rule *r = &rules[i];
        if (strcmp(r->call, call) != 0 || !path) {
            continue;
        }
        int match = r->pattern[0] == '=' ? strcmp(path, r->pattern + 1) == 0
                                         : strstr(path, r->pattern) != NULL;
        if (match && (++r->seen == r->nth || r->nth == 0)) {
            return r->action;
        }
    }
    return NONE;
}

static void after(enum action a)
{
    if (a == KILL) {
        raise(SIGKILL);
    }
    if (a == STOP) {
        raise(SIGSTOP);
    }
}

typedef int (*two_paths)(const char *, const char *);
typedef int (*one_path)(const char *);
typedef int (*path_and_mode)(const char *, mode_t);

#define NEXT(name, type)                                                                           \
    static type real;                                                                              \
    if (!real)                                                                                     \
    real = (type)dlsym(RTLD_NEXT, name)

__attribute__((visibility("default"))) int rename(const char *from, const char *to)
{
    NEXT("rename", two_paths);
    enum action a = action_for("rename", from);
    if (a == FAIL) {
        errno = EACCES;
        return -1;
    }
    int rv = real(from, to);
    int saved = errno;
    after(a);
    errno = saved;
    return rv;
}

#define ONE_PATH(name, ...)                                                                        \
    enum action a = action_for(#name, path);                                                       \
    if (a == FAIL) {                                                                               \
        errno = EACCES;                                                                            \
        return -1;                                                                                 \
    }                                                                                              \
    int rv = real(__VA_ARGS__);                                                                    \
    int saved = errno;                                                                             \
    after(a);                                                                                      \
    errno = saved;                                                                                 \
    return rv

__attribute__((visibility("default"))) int unlink(const char *path)
{
    NEXT("unlink", one_path);
    ONE_PATH(unlink, path);
}

__attribute__((visibility("default"))) int remove(const char *path)
{
    NEXT("remove", one_path);
    ONE_PATH(remove, path);
}

__attribute__((visibility("default"))) int rmdir(const char *path)
{
    NEXT("rmdir", one_path);
    ONE_PATH(rmdir, path);
}

__attribute__((visibility("default"))) int mkdir(const char *path, mode_t mode)
{
    NEXT("mkdir", path_and_mode);
    ONE_PATH(mkdir, path, mode);
}
