/*
 * Builds archives without signatures and replaces the product information in existing ones.
 * archive_create writes from front to back: header, product information block, file contents,
 * index length and index. It then seeks back to fill in the index offset and the archive length,
 * which are known only by then. An IndexBuilder carries the growing index and the offset of the
 * next content through these steps, so next_offset has to move by exactly the bytes written. The
 * output is a PendingFile, which takes the target's name only in Commit, while
 * archive_refresh_product_info overwrites its block in place.
 */
#include "archive/writer.h"

#include "byte_order.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

constexpr size_t kCopyChunk = 4096;
constexpr uint32_t kIndexGrowth = 4096;
// The signed layout without signatures: the header up to the signature
// count, then the additional block count where the entries would begin.
constexpr uint32_t kBlockCountOffset = kSignedHeaderSize;
// Also the offset at which the first additional block starts, and so the first value of
// next_offset in archive_create.
constexpr uint32_t kCreatedHeaderSize = kBlockCountOffset + kCountFieldSize;
// What is filled in at the end, from kIndexOffsetField on: the index offset
// and the archive length.
constexpr uint32_t kFinalFieldsSize = kSignatureCountOffset - kIndexOffsetField;

// Copies the file, counting its bytes; a read error fails the copy instead
// of passing for the end of the file.
int append_file_counted(FILE *stream, const char *path, uint64_t *copied)
{
    *copied = 0;
    FILE *in = fopen(path, "rb");
    if (!in) {
        return -1;
    }
    char buffer[kCopyChunk];
    int rv = 0;
    for (;;) {
        size_t n = fread(buffer, 1, sizeof buffer, in);
        if (n == 0) {
            if (ferror(in)) {
                rv = -1;
            }
            break;
        }
        if (fwrite(buffer, 1, n, stream) != n) {
            rv = -1;
            break;
        }
        *copied += n;
    }
    fclose(in);
    return rv;
}

// Appends the content offset, the content length, the mode and the name with its terminating zero.
// The offset is the current next_offset, so the caller must add the entry before moving that past
// the content.
int add_index_entry(IndexBuilder *builder, uint32_t size, uint32_t mode, const char *name)
{
    size_t name_length = strlen(name);
    uint64_t entry_size = static_cast<uint64_t>(kIndexEntryFixedSize) + name_length + 1;
    // The sum is made in 64 bits, and the limit stays one growth step below UINT32_MAX, so neither
    // used nor the rounded size computed below can overflow 32 bits.
    if (static_cast<uint64_t>(builder->used) + entry_size > UINT32_MAX - kIndexGrowth) {
        return -1;
    }
    if (builder->allocated - builder->used < entry_size) {
        // Rounds down to a multiple of 4096 and adds one step, which leaves more room than needed:
        // 5000 bytes give 8192, and exactly 4096 give 8192 too.
        uint32_t wanted =
            static_cast<uint32_t>((builder->used + entry_size) / kIndexGrowth * kIndexGrowth) +
            kIndexGrowth;
        // Kept in a separate pointer at first: if realloc fails, the old block is still valid and
        // stays in builder->data for archive_create to free.
        auto *grown = static_cast<unsigned char *>(realloc(builder->data, wanted));
        if (!grown) {
            return -1;
        }
        builder->data = grown;
        builder->allocated = wanted;
    }
    unsigned char *p = builder->data + builder->used;
    write_be32(p, builder->next_offset);
    write_be32(p + kEntryContentLengthField, size);
    write_be32(p + kEntryModeField, mode);
    memcpy(p + kIndexEntryFixedSize, name, name_length + 1);
    builder->used += static_cast<uint32_t>(entry_size);
    return 0;
}

bool write_all(FILE *stream, const void *data, size_t size)
{
    return size == 0 || fwrite(data, 1, size, stream) == size;
}

