#include <gtest/gtest.h>

#include "test_support/process.h"

#include <bzlib.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "archive/update_archive.h"
#include "bzip2/block_compress.h"
#include "bzip2/block_decompress.h"
#include "bzip2/stream_format.h"
#include "status.h"
#include "test_environment.h"

using core_test::TempDir;
using upk_bytes::read_file;
using upk_bytes::write_file;

namespace
{

// Bytes of this very program: real machine code, tables and strings.
const std::string &real_bytes()
{
    static const std::string bytes = read_file("/proc/self/exe").substr(0, 3 << 20);
    return bytes;
}

// Pseudo-random bytes with no two equal neighbours: no runs at all.
std::string without_runs(size_t size, uint32_t seed = 7)
{
    std::string out;
    out.reserve(size);
    while (out.size() < size) {
        seed = seed * 1103515245u + 12345u;
        char c = static_cast<char>(seed >> 24);
        if (out.empty() || out.back() != c) {
            out.push_back(c);
        }
    }
    return out;
}

// Runs of every length from 1 to 600 of changing bytes, with the lengths
// where the first stage's coding changes (4, 255, 256, 259, 260) repeated.
std::string runs()
{
    std::string out;
    for (int round = 0; round < 6; round++) {
        for (size_t len = 1; len <= 600; len++) {
            out.append(len, static_cast<char>('a' + (len + round) % 26));
        }
        for (size_t len : {4, 255, 256, 259, 260, 4, 3, 5}) {
            for (int i = 0; i < 40; i++) {
                out.append(len, (i % 2 ? 'x' : 'y'));
            }
        }
    }
    return out;
}

// Bytes that make libbz2 write the magic into the bitmap of the byte values
// a block uses: value v appears exactly when bit v (from the top) of the
// magic is set, and no byte repeats (a run would add its count byte). Every
// block of such data holds a false magic.
std::string spelling_magic(uint64_t magic, size_t size)
{
    std::vector<char> values;
    for (int v = 0; v < 48; v++) {
        if ((magic >> (47 - v)) & 1) {
            values.push_back(static_cast<char>(v));
        }
    }
    std::string out;
    uint32_t state = 3;
    while (out.size() < size) {
        state = state * 1103515245u + 12345u;
        char c = values[(state >> 16) % values.size()];
        if (out.empty() || out.back() != c) {
            out.push_back(c);
        }
    }
    return out;
}

class Bzip2BlocksTest : public ::testing::Test
{
  protected:
    // bzip2 (the program) of the data.
    std::string bzip2_tool(const std::string &data, int level)
    {
        write_file(dir / "in", data);
        test_support::result r =
            test_support::run({"bzip2", "-" + std::to_string(level), "-c", dir / "in"});
        EXPECT_EQ(r.status, 0);
        return r.out;
    }
    // bzip2 -t and bzip2 -dc of a stream.
    bool tool_accepts(const std::string &stream, std::string *decoded)
    {
        write_file(dir / "stream.bz2", stream);
        if (test_support::run({"bzip2", "-t", dir / "stream.bz2"}).status != 0) {
            return false;
        }
        test_support::result r = test_support::run({"bzip2", "-dc", dir / "stream.bz2"});
        *decoded = r.out;
        return r.status == 0;
    }

