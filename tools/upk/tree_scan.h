#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

enum class Kind { File, Directory, Link, Other };

struct Entry {
    Kind kind;
    mode_t mode; // permission bits with set-user-ID, set-group-ID and sticky
    uint64_t size;
    std::string target; // of a link
    dev_t device = 0;
    ino_t inode = 0;
    nlink_t links = 1;
    bool dereferenced = false; // a link taken as the file it leads to
};

using Tree = std::map<std::string, Entry>;

struct ScanOptions {
    // Globs: one without '/' matches any entry's name, one with '/' its path
    // relative to the root ('*' not crossing a '/'). A matching directory is
    // left out with everything in it.
    std::vector<std::string> excludes;
    // Another path of this file (the archive being written) is left out.
    std::string skip;
};

// Scans the tree below root into `tree` with relative paths. Scratch
// entries that a killed upk left behind are left out and named in
// `leftovers`. False with a message in `error`.
bool scan_tree(const std::string &root, const ScanOptions &options, Tree *tree,
               std::vector<std::string> *leftovers, std::string *error);

// Whether a relative path matches one of the exclusion globs.
bool is_excluded(const std::string &relative, const std::vector<std::string> &excludes);
