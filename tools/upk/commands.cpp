/*
 * Carries out the sub-commands of the archive tool: each run function takes the parsed command
 * line, does its work through the archive, signature and patch code, and turns the outcome into an
 * exit status. Commands that look inside an archive get it from open_archive and close it before
 * returning, on the failure paths too. Listing, information and extraction share sorted_items,
 * which hands out pointers used only while the archive is open. Extraction works from a descriptor
 * of the target directory and reaches each item one path component at a time. Helpers report
 * failure through an error string, and the run function passes it to fail.
 */
#include "commands.h"
#include "file_io.h"
#include "item_paths.h"
#include "keys.h"

#include "archive/product_info.h"
#include "archive/reader.h"
#include "archive/signature.h"
#include "archive/update_archive.h"
#include "archive/writer.h"
#include "byte_order.h"
#include "patch/make_patch.h"
#include "patch/patch.h"
#include "status.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

// Brings a path to the form used for item names: "././a/b//" becomes "a/b". The size test keeps a
// lone "/" from becoming empty, and "." passes unchanged, which run_create needs to recognise the
// current directory.
std::string strip_dot_slash(std::string path)
{
    while (path.rfind("./", 0) == 0) {
        path.erase(0, 2);
    }
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// The files under a directory, sorted, relative to the current directory.
bool expand_directory(const std::string &dir, const fs::path &skip, std::vector<std::string> *out,
                      std::string *error)
{
    std::error_code ec;
    std::vector<std::string> found;
    // An empty name stands for the current directory; its entries come back as "./x" and are
    // stripped to "x". Both the constructor and increment report through ec instead of throwing,
    // so a directory that cannot be read ends the loop and is reported below.
    for (auto it = fs::recursive_directory_iterator(dir.empty() ? "." : dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Directories are walked but not stored. The iterator does not descend into symbolic links
        // by default, so a link to a directory is kept as an entry of its own.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            continue;
        }
        // The output itself, left by an earlier run, is not packed into the new archive.
        if (resolved_path(it->path()) == skip) {
            continue;
        }
        found.push_back(strip_dot_slash(it->path().string()));
    }
    // On an error the partial list is dropped and the caller's list stays as it was.
    if (ec) {
        *error = dir + ": " + ec.message();
        return false;
    }
    // Directory order depends on the file system; sorting gives the same tree the same item order
    // everywhere. Only this directory's files are sorted, so the order of the command's arguments
    // is kept.
    std::sort(found.begin(), found.end());
    out->insert(out->end(), found.begin(), found.end());
    return true;
}

// The context that archive_for_each_item passes through its void pointer to collect_item.
struct ItemList {
    std::vector<const ArchiveItem *> items;
};

int collect_item(ArchiveFile *, const ArchiveItem *item, void *context)
{
    static_cast<ItemList *>(context)->items.push_back(item);
    return 0;
}

// Items in file order (the order the writer laid them down).
std::vector<const ArchiveItem *> sorted_items(ArchiveFile *archive)
{
    ItemList list;
    archive_for_each_item(archive, collect_item, &list);
    // Items can share an offset, an empty one and its neighbour for instance; the stable sort
    // leaves those in the order in which they were enumerated.
    std::stable_sort(
        list.items.begin(), list.items.end(),
        [](const ArchiveItem *a, const ArchiveItem *b) { return a->offset < b->offset; });
    return list.items;
}

const char *algorithm_name(uint32_t algorithm)
{
    return algorithm == kSignatureAlgorithmEd25519ph ? "Ed25519ph" : "unknown algorithm";
}

const char *check_meaning(int code)
{
    switch (code) {
    case OK:
        return "accepted";
    case NO_ARCHIVE_ERROR:
        return "no archive is open";
    case NO_PRODUCT_INFO_ERROR:
        return "the archive has no readable product information";
    case CHANNEL_MISMATCH_ERROR:
        return "the archive's channel is not accepted";
    case VERSION_DOWNGRADE_ERROR:
        return "the archive's version is older than the installed version";
    default:
        return "unexpected result";
    }
}

// Follows the chain of blocks from the given offset. The count comes from the archive, so each
// step is checked and the walk stops at the first block that cannot be read or passed.
void print_blocks(FILE *file, uint32_t offset, uint32_t count)
{
    printf("Additional blocks: %u\n", count);
    if (fseeko(file, offset, SEEK_SET) != 0) {
        return;
    }
    for (uint32_t i = 0; i < count; i++) {
        off_t start = ftello(file);
        unsigned char header[kBlockHeaderSize];
        if (start < 0 || fread(header, 1, sizeof header, file) != sizeof header) {
            printf("  (unreadable)\n");
            return;
        }
        // Both header fields are big-endian: the length in the first four bytes, the identifier in
        // the next four.
        uint32_t length = read_be32(header), id = read_be32(header + 4);
        printf("  block %u: identifier %u%s, %u bytes\n", i + 1, id,
               id == kProductInfoBlockId ? " (product information)" : "", length);
        // The length includes the header and is counted from the block's start: a block at 100
        // with length 24 puts the next one at 124. A smaller length than the header would lead
        // back into this block, and 0 would print it again for the rest of the count. Seeking past
        // the end succeeds, so a length that is too large shows up as a short read in the next
        // round.
        if (length < kBlockHeaderSize ||
            fseeko(file, start + static_cast<off_t>(length), SEEK_SET) != 0) {
            return;
        }
    }
}

} // namespace

