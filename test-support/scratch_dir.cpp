#include "test_support/scratch_dir.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace test_support
{

namespace
{

// The directories alive in each process. A process that calls exit() (the
// child of a death test, a fatal error in the code under test) runs no
// destructors of the objects on its stack: the directories it made go at
// exit instead. Never destroyed, so that it outlives every scratch_dir.
std::set<scratch_dir *> &alive()
{
    static auto *dirs = new std::set<scratch_dir *>;
    return *dirs;
}

void remove_at_exit()
{
    for (scratch_dir *dir : std::set<scratch_dir *>(alive())) {
        dir->remove();
    }
}

} // namespace

scratch_dir::scratch_dir(const std::string &prefix)
{
    const char *base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp " + pattern + ": " + strerror(errno));
    }
    path_ = pattern;
    chmod(path_.c_str(), 0755);
    owner_ = getpid();
    static bool registered = atexit(remove_at_exit) == 0;
    (void)registered;
    alive().insert(this);
}

scratch_dir::~scratch_dir()
{
    remove();
}

bool scratch_dir::remove()
{
    // A forked child leaves its parent's directories to the parent.
    if (removed_ || owner_ != getpid()) {
        return removed_;
    }
    alive().erase(this);
    std::error_code ec;
    // A test may have taken the write bits away to see a failure.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            chmod(it->path().c_str(), 0755);
        }
    }
    chmod(path_.c_str(), 0755);
    fs::remove_all(path_, ec);
    removed_ = !ec && !fs::exists(fs::symlink_status(path_, ec));
    return removed_;
}

} // namespace test_support
