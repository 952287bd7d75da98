/*
 * Builds archives, patches and bzip2 streams in memory as byte strings, for tests that need exact
 * or deliberately wrong input. All numbers go through put32, so they are big-endian throughout.
 * Lengths, counts and offsets are computed from the data unless the caller gives a value, and such
 * a value changes only the number written, not the data around it. An archive is laid out front to
 * back, and the two fields that depend on later sizes are filled in at the end.
 */
#include "test_support/upk_bytes.h"

#include <bzlib.h>

#include <stdexcept>

namespace test_support::upk_bytes
{

// The most significant byte goes first: 0x01020304 is appended as 01 02 03 04.
void put32(std::string &out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
}

void put64(std::string &out, uint64_t v)
{
    put32(out, static_cast<uint32_t>(v >> 32));
    put32(out, static_cast<uint32_t>(v));
}

std::string be32(uint32_t v)
{
    std::string out;
    put32(out, v);
    return out;
}

// An entry takes 12 bytes plus the name, and one more if terminated; the name "a" gives 14.
std::string index_entry(uint32_t offset, uint32_t length, uint32_t mode, const std::string &name,
                        bool terminated)
{
    std::string out;
    put32(out, offset);
    put32(out, length);
    put32(out, mode);
    out += name;
    if (terminated) {
        out.push_back('\0');
    }
    return out;
}

std::string product_info_data(const std::string &channel, const std::string &version, size_t size)
{
    std::string data = channel + '\0' + version + '\0';
    // Only shorter data is padded; data already longer than size is kept whole. Channel "a" and
    // version "1" make 4 bytes, so a size of 6 adds two zeros.
    if (data.size() < size) {
        data.resize(size, '\0');
    }
    return data;
}

std::string build_archive(const std::vector<Item> &items, const Layout &layout)
{
    std::string head = "UPK1";
    put32(head, 0); // index offset, patched below
    std::string sections;
    if (layout.is_signed) {
        put64(sections, 0); // archive length, patched below
        put32(sections,
              layout.signature_count.value_or(static_cast<uint32_t>(layout.signatures.size())));
        for (const Signature &s : layout.signatures) {
            put32(sections, s.algorithm);
            put32(sections, static_cast<uint32_t>(s.bytes.size()));
            sections += s.bytes;
        }
        // Without blocks even their count is left out, and the items follow the signatures
        // directly.
        if (!layout.blocks.empty()) {
            put32(sections, static_cast<uint32_t>(layout.blocks.size()));
            for (const Block &b : layout.blocks) {
                // The size covers its own field and the id, 4 bytes each, besides the data.
                put32(sections, static_cast<uint32_t>(b.data.size() + 8));
                put32(sections, b.id);
                sections += b.data;
            }
        }
    }

    std::string archive = head + sections;
    std::string entries;
    for (size_t i = 0; i < items.size(); i++) {
        const Item &item = items[i];
        // Taken before the item is appended, and counted from the start of the archive, header and
        // signed sections included.
        uint32_t offset = static_cast<uint32_t>(archive.size());
        archive += item.stored;
        bool last = i + 1 == items.size();
        entries += index_entry(item.offset.value_or(offset),
                               item.length.value_or(static_cast<uint32_t>(item.stored.size())),
                               item.mode, item.name, !last || layout.terminate_last_name);
    }
    // Replaces the entries built above, while the items stay stored; the tail is still added after
    // it.
    if (layout.raw_index) {
        entries = *layout.raw_index;
    }
    entries += layout.index_tail;

    // Points at the index length field, not at the first entry, so it must be read before that
    // field is appended.
    uint32_t index_offset = static_cast<uint32_t>(archive.size());
    put32(archive, static_cast<uint32_t>(entries.size()));
    archive += entries;

    // Both patches overwrite as many bytes as they insert, so the offsets already recorded stay
    // right.
    archive.replace(4, 4, be32(index_offset));
    if (layout.is_signed) {
        std::string length;
        put64(length, archive.size());
        archive.replace(8, 8, length);
    }
    return archive;
}

std::string bzip2(const std::string &data, int level)
{
    // Compression can make data longer; 1% plus 600 bytes is the room bzip2 asks for. 100000 bytes
    // get 101600.
    std::vector<char> out(data.size() + data.size() / 100 + 600);
    unsigned int size = static_cast<unsigned>(out.size());
    int rv = BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char *>(data.data()),
                                      static_cast<unsigned>(data.size()), level, 0, 0);
    if (rv != BZ_OK) {
        throw std::runtime_error("bzip2 compression failed");
    }
    return std::string(out.data(), size);
}

std::string build_patch(const Patch &p)
{
    std::string control;
    for (const Triple &t : p.triples) {
        put32(control, t.x);
        put32(control, t.y);
        put32(control, static_cast<uint32_t>(t.z));
    }
    // Added before the size is taken, so the tail counts in the default control length.
    control += p.control_tail;

    std::string out = p.magic;
    put32(out, p.source_length);
    put32(out, p.source_crc32);
    put32(out, p.dest_length);
    put32(out, p.control_length.value_or(static_cast<uint32_t>(control.size())));
    put32(out, p.diff_length.value_or(static_cast<uint32_t>(p.diff.size())));
    put32(out, p.extra_length.value_or(static_cast<uint32_t>(p.extra.size())));
    return out + control + p.diff + p.extra;
}

} // namespace test_support::upk_bytes
