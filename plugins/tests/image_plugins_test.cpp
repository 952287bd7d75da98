/*
 * Runs the image plug-ins inside the test process on pictures made on the spot, and compares what
 * they report or produce with what identify says of the same file. Metadata tests follow the
 * host's order of open, read, close, with a record filled beforehand to show which fields a
 * plug-in leaves alone. Transcoder tests pass an encoded image in memory and get back a malloc
 * block that the caller has to free. The later tests cover refused input, the host's block after a
 * failure, and two plug-ins sharing one library.
 */
#include "plugin_fixtures.h"

#include <gtest/gtest.h>

#include <ostream>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

// The arguments go to the image maker, and the extension of file settles the format.
struct image_case {
    const char *name;
    const char *file;
    std::vector<std::string> convert_args;
};

void PrintTo(const image_case &c, std::ostream *os)
{
    *os << c.name;
}

// A landscape, a portrait and an icon smaller than two of the boxes used below, so that either
// side can be the limiting one and enlarging is covered as well.
const image_case image_cases[] = {
    {"Jpeg", "photo.jpg", {"-size", "640x427", "gradient:red-blue"}},
    {"Png", "drawing.png", {"-size", "300x500", "xc:green"}},
    {"Gif", "icon.gif", {"-size", "48x32", "pattern:checkerboard"}},
};

class ImageFiles : public testing::TestWithParam<image_case>
{
  protected:
    void SetUp() override
    {
        file = make_image(dir, GetParam().file, GetParam().convert_args);
        ASSERT_FALSE(file.empty());
        facts = identify(file);
        // A fatal failure here keeps the test body from running, which matters because the scaling
        // test divides by the width and height.
        ASSERT_GT(facts.width, 0);
    }
    // A record as a host might pass it, partly filled. The values are markers: those still there
    // after a read show that the plug-in wrote only the fields it had something for.
    metadata_t host_record()
    {
        metadata_t m;
        memset(&m, 0, sizeof m);
        strcpy(m.date, "host date");
        strcpy(m.title, "host title");
        m.duration_ms = 7;
        return m;
    }
    scratch_dir dir;
    std::string file;
    image_facts facts;
};

TEST_P(ImageFiles, MagickWandReportsTheSizeIdentifyGives)
{
    metadata_plugin p(MAGICKMETA_PLUGIN);
    ASSERT_EQ(p.open(file), 0);
    metadata_t m = host_record();
    EXPECT_EQ(p.read(m), 0);
    p.close();
    // Close has to clear the plug-in's pointer, so that nothing of this image is left for the next
    // open. The record is the host's and stays valid afterwards.
    EXPECT_EQ(p.plugin.info.user_data, nullptr);
    EXPECT_EQ(m.type, MD_IMAGE);
    EXPECT_EQ(m.width, static_cast<uint32_t>(facts.width));
    EXPECT_EQ(m.height, static_cast<uint32_t>(facts.height));
    EXPECT_STREQ(m.date, "host date") << "no EXIF date: the host's value stays";
    EXPECT_STREQ(m.title, "host title");
    EXPECT_EQ(m.duration_ms, 7u);
}

TEST_P(ImageFiles, SimageReportsTheSizeIdentifyGives)
{
    metadata_plugin p(SIMAGEMETA_PLUGIN);
    ASSERT_EQ(p.open(file), 0);
    metadata_t m = host_record();
    EXPECT_EQ(p.read(m), 0);
    p.close();
    EXPECT_EQ(m.type, MD_IMAGE);
    EXPECT_EQ(m.width, static_cast<uint32_t>(facts.width));
    EXPECT_EQ(m.height, static_cast<uint32_t>(facts.height));
    EXPECT_STREQ(m.date, "host date");
}

