/*
 * Drives the WAV and PCM encoder plug-ins through their entry points, as a host would, and checks
 * the bytes they hand back. The encoder helper runs init and settings first, then passes chunks
 * made by pattern() and reads each result from the plug-in's own buffer. The next chunk overwrites
 * that buffer, so a test that needs the whole stream has to copy each result before it encodes
 * again. Header lengths are tested apart from encoding, straight on create_wav_header, since some
 * of the totals stand for gigabytes of sound.
 */
#include "plugin_fixtures.h"
#include "wavenc_plugin.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstring>

namespace
{

uint32_t le32(const unsigned char *at)
{
    // The top byte is cast before its shift because a promoted int would overflow for values of
    // 128 and more; the lower three fit. Bytes 34 B1 02 00 give 0x2B134, which is 176436.
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}

uint32_t le16(const unsigned char *at)
{
    return at[0] | at[1] << 8;
}

// Since 7 is odd, the bytes repeat only after 256 positions, and two seeds that differ modulo 256
// differ at every position. A stale or shifted chunk therefore fails the comparison. Seed 3 starts
// 3, 10, 17.
std::string pattern(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + seed) & 0xFF);
    }
    return bytes;
}

// An encoder as the host drives it: init, settings, then chunks.
struct encoder {
    explicit encoder(const char *path, int32_t channels, int32_t rate, uint32_t samples)
        : plugin(path)
    {
        // A constructor cannot use ASSERT_EQ, which returns a value-less return from a void
        // function, so a failed init is recorded and the test goes on.
        EXPECT_EQ(ENTRY(plugin, sorbo_plugin_init_instance)(&plugin.info, nullptr), 1);
        settings(channels, rate, samples);
    }
    void settings(int32_t channels, int32_t rate, uint32_t samples)
    {
        // Totals above INT32_MAX turn negative in this cast. The struct lives only until the call
        // returns.
        audio_settings_t s{channels, rate, 16, static_cast<int32_t>(samples)};
        ENTRY(plugin, sorbo_encoder_set_audio_settings)(&plugin.info, &s);
    }
    int32_t encode(const std::string &chunk)
    {
        return ENTRY(plugin, sorbo_encoder_encode_interleaved)(
            &plugin.info, reinterpret_cast<const unsigned char *>(chunk.data()), 0,
            static_cast<int32_t>(chunk.size()));
    }
    // What a host that writes as many bytes as each call returns gets.
    std::string encode_and_take(const std::string &chunk)
    {
        // The result is copied out of the plug-in's buffer at once, before another call can change
        // it. A negative return fails the expectation and then counts as zero bytes, so that it
        // never becomes a huge string length.
        int32_t produced = encode(chunk);
        EXPECT_GE(produced, 0);
        return std::string(reinterpret_cast<const char *>(buffer()), produced > 0 ? produced : 0);
    }
    unsigned char *buffer() { return ENTRY(plugin, sorbo_encoder_get_buffer)(&plugin.info); }
    // Gives the tests a view of the plug-in's private state, from which they read the recorded
    // capacity.
    encoder_state *state() { return static_cast<encoder_state *>(plugin.info.user_data); }

    test_plugin plugin;
};

