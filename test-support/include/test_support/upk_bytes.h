// UPK archives and patch files built byte by byte, without the archive
// writer, so that every field (also a malformed one) is under the test's
// control. Linked with test_support_upk, which brings bzip2.
#ifndef TEST_SUPPORT_UPK_BYTES_H
#define TEST_SUPPORT_UPK_BYTES_H

#include "test_support/files.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test_support::upk_bytes
{

// Big-endian fields, appended to out or on their own.
void put32(std::string &out, uint32_t v);
void put64(std::string &out, uint64_t v);
std::string be32(uint32_t v);

struct Item {
    std::string name;
    std::string stored; // the bytes as stored (compress them with bzip2() first)
    uint32_t mode = 0644;
    std::optional<uint32_t> offset = std::nullopt; // override of the content offset in the index
    std::optional<uint32_t> length = std::nullopt; // override of the content length in the index
};

struct Signature {
    uint32_t algorithm = 1;
    std::string bytes;
};

struct Block {
    uint32_t id;
    std::string data;
};

struct Layout {
    bool is_signed = false;
    std::vector<Signature> signatures;
    std::optional<uint32_t> signature_count; // written instead of signatures.size()
    std::vector<Block> blocks;               // the block count is written when there are any
    std::string index_tail;                  // stray bytes after the last entry
    bool terminate_last_name = true;
    std::optional<std::string> raw_index; // replaces the entries entirely
};

// One index entry: offset, length, mode, name and (normally) its NUL.
std::string index_entry(uint32_t offset, uint32_t length, uint32_t mode, const std::string &name,
                        bool terminated = true);

// The data of a product information block: channel, NUL, version, NUL, zeros to size.
std::string product_info_data(const std::string &channel, const std::string &version,
                              size_t size = 96);

// The items in order after the header (and, signed, the signature and block
// sections), then the index; the offsets and lengths in the header follow
// what was written.
std::string build_archive(const std::vector<Item> &items, const Layout &layout = {});

// The bzip2 stream of data; throws std::runtime_error when it cannot.
std::string bzip2(const std::string &data, int level = 9);

struct Triple {
    uint32_t x;
    uint32_t y;
    int32_t z;
};

// A patch file; the lengths in the header follow the blocks unless overridden.
struct Patch {
    std::string magic = "UPDIFF10";
    uint32_t source_length = 0;
    uint32_t source_crc32 = 0;
    uint32_t dest_length = 0;
    std::vector<Triple> triples;
    std::string control_tail; // bytes after the last whole triple
    std::string diff;
    std::string extra;
    std::optional<uint32_t> control_length;
    std::optional<uint32_t> diff_length;
    std::optional<uint32_t> extra_length;
};

std::string build_patch(const Patch &p);

// The whole-file helpers, by the names the archive tests use.
using test_support::read_file;
using test_support::write_file;

} // namespace test_support::upk_bytes

// As the archive tests and benchmarks name it.
namespace upk_bytes = test_support::upk_bytes;

#endif
