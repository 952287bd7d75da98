/*
 * Checks how product versions are split and compared, and how an archive's product information is
 * read and enforced. The version tests call compare_versions and parse_version_part on plain
 * strings. The archive tests build an archive around chosen blocks, write it to the fixture's
 * scratch directory and take one of two paths: check opens it as an UpdateArchive and asks
 * CheckProductInfo for a verdict, while load gets the channel and version through
 * archive_load_product_info_file without an UpdateArchive.
 */
#include "archive/product_info.h"
#include "archive/update_archive.h"
#include "status.h"
#include "test_environment.h"
#include "test_support/upk_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using core_test::TempDir;
using upk_bytes::Block;
using upk_bytes::build_archive;
using upk_bytes::Item;
using upk_bytes::Layout;
using upk_bytes::product_info_data;
using upk_bytes::write_file;

namespace
{

struct VersionCase {
    const char *a;
    const char *b;
    int expected;
};

// The expected value is the result for a against b. Missing parts count as 0, so "3.0" equals "3".
// A part without a tag ranks above the same number with one, so "3.0b2" is below "3.0". Numbers
// compare as numbers, which puts "1.10" above "1.9", and a star stands above any ordinary number,
// which puts "3.*" above "3.99".
const VersionCase kVersionCases[] = {
    {"3.0", "3.0.0", 0},        {"3.0", "3", 0},
    {"3.0.0", "3", 0},          {"3.0b2", "3.0", -1},
    {"3.0a1", "3.0a2", -1},     {"3.0a2", "3.0b1", -1},
    {"3.0a1", "3.0b1", -1},     {"3.0+", "3.1pre", 0},
    {"3.0+", "3.1", -1},        {"3.1pre", "3.1", -1},
    {"3.0.1", "3.0", 1},        {"*", "999999", 1},
    {"3.*", "3.99", 1},         {"1.10", "1.9", 1},
    {"1.0a1x", "1.0a1y", -1},   {"1.0a1", "1.0a1x", 1},
    {"1.0", "1.0a", 1},         {"1.-5", "1.0", -1},
    {"1-5", "1", -1},           {"", "0", 0},
    {"abc", "0abc", 0},         {"2.0", "10.0", -1},
    {"1.0pre1", "1.0pre2", -1},
};

TEST(PackagesVersion, ComparisonTableIsAntisymmetric)
{
    for (const VersionCase &c : kVersionCases) {
        EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        EXPECT_EQ(compare_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
    // Every pair of the table's versions compares antisymmetrically and with
    // exactly -1, 0 or 1.
    std::vector<const char *> all;
    for (const VersionCase &c : kVersionCases) {
        all.push_back(c.a);
        all.push_back(c.b);
    }
    for (const char *a : all) {
        // Each string also meets itself here, where only 0 can satisfy the second check.
        for (const char *b : all) {
            int ab = compare_versions(a, b);
            EXPECT_TRUE(ab == -1 || ab == 0 || ab == 1) << a << " " << b;
            EXPECT_EQ(ab, -compare_versions(b, a)) << a << " " << b;
        }
    }
}

TEST(PackagesVersion, ComparisonLeavesStringsUnchanged)
{
    char a[] = "1.2.3b4";
    char b[] = "1.2.3";
    EXPECT_EQ(compare_versions(a, b), -1);
    EXPECT_STREQ(a, "1.2.3b4");
    EXPECT_STREQ(b, "1.2.3");
    // A null version on the left gives the same result as a higher version.
    EXPECT_EQ(compare_versions(nullptr, "1"), 1);
}

TEST(PackagesVersion, ParsePartFields)
{
    // parse_version_part takes a char pointer, so the inputs are writable arrays and not literals.
    char text[] = "12b3xyz.4";
    VersionSegment part;
    char *next = parse_version_part(text, &part);
    EXPECT_EQ(part.number, 12);
    ASSERT_NE(part.tag, nullptr);
    // The tag is not terminated, as "3xyz" follows it in the text, so it has to be read together
    // with its length.
    EXPECT_EQ(std::string(part.tag, size_t(part.tag_length)), "b");
    EXPECT_EQ(part.tag_number, 3);
    EXPECT_STREQ(part.rest, "xyz");
    ASSERT_NE(next, nullptr);
    EXPECT_STREQ(next, "4");

    char plus[] = "1+anything";
    // A plus raises the number by one and sets the tag "pre", which is why "3.0+" equals "3.1pre"
    // in the table. What follows the plus is dropped, and no further part is returned.
    EXPECT_EQ(parse_version_part(plus, &part), nullptr);
    EXPECT_EQ(part.number, 2);
    EXPECT_STREQ(part.tag, "pre");
    EXPECT_EQ(part.tag_length, 3);

    char star[] = "*.";
    // A star becomes the largest 32-bit int and ends the version, even with a dot behind it.
    EXPECT_EQ(parse_version_part(star, &part), nullptr);
    EXPECT_EQ(part.number, 2147483647);
    EXPECT_EQ(part.tag, nullptr);

    // A null part parses as number 0 without tag or rest, the same as a missing part in a shorter
    // version.
    EXPECT_EQ(parse_version_part(nullptr, &part), nullptr);
    EXPECT_EQ(part.number, 0);
    EXPECT_EQ(part.rest, nullptr);
}

Item one_item()
{
    Item item;
    item.name = "a";
    item.stored = "x";
    return item;
}

// An archive in the signed layout whose blocks are given.
std::string archive_with_blocks(const std::vector<Block> &blocks)
{
    Layout layout;
    layout.is_signed = true;
    layout.blocks = blocks;
    return build_archive({one_item()}, layout);
}

class PackagesProductInfo : public ::testing::Test
{
  protected:
    int check(const std::string &archive_bytes, const char *channels, const char *installed)
    {
        std::string path = dir / "a.upk";
        write_file(path, archive_bytes);
        UpdateArchive archive;
        EXPECT_EQ(archive.Open(path.c_str()), OK);
        int rv = archive.CheckProductInfo(channels, installed);
        archive.Close();
        return rv;
    }

    // Gives the channel and version on success. On failure it leaves both outputs alone and checks
    // that info holds no strings, so there is nothing to free.
    bool load(const std::string &archive_bytes, std::string *channel, std::string *version)
    {
        std::string path = dir / "b.upk";
        write_file(path, archive_bytes);
        ProductInfo info{};
        if (archive_load_product_info_file(path.c_str(), &info) != 0) {
            EXPECT_EQ(info.channel_id, nullptr);
            EXPECT_EQ(info.product_version, nullptr);
            return false;
        }
        *channel = info.channel_id;
        *version = info.product_version;
        // Frees the strings in info, so they have to be copied out first.
        product_info_free(&info);
        return true;
    }

    TempDir dir;
};

TEST_F(PackagesProductInfo, BlockLimits)
{
    std::string channel, version;
    // The longest strings accepted: with their terminators they take 64 + 32 = 96 bytes, the same
    // limit that the 96 and 97 rows probe.
    std::string c63(63, 'c'), v31(31, 'v');
    struct Case {
        std::string data;
        bool ok;
    } cases[] = {
        {product_info_data("release", "3.0", 96), true},
        {product_info_data("release", "3.0", 97), false},
        {product_info_data("release", "3.0", 0), true}, // no padding at all
        {product_info_data(c63, v31, 96), true},
        {product_info_data(std::string(64, 'c'), "1", 96), false},
        {product_info_data("r", std::string(32, 'v'), 96), false},
        {std::string(), false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(load(archive_with_blocks({{1, c.data}}), &channel, &version), c.ok)
            << c.data.size() << " data bytes";
    }
    // Loaded once more because the loop checks only success or failure, not the text.
    ASSERT_TRUE(
        load(archive_with_blocks({{1, product_info_data(c63, v31, 96)}}), &channel, &version));
    EXPECT_EQ(channel, c63);
    EXPECT_EQ(version, v31);
}

TEST_F(PackagesProductInfo, FoundAfterOtherBlocks)
{
    std::string channel, version;
    // The product information has block id 1; a block with another id in front of it must be
    // skipped.
    ASSERT_TRUE(
        load(archive_with_blocks({{7, "other data"}, {1, product_info_data("beta", "2.1")}}),
             &channel, &version));
    EXPECT_EQ(channel, "beta");
    EXPECT_EQ(version, "2.1");
    EXPECT_FALSE(load(archive_with_blocks({{7, "only another block"}}), &channel, &version));

    // The file form reads the block from the stream alone: stray bytes after
    // the index's last entry, which keep the reader from opening the
    // archive, do not hide it.
    Layout layout;
    layout.is_signed = true;
    layout.blocks = {{1, product_info_data("beta", "2.2")}};
    layout.index_tail = "xyz";
    ASSERT_TRUE(load(build_archive({one_item()}, layout), &channel, &version));
    EXPECT_EQ(version, "2.2");
}

TEST_F(PackagesProductInfo, CheckCodes)
{
    std::string archive = archive_with_blocks({{1, product_info_data("release", "3.0")}});
    // Channel names are split at commas, blanks and tabs and must match whole and in the same
    // case, so "rel" does not match "release". A null or empty list turns the channel check off,
    // while a list of separators alone matches nothing. The archive's 3.0 may equal or exceed the
    // installed version: "3.0b1" passes because it ranks below 3.0, and "3.0.1" is refused as a
    // downgrade.
    struct Case {
        const char *channels;
        const char *installed;
        int expected;
    } cases[] = {
        {"release, beta", "3.0", OK},
        {"beta,release", "2.9", OK},
        {"release\tbeta", "3.0b1", OK},
        {"Release, beta", "3.0", CHANNEL_MISMATCH_ERROR},
        {"rel", "3.0", CHANNEL_MISMATCH_ERROR},
        {" , ", "3.0", CHANNEL_MISMATCH_ERROR},
        {"", "3.0", OK},
        {nullptr, "1.0", OK},
        {"release", "3.0.1", VERSION_DOWNGRADE_ERROR},
        {"release", "3.0", OK},
        {"release", "2.0", OK},
        // The channel mismatch wins over the version check.
        {"beta", "4.0", CHANNEL_MISMATCH_ERROR},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(check(archive, c.channels, c.installed), c.expected)
            << (c.channels ? c.channels : "(null)") << " / " << c.installed;
    }

    std::string beta_archive = archive_with_blocks({{1, product_info_data("beta", "1")}});
    EXPECT_EQ(check(beta_archive, "release, beta", "1"), OK);
}

TEST_F(PackagesProductInfo, PlainArchiveAndNoArchive)
{
    // The default layout carries no product information, which is reported differently from having
    // no archive open.
    EXPECT_EQ(check(build_archive({one_item()}), "release", "1.0"), NO_PRODUCT_INFO_ERROR);
    UpdateArchive closed;
    EXPECT_EQ(closed.CheckProductInfo("release", "1.0"), NO_ARCHIVE_ERROR);
}

} // namespace