int write_contents(FILE *out, const char *const *files, int file_count, IndexBuilder *builder)
{
    for (int i = 0; i < file_count; i++) {
        struct stat st;
        if (stat(files[i], &st) != 0) {
            fprintf(stderr, "ERROR: file not found: %s\n", files[i]);
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            fprintf(stderr, "ERROR: not a regular file: %s\n", files[i]);
            return -1;
        }
        uint64_t size = static_cast<uint64_t>(st.st_size);
        // size is 64 bits wide, and so is the sum. The check comes before size is narrowed to 32
        // bits for the index.
        if (builder->next_offset + size > kMaxArchiveSize) {
            fprintf(stderr, "ERROR: archive would exceed %llu bytes: %s\n",
                    static_cast<unsigned long long>(kMaxArchiveSize), files[i]);
            return -1;
        }
        // The path as given becomes the item's name. Entered before next_offset moves, so the
        // entry points at the file's first byte: if contents start at 200, files of 10 and 20
        // bytes are entered at 200 and 210, and next_offset ends at 230.
        if (add_index_entry(builder, static_cast<uint32_t>(size), st.st_mode & 0777, files[i]) !=
            0) {
            fprintf(stderr, "ERROR: out of memory for the index\n");
            return -1;
        }
        builder->next_offset += static_cast<uint32_t>(size);
        uint64_t copied = 0;
        if (append_file_counted(out, files[i], &copied) != 0) {
            fprintf(stderr, "ERROR: could not copy file: %s\n", files[i]);
            return -1;
        }
        // The index already holds the size from stat. A file that grew or shrank since then would
        // put every later content at another offset than its entry says.
        if (copied != size) {
            fprintf(stderr, "ERROR: file changed while being added: %s\n", files[i]);
            return -1;
        }
    }
    return 0;
}

} // namespace

// Writes the block at the stream's current position. With a builder it also moves next_offset past
// the block; a refresh passes null, because it replaces a block that existing offsets already
// allow for.
int archive_write_product_info(FILE *stream, IndexBuilder *builder, const ProductInfo *info)
{
    if (!stream || !info || !info->channel_id || !info->product_version) {
        return -1;
    }
    size_t channel_length = strlen(info->channel_id);
    size_t version_length = strlen(info->product_version);
    // The copies into the block have no bound of their own and rest on these limits.
    if (channel_length > static_cast<size_t>(kMaxChannelIdLength) ||
        version_length > static_cast<size_t>(kMaxProductVersionLength)) {
        return -1;
    }
    if (builder) {
        builder->next_offset += kProductInfoBlockSize;
    }

    // The zeroes supply the terminators and the padding, as only the characters are copied. The
    // version follows the channel id's zero byte: after an id of 6 characters it starts 7 bytes
    // past the block header.
    unsigned char block[kProductInfoBlockSize] = {};
    write_be32(block, kProductInfoBlockSize);
    write_be32(block + kBlockIdField, kProductInfoBlockId);
    memcpy(block + kBlockHeaderSize, info->channel_id, channel_length);
    memcpy(block + kBlockHeaderSize + channel_length + 1, info->product_version, version_length);
    return write_all(stream, block, sizeof block) ? 0 : -1;
}

int archive_append_file(FILE *stream, const char *path)
{
    // The count is dropped, since there is no recorded size to compare it with.
    uint64_t copied;
    return append_file_counted(stream, path, &copied);
}

