/*
 * Resolves the current directory to an absolute path without links; on failure the caller's string
 * stays unchanged.
 */
#include "update_state.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "log.h"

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
