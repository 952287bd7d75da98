// The archive and patch builders against the layout written out by hand:
// the tests of the reader trust these bytes.
#include "test_support/upk_bytes.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <string>

namespace
{

using namespace test_support::upk_bytes;

// Taking int lets values above 127, such as 0xed, be listed without a narrowing error; zero bytes
// are kept like the others.
std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

TEST(UpkBytes, UnsignedArchiveLayout)
{
    std::string archive = build_archive({{"a", "xyz", 0755}});
    // The index starts at 11, after 4 bytes of magic, 4 of index offset and 3 of item. Its one
    // entry takes 14 bytes: three 4-byte numbers, the name and its zero byte. Mode 0755 is 0x1ed.
    std::string expected = "UPK1" + bytes({0, 0, 0, 11}) + "xyz" // header, the item
                           + bytes({0, 0, 0, 14})                // index length
                           + bytes({0, 0, 0, 8, 0, 0, 0, 3, 0, 0, 1, 0xed}) + "a" + bytes({0});
    EXPECT_EQ(archive, expected);

    Layout unterminated;
    unterminated.terminate_last_name = false;
    unterminated.index_tail = "!";
    // 99 and 7 replace the offset and length in the index only; the item is still stored at 8. The
    // index length is 14 again, as the tail takes the place of the missing zero byte.
    archive = build_archive({{"a", "xyz", 0644, 99, 7}}, unterminated);
    EXPECT_EQ(archive.substr(11),
              bytes({0, 0, 0, 14, 0, 0, 0, 99, 0, 0, 0, 7, 0, 0, 1, 0xa4}) + "a!");
}

TEST(UpkBytes, SignedArchiveCarriesItsLengthSignaturesAndBlocks)
{
    Layout layout;
    layout.is_signed = true;
    layout.signatures = {{1, "SIG"}};
    layout.blocks = {{2, "BLK"}};
    std::string archive = build_archive({{"n", "data", 0644}}, layout);
    // The archive has 68 bytes, 50 up to the index, 4 of index length and a 14-byte entry, so the
    // last of the eight bytes holds the whole length.
    EXPECT_EQ(archive.substr(8, 8), bytes({0, 0, 0, 0, 0, 0, 0, char(archive.size())}));
    EXPECT_EQ(archive.substr(16, 15), bytes({0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 3}) + "SIG");
    // The block's size of 11 counts its 3 data bytes and the 8 bytes of its size and id fields.
    EXPECT_EQ(archive.substr(31, 15), bytes({0, 0, 0, 1, 0, 0, 0, 11, 0, 0, 0, 2}) + "BLK");
    EXPECT_EQ(archive.substr(46, 4), "data");
    EXPECT_EQ(archive.substr(4, 4), be32(50));

    // The count says 5 while one signature is written, which gives a reader a count that does not
    // fit.
    layout.signature_count = 5;
    EXPECT_EQ(build_archive({}, layout).substr(16, 4), be32(5));
}

TEST(UpkBytes, PatchHeaderFollowsItsBlocksUnlessOverridden)
{
    Patch p;
    p.source_length = 1;
    p.source_crc32 = 2;
    p.dest_length = 3;
    p.triples = {{4, 5, -1}};
    p.diff = "dd";
    p.extra = "e";
    std::string patch = build_patch(p);
    EXPECT_EQ(patch.substr(0, 8), "UPDIFF10");
    EXPECT_EQ(patch.substr(8), be32(1) + be32(2) + be32(3) + be32(12) + be32(2) + be32(1) +
                                   be32(4) + be32(5) + bytes({-1, -1, -1, -1}) + "dde");
    p.diff_length = 100;
    // The diff length sits at 24, after 8 bytes of magic and four 4-byte numbers.
    EXPECT_EQ(build_patch(p).substr(24, 4), be32(100));
}

TEST(UpkBytes, Bzip2GivesAStreamThatDecompressesBack)
{
    const std::string data(100000, 'q');
    std::string stream = bzip2(data);
    EXPECT_EQ(stream.substr(0, 4), "BZh9");
    // The spare byte leaves room for output that is one too long to show up in size.
    std::string back(data.size() + 1, '\0');
    unsigned size = static_cast<unsigned>(back.size());
    ASSERT_EQ(BZ2_bzBuffToBuffDecompress(back.data(), &size, stream.data(), unsigned(stream.size()),
                                         0, 0),
              BZ_OK);
    back.resize(size);
    EXPECT_EQ(back, data);
    EXPECT_EQ(bzip2(data, 1).substr(0, 4), "BZh1");
}

} // namespace