int run_create(const CommandLine &cl)
{
    std::string channel, version, error;
    if (!product_info_options(cl, &channel, &version, true, &error)) {
        return usage_fail(error);
    }
    // Resolved before -C takes effect: afterwards a relative output name would be looked up under
    // the new directory. expand_directory also compares entries with this path to leave the output
    // out.
    fs::path out = resolved_path(cl.positional[0]);
    if (const std::string *dir = cl.value("-C")) {
        if (chdir(dir->c_str()) != 0) {
            return fail(*dir + ": " + strerror(errno));
        }
    }
    std::vector<std::string> files;
    for (size_t i = 1; i < cl.positional.size(); i++) {
        std::string path = strip_dot_slash(cl.positional[i]);
        struct stat st;
        // lstat looks at a symbolic link itself, so a link to a directory is listed as one item
        // and not expanded. For "." the call is skipped and st stays unset, which is why the next
        // condition tests for "." before it looks at st.
        if (path != "." && lstat(path.c_str(), &st) != 0) {
            return fail(path + ": " + strerror(errno));
        }
        if (path == "." || S_ISDIR(st.st_mode)) {
            if (!expand_directory(path == "." ? "" : path, out, &files, &error)) {
                return fail(error);
            }
        } else {
            files.push_back(path);
        }
    }
    // All names are checked before archive_create runs, so one unusable name stops the command
    // before anything is written.
    for (const std::string &f : files) {
        std::string problem = item_path_problem(f);
        if (!problem.empty()) {
            return fail(f + ": cannot be stored as an item name: " + problem);
        }
    }
    // Reached when the arguments are directories without any files in them.
    if (files.empty()) {
        return fail("no files to store");
    }
    // These pointers refer into the strings of files, which must not be changed or resized until
    // archive_create has returned.
    std::vector<const char *> names;
    for (const std::string &f : files) {
        names.push_back(f.c_str());
    }
    // The fields point into the local strings, so this one is not given to product_info_free,
    // unlike the one that run_info loads.
    ProductInfo info{channel.data(), version.data()};
    return archive_create(out.c_str(), names.data(), static_cast<int>(names.size()), &info) == 0
               ? 0
               : 1;
}

