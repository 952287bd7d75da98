/*
 * Rebuilds a new file from an old one held in memory and a patch stream. read_patch_header runs
 * first: it decodes the header, checks it against the patch's real size and leaves the stream at
 * the first block, where apply_patch starts reading. apply_patch then loads the control, diff and
 * extra blocks into one buffer and walks the control triples, each adding diff bytes to source
 * bytes, copying extra bytes and moving the source position. Output is written as it is made, so a
 * failure can leave a partial file in dest.
 */
#include "patch/patch.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>

#include "byte_order.h"
#include "log.h"
#include "status.h"

namespace
{

// Arithmetic on this type works on each byte separately, so a carry never reaches the neighbouring
// byte.
typedef unsigned char Bytes16 __attribute__((vector_size(16)));

// dest[i] = (dest[i] + source[i]) mod 256, sixteen bytes at a time.
void add_bytes(unsigned char *dest, const unsigned char *source, size_t count)
{
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        // Copying through locals lets both pointers have any alignment, which matters because the
        // source position can be any byte offset.
        Bytes16 a, b;
        memcpy(&a, dest + i, 16);
        memcpy(&b, source + i, 16);
        a += b;
        memcpy(dest + i, &a, 16);
    }
    for (; i < count; i++) {
        dest[i] = static_cast<unsigned char>(dest[i] + source[i]);
    }
}

// The blocks of a large patch are read into memory once; huge pages save
// most of the page faults of that buffer.
unsigned char *allocate_blocks(size_t size)
{
    constexpr size_t kHugePage = static_cast<size_t>(2) << 20;
    if (size < 2 * kHugePage) {
        // Asking for at least one byte keeps a null result meaning failure, even for a patch whose
        // blocks are all empty.
        return static_cast<unsigned char *>(malloc(size ? size : 1));
    }
    void *p = nullptr;
    if (posix_memalign(&p, kHugePage, size) != 0) {
        return nullptr;
    }
    // This is only a hint, so its result is ignored; the buffer works the same with ordinary pages
    // and is released with free() either way.
    madvise(p, size, MADV_HUGEPAGE);
    return static_cast<unsigned char *>(p);
}

bool write_all(FILE *stream, const unsigned char *bytes, size_t count)
{
    return count == 0 || fwrite(bytes, 1, count, stream) == count;
}

// Says in the log why triple `number` (from 1) cannot be applied.
int refuse_triple(size_t number, const char *why)
{
    LOG("apply_patch: control triple %zu %s\n", number, why);
    return INVALID_PATCH_ERROR;
}

} // namespace

int read_patch_header(FILE *patch, PatchHeader *header)
{
    unsigned char bytes[kPatchHeaderSize];
    if (fread(bytes, 1, sizeof(bytes), patch) != sizeof(bytes)) {
        LOG("read_patch_header: the patch is shorter than its %zu-byte header\n", kPatchHeaderSize);
        return READ_ERROR;
    }

    memcpy(header->magic, bytes, sizeof(header->magic));
    header->source_length = read_be32(bytes + kPatchSourceLengthField);
    header->source_crc32 = read_be32(bytes + kPatchSourceCrcField);
    header->dest_length = read_be32(bytes + kPatchDestLengthField);
    header->control_length = read_be32(bytes + kPatchControlLengthField);
    header->diff_length = read_be32(bytes + kPatchDiffLengthField);
    header->extra_length = read_be32(bytes + kPatchExtraLengthField);

    struct stat sb;
    if (fstat(fileno(patch), &sb) != 0) {
        LOG("read_patch_header: cannot read the size of the patch, err: %d\n", errno);
        return READ_ERROR;
    }

    if (memcmp(header->magic, kPatchMagic, sizeof(kPatchMagic)) != 0) {
        LOG("read_patch_header: not an UPDIFF10 patch\n");
        return INVALID_PATCH_ERROR;
    }

    // The cast makes the whole sum 64-bit, so lengths near 4 GiB cannot wrap round to a small
    // total that matches the file.
    uint64_t size = static_cast<uint64_t>(kPatchHeaderSize) + header->control_length +
                    header->diff_length + header->extra_length;
    // The size must match exactly, so both a truncated patch and one with trailing bytes are
    // refused before the lengths are used to allocate.
    if (sb.st_size < 0 || size != static_cast<uint64_t>(sb.st_size)) {
        LOG("read_patch_header: the header and blocks (%llu bytes) are not the patch's %lld "
            "bytes\n",
            static_cast<unsigned long long>(size), static_cast<long long>(sb.st_size));
        return INVALID_PATCH_ERROR;
    }
    return OK;
}

