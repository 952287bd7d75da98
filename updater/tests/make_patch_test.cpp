/*
 * Checks patches by applying them: make_patch builds one from an old and a new byte string, the
 * updater's own reader applies it to the old bytes, and the result must equal the new ones.
 * expect_round_trip does this for most tests and can also report the bzip2 size of the patch,
 * which the tests compare with a bound to show that matching bytes were really found.
 * compress_patch is tested apart, by unpacking its output with the bzip2 library. Inputs are edge
 * cases, seeded random data and two freshly compiled programs.
 */
#include "byte_order.h"
#include "patch/make_patch.h"
#include "patch/patch.h"
#include "status.h"
#include "test_environment.h"
#include "test_support/process.h"
#include "test_support/upk_bytes.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

using core_test::TempDir;
using upk_bytes::read_file;
using upk_bytes::write_file;

namespace
{

std::vector<uint8_t> bytes_of(const std::string &s)
{
    return {s.begin(), s.end()};
}

// Applies the patch with the updater's reader: header check, then apply.
int apply(const std::vector<uint8_t> &patch, const std::vector<uint8_t> &old,
          std::vector<uint8_t> *result)
{
    // The patch goes through a temporary file because the reader takes a FILE. read_patch_header
    // must come first: it leaves the file position where apply_patch goes on reading.
    FILE *pf = tmpfile();
    FILE *out = tmpfile();
    fwrite(patch.data(), 1, patch.size(), pf);
    rewind(pf);
    PatchHeader header;
    int rv = read_patch_header(pf, &header);
    if (rv == OK) {
        // No length is passed for the old bytes, so the size in the header has to match them.
        // expect_round_trip checks that field before it calls this helper.
        rv = apply_patch(&header, pf, old.data(), out);
    }
    fflush(out);
    // The output was written from the start, so the position after the last write is its size.
    // This also holds after a failure, when the result is whatever was written until then.
    result->assign(static_cast<size_t>(ftell(out)), 0);
    rewind(out);
    if (!result->empty() && fread(result->data(), 1, result->size(), out) != result->size()) {
        rv = -100;
    }
    fclose(pf);
    fclose(out);
    return rv;
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
    // The standard fixes the output of mt19937 for a given seed, so a failing case comes back with
    // the same bytes on each run.
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) {
        b = static_cast<uint8_t>(rng());
    }
    return v;
}

void expect_round_trip(const std::vector<uint8_t> &old, const std::vector<uint8_t> &nw,
                       const std::string &what, size_t *patch_size = nullptr)
{
    std::vector<uint8_t> patch;
    // An ASSERT here returns from this helper alone, not from the test. The caller goes on with
    // its size still at 0, which meets any upper bound, but the failure has already been recorded.
    ASSERT_EQ(make_patch(old.data(), old.size(), nw.data(), nw.size(), patch), 0) << what;
    // The header fields read below reach up to byte 19, so a shorter patch has to stop here. The
    // numbers are big-endian: old size at 8, CRC of the old bytes at 12, new size at 16.
    ASSERT_GE(patch.size(), 32u) << what;
    EXPECT_EQ(std::string(patch.begin(), patch.begin() + 8), "UPDIFF10");
    EXPECT_EQ(read_be32(patch.data() + 8), old.size()) << what;
    EXPECT_EQ(read_be32(patch.data() + 12), crc32_bzip2(old.data(), old.size())) << what;
    EXPECT_EQ(read_be32(patch.data() + 16), nw.size()) << what;
    std::vector<uint8_t> result;
    ASSERT_EQ(apply(patch, old, &result), OK) << what;
    EXPECT_TRUE(result == nw) << what << ": result differs";
    if (patch_size) {
        *patch_size = upk_bytes::bzip2(std::string(patch.begin(), patch.end())).size();
    }
}

TEST(PackagesPatch, RoundTripTable)
{
    std::vector<uint8_t> text = bytes_of(
        "The quick brown fox jumps over the lazy dog. Pack my box with five dozen liquor jugs.");
    std::vector<uint8_t> random = random_bytes(100000, 1);

    std::vector<uint8_t> one_changed = random;
    one_changed[50000] ^= 0x5A;
    std::vector<uint8_t> inserted = random;
    std::vector<uint8_t> run = random_bytes(777, 2);
    inserted.insert(inserted.begin() + 30000, run.begin(), run.end());
    std::vector<uint8_t> deleted = random;
    deleted.erase(deleted.begin() + 20000, deleted.begin() + 25000);
    // The last 40000 bytes come first and the first 60000 follow, so the matches in the old data
    // go backwards once. A patch maker that only moves forward through the old bytes would have to
    // store one part in full.
    std::vector<uint8_t> moved(random.begin() + 60000, random.end());
    moved.insert(moved.end(), random.begin(), random.begin() + 60000);
    std::vector<uint8_t> zeros(70000, 0), zeros_edit(70000, 0);
    zeros_edit[123] = 1;
    zeros_edit.resize(80000, 0);

    // Random bytes hardly compress, so a bound of a few hundred bytes for 100000 can be met only
    // when the old data is reused. The inserted run has a higher bound because its 777 new bytes
    // must be stored in the patch.
    struct Case {
        const char *name;
        std::vector<uint8_t> old, nw;
        size_t max_compressed; // 0: no bound
    } cases[] = {
        {"both empty", {}, {}, 0},
        {"empty old", {}, text, 0},
        {"empty new", text, {}, 0},
        {"identical", random, random, 400},
        {"one byte changed", random, one_changed, 500},
        {"inserted run", random, inserted, 1500},
        {"deleted run", random, deleted, 500},
        {"halves swapped", random, moved, 600},
        {"unrelated random", random, random_bytes(5000, 3), 0},
        {"zeros edited", zeros, zeros_edit, 400},
        {"single bytes", {1}, {2}, 0},
        {"text shortened", text, std::vector<uint8_t>(text.begin() + 4, text.end() - 9), 0},
    };
    for (const Case &c : cases) {
        size_t compressed = 0;
        expect_round_trip(c.old, c.nw, c.name, &compressed);
        if (c.max_compressed) {
            EXPECT_LE(compressed, c.max_compressed) << c.name;
        }
    }
}