int run_list(const CommandLine &cl)
{
    std::string error;
    ArchiveFile *archive = open_archive(cl.positional[0], &error);
    if (!archive) {
        return fail(error);
    }
    for (const ArchiveItem *item : sorted_items(archive)) {
        // The mask drops the file type bits: a mode of 0100644 is printed as 0644.
        printf("%04o %10d %s\n", item->mode & 07777, item->length, item->name);
    }
    archive_close(archive);
    return 0;
}

int run_info(const CommandLine &cl)
{
    const std::string &path = cl.positional[0];
    std::string error;
    ArchiveFile *archive = open_archive(path, &error);
    if (!archive) {
        return fail(error);
    }
    int has_signatures = 0, has_blocks = 0;
    uint32_t signature_count = 0, blocks_offset = 0, block_count = 0;
    // Read before anything is printed, because the answer decides which of the sections below
    // apply.
    if (archive_read_layout(archive->file, &has_signatures, &signature_count, &has_blocks,
                            &blocks_offset, &block_count) != 0) {
        archive_close(archive);
        return fail(path + ": the archive's layout cannot be read");
    }
    std::vector<const ArchiveItem *> items = sorted_items(archive);
    struct stat st;
    fstat(fileno(archive->file), &st);
    printf("Archive: %s\n", path.c_str());
    // A signed layout with a count of zero has room for signatures but holds none, so it is told
    // apart from the plain layout.
    if (!has_signatures) {
        printf("Layout: plain (no room for signatures; not signed)\n");
    } else if (signature_count == 0) {
        printf("Layout: signed layout, but not signed (upk sign)\n");
    } else {
        printf("Layout: signed\n");
    }
    printf("File size: %lld bytes\n", static_cast<long long>(st.st_size));
    if (has_signatures) {
        SignedLayout layout;
        std::string reason;
        // A damaged signature section is printed as a finding and does not end the command; the
        // blocks, product information and items still follow.
        if (read_signed_layout(fileno(archive->file), &layout, &reason) != 0) {
            printf("Signatures: damaged layout (%s)\n", reason.c_str());
        } else {
            printf("Archive length: %llu bytes\n",
                   static_cast<unsigned long long>(layout.archive_length));
            if (layout.signature_count == 0) {
                printf("Signatures: none\n");
            } else {
                printf("Signatures: %u\n", layout.signature_count);
            }
            for (uint32_t i = 0; i < layout.signature_count; i++) {
                printf("  signature %u: %s (%u), %u bytes\n", i + 1,
                       algorithm_name(layout.entries[i].algorithm), layout.entries[i].algorithm,
                       layout.entries[i].length);
            }
        }
        if (has_blocks) {
            print_blocks(archive->file, blocks_offset, block_count);
        } else {
            printf("Additional blocks: 0\n");
        }
    }
    ProductInfo info{};
    if (archive_load_product_info(archive, &info) == 0) {
        // Product information counts as absent only when both strings are empty, the same test as
        // in run_check. With just one of them set, both lines are printed and one is blank.
        if (!*info.channel_id && !*info.product_version) {
            printf("Product information: none (empty channel and version)\n");
        } else {
            printf("Channel: %s\n", info.channel_id);
            printf("Version: %s\n", info.product_version);
        }
        product_info_free(&info);
    } else {
        printf("Product information: none\n");
    }
    // Bytes 4 to 7 of the file hold the index offset, big-endian: 00 00 01 00 gives 256. Earlier
    // reads have moved the stream, hence the seek. If the read is short, the line is left out.
    unsigned char offset[4] = {};
    fseeko(archive->file, 4, SEEK_SET);
    if (fread(offset, 1, 4, archive->file) == 4) {
        printf("Index offset: %u\n", read_be32(offset));
    }
    printf("Items: %zu\n", items.size());
    archive_close(archive);
    return 0;
}

