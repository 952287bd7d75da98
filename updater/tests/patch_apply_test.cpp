/*
 * Checks read_patch_header, apply_patch and crc32_bzip2 against patch files that build_patch makes
 * in memory. Most cases are rows of a table: patch_for describes a patch, build_patch turns it
 * into bytes, and run_patch writes them to a scratch file, reads the header and applies the blocks
 * only if the header was accepted. Other tests call the two functions directly, to change the
 * header between the steps or to pass an output stream that fails. The header must be read first,
 * from the same FILE, because apply_patch works from the filled-in PatchHeader.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "patch/patch.h"
#include "status.h"
#include "test_environment.h"

using core_test::FullTmpfs;
using core_test::TempDir;
using upk_bytes::build_patch;
using upk_bytes::Patch;
using upk_bytes::read_file;
using upk_bytes::Triple;
using upk_bytes::write_file;

namespace
{

struct Outcome {
    int header_rv;
    int apply_rv = -100; // not run
    std::string output;
};

// Writes the patch bytes to a file, reads its header and, if that worked,
// applies it to `source`.
Outcome run_patch(const TempDir &dir, const std::string &patch_bytes, const std::string &source)
{
    write_file(dir / "p.patch", patch_bytes);
    FILE *patch = fopen((dir / "p.patch").c_str(), "rb");
    EXPECT_NE(patch, nullptr);
    PatchHeader header;
    Outcome o;
    o.header_rv = read_patch_header(patch, &header);
    if (o.header_rv == OK) {
        // The header takes 32 bytes, and apply_patch is handed the stream standing right behind
        // it.
        EXPECT_EQ(ftell(patch), 32);
        FILE *out = fopen((dir / "out").c_str(), "wb");
        o.apply_rv = apply_patch(&header, patch,
                                 reinterpret_cast<const unsigned char *>(source.data()), out);
        // Closing flushes the stream, so read_file sees all that apply_patch produced, including
        // what it wrote before an error.
        fclose(out);
        o.output = read_file(dir / "out");
    }
    fclose(patch);
    return o;
}

// Sets only the source length and the three blocks. Tests that need another magic, stray control
// bytes or made-up lengths change the returned Patch before building it.
Patch patch_for(const std::string &source, std::vector<Triple> triples, std::string diff,
                std::string extra = "")
{
    Patch p;
    p.source_length = static_cast<uint32_t>(source.size());
    p.triples = std::move(triples);
    p.diff = std::move(diff);
    p.extra = std::move(extra);
    return p;
}

struct PatchCase {
    const char *what;
    std::string source;
    std::string bytes; // the whole patch file
    int header_rv;
    int apply_rv;
    std::string output;
};

// In a triple {x, y, z}, x output bytes are sums of diff and source bytes, y bytes are copied from
// extra, and z then moves the source position. With source "abcd", {1, 3, 0}, a diff byte of 1 and
// extra "XYZ", the output is 'a' + 1 = 'b' followed by "XYZ".
std::vector<PatchCase> patch_cases()
{
    const std::string abcd = "abcd";
    // Zero diff bytes leave the source bytes as they are, so the expected output is plain source
    // text.
    std::string zeros4(4, '\0');
    // The intact patch is 32 + 12 + 4 = 48 bytes; these two are 49 and 47, since the file size has
    // to match the header's lengths exactly.
    std::string longer = build_patch(patch_for(abcd, {{4, 0, 0}}, zeros4)) + "x";
    std::string shorter = build_patch(patch_for(abcd, {{4, 0, 0}}, zeros4));
    shorter.pop_back();
    Patch bad_magic = patch_for(abcd, {}, "");
    // Differs from the accepted UPDIFF10 only in the last character, so comparing a shorter prefix
    // would let it through.
    bad_magic.magic = "UPDIFF11";
    Patch partial = patch_for(abcd, {{1, 0, 0}}, std::string(1, '\0'));
    // Three stray bytes after a whole 12-byte triple. The header still matches the file, so
    // apply_patch has to reject it. The row expects no output rather than "a", so the stray bytes
    // must be noticed before the first triple is written.
    partial.control_tail = "abc";
    Patch lone_partial = patch_for(abcd, {}, "");
    // One byte less than a triple.
    lone_partial.control_tail = std::string(11, '\0');

    // Rows rejected at the header expect -100, which shows that apply_patch was not run. A bad z
    // is found only after its triple's bytes are out, so {1, 0, -2} leaves "a" behind. A position
    // equal to the source length is allowed: z = 4 passes for "abcd" and z = 5 does not. Going
    // back works as well: {2, 0, -2} gives "ab" and returns to 0, and the next two triples add
    // "ab" and "cd". In the wrapping row, 0xff + 0x02 gives 0x01 and 0x80 + 0x80 gives 0x00.
    return {
        {"one byte longer than its blocks", abcd, longer, INVALID_PATCH_ERROR, -100, ""},
        {"one byte shorter than its blocks", abcd, shorter, INVALID_PATCH_ERROR, -100, ""},
        {"wrong magic", abcd, build_patch(bad_magic), INVALID_PATCH_ERROR, -100, ""},
        {"header shorter than 32 bytes", abcd, build_patch(patch_for(abcd, {}, "")).substr(0, 31),
         READ_ERROR, -100, ""},
        {"empty file", abcd, "", READ_ERROR, -100, ""},
        {"empty control block", abcd, build_patch(patch_for(abcd, {}, "unused")), OK, OK, ""},
        {"x runs exactly to the end of the source", abcd,
         build_patch(patch_for(abcd, {{4, 0, 0}}, zeros4)), OK, OK, "abcd"},
        {"x one byte past the end of the source", abcd,
         build_patch(patch_for(abcd, {{5, 0, 0}}, std::string(5, '\0'))), OK, INVALID_PATCH_ERROR,
         ""},
        {"x past the end of the diff block", abcd,
         build_patch(patch_for(abcd, {{3, 0, 0}}, std::string(2, '\0'))), OK, INVALID_PATCH_ERROR,
         ""},
        {"y past the end of the extra block", abcd,
         build_patch(patch_for(abcd, {{0, 3, 0}}, "", "XY")), OK, INVALID_PATCH_ERROR, ""},
        {"extra bytes are copied", abcd,
         build_patch(patch_for(abcd, {{1, 3, 0}}, std::string(1, '\1'), "XYZ")), OK, OK, "bXYZ"},
        {"negative z reuses source bytes", abcd,
         build_patch(patch_for(abcd, {{2, 0, -2}, {2, 0, 0}, {2, 0, 0}}, std::string(6, '\0'))), OK,
         OK, "ababcd"},
        {"z before the start of the source", abcd,
         build_patch(patch_for(abcd, {{1, 0, -2}}, std::string(1, '\0'))), OK, INVALID_PATCH_ERROR,
         "a"},
        {"z past the end of the source", abcd, build_patch(patch_for(abcd, {{0, 0, 5}}, "")), OK,
         INVALID_PATCH_ERROR, ""},
        {"z exactly to the end, then nothing more", abcd,
         build_patch(patch_for(abcd, {{0, 0, 4}, {0, 1, 0}}, "", "E")), OK, OK, "E"},
        {"x = y = 0 only moves the source position", abcd,
         build_patch(patch_for(abcd, {{0, 0, 3}, {1, 0, 0}}, std::string(1, '\0'))), OK, OK, "d"},
        {"sum wraps modulo 256", "\xff\x80",
         build_patch(patch_for("\xff\x80", {{2, 0, 0}}, "\x02\x80")), OK, OK,
         std::string("\x01\x00", 2)},
        {"partial triple after whole ones", abcd, build_patch(partial), OK, INVALID_PATCH_ERROR,
         ""},
        {"control block shorter than one triple", abcd, build_patch(lone_partial), OK,
         INVALID_PATCH_ERROR, ""},
    };
}

// GoogleTest finds this by argument-dependent lookup and prints the row's description instead of
// dumping the struct.
void PrintTo(const PatchCase &c, std::ostream *os)
{
    *os << c.what;
}

class PatchTableTest : public ::testing::TestWithParam<PatchCase>
{
  protected:
    // GoogleTest builds a new fixture for each row, so files from one row cannot reach the next.
    TempDir dir;
};

TEST_P(PatchTableTest, ReadsAndApplies)
{
    const PatchCase &c = GetParam();
    Outcome o = run_patch(dir, c.bytes, c.source);
    EXPECT_EQ(o.header_rv, c.header_rv) << c.what;
    EXPECT_EQ(o.apply_rv, c.apply_rv) << c.what;
    EXPECT_EQ(o.output, c.output) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Cases, PatchTableTest, ::testing::ValuesIn(patch_cases()));

TEST(PatchHeaderTest, FieldsComeInHostOrder)
{
    TempDir dir;
    Patch p = patch_for("abcd", {{4, 0, 0}}, std::string(4, '\0'), "ex");
    // The four bytes of this value and of the next one all differ, so a wrong byte order or two
    // exchanged fields would show.
    p.source_crc32 = 0xDEADBEEF;
    p.dest_length = 0x01020304;
    write_file(dir / "p", build_patch(p));
    FILE *f = fopen((dir / "p").c_str(), "rb");
    PatchHeader h;
    ASSERT_EQ(read_patch_header(f, &h), OK);
    fclose(f);
    EXPECT_EQ(memcmp(h.magic, "UPDIFF10", 8), 0);
    EXPECT_EQ(h.source_length, 4u);
    EXPECT_EQ(h.source_crc32, 0xDEADBEEFu);
    EXPECT_EQ(h.dest_length, 0x01020304u);
    // One triple is three 32-bit numbers.
    EXPECT_EQ(h.control_length, 12u);
    EXPECT_EQ(h.diff_length, 4u);
    EXPECT_EQ(h.extra_length, 2u);
}

TEST(PatchHeaderTest, LengthsThatOverflow32BitsDoNotMatchTheFile)
{
    TempDir dir;
    Patch p = patch_for("", {}, "");
    p.control_length = 0xFFFFFFFC;
    p.diff_length = 0x24; // 32 + these wrap to 0 in 32 bits
    write_file(dir / "p", build_patch(p));
    FILE *f = fopen((dir / "p").c_str(), "rb");
    PatchHeader h;
    EXPECT_EQ(read_patch_header(f, &h), INVALID_PATCH_ERROR);
    fclose(f);
}

TEST(ApplyPatchTest, LongRunsMatchBytewiseAddition)
{
    TempDir dir;
    // The sizes follow from the triples below: diff holds 50000 + 20001 bytes and extra 2000 +
    // 3000. The source position goes 0, 50000, 60000, 80001 and finally 1, staying inside the
    // 100003 source bytes.
    std::string source(100003, '\0'), diff(70001, '\0'), extra(5000, 'e');
    for (size_t i = 0; i < source.size(); i++) {
        // An odd factor runs through all 256 byte values, so sums with and without overflow both
        // occur.
        source[i] = static_cast<char>(i * 131 + 7);
    }
    for (size_t i = 0; i < diff.size(); i++) {
        diff[i] = static_cast<char>(i * 17 + 200);
    }
    std::vector<Triple> triples = {{50000, 2000, 10000}, {20001, 3000, -80000}};
    std::string expected;
    size_t pos = 0, d = 0, e = 0;
    for (const Triple &t : triples) {
        for (uint32_t i = 0; i < t.x; i++) {
            // Adding as unsigned bytes keeps the result independent of the signedness of char; the
            // outer cast keeps the low 8 bits.
            expected.push_back(static_cast<char>(static_cast<uint8_t>(diff[d + i]) +
                                                 static_cast<uint8_t>(source[pos + i])));
        }
        pos += t.x;
        d += t.x;
        expected += extra.substr(e, t.y);
        e += t.y;
        // A negative z wraps when converted to size_t, and the unsigned addition still ends at the
        // right place: 80001 - 80000 = 1.
        pos += t.z;
    }
    Outcome o = run_patch(dir, build_patch(patch_for(source, triples, diff, extra)), source);
    ASSERT_EQ(o.header_rv, OK);
    EXPECT_EQ(o.apply_rv, OK);
    EXPECT_EQ(o.output, expected);
}

TEST(ApplyPatchTest, BlocksThatCannotBeReadInFull)
{
    TempDir dir;
    write_file(dir / "p", build_patch(patch_for("abcd", {{4, 0, 0}}, std::string(4, '\0'))));
    FILE *f = fopen((dir / "p").c_str(), "rb");
    PatchHeader h;
    ASSERT_EQ(read_patch_header(f, &h), OK);
    // Changed only in memory, after the header passed its length check against the file, so the
    // shortage first shows when the blocks are read.
    h.extra_length = 10; // more than the file holds
    FILE *out = fopen((dir / "out").c_str(), "wb");
    EXPECT_EQ(apply_patch(&h, f, reinterpret_cast<const unsigned char *>("abcd"), out), READ_ERROR);
    fclose(out);
    fclose(f);
}

TEST(ApplyPatchTest, OutputThatCannotBeWritten)
{
    TempDir dir;
    std::string source(1000, 's');
    write_file(dir / "p", build_patch(patch_for(source, {{1000, 0, 0}}, std::string(1000, '\1'))));
    write_file(dir / "ro", "");
    FILE *f = fopen((dir / "p").c_str(), "rb");
    PatchHeader h;
    ASSERT_EQ(read_patch_header(f, &h), OK);
    // A stream opened for reading refuses writes even when the tests run as root, which file
    // permissions would not ensure.
    FILE *read_only = fopen((dir / "ro").c_str(), "rb");
    EXPECT_EQ(apply_patch(&h, f, reinterpret_cast<const unsigned char *>(source.data()), read_only),
              WRITE_ERROR);
    fclose(read_only);
    fclose(f);
}

TEST(ApplyPatchTest, OutputOnAFullFileSystem)
{
    TempDir dir;
    FullTmpfs fs(dir / "full");
    if (!fs.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs";
    }
    // Filled before the output file is opened: the file itself can still be created, as asserted
    // below, but its data finds no room.
    fs.fill();
    // Small enough to sit in the stream's buffer until the end.
    std::string source = "abcd";
    write_file(dir / "p", build_patch(patch_for(source, {{4, 2, 0}}, std::string(4, '\0'), "xy")));
    FILE *f = fopen((dir / "p").c_str(), "rb");
    PatchHeader h;
    ASSERT_EQ(read_patch_header(f, &h), OK);
    FILE *out = fopen((fs.path() + "/out").c_str(), "wb");
    ASSERT_NE(out, nullptr);
    // The six bytes would otherwise reach the disk only at fclose, too late to change this return
    // value, so the expected error requires apply_patch to flush and check the result itself.
    EXPECT_EQ(apply_patch(&h, f, reinterpret_cast<const unsigned char *>(source.data()), out),
              WRITE_ERROR);
    fclose(out);
    fclose(f);
}

// Slow reference for crc32_bzip2: bytes enter at the top of the register, which shifts left one
// bit at a time. With no data the result is ~0xFFFFFFFF = 0, matching the empty case tested below.
uint32_t bitwise_crc(const std::string &data)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= static_cast<uint32_t>(byte) << 24;
        for (int bit = 0; bit < 8; bit++) {
            // The bit about to be shifted out decides whether the polynomial is XORed in.
            crc = crc & 0x80000000u ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return ~crc;
}

TEST(Crc32Bzip2, MatchesTheCheckValueAndTheBitwiseDefinition)
{
    EXPECT_EQ(crc32_bzip2(reinterpret_cast<const unsigned char *>("123456789"), 9), 0xFC891918u);
    EXPECT_EQ(crc32_bzip2(nullptr, 0), 0u);
    std::string data;
    for (int i = 0; i < 1000; i++) {
        // Without the i >> 3 term the data would repeat every 256 bytes.
        data.push_back(static_cast<char>(i * 37 + (i >> 3)));
    }
    // Lengths on both sides of 8 and 16 exercise the leftover bytes of an implementation that
    // handles several bytes per step.
    for (size_t length : {1, 7, 8, 9, 15, 16, 17, 999, 1000}) {
        std::string part = data.substr(0, length);
        EXPECT_EQ(crc32_bzip2(reinterpret_cast<const unsigned char *>(part.data()), part.size()),
                  bitwise_crc(part))
            << length;
    }
}

} // namespace
