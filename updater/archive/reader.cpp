#include "archive/reader.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "byte_order.h"

namespace
{

bool read_exact(FILE *stream, void *buffer, size_t size)
{
    return fread(buffer, 1, size, stream) == size;
}

bool read_u32(FILE *stream, uint32_t *value)
{
    unsigned char bytes[4];
    if (!read_exact(stream, bytes, sizeof(bytes)))
        return false;
    *value = read_be32(bytes);
    return true;
}

void free_items(ArchiveFile *archive)
{
    for (ArchiveItem *&head : archive->buckets) {
        while (head) {
            ArchiveItem *next = head->next;
            free(head);
            head = next;
        }
    }
}

// Reads the index and fills the buckets; false on any failure.
bool load_index(ArchiveFile *archive)
{
    FILE *file = archive->file;
    unsigned char header[8];
    if (fseeko(file, 0, SEEK_SET) != 0 || !read_exact(file, header, sizeof(header)) ||
        memcmp(header, kArchiveMagic, 4) != 0)
        return false;

    uint32_t index_offset = read_be32(header + 4);
    uint32_t index_length;
    if (fseeko(file, off_t(index_offset), SEEK_SET) != 0 || !read_u32(file, &index_length))
        return false;

    // An index that cannot fit in the file would fail to read anyway; refuse
    // it before allocating its claimed size.
    struct stat sb;
    if (index_length == 0 || fstat(fileno(file), &sb) != 0 ||
        uint64_t(index_offset) + 4 + index_length > uint64_t(sb.st_size))
        return false;

    unsigned char *index = static_cast<unsigned char *>(malloc(index_length));
    if (!index)
        return false;
    if (!read_exact(file, index, index_length)) {
        free(index);
        return false;
    }

    ArchiveItem *tails[kHashBuckets] = {};
    const unsigned char *cursor = index;
    const unsigned char *end = index + index_length;
    bool ok = true;
    while (end - cursor > 13) {
        const char *name = reinterpret_cast<const char *>(cursor + kIndexEntryFixedSize);
        const void *nul = memchr(name, '\0', size_t(end - (cursor + kIndexEntryFixedSize)));
        if (!nul) {
            // An unterminated last name: the entry is dropped, the rest consumed.
            cursor = end;
            break;
        }
        size_t name_length = size_t(static_cast<const char *>(nul) - name);

        ArchiveItem *item =
            static_cast<ArchiveItem *>(malloc(sizeof(ArchiveItem) + name_length + 1));
        if (!item) {
            ok = false;
            break;
        }
        item->next = nullptr;
        item->offset = read_be32(cursor);
        item->length = int32_t(read_be32(cursor + 4));
        item->mode = read_be32(cursor + 8);
        memcpy(item->name, name, name_length + 1);

        uint8_t hash = archive_hash_name(item->name);
        if (tails[hash])
            tails[hash]->next = item;
        else
            archive->buckets[hash] = item;
        tails[hash] = item;

        cursor += kIndexEntryFixedSize + name_length + 1;
    }
    free(index);
    return ok && cursor == end;
}

bool has_dot_dot_component(const char *name)
{
    for (const char *part = name; *part;) {
        const char *slash = strchr(part, '/');
        size_t length = slash ? size_t(slash - part) : strlen(part);
        if (length == 2 && part[0] == '.' && part[1] == '.')
            return true;
        if (!slash)
            break;
        part = slash + 1;
    }
    return false;
}

int extract_item_raw(ArchiveFile *archive, const ArchiveItem *item, void *)
{
    const char *name = item->name;
    if (name[0] == '/' || has_dot_dot_component(name))
        return -1;

    char prefix[1024];
    snprintf(prefix, sizeof(prefix), "%s", name);
    for (char *slash = strchr(prefix, '/'); slash; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        mkdir(prefix, 0755);
        *slash = '/';
    }

    int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                  mode_t(item->mode & kItemPermissionBits));
    if (fd < 0)
        return -1;
    FILE *out = fdopen(fd, "wb");
    if (!out) {
        close(fd);
        return -1;
    }

    int rv = 0;
    char buffer[4096];
    for (uint32_t offset = 0;;) {
        int got = archive_read_item(archive, item, offset, buffer, sizeof(buffer));
        if (got == 0 && int64_t(offset) == item->length)
            break;
        // A read that ends before the item does means the file is cut short.
        if (got <= 0 || fwrite(buffer, 1, size_t(got), out) != size_t(got)) {
            rv = -1;
            break;
        }
        offset += uint32_t(got);
    }
    if (fclose(out) != 0)
        rv = -1;
    return rv;
}

} // namespace

uint8_t archive_hash_name(const char *name)
{
    uint8_t hash = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; p++)
        hash = uint8_t(hash * 37 + *p);
    return hash;
}

