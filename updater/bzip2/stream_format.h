#pragma once

// The bzip2 stream as libbz2 reads it: "BZh" and the level digit, a run of
// blocks that each open with a 48-bit magic at any bit offset and carry
// their own CRC, then the 48-bit end magic, the combined CRC and zero bits up
// to a byte. Blocks share no state, so each can be decoded, or made, alone.

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr uint64_t kBzip2BlockMagic = 0x314159265359;
inline constexpr uint64_t kBzip2EndMagic = 0x177245385090;
inline constexpr unsigned kBzip2MagicBits = 48;
inline constexpr unsigned kBzip2CrcBits = 32;
// The header: "BZh" and the level.
inline constexpr unsigned kBzip2HeaderBits = 32;
// The level everything here compresses at.
inline constexpr int kBzip2Level = 9;

// The level of a stream header, "BZh1" to "BZh9", or 0 for anything else.
int bzip2_header_level(const uint8_t *data, size_t size);

// More bits than any one block at that level can take: 20-bit codes for
// every symbol of a full block, with room for its tables and selectors.
uint64_t bzip2_max_block_bits(int level);

// The combined CRC of a stream, block CRC by block CRC.
inline uint32_t bzip2_combine_crc(uint32_t combined, uint32_t block_crc)
{
    return ((combined << 1) | (combined >> 31)) ^ block_crc;
}

// The n (1 to 57) bits from bit `pos` (0 is the top bit of data[0]); bits
// past `size` bytes read as zeros.
uint64_t bzip2_get_bits(const uint8_t *data, size_t size, uint64_t pos, unsigned n);

struct Bzip2Magic {
    uint64_t bit; // where the magic starts
    bool end;     // the end magic, not a block's
};

// Appends, in order, every block or end magic that starts at a bit from
// `from_bit` on and lies wholly within data[0..size), each at its bit plus
// `base_bit`. Gives the first bit not yet searched, where a search resumes
// once more bytes follow.
uint64_t bzip2_find_magics(const uint8_t *data, size_t size, uint64_t from_bit, uint64_t base_bit,
                           std::vector<Bzip2Magic> *found);

// Has libbz2 take its large tables (3.6 MiB a decoder, 7.6 MiB a compressor
// at level 9) from mappings of their own, which each thread keeps for its
// next stream and unmaps when it ends: left to malloc, each of many
// threads' arenas would keep them resident beside all else it served.
// Before the Init call.
void bzip2_map_large_tables(bz_stream *strm);

// Writes bits most significant first, as the stream holds them.
class Bzip2BitWriter
{
  public:
    // The low n (0 to 57) bits of value.
    void Put(uint64_t value, unsigned n);
    // nbits bits of data[0..size) from bit `pos`.
    void Append(const uint8_t *data, size_t size, uint64_t pos, uint64_t nbits);
    // Zero bits up to the next byte.
    void Pad();
    // The whole bytes written so far; the bits of a byte begun stay behind.
    std::vector<uint8_t> &Bytes() { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
    uint64_t pending_ = 0; // the low live_ bits are the byte begun
    unsigned live_ = 0;
};
