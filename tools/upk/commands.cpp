#include "commands.h"
#include "file_io.h"
#include "item_paths.h"

#include "archive/product_info.h"
#include "archive/reader.h"
#include "archive/signature.h"
#include "archive/update_archive.h"
#include "archive/writer.h"
#include "byte_order.h"
#include "patch/make_patch.h"
#include "status.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{

std::string strip_dot_slash(std::string path)
{
    while (path.rfind("./", 0) == 0)
        path.erase(0, 2);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// The files under a directory, sorted, relative to the current directory.
bool expand_directory(const std::string &dir, const fs::path &skip, std::vector<std::string> *out,
                      std::string *error)
{
    std::error_code ec;
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(dir.empty() ? "." : dir, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            continue;
        // The output itself, left by an earlier run, is not packed into the new archive.
        if (resolved_path(it->path()) == skip)
            continue;
        found.push_back(strip_dot_slash(it->path().string()));
    }
    if (ec) {
        *error = dir + ": " + ec.message();
        return false;
    }
    std::sort(found.begin(), found.end());
    out->insert(out->end(), found.begin(), found.end());
    return true;
}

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

void print_blocks(FILE *file, uint32_t offset, uint32_t count)
{
    printf("Additional blocks: %u\n", count);
    if (fseeko(file, offset, SEEK_SET) != 0)
        return;
    for (uint32_t i = 0; i < count; i++) {
        off_t start = ftello(file);
        unsigned char header[kBlockHeaderSize];
        if (start < 0 || fread(header, 1, sizeof header, file) != sizeof header) {
            printf("  (unreadable)\n");
            return;
        }
        uint32_t length = read_be32(header), id = read_be32(header + 4);
        printf("  block %u: identifier %u%s, %u bytes\n", i + 1, id,
               id == kProductInfoBlockId ? " (product information)" : "", length);
        if (length < kBlockHeaderSize || fseeko(file, start + off_t(length), SEEK_SET) != 0)
            return;
    }
}

} // namespace

int sign_with_key_files(const std::string &in, const std::string &out,
                        const std::vector<std::string> &key_files)
{
    if (key_files.empty())
        return fail("no secret key given (--key SECRET)");
    // Loaded in place and wiped on every way out, so that no copy of a
    // secret key outlives the signing.
    std::vector<SecretKey> keys(key_files.size());
    std::string reason;
    int rv = 0;
    for (size_t i = 0; i < key_files.size() && rv == 0; i++)
        rv = load_secret_key(key_files[i].c_str(), &keys[i], &reason);
    if (rv == 0 && archive_sign(in.c_str(), out.c_str(), keys.data(), keys.size(), &reason) != 0) {
        reason = "cannot sign " + in + ": " + reason;
        rv = -1;
    }
    sodium_memzero(keys.data(), keys.size() * sizeof(SecretKey));
    return rv == 0 ? 0 : fail(reason);
}

int run_create(const CommandLine &cl)
{
    std::string channel, version, error;
    if (!product_info_options(cl, &channel, &version, true, &error))
        return fail(error);
    fs::path out = resolved_path(cl.positional[0]);
    if (const std::string *dir = cl.value("-C")) {
        if (chdir(dir->c_str()) != 0)
            return fail(*dir + ": " + strerror(errno));
    }
    std::vector<std::string> files;
    for (size_t i = 1; i < cl.positional.size(); i++) {
        std::string path = strip_dot_slash(cl.positional[i]);
        struct stat st;
        if (path != "." && lstat(path.c_str(), &st) != 0)
            return fail(path + ": " + strerror(errno));
        if (path == "." || S_ISDIR(st.st_mode)) {
            if (!expand_directory(path == "." ? "" : path, out, &files, &error))
                return fail(error);
        } else {
            files.push_back(path);
        }
    }
    for (const std::string &f : files) {
        std::string problem = item_path_problem(f);
        if (!problem.empty())
            return fail(f + ": cannot be stored as an item name: " + problem);
    }
    if (files.empty())
        return fail("no files to store");
    std::vector<const char *> names;
    for (const std::string &f : files)
        names.push_back(f.c_str());
    ProductInfo info{channel.data(), version.data()};
    return archive_create(out.c_str(), names.data(), int(names.size()), &info) == 0 ? 0 : 1;
}

int run_list(const CommandLine &cl)
{
    ArchiveFile *archive = archive_open(cl.positional[0].c_str());
    if (!archive)
        return fail(cl.positional[0] + ": not a readable UPK archive");
    for (const ArchiveItem *item : sorted_items(archive))
        printf("%04o %10d %s\n", item->mode & 07777, item->length, item->name);
    archive_close(archive);
    return 0;
}

