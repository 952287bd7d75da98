// Snapshots of real trees: what a comparison must see, and what it must not
// mistake for something else.
#include "test_support/files.h"
#include "test_support/scratch_dir.h"
#include "test_support/tree_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

using namespace test_support;

namespace fs = std::filesystem;

namespace
{

TEST(TreeSnapshot, EveryEntryByItsOwnName)
{
    scratch_dir dir("test-support");
    make_file(dir / "tree/small", "small content");
    // 1000 bytes are more than the 256 up to which content is shown, so this entry holds a hash
    // and the size instead.
    make_file(dir / "tree/sub/large", std::string(1000, 'x'), 0600);
    fs::create_directories(dir / "tree/empty");
    fs::create_symlink("sub/large", dir / "tree/link");
    fs::create_symlink("sub", dir / "tree/dir-link");

    tree_snapshot tree = snapshot_tree(dir / "tree");
    std::vector<std::string> names;
    for (const auto &[name, entry] : tree) {
        names.push_back(name);
    }
    // A link stands by its own name and is not followed into.
    EXPECT_EQ(names,
              (std::vector<std::string>{"dir-link", "empty", "link", "small", "sub", "sub/large"}));
    // The mode is written in decimal and includes the type bits: 0100644 is 33188, so the entry
    // reads "33188:small content".
    EXPECT_EQ(tree["small"], std::to_string(S_IFREG | 0644) + ":small content");
    EXPECT_EQ(tree["link"], std::to_string(S_IFLNK | 0777) + ":sub/large");
    EXPECT_EQ(tree["empty"], std::to_string(S_IFDIR | 0755) + ":");
    // The hash in the middle is not checked; only the mode before it and the size after it are
    // fixed here.
    EXPECT_TRUE(tree["sub/large"].starts_with(std::to_string(S_IFREG | 0600) + ":"));
    EXPECT_TRUE(tree["sub/large"].ends_with("/1000"));

    // A missing directory gives an empty snapshot, not an exception.
    EXPECT_EQ(snapshot_tree(dir / "no-such-tree"), tree_snapshot{});
}

TEST(TreeSnapshot, SeesAChangedByteModeOrTarget)
{
    scratch_dir dir("test-support");
    make_file(dir / "tree/large", std::string(1000, 'x'));
    make_file(dir / "tree/small", "a");
    fs::create_symlink("small", dir / "tree/link");
    const tree_snapshot before = snapshot_tree(dir / "tree");
    EXPECT_EQ(snapshot_tree(dir / "tree"), before);

    std::string changed(1000, 'x');
    // One byte changes and the length stays 1000, so only the hash can tell the two apart.
    changed[500] = 'y';
    write_file(dir / "tree/large", changed);
    EXPECT_NE(snapshot_tree(dir / "tree"), before);
    // Written without a mode, the file keeps its 0644, so restoring the content is enough to match
    // again.
    write_file(dir / "tree/large", std::string(1000, 'x'));
    EXPECT_EQ(snapshot_tree(dir / "tree"), before);

    chmod((dir / "tree/small").c_str(), 0640);
    EXPECT_NE(snapshot_tree(dir / "tree"), before);
    // Put back so that the last comparison can differ by the link alone.
    chmod((dir / "tree/small").c_str(), 0644);

    fs::remove(dir / "tree/link");
    fs::create_symlink("large", dir / "tree/link");
    EXPECT_NE(snapshot_tree(dir / "tree"), before);
}

} // namespace
