/*
 * Prints the manifest of an update archive, or tests whether the archive would apply to an
 * installed tree, which it only reads. For the test, the manifest text is split into lines of a
 * keyword and fields, and each known keyword is checked against the tree: patched files by size
 * and CRC, added files by what blocks their path, removals by the kind of entry found. Problems
 * are collected, not returned at the first, so one run shows them together. The archive stays open
 * through the loop because patch headers and added items are looked up in it.
 */
#include "commands.h"
#include "file_io.h"
#include "item_paths.h"

#include "archive/reader.h"
#include "byte_order.h"
#include "patch/patch.h"
#include "status.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace
{

// A sink result that ends a decompression early: enough has arrived.
constexpr int kEnough = 1000;

// The manifest text of an open archive, as the updater takes it.
bool read_manifest(ArchiveFile *archive, const std::string &path, std::string *text,
                   std::string *error)
{
    // The newer name wins when an archive holds both manifests.
    const ArchiveItem *item = archive_find_item(archive, "updatev2.manifest");
    if (!item) {
        item = archive_find_item(archive, "update.manifest");
    }
    if (!item) {
        *error = path + ": no manifest (not an update archive)";
        return false;
    }
    text->clear();
    // The sink gets the text in pieces; 0 asks for the next one.
    int rv = decompress_archive_item(archive, item, [&](const char *data, size_t size) {
        text->append(data, size);
        return 0;
    });
    if (rv != OK) {
        *error = path + ": the manifest cannot be decompressed (status " + std::to_string(rv) + ")";
        return false;
    }
    return true;
}

struct ManifestLine {
    std::string keyword;
    // The text between the quotes, without them; `""` gives an empty field.
    std::vector<std::string> fields;
};

// Splits the manifest as the updater does: lines at CR and LF, '#' comments,
// a keyword, then double-quoted fields.
std::vector<ManifestLine> parse_manifest(const std::string &text)
{
    std::vector<ManifestLine> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        // CR and LF each end a line, so CRLF leaves an empty line between them, which is skipped
        // below.
        size_t end = text.find_first_of("\r\n", pos);
        std::string line =
            text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos) {
            continue;
        }
        size_t keyword_end = line.find_first_of(" \t", start);
        ManifestLine parsed;
        // Without a blank after the keyword, keyword_end is npos and the count is larger than the
        // line, so substr takes the rest.
        parsed.keyword = line.substr(start, keyword_end - start);
        // Takes quotes in pairs. In `patch "p" "f"` the keyword ends at 5, the first pair is 6 and
        // 8 and gives p, and the search goes on from 9 to find f. A line with a keyword alone
        // starts the search at its end and gets no fields.
        for (size_t q =
                 line.find('"', keyword_end == std::string::npos ? line.size() : keyword_end);
             q != std::string::npos;) {
            size_t close = line.find('"', q + 1);
            // A quote that is never closed gives a field up to the end of the line and ends the
            // loop.
            parsed.fields.push_back(
                line.substr(q + 1, close == std::string::npos ? std::string::npos : close - q - 1));
            q = close == std::string::npos ? close : line.find('"', close + 1);
        }
        lines.push_back(parsed);
    }
    return lines;
}

// The first bytes of an item's decompressed content.
bool read_item_head(ArchiveFile *archive, const ArchiveItem *item, size_t size, std::string *head)
{
    head->clear();
    int rv = decompress_archive_item(archive, item, [&](const char *data, size_t n) {
        // Never takes more than is still wanted: for a size of 32 and pieces of 20 bytes, it takes
        // 20, then 12, and stops the decompression.
        head->append(data, std::min(n, size - head->size()));
        return head->size() < size ? 0 : kEnough;
    });
    // The early stop counts as success. An item shorter than `size` ends with OK but fails the
    // length test, so callers may index the whole head.
    return (rv == OK || rv == kEnough) && head->size() == size;
}

// Where the installed path leads, kept within the installation; "" when a
// link or `..` would take it outside.
bool inside_installation(const std::string &root, const std::string &path)
{
    std::error_code ec;
    fs::path real_root = fs::canonical(root, ec);
    // Resolves links in the part of the path that exists and normalizes the rest, so a file still
    // to be added can be judged too.
    fs::path real = fs::weakly_canonical(fs::path(root) / path, ec);
    if (ec) {
        return false;
    }
    fs::path relative = real.lexically_relative(real_root);
    // With the root /opt/app, lib/x stays lib/x, but if lib is a link to /usr/lib the relative
    // path is ../../usr/lib/x and is refused. The first component is compared whole, so a name
    // such as `..x` passes.
    return !relative.empty() && *relative.begin() != "..";
}

// What stands in the way of a new file at `path`: a directory there, or an
// entry that is not a directory where one of its directories must be.
std::string in_the_way(const std::string &root, const std::string &path)
{
    std::string prefix;
    // Visits each parent from the top: for a/b/c it looks at a, then a/b.
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string dir = root + "/" + path.substr(0, slash);
        struct stat st;
        // stat follows links, so a link to a directory is accepted as a parent.
        if (stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            return dir + ": not a directory, in the way of " + path;
        }
        // A parent that does not exist blocks nothing; other errors, such as a denied search, do.
        if (stat(dir.c_str(), &st) != 0 && errno != ENOENT) {
            return dir + ": " + strerror(errno);
        }
    }
    struct stat st;
    std::string full = root + "/" + path;
    if (stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return full + ": a directory, where the update adds a file";
    }
    if (!inside_installation(root, path)) {
        return full + ": leads outside the installation";
    }
    return {};
}

} // namespace