TEST(WavEncoder, HeaderOfTheStereoExampleReadsBackInPythonsWaveModule)
{
    scratch_dir dir;
    // 44100 frames of 2 channels at 2 bytes each make the 176400 bytes of samples below.
    encoder wav(WAVENC_PLUGIN, 2, 44100, 44100);
    // One second of stereo in the host's chunks of 18432 bytes.
    const std::string pcm = pattern(176400, 3);
    std::string stream;
    // Nine full chunks and a last one of 10512 bytes, which substr cuts to what is left. A header
    // repeated in a later chunk would show in the total size and shift the samples.
    for (size_t at = 0; at < pcm.size(); at += 18432) {
        stream += wav.encode_and_take(pcm.substr(at, 18432));
    }
    ASSERT_EQ(stream.size(), 44u + pcm.size());
    EXPECT_EQ(stream.substr(44), pcm);

    const auto *h = reinterpret_cast<const unsigned char *>(stream.data());
    EXPECT_EQ(std::string(stream, 0, 4), "RIFF");
    // The RIFF size leaves out its own 8 bytes of tag and length: 36 remaining header bytes plus
    // 176400 of data.
    EXPECT_EQ(le32(h + 4), 176436u);
    EXPECT_EQ(std::string(stream, 8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(h + 16), 16u);
    EXPECT_EQ(le16(h + 20), 1u);
    EXPECT_EQ(le16(h + 22), 2u);
    EXPECT_EQ(le32(h + 24), 44100u);
    EXPECT_EQ(le32(h + 28), 176400u);
    EXPECT_EQ(le16(h + 32), 4u);
    EXPECT_EQ(le16(h + 34), 16u);
    EXPECT_EQ(std::string(stream, 36, 4), "data");
    EXPECT_EQ(le32(h + 40), 176400u);

    write_file(dir.file("out.wav"), stream);
    test_support::result py = test_support::run(
        {"python3", "-c",
         "import sys, wave\n"
         "w = wave.open(sys.argv[1])\n"
         "print(w.getnchannels(), w.getframerate(), w.getsampwidth(), w.getnframes(),"
         " w.getcomptype(), len(w.readframes(w.getnframes())))",
         dir.file("out.wav")});
    // A second reader, independent of the offsets above, has to agree: 2 channels, 44100 Hz, 2
    // bytes a sample, 44100 frames, uncompressed, and all 176400 bytes readable.
    ASSERT_EQ(py.shell_status(), 0) << py.err;
    EXPECT_EQ(py.out, "2 44100 2 44100 NONE 176400\n");
}

// Here samples counts frames, so the data size is samples * channels * 2: 1000 frames of six
// channels make 12000 bytes, and 12036 for the RIFF size.
struct length_case {
    const char *name;
    int32_t channels;
    uint32_t samples;
    uint32_t riff_size;
    uint32_t data_size;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the struct's raw bytes.
void PrintTo(const length_case &c, std::ostream *os)
{
    *os << c.name;
}

class WavHeaderLength : public testing::TestWithParam<length_case>
{
};

TEST_P(WavHeaderLength, SizesOrTheUnknownLengthValues)
{
    test_plugin plugin(WAVENC_PLUGIN);
    auto create = ENTRY(plugin, create_wav_header);
    // The state is built by hand, without init or an encoded chunk, so that lengths near 4 GiB
    // cost nothing.
    encoder_state state{48000, GetParam().channels, GetParam().samples, nullptr, 0};
    unsigned char header[wav_header_size];
    create(header, &state);
    EXPECT_EQ(le32(header + 4), GetParam().riff_size);
    EXPECT_EQ(le32(header + 40), GetParam().data_size);
    EXPECT_EQ(le16(header + 22), static_cast<uint32_t>(GetParam().channels));
    EXPECT_EQ(le32(header + 28), 48000u * 2 * GetParam().channels);
}

// The unknown-length pair keeps the usual distance of 36 between the two sizes. LongestStereo
// gives 1073741812 * 4 = 0xFFFFFFD0 bytes, plus 36 = 0xFFFFFFF4, just below the unknown value; one
// more frame would give 0xFFFFFFF8, above it.
INSTANTIATE_TEST_SUITE_P(Cases, WavHeaderLength,
                         testing::Values(
                             // No total from the host.
                             length_case{"NoTotalStereo", 2, 0, 0xFFFFFFF7u, 0xFFFFFFD3u},
                             length_case{"NoTotalMono", 1, 0, 0xFFFFFFF7u, 0xFFFFFFD3u},
                             length_case{"OneMonoSample", 1, 1, 38, 2},
                             length_case{"SixChannels", 6, 1000, 12036, 12000},
                             // The longest stereo stream the header can state, and one frame more.
                             length_case{"LongestStereo", 2, 1073741812u, 0xFFFFFFF4u, 0xFFFFFFD0u},
                             length_case{"OneFrameTooLong", 2, 1073741813u, 0xFFFFFFF7u,
                                         0xFFFFFFD3u},
                             // Sizes that wrap around 2^32 (0 and 8 bytes) are stated as unknown.
                             length_case{"WrapsToZero", 2, 1u << 30, 0xFFFFFFF7u, 0xFFFFFFD3u},
                             length_case{"WrapsToEight", 4, 0x20000001u, 0xFFFFFFF7u, 0xFFFFFFD3u},
                             length_case{"MaximumMono", 1, 0xFFFFFFFFu, 0xFFFFFFF7u, 0xFFFFFFD3u}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(WavEncoder, FirstChunkHoldsHeaderAndChunkAndReturnsBoth)
{
    encoder wav(WAVENC_PLUGIN, 2, 44100, 0);
    EXPECT_EQ(wav.buffer(), nullptr);
    const std::string chunk = pattern(4096, 1);
    ASSERT_EQ(wav.encode(chunk), 4140);
    unsigned char expected_header[wav_header_size];
    // The plug-in's own function makes the expected header, so this checks where the header is
    // put; its fields are checked in the tests above.
    ENTRY(wav.plugin, create_wav_header)(expected_header, wav.state());
    EXPECT_EQ(memcmp(wav.buffer(), expected_header, wav_header_size), 0);
    EXPECT_EQ(memcmp(wav.buffer() + wav_header_size, chunk.data(), chunk.size()), 0);
    // The recorded capacity counts the header too: 44 + 4096.
    EXPECT_EQ(wav.state()->capacity, 4140);
}

TEST(WavEncoder, LaterChunksGrowTheBufferOnlyWhenLarger)
{
    encoder wav(WAVENC_PLUGIN, 2, 44100, 0);
    ASSERT_EQ(wav.encode(pattern(4096, 1)), 4140);

    // Larger than the recorded capacity: copied whole into a grown buffer.
    const std::string large = pattern(5000, 2);
    ASSERT_EQ(wav.encode(large), 5000);
    EXPECT_EQ(wav.state()->capacity, 5000);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(wav.buffer()), large.size()), large);

    // Smaller: the same buffer, the chunk at its start.
    unsigned char *same = wav.buffer();
    const std::string small = pattern(100, 3);
    ASSERT_EQ(wav.encode(small), 100);
    EXPECT_EQ(wav.buffer(), same);
    EXPECT_EQ(wav.state()->capacity, 5000);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(wav.buffer()), small.size()), small);

    // Far larger than anything before.
    const std::string huge = pattern(300000, 4);
    ASSERT_EQ(wav.encode(huge), 300000);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(wav.buffer()), huge.size()), huge);
}

