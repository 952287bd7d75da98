/*
 * Builds pairs of old and new trees, lets make-update write an archive for them and applies it to
 * a copy of the old tree. The main check is that a snapshot of the updated copy equals one of the
 * new tree; the manifest, the messages and the archive's own files are checked beside it. Other
 * tests expect a refusal that leaves no archive. Since an update changes its target, the old tree
 * is copied before applying, with links copied as links.
 */
#include "upk_runner.h"

#include "archive/update_archive.h"
#include "manifest.h"
#include "status.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"
#include "test_support/tree_snapshot.h"
#include "update_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

using test_support::random_bytes;
using test_support::snapshot_tree;
using upk_test::read_file;
using upk_test::run_upk;
using upk_test::write_text;

namespace fs = std::filesystem;

namespace
{

// The two tree builders belong together: each path in make_old either returns in make_new, perhaps
// changed, or is missing there and must be removed. A path added to one of them usually needs a
// matching expectation in the tests.
class UpkMakeUpdate : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fixed mask keeps permissions from depending on the caller's environment: a directory
        // requested with 0777 gets 0755.
        umask(022);
        old_cwd = fs::current_path();
    }
    // The working directory belongs to the whole process, so it is put back for the tests that
    // follow.
    void TearDown() override { fs::current_path(old_cwd); }

    // The old tree: a bit of everything the updater can change.
    // With link_changes, links that the update removes or replaces, which
    // only a partial update does.
    void make_old(const std::string &root, bool link_changes = true)
    {
        write_text(root + "/same.txt", "unchanged\n");
        // The second argument is the same in make_new, so both trees start from the same 60000
        // bytes and differ only by the edits made there.
        write_text(root + "/big.bin", random_bytes(60000, 1));
        write_text(root + "/rewritten.txt", "old words\n");
        write_text(root + "/mode_only.sh", "#!/bin/sh\n", 0644);
        write_text(root + "/gone.txt", "bye\n");
        write_text(root + "/gone_dir/a", "a\n");
        write_text(root + "/gone_dir/sub/b", "b\n");
        fs::create_directories(root + "/empty_gone");
        fs::create_directories(root + "/keep_empty");
        write_text(root + "/lib/libx.so.1", "library one\n", 0755);
        fs::create_symlink("libx.so.1", root + "/lib/libx.so");
        write_text(root + "/file_to_dir", "was a file\n");
        if (link_changes) {
            fs::create_symlink("same.txt", root + "/link_gone");
            fs::create_symlink("same.txt", root + "/link_to_file");
            fs::create_symlink("same.txt", root + "/link_to_dir");
            // This link and its target gone.txt both go in the same update. Removing the target
            // first would leave the link dangling, so the order of removal matters here.
            fs::create_symlink("gone.txt", root + "/link_to_gone");
        }
    }

    void make_new(const std::string &root, bool link_changes = true)
    {
        write_text(root + "/same.txt", "unchanged\n");
        std::string big = random_bytes(60000, 1);
        // One flipped bit and 16 inserted bytes turn 60000 bytes into 60016. So little differs
        // that a patch pays off, which makes this the file expected as "1 patched".
        big[30000] ^= 0x40;
        big.insert(45000, "a few more bytes");
        write_text(root + "/big.bin", big);
        write_text(root + "/rewritten.txt", "completely different words now\n");
        // The text equals the old one and only the mode changes from 0644 to 0755; the manifest is
        // expected to add the whole file again for that.
        write_text(root + "/mode_only.sh", "#!/bin/sh\n", 0755);
        fs::create_directories(root + "/keep_empty");
        write_text(root + "/lib/libx.so.1", "library one\n", 0755);
        fs::create_symlink("libx.so.1", root + "/lib/libx.so");
        if (link_changes) {
            write_text(root + "/link_to_file", "now a real file\n");
            write_text(root + "/link_to_dir/inside", "a directory now\n");
        }
        // The old tree has a regular file by this name, so the file must be removed before a
        // directory can take its place.
        write_text(root + "/file_to_dir/inner", "inside\n");
        write_text(root + "/new_dir/deep/new.txt", "fresh\n", 0600);
        write_text(root + "/added.txt", "added\n");
    }

    int apply(const std::string &update, const std::string &target)
    {
        // The counter gives each call its own work directory, apply-0 and then apply-1, so a
        // second update in the same test does not meet the leftovers of the first.
        return upk_test::apply_update(update, target, dir / ("apply-" + std::to_string(applied++)));
    }

    upk_test::Result upk(const std::vector<std::string> &args) { return run_upk(args); }

    test_support::scratch_dir dir{"upk-make-update"};
    fs::path old_cwd;
    int applied = 0;
};