namespace
{

// Opens the directory for an item below `root`, creating what is missing;
// an entry in the way that is not a directory, a symbolic link above all,
// is never followed. The open directory, or -1 with a message.
int open_item_parent(int root, const std::string &dir_name, const std::string &name,
                     std::string *error)
{
    // For "a/b/c.txt" this is "a/b": "a" is opened below root, then "b" below "a", and the
    // descriptor of "b" is returned. For a plain "c.txt" it is empty and the loop does not run.
    std::string parent = fs::path(name).parent_path().string();
    // Working on a duplicate lets the caller close the result in every case while root stays open
    // for the next item.
    int fd = dup(root);
    std::string done = dir_name;
    // A failed step leaves fd negative, which ends the loop and becomes the return value.
    for (size_t start = 0; fd >= 0 && start < parent.size();) {
        size_t slash = parent.find('/', start);
        std::string part =
            parent.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // In "a/b" the first round takes "a" and moves start to 2; the second finds no slash,
        // takes "b" and sets start to the size, 3.
        start = slash == std::string::npos ? parent.size() : slash + 1;
        done += "/" + part;
        int next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // A missing directory is made and then opened with the same flags, so a link put there in
        // between is refused as well. If mkdirat fails, it is its errno that is reported.
        if (next < 0 && errno == ENOENT && mkdirat(fd, part.c_str(), 0755) == 0) {
            next = openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        // The message is built before close, which could overwrite errno.
        if (next < 0) {
            *error = done + ": " +
                     (errno == ELOOP || errno == ENOTDIR
                          ? "not a directory but in the way of " + name + " (not followed)"
                          : std::string(strerror(errno)));
        }
        // Only the deepest directory stays open, so deep paths do not use up descriptors.
        close(fd);
        fd = next;
    }
    return fd;
}

// Repeats write until everything is out, since one call may take less than it was given: if 60 of
// 100 bytes go out, the next call sends 40 from offset 60. On false, the callers read the reason
// from errno.
bool write_all_fd(int fd, const char *data, size_t size)
{
    for (size_t done = 0; done < size;) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Writes one item below the directory `root`: whatever stands at its name
// is replaced, and the new file is made anew (tar's way), so that no link
// already there sends the bytes elsewhere.
bool extract_item(ArchiveFile *archive, const ArchiveItem *item, int root,
                  const std::string &dir_name, bool decompress, std::string *error)
{
    std::string name = item->name;
    std::string target = dir_name + "/" + name;
    // The name is expected to have gone through item_path_problem, as run_extract does before each
    // call.
    int parent = open_item_parent(root, dir_name, name, error);
    if (parent < 0) {
        return false;
    }
    std::string leaf = fs::path(name).filename().string();
    // Nothing at the name is the normal case. A directory there is not removed, because unlinkat
    // is called without AT_REMOVEDIR; the item then fails with an error.
    if (unlinkat(parent, leaf.c_str(), 0) != 0 && errno != ENOENT) {
        *error = target + ": " + strerror(errno);
        close(parent);
        return false;
    }
    // O_EXCL makes the call fail if something has appeared at the name since the unlink. The
    // process's umask still applies to the mode: 0666 under a umask of 022 gives 0644.
    int fd = openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(item->mode & kItemPermissionBits));
    close(parent);
    if (fd < 0) {
        *error = target + ": " + strerror(errno);
        return false;
    }
    // Set only when writing to the target fails; it lets the messages at the end tell a full disk
    // from a bad archive.
    int write_errno = 0;
    int rv = 0;
    if (decompress) {
        rv = decompress_archive_item(archive, item, [&](const char *data, size_t size) {
            if (write_all_fd(fd, data, size)) {
                return 0;
            }
            write_errno = errno;
            return -1;
        });
    } else {
        std::vector<char> buffer(1 << 16);
        for (uint32_t offset = 0; rv == 0;) {
            int got = archive_read_item(archive, item, offset, buffer.data(), buffer.size());
            // A read of zero bytes is the proper end only at the item's full length. With full
            // reads, 100000 bytes arrive as 65536 and 34464, and the third read returns 0 at
            // offset 100000. A zero any earlier becomes READ_ERROR, and an item of length 0 ends
            // at once as an empty file.
            if (got == 0 && static_cast<int64_t>(offset) == item->length) {
                break;
            }
            if (got <= 0) {
                rv = READ_ERROR;
            } else if (!write_all_fd(fd, buffer.data(), static_cast<size_t>(got))) {
                write_errno = errno;
                rv = -1;
            }
            // A negative result must not be converted to unsigned and added to the offset.
            offset += static_cast<uint32_t>(std::max(got, 0));
        }
    }
    // Some file systems report a failed write only at close, so its result counts too, but it does
    // not replace an earlier error.
    if (close(fd) != 0 && rv == 0) {
        write_errno = errno;
        rv = -1;
    }
    if (rv == 0) {
        return true;
    }
    // The checks run from the most specific cause down: the target's own errno, then a
    // decompression status, then trouble reading the archive.
    if (write_errno) {
        *error = target + ": " + strerror(write_errno);
    } else if (decompress && rv != READ_ERROR) {
        *error = name + ": cannot be decompressed (status " + std::to_string(rv) + ")";
    } else {
        *error = name + ": the archive is cut short or unreadable here";
    }
    return false;
}

} // namespace

int run_extract(const CommandLine &cl)
{
    std::string error;
    ArchiveFile *archive = open_archive(cl.positional[0], &error);
    if (!archive) {
        return fail(error);
    }
    std::string dir = cl.positional.size() > 1 ? cl.positional[1] : ".";
    std::error_code ec;
    // An existing directory is no error here. A failure is kept in ec and reported only if the
    // open below fails too, where it is preferred to errno because it came first.
    fs::create_directories(dir, ec);
    int root = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        archive_close(archive);
        return fail(dir + ": " + (ec ? ec.message() : std::string(strerror(errno))));
    }
    int rv = 0;
    // Items are written in file order and the first failure ends the run; those already written
    // stay.
    for (const ArchiveItem *item : sorted_items(archive)) {
        std::string problem = item_path_problem(item->name);
        if (!problem.empty()) {
            rv = fail(std::string(item->name) + ": not extracted: " + problem);
            break;
        }
        if (!extract_item(archive, item, root, dir, cl.has_flag("--decompress"), &error)) {
            rv = fail(error);
            break;
        }
    }
    close(root);
    archive_close(archive);
    return rv;
}

