/*
 * Tests the Musepack decoder plugin by calling its exported functions the way the host does: open
 * a file, set the byte order, ask for the buffer size, decode until -1, close. The decoder struct
 * wraps that sequence, and the plugin keeps its state for the open file in plugin_info.user_data,
 * which is null when no file is open. Streams are made afresh in a scratch directory, then decoded
 * whole, cut short or damaged, with logged_messages showing what the plugin reported. The last
 * group calls convertLE32to16 directly on float samples, without a file, to pin down scaling,
 * clamping and byte order.
 */
#include "mpcdec_plugin.h"
#include "plugin_fixtures.h"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>

namespace
{

// The decoder as the host drives it.
struct decoder {
    decoder() : plugin(MPCDEC_PLUGIN) {}
    int32_t open(const std::string &file)
    {
        return ENTRY(plugin, sorbo_decoder_file_open)(&plugin.info, file.c_str());
    }
    // size is in bytes. The return value counts samples per channel, while *count receives the
    // number of 16-bit values, twice as many.
    int32_t decode(unsigned char *output, int32_t size, int32_t *count)
    {
        return ENTRY(plugin, sorbo_decoder_decode_interleaved)(&plugin.info, output, size, count);
    }
    // Decodes to the end; the bytes of every step, in order.
    std::string decode_all(int32_t endianess, int64_t *samples = nullptr)
    {
        ENTRY(plugin, sorbo_decoder_set_out_endianess)(&plugin.info, endianess);
        const int32_t size = ENTRY(plugin, sorbo_decoder_get_out_buffer_size)(&plugin.info);
        std::vector<unsigned char> buffer(size);
        std::string pcm;
        int64_t total = 0;
        // Only -1 ends the loop, and it stands for a decoder error as well as for the end of the
        // stream; callers tell them apart by logged_messages. A step of 1152 samples has a count
        // of 2304 and adds 4608 bytes.
        for (int32_t n, count; (n = decode(buffer.data(), size, &count)) != -1;) {
            EXPECT_EQ(count, 2 * n);
            pcm.append(reinterpret_cast<char *>(buffer.data()), 2 * count);
            total += n;
        }
        if (samples) {
            *samples = total;
        }
        return pcm;
    }
    void close() { ENTRY(plugin, sorbo_decoder_file_close)(&plugin.info); }
    // Valid only between a successful open and the close, which resets user_data to null.
    mpc_state *state() { return static_cast<mpc_state *>(plugin.info.user_data); }

    test_plugin plugin;
};

// A fresh Musepack tone, opened in a decoder as the host does.
class MpcDecoderFile : public testing::Test
{
  protected:
    // A failed ASSERT in here returns from this helper only, so tests call it inside
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    void open_tone(int channels, double seconds)
    {
        mpc = make_musepack(dir, "tone", channels, seconds);
        ASSERT_FALSE(mpc.empty());
        ASSERT_EQ(d.open(mpc), 0);
    }

