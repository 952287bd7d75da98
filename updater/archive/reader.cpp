/*
 * Reads UPK archives: it loads the index into a hash table of items, hands out their stored bytes,
 * extracts them, and locates the signature and additional-block sections. Opening runs from
 * archive_open through archive_open_stream to load_index, which parses the whole index in memory
 * and keeps only the item records; contents stay in the file until archive_read_item fetches them.
 * Extraction is a walk over the items with a callback that writes one file per item. The layout
 * functions work on a bare stream and need no opened archive. Item pointers are valid until
 * archive_close.
 */
#include "archive/reader.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "byte_order.h"
#include "log.h"
#include "paths.h"

namespace
{

// Items are copied out raw in pieces of this size.
constexpr size_t kExtractChunk = 4096;

// A short count is a failure, whether a read error or the end of the file caused it.
bool read_exact(FILE *stream, void *buffer, size_t size)
{
    return std::fread(buffer, 1, size, stream) == size;
}

// On failure *value is left as it was, so callers must test the result before using it.
bool read_u32(FILE *stream, uint32_t *value)
{
    unsigned char bytes[4];
    if (!read_exact(stream, bytes, sizeof bytes)) {
        return false;
    }
    *value = read_be32(bytes);
    return true;
}

// Each next pointer is saved before its item is freed, because the link lives in the block being
// released. head is a reference into the bucket array, so the buckets end up null.
void free_items(ArchiveFile *archive)
{
    for (ArchiveItem *&head : archive->buckets) {
        while (head) {
            ArchiveItem *next = head->next;
            std::free(head);
            head = next;
        }
    }
}

// Reads the index length at the index offset, refusing an index that is
// empty or runs past the end of the file before its claimed size is
// allocated.
bool read_index_length(FILE *file, uint32_t index_offset, uint32_t *index_length)
{
    // The read leaves the stream on the first index entry, and load_index relies on that: it reads
    // the entries without another seek.
    if (fseeko(file, static_cast<off_t>(index_offset), SEEK_SET) != 0 ||
        !read_u32(file, index_length)) {
        LOG("archive_open: cannot read the index length at offset %u\n", index_offset);
        return false;
    }
    if (*index_length == 0) {
        LOG("archive_open: the index is empty\n");
        return false;
    }
    struct stat sb;
    if (fstat(fileno(file), &sb) != 0) {
        LOG("archive_open: cannot read the size of the archive, err: %d\n", errno);
        return false;
    }
    // Summed in 64 bits: in 32 bits, offset 0xFFFFFFF0 plus 4 plus length 0x20 would wrap to 0x14
    // and pass as lying inside the file.
    if (static_cast<uint64_t>(index_offset) + kIndexLengthSize + *index_length >
        static_cast<uint64_t>(sb.st_size)) {
        LOG("archive_open: the index (offset %u, length %u) runs past the end of the file "
            "(%lld bytes)\n",
            index_offset, *index_length, static_cast<long long>(sb.st_size));
        return false;
    }
    return true;
}

// Parses the index entries into the buckets; false on any failure.
bool parse_index(ArchiveFile *archive, const unsigned char *index, uint32_t index_length)
{
    // The last item of each chain, so that new items are appended and a chain keeps index order.
    // archive_find_item depends on this to return the first of several items with one name.
    ArchiveItem *tails[kHashBuckets] = {};
    const unsigned char *cursor = index;
    const unsigned char *end = index + index_length;
    // With more than 13 bytes left, the fixed part and at least two bytes of name lie inside the
    // buffer. A rest of 1 to 13 bytes ends the loop and is rejected below.
    while (end - cursor > kIndexEntryLeastSize) {
        const char *name = reinterpret_cast<const char *>(cursor + kIndexEntryFixedSize);
        // The search stops at the end of the index, so a name without a NUL cannot lead it past
        // the buffer.
        const void *nul =
            std::memchr(name, '\0', static_cast<size_t>(end - (cursor + kIndexEntryFixedSize)));
        if (!nul) {
            // An unterminated last name: the entry is dropped, the rest consumed.
            LOG("archive_open: the last index entry's name has no NUL; the entry is left out\n");
            cursor = end;
            break;
        }
        size_t name_length = static_cast<size_t>(static_cast<const char *>(nul) - name);
        // Record and name share one block, which is why a single free releases both. An entry
        // named "a.txt" takes 12 + 5 + 1 = 18 bytes of the index.
        auto *item = static_cast<ArchiveItem *>(std::malloc(sizeof(ArchiveItem) + name_length + 1));
        if (!item) {
            LOG("archive_open: out of memory for an index entry\n");
            // The items linked so far stay in the buckets; archive_open_stream releases them
            // through archive_close.
            return false;
        }
        item->next = nullptr;
        item->offset = read_be32(cursor);
        // A stored length of 0x80000000 or more turns negative here. The entry is still accepted,
        // but archive_read_item then answers -1 at every offset.
        item->length = static_cast<int32_t>(read_be32(cursor + kEntryContentLengthField));
        item->mode = read_be32(cursor + kEntryModeField);
        std::memcpy(item->name, name, name_length + 1);

        uint8_t hash = archive_hash_name(item->name);
        if (tails[hash]) {
            tails[hash]->next = item;
        } else {
            archive->buckets[hash] = item;
        }
        tails[hash] = item;
        cursor += kIndexEntryFixedSize + name_length + 1;
    }
    if (cursor != end) {
        LOG("archive_open: the last %ld bytes of the index are too short for an entry\n",
            static_cast<long>(end - cursor));
        return false;
    }
    return true;
}

// Reads the header and the index and fills the buckets; false on any
// failure, with the reason in the log.
bool load_index(ArchiveFile *archive)
{
    FILE *file = archive->file;
    unsigned char header[kCommonHeaderSize];
    // The seek makes the starting position of a caller's stream irrelevant.
    if (fseeko(file, 0, SEEK_SET) != 0 || !read_exact(file, header, sizeof header)) {
        LOG("archive_open: the file is too short for the %u-byte header\n", kCommonHeaderSize);
        return false;
    }
    if (std::memcmp(header, kArchiveMagic, sizeof kArchiveMagic) != 0) {
        LOG("archive_open: not an UPK archive: the file does not begin with \"UPK1\"\n");
        return false;
    }
    uint32_t index_offset = read_be32(header + kIndexOffsetField);
    uint32_t index_length;
    if (!read_index_length(file, index_offset, &index_length)) {
        return false;
    }
    auto *index = static_cast<unsigned char *>(std::malloc(index_length));
    if (!index) {
        LOG("archive_open: out of memory for an index of %u bytes\n", index_length);
        return false;
    }
    bool ok = read_exact(file, index, index_length);
    if (!ok) {
        LOG("archive_open: cannot read the index of %u bytes, err: %d\n", index_length, errno);
    }
    // Parsing is skipped when the read failed, and the buffer is freed either way. That is
    // possible because parse_index copies the names into the items and keeps no pointer into the
    // buffer.
    ok = ok && parse_index(archive, index, index_length);
    std::free(index);
    return ok;
}

// Compares whole components, so "a/../b" and ".." match while "a..b" and "..." do not. Empty
// components, as in "a//b", have length 0 and pass.
bool has_dot_dot_component(const char *name)
{
    for (const char *part = name; *part;) {
        const char *slash = std::strchr(part, '/');
        size_t length = slash ? static_cast<size_t>(slash - part) : std::strlen(part);
        if (length == 2 && part[0] == '.' && part[1] == '.') {
            return true;
        }
        if (!slash) {
            break;
        }
        part = slash + 1;
    }
    return false;
}

// Callback for archive_for_each_item: 0 continues the walk, -1 ends it. The name is checked before
// anything is created on disk.
int extract_item_raw(ArchiveFile *archive, const ArchiveItem *item, void *)
{
    const char *name = item->name;
    if (name[0] == '/' || has_dot_dot_component(name)) {
        LOG("archive_extract_all: refusing an absolute name or one with \"..\": %s\n", name);
        return -1;
    }
    char prefix[kPathSize];
    std::snprintf(prefix, sizeof prefix, "%s", name);
    // Cuts the copy at each slash in turn to create the parents from the top down: "a/b/c" makes
    // "a", then "a/b". The last component is left for open.
    for (char *slash = std::strchr(prefix, '/'); slash; slash = std::strchr(slash + 1, '/')) {
        *slash = '\0';
        // The result is ignored because the directory often exists already from an earlier item;
        // if a parent is really missing, the open below fails and reports it.
        mkdir(prefix, 0755);
        *slash = '/';
    }
    // The mode takes effect only when open creates the file, and the umask still applies to it.
    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  static_cast<mode_t>(item->mode & kItemPermissionBits));
    FILE *out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!out) {
        LOG("archive_extract_all: cannot create %s, err: %d\n", name, errno);
        // fdopen failed, so the descriptor still belongs to this function. After a successful
        // fdopen, fclose closes it.
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    int rv = 0;
    char buffer[kExtractChunk];
    for (uint32_t offset = 0;;) {
        int got = archive_read_item(archive, item, offset, buffer, sizeof buffer);
        // A count of 0 alone does not prove the end, since a truncated file gives it too; the
        // offset must also have reached the item's length. An item of 10000 bytes yields 4096,
        // 4096, 1808, then 0 at offset 10000.
        if (got == 0 && static_cast<int64_t>(offset) == item->length) {
            break;
        }
        // A read that ends before the item does means the file is cut short.
        if (got <= 0) {
            LOG("archive_extract_all: cannot read %s at %u of its %d stored bytes\n", name, offset,
                item->length);
            rv = -1;
            break;
        }
        if (std::fwrite(buffer, 1, static_cast<size_t>(got), out) != static_cast<size_t>(got)) {
            LOG("archive_extract_all: cannot write %s, err: %d\n", name, errno);
            rv = -1;
            break;
        }
        offset += static_cast<uint32_t>(got);
    }
    // fclose flushes the last buffered bytes, so a full disk may show up only here. When an
    // earlier step has already failed, its message stands and no second one is logged.
    if (std::fclose(out) != 0 && rv == 0) {
        LOG("archive_extract_all: cannot write %s, err: %d\n", name, errno);
        rv = -1;
    }
    return rv;
}

} // namespace

