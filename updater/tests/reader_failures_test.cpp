// Every way the readers of outside input refuse an archive, an item or a
// patch says why in the update log, beside the status it gives.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/product_info.h"
#include "archive/reader.h"
#include "archive/update_archive.h"
#include "archive/writer.h"
#include "byte_order.h"
#include "log.h"
#include "patch/patch.h"
#include "status.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"
#include "test_support/upk_bytes.h"

using test_support::read_file;
using test_support::write_file;
using test_support::upk_bytes::be32;

namespace
{

class ReaderFailures : public ::testing::Test
{
  protected:
    // The log goes to the name "log" in the scratch directory, the same path that Logged reads.
    // Each test therefore starts with its own log file.
    void SetUp() override { ApplyLog::Instance().Open(dir.path().c_str(), "log", nullptr, false); }
    void TearDown() override
    {
        archive.Close();
        ApplyLog::Instance().Close();
    }

    // What was logged since the last call.
    std::string Logged()
    {
        // The log is closed before it is read, so that its text is complete in the file, and
        // reopened for whatever the test does next. A test that checks several reasons from one
        // stretch must keep the returned text, because the next call no longer gives it.
        ApplyLog::Instance().Close();
        std::string text = read_file(dir.file("log"));
        ApplyLog::Instance().Open(dir.path().c_str(), "log", nullptr, false);
        return text;
    }

    // An archive made by the writer, with the items named by their paths.
    std::string MakeArchive(const std::vector<std::pair<std::string, std::string>> &items)
    {
        std::vector<std::string> paths;
        for (const auto &[name, content] : items) {
            // The scratch path is also the item's name in the archive, so tests look items up by
            // dir.file(name), not by the bare name.
            paths.push_back(dir.file(name));
            write_file(paths.back(), content);
        }
        // Pointers are taken only once paths is complete. Taken in the loop above, they could
        // dangle when push_back moves the strings.
        std::vector<const char *> names;
        for (const std::string &p : paths) {
            names.push_back(p.c_str());
        }
        char channel[] = "release", version[] = "1.0";
        ProductInfo info{channel, version};
        std::string path = dir.file("good.upk");
        // EXPECT is used because gtest's ASSERT macros return without a value and so do not
        // compile in a function that returns a string.
        EXPECT_EQ(archive_create(path.c_str(), names.data(), static_cast<int>(names.size()), &info),
                  0);
        return read_file(path);
    }

    test_support::scratch_dir dir{"reader-failures"};
    UpdateArchive archive;
};

// One broken archive: what names the case in a failure message, and reason is a substring that
// must appear in the log.
struct Damage {
    const char *what;
    std::string bytes;
    const char *reason;
};

TEST_F(ReaderFailures, RefusedArchivesSayWhy)
{
    const std::string good = MakeArchive({{"item", "bytes"}});
    const uint32_t indexOffset =
        read_be32(reinterpret_cast<const unsigned char *>(good.data()) + kIndexOffsetField);
    // Overwrites four bytes in a copy of the good archive. The size stays the same, so a case
    // differs from the good archive in that one field.
    auto with = [&](uint32_t at, uint32_t value) {
        std::string bytes = good;
        bytes.replace(at, 4, be32(value));
        return bytes;
    };
    std::string badMagic = good;
    badMagic[3] = '2';
    // Three bytes more in the index than its entries take.
    std::string stray =
        with(indexOffset, static_cast<uint32_t>(good.size() - indexOffset - kIndexLengthSize + 3)) +
        "zzz";
    // The stray case raises the length by 3 and also appends 3 bytes, so the index still fits the
    // file and the refusal comes from its entries. The length 0xFFFFFFF0 is large enough that
    // adding it in 32 bits to an offset of 16 or more would wrap to a small number, which must not
    // pass for an index inside the file.
    const std::vector<Damage> cases = {
        {"short header", good.substr(0, 5), "archive_open: the file is too short for the 8-byte"},
        {"wrong magic", badMagic, "does not begin with \"UPK1\""},
        {"index offset past the end", with(kIndexOffsetField, static_cast<uint32_t>(good.size())),
         "archive_open: cannot read the index length at offset "},
        {"empty index", with(indexOffset, 0), "archive_open: the index is empty"},
        {"index past the end", with(indexOffset, 0xFFFFFFF0u), "runs past the end of the file"},
        {"stray bytes after the entries", stray,
         "archive_open: the last 3 bytes of the index are too short for an entry"},
    };
    for (const Damage &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir.file("bad.upk"), c.bytes);
        EXPECT_EQ(archive.Open(dir.file("bad.upk").c_str()), READ_ERROR);
        // The log is taken once per case, so a reason logged for one case cannot satisfy a later
        // one.
        EXPECT_NE(Logged().find(c.reason), std::string::npos) << c.reason;
    }
    EXPECT_EQ(archive.Open(dir.file("missing.upk").c_str()), READ_ERROR);
    EXPECT_NE(Logged().find("UpdateArchive: cannot open " + dir.file("missing.upk") +
                            ", err: " + std::to_string(ENOENT) + "\n"),
              std::string::npos);
}

