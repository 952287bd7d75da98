// Each action on real files in an apply-to directory, with a real archive.
#include "actions_fixture.h"

#include "status.h"

namespace actions_test
{
namespace
{

using testing::HasSubstr;
using testing::Not;

// Neither "a" nor "a/b" exists at the start. The file takes its mode 0640 from the archive item,
// while the directories made for it get 0755 whatever the item says.
TEST_F(UpdateRun, AddCreatesMissingParentsWithMode0755)
{
    OpenArchive({Manifest("add \"a/b/new.txt\"\n"), Item("a/b/new.txt", "fresh", 0640)});
    ASSERT_EQ(ApplyManifest(&run_), OK);
    EXPECT_EQ(Read("a/b/new.txt"), "fresh");
    EXPECT_EQ(fs::status("a").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status("a/b").permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status("a/b/new.txt").permissions(), fs::perms(0640));
    EXPECT_TRUE(run_.updateSucceeded);
    // The three lines are matched as one piece, which also proves their order and that nothing is
    // logged between them.
    EXPECT_THAT(Log(), HasSubstr("PREPARE ADD a/b/new.txt\nEXECUTE ADD a/b/new.txt\n"
                                 "FINISH ADD a/b/new.txt\n"));
}

// Drives the queue by hand, because the backup exists only between ExecuteAll() and FinishAll(), a
// moment that ApplyManifest() doesn't expose.
TEST_F(UpdateRun, AddOverExistingFileBacksItUpAndDeletesTheBackup)
{
    Write("lib/app.so", "old");
    OpenArchive({Manifest("add \"lib/app.so\"\n"), Item("lib/app.so", "new")});

    ActionQueue queue(&run_);
    AddFile *add = new AddFile;
    // What follows the action word on a manifest line, here just the quoted path. It is an array
    // because ReadFields() takes a writable string.
    char line[] = "\"lib/app.so\"";
    ASSERT_EQ(add->ReadFields(line), OK);
    queue.Append(add);
    ASSERT_EQ(queue.PrepareAll(), OK);
    ASSERT_EQ(queue.ExecuteAll(), OK);
    EXPECT_EQ(Read("lib/app.so.oxa-backup"), "old") << "the old file waits beside the new one";
    EXPECT_EQ(Read("lib/app.so"), "new");
    queue.FinishAll(OK);
    EXPECT_FALSE(Exists("lib/app.so.oxa-backup"));
    EXPECT_EQ(Read("lib/app.so"), "new");
}

// Runs the same manifest without and then with the condition file. With it missing, the add and
// the patch must leave no trace: no file, no extracted patch and no log line.
TEST_F(UpdateRun, ConditionalActionsFollowTheirConditionFile)
{
    const std::string before = "0123456789", after = "9876543210";
    for (bool present : {false, true}) {
        SCOPED_TRACE(present ? "condition present" : "condition missing");
        // Clears the condition file and the added file, so a pass doesn't depend on the one
        // before.
        fs::remove_all("opt");
        Write("bin/tool", before);
        if (present) {
            Write("opt/enabled", "");
        }
        // The counter lives in run_ and would carry over; the checks below expect exactly 0 or 1
        // for a single pass.
        run_.nextPatchNumber = 0;
        run_.archive.Close();
        OpenArchive({Manifest("add-if \"opt/enabled\" \"opt/extra\"\n"
                              "patch-if \"opt/enabled\" \"tool.patch\" \"bin/tool\"\n"),
                     Item("opt/extra", "extra"), Item("tool.patch", MakePatch(before, after))});
        // Starts an empty log, without which the comparison with "" would see earlier lines.
        ApplyLog::Instance().Close();
        ApplyLog::Instance().Open(update_.c_str(), "update.log", nullptr, false);
        auto treeBefore = Tree(apply_);

        ASSERT_EQ(ApplyManifest(&run_), OK);
        if (present) {
            EXPECT_EQ(Read("opt/extra"), "extra");
            EXPECT_EQ(Read("bin/tool"), after);
            EXPECT_EQ(run_.nextPatchNumber, 1);
        } else {
            // The snapshot was taken after the test's own writes, so any difference comes from the
            // run.
            EXPECT_EQ(Tree(apply_), treeBefore);
            EXPECT_EQ(run_.nextPatchNumber, 0) << "no patch was extracted";
            EXPECT_EQ(Log(), "") << "a disabled action logs nothing";
        }
        EXPECT_TRUE(Leftovers().empty());
    }
}

// An installed file that isn't the one the patch was made for, with the status and a piece of the
// log line that tell which check turned it down.
struct PatchMismatch {
    const char *name;
    std::string installed;
    int status;
    const char *message;
};

// The expected source has 31 characters. Adding "!" makes 32, which the size check catches;
// writing "THE" in capitals keeps 31, so the checksum has to catch it.
TEST_F(UpdateRun, PatchOfTheWrongFileChangesNothing)
{
    const std::string expected = "the file the patch was made for";
    const PatchMismatch cases[] = {
        {"size", expected + "!", UNEXPECTED_FILE_ERROR,
         "LoadSourceFile: destination file size 32 does not match expected size 31\n"},
        {"crc", "THE file the patch was made for", CRC_ERROR,
         "LoadSourceFile: destination file crc "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Write("data.bin", c.installed, 0600);
        run_.archive.Close();
        OpenArchive({Manifest("patch \"data.patch\" \"data.bin\"\n"),
                     Item("data.patch", MakePatch(expected, "patched"))});
        // The snapshot includes the wrong file with its mode 0600, so the refused patch may alter
        // neither its content nor its permissions.
        auto before = Tree(apply_);
        EXPECT_EQ(ApplyManifest(&run_), c.status);
        EXPECT_EQ(Tree(apply_), before);
        EXPECT_TRUE(Leftovers().empty());
        EXPECT_THAT(Log(), HasSubstr(c.message));
        EXPECT_THAT(Log(), HasSubstr("LoadSourceFile failed\n"));
    }
}

TEST_F(UpdateRun, PatchSourceSizeCountsAllItsBits)
{
    // 4 GiB longer than the patch expects, with the expected bytes up front:
    // only the full size tells it apart from the real source.
    const std::string expected = "source";
    Write("huge", expected);
    // The file becomes 4294967302 bytes, whose low 32 bits are 6, the length of "source"; a
    // comparison in 32 bits would accept it. Growing a file this way leaves a hole, so it takes
    // almost no disk space.
    ASSERT_EQ(truncate("huge", (off_t(1) << 32) + off_t(expected.size())), 0);
    OpenArchive({Manifest("patch \"huge.patch\" \"huge\"\n"),
                 Item("huge.patch", MakePatch(expected, "target"))});
    EXPECT_EQ(ApplyManifest(&run_), UNEXPECTED_FILE_ERROR);
    EXPECT_EQ(fs::file_size("huge"), (uintmax_t(1) << 32) + expected.size());
    EXPECT_TRUE(Leftovers().empty());
}

// Checks the function directly and then through a patch: the patch applies only if the updater
// computes the same checksum over the file on disk.
TEST_F(UpdateRun, CrcIsTheBzip2Checksum)
{
    // The CRC-32/BZIP2 check value of "123456789".
    EXPECT_EQ(crc32_bzip2(reinterpret_cast<const unsigned char *>("123456789"), 9), 0xFC891918u);
    Write("v", "123456789");
    upk_bytes::Patch p;
    p.source_length = 9;
    p.source_crc32 = 0xFC891918u;
    p.extra = "X";
    // Takes no source bytes and inserts one extra byte, so the whole output is "X" and no diff
    // data is needed.
    p.triples.push_back({0, 1, 0});
    OpenArchive(
        {Manifest("patch \"v.patch\" \"v\"\n"), Item("v.patch", upk_bytes::build_patch(p))});
    EXPECT_EQ(ApplyManifest(&run_), OK);
    EXPECT_EQ(Read("v"), "X");
}

// Three patches prepared together must not share a scratch file, so they are numbered from 0 in
// the order of the manifest. The queue is stepped by hand to look at the files after each pass.
TEST_F(UpdateRun, PatchesUseNumberedScratchFilesInQueueOrder)
{
    const std::string names[] = {"one", "two", "three"};
    std::vector<upk_bytes::Item> items;
    std::string manifest;
    for (const auto &n : names) {
        Write(n, "old " + n, 0751);
        items.push_back(Item(n + ".patch", MakePatch("old " + n, "new " + n + " longer")));
        manifest += "patch \"" + n + ".patch\" \"" + n + "\"\n";
    }
    items.push_back(Manifest(manifest));
    OpenArchive(items);

    // ParseManifest() takes a writable buffer, so it gets a copy.
    std::string text = manifest;
    {
        // The block ends the queue's life before the last look at the leftovers.
        ActionQueue queue(&run_);
        ASSERT_EQ(ParseManifest(text.data(), &queue), OK);
        ASSERT_EQ(queue.PrepareAll(), OK);
        // In a directory of the run's own, which no one else may enter.
        const std::string scratchDir = ScratchDir();
        ASSERT_NE(scratchDir, "");
        EXPECT_EQ(fs::status(scratchDir).permissions(), fs::perms::owner_all);
        for (int i = 0; i < 3; ++i) {
            std::string scratch = scratchDir + "/" + std::to_string(i) + ".patch";
            // Compared with the patch as built, which shows that preparing has already
            // decompressed the item.
            EXPECT_EQ(Read(scratch), MakePatch("old " + names[i], "new " + names[i] + " longer"));
        }
        ASSERT_EQ(queue.ExecuteAll(), OK);
        // Three backups plus one directory make four. The numbered patches are gone by this point,
        // while the backups must stay until finishing, as a later failure would still need them.
        EXPECT_EQ(Leftovers().size(), 4u)
            << "only the three backups and the empty scratch directory are left before finishing";
        queue.FinishAll(OK);
    }
    EXPECT_TRUE(Leftovers().empty());
    for (const auto &n : names) {
        EXPECT_EQ(Read(n), "new " + n + " longer");
        EXPECT_EQ(fs::status(n).permissions(), fs::perms(0751)) << "the mode is kept";
    }
}

// Destroys a queue that was prepared but neither executed nor finished, as happens when a run
// stops early. The queue's destruction alone has to clear the scratch files.
TEST_F(UpdateRun, PreparedPatchScratchFileGoesWithTheQueue)
{
    Write("f", "old");
    OpenArchive({Item("f.patch", MakePatch("old", "new"))});
    {
        ActionQueue queue(&run_);
        // The add has no item in the archive, and preparing still succeeds, because an add reads
        // its item only when executed.
        std::string text = "patch \"f.patch\" \"f\"\nadd \"missing\"\n";
        ASSERT_EQ(ParseManifest(text.data(), &queue), OK);
        ASSERT_EQ(queue.PrepareAll(), OK);
        EXPECT_TRUE(Exists(ScratchDir() + "/0.patch"));
    }
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    EXPECT_EQ(Read("f"), "old");
}

// Needs no archive, since removals take nothing from one. The existing file comes last in the
// manifest, so queue.last is the one action with work to do.
TEST_F(UpdateRun, RemovalOfMissingPathsIsSilentAndWeightless)
{
    Write("keep", "x");
    ActionQueue queue(&run_);
    std::string text = "remove \"gone\"\nrmdir \"gone-dir/\"\nremove \"keep\"\n";
    ASSERT_EQ(ParseManifest(text.data(), &queue), OK);
    ASSERT_EQ(queue.PrepareAll(), OK);
    // A path that is already gone counts nothing towards the total weight of the work.
    EXPECT_EQ(queue.first->weight, 0);
    EXPECT_EQ(queue.first->next->weight, 0);
    EXPECT_EQ(queue.last->weight, 1);
    ASSERT_EQ(queue.ExecuteAll(), OK);
    queue.FinishAll(OK);
    EXPECT_FALSE(Exists("keep"));
    // Compared as a whole, so a line about one of the missing paths in any of the three passes
    // would fail the test.
    EXPECT_EQ(Log(), "PREPARE REMOVEFILE keep\nEXECUTE REMOVEFILE keep\nFINISH REMOVEFILE keep\n");
}

// A path of the wrong kind stops the run with an error, unlike a missing path, which is passed
// over.
TEST_F(UpdateRun, RemovalOfTheWrongKindOfFileFails)
{
    Write("dir/file", "x");
    // The second message names the path without the final slash of the manifest line. With the
    // slash kept, the system would report a regular file as not a directory instead of describing
    // it.
    struct {
        std::string line;
        const char *message;
    } cases[] = {
        {"remove \"dir\"\n", "path present, but not a file: dir\n"},
        {"rmdir \"dir/file/\"\n", "path present, but not a directory: dir/file\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        run_.archive.Close();
        OpenArchive({Manifest(c.line)});
        auto before = Tree(apply_);
        EXPECT_EQ(ApplyManifest(&run_), UNEXPECTED_FILE_ERROR);
        EXPECT_THAT(Log(), HasSubstr(c.message));
        EXPECT_EQ(Tree(apply_), before);
    }
}

// "d/inner/" keeps a file that the manifest doesn't mention, so it can't be removed, and "d/" then
// fails as well because "inner" is still in it. Both failures come while finishing, when the
// update already counts as done.
TEST_F(UpdateRun, DirectoryLeftNonEmptyIsLoggedAndTheUpdateSucceeds)
{
    Write("d/inner/stays", "x");
    Write("d/goes", "y");
    OpenArchive({Manifest("remove \"d/goes\"\nrmdir \"d/inner/\"\nrmdir \"d/\"\n")});
    ASSERT_EQ(ApplyManifest(&run_), OK);
    EXPECT_TRUE(run_.updateSucceeded);
    EXPECT_FALSE(Exists("d/goes"));
    EXPECT_EQ(Read("d/inner/stays"), "x");
    std::string log = Log();
    // The logged rv is 0 although the removal failed; the reason is in err.
    EXPECT_THAT(log, HasSubstr("FINISH REMOVEDIR d/inner/\nnon-fatal error removing directory: "
                               "d/inner/, rv: 0, err: " +
                               std::to_string(ENOTEMPTY) + "\n"));
    EXPECT_THAT(log, HasSubstr("non-fatal error removing directory: d/, rv: 0"));
}

// One line removes a tree two levels deep. A directory can be removed only when empty, so the
// files have to go before their directories and "old/sub" before "old".
TEST_F(UpdateRun, EmptiedDirectoriesAreRemovedAfterTheirFiles)
{
    Write("old/sub/a", "1");
    Write("old/b", "2");
    OpenArchive({Manifest("rmrfdir \"old/\"\n")});
    ASSERT_EQ(ApplyManifest(&run_), OK);
    EXPECT_FALSE(Exists("old"));
    // A directory tried too early would have logged a non-fatal error, so its absence confirms the
    // order.
    EXPECT_THAT(Log(), Not(HasSubstr("non-fatal")));
}

// The archive holds the manifest under its older name alone, and the extracted copy keeps that
// name in the update directory.
TEST_F(UpdateRun, ManifestFallsBackToTheOldItemName)
{
    OpenArchive({Item("update.manifest", "add \"x\"\n"), Item("x", "1")});
    ASSERT_EQ(ApplyManifest(&run_), OK);
    EXPECT_EQ(Read("x"), "1");
    EXPECT_EQ(Read(update_ + "/update.manifest"), "add \"x\"\n");
}

// Neither manifest name is in the archive, so the run ends before there is any action to prepare.
TEST_F(UpdateRun, ManifestMissingFromTheArchive)
{
    OpenArchive({Item("x", "1")});
    EXPECT_EQ(ApplyManifest(&run_), READ_ERROR);
    EXPECT_THAT(Log(), HasSubstr("DoUpdate: error extracting manifest file\n"));
    EXPECT_FALSE(run_.updateSucceeded);
}

} // namespace
} // namespace actions_test
