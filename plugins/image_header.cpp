#include "image_header.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

struct file_closer {
    void operator()(FILE *file) const { fclose(file); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

struct image_file {
    FILE *file;
    uint64_t size;

    bool read_at(uint64_t offset, void *into, size_t length) const
    {
        return offset <= size && length <= size - offset &&
               fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0 &&
               fread(into, 1, length, file) == length;
    }
    bool skip(uint64_t length) const
    {
        const off_t at = ftello(file);
        return at >= 0 && length <= size - static_cast<uint64_t>(at) &&
               fseeko(file, static_cast<off_t>(length), SEEK_CUR) == 0;
    }
};

uint32_t be16(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0] << 8 | p[1]);
}
uint32_t le16(const unsigned char *p)
{
    return static_cast<uint32_t>(p[1] << 8 | p[0]);
}
uint32_t be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[1]) << 8 | p[0];
}

// The size from IHDR, once every chunk up to IEND lies inside the file: libpng reading
// through simage does not notice the end of a cut file and spins or reads past it.
bool png_size(const image_file &f, picture_size &size)
{
    uint64_t at = 8;
    for (bool first = true;; first = false) {
        unsigned char chunk[16];
        if (!f.read_at(at, chunk, 8)) {
            return false;
        }
        const uint32_t length = be32(chunk);
        if (length > 0x7fffffffu || 12 + uint64_t{length} > f.size - at) {
            return false;
        }
        if (first) {
            if (length != 13 || memcmp(chunk + 4, "IHDR", 4) != 0 ||
                !f.read_at(at + 8, chunk + 8, 8)) {
                return false;
            }
            size = {be32(chunk + 8), be32(chunk + 12)};
        }
        if (memcmp(chunk + 4, "IEND", 4) == 0) {
            return true;
        }
        at += 12 + uint64_t{length};
    }
}

// The size from the frame header (SOFn), which comes before the scan data.
bool jpeg_size(const image_file &f, picture_size &size)
{
    if (fseeko(f.file, 2, SEEK_SET) != 0) {
        return false;
    }
    for (;;) {
        int c = getc(f.file);
        if (c != 0xff && c != EOF) { // stray bytes between segments, which libjpeg skips
            continue;
        }
        while (c == 0xff) {
            c = getc(f.file);
        }
        if (c == EOF || c == 0xda || c == 0xd9) { // scan data or the end, no frame header
            return false;
        }
        if (c == 0x00 || c == 0x01 || (c >= 0xd0 && c <= 0xd8)) { // no segment follows
            continue;
        }
        unsigned char segment[7];
        if (fread(segment, 1, 2, f.file) != 2 || be16(segment) < 2) {
            return false;
        }
        const bool frame = c >= 0xc0 && c <= 0xcf && c != 0xc4 && c != 0xc8 && c != 0xcc;
        if (!frame) {
            if (!f.skip(be16(segment) - 2)) {
                return false;
            }
            continue;
        }
        if (be16(segment) < 8 || fread(segment + 2, 1, 5, f.file) != 5) {
            return false;
        }
        size = {be16(segment + 5), be16(segment + 3)};
        return true;
    }
}

// What simage's SGI loader takes without reading past its tables or rows: verbatim or
// run-length storage of one or two bytes a sample, up to four channels, and every row
// inside the file.
bool sgi_size(const image_file &f, const unsigned char *header, picture_size &size)
{
    const unsigned storage = header[2], sample_bytes = header[3];
    const unsigned dimensions = be16(header + 4), rows = be16(header + 8);
    const uint64_t channels = be16(header + 10);
    size = {be16(header + 6), dimensions < 2 && rows == 0 ? 1 : rows};
    if (storage > 1 || sample_bytes < 1 || sample_bytes > 2 || dimensions < 1 || dimensions > 3 ||
        channels < 1 || channels > 4 || f.size < 512) {
        return false;
    }
    const uint64_t scanlines = size.height * channels;
    if (storage == 0) {
        return size.width * scanlines * sample_bytes <= f.size - 512;
    }
    // Run-length: a table of where each scanline starts, then one of their lengths.
    if (8 * scanlines > f.size - 512 || fseeko(f.file, 512, SEEK_SET) != 0) {
        return false;
    }
    std::vector<unsigned char> tables(8 * scanlines);
    if (fread(tables.data(), 1, tables.size(), f.file) != tables.size()) {
        return false;
    }
    for (uint64_t i = 0; i < scanlines; ++i) {
        const uint64_t start = be32(&tables[4 * i]), length = be32(&tables[4 * (scanlines + i)]);
        if (start < 512 + tables.size() || start > f.size || length > f.size - start) {
            return false;
        }
    }
    return true;
}

