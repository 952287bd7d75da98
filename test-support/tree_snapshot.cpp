#include "test_support/tree_snapshot.h"

#include "test_support/files.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

namespace fs = std::filesystem;

namespace test_support
{

namespace
{

// Small files are compared by content, so that a difference reads as one.
constexpr size_t content_shown_up_to = 256;

} // namespace

tree_snapshot snapshot_tree(const std::string &dir)
{
    tree_snapshot tree;
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        return tree;
    }
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::end(it); ++it) {
        struct stat st;
        std::string path = it->path().string();
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        std::string entry = std::to_string(st.st_mode) + ":";
        if (S_ISREG(st.st_mode)) {
            std::string content = read_file(path);
            entry += content.size() <= content_shown_up_to
                         ? content
                         : std::to_string(std::hash<std::string>()(content)) + "/" +
                               std::to_string(content.size());
        } else if (S_ISLNK(st.st_mode)) {
            entry += fs::read_symlink(path).string();
        }
        // Lexically: fs::relative follows links, so a link would be listed
        // under its target's name, in place of the target.
        tree[it->path().lexically_relative(dir).string()] = entry;
    }
    return tree;
}

} // namespace test_support
