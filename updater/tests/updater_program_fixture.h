#pragma once

// The built updater run as an application would start it: a temporary
// installation, updates made and signed by the real upk, the trusted keys
// beside a copy of the program, and the whole tree compared before and after.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/scratch_dir.h"
#include "test_support/tree_snapshot.h"

namespace updater_program
{

namespace fs = std::filesystem;
using Options = test_support::options;
using Result = test_support::result;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

inline std::string Read(const std::string &path)
{
    return test_support::read_file(path);
}

inline void Write(const std::string &path, const std::string &content, mode_t mode = 0644)
{
    test_support::make_file(path, content, mode);
}

inline std::string Random(size_t size, unsigned seed)
{
    return test_support::random_bytes(size, seed);
}

inline test_support::tree_snapshot Tree(const std::string &dir)
{
    return test_support::snapshot_tree(dir);
}

// Files that only a run in progress may have: backups and scratch patches.
inline std::vector<std::string> Scratch(const std::vector<std::string> &dirs)
{
    std::vector<std::string> found;
    for (const std::string &dir : dirs) {
        if (!fs::exists(dir)) {
            continue;
        }
        for (const auto &entry : fs::recursive_directory_iterator(dir)) {
            std::string name = entry.path().filename().string();
            if (name.ends_with(".oxa-backup") || name.ends_with(".patch") ||
                name.starts_with(".update.status") || name.starts_with(".update-patches.")) {
                found.push_back(entry.path().string());
            }
        }
    }
    return found;
}

// Keys and the two releases are made once for all tests of the process.
struct Releases {
    test_support::scratch_dir scratch{"updater-releases"};
    std::string dir = scratch.path();
    std::string trusted_sec, trusted_pub, other_sec, other_pub;
    std::string v1, v2;
};
inline Releases *g_releases;

inline Result Upk(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {UPK};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run(argv);
}

inline void MakeRelease(const std::string &dir, int version)
{
    const std::string v = std::to_string(version);
    Write(dir + "/bin/app", "#!/bin/sh\necho app " + v + "\n", 0755);
    Write(dir + "/lib/libfoo.so.1", Random(300000, 1) + (version == 2 ? "patched" : ""), 0755);
    fs::create_symlink("libfoo.so.1", dir + "/lib/libfoo.so");
    Write(dir + "/etc/conf", "setting=" + v + "\n", 0600);
    Write(dir + "/share/doc/readme", "unchanged readme\n");
    if (version == 1) {
        Write(dir + "/share/doc/old-notes", "gone in 2\n");
        Write(dir + "/share/old-dir/only-in-1", "gone in 2, with its directory\n");
    } else {
        Write(dir + "/share/doc/new-notes", "new in 2\n");
        Write(dir + "/share/new-dir/sub/new-file", "new in 2, with its directories\n");
    }
}

class UpdaterProgram : public testing::Test
{
  public:
    static void SetUpTestSuite()
    {
        g_releases = new Releases;
        Releases &r = *g_releases;
        r.trusted_sec = r.dir + "/trusted.sec";
        r.trusted_pub = r.dir + "/trusted.pub";
        r.other_sec = r.dir + "/other.sec";
        r.other_pub = r.dir + "/other.pub";
        ASSERT_EQ(Upk({"keygen", r.trusted_sec, r.trusted_pub}).status, 0);
        ASSERT_EQ(Upk({"keygen", r.other_sec, r.other_pub}).status, 0);
        r.v1 = r.dir + "/v1";
        r.v2 = r.dir + "/v2";
        MakeRelease(r.v1, 1);
        MakeRelease(r.v2, 2);
    }
    static void TearDownTestSuite() { delete g_releases; }

