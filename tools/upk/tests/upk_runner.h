#pragma once

// Runs the built upk program and compares directory trees.

#include "archive/update_archive.h"
#include "manifest.h"
#include "status.h"
#include "test_environment.h"
#include "update_state.h"
#include "upk_bytes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace upk_test
{

using core_test::TempDir;
using upk_bytes::read_file;

inline void write_text(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    upk_bytes::write_file(path, text);
    chmod(path.c_str(), mode);
}

inline std::string random_text(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(rng());
    return s;
}

// Applies the update with the updater's own manifest code to `target`,
// with `update_dir` as the update directory; the working directory is
// given back.
inline int apply_update(const std::string &update, const std::string &target,
                        const std::string &update_dir)
{
    std::filesystem::create_directories(update_dir);
    UpdateState run;
    snprintf(run.updateDir, sizeof run.updateDir, "%s", update_dir.c_str());
    if (run.archive.Open(update.c_str()) != OK)
        return -1;
    std::filesystem::path cwd = std::filesystem::current_path();
    std::filesystem::current_path(target);
    int rv = ApplyManifest(&run);
    std::filesystem::current_path(cwd);
    run.archive.Close();
    return rv;
}

struct Result {
    int status;
    std::string out, err;
};

// Runs upk with the arguments, capturing its output in files of `scratch`;
// with a prefix, through that command (such as setpriv or taskset).
inline Result run_upk(const std::string &scratch, const std::vector<std::string> &args,
                      const std::vector<std::string> &prefix = {})
{
    std::string out = scratch + "/.stdout", err = scratch + "/.stderr";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        freopen(out.c_str(), "w", stdout);
        freopen(err.c_str(), "w", stderr);
        std::vector<char *> argv;
        for (const std::string &p : prefix)
            argv.push_back(const_cast<char *>(p.c_str()));
        argv.push_back(const_cast<char *>(UPK));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Result r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
    unlink(out.c_str());
    unlink(err.c_str());
    return r;
}

// Every entry of a tree: kind, permission bits and content or link target.
inline std::map<std::string, std::string> describe_tree(const std::string &root)
{
    std::map<std::string, std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(root);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
        std::string rel = std::filesystem::relative(it->path(), root).string();
        struct stat st;
        lstat(it->path().c_str(), &st);
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        if (S_ISLNK(st.st_mode))
            out[rel] = "link -> " + std::filesystem::read_symlink(it->path()).string();
        else if (S_ISDIR(st.st_mode))
            out[rel] = std::string("dir ") + mode;
        else
            out[rel] = std::string("file ") + mode + " " +
                       std::to_string(std::hash<std::string>()(read_file(it->path()))) + " " +
                       std::to_string(st.st_size);
    }
    return out;
}

} // namespace upk_test