// Multiplies by 37 and adds each byte, keeping the low 8 bits, so the result fits the 256 buckets
// without a range check. "ab" gives 97 * 37 + 98 = 3687, which is 103 modulo 256.
uint8_t archive_hash_name(const char *name)
{
    uint8_t hash = 0;
    for (const auto *p = reinterpret_cast<const unsigned char *>(name); *p; p++) {
        hash = static_cast<uint8_t>(hash * 37 + *p);
    }
    return hash;
}

// The stream is handed over to archive_open_stream, which closes it on failure, so it must not be
// closed here as well.
ArchiveFile *archive_open(const char *path)
{
    FILE *file = std::fopen(path, "rbe");
    if (!file) {
        LOG("archive_open: cannot open %s, err: %d\n", path, errno);
        return nullptr;
    }
    return archive_open_stream(file);
}

ArchiveFile *archive_open_stream(FILE *file)
{
    // Zeroed memory makes all buckets empty chains, so archive_close can release an archive whose
    // index was loaded only in part.
    auto *archive = static_cast<ArchiveFile *>(std::calloc(1, sizeof(ArchiveFile)));
    if (!archive) {
        LOG("archive_open: out of memory\n");
        std::fclose(file);
        return nullptr;
    }
    archive->file = file;
    if (!load_index(archive)) {
        archive_close(archive);
        return nullptr;
    }
    return archive;
}