    // Members are destroyed in reverse order, so the decoder goes before the directory that holds
    // its file.
    scratch_dir dir;
    std::string mpc;
    decoder d;
};

TEST_F(MpcDecoderFile, DecodesToTheEndOfTheStreamWithoutAMessage)
{
    ASSERT_NO_FATAL_FAILURE(open_tone(2, 1.5));
    EXPECT_EQ(ENTRY(d.plugin, sorbo_decoder_get_out_buffer_size)(&d.plugin.info), 18432);
    const int64_t total = ENTRY(d.plugin, sorbo_decoder_total_samples)(&d.plugin.info);
    // 1.5 seconds at 44100 samples per second. Each sample is two channels of two bytes, hence the
    // factor of 4 in the size check below.
    EXPECT_EQ(total, 66150);
    int64_t decoded = 0;
    std::string pcm = d.decode_all(0, &decoded);
    EXPECT_EQ(decoded, total);
    EXPECT_EQ(pcm.size(), static_cast<size_t>(total) * 4);
    EXPECT_TRUE(logged_messages.empty());

    // Past the end: still -1, still quiet.
    unsigned char buffer[18432];
    int32_t count = 0;
    EXPECT_EQ(d.decode(buffer, sizeof buffer, &count), -1);
    EXPECT_TRUE(logged_messages.empty());
    d.close();
    EXPECT_EQ(d.plugin.info.user_data, nullptr);
}

TEST_F(MpcDecoderFile, OutputBufferOfOneFrameIsTheLeastAccepted)
{
    ASSERT_NO_FATAL_FAILURE(open_tone(2, 0.5));
    ENTRY(d.plugin, sorbo_decoder_set_out_endianess)(&d.plugin.info, 0);
    // One frame is 1152 samples of two 16-bit values, or 4608 bytes; a buffer one byte shorter is
    // refused.
    std::vector<unsigned char> buffer(4608);
    // A value decoding would not produce, to show that a refused call leaves count alone.
    int32_t count = -7;
    EXPECT_EQ(d.decode(buffer.data(), 4607, &count), -1);
    ASSERT_EQ(logged_messages.size(), 1u);
    EXPECT_EQ(logged_messages[0].text, "buffer size too small for mpc decoding\n");
    EXPECT_EQ(logged_messages[0].level, 0);
    EXPECT_EQ(logged_messages[0].file, "mpcdec_plugin.cpp");
    EXPECT_GT(logged_messages[0].line, 0);
    EXPECT_EQ(count, -7);

    // The refusal must not end the stream: the same decoder goes on once the buffer is large
    // enough. The first frame may yield fewer than 1152 samples.
    int32_t n = d.decode(buffer.data(), 4608, &count);
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 1152);
    EXPECT_EQ(count, 2 * n);
    EXPECT_EQ(logged_messages.size(), 1u);
    d.close();
}

struct bad_file_case {
    const char *name;
    std::string contents; // empty name: the file does not exist
    const char *message;
};

void PrintTo(const bad_file_case &c, std::ostream *os)
{
    *os << c.name;
}

class MpcDecoderOpen : public testing::TestWithParam<bad_file_case>
{
};

TEST_P(MpcDecoderOpen, RefusesWithOneAndAMessage)
{
    scratch_dir dir;
    const std::string path = dir.file(GetParam().name);
    // The name decides whether the file is written. "missing" leaves the path absent and tests the
    // failing open, while "empty" creates a file of zero bytes and tests the header check.
    if (std::string(GetParam().name) != "missing") {
        write_file(path, GetParam().contents);
    }
    decoder d;
    EXPECT_EQ(d.open(path), 1);
    EXPECT_EQ(d.plugin.info.user_data, nullptr);
    // Fatal, because the lines below index the first message.
    ASSERT_EQ(logged_messages.size(), 1u);
    EXPECT_EQ(logged_messages[0].text, std::string(GetParam().message) + path + ".\n");
    EXPECT_EQ(logged_messages[0].level, 0);
}

