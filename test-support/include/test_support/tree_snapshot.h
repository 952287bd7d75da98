// What a directory tree holds, for comparing a whole tree before and after
// what a test runs, or with the tree it should have become.
#ifndef TEST_SUPPORT_TREE_SNAPSHOT_H
#define TEST_SUPPORT_TREE_SNAPSHOT_H

#include <map>
#include <string>

namespace test_support
{

// Relative path -> what stands there.
using tree_snapshot = std::map<std::string, std::string>;

// Every entry below dir by its path relative to dir (a link by its own name,
// never its target's): its mode word (kind and permission bits), then the
// content of a small file (a hash and the size of a larger one) or a link's
// target. A missing directory gives an empty snapshot.
tree_snapshot snapshot_tree(const std::string &dir);

} // namespace test_support

#endif
