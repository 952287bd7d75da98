/*
 * Drives the thumbnail plug-in the way a host does and checks the pictures, the buffers and the
 * failures it gives back. make_thumbnail opens a file, asks for the image into a block the test
 * may supply, closes, and returns the result code with the buffer and size as the plug-in left
 * them. The tests build their media at run time in a scratch directory. Image blocks come from
 * malloc and may be resized on the way, so a test frees the pointer it gets back, not the one it
 * passed in.
 */
#include "plugin_fixtures.h"
#include "plugin_support.h"

#include <gtest/gtest.h>

#include <ostream>

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

// The result starts at -2, which is neither the 0 nor the -1 the tests expect, so a value that was
// never set cannot pass for an answer.
struct thumbnail {
    int32_t result = -2;
    unsigned char *buffer = nullptr;
    size_t size = 0;
    char *mime_type = nullptr;
};

// The host's side: open, read_image into the given block, close.
thumbnail make_thumbnail(const std::string &video, int32_t width, int32_t height,
                         unsigned char *block = nullptr, size_t block_size = 0)
{
    metadata_plugin p(THUMBMETA_PLUGIN);
    thumbnail t;
    // Buffer and size go in as well as out: null and 0 make the plug-in provide the block,
    // anything else is a host block it may resize.
    t.buffer = block;
    t.size = block_size;
    // Open only copies the name, so even a missing file passes here and fails later in read_image.
    // EXPECT is used because the ASSERT macros cannot return from a function that has a value to
    // return.
    EXPECT_EQ(p.open(video), 0) << "every file is accepted at open";
    t.result = ENTRY(p.plugin, sorbo_metadata_read_image)(&p.plugin.info, &t.mime_type, &t.buffer,
                                                          &t.size, width, height);
    p.close();
    // Close must free the stored name and clear user_data; this is checked while the plug-in is
    // still loaded.
    EXPECT_EQ(p.plugin.info.user_data, nullptr);
    return t;
}

