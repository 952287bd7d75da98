/*
 * Tests the AVMETA plug-in on media files generated for each test, checking both the metadata
 * record it fills and the lines it prints. Every read goes through read_avmeta, which presets the
 * record with known host values, captures standard output and checks that the plug-in leaves no
 * state behind. The parameterized test rebuilds the expected record and tag lines from ffprobe's
 * account of the same file. The remaining tests pin single rules: rounding, tag precedence, UTF-8
 * cutting, streams that must not count, and files that must be refused.
 */
#include "plugin_fixtures.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>
#include <cstring>
#include <strings.h>

namespace
{

// What a host puts in the record before the read: every text "host", every number 7.
metadata_t host_metadata(METADATA_TYPE type = MD_NONE)
{
    // The presets make an untouched field recognizable: a field that still reads "host" or 7 was
    // not written, whereas one cleared by the plug-in would differ.
    metadata_t m;
    memset(&m, 0, sizeof m);
    for (char *text :
         {m.title, m.publisher, m.date, m.description, m.long_description, m.genre, m.language,
          m.artist, m.album, m.contributor, m.producer, m.actors, m.director, m.series_title,
          m.program_title, m.composer, m.audio_codec, m.video_codec, m.image_mime_type}) {
        strcpy(text, "host");
    }
    for (uint32_t *n :
         {&m.track_number, &m.episode_nr, &m.episode_count, &m.duration_ms, &m.nr_audio_channels,
          &m.audio_bitrate, &m.audio_bits_per_sample, &m.audio_sample_frequency, &m.video_bitrate,
          &m.width, &m.height, &m.color_depth, &m.year}) {
        *n = 7;
    }
    m.size = 7;
    m.has_image = m.image_width = m.image_height = 7;
    m.type = type;
    return m;
}

// -2 means the call was not made, so read stays at -2 when the open fails and cannot be mistaken
// for a result of the plug-in.
struct av_result {
    int32_t opened = -2;
    int32_t read = -2;
    metadata_t metadata;
    std::string printed;
};

// Runs one open, read and close with the record preset to host values. The preset type matters
// because the plug-in treats a type already in the record differently for audio and for video.
av_result read_avmeta(const std::string &file, METADATA_TYPE preset = MD_NONE)
{
    av_result r;
    r.metadata = host_metadata(preset);
    metadata_plugin p(AVMETA_PLUGIN);
    // Open and close are captured along with the read, so a line printed by any of them shows up
    // in printed.
    r.printed = capture_stdout([&] {
        r.opened = p.open(file);
        if (r.opened == 0) {
            r.read = p.read(r.metadata);
            p.close();
        }
    });
    // Holds on both paths: after a refused open, where close is not called, and after a normal
    // close.
    EXPECT_EQ(p.plugin.info.user_data, nullptr);
    return r;
}

// The value as a field of the given size receives it.
std::string cut(const std::string &value, size_t field_size)
{
    // The last byte belongs to the terminator, so a field of 1000 keeps 999 bytes. This cuts at a
    // byte, not at a character, which is enough for the ASCII values it is used on; the UTF-8 test
    // states its lengths itself.
    return value.substr(0, field_size - 1);
}

// One generated file: name becomes part of the test's name, file gives the container through its
// extension, and ffmpeg_args holds the inputs and options that produce it.
struct media_case {
    const char *name;
    const char *file;
    std::vector<std::string> ffmpeg_args;
};

// GoogleTest finds this overload by argument lookup and shows the case by name in its messages
// instead of dumping the struct.
void PrintTo(const media_case &c, std::ostream *os)
{
    *os << c.name;
}

// Longer than the 999 bytes a text field can hold, so the title must be cut in the record but not
// in the printed line.
const std::string long_title(1500, 't');

// These two sources have no end of their own: whoever uses them must add -t, or ffmpeg would go on
// encoding. The tone below stops by itself after 1.5 seconds.
const std::vector<std::string> clip_inputs = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25",
                                              "-f", "lavfi", "-i", "sine=f=440:r=44100"};
const std::vector<std::string> tone = {"-f", "lavfi", "-i", "sine=f=440:r=44100:d=1.5"};