int run_info(const CommandLine &cl)
{
    const std::string &path = cl.positional[0];
    ArchiveFile *archive = archive_open(path.c_str());
    if (!archive)
        return fail(path + ": not a readable UPK archive");
    int has_signatures = 0, has_blocks = 0;
    uint32_t signature_count = 0, blocks_offset = 0, block_count = 0;
    if (archive_read_layout(archive->file, &has_signatures, &signature_count, &has_blocks,
                            &blocks_offset, &block_count) != 0) {
        archive_close(archive);
        return fail(path + ": the archive's layout cannot be read");
    }
    std::vector<const ArchiveItem *> items = sorted_items(archive);
    struct stat st;
    fstat(fileno(archive->file), &st);
    printf("Archive: %s\n", path.c_str());
    printf("Layout: %s\n", has_signatures ? "signed" : "plain");
    printf("File size: %lld bytes\n", static_cast<long long>(st.st_size));
    if (has_signatures) {
        SignedLayout layout;
        std::string reason;
        if (read_signed_layout(fileno(archive->file), &layout, &reason) != 0) {
            printf("Signatures: damaged layout (%s)\n", reason.c_str());
        } else {
            printf("Archive length: %llu bytes\n",
                   static_cast<unsigned long long>(layout.archive_length));
            printf("Signatures: %u\n", layout.signature_count);
            for (uint32_t i = 0; i < layout.signature_count; i++)
                printf("  signature %u: %s (%u), %u bytes\n", i + 1,
                       algorithm_name(layout.entries[i].algorithm), layout.entries[i].algorithm,
                       layout.entries[i].length);
        }
        if (has_blocks)
            print_blocks(archive->file, blocks_offset, block_count);
        else
            printf("Additional blocks: 0\n");
    }
    ProductInfo info{};
    if (archive_load_product_info(archive, &info) == 0) {
        printf("Channel: %s\n", info.channel_id);
        printf("Version: %s\n", info.product_version);
        product_info_free(&info);
    } else {
        printf("Product information: none\n");
    }
    unsigned char offset[4] = {};
    fseeko(archive->file, 4, SEEK_SET);
    if (fread(offset, 1, 4, archive->file) == 4)
        printf("Index offset: %u\n", read_be32(offset));
    printf("Items: %zu\n", items.size());
    archive_close(archive);
    return 0;
}

int run_extract(const CommandLine &cl)
{
    fs::path archive_path = fs::absolute(cl.positional[0]);
    std::string dir = cl.positional.size() > 1 ? cl.positional[1] : ".";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || chdir(dir.c_str()) != 0)
        return fail(dir + ": cannot enter the directory");
    if (!cl.has_flag("--decompress")) {
        if (archive_extract_all(archive_path.c_str()) != 0)
            return fail(cl.positional[0] + ": extraction failed");
        return 0;
    }
    UpdateArchive archive;
    int rv = archive.Open(archive_path.c_str());
    if (rv != OK)
        return fail(cl.positional[0] + ": not a readable UPK archive (" + std::to_string(rv) + ")");
    std::vector<std::string> names;
    for (const ArchiveItem *item : sorted_items(archive.Archive()))
        names.push_back(item->name);
    for (const std::string &name : names) {
        std::string problem = item_path_problem(name);
        if (!problem.empty())
            return fail(name + ": not extracted: " + problem);
        fs::path parent = fs::path(name).parent_path();
        if (!parent.empty())
            fs::create_directories(parent, ec);
        rv = archive.ExtractToPath(name.c_str(), name.c_str());
        if (rv != OK)
            return fail(name + ": cannot be decompressed (status " + std::to_string(rv) + ")");
    }
    return 0;
}

int run_refresh(const CommandLine &cl)
{
    std::string channel, version, error;
    if (!product_info_options(cl, &channel, &version, true, &error))
        return fail(error);
    ProductInfo info{channel.data(), version.data()};
    return archive_refresh_product_info(cl.positional[0].c_str(), &info) == 0 ? 0 : 1;
}

int run_check(const CommandLine &cl)
{
    const std::string *installed = cl.value("--installed");
    if (!installed)
        return fail("--installed V is needed");
    const std::string *channels = cl.value("--channels");
    UpdateArchive archive;
    if (archive.Open(cl.positional[0].c_str()) != OK)
        return fail(cl.positional[0] + ": not a readable UPK archive");
    int code = archive.CheckProductInfo(channels ? channels->c_str() : nullptr, installed->c_str());
    printf("%d %s\n", code, check_meaning(code));
    return code == OK ? 0 : 1;
}

int run_keygen(const CommandLine &cl)
{
    std::string reason;
    if (generate_key_pair(cl.positional[0].c_str(), cl.positional[1].c_str(), &reason) != 0)
        return fail(reason);
    std::vector<PublicKey> keys;
    if (load_public_keys(cl.positional[1].c_str(), &keys, &reason) == 0)
        printf("%s\n", public_key_hex(keys[0]).c_str());
    return 0;
}

int run_sign(const CommandLine &cl)
{
    auto it = cl.values.find("--key");
    std::vector<std::string> keys;
    if (it != cl.values.end())
        keys = it->second;
    return sign_with_key_files(cl.positional[0], cl.positional[1], keys);
}

int run_verify(const CommandLine &cl)
{
    auto it = cl.values.find("--keys");
    if (it == cl.values.end())
        return fail("no public key file given (--keys PUBLIC_KEYS)");
    std::vector<PublicKey> keys;
    for (const std::string &file : it->second) {
        std::vector<PublicKey> loaded;
        std::string reason;
        if (load_public_keys(file.c_str(), &loaded, &reason) != 0)
            return fail(reason);
        keys.insert(keys.end(), loaded.begin(), loaded.end());
    }
    std::string reason;
    const std::string &path = cl.positional[0];
    if (archive_verify_signatures_file(path.c_str(), keys.data(), keys.size(), &reason) != 0)
        return fail(path + ": verification failed: " + reason);
    printf("%s: signature verified\n", path.c_str());
    return 0;
}

int run_diff(const CommandLine &cl)
{
    std::vector<uint8_t> old_data, new_data, patch;
    std::string error;
    if (!read_whole_file(cl.positional[0], &old_data, &error) ||
        !read_whole_file(cl.positional[1], &new_data, &error))
        return fail(error);
    if (make_patch(old_data.data(), old_data.size(), new_data.data(), new_data.size(), patch) != 0)
        return fail("cannot make a patch: the files are too large or memory ran out");
    if (!write_file_atomically(cl.positional[2], patch.data(), patch.size(), &error))
        return fail(error);
    return 0;
}
