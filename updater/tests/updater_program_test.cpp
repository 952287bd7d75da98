// The updater program's modes, its signature check, its callback and a
// killed run completed by the next one.
#include "updater_program_fixture.h"

#include <thread>

#include "xvfb.h"

namespace
{

using namespace updater_program;

TEST_F(UpdaterProgram, NormalUpdateBringsTheInstallationToTheNewTree)
{
    MakeSignedUpdate();
    Result r = Run({update_, install_});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Status(), "succeeded\n");
    EXPECT_EQ(Tree(install_), Tree(g_releases->v2));
    EXPECT_EQ(Scratch({install_, update_}), std::vector<std::string>{});
    std::string log = Log();
    EXPECT_THAT(log, HasSubstr("SOURCE DIRECTORY " + update_ + "\nDESTINATION DIRECTORY " +
                               install_ + "\nUPDATE TYPE partial\n"));
    EXPECT_THAT(log, HasSubstr("EXECUTE PATCH lib/libfoo.so.1\n"));
    EXPECT_THAT(log, testing::EndsWith("succeeded\ncalling QuitProgressUI\n"));
}

TEST_F(UpdaterProgram, RelativeUpdateDirectoryIsResolvedWhereTheUpdaterStarts)
{
    MakeSignedUpdate();
    Options o = Quiet();
    o.cwd = root_;
    Result r = Run({"update", "install"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Status(), "succeeded\n");
    EXPECT_EQ(Tree(install_), Tree(g_releases->v2));
    EXPECT_FALSE(fs::exists(install_ + "/update"));
}

struct SignatureCase {
    const char *name;
    // Makes update_/update.upk and the keys file; gives nothing.
    std::function<void(UpdaterProgram *)> prepare;
    bool applied;
};

class SignatureCheck : public UpdaterProgram
{
  public:
    void Unsigned() { MakeUpdate(update_, {}); }
    void SignedWith(const std::vector<std::string> &keys)
    {
        std::string unsigned_dir = root_ + "/unsigned";
        MakeUpdate(unsigned_dir, {});
        std::vector<std::string> args = {"sign"};
        for (const std::string &k : keys) {
            args.push_back("--key");
            args.push_back(k);
        }
        args.push_back(unsigned_dir + "/update.upk");
        args.push_back(update_ + "/update.upk");
        ASSERT_EQ(Upk(args).status, 0);
    }
    void Flip(double where)
    {
        MakeSignedUpdate();
        std::string path = update_ + "/update.upk";
        std::string bytes = Read(path);
        size_t at = std::min(bytes.size() - 1,
                             static_cast<size_t>(static_cast<double>(bytes.size()) * where));
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        test_support::write_file(path, bytes);
    }
    void Keys(const std::string &text) { Write(tool_ + "/updater.keys", text); }
};

TEST_F(SignatureCheck, OnlyAnArchiveSignedByATrustedKeyIsApplied)
{
    const Releases &k = *g_releases;
    const SignatureCase cases[] = {
        {"unsigned", [](UpdaterProgram *t) { static_cast<SignatureCheck *>(t)->Unsigned(); },
         false},
        {"untrusted key",
         [&](UpdaterProgram *t) { static_cast<SignatureCheck *>(t)->SignedWith({k.other_sec}); },
         false},
        {"byte changed at the start",
         [](UpdaterProgram *t) { static_cast<SignatureCheck *>(t)->Flip(0); }, false},
        {"byte changed in the middle",
         [](UpdaterProgram *t) { static_cast<SignatureCheck *>(t)->Flip(0.5); }, false},
        {"byte changed at the end",
         [](UpdaterProgram *t) { static_cast<SignatureCheck *>(t)->Flip(1); }, false},
        {"missing keys file",
         [](UpdaterProgram *t) {
             static_cast<SignatureCheck *>(t)->MakeSignedUpdate();
             fs::remove(static_cast<SignatureCheck *>(t)->tool_ + "/updater.keys");
         },
         false},
        {"empty keys file",
         [](UpdaterProgram *t) {
             static_cast<SignatureCheck *>(t)->MakeSignedUpdate();
             static_cast<SignatureCheck *>(t)->Keys("# no keys yet\n");
         },
         false},
        {"second of two signatures trusted",
         [&](UpdaterProgram *t) {
             static_cast<SignatureCheck *>(t)->SignedWith({k.other_sec, k.trusted_sec});
         },
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install_);
        fs::copy(g_releases->v1, install_,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::remove_all(update_);
        fs::create_directories(update_);
        fs::copy_file(g_releases->trusted_pub, tool_ + "/updater.keys",
                      fs::copy_options::overwrite_existing);
        c.prepare(this);
        auto before = Tree(install_);

        Result r = Run({update_, install_});
        if (c.applied) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(Status(), "succeeded\n");
            EXPECT_EQ(Tree(install_), Tree(g_releases->v2));
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(Status(), "failed: 6\n");
            EXPECT_EQ(Tree(install_), before);
            // Nothing was taken from the archive, not even the manifest.
            EXPECT_FALSE(fs::exists(update_ + "/update.manifest"));
            EXPECT_THAT(Log(), testing::AnyOf(HasSubstr("signature check failed: "),
                                              HasSubstr("no trusted keys: ")));
        }
        EXPECT_EQ(Scratch({install_, update_}), std::vector<std::string>{});
    }
}

// Started by its bare name, found on PATH, the program takes its keys from
// beside its own file, never from the directory it was started in.
TEST_F(SignatureCheck, ProgramFoundOnPathTakesTheKeysBesideItself)
{
    const std::string planted = root_ + "/planted";
    fs::create_directories(planted);
    fs::copy_file(g_releases->other_pub, planted + "/updater.keys");
    Options o = Quiet({"PATH=" + tool_});
    o.cwd = planted;
    const std::vector<std::string> run = {"/usr/bin/env", "updater", update_, install_};

    // Signed only by the key planted in the starting directory: refused.
    SignedWith({g_releases->other_sec});
    auto before = Tree(install_);
    Result r = test_support::run(run, o);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(Status(), "failed: 6\n");
    EXPECT_THAT(Log(), HasSubstr("signature check failed: "));
    EXPECT_EQ(Tree(install_), before);

    // Signed by the key beside the program: applied.
    fs::remove_all(update_);
    fs::create_directories(update_);
    MakeSignedUpdate();
    r = test_support::run(run, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Status(), "succeeded\n");
    EXPECT_EQ(Tree(install_), Tree(g_releases->v2));
}

// The staging copy gets the update while the installation stays as it is;
// the replace request then swaps it in.
TEST_F(UpdaterProgram, BackgroundUpdateThenReplaceRequest)
{
    const std::string updates = install_ + "/updates/0";
    MakeSignedUpdate(updates);
    Write(install_ + "/UPDATED/stale-staging", "left out in any letter case");
    Write(install_ + "/updates/keep", "the update area itself is copied");
    auto installBefore = Tree(install_);

    Result r = Run({updates, install_ + "/updated/", "-1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Status(updates), "applied\n");
    auto staged = Tree(g_releases->v2);
    staged["updates"] = installBefore["updates"];
    staged["updates/keep"] = installBefore["updates/keep"];
    // Complete, as the marker written last says.
    auto stagedNow = Tree(install_ + "/updated");
    EXPECT_EQ(stagedNow.erase(".update-staged"), 1u);
    EXPECT_EQ(stagedNow, staged);
    auto installNow = Tree(install_);
    for (auto it = installNow.begin(); it != installNow.end();) {
        it = it->first.starts_with("updated") || it->first.starts_with("updates/0/update.")
                 ? installNow.erase(it)
                 : std::next(it);
    }
    auto expectedInstall = installBefore;
    expectedInstall.erase("updates/0/update.upk");
    EXPECT_EQ(installNow, expectedInstall);
    EXPECT_THAT(Read(updates + "/update.log"), HasSubstr("Performing a background update\n"));

    // The application waits for nothing here; a short-lived process stands
    // for it.
    pid_t app = fork();
    if (app == 0) {
        usleep(200 * 1000);
        _exit(0);
    }
    r = Run({updates, install_ + "/updated", std::to_string(app) + "/replace"});
    waitpid(app, nullptr, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Status(updates), "succeeded\n");
    // The installation is now the staging copy, with the replace request's
    // log and status.
    auto swapped = Tree(install_);
    EXPECT_EQ(swapped.erase("updates/update.log"), 1u);
    EXPECT_EQ(swapped.erase("updates/0/update.status"), 1u);
    EXPECT_EQ(swapped.erase("updates/0"), 1u);
    EXPECT_EQ(swapped, staged);
    EXPECT_FALSE(fs::exists(install_ + ".bak"));
    std::string log = Read(install_ + "/updates/update.log");
    EXPECT_THAT(log, HasSubstr("Performing a replace request\n"));
    EXPECT_THAT(log, HasSubstr("Begin moving newDir (" + install_ + ".bak/updated) to sourceDir (" +
                               install_ + ")\n"));
    EXPECT_THAT(log, HasSubstr("Now, remove the tmpDir\n"));
}

// A swap cut off between its two moves leaves the installation and the
// staging copy inside "<install>.bak": the next replace request moves it back
// and swaps again instead of removing the only copies, also when its own
// status file (an update directory inside the installation) stands at the
// installation's place. With anything else there it moves nothing.
TEST_F(UpdaterProgram, ReplaceRequestAfterAnInterruptedSwapLosesNothing)
{
    for (const char *kind : {"no installation", "the status inside it", "something in the way"}) {
        SCOPED_TRACE(kind);
        const bool inTheWay = std::string(kind) == "something in the way";
        const std::string updates =
            std::string(kind) == "the status inside it" ? install_ + "/updates/0" : update_;
        fs::remove_all(install_);
        fs::remove_all(install_ + ".bak");
        fs::copy(g_releases->v1, install_ + ".bak",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::copy(g_releases->v2, install_ + ".bak/updated",
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        Write(install_ + ".bak/updated/.update-staged", "applied\n");
        if (inTheWay) {
            Write(install_ + "/other", "made after the swap was cut off");
        }
        auto before = Tree(root_);
        Options o = Quiet({"OXA_NO_REPLACE_FALLBACK="});
        Result r = Run({updates, install_ + "/updated", "0/replace"}, o);
        // Without "<install>/updated/updates" there is no log to append to.
        EXPECT_EQ(r.status, inTheWay ? 1 : 0) << r.err;
        if (inTheWay) {
            EXPECT_EQ(Status(updates), "failed: 34\n");
            auto after = Tree(root_);
            for (const std::string name : {"update/update.status", "update/update.log"}) {
                after.erase(name);
                before.erase(name);
            }
            EXPECT_EQ(after, before);
        } else {
            EXPECT_EQ(Status(updates), "succeeded\n");
            auto swapped = Tree(install_);
            if (updates != update_) {
                for (const std::string name : {"updates/0/update.status", "updates/0", "updates"}) {
                    EXPECT_EQ(swapped.erase(name), 1u) << name;
                }
            }
            EXPECT_EQ(swapped, Tree(g_releases->v2));
            EXPECT_FALSE(fs::exists(install_ + ".bak"));
        }
    }
}

TEST_F(UpdaterProgram, ReplaceRequestAppendsToTheLastUpdateLog)
{
    fs::create_directories(install_ + "/updated/updates");
    Write(install_ + "/updated/updates/last-update.log", "earlier\n");
    Write(install_ + "/updated/updates/update.log", "not this one\n");
    Write(install_ + "/updated/marker", "staged");
    Write(install_ + "/updated/.update-staged", "applied\n");
    Result r = Run({update_, install_ + "/updated", "0/replace"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Read(install_ + "/marker"), "staged");
    EXPECT_THAT(Read(install_ + "/updates/last-update.log"),
                testing::StartsWith("earlier\nPerforming a replace request\n"));
    EXPECT_EQ(Read(install_ + "/updates/update.log"), "not this one\n");
}

struct SwapFailureCase {
    const char *name;
    // The move that fails: "new" for newDir to sourceDir, "source" for
    // sourceDir to tmpDir.
    std::string failing;
    std::vector<std::string> env;
    std::string status;
    std::vector<std::string> logged;
};

TEST_F(UpdaterProgram, FailedSwapMovesTheOldInstallationBack)
{
    const SwapFailureCase cases[] = {
        {"newDir move, with the fallback", "new", {}, "pending", {}},
        {"newDir move, without the fallback",
         "new",
         {"OXA_NO_REPLACE_FALLBACK="},
         "failed: 7\n",
         {"Moving newDir to sourceDir failed, err: 7\nNow, try to move tmpDir back to sourceDir\n",
          "\nfailed: 7\ncalling QuitProgressUI\n"}},
        {"sourceDir move, without the fallback",
         "source",
         {"OXA_NO_REPLACE_FALLBACK="},
         "failed: 7\n",
         {"\nMoving sourceDir to tmpDir failed, err: 7\nfailed: 7\ncalling QuitProgressUI\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install_);
        fs::copy(g_releases->v1, install_,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        Write(install_ + "/updated/updates/update.log", "");
        Write(install_ + "/updated/marker", "staged");
        Write(install_ + "/updated/.update-staged", "applied\n");
        auto before = Tree(install_);
        std::string failing = c.failing == "new" ? install_ + ".bak/updated" : install_;
        std::vector<std::string> env = Faults("rename:=" + failing + ":0:fail");
        env.insert(env.end(), c.env.begin(), c.env.end());
        std::string cb = Callback();
        Result r = Run({update_, install_ + "/updated", "0/replace", root_, cb}, Quiet(env));
        // The callback has replaced the updater: the exit status is its own.
        EXPECT_EQ(r.status, 0);
        EXPECT_THAT(CallbackOutput(), HasSubstr("argc=0\n"));
        EXPECT_EQ(Status(), c.status);
        auto after = Tree(install_);
        std::string output = CallbackOutput();
        if (c.env.empty()) {
            // The fallback drops the staging copy and asks for a new update.
            for (auto it = before.begin(); it != before.end();) {
                it = it->first.starts_with("updated") ? before.erase(it) : std::next(it);
            }
            EXPECT_THAT(output, HasSubstr("\nOXA_PROCESS_UPDATES=\n"));
        } else {
            EXPECT_THAT(output, Not(HasSubstr("OXA_PROCESS_UPDATES")));
            before.erase("updated/updates/update.log");
            after.erase("updated/updates/update.log");
            std::string log = Read(install_ + "/updated/updates/update.log");
            for (const std::string &line : c.logged) {
                EXPECT_THAT(log, HasSubstr(line));
            }
        }
        EXPECT_EQ(after, before);
        EXPECT_FALSE(fs::exists(install_ + ".bak"));
    }
}

TEST_F(UpdaterProgram, WaitsForARunningProcessThatIsNotItsChild)
{
    MakeSignedUpdate();
    auto before = Tree(install_);
    test_support::process app({"/bin/sleep", "30"});
    test_support::process updater = Start({update_, install_, std::to_string(app.pid())}, Quiet());
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(updater.running()) << "the updater did not wait";
    EXPECT_EQ(Status(), "applying");
    EXPECT_EQ(Tree(install_), before);
    app.kill_group();
    Result r = updater.finish(60);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Status(), "succeeded\n");
    EXPECT_EQ(Tree(install_), Tree(g_releases->v2));
}

TEST_F(UpdaterProgram, WaitPidsThatDoNotWait)
{
    pid_t dead = fork();
    if (dead == 0) {
        _exit(0);
    }
    waitpid(dead, nullptr, 0);
    const std::pair<const char *, std::string> cases[] = {
        {"a process that has ended", std::to_string(dead)},
        {"zero", "0"},
        {"no digits", "soon"},
    };
    for (const auto &[name, pid] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(install_);
        fs::copy(g_releases->v1, install_,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        MakeSignedUpdate();
        Result r = Run({update_, install_, pid});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(Status(), "succeeded\n");
        EXPECT_THAT(Log(), Not(HasSubstr("Performing")));
    }
    // An application that hands its process over to the updater with exec
    // names the updater's own pid, which cannot end while the updater waits.
    fs::remove_all(install_);
    fs::copy(g_releases->v1, install_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    MakeSignedUpdate();
    Options o = Quiet();
    o.timeout_seconds = 20;
    Result self = test_support::run(
        {"/bin/sh", "-c", "exec \"$0\" \"$1\" \"$2\" $$", program_, update_, install_}, o);
    EXPECT_EQ(self.signal, 0) << "the updater waited for itself";
    EXPECT_EQ(self.status, 0);
    EXPECT_EQ(Status(), "succeeded\n");

    // "-1/replace" is a background update.
    fs::remove_all(install_);
    fs::copy(g_releases->v1, install_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    MakeSignedUpdate(install_ + "/updates/0");
    Result r = Run({install_ + "/updates/0", install_ + "/updated", "-1/replace"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Status(install_ + "/updates/0"), "applied\n");
    EXPECT_THAT(Read(install_ + "/updates/0/update.log"),
                HasSubstr("Performing a background update\n"));
}

struct CallbackCase {
    const char *name;
    bool signedUpdate;
    std::vector<std::string> extra;
    std::string workingDir;
    int status;
    std::vector<std::string> expect;
};

TEST_F(UpdaterProgram, CallbackRunsAtTheEndWhateverTheOutcome)
{
    const std::string cb = Callback();
    const CallbackCase cases[] = {
        {"five arguments", true, {}, "/", 0, {"argc=0\n", "cwd=/\n"}},
        {"with arguments",
         true,
         {"one", "two words"},
         "/",
         0,
         {"argc=2\n", "arg=one\n", "arg=two words\n"}},
        {"after a failed update", false, {}, "/", 1, {"argc=0\n"}},
        {"bad working directory", true, {}, "/no/such/dir", 0, {"argc=0\n"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install_);
        fs::copy(g_releases->v1, install_,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::remove(root_ + "/callback.out");
        if (c.signedUpdate) {
            MakeSignedUpdate();
        } else {
            MakeUpdate(update_, {});
        }
        std::vector<std::string> args = {update_, install_, "0", c.workingDir, cb};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Result r = Run(args);
        // The callback replaced the updater: its exit status is the script's.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(Status(), c.status ? "failed: 6\n" : "succeeded\n");
        std::string output = CallbackOutput();
        for (const std::string &e : c.expect) {
            EXPECT_THAT(output, HasSubstr(e));
        }
        EXPECT_THAT(output, HasSubstr("\nNO_EM_RESTART=\n"));
        EXPECT_THAT(output, HasSubstr("\nOXA_LAUNCHED_CHILD=1\n"));
        if (c.workingDir != "/") {
            EXPECT_THAT(Log(), HasSubstr("Warning: chdir failed\n"));
        }
    }

    // A callback that cannot be started leaves the exit status to the update.
    fs::remove_all(install_);
    fs::copy(g_releases->v1, install_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    MakeSignedUpdate();
    Result r = Run({update_, install_, "0", "/", root_ + "/no-such-callback"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Status(), "succeeded\n");
    MakeUpdate(update_, {});
    r = Run({update_, install_, "0", "/", root_ + "/no-such-callback"});
    EXPECT_EQ(r.status, 1);
}

TEST_F(UpdaterProgram, CommandLineEdgeCases)
{
    // One argument: the usage text, no status file and no log.
    Result r = Run({update_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Usage: updater update-dir apply-to-dir [wait-pid [callback-working-dir "
                     "callback-path args...]]\n");
    EXPECT_FALSE(fs::exists(update_ + "/update.status"));
    EXPECT_FALSE(fs::exists(update_ + "/update.log"));

    // Four arguments: no callback, even one named in the working directory's place.
    MakeSignedUpdate();
    const std::string cb = Callback();
    r = Run({update_, install_, "0", cb});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(root_ + "/callback.out"));

    // "/a/b//" in background mode: one '/' goes at once, the other when the
    // installation directory is derived.
    fs::remove_all(install_);
    fs::copy(g_releases->v1, install_,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    MakeSignedUpdate();
    r = Run({update_, install_ + "/updated//", "-1"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(Status(), "applied\n");
    EXPECT_THAT(Log(), HasSubstr("DESTINATION DIRECTORY " + install_ + "/updated/\n"));
    EXPECT_EQ(Read(install_ + "/updated/share/doc/new-notes"), "new in 2\n");

    // A path that would not fit its buffer is refused rather than cut.
    r = Run({update_ + "/" + std::string(1100, 'x'), install_});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Path too long"));

    // An empty apply-to-dir names no directory: it can be neither entered nor
    // created, in any mode, and the directory the updater starts in is not
    // taken for it (a background update would first remove it).
    const std::string start = root_ + "/start";
    Write(start + "/keep", "not part of any installation\n");
    const auto startBefore = Tree(start);
    const auto installBefore = Tree(install_);
    Options o = Quiet();
    o.cwd = start;
    for (const char *mode : {"0", "-1"}) {
        SCOPED_TRACE(std::string("wait-pid ") + mode);
        MakeSignedUpdate();
        r = Run({update_, "", mode}, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(Status(), "applying");
        EXPECT_EQ(Tree(start), startBefore);
        EXPECT_EQ(Tree(install_), installBefore);
    }
    // A replace request has no installation directory to derive from it,
    // rather than swapping the parent of the starting directory.
    fs::remove(update_ + "/update.status");
    r = Run({update_, "", "0/replace"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Could not get the installation directory\n");
    EXPECT_FALSE(fs::exists(update_ + "/update.status"));
    EXPECT_FALSE(fs::exists(root_ + ".bak"));
    EXPECT_EQ(Tree(start), startBefore);
}

// kill -9 in the middle of a large update: the status stays "applying", and
// a second run of the same archive first puts back what the killed run
// changed, so it ends with exactly the new tree or, when it fails too,
// exactly the old one, with no backup left either way. The complete update
// replaces every file; the partial one patches them.
TEST_F(UpdaterProgram, KilledUpdateIsCompletedByASecondRun)
{
    for (auto [complete, secondFails] :
         {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
        SCOPED_TRACE(std::string(complete ? "complete update" : "partial update with patches") +
                     (secondFails ? ", the second run failing" : ""));
        std::string big1 = root_ + "/big1", big2 = root_ + "/big2";
        fs::remove_all(big1);
        fs::remove_all(big2);
        for (int i = 0; i < 48; ++i) {
            std::string name = "/data/f" + std::to_string(i);
            std::string content = Random(400000, static_cast<unsigned>(i));
            Write(big1 + name, content, 0640);
            if (complete) {
                content = Random(400000, static_cast<unsigned>(1000 + i));
            } else {
                content.replace(1000 + static_cast<size_t>(i) * 10, 64, std::string(64, 'x'));
            }
            Write(big2 + name, content, 0640);
        }
        std::vector<std::string> options = {"--key", g_releases->trusted_sec};
        if (complete) {
            options.push_back("--complete");
        }
        fs::remove_all(update_);
        MakeUpdate(update_, options, big1, big2);
        if (!complete) {
            ASSERT_THAT(Read(update_ + "/update.upk"), HasSubstr("data/f0.patch"));
        }
        fs::remove_all(install_);
        fs::copy(big1, install_, fs::copy_options::recursive);

        test_support::process updater = Start({update_, install_}, Quiet());
        // Wait until some files have been replaced, then kill.
        bool midway = false;
        for (int i = 0; i < 3000 && !midway; ++i) {
            int replaced = 0;
            for (int f = 0; f < 48; ++f) {
                replaced += fs::exists(install_ + "/data/f" + std::to_string(f) + ".oxa-backup");
            }
            midway = replaced >= 4;
            std::this_thread::sleep_for(2ms);
        }
        updater.send_signal(SIGKILL);
        Result killed = updater.finish(60);
        ASSERT_TRUE(midway);
        ASSERT_EQ(killed.signal, SIGKILL);
        EXPECT_EQ(Status(), "applying");
        EXPECT_NE(Tree(install_), Tree(big2));

        // The second run fails at the last file, after every other one has
        // been replaced again.
        std::vector<std::string> env;
        if (secondFails) {
            env = Faults("rename:=data/f9:0:fail");
        }
        Result r = Run({update_, install_}, Quiet(env));
        EXPECT_THAT(Log(), HasSubstr("undoing an interrupted run: "));
        EXPECT_THAT(Log(), HasSubstr("restoring what an interrupted run moved away: data/f0\n"));
        auto after = Tree(install_);
        if (secondFails) {
            EXPECT_EQ(r.status, 1);
            EXPECT_THAT(Status(), testing::StartsWith("failed: "));
            EXPECT_EQ(after, Tree(big1));
        } else {
            EXPECT_EQ(r.status, 0) << Log();
            EXPECT_EQ(Status(), "succeeded\n");
            // A complete update also installs the list the next one removes first.
            EXPECT_EQ(after.erase("precomplete"), complete ? 1u : 0u);
            EXPECT_EQ(after, Tree(big2));
        }
        EXPECT_EQ(Scratch({install_}), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(update_ + "/update.journal"));
    }
}

// A large update on a real X server shows the progress window; a screenshot
// of it is kept with the test's artifacts.
TEST_F(UpdaterProgram, ProgressWindowAppearsUnderXvfb)
{
    Xvfb xvfb;
    ASSERT_TRUE(xvfb.Start()) << "Xvfb did not start";
    const std::string display = xvfb.display();

    std::string big1 = root_ + "/big1", big2 = root_ + "/big2";
    for (int i = 0; i < 40; ++i) {
        std::string name = "/data/f" + std::to_string(i);
        Write(big1 + name, Random(400000, static_cast<unsigned>(i)));
        Write(big2 + name, Random(400000, static_cast<unsigned>(1000 + i)));
    }
    MakeUpdate(update_, {"--key", g_releases->trusted_sec}, big1, big2);
    fs::remove_all(install_);
    fs::copy(big1, install_, fs::copy_options::recursive);

    // On one core nothing is decompressed ahead, so the update lasts long
    // enough for the window.
    test_support::process updater({"/usr/bin/taskset", "-c", "0", program_, update_, install_},
                                  Quiet({"DISPLAY=" + display}));
    bool seen = false;
    const std::string shot = std::string(ARTIFACT_DIR) + "/updater_window.png";
    for (int i = 0; i < 400 && !seen && updater.running(); ++i) {
        Result tree =
            test_support::run({"/usr/bin/xwininfo", "-root", "-tree", "-display", display});
        if (tree.out.find("\"Updating\"") != std::string::npos) {
            seen = true;
            fs::create_directories(ARTIFACT_DIR);
            test_support::run({"/usr/bin/import", "-display", display, "-window", "root", shot});
        }
        std::this_thread::sleep_for(20ms);
    }
    Result r = updater.finish(120);
    EXPECT_TRUE(seen) << "no window titled Updating appeared";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Status(), "succeeded\n");
    EXPECT_EQ(Tree(install_), Tree(big2));
}

} // namespace