TEST(PackagesPatch, RandomPairsRoundTrip)
{
    std::mt19937 rng(42);
    for (int round = 0; round < 60; round++) {
        std::vector<uint8_t> old = random_bytes(rng() % 3000, static_cast<unsigned>(rng()));
        // Small alphabets make many repeated and overlapping matches.
        for (auto &b : old) {
            // The alphabet has two to six values, depending on the round: round 7 gives 2 + 7 % 5
            // = 4, so the bytes are 0 to 3.
            b = static_cast<uint8_t>(b % (2 + round % 5));
        }
        std::vector<uint8_t> nw = old;
        int edits = static_cast<int>(rng() % 20);
        for (int e = 0; e < edits; e++) {
            // Earlier erasures, or an old size of 0, can leave nothing here. Position 0 then
            // avoids a modulo by zero and still suits an insertion or an empty erasure.
            size_t at = nw.empty() ? 0 : rng() % nw.size();
            switch (rng() % 3) {
            case 0:
                if (!nw.empty()) {
                    nw[at] = static_cast<uint8_t>(rng());
                }
                break;
            case 1:
                nw.insert(nw.begin() + static_cast<long>(at), static_cast<size_t>(rng() % 50),
                          static_cast<uint8_t>(rng() % 3));
                break;
            default:
                // The end is clamped to the size: with 100 bytes, a start of 90 and a length of
                // 30, the last 10 are erased.
                nw.erase(nw.begin() + static_cast<long>(at),
                         nw.begin() + static_cast<long>(std::min(nw.size(), at + rng() % 50)));
            }
        }
        expect_round_trip(old, nw, "round " + std::to_string(round));
    }
}

// The compressed patch must be one bzip2 stream, nothing after it, that
// gives back the patch byte for byte: the updater reads a single stream.
std::vector<uint8_t> decompress_one_stream(const std::vector<uint8_t> &compressed, size_t expected)
{
    // The spare byte exposes a stream that holds too much. One byte extra makes the result longer
    // than the patch, and more than that fills the buffer before the stream ends.
    std::vector<uint8_t> out(expected + 1);
    bz_stream strm{};
    if (BZ2_bzDecompressInit(&strm, 0, 0) != BZ_OK) {
        return {};
    }
    strm.next_in = reinterpret_cast<char *>(const_cast<uint8_t *>(compressed.data()));
    strm.avail_in = static_cast<unsigned>(compressed.size());
    strm.next_out = reinterpret_cast<char *>(out.data());
    strm.avail_out = static_cast<unsigned>(out.size());
    int rv = BZ2_bzDecompress(&strm);
    size_t produced = out.size() - strm.avail_out;
    // Input left over after the end of the stream would mean a second stream or trailing bytes, so
    // both conditions are needed. One call is enough because all input and output space is given
    // at once.
    bool whole = rv == BZ_STREAM_END && strm.avail_in == 0;
    BZ2_bzDecompressEnd(&strm);
    if (!whole) {
        // Too short to equal a patch, which has at least 32 bytes, so the caller's comparison
        // fails.
        return {1, 2, 3};
    }
    out.resize(produced);
    return out;
}