int run_refresh(const CommandLine &cl)
{
    std::string channel, version, error;
    if (!product_info_options(cl, &channel, &version, true, &error)) {
        return usage_fail(error);
    }
    const std::string &path = cl.positional[0];
    // What the refresh itself would report without naming the file is
    // checked first.
    ArchiveFile *archive = open_archive(path, &error);
    if (!archive) {
        return fail(error);
    }
    int has_signatures = 0;
    uint32_t signature_count = 0;
    int layout = archive_read_layout(archive->file, &has_signatures, &signature_count, nullptr,
                                     nullptr, nullptr);
    // Closed here because the later steps open the file again by its path.
    archive_close(archive);
    if (layout != 0) {
        return fail(path + ": the archive's layout cannot be read");
    }
    if (has_signatures && signature_count > 0) {
        return fail(path + ": signed, and its signatures cover the product information; refresh "
                           "the unsigned archive, then sign it again");
    }
    // Opened only to learn whether the file can be written, with an errno for the message; without
    // O_TRUNC the content is left alone.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return fail(path + ": " + strerror(errno));
    }
    close(fd);
    ProductInfo info{channel.data(), version.data()};
    if (archive_refresh_product_info(path.c_str(), &info) != 0) {
        return fail(path + ": the product information is not replaced");
    }
    return 0;
}

