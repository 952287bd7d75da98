#pragma once

// The built updater run as an application would start it: a temporary
// installation, updates made and signed by the real upk, the trusted keys
// beside a copy of the program, and the whole tree compared before and after.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "program_runner.h"
#include "tree_snapshot.h"
#include "upk_bytes.h"

namespace updater_program
{

namespace fs = std::filesystem;
using program_runner::Result;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

inline std::string Read(const std::string &path)
{
    return upk_bytes::read_file(path);
}

inline void Write(const std::string &path, const std::string &content, mode_t mode = 0644)
{
    fs::create_directories(fs::path(path).parent_path());
    upk_bytes::write_file(path, content);
    chmod(path.c_str(), mode);
}

inline std::string Random(size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    for (char &c : s) {
        c = char(gen());
    }
    return s;
}

inline std::map<std::string, std::string> Tree(const std::string &dir)
{
    return tree_snapshot::take(dir);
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
    std::string dir;
    std::string trusted_sec, trusted_pub, other_sec, other_pub;
    std::string v1, v2;
};
inline Releases *g_releases;

inline Result Upk(const std::vector<std::string> &args, const std::string &scratch)
{
    std::vector<std::string> argv = {UPK};
    argv.insert(argv.end(), args.begin(), args.end());
    return program_runner::run(argv, scratch);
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
    }
}

class UpdaterProgram : public testing::Test
{
  public:
    static void SetUpTestSuite()
    {
        g_releases = new Releases;
        Releases &r = *g_releases;
        char tmpl[] = "/tmp/updater-releases-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        r.dir = tmpl;
        r.trusted_sec = r.dir + "/trusted.sec";
        r.trusted_pub = r.dir + "/trusted.pub";
        r.other_sec = r.dir + "/other.sec";
        r.other_pub = r.dir + "/other.pub";
        ASSERT_EQ(Upk({"keygen", r.trusted_sec, r.trusted_pub}, r.dir).status, 0);
        ASSERT_EQ(Upk({"keygen", r.other_sec, r.other_pub}, r.dir).status, 0);
        r.v1 = r.dir + "/v1";
        r.v2 = r.dir + "/v2";
        MakeRelease(r.v1, 1);
        MakeRelease(r.v2, 2);
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        fs::remove_all(g_releases->dir, ec);
        delete g_releases;
    }

    void SetUp() override
    {
        char tmpl[] = "/tmp/updater-program-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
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

    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(root_, ec);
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
        Result r = Upk(args, root_);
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

    static program_runner::Options Quiet(std::vector<std::string> env = {})
    {
        program_runner::Options o;
        o.env = {"DISPLAY", "LSAN_OPTIONS=suppressions=" GTK_LEAKS_SUPP, "OXA_NO_REPLACE_FALLBACK",
                 "OXA_PROCESS_UPDATES"};
        o.env.insert(o.env.end(), env.begin(), env.end());
        return o;
    }

    Result Run(const std::vector<std::string> &args, const program_runner::Options &options)
    {
        std::vector<std::string> argv = {program_};
        argv.insert(argv.end(), args.begin(), args.end());
        return program_runner::run(argv, root_, options);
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

    // A run left going on its own: Start, then Finish.
    struct Started {
        pid_t pid;
        std::string out, err;
    };
    Started Start(const std::vector<std::string> &args, const program_runner::Options &options)
    {
        std::vector<std::string> argv = {program_};
        argv.insert(argv.end(), args.begin(), args.end());
        Started s{-1, root_ + "/.started-out", root_ + "/.started-err"};
        s.pid = program_runner::start(argv, options, s.out, s.err);
        return s;
    }
    Result Finish(const Started &s) { return program_runner::finish(s.pid, 120, s.out, s.err); }

    // Waits until the run has stopped itself (the fault shim's "stop"); false
    // when it ended first.
    static bool WaitStopped(pid_t pid)
    {
        for (int i = 0; i < 6000; ++i) {
            siginfo_t info{};
            if (waitid(P_PID, id_t(pid), &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid) {
                return info.si_code == CLD_STOPPED;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The tree below `dir` without the entries under the given top-level
    // names (another run's own update directory, the runner's output files).
    static std::map<std::string, std::string> TreeWithout(const std::string &dir,
                                                          const std::vector<std::string> &names)
    {
        auto tree = Tree(dir);
        for (auto it = tree.begin(); it != tree.end();) {
            bool drop = false;
            for (const std::string &n : names) {
                drop = drop || it->first == n || it->first.starts_with(n + "/");
            }
            it = drop ? tree.erase(it) : std::next(it);
        }
        return tree;
    }

    std::string root_, tool_, program_, install_, update_;
};

} // namespace updater_program
