#include "update_state.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "log.h"

const char *g_updateDir = "";
char g_applyToDir[kPathSize];
bool g_backgroundUpdate = false;
bool g_replaceRequest = false;
bool g_updateSucceeded = false;
int g_updateDirLock = -1;
int g_installLocks[3] = {-1, -1, -1};

bool resolve_apply_to_dir(std::string *dir)
{
    char resolved[PATH_MAX];
    if (!realpath(".", resolved)) {
        LOG("unable to resolve the apply-to directory, err: %d\n", errno);
        return false;
    }
    *dir = resolved;
    return true;
}