// The names serve as file names and as test names, so they are limited to letters, digits and
// underscores. The "riff" contents carry an explicit length of 16, since the string would
// otherwise end at its first NUL, after five bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, MpcDecoderOpen,
    testing::Values(bad_file_case{"missing", "", "error opening "},
                    bad_file_case{"empty", "", "Not a valid musepack file: "},
                    bad_file_case{"text", "this is not audio at all\n",
                                  "Not a valid musepack file: "},
                    bad_file_case{"magic", "MPCK", "Not a valid musepack file: "},
                    bad_file_case{"riff", std::string("RIFF\x24\0\0\0WAVEfmt ", 16),
                                  "Not a valid musepack file: "}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(MpcDecoder, BigEndianIsTheByteSwapOfLittleEndian)
{
    scratch_dir dir;
    const std::string mpc = make_musepack(dir, "tone", 2, 1.0);
    ASSERT_FALSE(mpc.empty());
    // Both decoders have the same file open at once, each with its own plugin_info, so neither may
    // disturb the other's position or byte order.
    decoder le, be;
    ASSERT_EQ(le.open(mpc), 0);
    ASSERT_EQ(be.open(mpc), 0);
    std::string little = le.decode_all(0);
    std::string big = be.decode_all(1);
    ASSERT_EQ(little.size(), big.size());
    // Without this, two decoders that produced nothing would count as equal.
    ASSERT_GT(little.size(), 0u);
    for (size_t i = 0; i + 1 < big.size(); i += 2) {
        std::swap(big[i], big[i + 1]);
    }
    EXPECT_TRUE(little == big);
    le.close();
    be.close();
}

TEST(MpcDecoder, MonoStreamComesOutAsTwoEqualChannels)
{
    scratch_dir dir;
    const std::string mpc = make_musepack(dir, "mono", 1, 1.0);
    ASSERT_FALSE(mpc.empty());
    // The mpcdec command line tool gives an independent decoding to compare with. Its raw output
    // has one value per sample for a mono stream, so the plugin's output must be twice as long.
    test_support::result ref = test_support::run({"mpcdec", "-r", mpc, dir.file("ref.raw")});
    ASSERT_EQ(ref.shell_status(), 0) << ref.err;
    const std::vector<int16_t> reference = le16_samples(read_file(dir.file("ref.raw")));

    decoder d;
    ASSERT_EQ(d.open(mpc), 0);
    int64_t samples = 0;
    const std::vector<int16_t> stereo = le16_samples(d.decode_all(0, &samples));
    d.close();
    ASSERT_EQ(samples, 44100);
    ASSERT_EQ(stereo.size(), 2 * reference.size());
    int worst = 0;
    for (size_t i = 0; i < reference.size(); ++i) {
        ASSERT_EQ(stereo[2 * i], stereo[2 * i + 1]) << i;
        // The operands are promoted to int, so even samples at opposite ends of the 16-bit range
        // subtract without overflow. A difference of one is accepted, as the two decoders may
        // settle a fraction differently.
        worst = std::max(worst, std::abs(stereo[2 * i] - reference[i]));
    }
    EXPECT_LE(worst, 1);
}

TEST(MpcDecoder, TruncatedStreamEndsDecoding)
{
    scratch_dir dir;
    const std::string mpc = make_musepack(dir, "tone", 2, 2.0);
    ASSERT_FALSE(mpc.empty());
    std::string bytes = read_file(mpc);
    // Half the stream, all but its last byte, and barely more than a header. How much can be
    // decoded depends on where the cut falls, so the test asks only that decoding ends with no
    // more than the full two seconds, 88200 samples.
    for (size_t keep : {bytes.size() / 2, bytes.size() - 1, size_t{64}}) {
        write_file(dir.file("cut.mpc"), bytes.substr(0, keep));
        decoder d;
        if (d.open(dir.file("cut.mpc")) != 0) {
            continue; // too little left for the stream header
        }
        int64_t samples = 0;
        d.decode_all(0, &samples);
        EXPECT_LE(samples, 88200) << keep;
        d.close();
    }
}

TEST(MpcDecoder, DamagedStreamIsADecoderError)
{
    scratch_dir dir;
    const std::string damaged = make_damaged_musepack(dir);
    ASSERT_FALSE(damaged.empty());
    decoder d;
    ASSERT_EQ(d.open(damaged), 0);
    int64_t samples = 0;
    d.decode_all(0, &samples);
    // Decoding has to stop early and leave exactly one message; a normal end of stream leaves
    // none.
    EXPECT_LT(samples, 88200);
    ASSERT_EQ(logged_messages.size(), 1u);
    EXPECT_EQ(logged_messages[0].text, "decoder error\n");
    d.close();
}

TEST_F(MpcDecoderFile, UnregisterReleasesAFileLeftOpen)
{
    ASSERT_NO_FATAL_FAILURE(open_tone(2, 0.2));
    // Takes the place of the close that was never called. The same plugin_info must still accept
    // an open afterwards.
    ENTRY(d.plugin, unregister_sorbo_plugin)(&d.plugin.info);
    EXPECT_EQ(d.plugin.info.user_data, nullptr);
    // A second open on the same plugin_info replaces the first without leaking it.
    ASSERT_EQ(d.open(mpc), 0);
    ASSERT_EQ(d.open(mpc), 0);
    EXPECT_NE(d.plugin.info.user_data, nullptr);
}

TEST_F(MpcDecoderFile, FileAccessFunctionsServeTheOpenFile)
{
    ASSERT_NO_FATAL_FAILURE(open_tone(2, 0.5));
    const std::string bytes = read_file(mpc);
    mpc_reader *reader = &d.state()->reader;
    // The callbacks receive only the reader, so data has to lead back to the state that owns the
    // file.
    EXPECT_EQ(reader->data, d.state());
    EXPECT_EQ(d.state()->file_size, static_cast<int64_t>(bytes.size()));
    EXPECT_EQ(ENTRY(d.plugin, get_size_impl)(reader), static_cast<mpc_int32_t>(bytes.size()));
    EXPECT_EQ(ENTRY(d.plugin, canseek_impl)(reader), 1);

    auto seek = ENTRY(d.plugin, seek_impl);
    auto read = ENTRY(d.plugin, read_impl);
    auto tell = ENTRY(d.plugin, tell_impl);
    ASSERT_TRUE(seek(reader, 4));
    EXPECT_EQ(tell(reader), 4);
    char got[8];
    ASSERT_EQ(read(reader, got, sizeof got), 8);
    EXPECT_EQ(std::string(got, 8), bytes.substr(4, 8));
    EXPECT_EQ(tell(reader), 12);
    EXPECT_FALSE(seek(reader, -1));
    // With three bytes left, a request for eight returns the short count of 3, not an error.
    ASSERT_TRUE(seek(reader, static_cast<mpc_int32_t>(bytes.size()) - 3));
    EXPECT_EQ(read(reader, got, sizeof got), 3);

    // Set by hand, since the scratch file itself is seekable. The flag alone must make seek
    // refuse, even for offset 0.
    d.state()->can_seek = 0;
    EXPECT_FALSE(seek(reader, 0));
    EXPECT_EQ(ENTRY(d.plugin, canseek_impl)(reader), 0);
    d.close();
}

struct convert_case {
    const char *name;
    float left, right;
    int16_t expected_left, expected_right;
};

void PrintTo(const convert_case &c, std::ostream *os)
{
    *os << c.name;
}

class ConvertLE32to16 : public testing::TestWithParam<convert_case>
{
};

TEST_P(ConvertLE32to16, ScalesTruncatesAndClamps)
{
    test_plugin plugin(MPCDEC_PLUGIN);
    auto convert = ENTRY(plugin, convertLE32to16);
    // One sample alone, and nine in a row (wide steps and the rest one by one).
    for (uint32_t count : {1u, 9u}) {
        std::vector<float> samples;
        for (uint32_t i = 0; i < count; ++i) {
            samples.insert(samples.end(), {GetParam().left, GetParam().right});
        }
        for (int32_t endianess : {0, 1}) {
            // Conversion needs no open file: a zeroed state with the byte order set is enough.
            mpc_state state{};
            state.endianess = endianess;
            // Each sample becomes two 16-bit values, or 4 bytes; the two extra bytes are a guard
            // behind them.
            std::vector<unsigned char> out(4 * count + 2, 0xAA);
            int32_t written = -1;
            convert(&state, samples.data(), out.data(), count, &written);
            EXPECT_EQ(written, static_cast<int32_t>(2 * count));
            for (uint32_t i = 0; i < 2 * count; ++i) {
                // Unsigned, so that the shift below yields the plain high byte: -16384 becomes
                // 0xC000, with hi 0xC0 and lo 0x00.
                auto expected = static_cast<uint16_t>(i % 2 == 0 ? GetParam().expected_left
                                                                 : GetParam().expected_right);
                const unsigned char hi = expected >> 8, lo = expected & 0xFF;
                EXPECT_EQ(out[2 * i], endianess ? hi : lo) << i;
                EXPECT_EQ(out[2 * i + 1], endianess ? lo : hi) << i;
            }
            EXPECT_EQ(out[4 * count], 0xAA); // nothing past 2 * count values
        }
    }
}

constexpr float inf = std::numeric_limits<float>::infinity();

// Values are scaled by 32768, clamped and cut toward zero. 1.0 gives 32768 and is clamped to
// 32767, while -1.0 fits exactly. -0.99999 gives about -32767.67 and must become -32767, which
// rounding down would miss. 1e30 and infinity exceed even a 32-bit integer, so clamping has to
// come before the conversion to one. Not a number becomes 0 and must not affect the value beside
// it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertLE32to16,
    testing::Values(convert_case{"FullScale", 1.0f, -1.0f, 32767, -32768},
                    convert_case{"HalfAndTiny", 0.5f, -0.00001f, 16384, 0},
                    convert_case{"NegativeHalfAndZero", -0.5f, 0.0f, -16384, 0},
                    convert_case{"ByteOrderPattern", 0x1234 / 32768.0f, -0x1234 / 32768.0f, 0x1234,
                                 -0x1234},
                    convert_case{"JustBelowFullScale", 0.99999f, -0.99999f, 32767, -32767},
                    convert_case{"BeyondRange", 1.5f, -2.0f, 32767, -32768},
                    convert_case{"FarBeyondRange", 1e30f, -1e30f, 32767, -32768},
                    convert_case{"Infinity", inf, -inf, 32767, -32768},
                    convert_case{"NotANumber", std::nanf(""), 1.0f / 32768, 0, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ConvertLE32to16, WritesTwoValuesPerSampleInOrder)
{
    test_plugin plugin(MPCDEC_PLUGIN);
    // Neighbouring values differ, so swapped channels or reordered samples would show. The zeroed
    // state selects little endian, which le16_samples expects.
    const float samples[6] = {0.0f, 0.25f, -0.25f, 0.125f, 1.0f, -1.0f};
    mpc_state state{};
    unsigned char out[12];
    int32_t count = 0;
    ENTRY(plugin, convertLE32to16)(&state, samples, out, 3, &count);
    EXPECT_EQ(count, 6);
    const int16_t expected[6] = {0, 8192, -8192, 4096, 32767, -32768};
    std::string bytes(reinterpret_cast<char *>(out), sizeof out);
    EXPECT_EQ(le16_samples(bytes), std::vector<int16_t>(expected, expected + 6));
}

TEST(ConvertLE32to16, AgreesWithTheFormulaOnManyValues)
{
    test_plugin plugin(MPCDEC_PLUGIN);
    // 2302 values are not a multiple of 4 or 8, so a conversion in wide steps also has a remainder
    // to handle.
    std::vector<float> samples(2 * 1151);
    uint32_t seed = 12345;
    for (float &v : samples) {
        // A fixed seed and wrapping unsigned arithmetic give the same values on every run. The
        // upper 24 bits fit a float exactly and are spread over about -1.2 to 1.2, so some samples
        // lie beyond full scale and need the clamp.
        seed = seed * 1103515245u + 12345u;
        v = (static_cast<float>(seed >> 8) / 16777216.0f) * 2.4f - 1.2f;
    }
    mpc_state state{};
    std::vector<unsigned char> out(2 * samples.size());
    int32_t count = 0;
    ENTRY(plugin, convertLE32to16)(&state, samples.data(), out.data(), 1151, &count);
    ASSERT_EQ(count, 2 * 1151);
    const std::vector<int16_t> got =
        le16_samples(std::string(reinterpret_cast<char *>(out.data()), out.size()));
    for (size_t i = 0; i < samples.size(); ++i) {
        // Clamped before the cast, since 1.1 scales to about 36044.8, which an int16_t cannot
        // hold; the expected value is 32767.
        const double expected =
            std::clamp(std::trunc(double{samples[i]} * 32768.0), -32768.0, 32767.0);
        ASSERT_EQ(got[i], static_cast<int16_t>(expected)) << i << " " << samples[i];
    }
}

} // namespace
