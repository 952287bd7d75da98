// The image plug-ins on images as users have them: several frames or pages, headers
// claiming absurd sizes, files cut short. Each file goes through sorbo-plugin-host in a
// process bounded in time and memory, so that a hang or a decompression bomb fails its
// case instead of stalling the run.
#include "plugin_fixtures.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace
{

const std::string plugin_host = PLUGIN_HOST;

test_support::result host(const std::vector<std::string> &args, const std::string &stdout_file = "")
{
    return run_host_bounded(plugin_host, args, stdout_file);
}

// What a plug-in says of one file: the host's exit status and the size it reported.
struct reading {
    int status = -1;
    int width = -1, height = -1;
    long peak_rss_kib = 0;
    std::string err;
};

reading read_metadata(const char *plugin, const std::string &file)
{
    const test_support::result r = host({"metadata", plugin, file});
    EXPECT_FALSE(r.timed_out) << file << " hangs";
    reading got{r.shell_status(), -1, -1, r.peak_rss_kib, r.err};
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("width: ")) {
            got.width = std::stoi(line.substr(7));
        } else if (line.starts_with("height: ")) {
            got.height = std::stoi(line.substr(8));
        }
    }
    return got;
}

// The size of each image in a file, as identify lists them.
std::vector<std::pair<int, int>> image_sizes(const std::string &file)
{
    const test_support::result r =
        test_support::run({"identify-im6.q16", "-format", "%w %h\n", file});
    std::vector<std::pair<int, int>> sizes;
    std::istringstream lines(r.out);
    for (int w, h; lines >> w >> h;) {
        sizes.emplace_back(w, h);
    }
    return sizes;
}

class AwkwardImages : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (plugin_host.empty()) {
            GTEST_SKIP() << "tools/plugin-host is not configured";
        }
        // An animation whose last frame is a single pixel, a TIFF whose second page is
        // small, an icon whose second size is smaller.
        animation =
            make_image(dir, "anim.gif", {"-size", "64x42", "xc:red", "-size", "1x1", "xc:blue"});
        pages = make_image(
            dir, "pages.tif",
            {"-size", "900x277", "gradient:red-blue", "-size", "16x16", "xc:green", "-depth", "8"});
        icon =
            make_image(dir, "icons.ico", {"-size", "48x48", "xc:red", "-size", "16x16", "xc:blue"});
        grey = make_image(dir, "grey.jpg", {"-size", "16x16", "xc:gray", "-quality", "50"});
        colour = make_image(dir, "colour.jpg", {"-size", "16x16", "plasma:", "-quality", "50"});
        photo = make_image(dir, "photo.jpg", {"-size", "300x200", "plasma:"});
        ASSERT_FALSE(animation.empty() || pages.empty() || icon.empty() || grey.empty() ||
                     colour.empty() || photo.empty());
        ASSERT_EQ(image_sizes(animation).size(), 2u);
        ASSERT_EQ(image_sizes(pages).size(), 2u);
        const std::string bytes = read_file(photo);
        frame_header = jpeg_segment_offset(bytes, 0xc0);
        scan_header = jpeg_segment_offset(bytes, 0xda);
        ASSERT_TRUE(frame_header != std::string::npos && scan_header != std::string::npos);
    }

    // The bombs: a few hundred bytes whose frame header claims a picture that would take
    // 400 MB (grey), 1.2 GB (colour) or 13 GB to decode.
    std::vector<std::pair<std::string, std::string>> bombs()
    {
        return {{"grey 20000x20000", make_claiming_copy(dir, grey, "grey-bomb.jpg", 20000, 20000)},
                {"colour 20000x20000",
                 make_claiming_copy(dir, colour, "colour-bomb.jpg", 20000, 20000)},
                {"grey 65500x65500", make_claiming_copy(dir, grey, "huge-bomb.jpg", 65500, 65500)}};
    }

    // A JPEG cut before its scan data: at 150 bytes (in the quantisation tables), right
    // after the frame header, right before the scan header.
    std::vector<std::pair<std::string, std::string>> jpegs_cut_before_the_scan()
    {
        return {{"150 bytes", make_cut_copy(dir, photo, "cut150.jpg", 150)},
                {"after the frame header",
                 make_cut_copy(dir, photo, "cut-frame.jpg", frame_header + 19)},
                {"before the scan", make_cut_copy(dir, photo, "cut-scan.jpg", scan_header)}};
    }

    // Peak resident size of the host reading a 16x16 image with the plug-in: a refusal
    // before decoding takes no more than that.
    long small_read_rss(const char *plugin) { return read_metadata(plugin, grey).peak_rss_kib; }

    scratch_dir dir;
    std::string animation, pages, icon, grey, colour, photo;
    size_t frame_header = 0, scan_header = 0;
};

