// What a failed update leaves, with archives made by the real upk: only this
// run's own backups come back, two actions on one path keep the original,
// and nothing is written through a symbolic link out of the installation.
#include "actions_fixture.h"

#include "status.h"
#include "test_support/process.h"

namespace actions_test
{
namespace
{

using testing::HasSubstr;
using testing::Not;

class ActionSafety : public UpdateRun
{
  protected:
    void SetUp() override
    {
        UpdateRun::SetUp();
        stage_ = (root_ / "stage").string();
        outside_ = (root_ / "outside").string();
        fs::create_directories(outside_);
        Write(outside_ + "/sentinel", "outside the installation");
    }

    // update.upk made by `upk create` from the items, each stored as the
    // bzip2 stream of its content, with the manifest among them.
    void MakeArchive(const std::string &manifest, std::map<std::string, std::string> items)
    {
        run_.archive.Close();
        fs::remove_all(stage_);
        items["updatev2.manifest"] = manifest;
        std::vector<std::string> args = {UPK,         "create", update_ + "/update.upk",
                                         "--channel", "test",   "--version",
                                         "1",         "-C",     stage_};
        for (const auto &[name, content] : items) {
            Write(stage_ + "/" + name, upk_bytes::bzip2(content));
            args.push_back(name);
        }
        auto r = test_support::run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(run_.archive.Open((update_ + "/update.upk").c_str()), OK);
    }

    // A patch from `from` to `to` made by `upk diff`.
    std::string Diff(const std::string &from, const std::string &to)
    {
        std::string a = (root_ / "diff-a").string(), b = (root_ / "diff-b").string(),
                    p = (root_ / "diff.patch").string();
        Write(a, from);
        Write(b, to);
        auto r = test_support::run({UPK, "diff", a, b, p});
        EXPECT_EQ(r.status, 0) << r.err;
        return Read(p);
    }

    // What the driver does with an open archive: recover from an
    // interrupted run, apply, and end the journal.
    int Apply()
    {
        run_.updateSucceeded = false;
        ApplyLog::Instance().Close();
        ApplyLog::Instance().Open(update_.c_str(), "update.log", nullptr, false);
        int rv = RecoverInterruptedUpdate(&run_);
        if (rv == OK) {
            rv = ApplyManifest(&run_);
        }
        JournalEnd(&run_.journal);
        return rv;
    }

