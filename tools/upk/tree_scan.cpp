/*
 * Walks a directory tree depth first and records each entry under its path relative to the root,
 * with its kind, mode, size, inode data and, for a symbolic link, its target. Before an entry is
 * examined it passes three filters: the exclude patterns, the one path to skip, and scratch names,
 * which are reported and not recorded. Links are not followed below the root, so a link cannot
 * cause a loop. The first failure ends the walk with a message and leaves the tree partly filled.
 */
#include "tree_scan.h"

#include "file_io.h"
#include "item_paths.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

bool scan_directory(const std::string &root, const std::string &relative,
                    const ScanOptions &options, Tree *tree, std::vector<std::string> *leftovers,
                    std::string *error)
{
    std::string dir = relative.empty() ? root : root + "/" + relative;
    DIR *d = opendir(dir.c_str());
    if (!d) {
        *error = dir + ": " + strerror(errno);
        return false;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
    // cleared here and saved before closedir can change it.
    errno = 0;
    while (dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            names.push_back(e->d_name);
        }
    }
    int read_error = errno;
    closedir(d);
    if (read_error) {
        *error = dir + ": " + strerror(read_error);
        return false;
    }
    // The order of readdir is arbitrary; sorting fixes the order of the leftovers and which error
    // comes first.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        std::string rel = relative.empty() ? name : relative + "/" + name;
        std::string full = root + "/" + rel;
        // Tested before lstat and before descending, so an excluded directory takes everything
        // below it along.
        if (is_excluded(rel, options.excludes)) {
            continue;
        }
        // The name is compared first to save resolving every path. options.skip has to be resolved
        // already.
        if (!options.skip.empty() && name == std::filesystem::path(options.skip).filename() &&
            resolved_path(full) == options.skip) {
            continue;
        }
        if (is_scratch_name(name)) {
            leftovers->push_back(full);
            continue;
        }
        struct stat st;
        if (lstat(full.c_str(), &st) != 0) {
            *error = full + ": " + strerror(errno);
            return false;
        }
        Entry entry{Kind::Other, st.st_mode & 07777, static_cast<uint64_t>(st.st_size), {}};
        entry.device = st.st_dev;
        entry.inode = st.st_ino;
        entry.links = st.st_nlink;
        if (S_ISREG(st.st_mode)) {
            entry.kind = Kind::File;
        } else if (S_ISDIR(st.st_mode)) {
            entry.kind = Kind::Directory;
        } else if (S_ISLNK(st.st_mode)) {
            entry.kind = Kind::Link;
            std::vector<char> buffer(static_cast<size_t>(st.st_size) + 2);
            ssize_t n = readlink(full.c_str(), buffer.data(), buffer.size() - 1);
            if (n < 0) {
                *error = full + ": " + strerror(errno);
                return false;
            }
            // readlink writes no terminating zero, so its count sets the length.
            entry.target.assign(buffer.data(), static_cast<size_t>(n));
        }
        (*tree)[rel] = entry;
        if (entry.kind == Kind::Directory &&
            !scan_directory(root, rel, options, tree, leftovers, error)) {
            return false;
        }
    }
    return true;
}

} // namespace

bool is_excluded(const std::string &relative, const std::vector<std::string> &excludes)
{
    size_t slash = relative.rfind('/');
    std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    for (const std::string &pattern : excludes) {
        bool whole_path = pattern.find('/') != std::string::npos;
        if (fnmatch(pattern.c_str(), whole_path ? relative.c_str() : name.c_str(),
                    whole_path ? FNM_PATHNAME : 0) == 0) {
            return true;
        }
    }
    return false;
}

bool scan_tree(const std::string &root, const ScanOptions &options, Tree *tree,
               std::vector<std::string> *leftovers, std::string *error)
{
    return scan_directory(root, "", options, tree, leftovers, error);
}
