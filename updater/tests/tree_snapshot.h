#pragma once

// What a directory tree holds, for comparing before and after an update.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>

#include "upk_bytes.h"

namespace tree_snapshot
{

// Every entry below `dir` by its relative path: its mode word, then the
// content of a small file (a hash and the size of a larger one) or a link's
// target. A missing directory gives an empty map.
inline std::map<std::string, std::string> take(const std::string &dir)
{
    namespace fs = std::filesystem;
    std::map<std::string, std::string> tree;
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
        std::string desc = std::to_string(st.st_mode) + ":";
        if (S_ISREG(st.st_mode)) {
            std::string content = upk_bytes::read_file(path);
            desc += content.size() <= 256 ? content
                                          : std::to_string(std::hash<std::string>()(content)) +
                                                "/" + std::to_string(content.size());
        } else if (S_ISLNK(st.st_mode)) {
            desc += fs::read_symlink(path).string();
        }
        // Lexically: fs::relative follows links, so a link would be listed
        // under its target's name, in place of the target.
        tree[it->path().lexically_relative(dir).string()] = desc;
    }
    return tree;
}

} // namespace tree_snapshot