int archive_create(const char *path, const char *const *files, int file_count,
                   const ProductInfo *info)
{
    // Until Commit succeeds, the destructor removes the temporary file, so a failure before the
    // rename leaves whatever is at path as it was.
    PendingFile pending(path);
    FILE *out = pending.stream();
    if (!out) {
        fprintf(stderr, "ERROR: could not create target file: %s\n", path);
        return -1;
    }

    IndexBuilder builder{nullptr, 0, 0, kCreatedHeaderSize};
    unsigned char header[kCreatedHeaderSize] = {};
    memcpy(header, kArchiveMagic, sizeof kArchiveMagic);
    write_be32(header + kSignatureCountOffset, 0);
    // One block, the product information, which is written right after the header.
    write_be32(header + kBlockCountOffset, 1);
    // Stays a failure unless the last branch is reached; all branches meet at the free below.
    int rv = -1;
    if (!write_all(out, header, sizeof header) ||
        archive_write_product_info(out, &builder, info) != 0) {
        fprintf(stderr, "ERROR: could not write the product information block\n");
    } else if (file_count <= 0) {
        fprintf(stderr, "ERROR: no files to add\n");
    } else if (write_contents(out, files, file_count, &builder) == 0) {
        unsigned char length[kIndexLengthSize];
        write_be32(length, builder.used);
        // next_offset now marks the end of the contents, which is where the index length goes.
        // With contents ending at 1000 and an index of 60 bytes, the total is 1060 plus
        // kIndexLengthSize.
        uint64_t archive_length =
            static_cast<uint64_t>(builder.next_offset) + kIndexLengthSize + builder.used;
        unsigned char offsets[kFinalFieldsSize];
        write_be32(offsets, builder.next_offset);
        // The buffer mirrors the header from kIndexOffsetField on, so the difference of the two
        // field offsets is the position in it, and a single write fills both fields.
        write_be64(offsets + (kArchiveLengthField - kIndexOffsetField), archive_length);
        // write_contents held only the contents to the limit; the index can still pass it. The
        // steps after this check stop at the first failure, with Commit last, so that the target
        // name goes only to a file whose final fields are written.
        if (archive_length > kMaxArchiveSize) {
            fprintf(stderr, "ERROR: archive would exceed %llu bytes\n",
                    static_cast<unsigned long long>(kMaxArchiveSize));
        } else if (!write_all(out, length, sizeof length) ||
                   !write_all(out, builder.data, builder.used) ||
                   fseeko(out, kIndexOffsetField, SEEK_SET) != 0 ||
                   !write_all(out, offsets, sizeof offsets) || !pending.Commit()) {
            fprintf(stderr, "ERROR: could not write target file: %s\n", path);
        } else {
            rv = 0;
        }
    }
    free(builder.data);
    return rv;
}

int archive_refresh_product_info(const char *path, const ProductInfo *info)
{
    int has_signatures = 0, has_blocks = 0;
    uint32_t signature_count = 0, blocks_offset = 0, block_count = 0;
    if (archive_read_layout_file(path, &has_signatures, &signature_count, &has_blocks,
                                 &blocks_offset, &block_count) != 0) {
        fprintf(stderr, "ERROR: Could not obtain UPK information.\n");
        return -1;
    }
    // Signatures cover the product information bytes too, so a changed block would no longer
    // verify. The signed layout with a count of 0, as archive_create writes it, may be refreshed.
    if (has_signatures && signature_count > 0) {
        fprintf(stderr, "ERROR: Cannot refresh a signed UPK\n");
        return -1;
    }
    // This mode keeps the existing bytes, so the block can be overwritten where it stands.
    FILE *file = fopen(path, "r+b");
    if (!file) {
        fprintf(stderr, "ERROR: could not open target file: %s\n", path);
        return -1;
    }
    if (!has_blocks) {
        fclose(file);
        fprintf(stderr, "ERROR: Could not refresh because block does not exist\n");
        return -1;
    }
    if (fseeko(file, blocks_offset, SEEK_SET) != 0) {
        fprintf(stderr, "ERROR: could not seek to additional blocks\n");
        fclose(file);
        return -1;
    }
    for (uint32_t i = 0; i < block_count; i++) {
        // Both seeks below start from here: back to this block, or on by block_length, which
        // includes the block header. A block of 104 bytes at 60 puts the next one at 164.
        off_t start = ftello(file);
        unsigned char header[kBlockHeaderSize];
        if (start < 0 || fread(header, 1, sizeof header, file) != sizeof header) {
            fprintf(stderr, "ERROR: could not read additional block\n");
            fclose(file);
            return -1;
        }
        uint32_t block_length = read_be32(header);
        uint32_t id = read_be32(header + kBlockIdField);
        if (id == kProductInfoBlockId) {
            // Anything but the 104-byte block would be overrun or left half
            // replaced by the new block.
            if (block_length != kProductInfoBlockSize) {
                fprintf(stderr,
                        "ERROR: Product Information Block is %u bytes long, not %u; not "
                        "refreshed\n",
                        block_length, kProductInfoBlockSize);
                fclose(file);
                return -1;
            }
            // Needed for the position, and also because C requires a seek between reading and
            // writing on the same stream.
            if (fseeko(file, start, SEEK_SET) != 0) {
                fprintf(stderr, "Could not seek back to Product Information Block\n");
                fclose(file);
                return -1;
            }
            int written = archive_write_product_info(file, nullptr, info);
            // fclose stands first so that it runs even when the write failed. It also writes out
            // buffered bytes, so a late write error shows up here.
            if (fclose(file) != 0 || written != 0) {
                fprintf(stderr, "Could not concat Product Information Block\n");
                return -1;
            }
            return 0;
        }
        // A length shorter than the header would place the next block inside this one; with 0, the
        // same header would be read again.
        if (block_length < kBlockHeaderSize ||
            fseeko(file, start + static_cast<off_t>(block_length), SEEK_SET) != 0) {
            fprintf(stderr, "ERROR: Could not seek past current block.\n");
            fclose(file);
            return -1;
        }
    }
    fclose(file);
    fprintf(stderr, "ERROR: Could not refresh because block does not exist\n");
    return -1;
}

