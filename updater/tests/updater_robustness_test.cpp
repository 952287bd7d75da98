// The updater in the world an installation meets after its first run: two
// updaters at once, an update directory that someone else can write, a
// program started under another name, a kill at each phase boundary, a
// caller that names the wrong directory or waits for the updater itself.
#include "updater_program_fixture.h"

#include <set>
#include <sys/stat.h>

namespace
{

using namespace updater_program;

// How one of two runs at once is started: its mode, and where the first of
// the two stops (a fault shim rule) while the second one runs.
struct RunSpec {
    std::string mode; // "normal", "background" or "replace"
    std::string update;
};

struct ConcurrentCase {
    const char *name;
    RunSpec first;
    std::string stopAt;
    RunSpec second;
};

class TwoRuns : public UpdaterProgram
{
  public:
    std::vector<std::string> Args(const RunSpec &run)
    {
        if (run.mode == "background") {
            return {run.update, install_ + "/updated", "-1"};
        }
        if (run.mode == "replace") {
            return {run.update, install_ + "/updated", "0/replace"};
        }
        return {run.update, install_};
    }
    // A staging directory that a background update completed.
    void Stage()
    {
        const std::string dir = root_ + "/staging-update";
        MakeSignedUpdate(dir);
        Result r = Run({dir, install_ + "/updated", "-1"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

// While one updater is at work on an installation, a second one, in any
// mode, waits a little, then fails without changing anything: its own
// status says why (or, sharing the first one's update directory, it leaves
// that directory alone and says so on standard error). The first one then
// ends as if it had been alone.
TEST_F(TwoRuns, TheSecondRunTouchesNothing)
{
    const std::string u1 = update_, u2 = root_ + "/update2";
    const std::string swapAway = "rename:=" + install_ + ":1:stop";
    const ConcurrentCase cases[] = {
        {"two normal updates", {"normal", u1}, "rename:share/doc/old-notes:1:stop", {"normal", u2}},
        {"two normal updates sharing the update directory",
         {"normal", u1},
         "rename:share/doc/old-notes:1:stop",
         {"normal", u1}},
        {"two background updates",
         {"background", u1},
         "mkdir:/updated/:1:stop",
         {"background", u2}},
        {"a replace request during a background update",
         {"background", u1},
         "mkdir:/updated/:1:stop",
         {"replace", u2}},
        {"two replace requests", {"replace", u1}, swapAway, {"replace", u2}},
        {"a normal update while a replace request has moved the installation away",
         {"replace", u1},
         swapAway,
         {"normal", u2}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        fs::remove_all(u1);
        fs::remove_all(u2);
        fs::remove_all(root_ + "/staging-update");
        if (c.first.mode == "replace") {
            Stage();
        }
        MakeSignedUpdate(u1);
        if (c.second.update != u1) {
            MakeSignedUpdate(u2);
        }
        const auto staged = Tree(install_ + "/updated");

        test_support::process first = Start(Args(c.first), Quiet(Faults(c.stopAt)));
        ASSERT_TRUE(WaitStopped(first));
        const std::vector<std::string> own = {"update2"};
        const auto during = TreeWithout(root_, own);
        Result second = Run(Args(c.second), Quiet({"OXA_NO_REPLACE_FALLBACK="}));
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(TreeWithout(root_, own), during) << "the second run changed something";
        if (c.second.update == u1) {
            EXPECT_THAT(second.err,
                        HasSubstr("Another updater is using the update directory: " + u1 + "\n"));
        } else {
            EXPECT_EQ(Status(u2), "failed: 43\n");
            // A replace request logs into the staging copy, if anywhere.
            if (c.second.mode != "replace") {
                EXPECT_THAT(Read(u2 + "/update.log"),
                            HasSubstr("another updater is working on the installation: "));
            }
        }

        first.send_signal(SIGCONT);
        Result r = first.finish();
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.first.mode == "normal") {
            EXPECT_EQ(Status(u1), "succeeded\n");
            EXPECT_EQ(Tree(install_), Tree(g_releases->v2));
            // Not cut into by the second run.
            EXPECT_THAT(Read(u1 + "/update.log"), testing::StartsWith("SOURCE DIRECTORY "));
        } else if (c.first.mode == "background") {
            EXPECT_EQ(Status(u1), "applied\n");
            auto now = Tree(install_ + "/updated");
            EXPECT_EQ(now.erase(".update-staged"), 1u);
            EXPECT_EQ(now, Tree(g_releases->v2));
        } else {
            EXPECT_EQ(Status(u1), "succeeded\n");
            auto expected = staged;
            expected.erase(".update-staged");
            EXPECT_EQ(Tree(install_), expected);
            EXPECT_FALSE(fs::exists(install_ + ".bak"));
        }
        EXPECT_EQ(Scratch({install_, u1, u2}), std::vector<std::string>{});
    }
}

// The lock is taken on the installation itself: an updater that may write
// the installation but not the directory holding it updates it all the same,
// and leaves nothing there.
TEST_F(UpdaterProgram, UpdaterThatCannotWriteTheParentOfTheInstallation)
{
    const std::string nobody = "65534";
    chmod(root_.c_str(), 0755);
    for (const char *mode : {"normal", "background"}) {
        SCOPED_TRACE(mode);
        Reset();
        fs::remove_all(update_);
        MakeSignedUpdate();
        for (const std::string &dir : {install_, update_}) {
            Result chown = test_support::run({"/bin/chown", "-R", nobody + ":" + nobody, dir});
            ASSERT_EQ(chown.status, 0) << chown.err;
        }
        std::vector<std::string> argv = {"/usr/bin/setpriv",
                                         "--reuid=" + nobody,
                                         "--regid=" + nobody,
                                         "--clear-groups",
                                         program_,
                                         update_};
        if (std::string(mode) == "normal") {
            argv.push_back(install_);
        } else {
            argv.insert(argv.end(), {install_ + "/updated", "-1"});
        }
        Result r = test_support::run(argv, Quiet());
        EXPECT_EQ(r.status, 0) << r.err << Log();
        if (std::string(mode) == "normal") {
            EXPECT_EQ(Status(), "succeeded\n");
            EXPECT_EQ(Tree(install_), Tree(g_releases->v2));
        } else {
            EXPECT_EQ(Status(), "applied\n");
            auto staged = Tree(install_ + "/updated");
            staged.erase(".update-staged");
            EXPECT_EQ(staged, Tree(g_releases->v2));
        }
        std::set<std::string> beside;
        for (const auto &entry : fs::directory_iterator(root_)) {
            beside.insert(entry.path().filename().string());
        }
        EXPECT_EQ(beside, (std::set<std::string>{"install", "tool", "update"}));
    }
}

// Whatever someone who can write the update directory puts at the names the
// updater writes there, nothing outside changes: a link is replaced or
// refused, never followed, and a FIFO never holds the run up.
TEST_F(UpdaterProgram, NothingPlantedInTheUpdateDirectoryIsWrittenThrough)
{
    const std::string victim = root_ + "/victim";
    for (const char *name :
         {"update.log", "update.manifest", "update.journal", "update.status", "0.patch"}) {
        for (const char *kind : {"symbolic link", "hard link", "FIFO"}) {
            SCOPED_TRACE(std::string(name) + " as a " + kind);
            Reset();
            fs::remove_all(update_);
            MakeSignedUpdate();
            Write(victim, "outside the update directory\n");
            const std::string planted = update_ + "/" + name;
            if (std::string(kind) == "symbolic link") {
                fs::create_symlink("../victim", planted);
            } else if (std::string(kind) == "hard link") {
                fs::create_hard_link(victim, planted);
            } else {
                ASSERT_EQ(mkfifo(planted.c_str(), 0666), 0);
            }
            Options o = Quiet();
            o.timeout_seconds = 60;
            Result r = Run({update_, install_}, o);
            EXPECT_EQ(r.signal, 0) << "the run hung";
            EXPECT_EQ(r.status, 0);
            // Checked before anything here is read: a FIFO left in place
            // would hold up the test itself.
            if (std::string(name) != "0.patch") {
                ASSERT_EQ(fs::symlink_status(planted).type(), std::string(name) == "update.journal"
                                                                  ? fs::file_type::not_found
                                                                  : fs::file_type::regular);
            }
            EXPECT_EQ(Status(), "succeeded\n");
            EXPECT_EQ(Tree(install_), Tree(g_releases->v2));
            EXPECT_EQ(Read(victim), "outside the update directory\n");
        }
    }

    // An archive that is a FIFO is refused at once, not waited on.
    Reset();
    fs::remove_all(update_);
    fs::create_directories(update_);
    ASSERT_EQ(mkfifo((update_ + "/update.upk").c_str(), 0666), 0);
    Options o = Quiet();
    o.timeout_seconds = 60;
    Result fifo = Run({update_, install_}, o);
    EXPECT_EQ(fifo.signal, 0) << "the run hung";
    EXPECT_EQ(Status(), "failed: 6\n");
    EXPECT_EQ(Tree(install_), Tree(g_releases->v1));

    // A journal someone else wrote is no record of an interrupted run: what
    // it lists is never undone.
    Reset();
    fs::remove_all(update_);
    MakeSignedUpdate();
    Write(update_ + "/update.journal",
          "apply-to " + fs::canonical(install_).string() + "\ncreate share/doc/readme\n");
    ASSERT_EQ(chown((update_ + "/update.journal").c_str(), 65534, 65534), 0);
    Result r = Run({update_, install_});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(Log(), HasSubstr("removing a journal no updater wrote: "));
    EXPECT_EQ(Tree(install_), Tree(g_releases->v2));

    // The log of a replace request, in the staging copy, is appended to only
    // when it is a plain file of its own.
    for (const char *kind : {"symbolic link", "hard link"}) {
        SCOPED_TRACE(std::string("last-update.log as a ") + kind);
        Reset();
        Write(victim, "outside the update directory\n");
        Write(install_ + "/updated/marker", "staged");
        Write(install_ + "/updated/.update-staged", "applied\n");
        fs::create_directories(install_ + "/updated/updates");
        const std::string planted = install_ + "/updated/updates/last-update.log";
        if (std::string(kind) == "symbolic link") {
            fs::create_symlink("../../../victim", planted);
        } else {
            fs::create_hard_link(victim, planted);
        }
        Result r = Run({update_, install_ + "/updated", "0/replace"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Read(install_ + "/marker"), "staged");
        EXPECT_EQ(Read(victim), "outside the update directory\n");
    }
}

// What is applied is what was verified: the manifest and the patches are
// taken from the checked archive, never read back by a name in the update
// directory, so a hand-written manifest and patch put there while the run
// is under way change nothing. Leftovers of killed runs go at the start.
TEST_F(UpdaterProgram, OnlyTheVerifiedArchiveIsApplied)
{
    MakeSignedUpdate();
    Write(update_ + "/.update.status.Xy12Zq", "a killed run's temporary status");
    Write(update_ + "/.update-patches.Ab34Cd/0.patch", "a killed run's scratch patch");
    chmod((update_ + "/.update-patches.Ab34Cd").c_str(), 0700);
    test_support::process run =
        Start({update_, install_}, Quiet(Faults("rename:share/doc/old-notes:1:stop")));
    ASSERT_TRUE(WaitStopped(run));
    EXPECT_FALSE(fs::exists(update_ + "/.update.status.Xy12Zq"));
    EXPECT_FALSE(fs::exists(update_ + "/.update-patches.Ab34Cd"));
    EXPECT_TRUE(fs::is_regular_file(update_ + "/update.manifest"));
    Write(update_ + "/update.manifest.evil", "rmrfdir \"lib/\"\nremove \"bin/app\"\n");
    fs::rename(update_ + "/update.manifest.evil", update_ + "/update.manifest");
    for (int i = 0; i < 3; ++i) {
        Write(update_ + "/" + std::to_string(i) + ".patch", "UPDIFF10 written by someone else");
    }
    run.send_signal(SIGCONT);
    Result r = run.finish();
    EXPECT_EQ(r.status, 0) << Log();
    EXPECT_EQ(Status(), "succeeded\n");
    EXPECT_EQ(Tree(install_), Tree(g_releases->v2));
    EXPECT_THAT(Log(), HasSubstr("removing what an interrupted run left: " + update_ +
                                 "/.update.status.Xy12Zq\n"));
}

// The trusted keys are those beside the running executable, whatever name
// (exec -a) or link it was started by.
TEST_F(UpdaterProgram, KeysComeFromTheExecutableItself)
{
    const std::string evil = root_ + "/evil";
    fs::create_directories(evil);
    fs::copy_file(g_releases->other_pub, evil + "/updater.keys");
    fs::create_symlink(program_, evil + "/updater");
    const std::string unsignedDir = root_ + "/unsigned";
    MakeUpdate(unsignedDir, {});
    ASSERT_EQ(Upk({"sign", "--key", g_releases->other_sec, unsignedDir + "/update.upk",
                   update_ + "/update.upk"})
                  .status,
              0);
    const auto before = Tree(install_);
    const std::vector<std::vector<std::string>> starts = {
        {"/bin/bash", "-c", "exec -a \"$0\" \"$1\" \"$2\" \"$3\"", evil + "/updater", program_,
         update_, install_},
        {evil + "/updater", update_, install_},
    };
    for (const auto &argv : starts) {
        SCOPED_TRACE(argv[0]);
        Result r = test_support::run(argv, Quiet());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(Status(), "failed: 6\n");
        EXPECT_THAT(Log(), HasSubstr("signature check failed: "));
        EXPECT_EQ(Tree(install_), before);
    }
    // Signed with the key beside the program itself, started by the link.
    MakeSignedUpdate();
    Result r = test_support::run({evil + "/updater", update_, install_}, Quiet());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Tree(install_), Tree(g_releases->v2));
}

struct KillCase {
    const char *name;
    std::string rule;
    // The status the killed run leaves.
    std::string statusAfterKill;
};

// A run killed at each boundary of its commit: the next run of the same
// update ends "succeeded" with exactly the new tree and nothing left over,
// without applying the update a second time over what is new already.
TEST_F(UpdaterProgram, KillInTheCommitIsFinishedByTheNextRun)
{
    const KillCase cases[] = {
        {"after the first backup is deleted", "remove:.oxa-backup:1:kill", "applying"},
        {"after the patched file's original is deleted", "remove:lib/libfoo.so.1.oxa-backup:1:kill",
         "applying"},
        {"after the outcome is stored, before the journal goes", "rename:.update.status.:2:kill",
         "succeeded\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        fs::remove_all(update_);
        MakeSignedUpdate();
        Result killed = Run({update_, install_}, Quiet(Faults(c.rule)));
        ASSERT_EQ(killed.signal, SIGKILL);
        EXPECT_EQ(Status(), c.statusAfterKill);
        ASSERT_TRUE(fs::exists(update_ + "/update.journal"));

        Result r = Run({update_, install_});
        EXPECT_EQ(r.status, 0) << Log();
        EXPECT_EQ(Status(), "succeeded\n");
        EXPECT_THAT(Log(), HasSubstr("an interrupted run had applied this update; finishing it\n"));
        EXPECT_THAT(Log(), Not(HasSubstr("EXECUTE")));
        EXPECT_EQ(Tree(install_), Tree(g_releases->v2));
        EXPECT_EQ(Scratch({install_, update_}), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(update_ + "/update.journal"));
    }

    // A committed journal left by a run whose outcome was stored says nothing
    // about an archive put there since: that one is applied.
    Reset();
    fs::remove_all(update_);
    MakeSignedUpdate();
    ASSERT_EQ(Run({update_, install_}, Quiet(Faults("rename:.update.status.:2:kill"))).signal,
              SIGKILL);
    ASSERT_TRUE(fs::exists(update_ + "/update.journal"));
    fs::remove(update_ + "/update.upk");
    MakeUpdate(update_, {"--key", g_releases->trusted_sec}, g_releases->v2, g_releases->v1);
    Result back = Run({update_, install_});
    EXPECT_EQ(back.status, 0) << Log();
    EXPECT_THAT(Log(), Not(HasSubstr("finishing it")));
    EXPECT_EQ(Tree(install_), Tree(g_releases->v1));

    // Killed once the journal is gone, the run has nothing left to finish:
    // its outcome is stored already.
    Reset();
    fs::remove_all(update_);
    MakeSignedUpdate();
    Result killed = Run({update_, install_}, Quiet(Faults("unlink:update.journal:2:kill")));
    ASSERT_EQ(killed.signal, SIGKILL);
    EXPECT_EQ(Status(), "succeeded\n");
    EXPECT_EQ(Tree(install_), Tree(g_releases->v2));
    EXPECT_EQ(Scratch({install_, update_}), std::vector<std::string>{});
}

// An interrupted run is undone before the archive is checked, so that a run
// whose archive is damaged or gone still leaves exactly the old tree.
TEST_F(UpdaterProgram, KilledRunIsUndoneEvenWhenTheNextArchiveFails)
{
    // Killed after a move to a backup, and after making a new directory.
    for (const char *kill : {"rename:etc/conf:1:kill", "mkdir:share/new-dir/sub:1:kill"}) {
        for (const char *damage : {"a byte changed", "the archive gone"}) {
            SCOPED_TRACE(std::string(kill) + ", then " + damage);
            Reset();
            fs::remove_all(update_);
            MakeSignedUpdate();
            Result killed = Run({update_, install_}, Quiet(Faults(kill)));
            ASSERT_EQ(killed.signal, SIGKILL);
            ASSERT_NE(Tree(install_), Tree(g_releases->v1));
            const std::string archive = update_ + "/update.upk";
            if (std::string(damage) == "a byte changed") {
                std::string bytes = Read(archive);
                bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
                test_support::write_file(archive, bytes);
            } else {
                fs::remove(archive);
            }
            Result r = Run({update_, install_});
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(Status(), "failed: 6\n");
            EXPECT_THAT(Log(), HasSubstr("undoing an interrupted run: "));
            EXPECT_EQ(Tree(install_), Tree(g_releases->v1));
            EXPECT_EQ(Scratch({install_, update_}), std::vector<std::string>{});
        }
    }
}

// A staging copy is swapped in only when its background update ended
// "applied": one cut off while it was being copied, or while the fallback
// removed it, is refused with 44 (or, with the fallback, removed, "pending")
// and the installation stays exactly as it was.
TEST_F(UpdaterProgram, UnfinishedStagingCopyIsNeverSwappedIn)
{
    const std::string updates = install_ + "/updates/0";
    const auto background = std::vector<std::string>{updates, install_ + "/updated", "-1"};
    const auto replace = std::vector<std::string>{updates, install_ + "/updated", "0/replace"};
    auto installation = [&] { return TreeWithout(install_, {"updated", "updates"}); };
    for (const char *cut : {"the staging copy", "the fallback's removal"}) {
        SCOPED_TRACE(cut);
        Reset();
        MakeSignedUpdate(updates);
        if (std::string(cut) == "the staging copy") {
            Result killed = Run(background, Quiet(Faults("mkdir:/updated/:2:kill")));
            ASSERT_EQ(killed.signal, SIGKILL);
            EXPECT_EQ(Status(updates), "applying");
        } else {
            ASSERT_EQ(Run(background).status, 0);
            // The swap fails, and the fallback is killed while it removes the copy.
            Result killed = Run(replace, Quiet(Faults("rename:=" + install_ +
                                                      ".bak/updated:0:fail;remove:/"
                                                      "updated/:2:kill")));
            ASSERT_EQ(killed.signal, SIGKILL);
            ASSERT_TRUE(fs::exists(install_ + "/updated"));
        }
        const auto before = installation();
        EXPECT_EQ(before, Tree(g_releases->v1));

        Result r = Run(replace, Quiet({"OXA_NO_REPLACE_FALLBACK="}));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(Status(updates), "failed: 44\n");
        EXPECT_EQ(installation(), before);
        EXPECT_FALSE(fs::exists(install_ + ".bak"));
        r = Run(replace);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(Status(updates), "pending");
        EXPECT_FALSE(fs::exists(install_ + "/updated"));
        EXPECT_EQ(installation(), before);

        // A background update run again completes the copy, which then goes in.
        ASSERT_EQ(Run(background).status, 0);
        r = Run(replace);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(Status(updates), "succeeded\n");
        EXPECT_EQ(installation(), Tree(g_releases->v2));
        EXPECT_FALSE(fs::exists(install_ + "/.update-staged"));
    }
}

// A background update removes its apply-to directory and a replace request
// swaps it in, so both take only the staging directory "updated" of an
// installation: ".", the installation itself or its parent are refused
// before anything is written.
TEST_F(UpdaterProgram, OnlyTheStagingDirectoryIsStagedOrSwapped)
{
    const std::string start = install_ + "/start";
    Write(start + "/precious", "not part of any update\n");
    MakeSignedUpdate();
    Options o = Quiet();
    o.cwd = start;
    for (const char *mode : {"-1", "0/replace"}) {
        for (const std::string &dir :
             {std::string("."), install_, root_, install_ + "/updated/.."}) {
            SCOPED_TRACE(std::string(mode) + " " + dir);
            fs::remove(update_ + "/update.status");
            const auto before = Tree(root_);
            Result r = Run({update_, dir, mode}, o);
            EXPECT_EQ(r.status, 1);
            EXPECT_THAT(r.err, HasSubstr("The apply-to directory is not the staging directory "
                                         "\"updated\": "));
            EXPECT_EQ(Tree(root_), before);
        }
    }
    // "updated", relative to the installation and in any letter case, is.
    o.cwd = install_;
    Result r = Run({update_, "UPDATED", "-1"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Status(), "applied\n");
    EXPECT_EQ(Read(install_ + "/UPDATED/share/doc/new-notes"), "new in 2\n");
    EXPECT_EQ(Read(start + "/precious"), "not part of any update\n");
}

// A background update only reads the installation: its read-only files stay
// read-only.
TEST_F(UpdaterProgram, BackgroundUpdateLeavesTheInstallationAsItIs)
{
    Write(install_ + "/share/doc/read-only", "kept as it is\n", 0444);
    MakeSignedUpdate();
    const auto before = Tree(install_);
    Result r = Run({update_, install_ + "/updated", "-1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(TreeWithout(install_, {"updated"}), before);
    EXPECT_EQ(fs::status(install_ + "/updated/share/doc/read-only").permissions(), fs::perms(0444));
}

// A parent that waits for the updater it names (what system() does) would
// never end while the updater waits for it: the wait runs out, is logged,
// and the update goes on.
TEST_F(UpdaterProgram, WaitForAParentThatWaitsForTheUpdaterRunsOut)
{
    MakeSignedUpdate();
    Options o = Quiet();
    o.timeout_seconds = 200;
    Result r =
        test_support::run({"/bin/sh", "-c", "\"$0\" \"$1\" \"$2\" $$; echo \"updater ended: $?\"",
                           program_, update_, install_},
                          o);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr("updater ended: 0\n"));
    EXPECT_EQ(Status(), "succeeded\n");
    EXPECT_THAT(Log(), HasSubstr(" after 30 seconds\n"));
    EXPECT_EQ(Tree(install_), Tree(g_releases->v2));
}

} // namespace