TEST_F(UpkMakeUpdate, PartialUpdateTurnsOldTreeIntoNew)
{
    make_old(dir / "old");
    make_new(dir / "new");
    ASSERT_EQ(upk({"keygen", dir / "k.sec", dir / "k.pub"}).status, 0);
    upk_test::Result r =
        upk({"make-update", "--from", dir / "old", "--to", dir / "new", "--out", dir / "update.upk",
             "--channel", "release", "--version", "2.0", "--key", dir / "k.sec"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("1 patched"), std::string::npos) << r.out;
    EXPECT_EQ(upk({"verify", "--keys", dir / "k.pub", dir / "update.upk"}).status, 0);

    r = upk({"extract", dir / "update.upk", dir / "items", "--decompress"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string manifest = read_file(dir / "items/updatev2.manifest");
    // The first line has 15 characters including its quotes and newline, so this pins the type to
    // the very start of the manifest.
    EXPECT_EQ(manifest.substr(0, 15), "type \"partial\"\n");
    // Where two rmdir lines are joined in one string, their order is checked too: the inner
    // directory comes first, because a directory can be removed only when it is empty.
    for (const char *line :
         {"remove \"gone.txt\"\n", "remove \"link_gone\"\n", "remove \"link_to_dir\"\n",
          "remove \"file_to_dir\"\n", "rmdir \"gone_dir/sub/\"\nrmdir \"gone_dir/\"\n",
          "rmdir \"empty_gone/\"\n", "patch \"big.bin.patch\" \"big.bin\"\n",
          "add \"mode_only.sh\"\n", "add \"link_to_file\"\n", "add \"new_dir/deep/new.txt\"\n"}) {
        EXPECT_NE(manifest.find(line), std::string::npos) << line << " in\n" << manifest;
    }
    // Unchanged files must not be mentioned at all, and neither may the link lib/libx.so, which is
    // the same in both trees.
    EXPECT_EQ(manifest.find("same.txt"), std::string::npos);
    EXPECT_EQ(manifest.find("libx"), std::string::npos);

    // Without copy_symlinks the copy would hold the files behind the links, and the link removals
    // would not be tested.
    fs::copy(dir / "old", dir / "target",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_EQ(apply(dir / "update.upk", dir / "target"), OK);
    EXPECT_EQ(snapshot_tree(dir / "target"), snapshot_tree(dir / "new"));
}

TEST_F(UpkMakeUpdate, CompleteUpdatesChainThroughPrecomplete)
{
    // The link changes are left out of both trees, since a complete update refuses to remove a
    // link.
    make_old(dir / "old", false);
    make_new(dir / "new", false);
    upk_test::Result r = upk({"make-update", "--complete", "--from", dir / "old", "--to",
                              dir / "new", "--out", dir / "full.upk"});
    ASSERT_EQ(r.status, 0) << r.err;
    fs::copy(dir / "old", dir / "target",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_EQ(apply(dir / "full.upk", dir / "target"), OK);
    std::string precomplete = read_file(dir / "target/precomplete");
    EXPECT_NE(precomplete.find("remove \"new_dir/deep/new.txt\"\n"), std::string::npos);
    EXPECT_NE(precomplete.find("rmdir \"new_dir/deep/\"\nrmdir \"new_dir/\"\n"), std::string::npos)
        << precomplete;
    // The update installs precomplete, which the new tree does not have, so it is set aside for
    // the comparison and written back before the next update.
    fs::remove(dir / "target/precomplete");
    EXPECT_EQ(snapshot_tree(dir / "target"), snapshot_tree(dir / "new"));

    // The next complete update is made against a tree it does not know; the
    // installed precomplete clears the files of the previous one.
    write_text(dir / "target/precomplete", precomplete);
    write_text(dir / "third/only.txt", "the third release\n");
    // With an empty old tree, make-update cannot know of big.bin or new_dir. If they are gone
    // afterwards, only the installed precomplete can have named them.
    fs::create_directories(dir / "unknown");
    r = upk({"make-update", "--complete", "--from", dir / "unknown", "--to", dir / "third", "--out",
             dir / "third.upk"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(apply(dir / "third.upk", dir / "target"), OK);
    fs::remove(dir / "target/precomplete");
    auto left = snapshot_tree(dir / "target");
    // Links are never listed in precomplete, so they stay.
    EXPECT_EQ(left.count("only.txt"), 1u);
    EXPECT_EQ(left.count("big.bin"), 0u);
    EXPECT_EQ(left.count("new_dir"), 0u);
    EXPECT_EQ(left.count("lib/libx.so"), 1u);
}

TEST_F(UpkMakeUpdate, RefusesWhatAnUpdateCannotExpress)
{
    struct Case {
        const char *what;
        // A plain function pointer is enough because the lambdas capture nothing; they receive
        // both roots as arguments and must create both directories, even an empty old one.
        void (*make)(const std::string &old_root, const std::string &new_root);
        const char *err_part;
    } cases[] = {
        {"added link",
         [](const std::string &o, const std::string &n) {
             write_text(o + "/f", "x");
             write_text(n + "/f", "x");
             fs::create_symlink("f", n + "/l");
         },
         "cannot create or change a symbolic link"},
        {"directory becomes file",
         [](const std::string &o, const std::string &n) {
             write_text(o + "/d/x", "x");
             write_text(n + "/d", "x");
         },
         "a directory that becomes a file"},
        {"quote in name",
         [](const std::string &o, const std::string &n) {
             fs::create_directories(o);
             write_text(n + "/a\"b", "x");
         },
         "double quote"},
        {"manifest name",
         [](const std::string &o, const std::string &n) {
             fs::create_directories(o);
             write_text(n + "/updatev2.manifest", "x");
         },
         "manifest"},
        {"identical trees",
         [](const std::string &o, const std::string &n) {
             write_text(o + "/f", "x");
             write_text(n + "/f", "x");
         },
         "nothing to update"},
        {"link replaced while its target goes",
         [](const std::string &o, const std::string &n) {
             write_text(o + "/t", "x");
             fs::create_symlink("t", o + "/l");
             write_text(n + "/l", "file");
         },
         "is removed by the same update"},
        {"link replaced while a link on the way goes",
         [](const std::string &o, const std::string &n) {
             write_text(o + "/f", "x");
             fs::create_symlink("f", o + "/y");
             fs::create_symlink("y", o + "/x");
             write_text(n + "/f", "x");
             write_text(n + "/x", "file");
         },
         "target y is removed by the same update"},
        {"link to a directory removed",
         [](const std::string &o, const std::string &n) {
             write_text(o + "/d/f", "x");
             fs::create_symlink("d", o + "/l");
             write_text(n + "/d/f", "x");
         },
         "leads to a regular file"},
    };
    int i = 0;
    for (const Case &c : cases) {
        std::string o = dir / ("o" + std::to_string(i)), n = dir / ("n" + std::to_string(i));
        // The counter moves on between naming the trees and naming the output, so o0 and n0 belong
        // to u1.upk. Each case still has names of its own.
        i++;
        c.make(o, n);
        std::string out = dir / ("u" + std::to_string(i) + ".upk");
        upk_test::Result r = upk({"make-update", "--from", o, "--to", n, "--out", out});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.what << ": " << r.err;
        // A refusal must not leave an archive behind, not even a partial one that could be
        // mistaken for a usable update.
        EXPECT_FALSE(fs::exists(out)) << c.what;
    }
    // A complete update refuses to remove a link: its precomplete removals
    // run first and may leave the link dangling.
    write_text(dir / "co/f", "x");
    fs::create_symlink("f", dir / "co/l");
    write_text(dir / "cn/f", "x");
    upk_test::Result r = upk({"make-update", "--complete", "--from", dir / "co", "--to", dir / "cn",
                              "--out", dir / "c.upk"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("needs a partial update"), std::string::npos) << r.err;

    // No scratch directories are left behind.
    for (const auto &e : fs::directory_iterator(dir.path())) {
        // A search from position 0 that finds nothing means the name does not begin with ".upk-";
        // the same text further on in a name would not count.
        EXPECT_EQ(e.path().filename().string().rfind(".upk-", 0), std::string::npos) << e.path();
    }
}

TEST_F(UpkMakeUpdate, ChainedLinksAndDirectoriesWithoutFiles)
{
    // z leads to f through y; both links go. Taken in name order, y would go
    // first and leave z dangling, so that its removal found nothing.
    write_text(dir / "old/f", "target\n");
    fs::create_symlink("f", dir / "old/y");
    fs::create_symlink("y", dir / "old/z");
    write_text(dir / "new/f", "target\n");
    fs::create_directories(dir / "new/nd/empty");
    upk_test::Result r =
        upk({"make-update", "--from", dir / "old", "--to", dir / "new", "--out", dir / "u.upk"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A directory holding only empty directories is not made either: both are named.
    EXPECT_NE(r.err.find("nd/: a directory without files"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("nd/empty/: a directory without files"), std::string::npos) << r.err;

    fs::copy(dir / "old", dir / "target",
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ASSERT_EQ(apply(dir / "u.upk", dir / "target"), OK);
    // The update cannot create nd, so it is taken out of the expected tree; otherwise the
    // snapshots would differ although the links were removed correctly.
    fs::remove_all(dir / "new/nd");
    EXPECT_EQ(snapshot_tree(dir / "target"), snapshot_tree(dir / "new"));
}

TEST_F(UpkMakeUpdate, OutputInsideATreeIsLeftOut)
{
    write_text(dir / "old/f", "1\n");
    write_text(dir / "new/f", "2\n");
    // The second run finds the first one's update in the new tree.
    for (int run = 0; run < 2; run++) {
        // The output path takes a detour through "..", so comparing path texts would not recognise
        // it as a file in the new tree. If it were packed, the second run would report 2 added
        // instead of 1.
        upk_test::Result r = upk({"make-update", "--from", dir / "old", "--to", dir / "new",
                                  "--out", dir / "new/../new/u.upk"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("1 added, 0 patched, 0 removed"), std::string::npos) << r.out;
    }
}

TEST_F(UpkMakeUpdate, ProgressForLargeTrees)
{
    fs::create_directories(dir / "small-old");
    // The files hold the numbers 0 to 149 as text, 10 + 180 + 150 = 340 bytes in all. It is their
    // count that makes this tree large, not their size.
    for (int i = 0; i < 150; i++) {
        write_text(dir / ("small-new/f" + std::to_string(i)), std::to_string(i));
    }
    upk_test::Result r = upk({"make-update", "--from", dir / "small-old", "--to", dir / "small-new",
                              "--out", dir / "many.upk"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The newline straight after the phase is the form written when standard error is not a
    // terminal; the rewritten terminal line ends in spaces.
    EXPECT_NE(r.err.find(" MiB (100 %), compressing\n"), std::string::npos) << r.err;
    // The 151 items are the 150 added files and the manifest.
    EXPECT_NE(r.err.find("upk: make-update: writing " + (dir / "many.upk") + " (151 items, "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("150 added, 0 patched, 0 removed"), std::string::npos) << r.out;

    fs::copy(dir / "small-old", dir / "target", fs::copy_options::recursive);
    // Applying the archive shows that all 150 files arrive with the right content, which the
    // counts in the messages alone would not prove.
    ASSERT_EQ(apply(dir / "many.upk", dir / "target"), OK);
    EXPECT_EQ(snapshot_tree(dir / "target"), snapshot_tree(dir / "small-new"));
}

} // namespace