// Takes a by value and extends the copy, so the shared argument lists stay as they are.
std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Built when the program starts from the lists above. Objects in one source file are initialized
// in the order they are defined, so clip_inputs, tone and long_title must stay ahead of this
// table.
const media_case media_cases[] = {
    {"VideoAndAudio2_9s", "clip.avi",
     join(clip_inputs, {"-t", "2.9", "-c:v", "mpeg4", "-c:a", "mp2", "-metadata", "title=Clip",
                        "-metadata", "genre=Demo", "-metadata", "comment=hello"})},
    {"AudioOnlyId3v2", "tags.mp3",
     join(tone, {"-metadata", "title=Song", "-metadata", "genre=Rock", "-metadata", "track=3",
                 "-metadata", "performer=Band", "-metadata", "composer=Writer", "-metadata",
                 "date=2001", "-metadata", "publisher=Label", "-metadata", "language=eng"})},
    {"LongTitleAndTitleEngFirst", "long.mp3",
     join(tone, {"-metadata", "title-eng=English", "-metadata", "title=" + long_title})},
    {"LongTitle", "long2.mp3", join(tone, {"-metadata", "title=" + long_title})},
    {"VorbisComments", "tags.flac",
     join(tone, {"-metadata", "title=Flac song", "-metadata", "comment=Vorbis", "-metadata",
                 "date=1999", "-metadata", "genre=Jazz"})},
    {"Mp4Tags", "tags.m4a",
     join(tone, {"-metadata", "title=Episode", "-metadata", "show=Series", "-metadata",
                 "episode_id=E07", "-metadata", "composer=Someone", "-metadata", "genre=Talk"})},
    // Audio first, then two video streams: the last video stream decides.
    {"AudioThenTwoVideos", "streams.mkv", {"-f",     "lavfi", "-i",     "sine=r=44100:d=1",
                                           "-f",     "lavfi", "-i",     "testsrc=size=160x120:d=1",
                                           "-f",     "lavfi", "-i",     "testsrc=size=64x48:d=1",
                                           "-map",   "0:a",   "-map",   "1:v",
                                           "-map",   "2:v",   "-c:a",   "flac",
                                           "-c:v:0", "mpeg4", "-c:v:1", "mjpeg"}},
    {"WithoutDuration",
     "raw.m4v",
     {"-f", "lavfi", "-i", "testsrc=size=64x48:d=1", "-c:v", "mpeg4", "-f", "m4v"}},
};

class AvmetaMedia : public testing::TestWithParam<media_case>
{
};