// Uncompressed type 2 or run-length type 10 true colour of 16, 24 or 32 bits a pixel
// without a colour map, the kinds simage reads. Its run-length decoder reads packets
// past the end of a cut file before it notices, so every packet must lie inside it.
bool tga_size(const image_file &f, const unsigned char *header, picture_size &size)
{
    static const unsigned char no_colour_map[5] = {};
    const unsigned type = header[2], bits = header[16];
    if (header[1] != 0 || memcmp(header + 3, no_colour_map, 5) != 0 || (type != 2 && type != 10) ||
        (bits != 16 && bits != 24 && bits != 32)) {
        return false;
    }
    size = {le16(header + 12), le16(header + 14)};
    if (type == 2) {
        return true;
    }
    const unsigned pixel_bytes = bits / 8;
    if (fseeko(f.file, 18 + header[0], SEEK_SET) != 0) {
        return false;
    }
    unsigned char raw[128 * 4];
    for (uint64_t left = size.width * size.height; left > 0;) {
        const int packet = getc(f.file);
        if (packet == EOF) {
            return false;
        }
        const unsigned count = (packet & 0x7fu) + 1;
        const size_t bytes = packet & 0x80 ? pixel_bytes : count * pixel_bytes;
        if (fread(raw, 1, bytes, f.file) != bytes) {
            return false;
        }
        left -= count < left ? count : left;
    }
    return true;
}

// simage reads the four bytes of every graphic control extension without looking at the
// length the file gives it, so one that is empty or short makes it read through a null
// pointer. The blocks are walked up to the trailer; what comes after a cut or an unknown
// block is left to the library, which refuses it.
bool gif_blocks_sound(const image_file &f, const unsigned char *header)
{
    uint64_t at = 13;
    if (header[10] & 0x80) {
        at += 3 * (uint64_t{2} << (header[10] & 7));
    }
    // Skips a run of sub-blocks, ending after its empty one; false when it is cut.
    const auto skip_sub_blocks = [&f, &at] {
        for (unsigned char length;; at += 1 + uint64_t{length}) {
            if (!f.read_at(at, &length, 1)) {
                return false;
            }
            if (length == 0) {
                at++;
                return true;
            }
        }
    };
    for (;;) {
        unsigned char block[10];
        if (!f.read_at(at, block, 1)) {
            return true;
        }
        if (block[0] == 0x21) {
            if (!f.read_at(at + 1, block + 1, 2)) {
                return true;
            }
            if (block[1] == 0xf9 && block[2] < 4) {
                return false;
            }
            at += 2;
        } else if (block[0] == 0x2c) {
            if (!f.read_at(at, block, 10)) {
                return true;
            }
            at += 10;
            if (block[9] & 0x80) {
                at += 3 * (uint64_t{2} << (block[9] & 7));
            }
            at++; // the LZW code size
        } else {
            return true;
        }
        if (!skip_sub_blocks()) {
            return true;
        }
    }
}

} // namespace

bool read_image_header(const char *fileName, picture_size &size)
{
    file_ptr file(fopen(fileName, "rb"));
    struct stat st;
    if (!file || fstat(fileno(file.get()), &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    const image_file f{file.get(), static_cast<uint64_t>(st.st_size)};
    size = {};
    unsigned char header[18];
    if (!f.read_at(0, header, sizeof header)) {
        return false;
    }

    if (memcmp(header, "\x89PNG\r\n\x1a\n", 8) == 0) {
        return png_size(f, size);
    }
    if (header[0] == 0xff && header[1] == 0xd8) {
        return jpeg_size(f, size);
    }
    if (memcmp(header, "GIF87a", 6) == 0 || memcmp(header, "GIF89a", 6) == 0) {
        size = {le16(header + 6), le16(header + 8)};
        return gif_blocks_sound(f, header);
    }
    const bool tiff_le = memcmp(header, "II*\0", 4) == 0;
    if (tiff_le || memcmp(header, "MM\0*", 4) == 0) {
        const auto u16 = tiff_le ? le16 : be16;
        const auto u32 = tiff_le ? le32 : be32;
        const uint64_t directory = u32(header + 4);
        unsigned char entry[12];
        if (directory < 8 || !f.read_at(directory, entry, 2)) {
            return false;
        }
        const unsigned entries = u16(entry);
        for (unsigned i = 0; i < entries; ++i) {
            if (!f.read_at(directory + 2 + 12 * uint64_t{i}, entry, sizeof entry)) {
                return false;
            }
            const unsigned tag = u16(entry), type = u16(entry + 2);
            if ((tag != 256 && tag != 257) || (type != 3 && type != 4)) {
                continue;
            }
            const uint64_t value = type == 3 ? u16(entry + 8) : u32(entry + 8);
            (tag == 256 ? size.width : size.height) = value;
        }
        return true;
    }
    if (be16(header) == 474) {
        return sgi_size(f, header, size);
    }
    if (header[0] == 0x19 && header[1] == 0x91) { // simage's PIC
        size = {le16(header + 2), le16(header + 4)};
        return true;
    }
    // TGA has no signature; simage claims it by its extension.
    return tga_size(f, header, size);
}