    TempDir dir;
};

struct Decoded {
    int rv;
    std::string out;
};

Bzip2Reader reader_of(const std::string &stream)
{
    return [&stream](uint64_t offset, char *buffer, size_t size) {
        size = std::min<size_t>(size, stream.size() - offset);
        memcpy(buffer, stream.data() + offset, size);
        return static_cast<long>(size);
    };
}

// What libbz2 gives decompressing the stream in one piece.
Decoded decode_whole(const std::string &stream)
{
    Decoded d{0, {}};
    std::vector<char> in(65536), out(65536);
    d.rv = bzip2_decompress(
        stream.size(), reader_of(stream),
        [&](const char *data, size_t size) {
            d.out.append(data, size);
            return 0;
        },
        in.data(), in.size(), out.data(), out.size());
    return d;
}

Decoded decode_blocks(const std::string &stream, unsigned threads)
{
    Decoded d{0, {}};
    d.rv = bzip2_decompress_blocks(
        stream.size(), reader_of(stream),
        [&](const char *data, size_t size) {
            d.out.append(data, size);
            return 0;
        },
        threads);
    return d;
}

std::string compress_blocks(const std::string &data, std::vector<uint64_t> block_ends = {},
                            unsigned threads = 4)
{
    std::vector<Bzip2CompressJob> jobs(1);
    jobs[0].data = reinterpret_cast<const uint8_t *>(data.data());
    jobs[0].size = data.size();
    jobs[0].block_ends = std::move(block_ends);
    std::string out;
    jobs[0].write = [&](const uint8_t *bytes, size_t count) {
        out.append(reinterpret_cast<const char *>(bytes), count);
        return true;
    };
    EXPECT_TRUE(bzip2_compress_jobs(jobs, threads));
    return out;
}

std::vector<Bzip2Magic> magics(const std::string &stream)
{
    std::vector<Bzip2Magic> found;
    bzip2_find_magics(reinterpret_cast<const uint8_t *>(stream.data()), stream.size(),
                      kBzip2HeaderBits, 0, &found);
    return found;
}

size_t block_count(const std::string &stream)
{
    size_t n = 0;
    for (const Bzip2Magic &m : magics(stream)) {
        n += !m.end;
    }
    return n;
}

struct Input {
    const char *name;
    std::string data;
};

std::vector<Input> inputs()
{
    // libbz2's level-9 block takes 899981 bytes after the first stage.
    return {
        {"real file", real_bytes()},
        {"long runs", runs()},
        {"one repeated byte", std::string(100u << 20, 'a')},
        {"empty", ""},
        {"one byte", "x"},
        {"exactly one block", without_runs(899981)},
        {"one block and one byte", without_runs(899982)},
    };
}

TEST_F(Bzip2BlocksTest, StreamsMadeByBzip2DecodeBlockByBlock)
{
    for (const Input &input : inputs()) {
        for (int level : {1, 9}) {
            SCOPED_TRACE(std::string(input.name) + " at level " + std::to_string(level));
            std::string stream = bzip2_tool(input.data, level);
            for (unsigned threads : {1u, 3u, 8u}) {
                Decoded d = decode_blocks(stream, threads);
                EXPECT_EQ(d.rv, 0);
                EXPECT_TRUE(d.out == input.data) << d.out.size() << " bytes";
            }
        }
    }
    EXPECT_EQ(block_count(bzip2_tool(without_runs(899981), 9)), 1u);
    EXPECT_EQ(block_count(bzip2_tool(without_runs(899982), 9)), 2u);
}

TEST_F(Bzip2BlocksTest, JoinedStreamsAreOneStreamForEveryReader)
{
    for (const Input &input : inputs()) {
        SCOPED_TRACE(input.name);
        std::string stream = compress_blocks(input.data);
        std::string decoded;
        EXPECT_TRUE(tool_accepts(stream, &decoded));
        EXPECT_TRUE(decoded == input.data);
        Decoded whole = decode_whole(stream);
        EXPECT_EQ(whole.rv, 0);
        EXPECT_TRUE(whole.out == input.data);
        Decoded blocks = decode_blocks(stream, 4);
        EXPECT_EQ(blocks.rv, 0);
        EXPECT_TRUE(blocks.out == input.data);
    }
    // Pieces that make one block each: as many blocks as bzip2 -9 makes, and
    // about its size.
    for (const std::string &data : {real_bytes(), runs() + real_bytes() + runs()}) {
        std::string ours = compress_blocks(data), theirs = bzip2_tool(data, 9);
        EXPECT_EQ(block_count(ours), block_count(theirs));
        EXPECT_LT(double(ours.size()), double(theirs.size()) * 1.005);
    }
    EXPECT_EQ(block_count(compress_blocks(std::string(100u << 20, 'a'))), 3u);
}

TEST_F(Bzip2BlocksTest, BlocksEndWhereTheyMust)
{
    const std::string &data = real_bytes();
    std::vector<uint64_t> ends = {1, 5000, 5001, 70000, 1500000, data.size()};
    std::string stream = compress_blocks(data, ends);
    std::string decoded;
    EXPECT_TRUE(tool_accepts(stream, &decoded));
    EXPECT_TRUE(decoded == data);
    // Each forced end starts a new block; the long stretches take two each.
    EXPECT_GE(block_count(stream), 8u);
}

// Progress counts every input byte once, piece by piece as the pieces join
// their streams, on the calling thread.
TEST_F(Bzip2BlocksTest, ProgressCountsEachInputByteOnce)
{
    write_file(dir / "file", real_bytes());
    const std::string in_memory = runs() + without_runs(2000000);
    std::vector<Bzip2CompressJob> jobs(4);
    jobs[0].path = dir / "file";
    jobs[1].data = reinterpret_cast<const uint8_t *>(in_memory.data());
    jobs[1].size = in_memory.size();
    jobs[2].path = dir / "empty";
    write_file(dir / "empty", "");
    jobs[3].data = reinterpret_cast<const uint8_t *>("x");
    jobs[3].size = 1;
    std::vector<std::string> outputs(jobs.size());
    std::vector<uint64_t> done_at_finish;
    uint64_t done = 0;
    size_t calls = 0;
    bool elsewhere = false;
    const std::thread::id caller = std::this_thread::get_id();
    for (size_t i = 0; i < jobs.size(); i++) {
        jobs[i].write = [&, i](const uint8_t *bytes, size_t count) {
            outputs[i].append(reinterpret_cast<const char *>(bytes), count);
            return true;
        };
        jobs[i].finish = [&] {
            done_at_finish.push_back(done);
            return true;
        };
    }
    ASSERT_TRUE(bzip2_compress_jobs(jobs, 4, [&](uint64_t bytes) {
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
        calls++;
        done += bytes;
    }));
    EXPECT_FALSE(elsewhere);
    // A call per piece: the large inputs are counted in steps.
    EXPECT_GE(calls, 6u);
    const uint64_t sizes[] = {real_bytes().size(), in_memory.size(), 0, 1};
    uint64_t expected = 0;
    ASSERT_EQ(done_at_finish.size(), jobs.size());
    for (size_t i = 0; i < jobs.size(); i++) {
        expected += sizes[i];
        EXPECT_EQ(done_at_finish[i], expected) << "job " << i;
    }
    std::string decoded;
    EXPECT_TRUE(tool_accepts(outputs[1], &decoded));
    EXPECT_TRUE(decoded == in_memory);
}

// Each piece the cutter makes comes out of libbz2 as one block, and the
// pieces are no more than the blocks bzip2 -9 makes of the same bytes.
TEST_F(Bzip2BlocksTest, PiecesMakeOneBlockEach)
{
    for (const std::string &data : {runs() + runs() + runs() + runs() + real_bytes(),
                                    std::string(50u << 20, '\0') + without_runs(2000000)}) {
        Bzip2PieceCutter cutter(kBzip2PieceLimit);
        std::vector<uint64_t> cuts;
        // Fed in odd chunks, so runs go on across them.
        for (size_t at = 0; at < data.size(); at += 77777) {
            cutter.Feed(reinterpret_cast<const uint8_t *>(data.data()) + at,
                        std::min<size_t>(77777, data.size() - at), at, &cuts);
        }
        cuts.push_back(data.size());
        ASSERT_GE(cuts.size(), 2u);
        EXPECT_LE(cuts.size(), block_count(bzip2_tool(data, 9)));
        uint64_t from = 0;
        for (uint64_t to : cuts) {
            EXPECT_EQ(block_count(bzip2_tool(data.substr(from, to - from), 9)), 1u)
                << "piece at " << from;
            from = to;
        }
    }
}

TEST_F(Bzip2BlocksTest, FalseMagicsInsideBlocksAreNoBoundaries)
{
    for (uint64_t magic : {kBzip2BlockMagic, kBzip2EndMagic}) {
        std::string data = spelling_magic(magic, 3 << 20);
        for (int level : {1, 9}) {
            std::string stream = bzip2_tool(data, level);
            std::vector<Bzip2Magic> found = magics(stream);
            // One false magic in each block's bitmap, besides the real ones.
            EXPECT_GE(found.size(), 2 * (data.size() / (level * 100000))) << "level " << level;
            Decoded d = decode_blocks(stream, 4);
            EXPECT_EQ(d.rv, 0);
            EXPECT_TRUE(d.out == data);
        }
    }
}

// Each fault fails block by block where, and as, it fails in one piece.
TEST_F(Bzip2BlocksTest, CorruptStreamsFailAsInOnePiece)
{
    const std::string stream = bzip2_tool(real_bytes(), 1);
    std::vector<uint64_t> blocks;
    uint64_t end_magic = 0;
    for (const Bzip2Magic &m : magics(stream)) {
        if (m.end) {
            end_magic = m.bit;
        } else {
            blocks.push_back(m.bit);
        }
    }
    ASSERT_GE(blocks.size(), 5u);
    auto flip = [](std::string s, uint64_t bit) {
        s[bit / 8] = static_cast<char>(s[bit / 8] ^ (0x80 >> (bit % 8)));
        return s;
    };
    struct Fault {
        const char *name;
        std::string stream;
    } faults[] = {
        {"a bit of block 3's data", flip(stream, (blocks[2] + blocks[3]) / 2)},
        {"block 2's CRC", flip(stream, blocks[1] + 48 + 5)},
        {"the last block's CRC", flip(stream, blocks.back() + 48 + 31)},
        {"the combined CRC", flip(stream, end_magic + 48 + 7)},
        {"the end magic", flip(stream, end_magic + 3)},
        {"cut short in the end", stream.substr(0, stream.size() - 3)},
        {"cut short in a block", stream.substr(0, blocks[3] / 8 + 100)},
        {"cut at a block magic", stream.substr(0, blocks[3] / 8 + 1)},
        {"a wrong header", "BZh0" + stream.substr(4)},
    };
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.name);
        Decoded whole = decode_whole(f.stream);
        EXPECT_EQ(whole.rv, kBzip2DataError);
        for (unsigned threads : {1u, 4u}) {
            EXPECT_EQ(decode_blocks(f.stream, threads).rv, whole.rv);
        }
    }
    // Bytes after the stream's end are not looked at.
    std::string followed = stream + "trailing bytes" + stream;
    Decoded d = decode_blocks(followed, 4);
    EXPECT_EQ(d.rv, 0);
    EXPECT_TRUE(d.out == real_bytes());
}

