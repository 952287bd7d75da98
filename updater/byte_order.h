/*
 * Assembles and splits integers byte by byte, so neither host byte order nor pointer alignment
 * matters; the 64-bit pair builds on the 32-bit one.
 */
#pragma once

#include <cstdint>

// Big-endian integers as the archive and patch formats store them.

inline uint32_t read_be32(const unsigned char *p)
{
    // Without the cast, a first byte of 0x80 or more shifted by 24 would overflow int.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline uint64_t read_be64(const unsigned char *p)
{
    return (static_cast<uint64_t>(read_be32(p)) << 32) | read_be32(p + 4);
}

inline void write_be32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline void write_be64(unsigned char *p, uint64_t v)
{
    write_be32(p, static_cast<uint32_t>(v >> 32));
    // The cast drops the high half, already stored in bytes 0 to 3.
    write_be32(p + 4, static_cast<uint32_t>(v));
}