TEST_F(ReaderFailures, RefusedLayoutsAndProductInformationSayWhy)
{
    const std::string good = MakeArchive({{"item", "bytes"}});
    // Nine is one more than the 8 entries allowed. The first read asks only whether there are
    // signatures and succeeds. The second asks about the blocks, which lie behind the entries, so
    // it has to use the count and fails.
    write_file(dir.file("bad.upk"), std::string(good).replace(kSignatureCountOffset, 4, be32(9)));
    int hasSignatures = 0;
    EXPECT_EQ(archive_read_layout_file(dir.file("bad.upk").c_str(), &hasSignatures, nullptr,
                                       nullptr, nullptr, nullptr),
              0)
        << "the count is looked at only on the way to the blocks";
    int hasBlocks = 0;
    EXPECT_EQ(archive_read_layout_file(dir.file("bad.upk").c_str(), nullptr, nullptr, &hasBlocks,
                                       nullptr, nullptr),
              -1);
    EXPECT_NE(Logged().find("archive_read_layout: 9 signature entries, more than 8\n"),
              std::string::npos);

    // The product information block right after the block count, made one
    // byte longer than its data may be.
    const uint32_t block = kSignedHeaderSize + kCountFieldSize;
    // The writer's archive has no signature entries, so the block count directly follows the
    // header and the block follows that. The length becomes 96 + 1 = 97.
    write_file(dir.file("bad.upk"),
               std::string(good).replace(block, 4, be32(kProductInfoBlockSize + 1)));
    ProductInfo info{};
    EXPECT_EQ(archive_load_product_info_file(dir.file("bad.upk").c_str(), &info), -1);
    EXPECT_NE(Logged().find("the product information holds 97 bytes, not 1 to 96\n"),
              std::string::npos);
}

TEST_F(ReaderFailures, ItemsThatCannotBeExtractedSayWhy)
{
    MakeArchive({{"plain", "not compressed"}, {"empty", ""}});
    ASSERT_EQ(archive.Open(dir.file("good.upk").c_str()), OK);
    const std::string out = dir.file("out");
    EXPECT_EQ(archive.ExtractToPath(dir.file("plain").c_str(), out.c_str()), DECOMPRESS_ERROR);
    EXPECT_EQ(archive.ExtractToPath(dir.file("empty").c_str(), out.c_str()), EMPTY_ERROR);
    EXPECT_EQ(archive.ExtractToPath("absent", out.c_str()), READ_ERROR);
    // The item "plain" would also fail to decompress, yet the status is WRITE_ERROR: the output
    // file is created before the stored bytes are judged.
    EXPECT_EQ(archive.ExtractToPath(dir.file("plain").c_str(), dir.file("no/dir/out").c_str()),
              WRITE_ERROR);
    const std::string log = Logged();
    // The elements of a braced list in a range-for must share one type, hence the explicit
    // std::string around the one plain literal.
    for (const std::string &reason : {
             "UpdateArchive: cannot extract " + dir.file("plain") +
                 ": its stored bytes are not one whole bzip2 stream\n",
             "UpdateArchive: cannot extract " + dir.file("empty") + ": it is stored in 0 bytes\n",
             std::string("UpdateArchive: the archive holds no item absent\n"),
             "UpdateArchive: cannot create " + dir.file("no/dir/out") +
                 ", err: " + std::to_string(ENOENT) + "\n",
         }) {
        EXPECT_NE(log.find(reason), std::string::npos) << reason << "in:\n" << log;
    }
}

TEST_F(ReaderFailures, RefusedPatchesSayWhy)
{
    const std::string source = "abcd";
    // One triple that adds 5 bytes to a source of 4.
    auto patch = [&](const std::string &magic, uint32_t x, const std::string &tail) {
        // The header is 8 bytes of magic and six 4-byte numbers, 32 in all. The triple takes 12
        // and the added bytes 5, so a patch without a tail has 49 bytes and one with "!" has 50.
        return magic + be32(static_cast<uint32_t>(source.size())) + be32(0) + be32(5) +
               be32(kPatchTripleSize) + be32(5) + be32(0) + be32(x) + be32(0) + be32(0) +
               std::string(5, '\0') + tail;
    };
    const struct {
        const char *what;
        std::string bytes;
        int status;
        const char *reason;
    } cases[] = {
        {"short header", "UPDIFF10", READ_ERROR, "shorter than its 32-byte header"},
        {"wrong magic", patch("UPDIFF11", 4, ""), INVALID_PATCH_ERROR, "not an UPDIFF10 patch"},
        {"one byte too many", patch("UPDIFF10", 4, "!"), INVALID_PATCH_ERROR,
         "the header and blocks (49 bytes) are not the patch's 50 bytes"},
        {"x past the source", patch("UPDIFF10", 5, ""), INVALID_PATCH_ERROR,
         "apply_patch: control triple 1 adds past the end of the source\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(dir.file("p"), c.bytes);
        FILE *file = std::fopen(dir.file("p").c_str(), "rb");
        ASSERT_NE(file, nullptr);
        PatchHeader header;
        int rv = read_patch_header(file, &header);
        // The last case has a consistent header, so it passes read_patch_header and is refused by
        // apply_patch: x = 5 reaches past the 4 source bytes. The header is used only after a
        // successful read, which is what fills it.
        if (rv == OK) {
            FILE *out = std::fopen(dir.file("out").c_str(), "wb");
            rv = apply_patch(&header, file, reinterpret_cast<const unsigned char *>(source.data()),
                             out);
            std::fclose(out);
        }
        std::fclose(file);
        EXPECT_EQ(rv, c.status);
        EXPECT_NE(Logged().find(c.reason), std::string::npos) << c.reason;
    }
}

// A failure is logged and then its errno looked at: the log leaves errno alone.
TEST_F(ReaderFailures, LoggingKeepsErrno)
{
    // EMLINK is a value that writing a log line has no reason to set, so both a reset to 0 and an
    // overwritten errno would show.
    errno = EMLINK;
    LOG("a line\n");
    EXPECT_EQ(errno, EMLINK);
}

} // namespace
