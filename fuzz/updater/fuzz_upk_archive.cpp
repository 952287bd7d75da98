// Opens arbitrary bytes as an update archive and holds the reader to what it
// claims, aborting where it does not:
// - the walk visits every entry of the index, and each name finds the first
//   entry of that name in index order;
// - an item gives exactly its stored bytes, the input's at its offset, of its
//   stated length when the file holds them, and nothing past them;
// - decompressing an item gives what libbz2 makes of those bytes, and fails
//   where libbz2 fails;
// - a raw extraction that succeeds has refused no name, and leaves each item's
//   stored bytes under its name, without set-ID or sticky bits.
// It also locates the signature and additional-block sections.
#include <algorithm>
#include <bzlib.h>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "archive/reader.h"
#include "archive/update_archive.h"
#include "byte_order.h"
#include "memory_file.h"
#include "status.h"

namespace
{

// The raw extraction writes relative to the current directory: it runs in a
// scratch directory that is emptied after every input and removed at exit.
char g_scratch[] = "/tmp/fuzz-upk-archive-XXXXXX";

const char *scratch_dir()
{
    static bool made = [] {
        if (!mkdtemp(g_scratch)) {
            abort();
        }
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(g_scratch, ec);
        });
        return true;
    }();
    (void)made;
    return g_scratch;
}

void empty_scratch()
{
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(scratch_dir(), ec)) {
        std::filesystem::remove_all(entry.path(), ec);
    }
}

struct Entry {
    std::string name;
    uint32_t offset;
    int32_t length;
    uint32_t mode;

    auto operator<=>(const Entry &) const = default;
};

// The index as the format lays it out, read here straight from the input:
// entries of offset, length and mode, each followed by its NUL-terminated
// name; an unterminated name at the end is no entry. Only used once the
// reader has opened the archive, so the index is known to lie in the input.
std::vector<Entry> index_entries(const uint8_t *data, size_t size)
{
    const uint32_t index_offset = read_be32(data + 4);
    const uint32_t index_length = read_be32(data + index_offset);
    if (static_cast<uint64_t>(index_offset) + 4 + index_length > size) {
        abort();
    }
    std::vector<Entry> entries;
    const uint8_t *at = data + index_offset + 4;
    const uint8_t *end = at + index_length;
    while (static_cast<size_t>(end - at) > kIndexEntryFixedSize) {
        const char *name = reinterpret_cast<const char *>(at + kIndexEntryFixedSize);
        const void *nul =
            memchr(name, '\0', static_cast<size_t>(end - (at + kIndexEntryFixedSize)));
        if (!nul) {
            break;
        }
        entries.push_back(
            {name, read_be32(at), static_cast<int32_t>(read_be32(at + 4)), read_be32(at + 8)});
        at += kIndexEntryFixedSize + entries.back().name.size() + 1;
    }
    return entries;
}

Entry entry_of(const ArchiveItem *item)
{
    return {item->name, item->offset, item->length, item->mode};
}

// Whether the input holds every stored byte of the entry (an empty one has
// none, wherever it claims to start).
bool stored_whole(const Entry &e, size_t size)
{
    return e.length == 0 ||
           (e.length > 0 &&
            static_cast<uint64_t>(e.offset) + static_cast<uint64_t>(e.length) <= size);
}

// Reads the item in small pieces: each piece must be the input's bytes at
// that place inside the item, and the whole item when the input holds it.
// At its end a read gives 0, past it -1.
void check_stored_bytes(ArchiveFile *archive, const ArchiveItem *item, const uint8_t *data,
                        size_t size)
{
    if (item->length < 0) {
        char byte;
        if (archive_read_item(archive, item, 0, &byte, 1) != -1) {
            abort();
        }
        return;
    }
    char buffer[97];
    uint32_t offset = 0;
    for (;;) {
        const int got = archive_read_item(archive, item, offset, buffer, sizeof(buffer));
        if (got <= 0) {
            break;
        }
        const uint64_t at = static_cast<uint64_t>(item->offset) + offset;
        if (static_cast<size_t>(got) > sizeof(buffer) ||
            static_cast<int64_t>(offset) + got > item->length ||
            at + static_cast<uint64_t>(got) > size ||
            memcmp(buffer, data + at, static_cast<size_t>(got)) != 0) {
            abort();
        }
        offset += static_cast<uint32_t>(got);
    }
    if (stored_whole(entry_of(item), size) && static_cast<int64_t>(offset) != item->length) {
        abort();
    }
    const uint32_t length = static_cast<uint32_t>(item->length);
    if (archive_read_item(archive, item, length, buffer, sizeof(buffer)) != 0 ||
        archive_read_item(archive, item, length + 1, buffer, sizeof(buffer)) != -1) {
        abort();
    }
}

// What decompression writes, up to a limit: a run of bytes can make 46 MB a
// block.
constexpr size_t kOutputLimit = static_cast<size_t>(16) << 20;

struct Captured {
    std::string bytes;
    bool over_limit = false;
};

FILE *capture_stream(Captured *captured)
{
    cookie_io_functions_t io = {};
    io.write = [](void *cookie, const char *buffer, size_t size) -> ssize_t {
        auto *c = static_cast<Captured *>(cookie);
        if (c->bytes.size() + size > kOutputLimit) {
            c->over_limit = true;
        } else {
            c->bytes.append(buffer, size);
        }
        return static_cast<ssize_t>(size);
    };
    return fopencookie(captured, "w", io);
}