int run_check(const CommandLine &cl)
{
    const std::string *installed = cl.value("--installed");
    if (!installed) {
        return usage_fail("--installed V is needed");
    }
    const std::string *channels = cl.value("--channels");
    std::string error;
    ArchiveFile *probe = open_archive(cl.positional[0], &error);
    if (!probe) {
        return fail(error);
    }
    // Starts zeroed, so the pointer test below tells whether there is anything to free. This first
    // look at the archive only chooses the wording of the result and does not affect the verdict.
    ProductInfo info{};
    bool none =
        archive_load_product_info(probe, &info) == 0 && !*info.channel_id && !*info.product_version;
    if (info.channel_id) {
        product_info_free(&info);
    }
    archive_close(probe);
    UpdateArchive archive;
    if (archive.Open(cl.positional[0].c_str()) != OK) {
        return fail(cl.positional[0] + ": not a readable UPK archive");
    }
    // Without --channels a null pointer is passed on.
    int code = archive.CheckProductInfo(channels ? channels->c_str() : nullptr, installed->c_str());
    // The number is printed first, then its meaning. Missing product information replaces the text
    // only if the check did not accept the archive.
    printf("%d %s\n", code,
           none && code != OK ? "the archive carries no product information (made without "
                                "--channel and --version)"
                              : check_meaning(code));
    return code == OK ? 0 : 1;
}

int run_keygen(const CommandLine &cl)
{
    std::string reason;
    if (generate_key_pair(cl.positional[0].c_str(), cl.positional[1].c_str(), &reason) != 0) {
        return fail(reason);
    }
    std::vector<PublicKey> keys;
    // The public key is read back from the file just written, so what is printed is what the file
    // holds.
    if (load_public_keys(cl.positional[1].c_str(), &keys, &reason) == 0) {
        printf("%s\nfingerprint %s\n", public_key_hex(keys[0]).c_str(),
               key_fingerprint(keys[0]).c_str());
    }
    return 0;
}

int run_sign(const CommandLine &cl)
{
    auto it = cl.values.find("--key");
    if (it == cl.values.end()) {
        return usage_fail("no secret key given (--key SECRET)");
    }
    const std::string &in = cl.positional[0], &out = cl.positional[1];
    SigningKeys keys;
    std::string error;
    if (!keys.Load(it->second, &error)) {
        return fail(error);
    }
    // Opened and closed at once, so that an unreadable input or one that is no archive gets the
    // same message as in the other commands; archive_sign then works from the path.
    ArchiveFile *archive = open_archive(in, &error);
    if (!archive) {
        return fail(error);
    }
    archive_close(archive);
    if (archive_sign(in.c_str(), out.c_str(), keys.data(), keys.size(), &error) != 0) {
        return fail("cannot sign " + in + ": " + error);
    }
    return 0;
}

int run_verify(const CommandLine &cl)
{
    auto it = cl.values.find("--keys");
    if (it == cl.values.end()) {
        return usage_fail("no public key file given (--keys PUBLIC_KEYS)");
    }
    std::vector<PublicKey> keys;
    std::vector<std::string> key_files;
    for (const std::string &file : it->second) {
        std::vector<PublicKey> loaded;
        std::string reason;
        if (load_public_keys(file.c_str(), &loaded, &reason) != 0) {
            return fail(reason);
        }
        keys.insert(keys.end(), loaded.begin(), loaded.end());
        // Keeps key_files parallel to keys, with the file's name once for each of its keys: two
        // keys from A and one from B give A, A, B. The final message indexes both with the same
        // number.
        key_files.insert(key_files.end(), loaded.size(), file);
    }
    std::string reason;
    const std::string &path = cl.positional[0];
    if (!check_readable(path, &reason)) {
        return fail(reason);
    }
    if (archive_verify_signatures_file(path.c_str(), keys.data(), keys.size(), &reason) != 0) {
        return fail(path + ": verification failed: " + reason);
    }
    // One pass found that some key verifies; with several, name the first.
    size_t matched = 0;
    // Each key is tried alone, except the last: with three keys, if 0 and 1 fail, 2 is named
    // without another pass, since the check above has shown that one of them verifies. A single
    // key skips the loop.
    while (keys.size() > 1 && matched + 1 < keys.size() &&
           archive_verify_signatures_file(path.c_str(), &keys[matched], 1) != 0) {
        matched++;
    }
    printf("%s: signature verified with key %s (%s)\n", path.c_str(),
           key_fingerprint(keys[matched]).c_str(), key_files[matched].c_str());
    return 0;
}

