// upk as a release engineer meets it: killed builds, special mode bits,
// symbolic links, errors said before the work, and the verbs that show an
// update before it is applied.
#include "upk_runner.h"

#include "archive/update_archive.h"
#include "manifest.h"
#include "status.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"
#include "test_support/tree_snapshot.h"
#include "update_state.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <sched.h>
#include <sys/mount.h>

using test_support::random_bytes;
using test_support::snapshot_tree;
using upk_test::read_file;
using upk_test::run_upk;
using upk_test::write_text;

namespace fs = std::filesystem;

namespace
{

// An empty part is found in any text, so a caller with an optional message has to test for the
// empty string first.
bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Every scratch entry upk may leave, below `root`.
std::vector<std::string> scratch_entries(const std::string &root)
{
    // The root has to exist, because the iterator throws when it cannot open it.
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // rfind with position 0 can match only at the start, so this is a prefix test:
        // ".upk-Ab12Cd" counts, "a.upk-1" does not.
        if (it->path().filename().string().rfind(".upk-", 0) == 0) {
            found.push_back(it->path().string());
            // A scratch directory is listed once, without its contents. This also keeps the
            // polling in the kill test out of a directory that a running build is still filling.
            it.disable_recursion_pending();
        }
    }
    return found;
}

// Gives each test a scratch directory of its own and undoes what would outlast the test in this
// process: the working directory and a mounted file system. TearDown runs before the members are
// destroyed, so both are out of the way when the destructor of dir runs.
class UpkRelease : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The tests compare exact modes, and upk inherits the umask, so it is fixed here instead
        // of being taken from the caller's shell.
        umask(022);
        old_cwd = fs::current_path();
    }
    void TearDown() override
    {
        fs::current_path(old_cwd);
        // A test clears mounted after detaching the file system itself, so a name here means that
        // the test ended in between. MNT_DETACH works even while something still uses the mount.
        if (!mounted.empty()) {
            umount2(mounted.c_str(), MNT_DETACH);
        }
    }

    upk_test::Result upk(const std::vector<std::string> &args,
                         const std::vector<std::string> &prefix = {})
    {
        return run_upk(args, prefix);
    }

    // Each call gets a new update directory, apply-0, apply-1 and so on, so one run cannot find
    // the files of an earlier one. The result is OK, the error of ApplyManifest, or -1 if the
    // archive does not open.
    int apply(const std::string &update, const std::string &target)
    {
        return upk_test::apply_update(update, target, dir / ("apply-" + std::to_string(applied++)));
    }

    // Two releases of an application large enough that a build takes a
    // while: files to patch, files to add, a file that goes.
    void make_releases(const std::string &old_root, const std::string &new_root, int files)
    {
        // Each round gives a 1 MiB library in both trees and a 512 KiB file in the new tree only,
        // so files = 12 means 12 patches and 12 additions.
        for (int i = 0; i < files; i++) {
            std::string data = random_bytes(1 << 20, static_cast<unsigned>(i));
            write_text(old_root + "/lib/lib" + std::to_string(i) + ".so", data, 0755);
            // Flipping one bit keeps the size and makes the patch tiny beside the random megabyte,
            // so the library is patched and not shipped whole. The offset moves with i.
            data[1000 + i] ^= 1;
            write_text(new_root + "/lib/lib" + std::to_string(i) + ".so", data, 0755);
            write_text(new_root + "/share/data" + std::to_string(i),
                       random_bytes(1 << 19, 100 + i));
        }
        // Exists in the old tree only, which makes it the one removal of the update.
        write_text(old_root + "/obsolete.txt", "gone\n");
    }

    test_support::scratch_dir dir{"upk-release"};
    fs::path old_cwd;
    // Numbers the update directories that apply() makes.
    int applied = 0;
    // Mount point of the file system mounted at the moment, empty when there is none.
    std::string mounted;
};