// libbz2 on the item's stored bytes, in one call.
int reference_decompress(const uint8_t *stored, uint32_t length, std::vector<char> &out,
                         unsigned *out_length)
{
    *out_length = static_cast<unsigned>(out.size());
    return BZ2_bzBuffToBuffDecompress(out.data(), out_length,
                                      const_cast<char *>(reinterpret_cast<const char *>(stored)),
                                      length, 0, 0);
}

void check_decompression(UpdateArchive &update, const Entry &first, const uint8_t *data,
                         size_t size)
{
    Captured captured;
    FILE *stream = capture_stream(&captured);
    if (!stream) {
        abort();
    }
    const int rv = update.ExtractToStream(first.name.c_str(), stream);
    fclose(stream);
    if (rv == ARCHIVE_MEMORY_ERROR) {
        return;
    }
    if (first.length < 0) {
        if (rv != READ_ERROR) {
            abort();
        }
        return;
    }
    if (first.length == 0) {
        if (rv != EMPTY_ERROR) {
            abort();
        }
        return;
    }
    if (!stored_whole(first, size)) {
        if (rv != READ_ERROR && rv != DECOMPRESS_ERROR && rv != OK) {
            abort();
        }
        return;
    }
    static std::vector<char> expected(kOutputLimit);
    unsigned expected_length;
    const int ref = reference_decompress(data + first.offset, static_cast<uint32_t>(first.length),
                                         expected, &expected_length);
    if (ref == BZ_OUTBUFF_FULL || ref == BZ_MEM_ERROR) {
        return;
    }
    if (ref == BZ_OK) {
        if (rv != OK || captured.over_limit || captured.bytes.size() != expected_length ||
            memcmp(captured.bytes.data(), expected.data(), expected_length) != 0) {
            abort();
        }
    } else if (rv != DECOMPRESS_ERROR) {
        abort();
    }
}

bool has_dot_dot(const std::string &name)
{
    return name == ".." || name.starts_with("../") || name.ends_with("/..") ||
           name.find("/../") != std::string::npos;
}

// The name without empty and "." components: names that reach the same file.
std::string canonical(const std::string &name)
{
    std::string path;
    size_t at = 0;
    while (at <= name.size()) {
        size_t slash = name.find('/', at);
        if (slash == std::string::npos) {
            slash = name.size();
        }
        const std::string part = name.substr(at, slash - at);
        if (!part.empty() && part != ".") {
            path += (path.empty() ? "" : "/") + part;
        }
        at = slash + 1;
    }
    return path;
}

void extract_all_in_scratch(const char *archive_path, const std::vector<Entry> *entries,
                            const uint8_t *data, size_t size)
{
    int cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cwd < 0 || chdir(scratch_dir()) != 0) {
        abort();
    }
    const int rv = archive_extract_all(archive_path);
    if (fchdir(cwd) != 0) {
        abort();
    }
    close(cwd);

    if (rv == 0 && entries) {
        std::map<std::string, int> files;
        for (const Entry &e : *entries) {
            files[canonical(e.name)]++;
        }
        for (const Entry &e : *entries) {
            if (e.name.starts_with('/') || has_dot_dot(e.name) || !stored_whole(e, size)) {
                abort();
            }
            const std::string path = std::string(scratch_dir()) + "/" + e.name;
            struct stat sb;
            if (lstat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode) ||
                (sb.st_mode & (S_ISUID | S_ISGID | S_ISVTX)) != 0) {
                abort();
            }
            // Where two names reach one file, the later one wrote it; a file
            // of mode 0 is readable back only by root.
            if (files[canonical(e.name)] != 1 || ((sb.st_mode & S_IRUSR) == 0 && geteuid() != 0)) {
                continue;
            }
            std::ifstream in(path, std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
            if (bytes.size() != static_cast<size_t>(e.length) ||
                (e.length > 0 && memcmp(bytes.data(), data + e.offset, bytes.size()) != 0)) {
                abort();
            }
        }
    }
    empty_scratch();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    MemoryFile input(data, size);
    if (!input.ok()) {
        return 0;
    }

    int has_signatures = 0, has_blocks = 0;
    uint32_t signature_count = 0, blocks_offset = 0, block_count = 0;
    archive_read_layout_file(input.path(), &has_signatures, &signature_count, &has_blocks,
                             &blocks_offset, &block_count);

    ArchiveFile *archive = archive_open(input.path());
    if (!archive) {
        extract_all_in_scratch(input.path(), nullptr, data, size);
        return 0;
    }
    const std::vector<Entry> entries = index_entries(data, size);

    std::vector<const ArchiveItem *> items;
    archive_for_each_item(
        archive,
        [](ArchiveFile *, const ArchiveItem *item, void *context) {
            static_cast<std::vector<const ArchiveItem *> *>(context)->push_back(item);
            return 0;
        },
        &items);
    std::vector<Entry> walked, sorted = entries;
    for (const ArchiveItem *item : items) {
        walked.push_back(entry_of(item));
        check_stored_bytes(archive, item, data, size);
    }
    std::sort(walked.begin(), walked.end());
    std::sort(sorted.begin(), sorted.end());
    if (walked != sorted) {
        abort();
    }

    std::map<std::string, Entry> first_of;
    for (const Entry &e : entries) {
        first_of.emplace(e.name, e);
    }
    for (const auto &[name, first] : first_of) {
        const ArchiveItem *item = archive_find_item(archive, name.c_str());
        if (!item || entry_of(item) != first) {
            abort();
        }
    }
    archive_close(archive);

    UpdateArchive update;
    if (update.Open(input.path()) == 0) {
        for (const auto &[name, first] : first_of) {
            check_decompression(update, first, data, size);
        }
        update.Close();
    }

    extract_all_in_scratch(input.path(), &entries, data, size);
    return 0;
}