int run_diff(const CommandLine &cl)
{
    std::vector<uint8_t> old_data, new_data, patch;
    std::string error;
    if (!read_whole_file(cl.positional[0], &old_data, &error) ||
        !read_whole_file(cl.positional[1], &new_data, &error)) {
        return fail(error);
    }
    // The patch is built in memory before the output path is touched, so a failure here leaves
    // that path alone.
    if (make_patch(old_data.data(), old_data.size(), new_data.data(), new_data.size(), patch) !=
        0) {
        return fail("cannot make a patch: the files are too large or memory ran out");
    }
    if (!write_file_atomically(cl.positional[2], patch.data(), patch.size(), &error)) {
        return fail(error);
    }
    return 0;
}

int run_patch(const CommandLine &cl)
{
    const std::string &old_path = cl.positional[0], &patch_path = cl.positional[1],
                      &new_path = cl.positional[2];
    std::vector<uint8_t> old_data;
    std::string error;
    if (!read_whole_file(old_path, &old_data, &error) || !check_readable(patch_path, &error)) {
        return fail(error);
    }
    FILE *patch = fopen(patch_path.c_str(), "rbe");
    if (!patch) {
        return fail(patch_path + ": " + strerror(errno));
    }
    // The first three bytes only serve to choose a better message if the header is refused. The
    // rewind is needed because the header is read from the start of the file.
    char magic[3] = {};
    bool bzip2 = fread(magic, 1, 3, patch) == 3 && memcmp(magic, "BZh", 3) == 0;
    rewind(patch);
    PatchHeader header;
    int rv = read_patch_header(patch, &header);
    if (rv != OK) {
        fclose(patch);
        return fail(patch_path + (bzip2 ? ": compressed with bzip2; decompress it first (upk "
                                          "extract --decompress, or bzip2 -d)"
                                        : ": not an UPDIFF10 patch, or cut short"));
    }
    // The length is compared first, which spares the CRC for a file of the wrong size. It must
    // match before apply_patch, which receives the old data as a bare pointer and has only the
    // header to tell its size.
    if (old_data.size() != header.source_length ||
        crc32_bzip2(old_data.data(), old_data.size()) != header.source_crc32) {
        fclose(patch);
        return fail(old_path + ": not the file this patch applies to (" +
                    (old_data.size() != header.source_length
                         ? std::to_string(old_data.size()) + " bytes, the patch expects " +
                               std::to_string(header.source_length)
                         : std::string("its CRC differs")) +
                    ")");
    }
    struct stat st;
    if (stat(old_path.c_str(), &st) != 0) {
        // The old file may have gone since it was read; the new one then gets plain 0644.
        st.st_mode = 0644;
    }
    PendingFile out(new_path.c_str());
    FILE *stream = out.stream();
    if (!stream) {
        fclose(patch);
        return fail(new_path + ": " + strerror(errno));
    }
    rv = apply_patch(&header, patch, old_data.data(), stream);
    fclose(patch);
    // The permissions of the old file are set before Commit, so they are in place once the file
    // has its final name. Any status other than OK skips both calls, and a damaged patch is never
    // committed.
    if (rv == WRITE_ERROR ||
        (rv == OK && (fchmod(out.fd(), st.st_mode & 0777) != 0 || !out.Commit()))) {
        return fail(new_path + ": " + strerror(errno));
    }
    if (rv != OK) {
        return fail(patch_path + ": damaged patch (status " + std::to_string(rv) + ")");
    }
    return 0;
}