constexpr long decoding_margin_kib = 64 << 10;

TEST_F(AwkwardImages, MagickMetaReportsTheFirstImageAndRefusesBombsAndEmptyPictures)
{
    const long small = small_read_rss(MAGICKMETA_PLUGIN);
    const struct {
        std::string name, file;
        int status;
    } cases[] = {
        {"animation", animation, 0},
        {"two pages", pages, 0},
        {"icon", icon, 0},
        {"whole photo", photo, 0},
    };
    for (const auto &c : cases) {
        const reading r = read_metadata(MAGICKMETA_PLUGIN, c.file);
        const auto first = image_sizes(c.file).at(0);
        EXPECT_EQ(r.status, c.status) << c.name << r.err;
        EXPECT_EQ(r.width, first.first) << c.name;
        EXPECT_EQ(r.height, first.second) << c.name;
    }
    auto refused = bombs();
    for (auto &cut : jpegs_cut_before_the_scan()) {
        refused.push_back(cut);
    }
    for (const auto &[name, file] : refused) {
        ASSERT_FALSE(file.empty()) << name;
        const reading r = read_metadata(MAGICKMETA_PLUGIN, file);
        EXPECT_EQ(r.status, 1) << name << ": " << r.width << "x" << r.height << r.err;
        EXPECT_NE(r.err.find("magickWand does not handle"), std::string::npos) << name << r.err;
        EXPECT_LT(r.peak_rss_kib, small + decoding_margin_kib) << name;
    }
}

TEST_F(AwkwardImages, MagickConvScalesTheFirstImageAloneAndRefusesBombs)
{
    const long small = host({"transcode", MAGICKCONV_PLUGIN, grey, "--width", "8", "--height", "8"},
                            dir.file("small.jpg"))
                           .peak_rss_kib;
    // The output: the first image alone, in the input's format, as convert scales it.
    for (const std::string &file : {animation, pages, photo}) {
        const std::string out = dir.file("out" + file.substr(file.rfind('.')));
        const std::string expected = dir.file("convert" + file.substr(file.rfind('.')));
        ASSERT_EQ(
            test_support::run({"convert-im6.q16", file + "[0]", "-resize", "160x160", expected})
                .shell_status(),
            0);
        const test_support::result r =
            host({"transcode", MAGICKCONV_PLUGIN, file, "--width", "160", "--height", "160"}, out);
        ASSERT_EQ(r.shell_status(), 0) << file << r.err;
        EXPECT_EQ(image_sizes(out), image_sizes(expected)) << file;
        EXPECT_EQ(identify(out).format, identify(file).format) << file;
    }
    auto refused = bombs();
    refused.emplace_back(jpegs_cut_before_the_scan().at(0));
    for (const auto &[name, file] : refused) {
        ASSERT_FALSE(file.empty()) << name;
        const test_support::result r =
            host({"transcode", MAGICKCONV_PLUGIN, file, "--width", "160", "--height", "160"},
                 dir.file("refused.jpg"));
        EXPECT_FALSE(r.timed_out) << name;
        EXPECT_EQ(r.shell_status(), 1) << name << r.err;
        EXPECT_NE(r.err.find("error reading image from buffer. size: " +
                             std::to_string(read_file(file).size())),
                  std::string::npos)
            << name << r.err;
        EXPECT_LT(r.peak_rss_kib, small + decoding_margin_kib) << name;
    }
}

