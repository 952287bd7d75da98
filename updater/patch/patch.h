#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Binary patch file: "UPDIFF10", source length, source CRC, destination
// length, then the lengths of the control, diff and extra blocks (all
// big-endian 32-bit), followed by the three blocks. A control triple is
// x (diff bytes to add to source bytes), y (extra bytes to copy) and z (a
// signed move of the source position), 4 bytes each. FORMAT.md in archive/
// describes it; the names below are its offsets and sizes.

inline constexpr char kPatchMagic[8] = {'U', 'P', 'D', 'I', 'F', 'F', '1', '0'};
inline constexpr size_t kPatchSourceLengthField = 8;
inline constexpr size_t kPatchSourceCrcField = 12;
inline constexpr size_t kPatchDestLengthField = 16;
inline constexpr size_t kPatchControlLengthField = 20;
inline constexpr size_t kPatchDiffLengthField = 24;
inline constexpr size_t kPatchExtraLengthField = 28;
inline constexpr size_t kPatchHeaderSize = 32;
// Control triple: x at its start, then y and z.
inline constexpr size_t kTripleCopyField = 4;
inline constexpr size_t kTripleSeekField = 8;
inline constexpr size_t kPatchTripleSize = 12;

struct PatchHeader {
    char magic[8];
    uint32_t source_length;
    uint32_t source_crc32;
    uint32_t dest_length;
    uint32_t control_length;
    uint32_t diff_length;
    uint32_t extra_length;
};

// Reads and checks the header at the stream's position (the start of the
// file). OK, READ_ERROR (short header, size unknown) or INVALID_PATCH_ERROR
// (wrong magic, block lengths that do not add up to the file's size). On
// success the stream stands right after the header.
int read_patch_header(FILE *patch, PatchHeader *header);

// Applies the patch whose header was read: `source` holds exactly
// header->source_length bytes, `patch` stands right after the header, `dest`
// is open for writing. OK, PATCH_MEMORY_ERROR, READ_ERROR, INVALID_PATCH_ERROR
// (a triple reads outside a block or the source, or a partial triple) or
// WRITE_ERROR. Neither stream is closed or rewound.
int apply_patch(const PatchHeader *header, FILE *patch, const unsigned char *source, FILE *dest);

// CRC-32 as bzip2 computes it (MSB-first 0x04C11DB7, initial all ones,
// complemented), the checksum of a patch's source file.
uint32_t crc32_bzip2(const unsigned char *data, size_t size);
