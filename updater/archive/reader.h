#pragma once

#include <cstdint>
#include <cstdio>

// The UPK archive: "UPK1", the index offset, optional signature and
// additional-block sections, the items' stored bytes, and an index naming
// each item. All integers are big-endian. FORMAT.md beside this file is the
// description; the names below are its offsets and sizes.

// Header, common to both layouts.
inline constexpr char kArchiveMagic[4] = {'U', 'P', 'K', '1'};
// Where the 4-byte index offset stands.
inline constexpr uint32_t kIndexOffsetField = 4;
// The magic and the index offset.
inline constexpr uint32_t kCommonHeaderSize = 8;
// Offset where the items of the plain layout (no signatures) begin; a first
// index entry with any other content offset means the signed layout.
inline constexpr uint32_t kPlainContentOffset = kCommonHeaderSize;

// Signed layout: the 8-byte archive length, the signature count, then the
// signature entries.
inline constexpr uint32_t kArchiveLengthField = 8;
inline constexpr uint32_t kSignatureCountOffset = 16;
inline constexpr uint32_t kSignedHeaderSize = 20;
inline constexpr uint32_t kMaxSignatures = 8;
// Signature entry header: algorithm, signature length; the signature follows.
inline constexpr uint32_t kSignatureEntryHeaderSize = 8;
inline constexpr uint32_t kSignatureLengthField = 4;
// The additional block count before the blocks, and the index length
// before the entries.
inline constexpr uint32_t kCountFieldSize = 4;
inline constexpr uint32_t kIndexLengthSize = kCountFieldSize;
// The start of the index that tells the layout: the index length and the
// first entry's content offset.
inline constexpr uint32_t kIndexHeadSize = kIndexLengthSize + sizeof(uint32_t);

// Index entry: content offset, content length, mode, then the
// NUL-terminated name.
inline constexpr uint32_t kEntryContentLengthField = 4;
inline constexpr uint32_t kEntryModeField = 8;
inline constexpr uint32_t kIndexEntryFixedSize = 12;
// The fixed part and the NUL of an empty name. Entries are read while more
// than this remains of the index; a shorter rest makes the index invalid.
inline constexpr uint32_t kIndexEntryLeastSize = kIndexEntryFixedSize + 1;

// Additional block header: block length (including these 8 bytes), identifier.
inline constexpr uint32_t kBlockHeaderSize = 8;
inline constexpr uint32_t kBlockIdField = 4;
inline constexpr uint32_t kProductInfoBlockId = 1;
inline constexpr uint32_t kProductInfoBlockSize = 104;
inline constexpr uint32_t kProductInfoMaxData = kProductInfoBlockSize - kBlockHeaderSize;

inline constexpr int kHashBuckets = 256;
// The bits of an item's mode that extraction gives the file: the permission
// bits only, never set-user-ID, set-group-ID or sticky from an archive.
inline constexpr uint32_t kItemPermissionBits = 0777;

struct ArchiveItem {
    ArchiveItem *next;
    uint32_t offset;
    int32_t length;
    uint32_t mode;
    char name[]; // NUL-terminated, in the same allocation
};

struct ArchiveFile {
    FILE *file;
    ArchiveItem *buckets[kHashBuckets];
};

// The 8-bit hash that picks an item's bucket.
uint8_t archive_hash_name(const char *name);

// Opens an archive read-only and loads its index; null on any failure.
ArchiveFile *archive_open(const char *path);
// The same on a stream open for reading, which the archive then owns: it is
// closed with the archive, or at once when the open fails.
ArchiveFile *archive_open_stream(FILE *file);
void archive_close(ArchiveFile *archive);

// The first item of that exact name in index order, or null.
const ArchiveItem *archive_find_item(const ArchiveFile *archive, const char *name);

// Reads up to `size` stored bytes starting `offset` bytes into the item:
// the count read, 0 at the item's end, -1 past it or on a failed seek.
int archive_read_item(ArchiveFile *archive, const ArchiveItem *item, uint32_t offset, void *buffer,
                      uint32_t size);

typedef int (*ArchiveItemCallback)(ArchiveFile *archive, const ArchiveItem *item, void *context);

// Visits buckets 0..255, each chain head to tail; the first non-zero result
// ends the walk and is given back.
int archive_for_each_item(ArchiveFile *archive, ArchiveItemCallback callback, void *context);

// Writes every item raw under its name relative to the current directory;
// absolute names and ".." components are refused. -1 if the archive cannot be
// opened, else the first failure (-1) or 0.
int archive_extract_all(const char *path);

// Locates the signature and additional-block sections. Every output is
// optional, but at least one of has_signatures and has_additional_blocks
// must be asked for. 0 or -1. When the block count is read, the stream is
// left at the first additional block.
int archive_read_layout(FILE *stream, int *has_signatures, uint32_t *signature_count,
                        int *has_additional_blocks, uint32_t *additional_blocks_offset,
                        uint32_t *additional_block_count);

// archive_read_layout on a file opened read-only for the call.
int archive_read_layout_file(const char *path, int *has_signatures, uint32_t *signature_count,
                             int *has_additional_blocks, uint32_t *additional_blocks_offset,
                             uint32_t *additional_block_count);