// Starts the same build again and again, waits until its scratch directory shows up, and sends a
// signal after a growing delay. After each round the test clears what may be left, so every round
// starts from the same trees. A last full build must then give the bytes of the undisturbed one.
TEST_F(UpkRelease, KilledOrSignalledBuildLeavesNothingTheNextRunPacks)
{
    make_releases(dir / "old", dir / "new", 12);
    // The archive goes into the very tree being packed, the hardest place for it: a partial
    // archive or scratch file left beside it would be input to the next run.
    const std::string out = dir / "new/update.upk";
    // What a clean run packs, for comparison.
    upk_test::Result r = upk({"make-update", "--from", dir / "old", "--to", dir / "new", "--out",
                              dir / "clean.upk", "--channel", "c", "--version", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string clean_list = upk({"list", dir / "clean.upk"}).out;

    // The signal comes once the scratch directory is there, then ever later
    // in the build: making patches, compressing, writing, signing. Whatever
    // the other threads are doing, the run ends by the signal, with nothing
    // left and no message of theirs.
    struct Moment {
        int sig;
        useconds_t delay;
    };
    // SIGKILL is tried once, without delay. No program can catch it, so there is no cleanup whose
    // timing could matter. With the three other signals at nine delays each this makes 1 + 3 * 9 =
    // 28 rounds.
    std::vector<Moment> moments = {{SIGKILL, 0}};
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        for (useconds_t delay : {0, 200, 1000, 3000, 10000, 30000, 60000, 100000, 200000}) {
            moments.push_back({sig, delay});
        }
    }
    // Rounds in which the build ended normally before its signal arrived. They prove nothing about
    // interruption, so their number is limited below.
    size_t finished_first = 0;
    for (const Moment &m : moments) {
        SCOPED_TRACE(std::string(strsignal(m.sig)) + " after " + std::to_string(m.delay) + " us");
        test_support::process run({UPK, "make-update", "--from", dir / "old", "--to", dir / "new",
                                   "--out", out, "--channel", "c", "--version", "2"});
        ASSERT_GT(run.pid(), 0);
        bool seen = false;
        // Looks up to 20000 times with 500 microseconds between looks, so a build that makes no
        // scratch directory fails the test after some ten seconds and does not hang it.
        for (int i = 0; i < 20000 && !seen; i++) {
            for (const std::string &e : scratch_entries(dir.path())) {
                // Only a directory counts as the start of the build; a lone scratch file does not.
                seen = seen || fs::is_directory(e);
            }
            if (!seen) {
                usleep(500);
            }
        }
        ASSERT_TRUE(seen);
        // Counted from the moment the directory was seen, not from the start of the process, so
        // the delay falls into the build itself however slow the start was.
        usleep(m.delay);
        run.send_signal(m.sig);
        const test_support::result &killed = run.finish(60);
        // Never inside a tree being read.
        EXPECT_EQ(scratch_entries(dir / "new"), std::vector<std::string>{});
        // Holds after SIGKILL too: where the scratch files are put has to keep the trees clean,
        // since no cleanup ran.
        EXPECT_EQ(scratch_entries(dir / "old"), std::vector<std::string>{});
        // Without a delay a normal end is not accepted. Such a round goes on to the check below
        // and fails there, because the directory had only just appeared.
        if (killed.signal == 0 && killed.status == 0 && m.delay > 0) {
            // The build was over before the signal came.
            finished_first++;
            EXPECT_EQ(read_file(out), read_file(dir / "clean.upk"));
            // The next round takes an existing archive as its own work, so this one has to go.
            fs::remove(out);
            continue;
        }
        // The process has to die of the signal itself, so that a calling shell or make sees an
        // interruption and not an ordinary exit status.
        EXPECT_EQ(killed.signal, m.sig) << killed.err;
        // A signal just after the archive was moved into place ends the run
        // with the whole archive there; never with a part of one.
        const bool out_in_place = fs::exists(out);
        if (out_in_place) {
            EXPECT_EQ(read_file(out), read_file(dir / "clean.upk"));
            fs::remove(out);
        }
        // After SIGKILL the scratch directory may remain and no message can be expected, so both
        // checks are for the signals that can be caught.
        if (m.sig != SIGKILL) {
            EXPECT_EQ(scratch_entries(dir.path()), std::vector<std::string>{});
            const std::string removed =
                std::string("upk: ") + strsignal(m.sig) + "; the scratch files are removed\n";
            // With the archive in place the run may already have written other text, so only the
            // end of standard error is compared. Otherwise the message must be all there is.
            if (out_in_place) {
                EXPECT_TRUE(killed.err.size() >= removed.size() &&
                            killed.err.compare(killed.err.size() - removed.size(), removed.size(),
                                               removed) == 0)
                    << killed.err;
            } else {
                EXPECT_EQ(killed.err, removed);
            }
        }
        // Removes what SIGKILL left. If it stayed, the next round would find it at once and send
        // its signal before its own build had got that far.
        for (const std::string &e : scratch_entries(dir.path())) {
            fs::remove_all(e);
        }
    }
    // Most signals came while the build ran.
    EXPECT_LT(finished_first, moments.size() / 2);
    // A leftover of an earlier upk that kept its scratch files in the tree.
    write_text(dir / "new/.upk-Ab12Cd/lib/lib0.so", "half written");
    r = upk({"make-update", "--from", dir / "old", "--to", dir / "new", "--out", out, "--channel",
             "c", "--version", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        contains(r.err, dir / "new/.upk-Ab12Cd: left by an interrupted upk run; not packed"))
        << r.err;
    // The list alone would reveal a packed leftover by name; comparing the bytes below also covers
    // contents and order.
    EXPECT_EQ(upk({"list", out}).out, clean_list);
    EXPECT_EQ(read_file(out), read_file(dir / "clean.upk"));
}

// Builds one update from a table of files, one for each combination of old mode, new mode and
// change of content. It then checks three things for each file: its manifest line, its warning,
// and the mode and bytes after the update is applied.
TEST_F(UpkRelease, ModeBitsAnUpdateCannotCarryAreWarnedAbout)
{
    // Large and random, so that a one-byte change gives a patch far smaller than the file. A small
    // file would be added whole, and the patch cases would not be reached.
    const std::string big = random_bytes(200000, 5);
    std::string big_changed = big;
    big_changed[100000] ^= 1;
    struct Case {
        const char *name;
        mode_t old_mode; // 0: absent
        mode_t new_mode;
        // Whether the content differs as well. A patched file keeps the mode it has on disk, as
        // suid_kept shows with 4755 before and after. A dropped bit therefore needs the whole
        // file, even where a patch would be smaller, as in suid_dropped_changed.
        bool changed;
        const char *manifest; // the line for it, or "" for none
        const char *warning;  // "" for none
        // The full mode expected after the update, special bits included.
        mode_t installed;
    } cases[] = {
        {"new_suid", 0, 04755, false, "add \"new_suid\"",
         "mode 4755: an update cannot carry the set-user-ID bit; the file is installed with mode "
         "0755",
         0755},
        {"new_6711", 0, 06711, false, "add \"new_6711\"", "the set-user-ID and set-group-ID bits",
         0711},
        {"new_sticky", 0, 01644, false, "add \"new_sticky\"", "the sticky bit", 0644},
        {"suid_only", 0755, 04755, false, "",
         "mode 4755 (was 0755): an update cannot set the set-user-ID bit; nothing is shipped for "
         "this change",
         0755},
        {"suid_dropped", 04755, 0755, false, "add \"suid_dropped\"", "", 0755},
        {"suid_kept", 04755, 04755, true, "patch \"suid_kept.patch\" \"suid_kept\"", "", 04755},
        {"suid_dropped_changed", 04755, 0755, true, "add \"suid_dropped_changed\"", "", 0755},
        {"suid_added_changed", 0755, 04755, true, "patch \"suid_added_changed.patch\"",
         "mode 4755: an update cannot carry the set-user-ID bit; the file is installed with mode "
         "0755",
         0755},
        {"perms_only", 0644, 0755, false, "add \"perms_only\"", "", 0755},
    };
    for (const Case &c : cases) {
        // Without an old mode the file is in the new tree only and becomes an addition.
        if (c.old_mode) {
            write_text(dir / (std::string("old/") + c.name), big);
            // The file is written with the default mode first; chmod then sets the exact one,
            // which the umask does not touch.
            chmod((dir / (std::string("old/") + c.name)).c_str(), c.old_mode);
        }
        write_text(dir / (std::string("new/") + c.name), c.changed ? big_changed : big);
        chmod((dir / (std::string("new/") + c.name)).c_str(), c.new_mode);
    }
    upk_test::Result r = upk({"make-update", "--from", dir / "old", "--to", dir / "new", "--out",
                              dir / "u.upk", "--channel", "c", "--version", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string manifest = upk({"manifest", dir / "u.upk"}).out;
    fs::copy(dir / "old", dir / "target", fs::copy_options::recursive);
    for (const Case &c : cases) {
        if (c.old_mode) {
            // Sets the modes again after the copy, so the special bits of the installed files do
            // not depend on what fs::copy preserves.
            chmod((dir / (std::string("target/") + c.name)).c_str(), c.old_mode);
        }
    }
    ASSERT_EQ(apply(dir / "u.upk", dir / "target"), OK);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The name in quotes and at the end of a line matches both an add and a patch line of this
        // file, but not a longer name that contains it.
        std::string quoted = std::string("\"") + c.name + "\"\n";
        if (*c.manifest) {
            EXPECT_TRUE(contains(manifest, c.manifest)) << manifest;
        } else {
            // For suid_only the content is the same and the bit cannot be carried, so the manifest
            // must not mention the file at all.
            EXPECT_FALSE(contains(manifest, quoted)) << manifest;
        }
        std::string warning_line = std::string("upk: warning: ") + c.name + ": ";
        if (*c.warning) {
            EXPECT_TRUE(contains(r.err, warning_line) && contains(r.err, c.warning)) << r.err;
        } else {
            EXPECT_FALSE(contains(r.err, warning_line)) << r.err;
        }
        struct stat st;
        ASSERT_EQ(stat((dir / (std::string("target/") + c.name)).c_str(), &st), 0);
        // The mask 07777 keeps the set-user-ID, set-group-ID and sticky bits, so a special bit
        // that slipped through shows up here.
        EXPECT_EQ(st.st_mode & 07777, c.installed);
        // Also true for the file that is not shipped, because its old and new bytes are the same.
        EXPECT_EQ(read_file(dir / (std::string("target/") + c.name)),
                  read_file(dir / (std::string("new/") + c.name)));
    }
}

// Runs make-update on one pair of trees with more and more options: four links refused, then three
// with --dereference, then none once the three are excluded. The last update is applied to see
// what the link became.
TEST_F(UpkRelease, LinksUnderDereferenceExcludeAndNeither)
{
    for (const char *root : {"old", "new"}) {
        write_text(dir / (std::string(root) + "/bin/python3.11"), "#!interpreter\n", 0755);
        write_text(dir / (std::string(root) + "/lib/python3.11/os.py"), "import sys\n");
        write_text(dir / (std::string(root) + "/doc/old.txt"), "kept by the exclusion\n");
    }
    // Missing from the new tree, this file would be a removal. The exclusion of doc/ has to
    // prevent that.
    fs::remove(dir / "new/doc/old.txt");
    write_text(dir / "new/lib/libpy.so.1", "library\n", 0755);
    // A second name for the same inode. An update knows only files, so both names have to be
    // shipped and a warning given.
    fs::create_hard_link(dir / "new/lib/libpy.so.1", dir / "new/lib/libpy-hard.so");
    write_text(dir / "outside.txt", "not in the tree\n");
    fs::create_symlink("python3.11", dir / "new/bin/python3");    // in the tree, to a file
    fs::create_symlink("python3.11", dir / "new/lib/python3");    // in the tree, to a directory
    // From new/bin two levels up is the scratch directory, where outside.txt exists. The link is
    // therefore refused for leaving the tree and not for leading nowhere.
    fs::create_symlink("../../outside.txt", dir / "new/bin/ext"); // out of the tree
    fs::create_symlink("missing", dir / "new/bin/dangling");      // nowhere
    std::vector<std::string> base = {
        "make-update", "--from",    dir / "old", "--to",      dir / "new", "--out",
        dir / "u.upk", "--channel", "c",         "--version", "1"};
    // Works on a copy of base, so the options of one run do not pile up in the next.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = base;
        args.insert(args.end(), extra.begin(), extra.end());
        return upk(args);
    };

    // Every link at once, not one per run.
    upk_test::Result r = with({});
    EXPECT_EQ(r.status, 1);
    for (const char *link : {"bin/python3", "lib/python3", "bin/ext", "bin/dangling"}) {
        EXPECT_TRUE(contains(r.err, "upk: " + (dir / "new/") + link +
                                        ": an update cannot create or change a symbolic link\n"))
            << link << "\n"
            << r.err;
    }
    EXPECT_TRUE(contains(r.err, "upk: 4 entries cannot be carried by an update; nothing is "
                                "written (--dereference"))
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "u.upk"));

    r = with({"--dereference"});
    EXPECT_EQ(r.status, 1);
    // The colon and the directory are part of the text looked for, so neither python3.11 nor the
    // message for lib/python3 can match by accident.
    EXPECT_FALSE(contains(r.err, "new/bin/python3:")) << r.err;
    EXPECT_TRUE(contains(r.err, "lib/python3: an update cannot create or change a symbolic link, "
                                "and --dereference cannot take this one as a file: it does not "
                                "lead to a regular file"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "bin/ext: an update cannot create or change a symbolic link, and "
                                "--dereference cannot take this one as a file: it leads outside "
                                "the tree"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "bin/dangling: an update cannot create or change a symbolic "
                                "link, and --dereference cannot take this one as a file: it leads "
                                "nowhere"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "upk: 3 entries cannot")) << r.err;

    // A pattern without '/' matches a name anywhere, one with '/' a path;
    // what is left out is neither added nor removed.
    r = with({"--dereference", "--exclude", "lib/python3", "--exclude", "ext", "--exclude", "dang*",
              "--exclude", "doc/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "upk: warning: lib/libpy-hard.so, lib/libpy.so.1: hard links to "
                                "one file; the update installs them as separate files\n"))
        << r.err;
    std::string manifest = upk({"manifest", dir / "u.upk"}).out;
    // Compared as a whole: python3.11 and os.py are the same in both trees, the excluded links are
    // absent, and there is no line that removes doc/old.txt.
    EXPECT_EQ(manifest, "type \"partial\"\nadd \"bin/python3\"\nadd \"lib/libpy-hard.so\"\n"
                        "add \"lib/libpy.so.1\"\n");
    fs::copy(dir / "old", dir / "target", fs::copy_options::recursive);
    ASSERT_EQ(apply(dir / "u.upk", dir / "target"), OK);
    // symlink_status does not follow links, so an installed symbolic link would fail here even if
    // it led to a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "target/bin/python3")));
    EXPECT_EQ(read_file(dir / "target/bin/python3"), "#!interpreter\n");
    EXPECT_EQ(read_file(dir / "target/doc/old.txt"), "kept by the exclusion\n");
}

