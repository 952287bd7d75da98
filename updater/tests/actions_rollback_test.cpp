// Whatever makes an update fail, the apply-to tree ends exactly as it was,
// with no backup or scratch patch left behind.
#include "actions_fixture.h"

#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include "archive/item_prefetch.h"
#include "status.h"

namespace actions_test
{
namespace
{

// Fills a string with lower-case letters from a linear congruential generator whose unsigned
// arithmetic simply wraps. The same size and seed give the same text, so a test can call it again
// for the expected content instead of keeping a copy.
std::string Pattern(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>('a' + (seed >> 16) % 26);
    }
    return s;
}

// Compressed data whose stream breaks after the first bytes of output.
std::string Corrupted(const std::string &content)
{
    std::string stored = upk_bytes::bzip2(content);
    // Inverts 16 bytes from the middle on. Inverting changes a byte whatever it held, so the
    // damage doesn't depend on the data. The stored form must have at least 31 bytes: with 31 the
    // loop covers indexes 15 to 30, the last one.
    for (size_t i = stored.size() / 2; i < stored.size() / 2 + 16; ++i) {
        stored[i] = static_cast<char>(~stored[i]);
    }
    return stored;
}

// A tmpfs of `options` at `path`, the current directory while the guard
// lives; it goes back to `back` and unmounts on the way out.
class SmallFileSystem
{
  public:
    // `back` should be an absolute path, because the destructor resolves it while the current
    // directory is still inside the mount. A failed mount isn't fatal here: the tests ask
    // mounted() and skip themselves.
    SmallFileSystem(std::string path, const char *options, std::string back)
        : path_(std::move(path)), back_(std::move(back))
    {
        fs::create_directories(path_);
        mounted_ = mount("tmpfs", path_.c_str(), "tmpfs", 0, options) == 0;
        // Saved before another call can overwrite errno. After a successful mount the value means
        // nothing, so error() is for use when mounted() is false.
        error_ = errno;
        if (mounted_) {
            // The tests write their files by relative path, so from here on those land on the
            // small file system and not in apply_.
            EXPECT_EQ(chdir(path_.c_str()), 0);
        }
    }
    ~SmallFileSystem()
    {
        if (mounted_) {
            // The process leaves the mount first; a lazy unmount would otherwise succeed and
            // strand it in a detached tree. MNT_DETACH also lets the unmount go through when a
            // file there is still open.
            EXPECT_EQ(chdir(back_.c_str()), 0);
            umount2(path_.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return mounted_; }
    const char *error() const { return std::strerror(error_); }
    const std::string &path() const { return path_; }

  private:
    std::string path_, back_;
    bool mounted_ = false;
    int error_ = 0;
};

// Gives each test a start tree with several file modes and an empty directory, so that a rollback
// has content, permissions and directories to restore. Prefix() and PrefixItems() describe one set
// of changes and must be edited together. The tests snapshot the tree with Tree(), run
// ApplyManifest() and compare.
class Rollback : public UpdateRun
{
  protected:
    void SetUp() override
    {
        UpdateRun::SetUp();
        Write("bin/app", "app v1", 0755);
        Write("lib/core.so", core_, 0644);
        Write("share/readme", "readme v1");
        Write("share/old-doc", "obsolete");
        Write("etc/conf", "conf v1", 0600);
        // The one directory without a file in it; the rmdir in Prefix() takes it away, and a
        // rollback has to make it again.
        fs::create_directories("var/empty");
    }

    // Changes of every kind that succeed before the failing action.
    std::string Prefix() const
    {
        // Has no type line and ends in a newline, so a test can append its failing action
        // directly. It covers an add over an existing file, a patch, a removal, an add of a new
        // file and a directory removal.
        return "add \"bin/app\"\n"
               "patch \"core.patch\" \"lib/core.so\"\n"
               "remove \"share/old-doc\"\n"
               "add \"share/new-doc\"\n"
               "rmdir \"var/empty/\"\n";
    }
    // Items for the two adds and the patch of Prefix(); the remove and rmdir lines need none. The
    // caller still has to append the manifest item.
    std::vector<upk_bytes::Item> PrefixItems() const
    {
        return {Item("bin/app", "app v2", 0755), Item("core.patch", MakePatch(core_, newCore_)),
                Item("share/new-doc", "new doc")};
    }

    // `before` has to be taken after the last change a test makes itself, just ahead of
    // ApplyManifest(). The function looks at apply_, so tests that run on a mounted file system
    // make the same checks on their own tree.
    void ExpectRolledBack(int status, const std::map<std::string, std::string> &before)
    {
        EXPECT_NE(status, OK);
        EXPECT_FALSE(run_.updateSucceeded);
        EXPECT_EQ(Tree(apply_), before);
        // Compared with an empty list instead of tested for emptiness, so that a failure prints
        // the names that were left.
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }

    // The patch takes this file from 4096 to 5000 bytes with different text, so a missed restore
    // shows in both length and content.
    const std::string core_ = Pattern(4096, 1);
    const std::string newCore_ = Pattern(5000, 2);
};

// One way to fail, run on top of the prefix. A manifest that starts with "type" is used as it
// stands; other text is appended to Prefix(). The items follow those of PrefixItems(), and an
// empty `precomplete` means that no such file is written.
struct FailureCase {
    const char *name;
    std::string manifest;
    std::vector<upk_bytes::Item> items;
    std::string precomplete;
    int status;
};

TEST_F(Rollback, EveryFailureOfTheExecutePassRestoresTheTree)
{
    const std::string big = Pattern(600000, 3);
    // A patch whose source checks pass, as the length 7 and the checksum are those of "conf v1",
    // so the failure has to come from its instructions. The first triple uses 7 source bytes,
    // inserts 3 and steps back 7 to the start; the second then wants 8 bytes of a 7-byte source.
    // The 15 diff bytes (7 + 8) and 3 extra bytes match the triples.
    upk_bytes::Patch misfit;
    misfit.source_length = 7;
    misfit.source_crc32 = crc32_bzip2(reinterpret_cast<const unsigned char *>("conf v1"), 7);
    misfit.triples = {{7, 3, -7}, {8, 0, 0}};
    misfit.diff = std::string(15, '\x01');
    misfit.extra = "new";

    std::string many = "type \"complete\"\n";
    std::vector<upk_bytes::Item> manyItems;
    // These files exist before the first case, so they're part of every snapshot. In the last case
    // all 40 are replaced before the failure, which leaves a long run of actions to undo.
    for (int i = 0; i < 40; ++i) {
        std::string name = "many/f" + std::to_string(i);
        Write(name, "old " + name);
        many += "add \"" + name + "\"\n";
        manyItems.push_back(Item(name, "new " + name));
    }
    // "share/missing-last" gets no item on purpose: the run fails with READ_ERROR after 42 adds
    // have succeeded.
    many += "add \"bin/app\"\nadd \"share/readme\"\nadd \"share/missing-last\"\n";
    manyItems.push_back(Item("bin/app", "app v2"));
    manyItems.push_back(Item("share/readme", "readme v2"));

    // "conf v0" and the installed "conf v1" are both 7 bytes long, so the patch for another file
    // passes the size check and is turned down by its checksum.
    const FailureCase cases[] = {
        {"missing archive item", "add \"etc/missing\"\n", {}, "", READ_ERROR},
        {"corrupt data over an existing file",
         "add \"etc/conf\"\n",
         {{"etc/conf", Corrupted(big), 0600, {}, {}}},
         "",
         DECOMPRESS_ERROR},
        {"corrupt data for a new file",
         "add \"etc/new\"\n",
         {{"etc/new", Corrupted(big), 0644, {}, {}}},
         "",
         DECOMPRESS_ERROR},
        {"patch that does not fit",
         "patch \"conf.patch\" \"etc/conf\"\n",
         {Item("conf.patch", upk_bytes::build_patch(misfit))},
         "",
         INVALID_PATCH_ERROR},
        {"patch for another file",
         "patch \"conf.patch\" \"etc/conf\"\n",
         {Item("conf.patch", MakePatch("conf v0", "conf v2"))},
         "",
         CRC_ERROR},
        // The complete update first removes what "precomplete" lists, then
        // adds the same paths again; a rollback must bring back the originals.
        {"last of many actions", many, manyItems,
         "remove \"bin/app\"\nremove \"share/readme\"\nremove-cc \"etc/conf\"\n", READ_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Removed and written before the snapshot, so the file itself counts as part of the tree
        // that must come back.
        fs::remove("precomplete");
        if (!c.precomplete.empty()) {
            Write("precomplete", c.precomplete);
        }
        auto items = PrefixItems();
        // The last case repeats "bin/app", which PrefixItems() already holds. A lookup finds the
        // earlier entry, and both carry the same content.
        items.insert(items.end(), c.items.begin(), c.items.end());
        bool typed = c.manifest.starts_with("type");
        // A manifest with its own type line can't follow the prefix, as that line has to stay at
        // the top.
        items.push_back(Manifest(typed ? c.manifest : Prefix() + c.manifest));
        // run_ is shared by all cases, so the archive and the success flag of the previous one are
        // cleared before the next run.
        run_.archive.Close();
        OpenArchive(items);
        run_.updateSucceeded = false;
        auto before = Tree(apply_);

        int rv = ApplyManifest(&run_);
        EXPECT_EQ(rv, c.status);
        ExpectRolledBack(rv, before);
    }
    // The log isn't reopened between the cases, so it is read once for the whole loop.
    EXPECT_THAT(Log(), testing::HasSubstr("### execution failed\n"));
}

// The adds' items are decompressed on other cores ahead of their turn. A run
// on one core, where nothing is decompressed ahead, must end exactly like it:
// the same status, log and tree, whichever item fails.
struct PipelineCase {
    const char *name;
    // Replaces the item of "many/f<at>", or none when `at` is negative.
    int at;
    // Bytes as they lie in the archive, put there without compressing. An empty string is
    // therefore an item of length zero, which gives EMPTY_ERROR, and not the compressed form of
    // empty content.
    std::string stored;
    int status;
};

// Runs the same archive twice from the same start tree, first on all the cores the process may use
// and then on one, and compares tree and log of the two runs. The expected status is checked in
// both.
TEST_F(Rollback, DecompressingAheadChangesNothingButTheTime)
{
    // One page over what may be held ahead of its turn. A single repeated letter compresses to
    // very little, so the archive stays small although the output is large.
    const std::string huge(ItemPrefetch::kItemLimit + 4096, 'z');
    const PipelineCase cases[] = {
        {"every add succeeds", -1, "", OK},
        {"an item too large to hold", 7, upk_bytes::bzip2(huge), OK},
        {"corrupt item in the middle", 20, Corrupted(Pattern(300000, 9)), DECOMPRESS_ERROR},
        {"empty item in the middle", 30, "", EMPTY_ERROR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string manifest = "type \"partial\"\n";
        std::vector<upk_bytes::Item> items;
        for (int i = 0; i < 48; ++i) {
            std::string name = "many/f" + std::to_string(i);
            manifest += "add \"" + name + "\"\n";
            // Ten of the 48 adds get a disabled twin for the same item, since the condition file
            // doesn't exist. Skipping it must not use up or shift what was decompressed for the
            // real add. The failing items 20 and 30 both have such a twin.
            if (i % 5 == 0) {
                manifest += "add-if \"no-such-condition\" \"" + name + "\"\n";
            }
            if (i == c.at) {
                items.push_back({name, c.stored, 0640, {}, {}});
            } else {
                // Sizes run from 20000 to 67000 bytes and the seed is the index, so no two items
                // are alike and a mix-up between them would change the tree.
                items.push_back(Item(name, Pattern(20000 + 1000 * static_cast<size_t>(i),
                                                   static_cast<unsigned>(i))));
            }
        }
        // The same path twice: the second add replaces what the first wrote.
        manifest += "add \"many/f3\"\n";
        items.push_back(Manifest(manifest));

        std::map<std::string, std::string> trees[2];
        std::string logs[2];
        cpu_set_t all;
        // The mask to return to after the run on one core.
        ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
        for (int one_core = 0; one_core < 2; ++one_core) {
            // A successful run leaves new content behind, so the directory is rebuilt for each
            // run. Files with an even index exist beforehand and are replaced; those with an odd
            // index are created.
            fs::remove_all("many");
            for (int i = 0; i < 48; i += 2) {
                Write("many/f" + std::to_string(i), "old " + std::to_string(i));
            }
            run_.archive.Close();
            OpenArchive(items);
            auto before = Tree(apply_);
            if (one_core) {
                cpu_set_t one;
                CPU_ZERO(&one);
                // The core the thread is on now is one it is allowed to use; a fixed number might
                // lie outside the permitted set.
                CPU_SET(sched_getcpu(), &one);
                // Has to come before ApplyManifest(): the call changes the calling thread alone,
                // and threads started later inherit its mask.
                ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
            }
            // Reopening empties the log, so logs[] gets the lines of a single run.
            ApplyLog::Instance().Close();
            ApplyLog::Instance().Open(update_.c_str(), "update.log", nullptr, false);
            run_.updateSucceeded = false;
            int rv = ApplyManifest(&run_);
            // Restored ahead of the checks, so that comparing the trees and the next case have all
            // the cores again.
            sched_setaffinity(0, sizeof all, &all);
            EXPECT_EQ(rv, c.status);
            if (rv) {
                ExpectRolledBack(rv, before);
            }
            trees[one_core] = Tree(apply_);
            logs[one_core] = Log();
        }
        EXPECT_EQ(trees[0], trees[1]);
        EXPECT_EQ(logs[0], logs[1]);
        if (c.status == OK) {
            // Item 7 has 20000 + 1000 * 7 = 27000 bytes made from seed 7, except in the case that
            // swaps it for the oversized one.
            EXPECT_EQ(Read("many/f7"), c.at == 7 ? huge : Pattern(27000, 7));
        }
    }
}

// A patch is taken out of the archive while preparing, so a missing one fails before anything is
// executed, whereas the missing item of an add shows only during execution. By then "core.patch"
// has been extracted, and the check for leftovers covers its scratch file.
TEST_F(Rollback, FailedPreparePassChangesNothing)
{
    auto items = PrefixItems();
    items.push_back(Manifest(Prefix() + "patch \"no-such.patch\" \"etc/conf\"\n"));
    OpenArchive(items);
    auto before = Tree(apply_);
    int rv = ApplyManifest(&run_);
    EXPECT_EQ(rv, READ_ERROR);
    ExpectRolledBack(rv, before);
    EXPECT_THAT(Log(), testing::Not(testing::HasSubstr("EXECUTE")));
}

// The apply-to directory on a file system that fills up during the update:
// the tree comes back exactly, down to the directories made for a new file,
// and the log names the file that could not be written and why.
TEST_F(Rollback, FullFileSystemRestoresTheTree)
{
    // 256k is 262144 bytes, so the 400000 bytes of `big` can't fit even on the empty file system.
    // The failure doesn't depend on how much the other files and backups take.
    SmallFileSystem small((root_ / "small").string(), "size=256k,mode=0755", apply_);
    if (!small.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << small.error();
    }
    const std::string &mnt = small.path();
    Write("bin/app", "app v1", 0755);
    Write("data/table", Pattern(60000, 4));
    Write("data/index", Pattern(20000, 5));
    const std::string big = Pattern(400000, 6);

    // An empty `logged` matches any log, so those two cases check the tree alone. The expected
    // directory line ends right after the name, so it matches that directory and not one further
    // down.
    struct {
        const char *name;
        std::string failing;
        upk_bytes::Item item;
        std::string logged;
    } cases[] = {
        {"add", "add \"data/huge\"\n", Item("data/huge", big),
         "unable to extract the file: data/huge, rv: 7, err: " + std::to_string(ENOSPC) + "\n"},
        {"add into new directories", "add \"lib/donn\u00e9es \u00e9t\u00e9/a/b/huge\"\n",
         Item("lib/donn\u00e9es \u00e9t\u00e9/a/b/huge", big),
         "removing a directory this run created: lib/donn\u00e9es \u00e9t\u00e9\n"},
        {"add over an existing file", "add \"data/index\"\n", Item("data/index", big), ""},
        {"patch", "patch \"table.patch\" \"data/table\"\n",
         Item("table.patch", MakePatch(Pattern(60000, 4), big)), ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_.archive.Close();
        // Three actions succeed before the failing one. In the third case that action adds
        // "data/index" again after it was removed, so the rollback has to get past both to reach
        // the original 20000 bytes.
        OpenArchive(
            {Item("bin/app", "app v2"), Item("data/new", "n"), c.item,
             Manifest("add \"bin/app\"\nadd \"data/new\"\nremove \"data/index\"\n" + c.failing)});
        auto before = Tree(mnt);
        int rv = ApplyManifest(&run_);
        EXPECT_EQ(rv, WRITE_ERROR);
        EXPECT_FALSE(run_.updateSucceeded);
        EXPECT_EQ(Tree(mnt), before);
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
        EXPECT_THAT(Log(), testing::HasSubstr(c.logged));
    }
}

// Small outputs wait in the stream's buffer, so a full file system shows only
// when the new file is closed; that must fail the update like any other write.
TEST_F(Rollback, WriteFailingOnlyAtCloseRestoresTheTree)
{
    // The two files are written while there is still room; the filler then takes the rest and
    // stays, so it belongs to the snapshots.
    SmallFileSystem full((root_ / "full").string(), "size=64k,mode=0755", apply_);
    if (!full.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs: " << full.error();
    }
    const std::string &mnt = full.path();
    Write("etc/conf", "conf v1");
    Write("etc/other", "other v1");
    int fd = open("filler", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    // Ends at the first write that stores nothing, so the test needs no figure for how much the
    // file system really holds.
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);

    struct {
        const char *name;
        std::string manifest;
        upk_bytes::Item item;
    } cases[] = {
        {"patch", "patch \"conf.patch\" \"etc/conf\"\n",
         Item("conf.patch", MakePatch("conf v1", "conf v2, a little longer"))},
        {"add over an existing file", "add \"etc/other\"\n", Item("etc/other", "other v2")},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        run_.archive.Close();
        OpenArchive({c.item, Manifest(c.manifest)});
        auto before = Tree(mnt);
        EXPECT_EQ(ApplyManifest(&run_), WRITE_ERROR);
        EXPECT_FALSE(run_.updateSucceeded);
        EXPECT_EQ(Tree(mnt), before);
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
}

// Root passes every permission check, so these runs drop to user nobody.
TEST_F(Rollback, UnwritableDirectoryForAnUnprivilegedUser)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to hand the tree to user nobody";
    }
    const uid_t nobody = 65534;
    // Lets the other user pass through the top directory, whose owner doesn't change: the
    // iteration below visits what is inside it but not the directory itself.
    chmod(root_.c_str(), 0755);
    for (const auto &entry : fs::recursive_directory_iterator(root_)) {
        ASSERT_EQ(lchown(entry.path().c_str(), nobody, nobody), 0);
    }
    ASSERT_EQ(chown(update_.c_str(), nobody, nobody), 0);
    ASSERT_EQ(chown(apply_.c_str(), nobody, nobody), 0);
    // Owned by root: nobody may read it but not change what is inside.
    Write("locked/held", "held v1");
    // Made after the loop that changes owners, or it would belong to nobody as well. Mode 0755
    // leaves other users without write permission.
    chmod("locked", 0755);

    struct {
        const char *name;
        std::string failing;
        int status;
    } cases[] = {
        {"add while executing", "add \"locked/held\"\n", WRITE_ERROR},
        {"remove while preparing", "remove \"locked/held\"\n", WRITE_ERROR},
        {"rmdir while preparing", "rmdir \"locked/\"\n", WRITE_ERROR},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto items = PrefixItems();
        // Present in every case, so the add fails for lack of permission and not for lack of an
        // item.
        items.push_back(Item("locked/held", "held v2"));
        items.push_back(Manifest(Prefix() + c.failing));
        run_.archive.Close();
        OpenArchive(items);
        auto before = Tree(apply_);

        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The groups go first: once the user ID has changed, the process may no longer change
            // them. Setting the real, effective and saved IDs leaves no way back to root.
            if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 ||
                setresuid(nobody, nobody, nobody) != 0) {
                // _exit() skips the exit handlers and destructors the child shares with the test
                // program. 100 lies outside the range used for results below, so a failed change
                // of user can't pass for a status.
                _exit(100);
            }
            int rv = ApplyManifest(&run_);
            // _exit() doesn't flush buffered output, so without this the parent could miss the
            // child's last log lines.
            ApplyLog::Instance().Flush();
            // A parent sees just the low 8 bits of an exit status: 256 would arrive as 0 and look
            // like success. Codes 1 to 99 pass unchanged, and anything else but OK becomes 99.
            _exit(rv == OK ? 0 : rv > 0 && rv < 100 ? rv : 99);
        }
        int wstatus = 0;
        ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
        // False when a signal ended the child, so a crash isn't read as a status.
        ASSERT_TRUE(WIFEXITED(wstatus));
        EXPECT_EQ(WEXITSTATUS(wstatus), c.status);
        EXPECT_EQ(Tree(apply_), before);
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    }
    EXPECT_THAT(Log(), testing::HasSubstr("access failed: "));
}

} // namespace
} // namespace actions_test