// Accepts null. It also serves as the cleanup for a failed open, and it closes the stream even
// when the caller supplied it.
void archive_close(ArchiveFile *archive)
{
    if (!archive) {
        return;
    }
    free_items(archive);
    if (archive->file) {
        std::fclose(archive->file);
    }
    std::free(archive);
}

// Only the chain of the name's own hash is searched. The comparison is byte for byte, so case and
// a leading "./" matter.
const ArchiveItem *archive_find_item(const ArchiveFile *archive, const char *name)
{
    for (const ArchiveItem *item = archive->buckets[archive_hash_name(name)]; item;
         item = item->next) {
        if (std::strcmp(item->name, name) == 0) {
            return item;
        }
    }
    return nullptr;
}

// Fewer bytes than asked for can mean the item's end, a truncated file or a read error. Callers
// that need the whole item must loop and compare their offset with the item's length.
int archive_read_item(ArchiveFile *archive, const ArchiveItem *item, uint32_t offset, void *buffer,
                      uint32_t size)
{
    // Both values are widened to signed 64 bits, so a negative length compares as smaller than any
    // offset and ends in -1.
    const int64_t length = item->length;
    const auto at = static_cast<int64_t>(offset);
    if (at == length) {
        return 0;
    }
    if (at > length) {
        return -1;
    }
    // The archive has one file position for all items, so every read seeks first; reads of
    // different items may therefore be interleaved.
    if (fseeko(archive->file, static_cast<off_t>(item->offset) + static_cast<off_t>(offset),
               SEEK_SET) != 0) {
        return -1;
    }
    // The last bound keeps the count within the int that is returned, and length - at keeps the
    // read from running into the next item's bytes.
    auto wanted =
        static_cast<size_t>(std::min<int64_t>({static_cast<int64_t>(size), length - at, INT_MAX}));
    return static_cast<int>(std::fread(buffer, 1, wanted, archive->file));
}

// The order follows the hashes, not the index; only items within one bucket keep their index
// order. The callback must not close the archive, because the walk still reads the item's next
// pointer afterwards.
int archive_for_each_item(ArchiveFile *archive, ArchiveItemCallback callback, void *context)
{
    for (const ArchiveItem *head : archive->buckets) {
        for (const ArchiveItem *item = head; item; item = item->next) {
            int rv = callback(archive, item, context);
            if (rv != 0) {
                return rv;
            }
        }
    }
    return 0;
}

// Files written before a failure stay in place. Items with the same name share a chain, so the
// later one in the index is written last and its bytes replace the earlier ones.
int archive_extract_all(const char *path)
{
    ArchiveFile *archive = archive_open(path);
    if (!archive) {
        return -1;
    }
    int rv = archive_for_each_item(archive, extract_item_raw, nullptr);
    archive_close(archive);
    return rv;
}