// Scaling keeps the format and fits the image within the box, as identify sees it.
TEST_P(ImageFiles, TranscoderFitsTheBoxAndKeepsTheFormat)
{
    test_plugin p(MAGICKCONV_PLUGIN);
    std::string bytes = read_file(file);
    auto *in = reinterpret_cast<unsigned char *>(bytes.data());
    // The last box is larger than every test image, so the images must be enlarged to meet it, not
    // left at their size.
    for (const auto &[w, h] : {std::pair{160, 160}, std::pair{40, 100}, std::pair{1000, 1000}}) {
        unsigned char *out = nullptr;
        size_t out_size = 0;
        ASSERT_EQ(ENTRY(p, sorbo_transcoder_transcode_image_mem)(&p.info, &in, bytes.size(), &out,
                                                                 &out_size, w, h),
                  0);
        // The allocator rounds requests up, so the usable size may pass the result by a few bytes.
        // A bound of 32 allows for that and still catches a block left at a working size.
        EXPECT_GE(malloc_usable_size(out), out_size);
        EXPECT_LT(malloc_usable_size(out), out_size + 32) << "a block of the result's size";
        // The name has no extension, so identify must tell the format from the bytes themselves.
        write_file(dir.file("out"), std::string(reinterpret_cast<char *>(out), out_size));
        free(out);
        const image_facts scaled = identify(dir.file("out"));
        EXPECT_EQ(scaled.format, facts.format);
        // Fitting within w x h: one side meets the box, neither passes it.
        const double scale =
            std::min(static_cast<double>(w) / facts.width, static_cast<double>(h) / facts.height);
        // For 640x427 in a 160x160 box the scale is min(0.25, 0.375) = 0.25, giving 160x106.75;
        // the tolerance of one pixel leaves the rounding to the plug-in.
        EXPECT_NEAR(scaled.width, facts.width * scale, 1.0) << w << "x" << h;
        EXPECT_NEAR(scaled.height, facts.height * scale, 1.0) << w << "x" << h;
        EXPECT_TRUE(scaled.width == w || scaled.height == h) << w << "x" << h;
    }
    // The input pointer is passed by address, so the plug-in could have replaced it.
    EXPECT_EQ(in, reinterpret_cast<unsigned char *>(bytes.data())) << "the input stays the host's";
    EXPECT_TRUE(logged_messages.empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageFiles, testing::ValuesIn(image_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MagickMeta, DateFromExif)
{
    scratch_dir dir;
    // Longer than the plug-in stores: the first 999 characters are expected, followed by a
    // terminator.
    const std::string long_date(1200, '9');
    const struct {
        const char *name;
        std::vector<std::string> exif;
        std::string expected;
    } cases[] = {
        {"both",
         {"-DateTimeOriginal=2021:05:06 07:08:09", "-CreateDate=2020:01:02 03:04:05"},
         "2021:05:06 07:08:09"},
        {"digitised only", {"-CreateDate=2020:01:02 03:04:05"}, "2020:01:02 03:04:05"},
        {"neither", {"-Artist=Someone"}, "host date"},
        {"1200 characters", {"-DateTimeOriginal#=" + long_date}, long_date.substr(0, 999)},
    };
    for (const auto &c : cases) {
        // The picture is made anew for each case, so that a date written for the previous one
        // cannot linger.
        const std::string file = make_image(dir, "photo.jpg", {"-size", "64x48", "xc:red"});
        ASSERT_FALSE(file.empty());
        ASSERT_TRUE(set_exif(file, c.exif)) << c.name;
        metadata_plugin p(MAGICKMETA_PLUGIN);
        ASSERT_EQ(p.open(file), 0) << c.name;
        metadata_t m;
        // With every byte set to a known letter, a date written past its field would change the
        // first byte of description, checked below.
        memset(&m, 'h', sizeof m);
        strcpy(m.date, "host date");
        EXPECT_EQ(p.read(m), 0);
        p.close();
        EXPECT_EQ(std::string(m.date), c.expected) << c.name;
        EXPECT_EQ(m.description[0], 'h') << "the next field is untouched";
    }
}

// Unreadable images are refused at open; the hostile ones must not crash or leak.
TEST(MagickMeta, RefusesWhatItCannotRead)
{
    scratch_dir dir;
    const std::string photo = make_image(dir, "photo.jpg", {"-size", "800x600", "plasma:"});
    ASSERT_FALSE(photo.empty());
    write_file(dir.file("text.jpg"), "not an image\n");
    write_file(dir.file("empty.png"), "");
    const std::string absurd = make_png_claiming(dir, "absurd.png", 0x7fffffff, 0x7fffffff);
    ASSERT_FALSE(absurd.empty());
    // A missing file, text under an image name, an empty file, and a PNG header claiming
    // 2147483647 pixels a side. Each gets a fresh plug-in, and a refused open must leave no state
    // behind.
    for (const std::string &file :
         {dir.file("missing.jpg"), dir.file("text.jpg"), dir.file("empty.png"), absurd}) {
        metadata_plugin p(MAGICKMETA_PLUGIN);
        EXPECT_EQ(p.open(file), -1) << file;
        EXPECT_EQ(p.plugin.info.user_data, nullptr);
    }
    const std::string half = make_half_copy(dir, photo, "half.jpg");
    metadata_plugin p(MAGICKMETA_PLUGIN);
    // Both outcomes are accepted for the cut file. If it opens, the width must still be the full
    // 800, since the size stands in the header, ahead of the cut.
    if (p.open(half) == 0) {
        metadata_t m{};
        EXPECT_EQ(p.read(m), 0);
        EXPECT_EQ(m.width, 800u);
        p.close();
    }
}

// The file opened is the one named: a name that is not a file is not read as a format
// prefix, a crop or a frame of another file; a file whose name looks like one is read
// itself; a format known only by its extension still opens.
TEST(MagickMeta, OpensTheFileNamedAndNoOther)
{
    scratch_dir dir;
    // The three pictures have different sizes, so the size reported tells which file was really
    // read.
    const std::string large = make_image(dir, "large.png", {"-size", "20x10", "xc:red"});
    const std::string small = make_image(dir, "small.png", {"-size", "7x3", "xc:blue"});
    const std::string tga = make_image(dir, "pic.tga", {"-size", "9x4", "xc:green"});
    ASSERT_FALSE(large.empty() || small.empty() || tga.empty());
    // Holds the 7x3 picture under a name that ImageMagick's syntax could take for a format prefix
    // and large.png. Reading 20x10 from it would mean the wrong file was opened.
    write_file(dir.file("png:large.png"), read_file(small));
    const struct {
        std::string file;
        int32_t opened;
        uint32_t width, height;
    } cases[] = {
        {large + "[2x2+0+0]", -1, 0, 0},
        {large + "[0]", -1, 0, 0},
        {"png:" + large, -1, 0, 0},
        {dir.file("png:large.png"), 0, 7, 3},
        {tga, 0, 9, 4},
    };
    for (const auto &c : cases) {
        metadata_plugin p(MAGICKMETA_PLUGIN);
        const int32_t opened = p.open(c.file);
        EXPECT_EQ(opened, c.opened) << c.file;
        // There is nothing to read or close after a refusal; the zero sizes in those rows are
        // placeholders and are not compared.
        if (opened != 0 || c.opened != 0) {
            continue;
        }
        metadata_t m{};
        EXPECT_EQ(p.read(m), 0);
        p.close();
        EXPECT_EQ(m.width, c.width) << c.file;
        EXPECT_EQ(m.height, c.height) << c.file;
    }
}

TEST(SimageMeta, UnclaimedRefusedAtOpenUndecodableFailsTheRead)
{
    scratch_dir dir;
    write_file(dir.file("notes.txt"), "not an image\n");
    const std::string photo = make_image(dir, "photo.png", {"-size", "400x300", "plasma:"});
    ASSERT_FALSE(photo.empty());
    {
        // Both refusals happen on one instance, so the second open also shows that a failed one
        // does not get in the way.
        metadata_plugin p(SIMAGEMETA_PLUGIN);
        EXPECT_EQ(p.open(dir.file("notes.txt")), -1);
        EXPECT_EQ(p.open(dir.file("missing.png")), -1);
        EXPECT_EQ(p.plugin.info.user_data, nullptr);
    }
    // Claimed by its signature, then found undecodable: the kind is still written.
    const struct {
        const char *name;
        std::string file;
    } undecodable[] = {
        {"cut in half", make_half_copy(dir, photo, "half.png")},
        {"absurd size", make_png_claiming(dir, "absurd.png", 0x7fffffff, 0x7fffffff)},
    };
    for (const auto &u : undecodable) {
        ASSERT_FALSE(u.file.empty());
        metadata_plugin p(SIMAGEMETA_PLUGIN);
        ASSERT_EQ(p.open(u.file), 0) << u.name;
        metadata_t m{};
        // A marker: a read that fails must leave the width as the host had it, even though the
        // type has been written.
        m.width = 7;
        EXPECT_EQ(p.read(m), -1) << u.name;
        EXPECT_EQ(m.type, MD_IMAGE) << u.name;
        EXPECT_EQ(m.width, 7u) << u.name;
        // The open succeeded, so it is paired with a close even though the read failed.
        p.close();
    }
    // libjpeg fills in what is missing from half a JPEG: either outcome, no harm.
    const std::string jpeg = make_image(dir, "photo.jpg", {"-size", "400x300", "plasma:"});
    ASSERT_FALSE(jpeg.empty());
    metadata_plugin p(SIMAGEMETA_PLUGIN);
    ASSERT_EQ(p.open(make_half_copy(dir, jpeg, "half.jpg")), 0);
    metadata_t m{};
    if (p.read(m) == 0) {
        EXPECT_EQ(m.width, 400u);
    }
    EXPECT_EQ(m.type, MD_IMAGE);
    p.close();
}

// What the host holds after a call. The block in out belongs to the caller, who frees it, whether
// the call succeeded or not.
struct transcode_call {
    int32_t result;
    unsigned char *out;
    size_t out_size;
};

// Makes one call on copies. The bytes come by value, so the plug-in gets a writable buffer of its
// own, and plugin_info is copied because p is const. That buffer is gone on return, so a result
// must not point into it. With the default null out, the plug-in has to supply the block;
// otherwise the host's block goes in and may come back moved.
transcode_call transcode(const test_plugin &p, std::string bytes, int32_t width, int32_t height,
                         unsigned char *out = nullptr, size_t out_size = 0)
{
    auto *in = reinterpret_cast<unsigned char *>(bytes.data());
    plugin_info info = p.info;
    transcode_call c{};
    c.out = out;
    c.out_size = out_size;
    c.result = ENTRY(p, sorbo_transcoder_transcode_image_mem)(&info, &in, bytes.size(), &c.out,
                                                              &c.out_size, width, height);
    return c;
}

TEST(MagickConv, PhotoScaledTo160ComesBackAsJpeg)
{
    scratch_dir dir;
    const std::string photo = make_image(dir, "photo.jpg", {"-size", "3000x2000", "plasma:"});
    ASSERT_FALSE(photo.empty());
    test_plugin p(MAGICKCONV_PLUGIN);
    // A larger block from the host is shrunk to the result.
    auto *block = static_cast<unsigned char *>(malloc(1 << 20));
    transcode_call c = transcode(p, read_file(photo), 160, 160, block, 1 << 20);
    ASSERT_EQ(c.result, 0);
    // The bound is looser than for a fresh block, but far below the 1 MiB handed in.
    EXPECT_LT(malloc_usable_size(c.out), c.out_size + 4096) << "shrunk to the result";
    write_file(dir.file("small.jpg"), std::string(reinterpret_cast<char *>(c.out), c.out_size));
    // Free the pointer that came back and not block, since resizing may have moved it.
    free(c.out);
    const image_facts small = identify(dir.file("small.jpg"));
    EXPECT_EQ(small.format, "JPEG");
    EXPECT_EQ(small.width, 160);
    // 2000 * 160 / 3000 = 106.67, rounded to the nearest pixel.
    EXPECT_EQ(small.height, 107);
    // The file-to-file entry point answers -1 even for this readable photo; images are converted
    // through memory.
    EXPECT_EQ(ENTRY(p, sorbo_transcoder_transcode_image_file)(&p.info, photo.c_str(),
                                                              dir.file("x.jpg").c_str(), 160, 160),
              -1);
}

// TIFF is written through a scratch file rather than straight into memory.
TEST(MagickConv, TiffComesBackAsTiff)
{
    scratch_dir dir;
    const std::string photo = make_image(dir, "photo.tif", {"-size", "600x400", "plasma:"});
    ASSERT_FALSE(photo.empty());
    test_plugin p(MAGICKCONV_PLUGIN);
    // No block is passed in, so the plug-in allocates the result itself.
    transcode_call c = transcode(p, read_file(photo), 160, 160);
    ASSERT_EQ(c.result, 0);
    write_file(dir.file("small.tif"), std::string(reinterpret_cast<char *>(c.out), c.out_size));
    free(c.out);
    const image_facts small = identify(dir.file("small.tif"));
    EXPECT_EQ(small.format, "TIFF");
    EXPECT_EQ(small.width, 160);
    EXPECT_EQ(small.height, 107);
}

// Every failure: -1, the host's block and size as they were; only unreadable input
// is logged, once, with its size.
TEST(MagickConv, FailuresLeaveTheHostBlockAlone)
{
    scratch_dir dir;
    const std::string photo = make_image(dir, "photo.jpg", {"-size", "600x400", "plasma:"});
    ASSERT_FALSE(photo.empty());
    const std::string png = make_png_claiming(dir, "absurd.png", 0x7fffffff, 0x7fffffff);
    const std::string half = make_half_copy(dir, photo, "half.jpg");
    const struct {
        const char *name;
        // A std::string and not a C string, as the font's signature contains zero bytes; its
        // length of 10 is given explicitly for the same reason.
        std::string bytes;
        int32_t width, height;
        // True where the input cannot be read as an image. Bad dimensions and a format that cannot
        // be written fail without a message.
        bool logged;
    } cases[] = {
        {"no image", "these bytes are no image at all", 160, 160, true},
        {"empty input", "", 160, 160, true},
        {"absurd png", read_file(png), 160, 160, true},
        // TrueType's signature: read as a sample of the font, but no format to write.
        {"font, not writable", std::string("\0\1\0\0\0\0\0\0\0R", 10), 12, 12, false},
        {"zero width", read_file(photo), 0, 160, false},
        {"zero height", read_file(photo), 160, 0, false},
        {"negative size", read_file(photo), -160, -160, false},
    };
    test_plugin p(MAGICKCONV_PLUGIN);
    for (const auto &c : cases) {
        // Messages pile up across calls, so the list is emptied before each case for the count to
        // be its own.
        logged_messages.clear();
        auto *block = static_cast<unsigned char *>(malloc(8));
        // Seven letters and the terminator fill the 8 bytes exactly, so a write anywhere in the
        // block shows.
        memcpy(block, "hostblk", 8);
        transcode_call r = transcode(p, c.bytes, c.width, c.height, block, 8);
        EXPECT_EQ(r.result, -1) << c.name;
        // The same pointer must come back, which is also what makes the free(block) below correct.
        EXPECT_EQ(r.out, block) << c.name;
        EXPECT_EQ(r.out_size, 8u) << c.name;
        EXPECT_STREQ(reinterpret_cast<char *>(block), "hostblk");
        free(block);
        if (!c.logged) {
            EXPECT_TRUE(logged_messages.empty()) << c.name;
            continue;
        }
        // Fatal, because the lines below index the first message. For "no image" the text ends in
        // 31, the length of its bytes, and for the empty input in 0.
        ASSERT_EQ(logged_messages.size(), 1u) << c.name;
        EXPECT_EQ(logged_messages[0].level, 0);
        EXPECT_EQ(logged_messages[0].file, "magickconv_plugin.cpp");
        EXPECT_EQ(logged_messages[0].text,
                  "error reading image from buffer. size: " + std::to_string(c.bytes.size()));
    }
    // Half a JPEG decodes to a partly grey picture; either way, no harm.
    transcode_call r = transcode(p, read_file(half), 100, 100);
    if (r.result == 0) {
        write_file(dir.file("out.jpg"), std::string(reinterpret_cast<char *>(r.out), r.out_size));
        EXPECT_EQ(identify(dir.file("out.jpg")).width, 100);
    }
    // No block was passed in, so after a failure this is free(nullptr), which does nothing.
    free(r.out);
}

// Both MagickWand plug-ins in one process: unregistering either leaves the other
// working, with an image open across the other's unregistration.
TEST(MagickWandPlugins, EitherUnregistersWithoutBreakingTheOther)
{
    scratch_dir dir;
    const std::string photo = make_image(dir, "photo.jpg", {"-size", "320x200", "plasma:"});
    ASSERT_FALSE(photo.empty());
    const std::string bytes = read_file(photo);
    // One small conversion as a sign of life; the block is freed on either outcome.
    const auto works = [&](const test_plugin &conv) {
        transcode_call c = transcode(conv, bytes, 32, 32);
        free(c.out);
        return c.result == 0;
    };

    // Held by pointer so that each plug-in can be dropped at a chosen moment instead of at the end
    // of the scope.
    auto meta = std::make_unique<metadata_plugin>(MAGICKMETA_PLUGIN);
    auto conv = std::make_unique<test_plugin>(MAGICKCONV_PLUGIN);
    ASSERT_TRUE(works(*conv));
    ASSERT_EQ(meta->open(photo), 0);
    conv.reset(); // the converter leaves while the other holds an image
    metadata_t m{};
    EXPECT_EQ(meta->read(m), 0);
    EXPECT_EQ(m.width, 320u);
    meta->close();
    // Opening anew after the converter has left shows that the library still takes new images,
    // beyond the one already in memory. This image stays open on purpose for the next step.
    ASSERT_EQ(meta->open(photo), 0);

    conv = std::make_unique<test_plugin>(MAGICKCONV_PLUGIN);
    meta.reset(); // now the metadata plug-in leaves, its image still open
    EXPECT_TRUE(works(*conv));
    // The metadata plug-in can also come back after leaving, and its second departure must spare
    // the converter like the first.
    auto second = std::make_unique<metadata_plugin>(MAGICKMETA_PLUGIN);
    ASSERT_EQ(second->open(photo), 0);
    second->close();
    second.reset();
    EXPECT_TRUE(works(*conv));
}

} // namespace