TEST_F(Bzip2BlocksTest, ReadFailuresAndStopsPassThrough)
{
    const std::string stream = bzip2_tool(real_bytes(), 1);
    // The stored bytes end early: a read failure wherever it falls.
    for (size_t readable : {static_cast<size_t>(10), stream.size() / 2, stream.size() - 1}) {
        Bzip2Reader read = [&](uint64_t offset, char *buffer, size_t size) {
            if (offset >= readable) {
                return -1L;
            }
            size = std::min<size_t>(size, readable - offset);
            memcpy(buffer, stream.data() + offset, size);
            return static_cast<long>(size);
        };
        EXPECT_EQ(bzip2_decompress_blocks(
                      stream.size(), read, [](const char *, size_t) { return 0; }, 4),
                  kBzip2ReadFailed);
    }
    // A sink that stops is obeyed at once, with its own value.
    size_t calls = 0;
    EXPECT_EQ(bzip2_decompress_blocks(
                  stream.size(), reader_of(stream),
                  [&](const char *, size_t) { return ++calls == 2 ? 7 : 0; }, 4),
              7);
    EXPECT_EQ(calls, 2u);
}

// Streams decoded one after another by one pool give each what it gives
// alone, whichever are passed over, skipped or stopped, whatever the budget.
TEST_F(Bzip2BlocksTest, StreamsInARowDecodeAsEachAlone)
{
    std::string multi = bzip2_tool(real_bytes(), 9);
    std::string corrupt = multi;
    corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x04);
    const std::vector<std::string> streams = {
        multi,
        bzip2_tool("small", 9),
        corrupt,
        bzip2_tool(spelling_magic(kBzip2BlockMagic, 2 << 20), 9),
        // Blocks whose output is more than is held, in one piece and not.
        bzip2_tool(std::string(8u << 20, 'r') + without_runs(400000) + std::string(8u << 20, 's') +
                       without_runs(400000),
                   9),
        bzip2_tool(without_runs(300000), 1) + "trailing bytes",
        "not a bzip2 stream at all, and long enough: " + std::string(300000, 'x'),
        bzip2_tool(std::string(30u << 20, 'r'), 9),
        multi.substr(0, multi.size() - 1000),
        multi,
    };
    ASSERT_GT(streams[4].size(), kBzip2WholeStream);
    std::vector<Decoded> alone;
    for (const std::string &s : streams) {
        alone.push_back(decode_whole(s));
    }
    ASSERT_EQ(alone[0].rv, 0);
    ASSERT_EQ(alone[2].rv, kBzip2DataError);
    ASSERT_EQ(alone[6].rv, kBzip2DataError);

    struct Plan {
        const char *name;
        unsigned threads;
        size_t budget;
        std::vector<size_t> taken, skipped;
        size_t stopped; // taken with a sink that stops at its second call
    } plans[] = {
        {"every stream", 4, 64u << 20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, SIZE_MAX},
        {"one thread, no budget", 1, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}, SIZE_MAX},
        {"passed over and skipped", 3, 1u << 20, {1, 4, 7, 9}, {3, 5}, SIZE_MAX},
        {"a stop in between", 8, 8u << 20, {0, 3, 5}, {}, 0},
        {"a skipped stream taken after all", 2, 4u << 20, {2, 3, 8}, {3, 9}, SIZE_MAX},
    };
    for (const Plan &plan : plans) {
        SCOPED_TRACE(plan.name);
        std::vector<Bzip2Input> inputs;
        for (const std::string &s : streams) {
            inputs.push_back({s.size(), reader_of(s)});
        }
        Bzip2Pipeline pipeline(std::move(inputs), plan.threads, plan.budget);
        for (size_t i : plan.skipped) {
            pipeline.Skip(i);
        }
        for (size_t i : plan.taken) {
            SCOPED_TRACE(i);
            Decoded d{0, {}};
            size_t calls = 0;
            d.rv = pipeline.Take(i, [&](const char *data, size_t size) {
                if (i == plan.stopped && ++calls == 2) {
                    return 5;
                }
                d.out.append(data, size);
                return 0;
            });
            if (i == plan.stopped) {
                EXPECT_EQ(d.rv, 5);
                continue;
            }
            EXPECT_EQ(d.rv, alone[i].rv);
            // A failure may come a block earlier than in one piece.
            if (d.rv == 0) {
                EXPECT_TRUE(d.out == alone[i].out) << d.out.size();
            } else {
                EXPECT_EQ(alone[i].out.compare(0, d.out.size(), d.out), 0);
            }
        }
    }
}

// An archive item large enough to go block by block extracts as before.
TEST_F(Bzip2BlocksTest, LargeArchiveItemsExtract)
{
    // The executable alone may compress below the size (an ASan build
    // does); bytes without runs keep the item above it in every build.
    std::string data = real_bytes() + without_runs(kParallelItemSize + (1u << 18));
    std::string stored = bzip2_tool(data, 9);
    ASSERT_GT(stored.size(), kParallelItemSize);
    std::string broken = stored;
    broken[broken.size() / 2] = static_cast<char>(broken[broken.size() / 2] ^ 0x10);
    std::string path = dir / "test.upk";
    write_file(path, upk_bytes::build_archive({{"big", stored, 0644}, {"broken", broken, 0644}}));
    UpdateArchive archive;
    ASSERT_EQ(archive.Open(path.c_str()), OK);
    EXPECT_EQ(archive.ExtractToPath("big", (dir / "big").c_str()), OK);
    EXPECT_TRUE(read_file(dir / "big") == data);
    EXPECT_EQ(archive.ExtractToPath("broken", (dir / "broken").c_str()), DECOMPRESS_ERROR);
    archive.Close();
}

} // namespace
