#pragma once

// Temporary directories, an unprivileged child process, a small full
// file system and a captured update log for the tests of the updater core;
// archive bytes and whole files come from the test-support library.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "log.h"
#include "test_support/scratch_dir.h"
#include "test_support/upk_bytes.h"

namespace core_test
{

inline constexpr uid_t kNobody = 65534;

// A fresh temporary directory, removed with everything in it; dir / "name"
// is a path in it.
struct TempDir : test_support::scratch_dir {
    TempDir() : scratch_dir("updater-core") {}
};

// Runs `body` in a child process as the user nobody and gives its result
// (or -1000 when the child did not exit normally).
inline int run_as_nobody(const std::function<int()> &body)
{
    ApplyLog::Instance().Flush();
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0) {
            _exit(250);
        }
        int rv = body();
        ApplyLog::Instance().Flush();
        _exit(rv & 0xFF);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1000;
    }
    return static_cast<int>(static_cast<signed char>(WEXITSTATUS(status)));
}

// A tmpfs of a few pages mounted inside a temporary directory and filled up.
class FullTmpfs
{
  public:
    explicit FullTmpfs(const std::string &mount_point) : path_(mount_point)
    {
        std::filesystem::create_directory(path_);
        mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k") == 0;
    }
    ~FullTmpfs()
    {
        if (mounted_) {
            umount2(path_.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return mounted_; }
    // Writes a filler file until the file system has no room left.
    void fill()
    {
        FILE *f = fopen((path_ + "/filler").c_str(), "wb");
        if (!f) {
            return;
        }
        std::string chunk(4096, 'f');
        while (fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && fflush(f) == 0) {
        }
        fclose(f);
    }
    const std::string &path() const { return path_; }

  private:
    std::string path_;
    bool mounted_ = false;
};

// Opens the process-wide log into a file of the temporary directory.
class LogCapture
{
  public:
    explicit LogCapture(const std::string &dir) : dir_(dir)
    {
        ApplyLog::Instance().Close();
        ApplyLog::Instance().Open(dir_.c_str(), "capture.log", nullptr, false);
    }
    ~LogCapture() { ApplyLog::Instance().Close(); }
    // Everything written so far; the log stays open for more.
    std::string text()
    {
        ApplyLog::Instance().Close();
        std::string contents = test_support::read_file(dir_ + "/capture.log");
        ApplyLog::Instance().Open(dir_.c_str(), "capture.log", nullptr, true);
        return contents;
    }

  private:
    std::string dir_;
};

inline mode_t mode_of(const std::string &path)
{
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0 ? sb.st_mode : 0;
}

inline bool exists(const std::string &path)
{
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
}

} // namespace core_test
