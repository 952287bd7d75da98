/*
 * Exercises the creation of UPK archives and the in-place refresh of their product block, using
 * real files in a temporary directory and checking both raw bytes and what the reader gives back.
 * One fixture makes that directory current and puts two small input files in it, so the tests can
 * use relative names. A second fixture builds on it with helpers that turn a refresh or a load
 * into one string to compare. Refresh tests start from archives made by the writer or assembled by
 * upk_bytes. Stderr is captured around calls expected to fail, and each capture must be collected
 * before the next begins.
 */
#include "archive/product_info.h"
#include "archive/reader.h"
#include "archive/signature.h"
#include "archive/writer.h"
#include "byte_order.h"
#include "test_environment.h"
#include "test_support/upk_bytes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using core_test::TempDir;
using upk_bytes::read_file;
using upk_bytes::write_file;

namespace
{

// The result borrows both strings, so they must outlive it. The const_cast is there because the
// fields are plain char pointers; tests release loaded infos with product_info_free, but not the
// ones made here.
ProductInfo info_of(const char *channel, const char *version)
{
    return ProductInfo{const_cast<char *>(channel), const_cast<char *>(version)};
}

// The stored bytes of an item, read back with the reader.
std::string item_bytes(ArchiveFile *archive, const char *name)
{
    const ArchiveItem *item = archive_find_item(archive, name);
    // A missing item gives a marker text and a failed read gives an empty string, so either one
    // fails a comparison with non-empty expected contents instead of crashing the test.
    if (!item) {
        return "<missing>";
    }
    std::string out(static_cast<size_t>(item->length), '\0');
    int n = archive_read_item(archive, item, 0, out.data(), static_cast<uint32_t>(out.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

class PackagesWriter : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // The old directory has to be saved before the switch, because TearDown goes back to it
        // while the temporary directory object still exists.
        old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(dir.path());
        write_file("ten", std::string(10, 'a'));
        write_file("sub_twenty", std::string(20, 'b'));
        // Sets the mode explicitly so that it doesn't depend on the umask; TwoFilesLayout expects
        // exactly 0640 in the index.
        chmod("ten", 0640);
    }
    void TearDown() override { std::filesystem::current_path(old_cwd); }

    TempDir dir;
    std::filesystem::path old_cwd;
};

// Traces the layout by number: a 24-byte header and a 104-byte product block put the first content
// at 128. Ten bytes later the second starts at 138, and its 20 bytes end at 158, where the index
// length is stored. The entries follow from 162.
TEST_F(PackagesWriter, TwoFilesLayout)
{
    const char *files[] = {"ten", "sub_twenty"};
    ProductInfo info = info_of("release", "3.0");
    ASSERT_EQ(archive_create("out.upk", files, 2, &info), 0);

    std::string bytes = read_file("out.upk");
    auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    // Stops the test before the raw reads if the file doesn't even reach the end of the index
    // length field, bytes 158 to 161.
    ASSERT_GE(bytes.size(), 162u);
    EXPECT_EQ(bytes.substr(0, 4), "UPK1");
    EXPECT_EQ(read_be32(p + 4), 158u);
    uint32_t index_length = read_be32(p + 158);
    // An entry takes 13 fixed bytes plus its name: 16 for "ten" and 23 for "sub_twenty", 39
    // together. The whole file is therefore 158 + 4 + 39 = 201 bytes, which the 64-bit field at
    // offset 8 must also say.
    EXPECT_EQ(index_length, (13u + 3) + (13u + 10));
    EXPECT_EQ(read_be64(p + 8), 158u + 4 + index_length);
    EXPECT_EQ(bytes.size(), 158u + 4 + index_length);
    EXPECT_EQ(read_be32(p + 16), 0u);         // signatures
    EXPECT_EQ(read_be32(p + 20), 1u);         // additional blocks
    EXPECT_EQ(read_be32(p + 24), 104u);       // block length
    EXPECT_EQ(read_be32(p + 162), 128u);      // first content offset
    EXPECT_EQ(read_be32(p + 162 + 4), 10u);   // its length
    EXPECT_EQ(read_be32(p + 162 + 8), 0640u); // its mode
    // The second entry begins 16 bytes after the first, the size of the entry for "ten".
    EXPECT_EQ(read_be32(p + 162 + 16), 138u); // second content offset

    ArchiveFile *archive = archive_open("out.upk");
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(item_bytes(archive, "ten"), std::string(10, 'a'));
    EXPECT_EQ(item_bytes(archive, "sub_twenty"), std::string(20, 'b'));
    ProductInfo loaded{};
    ASSERT_EQ(archive_load_product_info(archive, &loaded), 0);
    EXPECT_STREQ(loaded.channel_id, "release");
    EXPECT_STREQ(loaded.product_version, "3.0");
    product_info_free(&loaded);
    archive_close(archive);
}

TEST_F(PackagesWriter, IndexGrowsPastItsFirstBuffer)
{
    // About 20 KiB of index: the builder's buffer grows several times.
    std::vector<std::string> names;
    for (int i = 0; i < 300; i++) {
        names.push_back("dir/some-longer-file-name-" + std::to_string(i) +
                        std::string(i % 40, 'x'));
        std::filesystem::create_directories("dir");
        write_file(names.back(), "content " + std::to_string(i));
    }
    std::vector<const char *> files;
    // Pointers are taken only once names is complete, since adding to the vector can move its
    // strings and leave earlier pointers dangling.
    for (const std::string &n : names) {
        files.push_back(n.c_str());
    }
    ProductInfo info = info_of("c", "1");
    ASSERT_EQ(archive_create("many.upk", files.data(), int(files.size()), &info), 0);
    ArchiveFile *archive = archive_open("many.upk");
    ASSERT_NE(archive, nullptr);
    // Contents differ from file to file, so an entry damaged or given a wrong offset while the
    // buffer grew shows up as a mismatch.
    for (size_t i = 0; i < names.size(); i++) {
        EXPECT_EQ(item_bytes(archive, names[i].c_str()), "content " + std::to_string(i));
    }
    archive_close(archive);
}

TEST_F(PackagesWriter, ProductBlockWithoutPadding)
{
    // The longest strings that fit: 63 + 1 and 31 + 1 bytes with their terminators fill the 64 and
    // 32 byte fields, leaving no padding. With 8 bytes in front, the block is 104 bytes.
    std::string c63(63, 'c'), v31(31, 'v');
    ProductInfo info = info_of(c63.c_str(), v31.c_str());
    FILE *f = fopen("block", "w+b");
    ASSERT_NE(f, nullptr);
    // Starts the builder at 24, just past the archive header, so a successful write must advance
    // it to 24 + 104 = 128.
    IndexBuilder builder{nullptr, 0, 0, 24};
    ASSERT_EQ(archive_write_product_info(f, &builder, &info), 0);
    EXPECT_EQ(builder.next_offset, 128u);
    // Closing flushes the stdio buffer; read_file opens the file separately and could otherwise
    // miss the block.
    fclose(f);
    std::string block = read_file("block");
    ASSERT_EQ(block.size(), 104u);
    EXPECT_EQ(block.substr(8), c63 + '\0' + v31 + '\0');

    // One character more than fits: with the terminator these would need 65 and 33 bytes.
    std::string c64(64, 'c'), v32(32, 'v');
    f = fopen("block2", "w+b");
    ProductInfo too_long_channel = info_of(c64.c_str(), "1");
    ProductInfo too_long_version = info_of("c", v32.c_str());
    ProductInfo missing = info_of("c", nullptr);
    EXPECT_EQ(archive_write_product_info(f, &builder, &too_long_channel), -1);
    EXPECT_EQ(archive_write_product_info(f, &builder, &too_long_version), -1);
    EXPECT_EQ(archive_write_product_info(f, &builder, &missing), -1);
    EXPECT_EQ(archive_write_product_info(nullptr, &builder, &info), -1);
    // Refused calls must neither advance the offset nor write part of a block, or later content
    // offsets would no longer match the file.
    EXPECT_EQ(builder.next_offset, 128u);
    fclose(f);
    EXPECT_EQ(read_file("block2"), "");
}

TEST_F(PackagesWriter, FailuresLeaveNothingBehind)
{
    ProductInfo info = info_of("release", "1");
    testing::internal::CaptureStderr();
    EXPECT_EQ(archive_create("none.upk", nullptr, 0, &info), -1);
    const char *missing[] = {"ten", "no-such-file"};
    EXPECT_EQ(archive_create("missing.upk", missing, 2, &info), -1);
    mkdir("adir", 0755);
    const char *directory[] = {"adir"};
    EXPECT_EQ(archive_create("dir.upk", directory, 1, &info), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ERROR: file not found: no-such-file\n"), std::string::npos) << err;
    EXPECT_NE(err.find("adir"), std::string::npos) << err;

    // A failed create keeps what was at the path before.
    write_file("kept.upk", "previous");
    testing::internal::CaptureStderr();
    EXPECT_EQ(archive_create("kept.upk", missing, 2, &info), -1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(read_file("kept.upk"), "previous");

    testing::internal::CaptureStderr();
    // The count of 1 passes just "ten", which exists, so the missing target directory is the one
    // cause of failure here.
    EXPECT_EQ(archive_create("no-dir/x.upk", missing, 1, &info), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: could not create target file: no-dir/x.upk\n");

    // Lists the whole directory rather than testing for the targets alone, so a leftover temporary
    // file under any name is caught too. Iteration order is unspecified, hence the sort.
    std::vector<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(".")) {
        left.push_back(e.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"adir", "kept.upk", "sub_twenty", "ten"}));
}

TEST_F(PackagesWriter, SizeLimit)
{
    // A sparse file just over the limit is refused before its bytes are copied.
    int fd = open("huge", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // "huge" alone is exactly kMaxArchiveSize long; the 10 bytes of "ten" and the archive's own
    // header and index take the total past it.
    ASSERT_EQ(ftruncate(fd, off_t(kMaxArchiveSize)), 0);
    close(fd);
    ProductInfo info = info_of("release", "1");
    const char *files[] = {"ten", "huge"};
    testing::internal::CaptureStderr();
    EXPECT_EQ(archive_create("big.upk", files, 2, &info), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("524288000"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists("big.upk"));
}

class PackagesRefresh : public PackagesWriter
{
  protected:
    // Folds status and message into one string: "ok" on success, otherwise what was printed to
    // stderr. A silent failure gives an empty string, which still differs from "ok".
    std::string refresh_error(const char *path, const char *channel, const char *version)
    {
        ProductInfo info = info_of(channel, version);
        testing::internal::CaptureStderr();
        int rv = archive_refresh_product_info(path, &info);
        std::string err = testing::internal::GetCapturedStderr();
        return rv == 0 ? "ok" : err;
    }

    std::string loaded(const char *path)
    {
        ProductInfo info{};
        if (archive_load_product_info_file(path, &info) != 0) {
            return "<none>";
        }
        // Copies both strings out before the info that holds them is freed.
        std::string out = std::string(info.channel_id) + "/" + info.product_version;
        product_info_free(&info);
        return out;
    }
};

TEST_F(PackagesRefresh, ReplacesBlockInPlace)
{
    const char *files[] = {"ten", "sub_twenty"};
    ProductInfo info = info_of("release", "3.0");
    ASSERT_EQ(archive_create("a.upk", files, 2, &info), 0);
    std::string before = read_file("a.upk");
    EXPECT_EQ(refresh_error("a.upk", "nightly", "3.1a1"), "ok");
    EXPECT_EQ(loaded("a.upk"), "nightly/3.1a1");
    std::string after = read_file("a.upk");
    ASSERT_EQ(after.size(), before.size());
    // Bytes 24 to 127 are the product block. The header before it and the contents and index after
    // it must stay identical, so stored offsets remain valid.
    EXPECT_EQ(after.substr(0, 24), before.substr(0, 24));
    EXPECT_EQ(after.substr(128), before.substr(128));

    // An over-long string changes nothing.
    EXPECT_NE(refresh_error("a.upk", std::string(64, 'x').c_str(), "1"), "ok");
    EXPECT_EQ(read_file("a.upk"), after);
}

TEST_F(PackagesRefresh, BlockAfterAnotherBlock)
{
    upk_bytes::Layout layout;
    layout.is_signed = true;
    // Identifier 9 comes first, so the refresh has to step over that block by its length to reach
    // the product block with identifier 1. Setting is_signed in this layout doesn't make it
    // refuse, unlike the archive signed with a key in Refusals.
    layout.blocks = {{9, "something else"}, {1, upk_bytes::product_info_data("old", "1.0")}};
    upk_bytes::Item item;
    item.name = "f";
    item.stored = "data";
    write_file("b.upk", upk_bytes::build_archive({item}, layout));
    EXPECT_EQ(refresh_error("b.upk", "new", "2.0"), "ok");
    EXPECT_EQ(loaded("b.upk"), "new/2.0");
}

TEST_F(PackagesRefresh, Refusals)
{
    upk_bytes::Item item;
    item.name = "f";
    item.stored = "data";

    // Signed with one key: refused.
    const char *files[] = {"ten"};
    ProductInfo info = info_of("release", "3.0");
    ASSERT_EQ(archive_create("u.upk", files, 1, &info), 0);
    std::string reason;
    ASSERT_EQ(generate_key_pair("k.sec", "k.pub", &reason), 0) << reason;
    SecretKey key;
    ASSERT_EQ(load_secret_key("k.sec", &key, &reason), 0) << reason;
    ASSERT_EQ(archive_sign("u.upk", "s.upk", &key, 1, &reason), 0) << reason;
    std::string signed_before = read_file("s.upk");
    EXPECT_EQ(refresh_error("s.upk", "x", "1"), "ERROR: Cannot refresh a signed UPK\n");
    EXPECT_EQ(read_file("s.upk"), signed_before);

    // Plain layout: no block.
    write_file("p.upk", upk_bytes::build_archive({item}));
    EXPECT_EQ(refresh_error("p.upk", "x", "1"),
              "ERROR: Could not refresh because block does not exist\n");

    // Blocks, but none with identifier 1.
    upk_bytes::Layout other;
    other.is_signed = true;
    other.blocks = {{5, "zzz"}};
    write_file("o.upk", upk_bytes::build_archive({item}, other));
    EXPECT_EQ(refresh_error("o.upk", "x", "1"),
              "ERROR: Could not refresh because block does not exist\n");

    // A product block of another length is not overwritten.
    upk_bytes::Layout short_block;
    short_block.is_signed = true;
    // The refresh replaces the block in place, so writing a full 104-byte block over a shorter one
    // would run into the bytes behind it.
    short_block.blocks = {{1, upk_bytes::product_info_data("c", "1", 40)}};
    std::string short_bytes = upk_bytes::build_archive({item}, short_block);
    write_file("short.upk", short_bytes);
    std::string err = refresh_error("short.upk", "x", "1");
    EXPECT_NE(err.find("not refreshed"), std::string::npos) << err;
    EXPECT_EQ(read_file("short.upk"), short_bytes);

    // A block shorter than its own header would loop; it is refused.
    std::string looping = upk_bytes::build_archive({item}, other);
    // Offset 24 holds the length of the first block. That block has identifier 5, so the search
    // must move past it, and a length of 0 would leave it at the same place.
    looping.replace(24, 4, upk_bytes::be32(0));
    write_file("loop.upk", looping);
    EXPECT_EQ(refresh_error("loop.upk", "x", "1"), "ERROR: Could not seek past current block.\n");

    EXPECT_EQ(refresh_error("missing.upk", "x", "1"), "ERROR: Could not obtain UPK information.\n");
}

} // namespace