    void SetUp() override
    {
        root_ = scratch_.path();
        tool_ = root_ + "/tool";
        program_ = tool_ + "/updater";
        install_ = root_ + "/install";
        update_ = root_ + "/update";
        fs::create_directories(tool_);
        fs::create_directories(update_);
        fs::copy_file(UPDATER, program_);
        chmod(program_.c_str(), 0755);
        Write(tool_ + "/updater.ini", "[Strings]\nTitle=Updating\nInfo=Please wait\n");
        fs::copy_file(g_releases->trusted_pub, tool_ + "/updater.keys");
        fs::copy(g_releases->v1, install_,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    // A swap gone wrong could leave a copy beside the scratch directory.
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(root_ + ".bak", ec);
    }

    // update.upk from v1 to v2 in `dir`; extra arguments such as --key.
    void MakeUpdate(const std::string &dir, const std::vector<std::string> &extra,
                    const std::string &from = "", const std::string &to = "")
    {
        std::vector<std::string> args = {"make-update",
                                         "--from",
                                         from.empty() ? g_releases->v1 : from,
                                         "--to",
                                         to.empty() ? g_releases->v2 : to,
                                         "--out",
                                         dir + "/update.upk"};
        args.insert(args.end(), extra.begin(), extra.end());
        fs::create_directories(dir);
        Result r = Upk(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void MakeSignedUpdate(const std::string &dir = "")
    {
        MakeUpdate(dir.empty() ? update_ : dir, {"--key", g_releases->trusted_sec});
    }

    // The environment that preloads the fault shim with these rules
    // (support/call_fault.c).
    static std::vector<std::string> Faults(const std::string &rules)
    {
        return {"LD_PRELOAD=" CALL_FAULT, "CALL_FAULT=" + rules,
                "ASAN_OPTIONS=verify_asan_link_order=0"};
    }

    static Options Quiet(std::vector<std::string> env = {})
    {
        Options o;
        o.env = {"DISPLAY", "LSAN_OPTIONS=suppressions=" GTK_LEAKS_SUPP, "OXA_NO_REPLACE_FALLBACK",
                 "OXA_PROCESS_UPDATES"};
        o.env.insert(o.env.end(), env.begin(), env.end());
        return o;
    }

    Result Run(const std::vector<std::string> &args, const Options &options)
    {
        std::vector<std::string> argv = {program_};
        argv.insert(argv.end(), args.begin(), args.end());
        return test_support::run(argv, options);
    }
    Result Run(const std::vector<std::string> &args) { return Run(args, Quiet()); }

    std::string Status(const std::string &dir = "")
    {
        return Read((dir.empty() ? update_ : dir) + "/update.status");
    }
    std::string Log() { return Read(update_ + "/update.log"); }

    // A callback that records its arguments, directory and environment.
    std::string Callback()
    {
        std::string path = root_ + "/callback.sh";
        Write(path,
              "#!/bin/sh\n{ echo \"argc=$#\"; for a in \"$@\"; do echo \"arg=$a\"; done; "
              "echo \"cwd=$(pwd)\"; env; } > " +
                  root_ + "/callback.out\n",
              0755);
        return path;
    }
    std::string CallbackOutput() { return Read(root_ + "/callback.out"); }

    // The installation back at the old release, with nothing beside it.
    void Reset()
    {
        fs::remove_all(install_);
        fs::remove_all(install_ + ".bak");
        fs::copy(g_releases->v1, install_,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }

    // A run left going on its own, until its finish().
    test_support::process Start(const std::vector<std::string> &args, const Options &options)
    {
        std::vector<std::string> argv = {program_};
        argv.insert(argv.end(), args.begin(), args.end());
        return test_support::process(argv, options);
    }

    // Waits until the run has stopped itself (the fault shim's "stop"); false
    // when it ended first. The library leaves a stopped program unreaped.
    static bool WaitStopped(test_support::process &run)
    {
        siginfo_t info{};
        test_support::eventually(
            [&] {
                info = {};
                return waitid(P_PID, static_cast<id_t>(run.pid()), &info,
                              WSTOPPED | WEXITED | WNOHANG | WNOWAIT) == 0 &&
                       info.si_pid == run.pid();
            },
            60, 0.01);
        return info.si_pid == run.pid() && info.si_code == CLD_STOPPED;
    }

    // The tree below `dir` without the entries under the given top-level
    // names (another run's own update directory).
    static test_support::tree_snapshot TreeWithout(const std::string &dir,
                                                   const std::vector<std::string> &names)
    {
        auto tree = Tree(dir);
        std::erase_if(tree, [&](const auto &entry) {
            for (const std::string &n : names) {
                if (entry.first == n || entry.first.starts_with(n + "/")) {
                    return true;
                }
            }
            return false;
        });
        return tree;
    }

    test_support::scratch_dir scratch_{"updater-program"};
    std::string root_, tool_, program_, install_, update_;
};

} // namespace updater_program
