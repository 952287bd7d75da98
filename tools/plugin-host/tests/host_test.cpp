/*
 * Runs the built host as a separate process and checks its exit status, standard output and
 * standard error. Each test makes its input in a scratch directory of its own, so the tests share
 * nothing but the path of the host and can run in any order. Results are compared with independent
 * tools where possible: mpcdec for decoded samples, ffmpeg and Python for WAV and JSON, and
 * identify() for images. A table of error cases covers the messages, and the last tests rerun the
 * host as an unprivileged user.
 */
#include "plugin_fixtures.h"

#include <gtest/gtest.h>

#include <ostream>

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace
{

const std::string host = PLUGIN_HOST;

// The host with the arguments; standard input from stdin_file (or /dev/null), standard
// output to stdout_file (or captured).
test_support::result run_host(const std::vector<std::string> &args,
                              const std::string &stdin_file = "",
                              const std::string &stdout_file = "")
{
    // The program's path is the first word, followed by the arguments exactly as given; no shell
    // takes part, so names with spaces or quotes need no escaping.
    std::vector<std::string> argv = {host};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::options o;
    if (!stdin_file.empty()) {
        o.in = test_support::stream::file(stdin_file);
    }
    if (!stdout_file.empty()) {
        o.out = test_support::stream::file(stdout_file);
    }
    return test_support::run(argv, o);
}

// "total samples: N" as the host reports it, or -1.
long long reported_total(const std::string &err)
{
    const std::string key = "total samples: ";
    size_t at = err.find(key);
    // atoll stops at the first character that is not a digit, so text after the number does no
    // harm. From "total samples: 132300" it skips the 15 characters of the key and returns 132300.
    // The -1 cannot be mistaken for a real total.
    return at == std::string::npos ? -1 : std::atoll(err.c_str() + at + key.size());
}

TEST(PluginHost, InfoShowsNameAuthorAndType)
{
    test_support::result r = run_host({"info", MPCDEC_PLUGIN});
    ASSERT_EQ(r.shell_status(), 0) << r.err;
    EXPECT_NE(r.out.find("name: musepack\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("author: "), std::string::npos);
    EXPECT_NE(r.out.find("type: PT_AUDIO_DECODER\n"), std::string::npos);
    // The second plug-in has another type, which shows that the type is read from the plug-in and
    // is not a fixed text.
    r = run_host({"info", WAVENC_PLUGIN});
    EXPECT_NE(r.out.find("name: wav\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("type: PT_AUDIO_ENCODER\n"), std::string::npos);
}

TEST(PluginHost, DecodeMatchesTheReferenceDecoder)
{
    scratch_dir dir;
    const std::string mpc = make_musepack(dir, "tone", 2, 3.0);
    ASSERT_FALSE(mpc.empty());
    // The reference is decoded by the separate mpcdec program, so an error in the plug-in or the
    // host cannot hide in both results.
    test_support::result ref = test_support::run({"mpcdec", "-r", mpc, dir.file("ref.raw")});
    ASSERT_EQ(ref.shell_status(), 0) << ref.err;
    const std::vector<int16_t> reference = le16_samples(read_file(dir.file("ref.raw")));

    test_support::result little = run_host({"decode", MPCDEC_PLUGIN, mpc}, "", dir.file("le.raw"));
    ASSERT_EQ(little.shell_status(), 0) << little.err;
    const std::string le = read_file(dir.file("le.raw"));
    const std::vector<int16_t> ours = le16_samples(le);
    // The total counts samples per channel, while the vector holds both channels interleaved: six
    // values would be a total of 3.
    EXPECT_EQ(reported_total(little.err), static_cast<long long>(reference.size() / 2));
    // This has to stop the test on a mismatch, because the loop below indexes both vectors with
    // the same i.
    ASSERT_EQ(ours.size(), reference.size());
    int worst = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
        worst = std::max(worst, std::abs(ours[i] - reference[i]));
    }
    // The two decoders may round differently, so each sample may be off by one step of the 16-bit
    // range, but no more.
    EXPECT_LE(worst, 1);

    test_support::result big =
        run_host({"decode", MPCDEC_PLUGIN, mpc, "--big-endian"}, "", dir.file("be.raw"));
    ASSERT_EQ(big.shell_status(), 0) << big.err;
    std::string be = read_file(dir.file("be.raw"));
    ASSERT_EQ(be.size(), le.size());
    // Swapping each pair of bytes must turn the big-endian output into the little-endian one: the
    // sample 0x1234 is 12 34 in the first and 34 12 in the second. No tolerance is needed, as both
    // come from the same decoder.
    for (size_t i = 0; i + 1 < be.size(); i += 2) {
        std::swap(be[i], be[i + 1]);
    }
    EXPECT_TRUE(be == le);
}

// The decoder reports a broken stream through the log, so the host has to turn a logged message
// into exit status 1. The three searches look for the source file name that log_to_stderr()
// prints, the plug-in's own words, and the host's closing message with the file's name.
TEST(PluginHost, DecoderErrorMidStreamFailsTheCommand)
{
    scratch_dir dir;
    const std::string damaged = make_damaged_musepack(dir);
    ASSERT_FALSE(damaged.empty());
    test_support::result r = run_host({"decode", MPCDEC_PLUGIN, damaged});
    EXPECT_EQ(r.shell_status(), 1) << r.err;
    EXPECT_NE(r.err.find("mpcdec_plugin.cpp:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("decoder error"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("decoding " + damaged + " failed"), std::string::npos);
}

TEST(PluginHost, DecodeThenWavEncodeGivesAFileFfmpegReadsBack)
{
    scratch_dir dir;
    const std::string mpc = make_musepack(dir, "tone", 2, 2.0);
    ASSERT_FALSE(mpc.empty());
    test_support::result decoded =
        run_host({"decode", MPCDEC_PLUGIN, mpc}, "", dir.file("pcm.raw"));
    ASSERT_EQ(decoded.shell_status(), 0) << decoded.err;
    const std::string pcm = read_file(dir.file("pcm.raw"));
    // The host's own count is fed back as --samples below. Were the "total samples" line missing,
    // this would be "-1" and the second encoding would not get a usable length.
    const std::string total = std::to_string(reported_total(decoded.err));

    // Without a length (as from a pipe) and with the decoder's total.
    for (const std::vector<std::string> &length :
         std::vector<std::vector<std::string>>{{}, {"--samples", total}}) {
        std::vector<std::string> args = {"encode", WAVENC_PLUGIN, "--rate",
                                         "44100",  "--channels",  "2"};
        args.insert(args.end(), length.begin(), length.end());
        test_support::result encoded = run_host(args, dir.file("pcm.raw"), dir.file("song.wav"));
        ASSERT_EQ(encoded.shell_status(), 0) << encoded.err;
        // A WAV header of this plain kind takes 44 bytes, so the size shows that no PCM was lost
        // or added, with or without a known length.
        EXPECT_EQ(read_file(dir.file("song.wav")).size(), 44 + pcm.size());

        // ffmpeg has to find its way through the header and give back the same PCM, byte for byte.
        // This runs for both headers, so the one written without a length must be readable too.
        test_support::result ff = test_support::run({"ffmpeg", "-v", "error", "-nostdin", "-y",
                                                     "-i", dir.file("song.wav"), "-f", "s16le",
                                                     "-acodec", "pcm_s16le", dir.file("back.raw")});
        ASSERT_EQ(ff.shell_status(), 0) << ff.err;
        EXPECT_TRUE(read_file(dir.file("back.raw")) == pcm);
    }
    // song.wav is now the file from the last pass, the one given --samples, so its header must
    // hold the exact frame count. A frame is one sample for each channel, which is also how the
    // host counts its total.
    test_support::result probe =
        test_support::run({"python3", "-c",
                           "import sys, wave\n"
                           "w = wave.open(sys.argv[1])\n"
                           "print(w.getnchannels(), w.getframerate(), w.getnframes())",
                           dir.file("song.wav")});
    ASSERT_EQ(probe.shell_status(), 0) << probe.err;
    EXPECT_EQ(probe.out, "2 44100 " + total + "\n");
}

TEST(PluginHost, EncodersPassEveryByteThrough)
{
    scratch_dir dir;
    // The length is odd on purpose: 150001 bytes are 75000 samples of 16 bits and one byte over,
    // and that last byte must come through as well.
    std::string input(150001, '\0');
    for (size_t i = 0; i < input.size(); ++i) {
        // The bytes run 5, 36, 67 and so on. As 31 is odd, each run of 256 positions holds every
        // byte value once, so NUL, newline and 0xff are all tried, and a lost or moved byte shows
        // up in the comparison.
        input[i] = static_cast<char>(i * 31 + 5);
    }
    write_file(dir.file("in.raw"), input);
    write_file(dir.file("empty.raw"), "");

    test_support::result pcm = run_host(
        {"encode", PCMENC_PLUGIN, "--rate", "8000", "--channels", "1"}, dir.file("in.raw"));
    ASSERT_EQ(pcm.shell_status(), 0) << pcm.err;
    EXPECT_TRUE(pcm.out == input);

    test_support::result wav = run_host(
        {"encode", WAVENC_PLUGIN, "--rate", "8000", "--channels", "1"}, dir.file("in.raw"));
    ASSERT_EQ(wav.shell_status(), 0) << wav.err;
    ASSERT_EQ(wav.out.size(), 44 + input.size());
    // Past the header the WAV data is the input unchanged, so the samples are neither swapped nor
    // scaled.
    EXPECT_TRUE(wav.out.substr(44) == input);

    // An empty stream is still a WAV stream.
    wav = run_host({"encode", WAVENC_PLUGIN, "--rate", "8000", "--channels", "1"},
                   dir.file("empty.raw"));
    ASSERT_EQ(wav.shell_status(), 0) << wav.err;
    EXPECT_EQ(wav.out.size(), 44u);
    EXPECT_EQ(wav.out.substr(0, 4), "RIFF");
    pcm = run_host({"encode", PCMENC_PLUGIN, "--rate", "8000", "--channels", "1"},
                   dir.file("empty.raw"));
    // An encoder without a header has nothing to write for empty input, and that is still a
    // success.
    ASSERT_EQ(pcm.shell_status(), 0) << pcm.err;
    EXPECT_EQ(pcm.out, "");
}

// One failing command line with the exit status it must give and a piece of text that standard
// error must contain.
struct error_case {
    const char *name;
    std::vector<std::string> args; // "@" stands for the scratch directory
    int status;
    const char *message;
};

// GoogleTest finds this function by the argument's type and uses it to show a parameter; without
// it, a failing case would be listed as raw bytes.
void PrintTo(const error_case &c, std::ostream *os)
{
    *os << c.name;
}

class PluginHostError : public testing::TestWithParam<error_case>
{
};

TEST_P(PluginHostError, GivesAClearMessageAndNonZeroExit)
{
    scratch_dir dir;
    // The texts are readable files with the wrong content, so cases that use them fail on the
    // content and not on opening. This one is 19 bytes long, which is the size that the
    // TranscodeNotAnImage case expects in its message.
    write_file(dir.file("garbage.mpc"), "not musepack at all");
    write_file(dir.file("text.so"), "not a shared object");
    std::vector<std::string> args;
    for (std::string arg : GetParam().args) {
        if (arg[0] == '@') {
            // Only the "@" is replaced, so "@/none.so" becomes the scratch path followed by
            // /none.so. The loop works on copies, as the parameters are constant.
            arg = dir.path() + arg.substr(1);
        }
        args.push_back(arg);
    }
    test_support::result r = run_host(args);
    EXPECT_EQ(r.shell_status(), GetParam().status) << r.err;
    EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
    // A failed command must leave standard output empty, so that a redirected file does not look
    // like a result.
    EXPECT_EQ(r.out, "");
}

// Status 2 marks a command line that is wrong in itself, and status 1 a plug-in or file that
// fails. The metadata cases tell the stages apart: "does not handle" means that open refused the
// file, "reads no metadata from" that open worked and the read failed. A width of 0 is refused for
// transcode, where the least is 1, while image takes 0 and refuses -1. The names become part of
// the test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, PluginHostError,
    testing::Values(
        error_case{"NoCommand", {}, 2, "Usage: sorbo-plugin-host"},
        error_case{"UnknownCommand", {"play", MPCDEC_PLUGIN}, 2, "unknown command \"play\""},
        error_case{"MissingPlugin", {"info", "@/none.so"}, 1, "cannot load plug-in"},
        error_case{"NotASharedObject", {"info", "@/text.so"}, 1, "cannot load plug-in"},
        error_case{"BareNameNotInstalled",
                   {"info", "no_such_plugin.so"},
                   1,
                   "sorbo/plugins/no_such_plugin.so"},
        error_case{"MissingEntryPoint",
                   {"decode", INCOMPLETE_PLUGIN, "@/garbage.mpc"},
                   1,
                   "missing entry point sorbo_decoder_set_out_endianess"},
        error_case{
            "WrongType", {"decode", WAVENC_PLUGIN, "@/garbage.mpc"}, 1, "needs PT_AUDIO_DECODER"},
        error_case{"MissingFile", {"decode", MPCDEC_PLUGIN, "@/none.mpc"}, 1, "error opening "},
        error_case{"NotMusepack",
                   {"decode", MPCDEC_PLUGIN, "@/garbage.mpc"},
                   1,
                   "Not a valid musepack file: "},
        error_case{"DecodeWithoutFile", {"decode", MPCDEC_PLUGIN}, 2, "usage: decode"},
        error_case{
            "EncodeWithoutRate", {"encode", WAVENC_PLUGIN, "--channels", "2"}, 2, "usage: encode"},
        error_case{"EncodeBadChannels",
                   {"encode", WAVENC_PLUGIN, "--rate", "44100", "--channels", "0"},
                   2,
                   "--channels needs a whole number"},
        error_case{"MetadataOfADecoder",
                   {"metadata", MPCDEC_PLUGIN, "@/garbage.mpc"},
                   1,
                   "needs PT_METADATA"},
        error_case{"MetadataWithoutFile", {"metadata", AVMETA_PLUGIN}, 2, "usage: metadata"},
        error_case{"MetadataRefused",
                   {"metadata", AVMETA_PLUGIN, "@/garbage.mpc"},
                   1,
                   "libavformat does not handle "},
        error_case{"MetadataMissingFile",
                   {"metadata", MAGICKMETA_PLUGIN, "@/none.jpg"},
                   1,
                   "No such file or directory"},
        error_case{"NoMetadataFromThumbnailer",
                   {"metadata", THUMBMETA_PLUGIN, "@/garbage.mpc"},
                   1,
                   "ffmpegthumbnailer reads no metadata from "},
        error_case{"ImageFromAPluginWithoutImages",
                   {"image", AVMETA_PLUGIN, "@/garbage.mpc"},
                   1,
                   "missing entry point sorbo_metadata_read_image"},
        error_case{"NoImageOfText",
                   {"image", THUMBMETA_PLUGIN, "@/garbage.mpc"},
                   1,
                   "ffmpegthumbnailer makes no image of "},
        error_case{"ImageBadWidth",
                   {"image", THUMBMETA_PLUGIN, "@/garbage.mpc", "--width", "-1"},
                   2,
                   "--width needs a whole number"},
        error_case{"TranscodeWithoutHeight",
                   {"transcode", MAGICKCONV_PLUGIN, "@/garbage.mpc", "--width", "10"},
                   2,
                   "usage: transcode"},
        error_case{
            "TranscodeZeroWidth",
            {"transcode", MAGICKCONV_PLUGIN, "@/garbage.mpc", "--width", "0", "--height", "10"},
            2,
            "--width needs a whole number from 1"},
        error_case{
            "TranscodeNotAnImage",
            {"transcode", MAGICKCONV_PLUGIN, "@/garbage.mpc", "--width", "10", "--height", "10"},
            1,
            "error reading image from buffer. size: 19"},
        error_case{
            "TranscodeMissingFile",
            {"transcode", MAGICKCONV_PLUGIN, "@/none.jpg", "--width", "10", "--height", "10"},
            1,
            "cannot open "},
        error_case{
            "TranscodeWithAMetadataPlugin",
            {"transcode", MAGICKMETA_PLUGIN, "@/garbage.mpc", "--width", "10", "--height", "10"},
            1,
            "needs PT_TRANSCODER"},
        error_case{"EncodeBadRate",
                   {"encode", WAVENC_PLUGIN, "--rate", "44k", "--channels", "2"},
                   2,
                   "--rate needs a whole number"}),
    [](const auto &info) { return std::string(info.param.name); });

// Compares the complete output, so it also proves that fields the plug-in left alone are not
// shown. The quotes in the title matter: they stay as they are in the plain form and must be
// escaped in the JSON form.
TEST(PluginHost, MetadataShowsEveryFieldThePluginSet)
{
    scratch_dir dir;
    const std::string clip =
        make_media(dir, "clip.mkv",
                   {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f", "lavfi", "-i",
                    "sine=r=44100", "-t", "2.9", "-c:v", "mpeg4", "-c:a", "flac", "-metadata",
                    "title=Clip \"one\"", "-metadata", "genre=Demo"});
    ASSERT_FALSE(clip.empty());
    // The bit rate depends on the encoder that made the clip, so the expected value is asked from
    // ffprobe and not written down here.
    const probe_facts probe = ffprobe(clip);
    test_support::result r = run_host({"metadata", AVMETA_PLUGIN, clip});
    ASSERT_EQ(r.shell_status(), 0) << r.err;
    // The fields must come in the order of the host's table. The clip lasts 2.9 seconds, but the
    // expected duration is 2000, in whole seconds.
    EXPECT_EQ(r.out, "type: MD_VIDEO\n"
                     "title: Clip \"one\"\n"
                     "genre: Demo\n"
                     "duration_ms: 2000\n"
                     "video_bitrate: " +
                         probe.format.at("bit_rate") +
                         "\n"
                         "width: 160\n"
                         "height: 120\n"
                         "audio_codec: flac\n"
                         "video_codec: mpeg4\n");
    // What the plug-in prints itself goes to standard error.
    EXPECT_NE(r.err.find("codec mpeg4*\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("libavformat metadata: TITLE: Clip \"one\"\n"), std::string::npos);

    test_support::result json = run_host({"metadata", AVMETA_PLUGIN, clip, "--json"});
    ASSERT_EQ(json.shell_status(), 0) << json.err;
    // The JSON is parsed by Python, so a quote left unescaped or a misplaced comma fails the test
    // even if the text looks right. The last number printed is the count of keys: type and the
    // eight fields shown in the plain form.
    write_file(dir.file("meta.json"), json.out);
    test_support::result parsed = test_support::run(
        {"python3", "-c",
         "import json, sys\nm = json.load(open(sys.argv[1]))\n"
         "print(m['type'], m['title'], m['duration_ms'], m['width'], m['height'], len(m))",
         dir.file("meta.json")});
    ASSERT_EQ(parsed.shell_status(), 0) << parsed.err << json.out;
    EXPECT_EQ(parsed.out, "MD_VIDEO Clip \"one\" 2000 160 120 9\n");

    const std::string photo = make_image(dir, "photo.jpg", {"-size", "300x200", "xc:red"});
    // The date is written into the EXIF data because a newly made image does not supply a known
    // one. The first image plug-in is expected to report it; the second gives just the type and
    // the size for the same photo.
    ASSERT_TRUE(set_exif(photo, {"-DateTimeOriginal=2021:05:06 07:08:09"}));
    r = run_host({"metadata", MAGICKMETA_PLUGIN, photo});
    ASSERT_EQ(r.shell_status(), 0) << r.err;
    EXPECT_EQ(r.out, "type: MD_IMAGE\ndate: 2021:05:06 07:08:09\nwidth: 300\nheight: 200\n");
    r = run_host({"metadata", SIMAGEMETA_PLUGIN, photo});
    ASSERT_EQ(r.shell_status(), 0) << r.err;
    EXPECT_EQ(r.out, "type: MD_IMAGE\nwidth: 300\nheight: 200\n");
}

TEST(PluginHost, ImageAndTranscodeWriteImagesIdentifyReads)
{
    scratch_dir dir;
    const std::string clip =
        make_media(dir, "clip.mp4",
                   {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:d=2", "-c:v", "mpeg4"});
    ASSERT_FALSE(clip.empty());
    test_support::result r =
        run_host({"image", THUMBMETA_PLUGIN, clip, "--width", "200"}, "", dir.file("thumb.jpg"));
    ASSERT_EQ(r.shell_status(), 0) << r.err;
    image_facts thumb = identify(dir.file("thumb.jpg"));
    EXPECT_EQ(thumb.format, "JPEG");
    EXPECT_EQ(thumb.width, 200);
    // Only the width was asked for, and the height must follow the clip's shape: 200 * 240 / 320 =
    // 150.
    EXPECT_EQ(thumb.height, 150);

    const std::string photo = make_image(dir, "photo.png", {"-size", "1200x800", "plasma:"});
    ASSERT_FALSE(photo.empty());
    r = run_host({"transcode", MAGICKCONV_PLUGIN, photo, "--width", "160", "--height", "160"}, "",
                 dir.file("small.png"));
    ASSERT_EQ(r.shell_status(), 0) << r.err;
    image_facts small = identify(dir.file("small.png"));
    EXPECT_EQ(small.format, "PNG");
    EXPECT_EQ(small.width, 160);
    // The box is square but the photo is not, so the longer side decides: 1200 becomes 160, and
    // 800 * 160 / 1200 = 106.7 is rounded to 107. The photo is a PNG and must stay one.
    EXPECT_EQ(small.height, 107);
}

// "--" ends the options: a name after it that begins with "-" is a file. Run where
// the files are, as a user names them.
TEST(PluginHost, DoubleDashEndsTheOptions)
{
    scratch_dir dir;
    ASSERT_FALSE(
        make_media(dir, "-dash.mp4",
                   {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:d=2", "-c:v", "mpeg4"})
            .empty());
    ASSERT_FALSE(make_image(dir, "-dash.png", {"-size", "300x200", "xc:red"}).empty());
    const std::string small = make_image(dir, "small.png", {"-size", "30x20", "xc:red"});
    ASSERT_FALSE(small.empty());
    // A real image under the name of an option: the metadata command can read it only if it takes
    // the word after "--" as a file.
    write_file(dir.file("--json"), read_file(small));
    // The rows put "--" before a file, after other options, and before the plug-in itself. The
    // decode row names a file that does not exist, so status 1 shows that "--big-endian" was taken
    // as a name; read as an option, it would leave the file missing and give 2.
    const struct {
        std::vector<std::string> args;
        int status;
        const char *shown; // in the standard output, or the image's width
    } cases[] = {
        {{"image", THUMBMETA_PLUGIN, "--", "-dash.mp4"}, 0, "160"},
        {{"image", THUMBMETA_PLUGIN, "--width", "100", "--", "-dash.mp4"}, 0, "100"},
        {{"transcode", MAGICKCONV_PLUGIN, "--width", "10", "--height", "10", "--", "-dash.png"},
         0,
         "10"},
        {{"metadata", MAGICKMETA_PLUGIN, "--", "--json"}, 0, "type: MD_IMAGE\nwidth: 30\n"},
        {{"metadata", MAGICKMETA_PLUGIN, "--json", "--", "-dash.png"}, 0, "\"width\": 300"},
        {{"info", "--", MPCDEC_PLUGIN}, 0, "name: musepack\n"},
        {{"decode", MPCDEC_PLUGIN, "--", "--big-endian"}, 1, ""},
        // Without it such a name is an unknown option.
        {{"image", THUMBMETA_PLUGIN, "-dash.mp4"}, 2, ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = {host};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        test_support::options bounds = bounded_run();
        // Running inside the scratch directory lets the files be named without a path, so that the
        // names really begin with "-".
        bounds.cwd = dir.path();
        // Output goes to a file because some rows write an image: the host refuses to send binary
        // data to a terminal, and identify() needs a file to read.
        bounds.out = test_support::stream::file(dir.file("out"));
        const test_support::result r = test_support::run(argv, bounds);
        const std::string words = c.args[0] + " " + c.args.back();
        EXPECT_EQ(r.shell_status(), c.status) << words << r.err;
        // For the failing rows the status is the whole test; they have no output to look at.
        if (c.status != 0) {
            continue;
        }
        const std::string out = read_file(dir.file("out"));
        if (c.args[0] == "image" || c.args[0] == "transcode") {
            // For an image, shown holds the expected width as text. The first row gives no width,
            // so its 160 is the size the plug-in chooses for a clip 320 wide.
            EXPECT_EQ(std::to_string(identify(dir.file("out")).width), c.shown) << words;
        } else {
            EXPECT_NE(out.find(c.shown), std::string::npos) << words << "\n" << out;
        }
    }
}

// Root can read any file, so the host is started as user and group 65534 with no extra groups. The
// message has to name the file and carry the system's reason.
TEST(PluginHost, UnreadableFileIsReportedWithTheReason)
{
    scratch_dir dir;
    const std::string mpc = make_musepack(dir, "tone", 2, 0.2);
    ASSERT_FALSE(mpc.empty());
    ASSERT_EQ(chmod(mpc.c_str(), 0600), 0);
    // The directory is opened up so that the other user can reach the file; otherwise the
    // directory, and not the file's own mode, could cause the refusal.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    test_support::result r =
        test_support::run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", host,
                           "decode", MPCDEC_PLUGIN, mpc});
    // 126 and 127 are the usual statuses for a program that could not be started. Together with a
    // plug-in that cannot be loaded, they mean that this user has no way into the build tree or
    // could not be switched to, which says nothing about the host, so the test is skipped.
    if (r.shell_status() == 126 || r.shell_status() == 127 ||
        r.err.find("cannot load plug-in") != std::string::npos) {
        GTEST_SKIP() << "the build tree is not reachable for nobody: " << r.err;
    }
    EXPECT_EQ(r.shell_status(), 1) << r.err;
    EXPECT_NE(r.err.find("error opening " + mpc), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
}

// Each new plug-in as an unprivileged user on a file only root may read.
TEST(PluginHost, UnreadableMediaIsRefusedByEveryPlugin)
{
    scratch_dir dir;
    const std::string clip = make_media(
        dir, "clip.mp4", {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:d=1", "-c:v", "mpeg4"});
    const std::string photo = make_image(dir, "photo.jpg", {"-size", "64x48", "xc:red"});
    ASSERT_FALSE(clip.empty() || photo.empty());
    ASSERT_EQ(chmod(clip.c_str(), 0600), 0);
    ASSERT_EQ(chmod(photo.c_str(), 0600), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    // One command for each plug-in, with the kind of file it reads. For the metadata and image
    // commands the reason comes from report_failure(), whose access() call checks the real user
    // id; --reuid changes the real and the effective id together, so that check sees the
    // unprivileged user too.
    const std::vector<std::vector<std::string>> commands = {
        {"metadata", AVMETA_PLUGIN, clip},
        {"image", THUMBMETA_PLUGIN, clip},
        {"metadata", MAGICKMETA_PLUGIN, photo},
        {"metadata", SIMAGEMETA_PLUGIN, photo},
        {"transcode", MAGICKCONV_PLUGIN, photo, "--width", "10", "--height", "10"},
    };
    for (const auto &command : commands) {
        std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups", host};
        argv.insert(argv.end(), command.begin(), command.end());
        test_support::options o;
        // The image and transcode commands would write binary data, so each run sends its output
        // to this file, which the next one reuses.
        o.out = test_support::stream::file(dir.file("out"));
        test_support::result r = test_support::run(argv, o);
        if (r.shell_status() == 126 || r.shell_status() == 127 ||
            r.err.find("cannot load plug-in") != std::string::npos) {
            // The skip leaves the whole test, not just this round: if one plug-in is out of reach
            // for the user, the remaining runs are not tried.
            GTEST_SKIP() << "the build tree is not reachable for nobody: " << r.err;
        }
        // command[1] is the plug-in's path, printed so that a failure in the loop shows which one
        // it was.
        EXPECT_EQ(r.shell_status(), 1) << command[1] << r.err;
        EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << command[1] << r.err;
    }
}

} // namespace
