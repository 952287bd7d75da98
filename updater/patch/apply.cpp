#include "patch/patch.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>

#include "byte_order.h"
#include "status.h"

namespace
{

typedef unsigned char Bytes16 __attribute__((vector_size(16)));

// dest[i] = (dest[i] + source[i]) mod 256, sixteen bytes at a time.
void add_bytes(unsigned char *dest, const unsigned char *source, size_t count)
{
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        Bytes16 a, b;
        memcpy(&a, dest + i, 16);
        memcpy(&b, source + i, 16);
        a += b;
        memcpy(dest + i, &a, 16);
    }
    for (; i < count; i++)
        dest[i] = static_cast<unsigned char>(dest[i] + source[i]);
}

// The blocks of a large patch are read into memory once; huge pages save
// most of the page faults of that buffer.
unsigned char *allocate_blocks(size_t size)
{
    constexpr size_t kHugePage = size_t(2) << 20;
    if (size < 2 * kHugePage)
        return static_cast<unsigned char *>(malloc(size ? size : 1));
    void *p = nullptr;
    if (posix_memalign(&p, kHugePage, size) != 0)
        return nullptr;
    madvise(p, size, MADV_HUGEPAGE);
    return static_cast<unsigned char *>(p);
}

bool write_all(FILE *stream, const unsigned char *bytes, size_t count)
{
    return count == 0 || fwrite(bytes, 1, count, stream) == count;
}

} // namespace

int read_patch_header(FILE *patch, PatchHeader *header)
{
    unsigned char bytes[kPatchHeaderSize];
    if (fread(bytes, 1, sizeof(bytes), patch) != sizeof(bytes))
        return READ_ERROR;

    memcpy(header->magic, bytes, sizeof(header->magic));
    header->source_length = read_be32(bytes + 8);
    header->source_crc32 = read_be32(bytes + 12);
    header->dest_length = read_be32(bytes + 16);
    header->control_length = read_be32(bytes + 20);
    header->diff_length = read_be32(bytes + 24);
    header->extra_length = read_be32(bytes + 28);

    struct stat sb;
    if (fstat(fileno(patch), &sb) != 0)
        return READ_ERROR;

    if (memcmp(header->magic, kPatchMagic, sizeof(kPatchMagic)) != 0)
        return INVALID_PATCH_ERROR;

    uint64_t size = uint64_t(kPatchHeaderSize) + header->control_length + header->diff_length +
                    header->extra_length;
    if (sb.st_size < 0 || size != uint64_t(sb.st_size))
        return INVALID_PATCH_ERROR;
    return OK;
}

int apply_patch(const PatchHeader *header, FILE *patch, const unsigned char *source, FILE *dest)
{
    // A partial triple at the end of the control block cannot be applied.
    if (header->control_length % kPatchTripleSize != 0)
        return INVALID_PATCH_ERROR;

    size_t total = size_t(header->control_length) + header->diff_length + header->extra_length;
    unsigned char *blocks = allocate_blocks(total);
    if (!blocks)
        return PATCH_MEMORY_ERROR;
    if (fread(blocks, 1, total, patch) != total) {
        free(blocks);
        return READ_ERROR;
    }

    const unsigned char *control = blocks;
    const unsigned char *control_end = control + header->control_length;
    unsigned char *diff = blocks + header->control_length;
    const unsigned char *diff_end = diff + header->diff_length;
    const unsigned char *extra = diff_end;
    const unsigned char *extra_end = extra + header->extra_length;
    const int64_t source_length = header->source_length;
    int64_t position = 0;

    int rv = OK;
    for (; control < control_end; control += kPatchTripleSize) {
        uint32_t x = read_be32(control);
        uint32_t y = read_be32(control + 4);
        int32_t z = int32_t(read_be32(control + 8));

        if (position + x > source_length || x > size_t(diff_end - diff)) {
            rv = INVALID_PATCH_ERROR;
            break;
        }
        add_bytes(diff, source + position, x);
        if (!write_all(dest, diff, x)) {
            rv = WRITE_ERROR;
            break;
        }
        position += x;
        diff += x;

        if (y > size_t(extra_end - extra)) {
            rv = INVALID_PATCH_ERROR;
            break;
        }
        if (!write_all(dest, extra, y)) {
            rv = WRITE_ERROR;
            break;
        }
        extra += y;

        position += z;
        if (position < 0 || position > source_length) {
            rv = INVALID_PATCH_ERROR;
            break;
        }
    }
    free(blocks);
    // Output still buffered that cannot be written is a failed write too.
    if (rv == OK && fflush(dest) != 0)
        rv = WRITE_ERROR;
    return rv;
}