PendingFile::PendingFile(const char *path) : path_(path), temp_(std::string(path) + ".XXXXXX")
{
    // mkstemp replaces the X's in temp_ itself, which then holds the real name. The file lies
    // beside the target, so the rename in Commit stays within one directory.
    fd_ = mkstemp(temp_.data());
    if (fd_ < 0) {
        // An empty temp_ tells the destructor that there is nothing to remove. With fd_ negative,
        // stream gives null and Commit gives false.
        temp_.clear();
        return;
    }
    // mkstemp makes the file private; give it the mode a plain create would.
    mode_t mask = umask(0);
    // The mask can be read only by setting it, so the old value is put back at once. A mask of 022
    // gives the file mode 0644.
    umask(mask);
    fchmod(fd_, 0666 & ~mask);
}

PendingFile::~PendingFile()
{
    // Once fdopen has succeeded, the stream owns the descriptor, so only one of the two is closed.
    // After a successful Commit nothing is left to close or remove.
    if (stream_) {
        fclose(stream_);
    } else if (fd_ >= 0) {
        close(fd_);
    }
    if (!temp_.empty()) {
        unlink(temp_.c_str());
    }
}

FILE *PendingFile::stream()
{
    // Made on the first call and returned again by later ones. It stays owned by this object, so
    // callers must not close it.
    if (!stream_ && fd_ >= 0) {
        stream_ = fdopen(fd_, "w+b");
    }
    return stream_;
}

bool PendingFile::Commit()
{
    if (fd_ < 0) {
        return false;
    }
    // Buffered bytes go to the system and then to disk before the rename, so that the target name
    // is given to contents already stored.
    bool ok = (!stream_ || fflush(stream_) == 0) && fsync(fd_) == 0;
    // The close stands left of the && so that it runs even when the flush or sync failed. The
    // members are reset afterwards, which makes a second Commit return false and keeps the
    // destructor from closing again.
    ok = (stream_ ? fclose(stream_) : close(fd_)) == 0 && ok;
    stream_ = nullptr;
    fd_ = -1;
    // Replaces an existing file at path in one step. If it fails, temp_ keeps its name and the
    // destructor removes the temporary file.
    ok = ok && rename(temp_.c_str(), path_.c_str()) == 0;
    if (ok) {
        temp_.clear();
    }
    return ok;
}