// Patches whose diff and extra blocks span many of the small blocks, one
// whose diff block is nearly all zeros, and the smallest patch.
TEST(PackagesPatch, CompressedPatchIsOneStreamOfTheSameBytes)
{
    std::mt19937 rng(7);
    std::vector<uint8_t> code(600000);
    for (auto &b : code) {
        b = static_cast<uint8_t>(rng() % 16 == 0 ? rng() : rng() % 8);
    }
    std::vector<uint8_t> shifted = code;
    for (auto &b : shifted) {
        if (rng() % 4 == 0) {
            // About a quarter of the bytes grow by 1 to 3, never by 0, so small differences are
            // spread over the whole length while the rest still matches.
            b = static_cast<uint8_t>(b + 1 + rng() % 3);
        }
    }
    std::vector<uint8_t> grown = random_bytes(500000, 8);
    grown.insert(grown.begin() + 1000, code.begin(), code.begin() + 300000);
    std::vector<uint8_t> one_changed = code;
    one_changed[4242] ^= 1;

    struct Case {
        const char *name;
        std::vector<uint8_t> old, nw;
    } cases[] = {
        {"diff bytes throughout", code, shifted},
        {"mostly extra bytes", code, grown},
        {"one byte changed", code, one_changed},
        {"both empty", {}, {}},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> patch, compressed;
        ASSERT_EQ(make_patch(c.old.data(), c.old.size(), c.nw.data(), c.nw.size(), patch), 0)
            << c.name;
        ASSERT_EQ(compress_patch(patch, compressed), 0) << c.name;
        EXPECT_TRUE(decompress_one_stream(compressed, patch.size()) == patch) << c.name;
    }
}

TEST(PackagesPatch, CompressRefusesWhatIsNoPatch)
{
    // Starts with a byte in it, so that the check for empty proves that a refusal clears the
    // output.
    std::vector<uint8_t> compressed{1};
    // One byte short of the smallest patch.
    EXPECT_EQ(compress_patch(std::vector<uint8_t>(31, 0), compressed), -1);
    EXPECT_TRUE(compressed.empty());
    // Block lengths that reach past the end of the bytes.
    std::vector<uint8_t> patch;
    std::vector<uint8_t> text = bytes_of("some text");
    ASSERT_EQ(make_patch(text.data(), text.size(), text.data(), text.size(), patch), 0);
    // Bytes 24 to 27 hold one of the block lengths. A block as long as the whole patch cannot fit
    // behind the header.
    write_be32(patch.data() + 24, static_cast<uint32_t>(patch.size()));
    EXPECT_EQ(compress_patch(patch, compressed), -1);
}

// Records of seven bytes and a one-byte offset, moved about in blocks with
// every offset changed: no exact run is longer than seven bytes, so only
// matching that tolerates the changed bytes finds the moved blocks.
TEST(PackagesPatch, MovedRecordsWithChangedOffsets)
{
    std::mt19937 rng(11);
    std::vector<uint8_t> old;
    for (int r = 0; r < 4096; r++) {
        for (int i = 0; i < 7; i++) {
            old.push_back(static_cast<uint8_t>(rng()));
        }
        old.push_back(static_cast<uint8_t>(r));
    }
    constexpr size_t kBlock = 64 * 8;
    std::vector<size_t> order(old.size() / kBlock);
    for (size_t i = 0; i < order.size(); i++) {
        order[i] = i;
    }
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<uint8_t> nw;
    for (size_t b : order) {
        for (size_t i = 0; i < kBlock; i++) {
            // The last byte of each record grows by 5 and wraps, so 253 becomes 2. The other seven
            // stay as they were, and the 64 blocks of 512 bytes only change places.
            nw.push_back(static_cast<uint8_t>(old[b * kBlock + i] + (i % 8 == 7 ? 5 : 0)));
        }
    }
    size_t compressed = 0;
    expect_round_trip(old, nw, "moved records", &compressed);
    size_t full = upk_bytes::bzip2(std::string(nw.begin(), nw.end())).size();
    EXPECT_LT(compressed * 10, full) << compressed << " vs " << full;
}

// A real program before and after a small code change: the addresses that
// shift must not blow up the compressed patch.
TEST(PackagesPatch, CompiledBinaryAfterSmallChange)
{
    TempDir dir;
    std::string program = "#include <stdio.h>\n";
    for (int i = 0; i < 300; i++) {
        program += "int f" + std::to_string(i) + "(int x) { return x * " + std::to_string(i + 3) +
                   " + printf(\"%d\\n\", x); }\n";
    }
    program += "int main(int c, char **v) { (void)v; return f1(c) + f299(c); }\n";
    std::string changed = program;
    // The constant 150 belongs to f147, since the factor is i + 3. The added term is meant to
    // lengthen that function and so shift the code behind it.
    changed.replace(changed.find("x * 150"), 7, "x * 151 + 2");
    write_file(dir / "a.c", program);
    write_file(dir / "b.c", changed);
    for (const char *v : {"a", "b"}) {
        test_support::result cc = test_support::run({"cc", "-O1", "-o", dir / v, dir / v + ".c"});
        ASSERT_EQ(cc.status, 0) << cc.err;
    }
    std::vector<uint8_t> old = bytes_of(read_file(dir / "a"));
    std::vector<uint8_t> nw = bytes_of(read_file(dir / "b"));
    // Equal programs would make the size check below pass without testing anything.
    ASSERT_NE(old, nw);
    size_t compressed = 0;
    expect_round_trip(old, nw, "compiled binary", &compressed);
    size_t full = upk_bytes::bzip2(std::string(nw.begin(), nw.end())).size();
    EXPECT_LT(compressed * 4, full) << compressed << " vs " << full;
}

} // namespace
