/*
 * Builds small archives byte by byte in a temporary directory and checks what the reading code
 * makes of them, including damaged ones. The lower-level tests open an archive, look up items,
 * walk its index and query its signature and block layout; those on UpdateArchive also decompress
 * items to files, and the last group writes items out as stored. UpdateArchive keeps its buffers
 * and their size for the whole class, so tests in one process affect each other: the test
 * expecting the full size has to run before the one that lowers it. Mask and current directory are
 * shared by the process too.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "archive/reader.h"
#include "archive/update_archive.h"
#include "status.h"
#include "test_environment.h"

using core_test::exists;
using core_test::FullTmpfs;
using core_test::mode_of;
using core_test::TempDir;
using upk_bytes::Block;
using upk_bytes::build_archive;
using upk_bytes::bzip2;
using upk_bytes::Item;
using upk_bytes::Layout;
using upk_bytes::read_file;
using upk_bytes::Signature;
using upk_bytes::write_file;

namespace
{

// Alternates 4096 bytes of a repeating 15-character text with 4096 bytes of noise: bytes 0 to 4095
// are text, 4096 to 8191 noise. The noise hardly compresses, so a large input also gives a large
// stream. The same size and seed give the same data.
std::string mixed_data(size_t size, unsigned seed = 1)
{
    std::string data(size, '\0');
    uint32_t state = seed;
    for (size_t i = 0; i < size; i++) {
        state = state * 1103515245u + 12345u;
        // Runs of text with noise, so bzip2 has something to do.
        data[i] = (i / 4096) % 2 ? static_cast<char>(state >> 24) : "update archive "[i % 15];
    }
    return data;
}

// Base of the test classes here: a temporary directory and a way to put an archive in it.
class ArchiveTest : public ::testing::Test
{
  protected:
    // Returns the path of the archive it writes. Calls that use the default name replace the same
    // file, so a test that wants two archives side by side has to name them.
    std::string make(const std::vector<Item> &items, const Layout &layout = {},
                     const std::string &name = "test.upk")
    {
        std::string path = dir / name;
        write_file(path, build_archive(items, layout));
        return path;
    }

    TempDir dir;
};

// Worked out for "ab": 97 * 37 + 98 = 3687, and 3687 modulo 256 is 103. The lookup table is
// divided by this value, so it also fixes the order in which items are walked.
TEST_F(ArchiveTest, NameHashIsTimes37PlusByteModulo256)
{
    EXPECT_EQ(archive_hash_name(""), 0);
    EXPECT_EQ(archive_hash_name("a"), 97);
    EXPECT_EQ(archive_hash_name("ab"), (97 * 37 + 98) % 256);
    EXPECT_EQ(archive_hash_name("\xff"), 255); // bytes count as unsigned
}

TEST_F(ArchiveTest, OpensFindsAndReadsItems)
{
    std::string path = make({{"dir/one", "first bytes", 0755}, {"two", "second", 0600}});
    ArchiveFile *archive = archive_open(path.c_str());
    ASSERT_NE(archive, nullptr);

    const ArchiveItem *one = archive_find_item(archive, "dir/one");
    ASSERT_NE(one, nullptr);
    // Item data starts right after the header, which is 4 bytes of magic and 4 bytes of index
    // offset. The lengths are those of the plain text, because the items here are stored
    // uncompressed.
    EXPECT_EQ(one->offset, 8u);
    EXPECT_EQ(one->length, 11);
    EXPECT_EQ(one->mode, 0755u);
    // Names match as a whole and by case; the directory part of a name isn't an item of its own.
    EXPECT_EQ(archive_find_item(archive, "DIR/ONE"), nullptr);
    EXPECT_EQ(archive_find_item(archive, "dir"), nullptr);

    const ArchiveItem *two = archive_find_item(archive, "two");
    ASSERT_NE(two, nullptr);
    char buffer[32] = {};
    // Asks for 32 bytes and gets the 6 the item has. The buffer was zeroed, which supplies the
    // terminator for the string comparison.
    EXPECT_EQ(archive_read_item(archive, two, 0, buffer, sizeof(buffer)), 6);
    EXPECT_STREQ(buffer, "second");
    archive_close(archive);
}

// Reads are clipped to the item. An offset equal to the length is a valid end that yields 0 bytes,
// and one past it is an error.
TEST_F(ArchiveTest, ReadItemBounds)
{
    std::string path = make({{"x", "0123456789"}, {"after", "zzzz"}});
    ArchiveFile *archive = archive_open(path.c_str());
    ASSERT_NE(archive, nullptr);
    const ArchiveItem *x = archive_find_item(archive, "x");
    char buffer[16] = {};
    EXPECT_EQ(archive_read_item(archive, x, 10, buffer, sizeof(buffer)), 0);
    EXPECT_EQ(archive_read_item(archive, x, 11, buffer, sizeof(buffer)), -1);
    // Three bytes are left after offset 7, so 3 is returned although the buffer has room for 16
    // and another item's data follows in the file.
    EXPECT_EQ(archive_read_item(archive, x, 7, buffer, sizeof(buffer)), 3);
    EXPECT_EQ(std::string(buffer, 3), "789"); // not the next item's bytes
    EXPECT_EQ(archive_read_item(archive, x, 2, buffer, 4), 4);
    EXPECT_EQ(std::string(buffer, 4), "2345");
    archive_close(archive);
}

// Both entries have the same hash and share a chain, so the lookup has to meet the earlier one
// first. Length 5 and offset 8 identify "first"; "second" has 6 bytes.
TEST_F(ArchiveTest, DuplicateNamesFindTheEarlierEntry)
{
    std::string path = make({{"same", "first"}, {"other", "o"}, {"same", "second"}});
    ArchiveFile *archive = archive_open(path.c_str());
    ASSERT_NE(archive, nullptr);
    const ArchiveItem *item = archive_find_item(archive, "same");
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->length, 5);
    EXPECT_EQ(item->offset, 8u);
    archive_close(archive);
}

// Callback for archive_for_each_item() that gathers names in the vector passed as context. It
// returns 0 to go on and 7 at the 100th name, a value the tests can recognise when the walk hands
// it back. A vector that isn't emptied between walks would shift that point.
int collect_names(ArchiveFile *, const ArchiveItem *item, void *context)
{
    auto *names = static_cast<std::vector<std::string> *>(context);
    names->push_back(item->name);
    return names->size() == 100 ? 7 : 0;
}

TEST_F(ArchiveTest, ForEachItemWalksBucketsInOrderAndChainsInIndexOrder)
{
    // "b" hashes to 98 and "a" to 97; "vX" and "aa" both hash to 102.
    ASSERT_EQ(archive_hash_name("vX"), 102);
    ASSERT_EQ(archive_hash_name("aa"), 102);
    std::string path = make({{"b", "1"}, {"vX", "2"}, {"a", "3"}, {"aa", "4"}});
    ArchiveFile *archive = archive_open(path.c_str());
    ASSERT_NE(archive, nullptr);
    std::vector<std::string> names;
    EXPECT_EQ(archive_for_each_item(archive, collect_names, &names), 0);
    // Buckets come by rising hash: 97, 98, then 102. Within 102, "vX" precedes "aa" because its
    // entry stands first in the index.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "vX", "aa"}));

    // The first non-zero result ends the walk.
    std::vector<Item> many;
    // With 150 items the walk has 50 still to go when the callback stops it at 100.
    for (int i = 0; i < 150; i++) {
        many.push_back({"n" + std::to_string(i), "x"});
    }
    archive_close(archive);
    archive = archive_open(make(many, {}, "many.upk").c_str());
    ASSERT_NE(archive, nullptr);
    names.clear();
    EXPECT_EQ(archive_for_each_item(archive, collect_names, &names), 7);
    EXPECT_EQ(names.size(), 100u);
    archive_close(archive);
}

// An index given as raw bytes in place of the one the builder would write. `items` is the number
// of names a walk yields, and it is looked at only when the archive opens.
struct IndexCase {
    const char *what;
    std::string index; // raw entry bytes
    bool opens;
    int items;
};

// Lets the test framework print a failing case by its description and not as raw bytes.
void PrintTo(const IndexCase &c, std::ostream *os)
{
    *os << c.what;
}

class IndexParsingTest : public ArchiveTest, public ::testing::WithParamInterface<IndexCase>
{
};

// The archive's data is the 4 bytes "AAAA" at offset 8, which the handmade entries point to.
// Opening and the number of items are checked apart, since an index may be accepted although one
// of its entries is dropped.
TEST_P(IndexParsingTest, OpensOnlyAnExactlyConsumedIndex)
{
    const IndexCase &c = GetParam();
    Layout layout;
    layout.raw_index = c.index;
    std::string path = make({{"a", "AAAA"}}, layout);
    ArchiveFile *archive = archive_open(path.c_str());
    EXPECT_EQ(archive != nullptr, c.opens) << c.what;
    if (archive) {
        std::vector<std::string> names;
        archive_for_each_item(archive, collect_names, &names);
        EXPECT_EQ(int(names.size()), c.items) << c.what;
        archive_close(archive);
    }
}

std::vector<IndexCase> index_cases()
{
    using upk_bytes::index_entry;
    // An entry has 12 bytes for offset, length and mode, then the name and a null byte, so this
    // one is 14 bytes long. The last argument of index_entry() leaves the null out: such an entry
    // at the end doesn't stop the archive from opening but isn't listed, so a lone one gives 0
    // items.
    std::string good = index_entry(8, 4, 0644, "a");
    std::vector<IndexCase> cases = {
        {"empty index", "", false, 0},
        {"one entry", good, true, 1},
        {"unterminated last name", good + index_entry(8, 4, 0644, "tail-name", false), true, 1},
        {"unterminated only name", index_entry(8, 4, 0644, "lonely", false), true, 0},
        {"empty name inside", index_entry(8, 4, 0644, "") + good, true, 2},
        {"second entry of 14 bytes", good + index_entry(8, 4, 0644, "b"), true, 2},
    };
    // Leftovers of 1 to 13 bytes are all shorter than the smallest entry with a one-letter name,
    // and they make the whole index invalid, not just its end.
    for (int stray = 1; stray <= 13; stray++) {
        cases.push_back(
            {"stray bytes", good + std::string(static_cast<size_t>(stray), 'z'), false, 0});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, IndexParsingTest, ::testing::ValuesIn(index_cases()));

// Starts from a good archive of 30 bytes: 8 of header, 4 of data, 4 of index length and 14 of
// index. Most cases spoil one field of it, so the field named is what keeps the archive from
// opening.
TEST_F(ArchiveTest, MalformedFilesDoNotOpen)
{
    std::string good = build_archive({{"a", "AAAA"}});
    struct Case {
        const char *what;
        std::string bytes;
    };
    std::string bad_magic = good;
    bad_magic[3] = '2';
    std::string offset_past_end = good;
    // Bytes 4 to 7 hold the index offset, big-endian; it becomes 40 in a file of 30 bytes.
    offset_past_end.replace(4, 4, upk_bytes::be32(static_cast<uint32_t>(good.size() + 10)));
    std::string length_past_end = good;
    // The index length sits 18 bytes from the end, in front of the single 14-byte entry. The value
    // is close to the 32-bit limit, so adding it to an offset in 32 bits would wrap to a small
    // number.
    length_past_end.replace(good.size() - 18, 4, upk_bytes::be32(0xFFFFFFF0u));
    std::vector<Case> cases = {
        {"empty file", ""},
        {"short header", "UPK1\0\0"},
        {"wrong magic", bad_magic},
        {"index offset past the end", offset_past_end},
        {"index length past the end", length_past_end},
        {"index cut short", good.substr(0, good.size() - 1)},
    };
    for (const Case &c : cases) {
        std::string path = dir / "bad.upk";
        write_file(path, c.bytes);
        EXPECT_EQ(archive_open(path.c_str()), nullptr) << c.what;
    }
    EXPECT_EQ(archive_open((dir / "missing.upk").c_str()), nullptr);
}

// Starts with values that a real answer wouldn't have, so a test can tell an output the call left
// alone from one it set.
struct LayoutResult {
    int rv;
    int has_signatures = -1;
    uint32_t signature_count = 0xDEAD;
    int has_blocks = -1;
    uint32_t blocks_offset = 0xDEAD;
    uint32_t block_count = 0xDEAD;
};

// Asks for all five outputs at once; tests that want fewer call the reading functions directly.
LayoutResult read_layout(const std::string &path)
{
    LayoutResult r;
    r.rv = archive_read_layout_file(path.c_str(), &r.has_signatures, &r.signature_count,
                                    &r.has_blocks, &r.blocks_offset, &r.block_count);
    return r;
}

TEST_F(ArchiveTest, PlainLayoutHasNoSignaturesAndNoBlocks)
{
    LayoutResult r = read_layout(make({{"a", "AAAA"}}));
    EXPECT_EQ(r.rv, 0);
    EXPECT_EQ(r.has_signatures, 0);
    EXPECT_EQ(r.has_blocks, 0);
    // Still the start value: without blocks there is no offset to report, and the output isn't
    // written.
    EXPECT_EQ(r.blocks_offset, 0xDEADu);
}

// Queries a signed archive first without blocks and then with two, and afterwards calls the stream
// version on an open file to see where it leaves the position.
TEST_F(ArchiveTest, SignedLayoutWithAndWithoutBlocks)
{
    Layout layout;
    layout.is_signed = true;
    layout.signatures = {{1, std::string(256, 's')}, {2, "sig"}};
    LayoutResult r = read_layout(make({{"a", "AAAA"}}, layout));
    EXPECT_EQ(r.rv, 0);
    EXPECT_EQ(r.has_signatures, 1);
    EXPECT_EQ(r.signature_count, 2u);
    EXPECT_EQ(r.has_blocks, 0);

    layout.blocks = {{7, "other"}, {1, upk_bytes::product_info_data("release", "3.0")}};
    std::string path = make({{"a", "AAAA"}}, layout);
    r = read_layout(path);
    EXPECT_EQ(r.rv, 0);
    EXPECT_EQ(r.has_signatures, 1);
    EXPECT_EQ(r.has_blocks, 1);
    EXPECT_EQ(r.block_count, 2u);
    // The first signature starts at byte 20. A signature takes 8 bytes plus its data, 264 and 11
    // here, and the block count takes 4, which gives 299.
    uint32_t expected_offset = 20 + (8 + 256) + (8 + 3) + 4;
    EXPECT_EQ(r.blocks_offset, expected_offset);

    // When the count is read, the stream stands at the first block.
    FILE *stream = fopen(path.c_str(), "rb");
    int has_blocks = 0;
    uint32_t count = 0;
    ASSERT_EQ(archive_read_layout(stream, nullptr, nullptr, &has_blocks, nullptr, &count), 0);
    EXPECT_EQ(ftell(stream), long(expected_offset));
    unsigned char head[8];
    ASSERT_EQ(fread(head, 1, 8, stream), 8u);
    // The first number is the size of the block including its own 8-byte head, 8 + 5 for "other";
    // the second is the block's type, 7.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(head), 8),
              upk_bytes::be32(13) + upk_bytes::be32(7));

    // Without the count, the offset still points past it.
    uint32_t offset = 0;
    // Uses the same stream without rewinding it, so the function has to find its own starting
    // position.
    ASSERT_EQ(archive_read_layout(stream, nullptr, nullptr, &has_blocks, &offset, nullptr), 0);
    EXPECT_EQ(offset, expected_offset);
    fclose(stream);
}

// Eight signatures are the limit. The reader has to pass over them to reach the blocks, so with
// nine it gives up and reports failure for the whole query.
TEST_F(ArchiveTest, SignatureCountAboveEightFailsTheLayout)
{
    Layout layout;
    layout.is_signed = true;
    for (int i = 0; i < 9; i++) {
        layout.signatures.push_back({1, "s" + std::to_string(i)});
    }
    layout.blocks = {{1, upk_bytes::product_info_data("c", "1")}};
    EXPECT_EQ(read_layout(make({{"a", "AAAA"}}, layout)).rv, -1);

    layout.signatures.pop_back();
    LayoutResult r = read_layout(make({{"a", "AAAA"}}, layout));
    EXPECT_EQ(r.rv, 0);
    EXPECT_EQ(r.signature_count, 8u);
    EXPECT_EQ(r.has_blocks, 1);
    EXPECT_EQ(r.block_count, 1u);

    // The signature check alone never walks the signatures.
    layout.signatures.push_back({1, "ninth"});
    int has_signatures = -1;
    // Nine signatures again, but the one question asked is answered without counting them, so the
    // call succeeds.
    EXPECT_EQ(archive_read_layout_file(make({{"a", "AAAA"}}, layout).c_str(), &has_signatures,
                                       nullptr, nullptr, nullptr, nullptr),
              0);
    EXPECT_EQ(has_signatures, 1);
}

// At least one of the two yes-or-no outputs has to be requested; a count alone is refused even for
// a good archive.
TEST_F(ArchiveTest, LayoutNeedsAQuestionAndAReadableFile)
{
    std::string path = make({{"a", "AAAA"}});
    uint32_t count;
    EXPECT_EQ(archive_read_layout_file(path.c_str(), nullptr, &count, nullptr, nullptr, nullptr),
              -1);
    int has = 0;
    EXPECT_EQ(archive_read_layout_file((dir / "missing").c_str(), &has, nullptr, nullptr, nullptr,
                                       nullptr),
              -1);
    // Four bytes hold the magic and nothing of the index offset.
    write_file(dir / "short", "UPK1");
    EXPECT_EQ(
        archive_read_layout_file((dir / "short").c_str(), &has, nullptr, nullptr, nullptr, nullptr),
        -1);
}

TEST_F(ArchiveTest, LayoutWhoseBlocksWouldLieBeyond32BitOffsetsFails)
{
    Layout layout;
    layout.is_signed = true;
    layout.signatures = {{1, "sig!"}};
    // The signature's head is at byte 20, with its length in bytes 24 to 27 and its data from byte
    // 28.
    std::string bytes = build_archive({{"a", "AAAA"}}, layout);
    // The signature's length carries the blocks past 4 GiB; a sparse file
    // makes the block count there readable.
    bytes.replace(24, 4, upk_bytes::be32(0xFFFFFFF0u));
    std::string path = dir / "huge.upk";
    write_file(path, bytes);
    // 28 + 0xFFFFFFF0 puts the block count at 0x10000000C and the blocks at 0x100000010. The file
    // is long enough to read the count, so the failure comes from the offset, which cut to 32 bits
    // would be a plausible 0x10.
    ASSERT_EQ(truncate(path.c_str(), off_t(0x100000100LL)), 0);
    LayoutResult r = read_layout(path);
    EXPECT_EQ(r.rv, -1);
    EXPECT_EQ(r.blocks_offset, 0xDEADu);
}

// Adds an UpdateArchive that is closed after each test, even one that stopped early.
class UpdateArchiveTest : public ArchiveTest
{
  protected:
    void TearDown() override
    {
        archive.Close();
        // The allocator is set for the whole class, so a failing one left in place would break the
        // tests that follow. It is restored after Close() has released the buffers.
        UpdateArchive::SetBufferAllocatorForTesting(nullptr);
    }
    UpdateArchive archive;
};

TEST_F(UpdateArchiveTest, ExtractsDecompressedItemsWithTheirMode)
{
    // 3 MiB is 12 times the output buffer, so the item can't be decompressed in a single round.
    std::string big = mixed_data(3 << 20);
    std::string path = make({{"small", bzip2("hello\n"), 0640}, {"big", bzip2(big), 0755}});
    ASSERT_EQ(archive.Open(path.c_str()), OK);
    EXPECT_EQ(UpdateArchive::InputBufferSize(), 262144u);
    EXPECT_EQ(UpdateArchive::OutputBufferSize(), 262144u);

    // Sets a known mask, since the mode of a new file depends on it. With 022, both 0640 and 0755
    // come through whole.
    umask(022);
    EXPECT_EQ(archive.ExtractToPath("small", (dir / "small").c_str()), OK);
    EXPECT_EQ(read_file(dir / "small"), "hello\n");
    EXPECT_EQ(mode_of(dir / "small"), mode_t(S_IFREG | 0640));
    EXPECT_EQ(archive.ExtractToPath("big", (dir / "big").c_str()), OK);
    EXPECT_EQ(read_file(dir / "big"), big);
    EXPECT_EQ(mode_of(dir / "big"), mode_t(S_IFREG | 0755));

    // An existing file is truncated and keeps its permissions.
    write_file(dir / "existing", std::string(100, 'x'));
    // The item says 0640, so 0600 at the end shows that the mode is applied to files the
    // extraction creates and not to those it finds.
    chmod((dir / "existing").c_str(), 0600);
    EXPECT_EQ(archive.ExtractToPath("small", (dir / "existing").c_str()), OK);
    EXPECT_EQ(read_file(dir / "existing"), "hello\n");
    EXPECT_EQ(mode_of(dir / "existing"), mode_t(S_IFREG | 0600));
}

// The archive's mode gives permission bits only: set-user-ID, set-group-ID
// and sticky bits from an archive never reach an extracted file.
TEST_F(UpdateArchiveTest, ExtractionKeepsOnlyThePermissionBits)
{
    // From 07755 the permission bits are 0755, and the mask takes nothing more away.
    umask(022);
    ASSERT_EQ(archive.Open(make({{"suid", bzip2("x"), 07755}}).c_str()), OK);
    EXPECT_EQ(archive.ExtractToPath("suid", (dir / "suid").c_str()), OK);
    EXPECT_EQ(mode_of(dir / "suid"), mode_t(S_IFREG | 0755));
}

// The stream belongs to the caller, who may write on after the extracted bytes and has to close
// it.
TEST_F(UpdateArchiveTest, ExtractToStreamLeavesTheStreamOpen)
{
    ASSERT_EQ(archive.Open(make({{"p", bzip2("patch bytes")}}).c_str()), OK);
    FILE *stream = fopen((dir / "out").c_str(), "wb");
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(archive.ExtractToStream("p", stream), OK);
    // On glibc, fputs() returns 1 on success.
    EXPECT_EQ(fputs("+more", stream), 1);
    fclose(stream);
    EXPECT_EQ(read_file(dir / "out"), "patch bytes+more");
    EXPECT_EQ(archive.ExtractToStream("missing", stdout), READ_ERROR);
}

// The fallback is up to the caller: the class looks up exactly the name it is given. A missing
// item is noticed before the destination is opened, so the first attempt leaves no empty manifest
// behind.
TEST_F(UpdateArchiveTest, MissingManifestItemFallsBackToTheOldName)
{
    ASSERT_EQ(archive.Open(make({{"update.manifest", bzip2("add \"f\"\n")}}).c_str()), OK);
    std::string manifest = dir / "update.manifest";
    int rv = archive.ExtractToPath("updatev2.manifest", manifest.c_str());
    EXPECT_EQ(rv, READ_ERROR);
    EXPECT_FALSE(exists(manifest));
    EXPECT_EQ(archive.ExtractToPath("update.manifest", manifest.c_str()), OK);
    EXPECT_EQ(read_file(manifest), "add \"f\"\n");
}

// Unlike a missing item, an empty one is found out after the destination has been created, so the
// caller has a file to clean up.
TEST_F(UpdateArchiveTest, ZeroLengthItemGives40AndLeavesAnEmptyFile)
{
    ASSERT_EQ(archive.Open(make({{"empty", ""}}).c_str()), OK);
    EXPECT_EQ(archive.ExtractToPath("empty", (dir / "empty").c_str()), EMPTY_ERROR);
    EXPECT_TRUE(exists(dir / "empty"));
    EXPECT_EQ(read_file(dir / "empty"), "");
}

TEST_F(UpdateArchiveTest, BrokenItemsFailWithACode)
{
    std::string data = mixed_data(600000, 3);
    std::string stream = bzip2(data);
    std::string corrupt = stream;
    // XOR with a non-zero value alters every one of the 40 bytes, whatever they were.
    for (size_t i = 100; i < 140; i++) {
        corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5A);
    }
    struct Case {
        const char *what;
        Item item;
        int expected; // -1: READ_ERROR or DECOMPRESS_ERROR, whichever the bytes give
    };
    // The fourth and fifth fields of an item overwrite the offset and length in its index entry
    // while the data stays as it is. Losing the last byte is enough for DECOMPRESS_ERROR, because
    // the stream's end and checksum are then incomplete. 0x80000000 is the first length that
    // doesn't fit a signed 32-bit number.
    std::vector<Case> cases = {
        {"stored bytes end before the stream",
         {"x", stream.substr(0, stream.size() / 2)},
         DECOMPRESS_ERROR},
        {"stream cut by its last byte",
         {"x", stream.substr(0, stream.size() - 1)},
         DECOMPRESS_ERROR},
        {"corrupt stream", {"x", corrupt}, DECOMPRESS_ERROR},
        {"not bzip2 at all", {"x", "plain text, not compressed"}, DECOMPRESS_ERROR},
        {"offset past the end of the file", {"x", stream, 0644, 0x7FFFFFF0u}, READ_ERROR},
        {"length past the end of the file",
         {"x", stream.substr(0, 1000), 0644, std::nullopt, 50000000u},
         -1},
        {"length of 2^31 or more", {"x", stream, 0644, std::nullopt, 0x80000000u}, READ_ERROR},
    };
    for (const Case &c : cases) {
        // Opens over the previous case's archive without closing it, which Open() does by itself.
        ASSERT_EQ(archive.Open(make({c.item}).c_str()), OK) << c.what;
        int rv = archive.ExtractToPath("x", (dir / "out").c_str());
        if (c.expected == -1) {
            EXPECT_TRUE(rv == READ_ERROR || rv == DECOMPRESS_ERROR) << c.what << ": " << rv;
        } else {
            EXPECT_EQ(rv, c.expected) << c.what;
        }
    }
}

// Separates the codes by side: trouble with the archive gives READ_ERROR, trouble with the
// destination WRITE_ERROR. After a failed Open() there is no archive, and an extraction reports
// that as a read failure.
TEST_F(UpdateArchiveTest, OpenFailuresAndDestinationFailures)
{
    EXPECT_EQ(archive.Open((dir / "missing.upk").c_str()), READ_ERROR);
    EXPECT_EQ(archive.Archive(), nullptr);
    EXPECT_EQ(archive.ExtractToPath("x", (dir / "x").c_str()), READ_ERROR);
    write_file(dir / "junk.upk", "not an archive at all");
    EXPECT_EQ(archive.Open((dir / "junk.upk").c_str()), READ_ERROR);

    ASSERT_EQ(archive.Open(make({{"x", bzip2("data")}}).c_str()), OK);
    // Extraction doesn't create parent directories; callers have to make them first.
    EXPECT_EQ(archive.ExtractToPath("x", (dir / "no/such/dir").c_str()), WRITE_ERROR);

    // A stream that cannot be written.
    write_file(dir / "ro", "");
    FILE *read_only = fopen((dir / "ro").c_str(), "rb");
    EXPECT_EQ(archive.ExtractToStream("x", read_only), WRITE_ERROR);
    fclose(read_only);
}

// The two sizes fail at different moments: 1 MiB overflows the buffers while writing, whereas 4
// bytes fit into them and fail only when flushed. Both must be reported as the same error.
TEST_F(UpdateArchiveTest, ExtractOntoAFullFileSystemIsAWriteFailure)
{
    FullTmpfs fs(dir / "full");
    if (!fs.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs";
    }
    fs.fill();
    ASSERT_EQ(
        archive.Open(make({{"big", bzip2(mixed_data(1 << 20))}, {"small", bzip2("tiny")}}).c_str()),
        OK);
    EXPECT_EQ(archive.ExtractToPath("big", (fs.path() + "/big").c_str()), WRITE_ERROR);
    EXPECT_EQ(archive.ExtractToPath("small", (fs.path() + "/small").c_str()), WRITE_ERROR);
}

TEST_F(UpdateArchiveTest, SecondOpenClosesTheFirst)
{
    ASSERT_EQ(archive.Open(make({{"first", bzip2("1")}}, {}, "a.upk").c_str()), OK);
    ArchiveFile *first = archive.Archive();
    // Taken now, because the second Open() ends the life of the object `first` points to.
    int first_fd = fileno(first->file);
    ASSERT_EQ(archive.Open(make({{"second", bzip2("2")}}, {}, "b.upk").c_str()), OK);
    EXPECT_EQ(archive.ExtractToPath("first", (dir / "1").c_str()), READ_ERROR);
    EXPECT_EQ(archive.ExtractToPath("second", (dir / "2").c_str()), OK);
    // The first archive's descriptor was closed (and may have been reused).
    EXPECT_TRUE(fcntl(first_fd, F_GETFD) == -1 || fileno(archive.Archive()->file) == first_fd);

    // A second Close() must do nothing, as TearDown() closes once more after every test.
    archive.Close();
    archive.Close();
    EXPECT_EQ(archive.Archive(), nullptr);
}

// Refuses the normal buffer size of 262144 bytes and grants the fallback of 1024.
void *fail_large(size_t size)
{
    return size > UpdateArchive::kFallbackBufferSize ? nullptr : malloc(size);
}

void *fail_all(size_t)
{
    return nullptr;
}

// Goes down in two steps: when the large buffers are refused the class settles for 1024 bytes, and
// when these are refused too Open() fails.
TEST_F(UpdateArchiveTest, BuffersFallBackTo1024BytesAndThenFail)
{
    std::string data = mixed_data(200000, 5);
    std::string path = make({{"x", bzip2(data)}});
    // Has to be set before Open(), which is where the buffers are allocated.
    UpdateArchive::SetBufferAllocatorForTesting(fail_large);
    ASSERT_EQ(archive.Open(path.c_str()), OK);
    EXPECT_EQ(UpdateArchive::InputBufferSize(), 1024u);
    EXPECT_EQ(UpdateArchive::OutputBufferSize(), 1024u);
    // 200000 bytes through a buffer of 1024 take about 196 rounds, so content split at many places
    // has to come out in one piece.
    EXPECT_EQ(archive.ExtractToPath("x", (dir / "x").c_str()), OK);
    EXPECT_EQ(read_file(dir / "x"), data);

    // The lowered size stays for later opens.
    UpdateArchive::SetBufferAllocatorForTesting(nullptr);
    archive.Close();
    ASSERT_EQ(archive.Open(path.c_str()), OK);
    EXPECT_EQ(UpdateArchive::InputBufferSize(), 1024u);

    // Buffers still held would be used again, and the failing allocator wouldn't be asked.
    archive.Close();
    UpdateArchive::SetBufferAllocatorForTesting(fail_all);
    EXPECT_EQ(archive.Open(path.c_str()), ARCHIVE_MEMORY_ERROR);
}

TEST_F(UpdateArchiveTest, TwoObjectsShareTheBuffersSafely)
{
    std::string path = make({{"x", bzip2("shared")}});
    UpdateArchive other;
    ASSERT_EQ(archive.Open(path.c_str()), OK);
    ASSERT_EQ(other.Open(path.c_str()), OK);
    other.Close(); // frees the class-wide buffers
    // The buffers made by this object's own Open() are gone, so the extraction can't count on them
    // and has to work all the same.
    EXPECT_EQ(archive.ExtractToPath("x", (dir / "x").c_str()), OK);
    EXPECT_EQ(read_file(dir / "x"), "shared");
}

// archive_extract_all() writes below the current directory, so each test works in "out". That
// leaves the temporary directory one level up, where a name with ".." would show.
class ExtractAllTest : public ArchiveTest
{
  protected:
    void SetUp() override
    {
        ASSERT_NE(getcwd(old_cwd, sizeof(old_cwd)), nullptr);
        ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
        ASSERT_EQ(chdir((dir / "out").c_str()), 0);
    }
    // Goes back before the temporary directory is destroyed together with the test object, and so
    // that later tests don't start in it.
    void TearDown() override { ASSERT_EQ(chdir(old_cwd), 0); }
    char old_cwd[4096];
};

// Expects the bytes exactly as stored, with no decompression, and the directories "a" and "a/b"
// made on the way. "a..b" contains two dots but no parent step, so it has to be accepted as an
// ordinary name.
TEST_F(ExtractAllTest, WritesEveryItemRawUnderItsName)
{
    std::string raw(10000, 'r');
    std::string path = make({{"a/b/c.txt", raw, 0600}, {"top", "T", 0755}, {"a..b", "dots", 0644}});
    EXPECT_EQ(archive_extract_all(path.c_str()), 0);
    EXPECT_EQ(read_file(dir / "out/a/b/c.txt"), raw);
    EXPECT_EQ(mode_of(dir / "out/a/b/c.txt") & 0777, 0600u);
    EXPECT_EQ(read_file(dir / "out/top"), "T");
    EXPECT_EQ(read_file(dir / "out/a..b"), "dots");
    EXPECT_EQ(archive_extract_all((dir / "missing.upk").c_str()), -1);
}

// From 06775 the permission bits are 0775, and the mask 022 removes the group's write bit, which
// leaves 0755.
TEST_F(ExtractAllTest, WritesOnlyThePermissionBits)
{
    umask(022);
    EXPECT_EQ(archive_extract_all(make({{"suid", "x", 06775}}).c_str()), 0);
    EXPECT_EQ(mode_of(dir / "out/suid"), mode_t(S_IFREG | 0755));
}

TEST_F(ExtractAllTest, RefusesNamesOutsideTheCurrentDirectory)
{
    // The first two names both lead to "escape" next to "out", the second one by way of a
    // subdirectory. The return value and the missing files are checked separately, since an error
    // reported after writing would still leave the file there.
    for (const char *name : {"../escape", "a/../../escape", "..", "/tmp/absolute-upk-item"}) {
        std::string path = make({{name, "evil"}});
        EXPECT_EQ(archive_extract_all(path.c_str()), -1) << name;
    }
    EXPECT_FALSE(exists(dir / "escape"));
    EXPECT_FALSE(exists("/tmp/absolute-upk-item"));
}

// The index entries promise more than the file holds: 900000 bytes where 3 are stored, and then
// data at an offset far past the end. Both must fail the whole call.
TEST_F(ExtractAllTest, ItemsThatCannotBeReadFail)
{
    EXPECT_EQ(archive_extract_all(make({{"x", "abc", 0644, std::nullopt, 900000u}}).c_str()), -1);
    EXPECT_EQ(archive_extract_all(make({{"x", "abc", 0644, 0x7FFFFFF0u}}).c_str()), -1);
}

} // namespace