// Everything the plug-in reports, checked against what ffprobe says of the same file;
// every field it should not fill keeps the host's value.
TEST_P(AvmetaMedia, AgreesWithFfprobe)
{
    scratch_dir dir;
    const std::string file = make_media(dir, GetParam().file, GetParam().ffmpeg_args);
    ASSERT_FALSE(file.empty());
    const probe_facts probe = ffprobe(file);
    ASSERT_FALSE(probe.streams.empty());

    av_result r = read_avmeta(file);
    ASSERT_EQ(r.opened, 0);
    ASSERT_EQ(r.read, 0);

    // Starts from the same presets as the record under test, so a field not set below is expected
    // to come back unchanged.
    metadata_t expected = host_metadata();
    std::string printed;
    const std::string duration = probe.format.at("duration");
    if (duration != "N/A") {
        // Whole seconds, rounded down before the change to milliseconds: 2.9 becomes 2 and then
        // 2000, not 2900.
        expected.duration_ms = static_cast<uint32_t>(std::floor(std::stod(duration))) * 1000;
    }
    const std::string bit_rate = probe.format.at("bit_rate");
    // An unknown or zero rate leaves the host's 7. The rate is that of the whole container, and it
    // is expected in video_bitrate even for a file with sound only.
    if (bit_rate != "N/A" && bit_rate != "0") {
        expected.video_bitrate = static_cast<uint32_t>(std::stoul(bit_rate));
    }

    // Collects the decoder names from the captured text. "codec mpeg4*" has 12 characters: 6 are
    // skipped in front, and the length 12 - 7 = 5 also drops the star, which leaves "mpeg4".
    std::vector<std::string> decoders; // the names printed, in stream order
    for (std::string line; const char c : r.printed) {
        if (c != '\n') {
            line += c;
            continue;
        }
        if (line.starts_with("codec ") && line.ends_with("*")) {
            decoders.push_back(line.substr(6, line.size() - 7));
        }
        line.clear();
    }
    // Pairs each audio or video stream with the next decoder line, so the lines must come in
    // stream order with none missing.
    size_t next = 0;
    for (const auto &stream : probe.streams) {
        const std::string &kind = stream.at("codec_type");
        if (kind != "audio" && kind != "video") {
            continue; // no decoder for the attachment and data streams made here
        }
        ASSERT_LT(next, decoders.size()) << r.printed;
        // The decoder's name begins with the codec's ("mp3float" decodes "mp3").
        const std::string &decoder = decoders[next++];
        EXPECT_TRUE(decoder.starts_with(stream.at("codec_name"))) << decoder;
        if (kind == "video") {
            // Video sets the type whatever came before, and a later video stream overwrites size
            // and codec. For streams.mkv that means 64x48 and the mjpeg decoder, not the 160x120
            // stream before it.
            expected.type = MD_VIDEO;
            expected.width = static_cast<uint32_t>(std::stoul(stream.at("width")));
            expected.height = static_cast<uint32_t>(std::stoul(stream.at("height")));
            strcpy(expected.video_codec, cut(decoder, 100).c_str());
        } else {
            strcpy(expected.audio_codec, cut(decoder, 100).c_str());
            // Audio names the type only while none is set, so an audio stream that follows a video
            // stream does not turn the file back into audio.
            if (expected.type == MD_NONE) {
                expected.type = MD_AUDIO;
            }
        }
    }
    // A line left over would mean that the plug-in reported a decoder for a stream that should
    // have none.
    EXPECT_EQ(next, decoders.size()) << r.printed;

    // Every tag is printed as stored; the table's keys take the first tag they begin.
    std::string expected_lines;
    // The plain listing comes first and covers every tag, including those that no key of the table
    // below picks up.
    for (const auto &[key, value] : probe.format_tags) {
        expected_lines += key + " => " + value + "\n";
    }
    // The order of the rows is the order in which the labelled lines are expected. A row with a
    // null field is printed but fills nothing in the record, as with track and performer.
    struct row {
        const char *key, *label;
        char *field;
    } rows[] = {{"title", "TITLE", expected.title},
                {"genre", "GENRE", expected.genre},
                {"track", "TRACK", nullptr},
                {"comment", "comment", expected.description},
                {"composer", "composer", expected.composer},
                {"date", "date", expected.date},
                {"language", "language", expected.language},
                {"performer", "performer", nullptr},
                {"publisher", "publisher", expected.publisher},
                {"show", "show", expected.series_title},
                {"episode_id", "episode_id", expected.program_title}};
    // For each key the first stored tag that begins with it wins, regardless of case. With
    // "title-eng" stored ahead of "title", the key "title" takes "English", and the break keeps
    // the long title from replacing it.
    for (const row &row : rows) {
        for (const auto &[key, value] : probe.format_tags) {
            if (strncasecmp(key.c_str(), row.key, strlen(row.key)) != 0) {
                continue;
            }
            // The printed line carries the whole value; only the copy in the record is cut.
            expected_lines +=
                std::string("libavformat metadata: ") + row.label + ": " + value + "\n";
            if (row.field) {
                strcpy(row.field, cut(value, 1000).c_str());
            }
            break;
        }
    }
    // The tag output starts on the line with the first " => ", after the codec lines. For "codec
    // flac*\ntitle => X\n" the search back from the arrow finds the newline after the star, and
    // the comparison starts at "title". Without an earlier newline, rfind returns npos and adding
    // 1 wraps to 0, the start of the text. A file without tags must leave nothing to compare.
    const size_t tags_at = r.printed.find(" => ");
    const size_t line_start =
        tags_at == std::string::npos ? r.printed.size() : r.printed.rfind('\n', tags_at) + 1;
    EXPECT_EQ(r.printed.substr(tags_at == std::string::npos ? r.printed.size() : line_start),
              expected_lines);

    EXPECT_EQ(r.metadata.type, expected.type);
    EXPECT_EQ(r.metadata.duration_ms, expected.duration_ms) << duration;
    EXPECT_EQ(r.metadata.video_bitrate, expected.video_bitrate);
    EXPECT_EQ(r.metadata.width, expected.width);
    EXPECT_EQ(r.metadata.height, expected.height);
    // Text fields compare as text; the bytes after a NUL are the host's.
    const auto texts = [](const metadata_t &m) {
        return std::vector<std::string>{
            m.title,       m.publisher,    m.date,          m.description,    m.genre,
            m.language,    m.series_title, m.program_title, m.composer,       m.audio_codec,
            m.video_codec, m.artist,       m.album,         m.image_mime_type};
    };
    EXPECT_EQ(texts(r.metadata), texts(expected));
    // The tags include a track number in one case, yet the field keeps its preset, as do the
    // others checked here.
    EXPECT_EQ(r.metadata.track_number, 7u);
    EXPECT_EQ(r.metadata.size, 7);
    EXPECT_EQ(r.metadata.audio_bitrate, 7u);
    EXPECT_EQ(r.metadata.has_image, 7);
}