TEST(WavEncoder, HeaderComesOnlyOnceAndKeepsTheFirstSettings)
{
    encoder wav(WAVENC_PLUGIN, 2, 44100, 1000);
    std::string first = wav.encode_and_take(pattern(64, 1));
    ASSERT_EQ(first.size(), 108u);
    wav.settings(1, 8000, 5);
    // The new settings arrive after the header has gone out, so they must not bring a second one:
    // 64 bytes in, 64 out.
    EXPECT_EQ(wav.encode(pattern(64, 2)), 64);
    // A second stream on the same plugin_info continues without a header.
    ENTRY(wav.plugin, sorbo_plugin_uninit_instance)(&wav.plugin.info, nullptr);
    EXPECT_EQ(ENTRY(wav.plugin, sorbo_plugin_init_instance)(&wav.plugin.info, nullptr), 1);
    EXPECT_EQ(wav.encode(pattern(64, 3)), 64);
    EXPECT_EQ(le16(reinterpret_cast<const unsigned char *>(first.data()) + 22), 2u);
    EXPECT_EQ(ENTRY(wav.plugin, sorbo_encoder_guess_content_length)(&wav.plugin.info), 0);
}

TEST(WavEncoder, EmptyFirstChunkGivesJustTheHeader)
{
    encoder wav(WAVENC_PLUGIN, 2, 44100, 0);
    // The header depends on the first call and not on there being samples. Once it is out, an
    // empty chunk yields 0 bytes.
    EXPECT_EQ(wav.encode_and_take("").substr(0, 4), "RIFF");
    EXPECT_EQ(wav.encode(""), 0);
}

TEST(PcmEncoder, BufferHoldsExactlyTheLastChunk)
{
    encoder pcm(PCMENC_PLUGIN, 2, 44100, 0);
    // Sizes go up and down so that each chunk lands in a buffer that has to grow or still holds a
    // longer one. Raw PCM has no header, so every return equals the chunk's size.
    for (size_t size : {4096u, 9000u, 10u, 9001u, 0u, 17u}) {
        const std::string chunk = pattern(size, static_cast<unsigned>(size));
        ASSERT_EQ(pcm.encode(chunk), static_cast<int32_t>(size));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(pcm.buffer()), size), chunk) << size;
    }
    // The capacity stays at the largest chunk seen, although two smaller ones followed.
    EXPECT_EQ(pcm.state()->capacity, 9001);
}

TEST(AudioEncoders, EncodingWithoutSettingsOrWithBadLengthFails)
{
    for (const char *path : {WAVENC_PLUGIN, PCMENC_PLUGIN}) {
        test_plugin plugin(path);
        auto encode = ENTRY(plugin, sorbo_encoder_encode_interleaved);
        const unsigned char byte = 0;
        // This has to run before any settings are given: without them there is no state to encode
        // with, and no buffer appears either.
        EXPECT_EQ(encode(&plugin.info, &byte, 0, 1), -1) << path;
        EXPECT_EQ(ENTRY(plugin, sorbo_encoder_get_buffer)(&plugin.info), nullptr);
        audio_settings_t s{2, 44100, 0, 0};
        ENTRY(plugin, sorbo_encoder_set_audio_settings)(&plugin.info, &s);
        EXPECT_EQ(encode(&plugin.info, &byte, 0, -5), -1) << path;
        // A null pointer is refused when the length is positive. None of these failures may log
        // anything.
        EXPECT_EQ(encode(&plugin.info, nullptr, 0, 10), -1) << path;
        EXPECT_TRUE(logged_messages.empty());
    }
}

} // namespace