// The source must hold at least header->source_length bytes, since the bounds below are tested
// against that field.
int apply_patch(const PatchHeader *header, FILE *patch, const unsigned char *source, FILE *dest)
{
    // A partial triple at the end of the control block cannot be applied.
    if (header->control_length % kPatchTripleSize != 0) {
        LOG("apply_patch: the control block of %u bytes is not a whole number of triples\n",
            header->control_length);
        return INVALID_PATCH_ERROR;
    }

    size_t total =
        static_cast<size_t>(header->control_length) + header->diff_length + header->extra_length;
    unsigned char *blocks = allocate_blocks(total);
    if (!blocks) {
        LOG("apply_patch: out of memory for %zu bytes of blocks\n", total);
        return PATCH_MEMORY_ERROR;
    }
    if (fread(blocks, 1, total, patch) != total) {
        LOG("apply_patch: cannot read the %zu bytes of blocks\n", total);
        free(blocks);
        return READ_ERROR;
    }

    // The three blocks lie back to back in the buffer, so the end of the diff block is also the
    // start of the extra block.
    const unsigned char *control = blocks;
    const unsigned char *control_end = control + header->control_length;
    unsigned char *diff = blocks + header->control_length;
    const unsigned char *diff_end = diff + header->diff_length;
    const unsigned char *extra = diff_end;
    const unsigned char *extra_end = extra + header->extra_length;
    const int64_t source_length = header->source_length;
    int64_t position = 0;

    int rv = OK;
    for (size_t number = 1; control < control_end; control += kPatchTripleSize, number++) {
        uint32_t x = read_be32(control);
        uint32_t y = read_be32(control + kTripleCopyField);
        // The seek is signed: 0xFFFFFFFF moves the source position back by one.
        int32_t z = static_cast<int32_t>(read_be32(control + kTripleSeekField));

        // The position is within 0..source_length at the start of each round and x is under 2^32,
        // so this 64-bit sum cannot overflow. The test has to come before add_bytes, which checks
        // no bounds itself.
        if (position + x > source_length) {
            rv = refuse_triple(number, "adds past the end of the source");
            break;
        }
        if (x > static_cast<size_t>(diff_end - diff)) {
            rv = refuse_triple(number, "adds past the end of the diff block");
            break;
        }
        // The sums overwrite the diff bytes, which are not needed again. A diff byte of 255 on a
        // source byte of 3 gives 2, so differences in either direction fit in one byte.
        add_bytes(diff, source + position, x);
        if (!write_all(dest, diff, x)) {
            rv = WRITE_ERROR;
            break;
        }
        position += x;
        diff += x;

        if (y > static_cast<size_t>(extra_end - extra)) {
            rv = refuse_triple(number, "copies past the end of the extra block");
            break;
        }
        if (!write_all(dest, extra, y)) {
            rv = WRITE_ERROR;
            break;
        }
        extra += y;

        // The seek counts from the end of the bytes just added: from position 10, x = 20 and z =
        // -25 lead to 30 and then 5. Landing exactly on source_length is allowed, and the next
        // triple can then add nothing unless x is 0.
        position += z;
        if (position < 0 || position > source_length) {
            rv = refuse_triple(number, "moves the source position outside the source");
            break;
        }
    }
    // Every break in the loop ends up here, so the buffer is freed once whatever the outcome.
    free(blocks);
    // Output still buffered that cannot be written is a failed write too.
    if (rv == OK && fflush(dest) != 0) {
        rv = WRITE_ERROR;
    }
    if (rv == WRITE_ERROR) {
        LOG("apply_patch: cannot write the patched file, err: %d\n", errno);
    }
    return rv;
}