// Each case of the first table has to fail with exactly one expected text and leave nothing
// behind. The second part makes the file system refuse writes in the middle of the build, and the
// last part signs with keys that are exposed or given twice. Changing user and mounting need root.
TEST_F(UpkRelease, ErrorsComeBeforeTheWorkWithTheFileAndTheReason)
{
    write_text(dir / "old/f", "old\n");
    write_text(dir / "new/f", "new\n");
    // Root can read this file and the user of the nobody prefix cannot, so it fails the scan only
    // in the cases that use that prefix.
    write_text(dir / "new/secret.txt", "root only\n", 0600);
    fs::create_directories(dir / "outdir");
    fs::create_directories(dir / "readonly");
    fs::create_directories(dir / "open");
    // Needs chmod, since the umask 022 would take the write bits for others from a new directory.
    chmod((dir / "open").c_str(), 0777);
    chmod((dir / "readonly").c_str(), 0555);
    ASSERT_EQ(upk({"keygen", dir / "k.sec", dir / "k.pub"}).status, 0);
    // The same key under another name, so the refusal has to compare keys and not paths.
    fs::copy_file(dir / "k.sec", dir / "copy.sec");
    // A key that others can read causes a warning, which would spoil the exact comparison of
    // standard error.
    chmod((dir / "copy.sec").c_str(), 0600);
    // Root may write into a directory with mode 0555, so "Permission denied" can be provoked only
    // as another user. In the readonly case this user cannot read secret.txt either, yet only the
    // output is named: it is checked before the tree is scanned.
    const std::vector<std::string> nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
    // Has no --out, since each case gives its own.
    std::vector<std::string> make = {"make-update", "--from", dir / "old", "--to", dir / "new",
                                     "--channel",   "c",      "--version", "1"};
    auto make_with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = make;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> prefix;
        std::string err; // the whole of standard error
    } cases[] = {
        {make_with({"--out", dir / "u.upk", "--key", dir / "missing.sec"}),
         {},
         "upk: " + (dir / "missing.sec") + ": No such file or directory\n"},
        {make_with({"--out", dir / "u.upk", "--key", dir / "k.pub"}),
         {},
         "upk: " + (dir / "k.pub") + ":2: not a secret key (hex or base64 of 64 bytes)\n"},
        {make_with({"--out", dir / "u.upk", "--key", dir / "k.sec", "--key", dir / "copy.sec"}),
         {},
         "upk: " + (dir / "copy.sec") + ": the same key as " + (dir / "k.sec") +
             "; each signature needs a key of its own\n"},
        {make_with({"--out", dir / "outdir"}),
         {},
         "upk: " + (dir / "outdir") + ": Is a directory\n"},
        {make_with({"--out", dir / "nodir/u.upk"}),
         {},
         "upk: " + (dir / "nodir/u.upk") + ": cannot be written: No such file or directory\n"},
        {make_with({"--out", dir / "readonly/u.upk"}), nobody,
         "upk: " + (dir / "readonly/u.upk") + ": cannot be written: Permission denied\n"},
        {make_with({"--out", dir / "open/u.upk"}), nobody,
         "upk: " + (dir / "new/secret.txt") +
             ": Permission denied\nupk: 1 entry cannot be "
             "carried by an update; nothing is written\n"},
        {{"info", dir / "missing.upk"},
         {},
         "upk: " + (dir / "missing.upk") + ": No such file or directory\n"},
        {{"list", dir / "outdir"}, {}, "upk: " + (dir / "outdir") + ": Is a directory\n"},
        {{"list", dir / "k.pub"}, {}, "upk: " + (dir / "k.pub") + ": not a readable UPK archive\n"},
        {{"check", dir / "missing.upk", "--installed", "1"},
         {},
         "upk: " + (dir / "missing.upk") + ": No such file or directory\n"},
        {{"sign", "--key", dir / "k.sec", dir / "missing.upk", dir / "s.upk"},
         {},
         "upk: " + (dir / "missing.upk") + ": No such file or directory\n"},
        {{"refresh", dir / "missing.upk", "--channel", "c", "--version", "1"},
         {},
         "upk: " + (dir / "missing.upk") + ": No such file or directory\n"},
        {{"extract", dir / "missing.upk", dir / "never-made"},
         {},
         "upk: " + (dir / "missing.upk") + ": No such file or directory\n"},
        {{"manifest", dir / "missing.upk"},
         {},
         "upk: " + (dir / "missing.upk") + ": No such file or directory\n"},
        {{"check-tree", dir / "missing.upk", dir / "old"},
         {},
         "upk: " + (dir / "missing.upk") + ": No such file or directory\n"},
    };
    for (const Case &c : cases) {
        upk_test::Result r = upk(c.args, c.prefix);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // Several cases name this archive as output, and the extract case names a directory; a failed
    // run must create neither.
    EXPECT_FALSE(fs::exists(dir / "u.upk"));
    EXPECT_FALSE(fs::exists(dir / "never-made"));
    EXPECT_EQ(scratch_entries(dir.path()), std::vector<std::string>{});

    // Writes the system refuses: its reason, the file, and no scratch path;
    // also where the file system has room left.
    write_text(dir / "new/big.bin", random_bytes(1 << 20, 9));
    // Three ways to make a write fail: no space, no inodes, and a limit on the file size. For the
    // last, bash ignores SIGXFSZ, and an ignored signal stays ignored across exec, so upk gets an
    // error from write and is not killed. The second "bash" is $0; the upk command that follows
    // becomes "$@". One random MiB does not fit into 256 KiB, nor under the limit of 100 blocks of
    // 1024 bytes.
    const struct {
        const char *options;
        std::vector<std::string> prefix;
        std::string err;
    } refused[] = {
        {"size=256k", {}, "No space left on device"},
        // Room for the scratch directory and the patch, none for more files.
        {"size=64m,nr_inodes=4", {}, "No space left on device"},
        {"size=64m",
         {"bash", "-c", "ulimit -f 100; trap '' XFSZ; exec \"$@\"", "bash"},
         "File too large"},
    };
    fs::create_directories(dir / "full");
    for (const auto &c : refused) {
        SCOPED_TRACE(c.options + std::string(" ") + c.err);
        ASSERT_EQ(mount("tmpfs", (dir / "full").c_str(), "tmpfs", 0, c.options), 0)
            << strerror(errno);
        // Noted at once, so that TearDown detaches the mount if the test ends before the lines
        // below.
        mounted = dir / "full";
        upk_test::Result r = upk(make_with({"--out", dir / "full/u.upk"}), c.prefix);
        EXPECT_EQ(r.status, 1);
        // The message names the input file and the directory the user chose for the output,
        // followed by the reason of the system.
        EXPECT_TRUE(contains(r.err, "upk: " + (dir / "new/big.bin") +
                                        ": cannot be compressed into the scratch directory in " +
                                        (dir / "full") + ": " + c.err + "\n"))
            << r.err;
        EXPECT_FALSE(contains(r.err, ".upk-")) << r.err;
        EXPECT_EQ(scratch_entries(dir / "full"), std::vector<std::string>{});
        // Detached inside the loop, so the next case mounts its own options on an empty directory.
        umount2(mounted.c_str(), MNT_DETACH);
        mounted.clear();
    }
    upk_test::Result r;

    // Signing: a key others can read is warned about, the same key twice refused.
    ASSERT_EQ(
        upk({"create", dir / "a.upk", "--channel", "c", "--version", "1", "-C", dir / "old", "f"})
            .status,
        0);
    // The key that passed silently with mode 0600 is now readable by others. That is worth a
    // warning, but the archive is still signed.
    chmod((dir / "copy.sec").c_str(), 0644);
    r = upk({"sign", "--key", dir / "copy.sec", dir / "a.upk", dir / "s.upk"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "upk: warning: " + (dir / "copy.sec") +
                         ": other users can read or change this secret key (mode 0644); keep it "
                         "private (chmod 600)\n");
    r = upk({"sign", "--key", dir / "k.sec", "--key", dir / "k.sec", dir / "a.upk", dir / "t.upk"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "the same key as")) << r.err;
    EXPECT_FALSE(fs::exists(dir / "t.upk"));
}

// Builds the same update with the default threads, with one thread on one processor, and with
// relative paths. Each archive must have the same bytes, so neither the order in which threads
// finish nor the spelling of a path may reach the output. The archives lie beside the two trees,
// so no run changes the input of the next.
TEST_F(UpkRelease, SameBytesOnOneThreadAndOnEveryCore)
{
    make_releases(dir / "old", dir / "new", 6);
    write_text(dir / "new/share/notes", "notes\n");
    upk_test::Result r = upk({"make-update", "--from", dir / "old", "--to", dir / "new", "--out",
                              dir / "all.upk", "--channel", "c", "--version", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Makes sure that the comparison covers patches made in parallel and not only files that are
    // copied.
    EXPECT_TRUE(contains(r.out, "6 patched")) << r.out;
    // taskset leaves one processor to the process, so besides the option the number of processors
    // seen is one as well.
    r = upk({"make-update", "--threads", "1", "--from", dir / "old", "--to", dir / "new", "--out",
             dir / "one.upk", "--channel", "c", "--version", "2"},
            {"taskset", "-c", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "one.upk"), read_file(dir / "all.upk"));
    // Relative paths from another working directory give the same bytes too.
    fs::current_path(dir.path());
    r = upk({"make-update", "--from", "old", "--to", "new", "--out", "rel.upk", "--channel", "c",
             "--version", "2"});
    fs::current_path(old_cwd);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "rel.upk"), read_file(dir / "all.upk"));
}

// Uses one file of each kind: unchanged, changed, added, and removed together with its directory.
TEST_F(UpkRelease, PlanShowsWhatWouldBeDoneAndWritesNothing)
{
    write_text(dir / "old/keep.txt", "same\n");
    write_text(dir / "old/lib.so", std::string(5000, 'a'));
    write_text(dir / "old/gone/a.txt", "abc\n");
    write_text(dir / "new/keep.txt", "same\n");
    write_text(dir / "new/lib.so", std::string(5100, 'a'));
    write_text(dir / "new/added.txt", "added\n");
    // Neither --out nor --channel nor --version is needed, as no archive is made.
    upk_test::Result r = upk({"make-update", "--plan", "--from", dir / "old", "--to", dir / "new"});
    ASSERT_EQ(r.status, 0) << r.err;
    // keep.txt is the same and not listed. The sizes are those of the files: "added\n" has 6
    // bytes, "abc\n" has 4. The change counts with its full 5100 bytes, and the 2 removals are the
    // file a.txt and the directory gone/ that it leaves empty.
    EXPECT_EQ(r.out, "partial update from " + (dir / "old") + " to " + (dir / "new") +
                         "\n"
                         "add               6  added.txt\n"
                         "change         5000 -> 5100  lib.so\n"
                         "remove            4  gone/a.txt\n"
                         "rmdir                gone/\n"
                         "1 to add (6 bytes), 1 to change (5100 bytes, patched where the patch "
                         "is smaller), 2 to remove\n");
    EXPECT_EQ(scratch_entries(dir.path()), std::vector<std::string>{});
}

// Checks that check-tree and the updater agree. Five spoiled copies of v1 must be refused, each
// for its own reason. An intact copy must be accepted, and the real updater program must then turn
// it into v2.
TEST_F(UpkRelease, CheckTreeAcceptsWhatTheUpdaterThenApplies)
{
    make_releases(dir / "v1", dir / "v2", 2);
    write_text(dir / "v1/bin/app", "#!/bin/sh\necho 1\n", 0755);
    write_text(dir / "v2/bin/app", "#!/bin/sh\necho 2\n", 0755);
    ASSERT_EQ(upk({"keygen", dir / "k.sec", dir / "k.pub"}).status, 0);
    // A directory of its own, because the updater is given the directory and not the archive, and
    // writes its status and log there.
    fs::create_directories(dir / "update");
    // Signed with k.sec, whose public half is given to the updater below.
    upk_test::Result r = upk({"make-update", "--from", dir / "v1", "--to", dir / "v2", "--out",
                              dir / "update/update.upk", "--channel", "c", "--version", "2",
                              "--key", dir / "k.sec"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string update = dir / "update/update.upk";

    // The manifest verb shows what extraction would find.
    ASSERT_EQ(upk({"extract", update, dir / "items", "--decompress"}).status, 0);
    EXPECT_EQ(upk({"manifest", update}).out, read_file(dir / "items/updatev2.manifest"));

    // Installations it does not apply to, each with its reason.
    struct Broken {
        const char *what;
        // A lambda without captures converts to this plain function pointer. It damages the copy
        // whose root it is given, so v1 stays intact for the next case.
        void (*spoil)(const std::string &root);
        const char *err;
    } broken[] = {
        {"patched file changed",
         [](const std::string &root) {
             // One flipped bit leaves the size as it was, so only the CRC can tell. The next case
             // changes the size, which is reported before any CRC.
             std::string data = read_file(root + "/lib/lib0.so");
             data[5] ^= 1;
             write_text(root + "/lib/lib0.so", data, 0755);
         },
         "/lib/lib0.so: the CRC differs from the one the patch expects\n"},
        {"patched file cut short",
         [](const std::string &root) { fs::resize_file(root + "/lib/lib1.so", 100); },
         "/lib/lib1.so: 100 bytes; the patch expects 1048576\n"},
        {"patched file missing", [](const std::string &root) { fs::remove(root + "/lib/lib1.so"); },
         "/lib/lib1.so: No such file or directory; the update patches it\n"},
        {"directory where a file is added",
         [](const std::string &root) { fs::create_directories(root + "/share/data0/inside"); },
         "/share/data0: a directory, where the update adds a file\n"},
        {"file where a directory is needed",
         [](const std::string &root) { write_text(root + "/share", "a file\n"); },
         "/share: not a directory, in the way of share/data0\n"},
    };
    for (const Broken &b : broken) {
        SCOPED_TRACE(b.what);
        // The position in the table names the copy: broken-0 to broken-4.
        std::string root = dir / (std::string("broken-") + std::to_string(&b - broken));
        fs::copy(dir / "v1", root, fs::copy_options::recursive);
        b.spoil(root);
        r = upk({"check-tree", update, root});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(contains(r.err, "upk: " + root + b.err)) << r.err;
        EXPECT_TRUE(contains(r.err, "does not apply to " + root)) << r.err;
    }

    // An installation it accepts, and the updater program applying it there.
    fs::copy(dir / "v1", dir / "install", fs::copy_options::recursive);
    r = upk({"check-tree", update, dir / "install"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The 2 libraries are patched. The additions are the 2 data files and bin/app, a script so
    // small that it is shipped whole although it only changed. The removal is obsolete.txt.
    EXPECT_EQ(r.out, update + " applies to " + (dir / "install") +
                         ": 2 patched files match, 3 additions and 1 removals have their way "
                         "clear\n");
    fs::create_directories(dir / "tool");
    // The updater runs from a directory that holds its ini file and the public key beside it.
    fs::copy_file(UPDATER, dir / "tool/updater");
    chmod((dir / "tool/updater").c_str(), 0755);
    write_text(dir / "tool/updater.ini", "[Strings]\nTitle=Updating\nInfo=Please wait\n");
    fs::copy_file(dir / "k.pub", dir / "tool/updater.keys");
    test_support::options options;
    options.env = {"DISPLAY", "LSAN_OPTIONS=suppressions=" GTK_LEAKS_SUPP,
                   "OXA_NO_REPLACE_FALLBACK", "OXA_PROCESS_UPDATES"};
    upk_test::Result applied =
        test_support::run({dir / "tool/updater", dir / "update", dir / "install"}, options);
    // If the updater fails, its log is printed as well, since standard error alone may not tell
    // why.
    ASSERT_EQ(applied.status, 0) << applied.err << read_file(dir / "update/update.log");
    EXPECT_EQ(read_file(dir / "update/update.status"), "succeeded\n");
    // Compares the trees as a whole and not just the files named in the manifest, so a file left
    // over or lost would show.
    EXPECT_EQ(snapshot_tree(dir / "install"), snapshot_tree(dir / "v2"));
}

// Takes a patch from diff through patch, then tries the same patch on a wrong file and in
// compressed form.
TEST_F(UpkRelease, PatchVerbAppliesWhatDiffMade)
{
    std::string old_data = random_bytes(50000, 3);
    // Puts 8 bytes in the place of 100, so everything behind them moves and the size drops from
    // 50000 to 49908. A patch that only compared equal offsets would find little in common.
    std::string new_data = old_data.substr(0, 20000) + "inserted" + old_data.substr(20100);
    // The new file has mode 0644, so the 0750 expected of the result can only come from the old
    // file.
    write_text(dir / "old", old_data, 0750);
    write_text(dir / "new", new_data);
    // One byte more is enough to be refused by size, 50001 against 50000.
    write_text(dir / "other", old_data + "x");
    ASSERT_EQ(upk({"diff", dir / "old", dir / "new", dir / "p"}).status, 0);
    upk_test::Result r = upk({"patch", dir / "old", dir / "p", dir / "result"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "result"), new_data);
    struct stat st;
    ASSERT_EQ(stat((dir / "result").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    r = upk({"patch", dir / "other", dir / "p", dir / "r2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "upk: " + (dir / "other") +
                         ": not the file this patch applies to (50001 bytes, the patch expects "
                         "50000)\n");
    // The refusal comes before the output file is made.
    EXPECT_FALSE(fs::exists(dir / "r2"));
    // The option -k keeps p and writes p.bz2 beside it.
    upk_test::Result bzip2 = test_support::run({"bzip2", "-k", dir / "p"});
    ASSERT_EQ(bzip2.status, 0) << bzip2.err;
    r = upk({"patch", dir / "old", dir / "p.bz2", dir / "r3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.err, "compressed with bzip2; decompress it first")) << r.err;
}

} // namespace