ArchiveFile *archive_open(const char *path)
{
    FILE *file = fopen(path, "rbe");
    if (!file)
        return nullptr;
    return archive_open_stream(file);
}

ArchiveFile *archive_open_stream(FILE *file)
{
    ArchiveFile *archive = static_cast<ArchiveFile *>(calloc(1, sizeof(ArchiveFile)));
    if (!archive) {
        fclose(file);
        return nullptr;
    }
    archive->file = file;

    if (!load_index(archive)) {
        archive_close(archive);
        return nullptr;
    }
    return archive;
}

void archive_close(ArchiveFile *archive)
{
    if (!archive)
        return;
    free_items(archive);
    if (archive->file)
        fclose(archive->file);
    free(archive);
}

const ArchiveItem *archive_find_item(const ArchiveFile *archive, const char *name)
{
    for (const ArchiveItem *item = archive->buckets[archive_hash_name(name)]; item;
         item = item->next) {
        if (strcmp(item->name, name) == 0)
            return item;
    }
    return nullptr;
}

int archive_read_item(ArchiveFile *archive, const ArchiveItem *item, uint32_t offset, void *buffer,
                      uint32_t size)
{
    int64_t length = item->length;
    if (int64_t(offset) == length)
        return 0;
    if (int64_t(offset) > length)
        return -1;
    if (fseeko(archive->file, off_t(item->offset) + off_t(offset), SEEK_SET) != 0)
        return -1;
    size_t wanted = size_t(std::min<int64_t>({int64_t(size), length - int64_t(offset), INT_MAX}));
    return int(fread(buffer, 1, wanted, archive->file));
}

int archive_for_each_item(ArchiveFile *archive, ArchiveItemCallback callback, void *context)
{
    for (const ArchiveItem *head : archive->buckets) {
        for (const ArchiveItem *item = head; item; item = item->next) {
            int rv = callback(archive, item, context);
            if (rv != 0)
                return rv;
        }
    }
    return 0;
}

int archive_extract_all(const char *path)
{
    ArchiveFile *archive = archive_open(path);
    if (!archive)
        return -1;
    int rv = archive_for_each_item(archive, extract_item_raw, nullptr);
    archive_close(archive);
    return rv;
}

int archive_read_layout(FILE *stream, int *has_signatures, uint32_t *signature_count,
                        int *has_additional_blocks, uint32_t *additional_blocks_offset,
                        uint32_t *additional_block_count)
{
    if (!has_signatures && !has_additional_blocks)
        return -1;

    uint32_t index_offset;
    if (fseeko(stream, 4, SEEK_SET) != 0 || !read_u32(stream, &index_offset))
        return -1;

    if (signature_count && (fseeko(stream, 8, SEEK_CUR) != 0 || !read_u32(stream, signature_count)))
        return -1;

    uint32_t first_content_offset;
    if (fseeko(stream, off_t(index_offset), SEEK_SET) != 0 || fseeko(stream, 4, SEEK_CUR) != 0 ||
        !read_u32(stream, &first_content_offset))
        return -1;

    if (has_signatures)
        *has_signatures = first_content_offset != kPlainContentOffset;

    if (!has_additional_blocks)
        return 0;
    if (first_content_offset == kPlainContentOffset) {
        *has_additional_blocks = 0;
        return 0;
    }

    uint32_t count;
    if (fseeko(stream, kSignatureCountOffset, SEEK_SET) != 0 || !read_u32(stream, &count) ||
        count > kMaxSignatures)
        return -1;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t length;
        if (fseeko(stream, 4, SEEK_CUR) != 0 || !read_u32(stream, &length) ||
            fseeko(stream, off_t(length), SEEK_CUR) != 0)
            return -1;
    }

    off_t position = ftello(stream);
    if (position < 0)
        return -1;
    if (position == off_t(first_content_offset)) {
        *has_additional_blocks = 0;
        return 0;
    }
    // Signature lengths can carry the position past what a 32-bit section
    // offset can name; such blocks could not be found again.
    if (uint64_t(position) + 4 > UINT32_MAX)
        return -1;

    *has_additional_blocks = 1;
    // The blocks follow their 4-byte count, whether or not it is read.
    if (additional_block_count && !read_u32(stream, additional_block_count))
        return -1;
    if (additional_blocks_offset)
        *additional_blocks_offset = uint32_t(position + 4);
    return 0;
}

int archive_read_layout_file(const char *path, int *has_signatures, uint32_t *signature_count,
                             int *has_additional_blocks, uint32_t *additional_blocks_offset,
                             uint32_t *additional_block_count)
{
    FILE *stream = fopen(path, "rbe");
    if (!stream)
        return -1;
    int rv = archive_read_layout(stream, has_signatures, signature_count, has_additional_blocks,
                                 additional_blocks_offset, additional_block_count);
    fclose(stream);
    return rv;
}