int archive_read_layout(FILE *stream, int *has_signatures, uint32_t *signature_count,
                        int *has_additional_blocks, uint32_t *additional_blocks_offset,
                        uint32_t *additional_block_count)
{
    if (!has_signatures && !has_additional_blocks) {
        return -1;
    }
    uint32_t index_offset;
    if (fseeko(stream, kIndexOffsetField, SEEK_SET) != 0 || !read_u32(stream, &index_offset)) {
        LOG("archive_read_layout: cannot read the index offset\n");
        return -1;
    }
    // Read before the layout is known. In a plain archive these four bytes are not a count, so the
    // value has meaning only together with has_signatures.
    if (signature_count && (fseeko(stream, kSignatureCountOffset, SEEK_SET) != 0 ||
                            !read_u32(stream, signature_count))) {
        LOG("archive_read_layout: cannot read the signature count\n");
        return -1;
    }
    uint32_t first_content_offset;
    // Skips the index length to reach the first entry's content offset, the value that tells the
    // two layouts apart.
    if (fseeko(stream, static_cast<off_t>(index_offset) + kIndexLengthSize, SEEK_SET) != 0 ||
        !read_u32(stream, &first_content_offset)) {
        LOG("archive_read_layout: cannot read the first index entry at offset %u\n", index_offset);
        return -1;
    }
    if (has_signatures) {
        *has_signatures = first_content_offset != kPlainContentOffset;
    }
    if (!has_additional_blocks) {
        return 0;
    }
    // The plain layout starts its contents right after the 8-byte header, which leaves no room for
    // additional blocks.
    if (first_content_offset == kPlainContentOffset) {
        *has_additional_blocks = 0;
        return 0;
    }
    uint32_t count;
    // Read again even if the caller asked for the count, because this also puts the stream at
    // offset 20, where the first signature entry starts.
    if (fseeko(stream, kSignatureCountOffset, SEEK_SET) != 0 || !read_u32(stream, &count)) {
        LOG("archive_read_layout: cannot read the signature count\n");
        return -1;
    }
    if (count > kMaxSignatures) {
        LOG("archive_read_layout: %u signature entries, more than %u\n", count, kMaxSignatures);
        return -1;
    }
    // Each round skips the algorithm, reads the length and skips the signature. With one 64-byte
    // signature the position goes from 20 to 24, 28 and then 92.
    for (uint32_t i = 0; i < count; i++) {
        uint32_t length;
        if (fseeko(stream, kSignatureLengthField, SEEK_CUR) != 0 || !read_u32(stream, &length) ||
            fseeko(stream, static_cast<off_t>(length), SEEK_CUR) != 0) {
            LOG("archive_read_layout: cannot read signature entry %u\n", i + 1);
            return -1;
        }
    }
    off_t position = ftello(stream);
    if (position < 0) {
        LOG("archive_read_layout: cannot tell the position after the signatures, err: %d\n", errno);
        return -1;
    }
    // Signatures that end exactly where the contents begin leave no gap. If they end at 92 and the
    // contents start later, the block count is at 92 and the blocks begin at 96.
    if (position == static_cast<off_t>(first_content_offset)) {
        *has_additional_blocks = 0;
        return 0;
    }
    // Signature lengths can carry the position past what a 32-bit section
    // offset can name; such blocks could not be found again.
    if (static_cast<uint64_t>(position) + kCountFieldSize > UINT32_MAX) {
        LOG("archive_read_layout: the signatures end beyond 4 GiB\n");
        return -1;
    }
    *has_additional_blocks = 1;
    // The blocks follow their 4-byte count, whether or not it is read.
    if (additional_block_count && !read_u32(stream, additional_block_count)) {
        LOG("archive_read_layout: cannot read the additional block count\n");
        return -1;
    }
    if (additional_blocks_offset) {
        *additional_blocks_offset = static_cast<uint32_t>(position + kCountFieldSize);
    }
    return 0;
}

// The stream is closed before returning, so a caller that wants to read the blocks must ask for
// additional_blocks_offset.
int archive_read_layout_file(const char *path, int *has_signatures, uint32_t *signature_count,
                             int *has_additional_blocks, uint32_t *additional_blocks_offset,
                             uint32_t *additional_block_count)
{
    FILE *stream = std::fopen(path, "rbe");
    if (!stream) {
        LOG("archive_read_layout: cannot open %s, err: %d\n", path, errno);
        return -1;
    }
    int rv = archive_read_layout(stream, has_signatures, signature_count, has_additional_blocks,
                                 additional_blocks_offset, additional_block_count);
    std::fclose(stream);
    return rv;
}