    std::string stage_, outside_;
};

// One row of the failed-update matrix: an action, what it needs in the
// tree and the archive, and the backup name a leftover from an earlier run
// would have.
struct ActionKind {
    const char *name;
    std::string line;
    std::string stale;
    // Whether executing the action moves the old entry to that backup name.
    bool backsUp;
};

TEST_F(ActionSafety, FailedUpdateRestoresExactlyWhatThisRunMovedAway)
{
    const std::string live = "LIVE contents", fresh = "NEW contents";
    const ActionKind kinds[] = {
        {"add", "add \"t/target\"\n", "t/target.oxa-backup", true},
        {"add-if", "add-if \"cond\" \"t/target\"\n", "t/target.oxa-backup", true},
        {"patch", "patch \"target.patch\" \"t/target\"\n", "t/target.oxa-backup", true},
        {"patch-if", "patch-if \"cond\" \"target.patch\" \"t/target\"\n", "t/target.oxa-backup",
         true},
        {"remove", "remove \"t/target\"\n", "t/target.oxa-backup", true},
        {"rmdir", "rmdir \"t/empty/\"\n", "t/empty.oxa-backup", false},
        {"rmrfdir", "rmrfdir \"t/tree/\"\n", "t/tree.oxa-backup", false},
    };
    const std::map<std::string, std::string> items = {{"t/target", fresh},
                                                      {"target.patch", Diff(live, fresh)}};
    for (const ActionKind &kind : kinds) {
        for (bool executed : {false, true}) {
            for (bool stale : {false, true}) {
                SCOPED_TRACE(std::string(kind.name) + (executed ? ", executed" : ", never run") +
                             (stale ? ", stale backup" : ""));
                fs::remove_all("t");
                Write("cond", "present");
                Write("t/target", live, 0640);
                fs::create_directories("t/empty");
                Write("t/tree/a", "tree a");
                Write("t/tree/sub/b", "tree b", 0600);
                if (stale) {
                    Write(kind.stale, "STALE from an earlier run");
                }
                // The item that is not in the archive fails the execute pass,
                // after the action or before it.
                std::string failing = "add \"missing\"\n";
                MakeArchive(executed ? kind.line + failing : failing + kind.line, items);
                auto before = Tree(apply_);

                EXPECT_EQ(Apply(), READ_ERROR);
                EXPECT_FALSE(run_.updateSucceeded);
                // A leftover backup is never moved over a file. When this run
                // backs up the same path, its own backup takes the leftover's
                // place, which the log says; otherwise the leftover stays.
                auto expected = before;
                if (stale && executed && kind.backsUp) {
                    expected.erase(kind.stale);
                    EXPECT_THAT(Log(), HasSubstr("replacing a backup left by an earlier run: " +
                                                 kind.stale + "\n"));
                }
                if (stale && !executed && kind.backsUp) {
                    EXPECT_THAT(Log(), HasSubstr("backup not made by this action, left in place: " +
                                                 kind.stale + "\n"));
                }
                EXPECT_EQ(Tree(apply_), expected);
                std::vector<std::string> leftovers;
                if (expected.count(kind.stale)) {
                    leftovers.push_back(kind.stale);
                }
                EXPECT_EQ(Leftovers(), leftovers);
            }
        }
    }
}

// After an interrupted run, the next successful one leaves no backup behind:
// neither of a file it replaced nor of one the interrupted run had removed.
TEST_F(ActionSafety, SuccessfulRunRemovesLeftoverBackupsOfItsPaths)
{
    Write("x", "partial from the interrupted run");
    Write("x.oxa-backup", "original of x");
    Write("gone.oxa-backup", "original of gone");
    Write("other.oxa-backup", "not named by this update");
    MakeArchive("add \"x\"\nremove \"gone\"\n", {{"x", "new x"}});
    EXPECT_EQ(Apply(), OK);
    EXPECT_EQ(Read("x"), "new x");
    EXPECT_EQ(Leftovers(), std::vector<std::string>{"other.oxa-backup"});
    EXPECT_THAT(Log(), HasSubstr("replacing a backup left by an earlier run: x.oxa-backup\n"));
    EXPECT_THAT(Log(), HasSubstr("removing a leftover backup: gone.oxa-backup\n"));
}

// What a run killed in the middle of a partial update leaves: files it
// patched (the original in the backup), one it had just moved away, one half
// written, and files it had not reached yet. A second run of the same update
// patches from the originals and ends with exactly the new tree; one that
// fails later ends with exactly the old tree.
TEST_F(ActionSafety, SecondRunAfterAKilledPatchRunPatchesTheOriginals)
{
    std::map<std::string, std::string> oldTree, newTree, items;
    std::string manifest = "type \"partial\"\n";
    for (int i = 0; i < 4; ++i) {
        std::string name = "p" + std::to_string(i);
        oldTree[name] = "original " + name + std::string(200 + i, 'o');
        newTree[name] = "patched " + name + std::string(300 + i, 'n');
        items[name + ".patch"] = Diff(oldTree[name], newTree[name]);
        manifest += "patch \"" + name + ".patch\" \"" + name + "\"\n";
    }
    const auto killedState = [&] {
        for (const auto &entry : fs::directory_iterator(apply_)) {
            fs::remove_all(entry.path());
        }
        for (const auto &[name, content] : oldTree) {
            Write(name, content, 0640);
        }
        auto old = Tree(apply_);
        // p0 patched, p1 moved to its backup, p2 half written, p3 not reached.
        fs::rename("p0", "p0.oxa-backup");
        Write("p0", newTree["p0"], 0640);
        fs::rename("p1", "p1.oxa-backup");
        fs::rename("p2", "p2.oxa-backup");
        Write("p2", newTree["p2"].substr(0, 100), 0640);
        return old;
    };

    auto old = killedState();
    Write("new/p0", newTree["p0"], 0640);
    Write("new/p1", newTree["p1"], 0640);
    Write("new/p2", newTree["p2"], 0640);
    Write("new/p3", newTree["p3"], 0640);
    auto expectedNew = Tree(apply_ + "/new");
    fs::remove_all("new");
    MakeArchive(manifest, items);
    EXPECT_EQ(Apply(), OK);
    EXPECT_EQ(Tree(apply_), expectedNew);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    for (const char *name : {"p0", "p1", "p2"}) {
        EXPECT_THAT(Log(), HasSubstr("patching the original left by an interrupted run: " +
                                     std::string(name) + ".oxa-backup\n"));
    }

    killedState();
    MakeArchive(manifest + "add \"missing\"\n", items);
    EXPECT_EQ(Apply(), READ_ERROR);
    EXPECT_EQ(Tree(apply_), old);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});