// simage decodes whatever a header claims, and some of its loaders spin or read past
// the end of a cut file: the plug-in checks the header first.
TEST_F(AwkwardImages, SimageChecksTheHeaderBeforeDecoding)
{
    const long small = small_read_rss(SIMAGEMETA_PLUGIN);
    // Real files of every format simage reads, with what identify says of them.
    const struct {
        const char *file;
        std::vector<std::string> convert_args;
    } formats[] = {
        {"photo.png", {"-size", "64x48", "xc:green"}},
        {"photo.gif", {"-size", "64x48", "plasma:"}},
        {"photo.tif", {"-size", "64x48", "plasma:", "-depth", "8"}},
        {"photo.tga", {"-size", "64x48", "plasma:"}},
        {"runs.tga", {"-size", "64x48", "plasma:", "-compress", "RLE"}},
        {"photo.sgi", {"-size", "64x48", "plasma:", "-depth", "8", "-compress", "None"}},
        {"runs.sgi", {"-size", "64x48", "plasma:", "-depth", "8", "-compress", "RLE"}},
    };
    std::map<std::string, std::string> files = {{"photo.jpg", photo}};
    for (const auto &f : formats) {
        const std::string made = make_image(dir, f.file, f.convert_args);
        ASSERT_FALSE(made.empty()) << f.file;
        files[f.file] = made;
    }
    for (const auto &[name, file] : files) {
        const reading r = read_metadata(SIMAGEMETA_PLUGIN, file);
        const image_facts facts = identify(file);
        EXPECT_EQ(r.status, 0) << name << r.err;
        EXPECT_EQ(r.width, facts.width) << name;
        EXPECT_EQ(r.height, facts.height) << name;
    }

    // Headers claiming more than the limits: refused before anything is decoded.
    auto claims = bombs();
    claims.emplace_back("PNG 20000x20000", make_png_claiming(dir, "bomb.png", 20000, 20000));
    claims.emplace_back("JPEG 16001x100", make_claiming_copy(dir, grey, "wide.jpg", 16001, 100));
    claims.emplace_back("JPEG 12000x12000, beyond the area",
                        make_claiming_copy(dir, grey, "area.jpg", 12000, 12000));
    claims.emplace_back("JPEG 0x100", make_claiming_copy(dir, grey, "empty.jpg", 0, 100));
    for (const char *format : {"photo.gif", "photo.tif", "photo.tga", "runs.tga", "photo.sgi"}) {
        const std::string name = std::string("claiming-") + format;
        claims.emplace_back(name, make_claiming_copy(dir, files.at(format), name, 20000, 20000));
    }
    for (const auto &[name, file] : claims) {
        ASSERT_FALSE(file.empty()) << name;
        const reading r = read_metadata(SIMAGEMETA_PLUGIN, file);
        EXPECT_EQ(r.status, 1) << name << ": " << r.width << "x" << r.height << r.err;
        EXPECT_LT(r.peak_rss_kib, small + decoding_margin_kib) << name;
    }

    // Cut files: those whose loader would spin (PNG) or read past the end (run-length
    // TGA, SGI) are refused; a cut JPEG may give a picture (libjpeg fills in the rest).
    const std::string png = files.at("photo.png");
    const size_t png_size = read_file(png).size();
    const size_t tga_size = read_file(files.at("runs.tga")).size();
    const struct {
        const char *format;
        std::vector<size_t> lengths;
        bool refused;
    } cuts[] = {
        {"photo.png", {60, 120, 200, png_size - 1}, true},
        {"runs.tga", {100, tga_size / 2, tga_size - 1}, true},
        {"photo.gif", {100, read_file(files.at("photo.gif")).size() / 2}, true},
        {"photo.tif", {100, read_file(files.at("photo.tif")).size() / 2}, true},
        {"photo.jpg", {150, frame_header + 19, read_file(photo).size() / 2}, false},
        {"photo.sgi", {600, read_file(files.at("photo.sgi")).size() / 2}, true},
        {"runs.sgi", {600, read_file(files.at("runs.sgi")).size() / 2}, true},
    };
    for (const auto &c : cuts) {
        for (size_t length : c.lengths) {
            const std::string name = std::to_string(length) + "-" + c.format;
            const std::string file = make_cut_copy(dir, files.at(c.format), name, length);
            ASSERT_FALSE(file.empty()) << name;
            const reading r = read_metadata(SIMAGEMETA_PLUGIN, file);
            if (c.refused) {
                EXPECT_EQ(r.status, 1) << name << r.err;
            } else {
                EXPECT_TRUE(r.status == 0 || r.status == 1) << name << " " << r.status << r.err;
            }
        }
    }

    // A graphic control extension shorter than its four bytes of fields, which simage
    // reads through a null pointer when it is empty: refused, as are the short ones.
    const std::string gif = read_file(files.at("photo.gif"));
    const size_t control = gif.find("\x21\xf9\x04");
    ASSERT_NE(control, std::string::npos);
    for (int length = 0; length < 4; ++length) {
        std::string shorter = gif;
        shorter.replace(control + 2, 1 + 4,
                        std::string(1, static_cast<char>(length)) + std::string(length, '\0'));
        const std::string name = "control-" + std::to_string(length) + ".gif";
        write_file(dir.file(name), shorter);
        const reading r = read_metadata(SIMAGEMETA_PLUGIN, dir.file(name));
        EXPECT_EQ(r.status, 1) << name << r.err;
    }
}

} // namespace
