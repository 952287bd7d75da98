#include "bzip2/stream_format.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

namespace
{

// For each value of the two bytes that follow the byte a magic starts in:
// bit s is set when the block magic starting s bits into that byte has them
// there, bit 8 + s likewise for the end magic. Whatever the shift, those two
// bytes lie wholly inside the magic.
std::array<uint16_t, 65536> make_magic_table()
{
    std::array<uint16_t, 65536> table{};
    for (unsigned s = 0; s < 8; s++) {
        table[(kBzip2BlockMagic >> (24 + s)) & 0xFFFF] |= static_cast<uint16_t>(1u << s);
        table[(kBzip2EndMagic >> (24 + s)) & 0xFFFF] |= static_cast<uint16_t>(1u << (8 + s));
    }
    return table;
}

const std::array<uint16_t, 65536> &magic_table()
{
    static const std::array<uint16_t, 65536> table = make_magic_table();
    return table;
}

constexpr size_t kMappedAllocation = static_cast<size_t>(1) << 20;

// Before each allocation: its size and how it was made; 16 bytes keep the
// alignment malloc gives.
struct AllocationHeader {
    size_t bytes;
    size_t mapped;
};

// Mappings freed on this thread, kept for its next streams: a thread
// compresses or decodes one stream after another, and a fresh mapping costs
// a page fault for each of its pages.
struct MappingCache {
    static constexpr size_t kKept = 3;
    AllocationHeader *kept[kKept] = {};
    ~MappingCache()
    {
        for (AllocationHeader *h : kept) {
            if (h) {
                munmap(h, h->bytes);
            }
        }
    }
};

thread_local MappingCache mapping_cache;

void *allocate(void *, int count, int size)
{
    size_t bytes =
        static_cast<size_t>(count) * static_cast<size_t>(size) + sizeof(AllocationHeader);
    AllocationHeader *header = nullptr;
    if (bytes >= kMappedAllocation) {
        for (AllocationHeader *&h : mapping_cache.kept) {
            if (h && h->bytes == bytes) {
                header = h;
                h = nullptr;
                break;
            }
        }
        if (!header) {
            void *p =
                mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) {
                return nullptr;
            }
            header = static_cast<AllocationHeader *>(p);
        }
        header->mapped = 1;
    } else {
        header = static_cast<AllocationHeader *>(malloc(bytes));
        if (!header) {
            return nullptr;
        }
        header->mapped = 0;
    }
    header->bytes = bytes;
    return header + 1;
}

void release(void *, void *p)
{
    if (!p) {
        return;
    }
    AllocationHeader *header = static_cast<AllocationHeader *>(p) - 1;
    if (!header->mapped) {
        free(header);
        return;
    }
    for (AllocationHeader *&h : mapping_cache.kept) {
        if (!h) {
            h = header;
            return;
        }
    }
    munmap(header, header->bytes);
}

uint64_t load_be64(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

} // namespace

void bzip2_map_large_tables(bz_stream *strm)
{
    strm->bzalloc = allocate;
    strm->bzfree = release;
    strm->opaque = nullptr;
}

int bzip2_header_level(const uint8_t *data, size_t size)
{
    if (size < 4 || data[0] != 'B' || data[1] != 'Z' || data[2] != 'h' || data[3] < '1' ||
        data[3] > '9') {
        return 0;
    }
    return data[3] - '0';
}

uint64_t bzip2_max_block_bits(int level)
{
    return static_cast<uint64_t>(level) * 100000 * 20 + (static_cast<uint64_t>(1) << 23);
}

uint64_t bzip2_get_bits(const uint8_t *data, size_t size, uint64_t pos, unsigned n)
{
    uint64_t byte = pos >> 3;
    uint64_t v = 0;
    if (byte + 8 <= size) {
        v = load_be64(data + byte);
    } else {
        for (uint64_t i = byte; i < byte + 8; i++) {
            v = (v << 8) | (i < size ? data[i] : 0);
        }
    }
    return (v << (pos & 7)) >> (64 - n);
}

uint64_t bzip2_find_magics(const uint8_t *data, size_t size, uint64_t from_bit, uint64_t base_bit,
                           std::vector<Bzip2Magic> *found)
{
    const uint64_t limit = static_cast<uint64_t>(size) * 8; // a magic must end by here
    if (limit < kBzip2MagicBits) {
        return from_bit;
    }
    const uint64_t resume = limit - kBzip2MagicBits + 1;
    if (from_bit >= resume) {
        return from_bit;
    }
    const std::array<uint16_t, 65536> &table = magic_table();
    // The pair looked up begins one byte after the magic's first byte.
    for (uint64_t j = from_bit / 8 + 1; j + 1 < size; j++) {
        unsigned hits = table[(static_cast<unsigned>(data[j]) << 8) | data[j + 1]];
        while (hits) {
            unsigned bit = static_cast<unsigned>(__builtin_ctz(hits));
            hits &= hits - 1;
            uint64_t pos = (j - 1) * 8 + (bit & 7);
            if (pos < from_bit || pos >= resume) {
                continue;
            }
            bool end = bit >= 8;
            if (bzip2_get_bits(data, size, pos, kBzip2MagicBits) ==
                (end ? kBzip2EndMagic : kBzip2BlockMagic)) {
                found->push_back({base_bit + pos, end});
            }
        }
    }
    return resume;
}

void Bzip2BitWriter::Put(uint64_t value, unsigned n)
{
    if (n == 0) {
        return;
    }
    pending_ = (pending_ << n) | (value & ((static_cast<uint64_t>(1) << n) - 1));
    live_ += n;
    while (live_ >= 8) {
        live_ -= 8;
        bytes_.push_back(static_cast<uint8_t>(pending_ >> live_));
    }
}

void Bzip2BitWriter::Append(const uint8_t *data, size_t size, uint64_t pos, uint64_t nbits)
{
    // Up to a byte boundary of the output first; then whole output bytes.
    if (live_ != 0 && nbits > 0) {
        unsigned head = static_cast<unsigned>(std::min<uint64_t>(8 - live_, nbits));
        Put(bzip2_get_bits(data, size, pos, head), head);
        pos += head;
        nbits -= head;
    }
    uint64_t whole = nbits / 8;
    if (whole > 0) {
        size_t at = bytes_.size();
        bytes_.resize(at + whole);
        uint8_t *out = bytes_.data() + at;
        const uint8_t *in = data + pos / 8;
        unsigned shift = static_cast<unsigned>(pos & 7);
        if (shift == 0) {
            memcpy(out, in, whole);
        } else {
            // The last byte may take its low bits from past the data.
            uint64_t safe = pos / 8 + whole < size ? whole : whole - 1;
            for (uint64_t i = 0; i < safe; i++) {
                out[i] = static_cast<uint8_t>((in[i] << shift) | (in[i + 1] >> (8 - shift)));
            }
            if (safe < whole) {
                out[safe] = static_cast<uint8_t>(bzip2_get_bits(data, size, pos + safe * 8, 8));
            }
        }
        pos += whole * 8;
        nbits -= whole * 8;
    }
    if (nbits > 0) {
        Put(bzip2_get_bits(data, size, pos, static_cast<unsigned>(nbits)),
            static_cast<unsigned>(nbits));
    }
}

void Bzip2BitWriter::Pad()
{
    if (live_ != 0) {
        Put(0, 8 - live_);
    }
}