// The case names become test names, where GoogleTest accepts only letters, digits and underscores;
// hence "2_9s" for 2.9 seconds.
INSTANTIATE_TEST_SUITE_P(Files, AvmetaMedia, testing::ValuesIn(media_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// States some results as fixed numbers and texts, so that a mistake shared by the plug-in and the
// expectations computed from ffprobe would still show.
TEST(Avmeta, EdgeCasesOfTheRecord)
{
    scratch_dir dir;
    const std::string clip = make_media(dir, "clip.avi",
                                        join(clip_inputs, {"-t", "2.9", "-c:v", "mpeg4", "-c:a",
                                                           "mp2", "-metadata", "title=Clip"}));
    // title-eng is given ahead of title on purpose: the order of the tags decides which of them
    // fills the title field.
    const std::string mp3 =
        make_media(dir, "tags.mp3",
                   join(tone, {"-metadata", "title-eng=English", "-metadata", "title=" + long_title,
                               "-metadata", "track=3", "-metadata", "performer=Band"}));
    // A raw MPEG-4 stream has no container that could state a duration.
    const std::string raw =
        make_media(dir, "raw.m4v",
                   {"-f", "lavfi", "-i", "testsrc=size=64x48:d=1", "-c:v", "mpeg4", "-f", "m4v"});
    ASSERT_FALSE(clip.empty() || mp3.empty() || raw.empty());

    av_result r = read_avmeta(clip);
    EXPECT_EQ(r.metadata.duration_ms, 2000u) << "2.9 s is reported in whole seconds";
    EXPECT_EQ(r.metadata.type, MD_VIDEO);

    r = read_avmeta(mp3);
    EXPECT_STREQ(r.metadata.title, "English") << "title-eng comes first and answers title";
    EXPECT_NE(r.printed.find("libavformat metadata: TRACK: 3\n"), std::string::npos);
    EXPECT_NE(r.printed.find("libavformat metadata: performer: Band\n"), std::string::npos);
    EXPECT_EQ(r.metadata.track_number, 7u) << "track fills no field";

    r = read_avmeta(raw);
    EXPECT_EQ(r.metadata.duration_ms, 7u) << "no duration: the host's value stays";

    // The kind an audio stream gives only replaces MD_NONE; a video stream always wins.
    const struct {
        std::string file;
        METADATA_TYPE preset, expected;
    } kinds[] = {{mp3, MD_NONE, MD_AUDIO}, {mp3, MD_IMAGE, MD_IMAGE}, {clip, MD_IMAGE, MD_VIDEO}};
    // Each round reads the file afresh, because the result depends on the type set before the
    // read.
    for (const auto &k : kinds) {
        EXPECT_EQ(read_avmeta(k.file, k.preset).metadata.type, k.expected) << k.file << k.preset;
    }
}

// A long title of characters beyond ASCII is cut after a whole character: the field
// stays valid UTF-8, while the line printed carries the whole value.
TEST(Avmeta, LongTitleIsCutAfterAWholeCharacter)
{
    scratch_dir dir;
    const auto repeated = [](const std::string &piece, size_t times) {
        std::string text;
        while (times--) {
            text += piece;
        }
        return text;
    };
    // The field has room for 999 bytes, and kept is the largest whole number of characters within
    // it: 333 * 3 = 999, 1 + 332 * 3 = 997, 499 * 2 = 998 and 249 * 4 = 996. The leading ASCII
    // letter shifts the three-byte characters so that the limit falls inside one.
    const struct {
        const char *name;
        std::string title;
        size_t kept;
    } titles[] = {
        {"three-byte", repeated("\xe2\x82\xac", 1500), 999},
        {"three-byte after one ASCII", "x" + repeated("\xe2\x82\xac", 1500), 997},
        {"two-byte", repeated("\xc3\xa9", 1500), 998},
        {"four-byte", repeated("\xf0\x9f\x8e\xb5", 1500), 996},
    };
    for (const auto &t : titles) {
        const std::string file =
            make_media(dir, "song.mp3", join(tone, {"-metadata", "title=" + t.title}));
        ASSERT_FALSE(file.empty()) << t.name;
        av_result r = read_avmeta(file);
        ASSERT_EQ(r.read, 0) << t.name;
        // Comparing with an exact prefix catches a cut that is too early as well as one that
        // splits a character.
        EXPECT_EQ(std::string(r.metadata.title), t.title.substr(0, t.kept)) << t.name;
        EXPECT_NE(r.printed.find("libavformat metadata: TITLE: " + t.title + "\n"),
                  std::string::npos)
            << t.name;
    }
}

// Each demuxer hands over the generic names itself: the files carry their own frame
// and atom names, the dictionary the generic ones.
TEST(Avmeta, GenericTagNamesArriveFromId3v2VorbisAndMp4)
{
    scratch_dir dir;
    const struct {
        const char *file;
        std::vector<std::string> tags;
        std::vector<std::string> native; // the names inside the file
        std::vector<std::string> lines;  // what the plug-in prints
    } files[] = {
        {"t.mp3",
         {"title=Named", "performer=Band"},
         {"TIT2", "TPE3"},
         {"TITLE: Named", "performer: Band"}},
        {"t.flac",
         {"comment=Notes", "track=5"},
         {"DESCRIPTION=Notes", "TRACKNUMBER=5"},
         {"comment: Notes", "TRACK: 5"}},
        {"t.m4a",
         {"title=Named", "show=Series"},
         {"\xa9nam", "tvsh"},
         {"TITLE: Named", "show: Series"}},
    };
    for (const auto &f : files) {
        std::vector<std::string> args = tone;
        for (const std::string &tag : f.tags) {
            args.insert(args.end(), {"-metadata", tag});
        }
        const std::string path = make_media(dir, f.file, args);
        ASSERT_FALSE(path.empty());
        const std::string bytes = read_file(path);
        // Finding the native names in the raw bytes shows that the file really stores them, so the
        // generic names in the output must come from a translation on reading.
        for (const std::string &native : f.native) {
            EXPECT_NE(bytes.find(native), std::string::npos) << f.file << " " << native;
        }
        av_result r = read_avmeta(path);
        for (const std::string &line : f.lines) {
            EXPECT_NE(r.printed.find("libavformat metadata: " + line + "\n"), std::string::npos)
                << r.printed;
        }
    }
}

TEST(Avmeta, StreamWithoutDecoderIsSkippedWithoutALine)
{
    scratch_dir dir;
    // The attachment has to exist on disk before ffmpeg runs, since -attach reads it from there.
    write_file(dir.file("notes.bin"), "attached bytes");
    const std::string file =
        make_media(dir, "attached.mkv",
                   join(tone, {"-attach", dir.file("notes.bin"), "-metadata:s:t",
                               "mimetype=application/octet-stream", "-c:a", "flac"}));
    ASSERT_FALSE(file.empty());
    const probe_facts probe = ffprobe(file);
    // Makes sure that the attachment became a stream of its own; without it the test would pass
    // without testing anything.
    ASSERT_EQ(probe.streams.size(), 2u);
    EXPECT_EQ(probe.streams[1].at("codec_type"), "attachment");
    av_result r = read_avmeta(file);
    ASSERT_EQ(r.read, 0);
    // The first and last match coincide when there is at most one codec line. They also coincide
    // when there is none, which the next check rules out.
    EXPECT_EQ(r.printed.find("codec "), r.printed.rfind("codec ")) << r.printed;
    EXPECT_NE(r.printed.find("codec flac*\n"), std::string::npos);
    EXPECT_EQ(r.metadata.type, MD_AUDIO);
}

// Ogg carries its Vorbis comments on the stream, and the container has no tags of its
// own: the stream's tags are the file's, as ffprobe shows them.
TEST(Avmeta, OggTagsComeFromTheStream)
{
    scratch_dir dir;
    for (const char *codec : {"libvorbis", "libopus"}) {
        const std::string path = make_media(
            dir, std::string(codec) + ".ogg",
            join(tone, {"-c:a", codec, "-metadata", "title=Ogg song", "-metadata", "genre=Folk",
                        "-metadata", "comment=Said", "-metadata", "track=4"}));
        ASSERT_FALSE(path.empty()) << codec;
        const probe_facts probe = ffprobe(path);
        // If the container had tags of its own, the test could not tell where the title came from.
        ASSERT_TRUE(probe.format_tags.empty()) << codec;
        ASSERT_EQ(probe.streams.at(0).at("TAG:title"), "Ogg song") << codec;
        av_result r = read_avmeta(path);
        ASSERT_EQ(r.read, 0) << codec;
        EXPECT_STREQ(r.metadata.title, "Ogg song") << codec;
        EXPECT_STREQ(r.metadata.genre, "Folk") << codec;
        EXPECT_STREQ(r.metadata.description, "Said") << codec;
        // No date was given, so the host's text must survive even though other tags were found on
        // the stream.
        EXPECT_STREQ(r.metadata.date, "host") << codec;
        for (const char *line : {"title => Ogg song\n", "libavformat metadata: TITLE: Ogg song\n",
                                 "libavformat metadata: TRACK: 4\n"}) {
            EXPECT_NE(r.printed.find(line), std::string::npos) << codec << "\n" << r.printed;
        }
    }
}

// Cover art travels as a picture stream marked as attached: it makes no file a video,
// gives no picture size and no codec line, as a song with its sleeve is still audio.
TEST(Avmeta, CoverArtLeavesTheFileAudio)
{
    scratch_dir dir;
    // The maps refer to inputs by number, so these arguments must follow tone: 0 is the sound and
    // 1 the picture. A single frame marked attached_pic is what makes the picture a cover instead
    // of a video track.
    const std::vector<std::string> cover = {
        "-f",  "lavfi",     "-i", "color=red:s=64x48:d=1", "-map",        "0:a", "-map",
        "1:v", "-frames:v", "1",  "-disposition:v",        "attached_pic"};
    const struct {
        const char *file;
        std::vector<std::string> codecs;
    } files[] = {{"cover.mp3", {"-c:v", "mjpeg"}}, {"cover.flac", {"-c:v", "png"}}};
    for (const auto &f : files) {
        const std::string path = make_media(dir, f.file, join(join(tone, cover), f.codecs));
        ASSERT_FALSE(path.empty()) << f.file;
        const probe_facts probe = ffprobe(path);
        ASSERT_EQ(probe.streams.size(), 2u) << f.file;
        // ffprobe calls the cover a video stream too, so the codec type alone cannot separate it
        // from a real video.
        ASSERT_EQ(probe.streams[1].at("codec_type"), "video") << f.file;
        av_result r = read_avmeta(path);
        ASSERT_EQ(r.read, 0) << f.file;
        EXPECT_EQ(r.metadata.type, MD_AUDIO) << f.file;
        // The cover is 64x48; the preset 7 shows that its size was not taken for the file's.
        EXPECT_EQ(r.metadata.width, 7u) << f.file;
        EXPECT_EQ(r.metadata.height, 7u) << f.file;
        EXPECT_STREQ(r.metadata.video_codec, "host") << f.file;
        EXPECT_EQ(r.printed.find("codec "), r.printed.rfind("codec ")) << r.printed;
    }
}

// Files it cannot take are refused with -1 and leave nothing open; damaged ones that
// do open are read without harm.
TEST(Avmeta, RefusesWhatItCannotOpen)
{
    scratch_dir dir;
    const std::string clip =
        make_media(dir, "clip.mp4", join(clip_inputs, {"-t", "2", "-c:v", "mpeg4", "-c:a", "aac"}));
    ASSERT_FALSE(clip.empty());
    write_file(dir.file("text.avi"), "this is not a media file\n");
    write_file(dir.file("empty.mp3"), "");
    // Four kinds of failure: a path that does not exist, text under a media extension, a file of
    // no bytes, and a directory. None may print anything, and read_avmeta also checks that no
    // state is left.
    for (const std::string &file :
         {dir.file("missing.avi"), dir.file("text.avi"), dir.file("empty.mp3"), dir.path()}) {
        av_result r = read_avmeta(file);
        EXPECT_EQ(r.opened, -1) << file;
        EXPECT_EQ(r.printed, "") << file;
    }
    // A playlist must not reach out of the local file system: nothing connects to
    // the address it names.
    loopback_listener listener;
    EXPECT_EQ(read_avmeta(make_remote_playlist(dir, "remote.m3u8", listener.port)).opened, -1);
    EXPECT_FALSE(listener.contacted()) << "the playlist's address was contacted";

    const std::string half = make_half_copy(dir, clip, "half.mp4");
    av_result r = read_avmeta(half);
    // Either outcome of the open is accepted for the damaged copy, but once it has opened, the
    // read must succeed.
    if (r.opened == 0) {
        EXPECT_EQ(r.read, 0);
    }
}

} // namespace