    // A leftover that is not the patch's original is never taken or moved.
    killedState();
    Write("p0.oxa-backup", "not the original", 0640);
    auto before = Tree(apply_);
    MakeArchive(manifest, items);
    EXPECT_EQ(Apply(), UNEXPECTED_FILE_ERROR);
    EXPECT_EQ(Tree(apply_), before);
    EXPECT_THAT(Log(), HasSubstr("LoadSourceFile failed\n"));
    EXPECT_THAT(Log(), Not(HasSubstr("interrupted run")));
}

struct DuplicateCase {
    const char *name;
    std::string manifest;
    int status;
    // The content of `a` afterwards; empty when it must be gone.
    std::string after;
};

TEST_F(ActionSafety, TwoActionsOnOnePathKeepTheOriginalBackup)
{
    const std::string orig = "ORIG", next = "NEXT", later = "LATER";
    const std::string patchOrig = Diff(orig, next), patchNext = Diff(next, later);
    const std::string fail = "add \"missing\"\n";
    const DuplicateCase cases[] = {
        {"add twice, failing", "add \"a\"\nadd \"a\"\n" + fail, READ_ERROR, orig},
        {"add under two spellings, failing", "add \"a\"\nadd \"./a\"\n" + fail, READ_ERROR, orig},
        {"add then remove, failing", "add \"a\"\nremove \"a\"\n" + fail, READ_ERROR, orig},
        {"add then patch, failing", "add \"a\"\npatch \"next.patch\" \"a\"\n" + fail, READ_ERROR,
         orig},
        {"patch then add, failing", "patch \"orig.patch\" \"a\"\nadd \"a\"\n" + fail, READ_ERROR,
         orig},
        {"remove then add, failing", "remove \"a\"\nadd \"a\"\n" + fail, READ_ERROR, orig},
        {"add twice", "add \"a\"\nadd \"a\"\n", OK, next},
        {"add then patch", "add \"a\"\npatch \"next.patch\" \"a\"\n", OK, later},
        {"patch then add", "patch \"orig.patch\" \"a\"\nadd \"a\"\n", OK, next},
        {"add then remove", "add \"a\"\nremove \"a\"\n", OK, ""},
        {"remove then add", "remove \"a\"\nadd \"a\"\n", OK, next},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove("a");
        Write("a", orig);
        MakeArchive(c.manifest,
                    {{"a", next}, {"orig.patch", patchOrig}, {"next.patch", patchNext}});
        EXPECT_EQ(Apply(), c.status);
        if (c.after.empty()) {
            EXPECT_FALSE(Exists("a"));
        } else {
            EXPECT_EQ(Read("a"), c.after);
        }
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
}

TEST_F(ActionSafety, NothingIsWrittenThroughALinkOutOfTheInstallation)
{
    auto outsideBefore = Tree(outside_);
    struct LinkCase {
        const char *name;
        std::string manifest;
        int status;
    };
    const LinkCase cases[] = {
        {"dangling link at the path, failing", "add \"lnk\"\nadd \"missing\"\n", READ_ERROR},
        {"file below a linked directory", "add \"d/f\"\n", PARSE_ERROR},
        {"new directory below a linked directory", "add \"d/sub/f\"\n", PARSE_ERROR},
        {"file below a dangling directory link", "add \"gone/f\"\n", PARSE_ERROR},
        {"removal below a linked directory", "remove \"d/sentinel\"\n", PARSE_ERROR},
        {"rmrfdir of a linked directory, failing", "rmrfdir \"d/\"\nadd \"missing\"\n", READ_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("lnk");
        fs::remove_all("d");
        fs::remove_all("gone");
        fs::create_symlink(outside_ + "/created-through-link", "lnk");
        fs::create_directory_symlink(outside_, "d");
        fs::create_directory_symlink(outside_ + "/no-such-dir", "gone");
        MakeArchive(c.manifest, {{"lnk", "payload"},
                                 {"d/f", "payload"},
                                 {"d/sub/f", "payload"},
                                 {"gone/f", "payload"}});
        auto before = Tree(apply_);
        EXPECT_EQ(Apply(), c.status);
        EXPECT_EQ(Tree(apply_), before);
        EXPECT_EQ(Tree(outside_), outsideBefore);
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
        if (c.status == PARSE_ERROR) {
            EXPECT_THAT(Log(), HasSubstr("path resolves outside the installation: "));
        }
    }

    // Applied, a link at the path is replaced by the new file; its old
    // target stays untouched.
    MakeArchive("add \"lnk\"\n", {{"lnk", "payload"}});
    EXPECT_EQ(Apply(), OK);
    EXPECT_EQ(Read("lnk"), "payload");
    EXPECT_FALSE(fs::is_symlink("lnk"));
    EXPECT_EQ(Tree(outside_), outsideBefore);

    // The tree of a linked directory is the link alone: it goes, what it
    // points to stays.
    MakeArchive("rmrfdir \"d/\"\n", {});
    EXPECT_EQ(Apply(), OK);
    EXPECT_FALSE(Exists("d"));
    EXPECT_EQ(Tree(outside_), outsideBefore);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// A link at a removal path is an entry of the installation: the link itself
// is moved to the backup, deleted on success and moved back on failure; what
// it points to is never touched, not even its mode.
TEST_F(ActionSafety, RemovalOfALinkMovesTheLinkItself)
{
    Write(outside_ + "/read-only", "outside, read-only", 0444);
    auto outsideBefore = Tree(outside_);
    const std::pair<const char *, std::string> links[] = {
        {"dangling link", outside_ + "/no-such-file"},
        {"link to a file outside", outside_ + "/read-only"},
        {"link to a directory outside", outside_},
    };
    for (const auto &[name, target] : links) {
        SCOPED_TRACE(name);
        fs::remove_all("lnk");
        fs::create_symlink(target, "lnk");
        auto before = Tree(apply_);

        MakeArchive("remove \"lnk\"\nadd \"missing\"\n", {});
        EXPECT_EQ(Apply(), READ_ERROR);
        EXPECT_THAT(Log(), HasSubstr("EXECUTE REMOVEFILE lnk\n"));
        EXPECT_EQ(Tree(apply_), before);
        EXPECT_EQ(fs::read_symlink("lnk"), target);

        MakeArchive("remove \"lnk\"\n", {});
        EXPECT_EQ(Apply(), OK);
        EXPECT_FALSE(Exists("lnk"));
        EXPECT_EQ(Tree(outside_), outsideBefore);
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
}

TEST_F(ActionSafety, LinksInsideTheInstallationKeepWorking)
{
    Write("lib/libfoo.so.1", "foo 1", 0755);
    fs::create_symlink("libfoo.so.1", "lib/libfoo.so");
    Write("1.0/bin/app", "app 1", 0755);
    fs::create_directory_symlink("1.0", "current");

    MakeArchive("add \"lib/libfoo.so.1\"\npatch \"app.patch\" \"current/bin/app\"\n"
                "add \"current/share/new\"\n",
                {{"lib/libfoo.so.1", "foo 2"},
                 {"app.patch", Diff("app 1", "app 2")},
                 {"current/share/new", "new"}});
    EXPECT_EQ(Apply(), OK);
    EXPECT_EQ(fs::read_symlink("lib/libfoo.so"), "libfoo.so.1");
    EXPECT_EQ(Read("lib/libfoo.so"), "foo 2");
    EXPECT_EQ(fs::read_symlink("current"), "1.0");
    EXPECT_EQ(Read("1.0/bin/app"), "app 2");
    EXPECT_EQ(Read("1.0/share/new"), "new");
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});

    // A link at the path itself is an entry of its own: moved to the backup
    // and moved back by a rollback.
    auto before = Tree(apply_);
    MakeArchive("add \"lib/libfoo.so\"\nadd \"missing\"\n", {{"lib/libfoo.so", "a file now"}});
    EXPECT_EQ(Apply(), READ_ERROR);
    EXPECT_EQ(Tree(apply_), before);
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

TEST_F(ActionSafety, RmrfdirOfTheRootFailsTheParseWithItsMessage)
{
    MakeArchive("rmrfdir \"/\"\n", {});
    EXPECT_EQ(Apply(), PARSE_ERROR);
    EXPECT_THAT(Log(), HasSubstr("get_valid_path: path must be relative: /\n"));
    EXPECT_THAT(Log(), Not(HasSubstr("EXECUTE")));
}

// The journal a killed run leaves: the next run undoes what it lists,
// newest first, and only that: a backup that is no longer the entry the
// killed run moved away (an older run's) stays where it is. A journal of a
// run that had committed undoes nothing but deletes the backups that run
// made; one of another directory undoes nothing; nor does a background
// update, which only drops it.
TEST_F(ActionSafety, JournalOfAKilledRunUndoesOnlyWhatThatRunDid)
{
    for (const char *journalKind : {"uncommitted", "committed", "elsewhere", "background"}) {
        SCOPED_TRACE(journalKind);
        run_.backgroundUpdate = std::string(journalKind) == "background";
        fs::remove_all(apply_);
        fs::create_directories(apply_);
        ASSERT_EQ(chdir(apply_.c_str()), 0);
        // What the killed run did: moved "a" to its backup and wrote a new
        // "a"; created "c"; and an older run's backup of "b" lies beside it.
        Write("a", "ORIGINAL A");
        struct stat st;
        ASSERT_EQ(lstat("a", &st), 0);
        fs::rename("a", "a.oxa-backup");
        Write("a", "NEW A");
        Write("b", "LIVE B");
        Write("b.oxa-backup", "STALE B");
        struct stat stale;
        ASSERT_EQ(lstat("b.oxa-backup", &stale), 0);
        Write("c", "NEW C");
        std::string dir = std::string(journalKind) == "elsewhere" ? outside_ : apply_;
        std::string journal = "apply-to " + fs::canonical(dir).string() + "\n" + "backup " +
                              std::to_string(st.st_dev) + " " + std::to_string(st.st_ino) + " a\n" +
                              "backup " + std::to_string(stale.st_dev) + " " +
                              std::to_string(stale.st_ino + 1) + " b\n" + "create c\n";
        if (std::string(journalKind) == "committed") {
            journal += "commit\n";
        }
        journal += "create d"; // cut short by the kill: no record
        Write(update_ + "/update.journal", journal);
        Write("d", "NOT OURS");
        auto killed = Tree(apply_);

        // The run after it fails, so that nothing of its own stays either.
        MakeArchive("add \"e\"\nadd \"missing\"\n", {{"e", "NEW E"}});
        EXPECT_EQ(Apply(), READ_ERROR);
        auto expected = killed;
        if (std::string(journalKind) == "uncommitted") {
            EXPECT_THAT(Log(), HasSubstr("undoing an interrupted run: "));
            expected.erase("a.oxa-backup");
            expected.erase("c");
            expected["a"] = Tree(apply_)["a"];
            EXPECT_EQ(Read("a"), "ORIGINAL A");
        }
        if (std::string(journalKind) == "committed") {
            EXPECT_THAT(Log(),
                        HasSubstr("removing the backup of an interrupted run: a.oxa-backup\n"));
            expected.erase("a.oxa-backup");
        }
        EXPECT_EQ(Tree(apply_), expected);
        EXPECT_EQ(Read("b"), "LIVE B");
        EXPECT_EQ(Read("b.oxa-backup"), "STALE B");
        EXPECT_FALSE(fs::exists(update_ + "/update.journal"));
        if (run_.backgroundUpdate) {
            EXPECT_THAT(Log(), HasSubstr("removing the journal of an interrupted run in place: "));
        }
    }
    run_.backgroundUpdate = false;
}

} // namespace
} // namespace actions_test
