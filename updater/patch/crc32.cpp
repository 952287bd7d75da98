#include "patch/patch.h"

// libbz2 exports the table of its own CRC (MSB-first 0x04C11DB7) without
// declaring it in bzlib.h.
extern "C" {
extern unsigned int BZ2_crc32Table[256];
}

namespace
{

// Eight tables derived from libbz2's, so that eight bytes are folded in per
// step instead of one: a patched file is checked whole before every patch.
struct SlicingTables {
    uint32_t t[8][256];
    SlicingTables()
    {
        for (int i = 0; i < 256; i++) {
            t[0][i] = BZ2_crc32Table[i];
        }
        for (int k = 1; k < 8; k++) {
            for (int i = 0; i < 256; i++) {
                t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
            }
        }
    }
};

} // namespace

uint32_t crc32_bzip2(const unsigned char *data, size_t size)
{
    static const SlicingTables tables;
    const auto &t = tables.t;
    uint32_t crc = 0xFFFFFFFFu;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const unsigned char *p = data + i;
        uint32_t a =
            crc ^ ((static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                   (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]));
        crc = t[7][a >> 24] ^ t[6][(a >> 16) & 0xFF] ^ t[5][(a >> 8) & 0xFF] ^ t[4][a & 0xFF] ^
              t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    for (; i < size; i++) {
        crc = (crc << 8) ^ t[0][(crc >> 24) ^ data[i]];
    }
    return ~crc;
}