class ThumbnailOfAClip : public testing::Test
{
  protected:
    void SetUp() override
    {
        clip =
            make_media(dir, "clip.mkv",
                       {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:d=2", "-c:v", "mpeg4"});
        // A fatal failure in SetUp skips the test body, so no test runs on a clip that was not
        // made.
        ASSERT_FALSE(clip.empty());
    }
    scratch_dir dir;
    std::string clip;
};

TEST_F(ThumbnailOfAClip, WidthDecidesTheSizeAndHeightNothing)
{
    // The clip is 4:3, so width 100 gives 100 * 240 / 320 = 75 lines. Width 0 stands for 160,
    // hence 120 lines; the heights 999 and 10 must make no difference.
    const struct {
        int32_t width, height;
        int expected_width, expected_height;
    } sizes[] = {{0, 0, 160, 120}, {0, 999, 160, 120}, {320, 0, 320, 240}, {100, 10, 100, 75}};
    for (const auto &s : sizes) {
        thumbnail t = make_thumbnail(clip, s.width, s.height);
        ASSERT_EQ(t.result, 0) << s.width;
        ASSERT_NE(t.buffer, nullptr);
        EXPECT_EQ(t.mime_type, nullptr) << "the type text is never written";
        // JPEG data contains zero bytes, so the string is built with an explicit length.
        write_file(dir.file("thumb.jpg"), std::string(reinterpret_cast<char *>(t.buffer), t.size));
        free(t.buffer);
        const image_facts facts = identify(dir.file("thumb.jpg"));
        EXPECT_EQ(facts.format, "JPEG");
        EXPECT_EQ(facts.width, s.expected_width) << s.width << "x" << s.height;
        EXPECT_EQ(facts.height, s.expected_height) << s.width << "x" << s.height;
    }
}

TEST_F(ThumbnailOfAClip, TheHostBlockIsResizedToTheImage)
{
    thumbnail fresh = make_thumbnail(clip, 0, 0);
    ASSERT_EQ(fresh.result, 0);
    EXPECT_GE(malloc_usable_size(fresh.buffer), fresh.size);
    // The allocator rounds a request up a little; less than 32 spare bytes shows that the block
    // was requested at the image's size.
    EXPECT_LT(malloc_usable_size(fresh.buffer), fresh.size + 32);

    const size_t large = 1 << 20;
    // This block belongs to the plug-in call from here on. Resizing may move it, so only
    // shrunk.buffer is freed below.
    auto *block = static_cast<unsigned char *>(malloc(large));
    thumbnail shrunk = make_thumbnail(clip, 0, 0, block, large);
    ASSERT_EQ(shrunk.result, 0);
    EXPECT_EQ(shrunk.size, fresh.size);
    // glibc may serve a block of 1 MiB with whole mapped pages, and shrinking such a block can
    // leave almost a page unused, hence the wider bound than for the fresh one.
    EXPECT_LT(malloc_usable_size(shrunk.buffer), shrunk.size + 4096) << "shrunk to the image";
    EXPECT_EQ(memcmp(shrunk.buffer, fresh.buffer, fresh.size), 0);
    free(fresh.buffer);
    free(shrunk.buffer);
}

TEST_F(ThumbnailOfAClip, ReadOffersNoFields)
{
    metadata_plugin p(THUMBMETA_PLUGIN);
    ASSERT_EQ(p.open(clip), 0);
    metadata_t metadata, before;
    // A known fill makes any write visible: the structure must match its copy byte for byte after
    // the refused read.
    memset(&metadata, 'h', sizeof metadata);
    memcpy(&before, &metadata, sizeof before);
    EXPECT_EQ(p.read(metadata), -1);
    EXPECT_EQ(memcmp(&metadata, &before, sizeof metadata), 0);
    p.close();
}

// Files with no picture to take: -1 and the host's block and size as they were.
TEST(Thumbmeta, FailureLeavesTheHostBlockAlone)
{
    scratch_dir dir;
    const std::string clip =
        make_media(dir, "clip.mp4",
                   {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:d=3", "-c:v", "mpeg4"});
    ASSERT_FALSE(clip.empty());
    write_file(dir.file("text.mkv"), "no video in here\n");
    write_file(dir.file("empty.mkv"), "");
    const std::string audio = make_media(dir, "tone.flac", {"-f", "lavfi", "-i", "sine=d=1"});
    ASSERT_FALSE(audio.empty());
    // A missing file, plain text, an empty file, sound without a picture and a directory all get
    // through open, so the refusal has to come from the image call.
    for (const std::string &file : {dir.file("missing.mkv"), dir.file("text.mkv"),
                                    dir.file("empty.mkv"), audio, dir.path()}) {
        auto *block = static_cast<unsigned char *>(malloc(16));
        // The text is 15 characters and its terminator, which fills the 16 bytes exactly and lets
        // the string comparison below work.
        memcpy(block, "host bytes here", 16);
        thumbnail t = make_thumbnail(file, 0, 0, block, 16);
        EXPECT_EQ(t.result, -1) << file;
        EXPECT_EQ(t.buffer, block) << file;
        EXPECT_EQ(t.size, 16u) << file;
        EXPECT_STREQ(reinterpret_cast<char *>(block), "host bytes here");
        free(t.buffer);
    }
    // A playlist naming a network address gives no picture and contacts nothing.
    loopback_listener listener;
    EXPECT_EQ(make_thumbnail(make_remote_playlist(dir, "remote.mp4", listener.port), 0, 0).result,
              -1);
    EXPECT_FALSE(listener.contacted()) << "the playlist's address was contacted";

    // A negative size is no size.
    thumbnail t = make_thumbnail(clip, -5, 0);
    // read_image turns down a negative width before it creates a thumbnailer, so the null buffer
    // stays null.
    EXPECT_EQ(t.result, -1);
    EXPECT_EQ(t.buffer, nullptr);

    // A video cut in half may still give a picture; it must not give a crash.
    const std::string half = make_half_copy(dir, clip, "half.mp4");
    t = make_thumbnail(half, 0, 0);
    // Either outcome is accepted, but a failure must not leave a block behind. Freeing the null
    // pointer is harmless.
    EXPECT_TRUE(t.result == 0 || (t.result == -1 && t.buffer == nullptr));
    free(t.buffer);
}

// Files with too few frames for smart frame selection still get the picture that
// ffmpegthumbnailer makes of them; the thumbnailer closes and reopens its input on the
// way (a seek fails in a clip this short), which the plug-in must survive.
TEST(Thumbmeta, ShortClipsStillsAndCoverArtGetAThumbnail)
{
    if (std::string(PLUGIN_HOST).empty()) {
        GTEST_SKIP() << "tools/plugin-host is not configured";
    }
    scratch_dir dir;
    // Input 0 is the sound and input 1 a single red 64x48 frame, which the attached_pic
    // disposition marks as cover art. The codec is added for each container below.
    const std::vector<std::string> cover = {"-f",
                                            "lavfi",
                                            "-i",
                                            "sine=d=1",
                                            "-f",
                                            "lavfi",
                                            "-i",
                                            "color=red:s=64x48:d=1",
                                            "-map",
                                            "0:a",
                                            "-map",
                                            "1:v",
                                            "-frames:v",
                                            "1",
                                            "-disposition:v",
                                            "attached_pic"};
    const auto clip = [](const char *source) {
        return std::vector<std::string>{"-f", "lavfi", "-i", source, "-c:v", "mpeg4"};
    };
    // Takes the list by value, so cover is still unchanged when the second row extends it.
    const auto with = [](std::vector<std::string> a, std::initializer_list<const char *> more) {
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    // The clips have few frames: 0.6 s at 25 a second is 15, two seconds at 10 is 20, and a cover
    // is a single one.
    const struct {
        const char *file;
        std::vector<std::string> ffmpeg_args;
    } files[] = {
        {"short.mp4", clip("testsrc=size=320x240:rate=25:d=0.6")},
        {"second.mp4", clip("testsrc=size=320x240:rate=25:d=1")},
        {"slow.mp4", clip("testsrc=size=320x240:rate=10:d=2")},
        {"anim.gif", {"-f", "lavfi", "-i", "testsrc=size=128x96:rate=10:d=1"}},
        {"cover.flac", with(cover, {"-c:v", "png"})},
        {"cover.mp3", with(cover, {"-c:v", "mjpeg"})},
    };
    for (const auto &f : files) {
        const std::string file = make_media(dir, f.file, f.ffmpeg_args);
        ASSERT_FALSE(file.empty()) << f.file;
        // The reference picture uses the plug-in's own defaults, size 160 and quality 8, so the
        // dimensions can be compared directly.
        ASSERT_EQ(test_support::run({"ffmpegthumbnailer", "-i", file, "-o", dir.file("tool.jpg"),
                                     "-s", "160", "-q", "8", "-c", "jpeg"})
                      .shell_status(),
                  0)
            << f.file;
        // The plug-in runs in a separate host process here, so a crash fails this file's check
        // instead of ending the test program.
        const test_support::result r =
            run_host_bounded(PLUGIN_HOST, {"image", THUMBMETA_PLUGIN, file}, dir.file("thumb.jpg"));
        ASSERT_EQ(r.shell_status(), 0) << f.file << r.err;
        const image_facts ours = identify(dir.file("thumb.jpg"));
        const image_facts tool = identify(dir.file("tool.jpg"));
        EXPECT_EQ(ours.format, "JPEG") << f.file;
        EXPECT_EQ(ours.width, tool.width) << f.file;
        EXPECT_EQ(ours.height, tool.height) << f.file;
    }
}

// When the host's block cannot be resized, it keeps its pointer, size and bytes.
TEST(PluginSupport, StoreImageKeepsTheHostBlockWhenReallocFails)
{
    const std::string bytes = "image bytes";
    auto *block = static_cast<unsigned char *>(malloc(8));
    memcpy(block, "hostblk", 8);
    unsigned char *buffer = block;
    size_t size = 8;
    // volatile keeps the compiler from reasoning about the size as a constant. Only 11 source
    // bytes exist, so the call has to fail before it copies anything.
    volatile size_t huge = SIZE_MAX / 2; // more than any allocator gives
    EXPECT_EQ(plugin_store_image(&buffer, &size, bytes.data(), huge), -1);
    EXPECT_EQ(buffer, block);
    EXPECT_EQ(size, 8u);
    EXPECT_STREQ(reinterpret_cast<char *>(buffer), "hostblk");
    // A size of zero must be refused before any resizing, since realloc to zero bytes can free the
    // block and leave the host with a dead pointer.
    EXPECT_EQ(plugin_store_image(&buffer, &size, bytes.data(), 0), -1) << "nothing to store";
    EXPECT_EQ(buffer, block);

    // After both refusals the same block must still be usable: it grows from 8 to 11 bytes.
    EXPECT_EQ(plugin_store_image(&buffer, &size, bytes.data(), bytes.size()), 0);
    EXPECT_EQ(size, bytes.size());
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer), size), bytes);
    free(buffer);
}

} // namespace