int run_manifest(const CommandLine &cl)
{
    std::string error, text;
    ArchiveFile *archive = open_archive(cl.positional[0], &error);
    if (!archive) {
        return fail(error);
    }
    bool ok = read_manifest(archive, cl.positional[0], &text, &error);
    // The text is a copy, so the archive can be closed before the result is looked at.
    archive_close(archive);
    if (!ok) {
        return fail(error);
    }
    fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

int run_check_tree(const CommandLine &cl)
{
    const std::string &path = cl.positional[0], &root = cl.positional[1];
    struct stat st;
    if (stat(root.c_str(), &st) != 0) {
        return fail(root + ": " + strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return fail(root + ": " + strerror(ENOTDIR));
    }
    std::string error, text;
    ArchiveFile *archive = open_archive(path, &error);
    if (!archive) {
        return fail(error);
    }
    if (!read_manifest(archive, path, &text, &error)) {
        archive_close(archive);
        return fail(error);
    }
    std::vector<std::string> problems;
    size_t patches = 0, adds = 0, removals = 0;
    for (const ManifestLine &line : parse_manifest(text)) {
        const std::vector<std::string> &f = line.fields;
        // The last field is the path in the installation. A patch line has its patch item just
        // before it, and the `-if` forms start with the path they depend on: in patch-if "a" "a.p"
        // "b", b is patched with a.p if a exists.
        std::string target = f.empty() ? "" : f.back();
        // One trailing slash is cut for the check, so a directory written as `dir/` is judged as
        // `dir`.
        if (!target.empty() &&
            !item_path_problem(target.back() == '/' ? target.substr(0, target.size() - 1) : target)
                 .empty()) {
            problems.push_back(target + ": a path the updater refuses");
            continue;
        }
        std::string full = root + "/" + target;
        // Lines with an unknown keyword or too few fields match no branch and are passed over
        // without a problem.
        if ((line.keyword == "patch" || line.keyword == "patch-if") && f.size() >= 2) {
            // When the file it depends on is absent, the line is neither checked nor counted.
            if (line.keyword == "patch-if" && access((root + "/" + f[0]).c_str(), F_OK) != 0) {
                continue;
            }
            patches++;
            const ArchiveItem *item = archive_find_item(archive, f[f.size() - 2].c_str());
            std::string head;
            // The order matters: the item must exist before it is read, and a full header must be
            // there before the magic is compared and the numbers below are taken from it.
            if (!item || !read_item_head(archive, item, kPatchHeaderSize, &head) ||
                memcmp(head.data(), kPatchMagic, sizeof kPatchMagic) != 0) {
                problems.push_back(path + ": the patch " + f[f.size() - 2] +
                                   " is missing or damaged");
                continue;
            }
            const unsigned char *h = reinterpret_cast<const unsigned char *>(head.data());
            // Big-endian numbers from the header: the old file's length in bytes 8 to 11 and its
            // CRC in 12 to 15. Bytes 00 00 10 00 give a length of 4096.
            uint32_t length = read_be32(h + 8), crc = read_be32(h + 12);
            std::vector<uint8_t> data;
            // Goes from cheap to costly and stops at the first fault, so a file is read only when
            // its size already fits, and gives one problem at most.
            if (stat(full.c_str(), &st) != 0) {
                problems.push_back(full + ": " + strerror(errno) + "; the update patches it");
            } else if (!S_ISREG(st.st_mode)) {
                problems.push_back(full + ": not a regular file; the update patches it");
            } else if (!inside_installation(root, target)) {
                problems.push_back(full + ": leads outside the installation");
            } else if (static_cast<uint64_t>(st.st_size) != length) {
                problems.push_back(full + ": " + std::to_string(st.st_size) +
                                   " bytes; the patch expects " + std::to_string(length));
            } else if (!read_whole_file(full, &data, &error)) {
                problems.push_back(error);
            } else if (crc32_bzip2(data.data(), data.size()) != crc) {
                problems.push_back(full + ": the CRC differs from the one the patch expects");
            }
        } else if ((line.keyword == "add" || line.keyword == "add-if") && !f.empty()) {
            if (line.keyword == "add-if" && access((root + "/" + f[0]).c_str(), F_OK) != 0) {
                continue;
            }
            adds++;
            // Both checks run, so one line can report a missing item and a blocked path.
            if (!archive_find_item(archive, target.c_str())) {
                problems.push_back(path + ": the item " + target + " is missing");
            }
            std::string why = in_the_way(root, target);
            if (!why.empty()) {
                problems.push_back(why);
            }
        } else if (line.keyword == "remove" && !f.empty()) {
            removals++;
            // lstat looks at the link itself, since a link is removed and not what it leads to. An
            // entry that is already gone is no problem.
            if (lstat(full.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
                problems.push_back(full + ": not a file, where the update removes one");
            }
        } else if (line.keyword == "rmdir" && !f.empty()) {
            removals++;
            if (stat(full.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
                problems.push_back(full + ": not a directory, where the update removes one");
            }
        }
    }
    archive_close(archive);
    for (const std::string &p : problems) {
        fprintf(stderr, "upk: %s\n", p.c_str());
    }
    if (!problems.empty()) {
        return fail(path + " does not apply to " + root + ": " + std::to_string(problems.size()) +
                    (problems.size() == 1 ? " problem" : " problems"));
    }
    // Reached only without problems, so the counts, raised before each check, are also the numbers
    // that passed.
    printf("%s applies to %s: %zu patched files match, %zu additions and %zu removals have their "
           "way clear\n",
           path.c_str(), root.c_str(), patches, adds, removals);
    return 0;
}
