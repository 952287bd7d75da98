/*
 * Signs update archives with freshly made keys and checks which keys, byte changes and layouts the
 * verifier accepts. Archives come from the real writer or are assembled byte by byte, are signed
 * through archive_sign or by hand, and are then verified from a file on disk. Signing by hand
 * gives a valid signature to layouts that the refusal must come from, so that a bad signature is
 * not the cause. The literal offsets follow the signed layout: signature entries start at byte 20,
 * each with a 4-byte algorithm, a 4-byte length and the signature, so the first signature fills
 * bytes 28 to 91.
 */
#include "archive/product_info.h"
#include "archive/reader.h"
#include "archive/signature.h"
#include "archive/writer.h"
#include "byte_order.h"
#include "test_environment.h"
#include "test_support/upk_bytes.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

using core_test::TempDir;
using upk_bytes::read_file;
using upk_bytes::write_file;

namespace
{

// Gives each test three key pairs in its own temporary directory. secret[i] and pub_keys[i] belong
// together, and the tests rely on that pairing.
class PackagesSignature : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // sodium_init returns 1 when the library is already initialised, as it is from the second
        // test on, so only a negative result is a failure. It has to come before the keys are
        // made.
        ASSERT_GE(sodium_init(), 0);
        for (int i = 0; i < 3; i++) {
            std::string sec = dir / ("k" + std::to_string(i) + ".sec");
            std::string pub = dir / ("k" + std::to_string(i) + ".pub");
            std::string reason;
            ASSERT_EQ(generate_key_pair(sec.c_str(), pub.c_str(), &reason), 0) << reason;
            SecretKey sk;
            ASSERT_EQ(load_secret_key(sec.c_str(), &sk, &reason), 0) << reason;
            std::vector<PublicKey> pk;
            ASSERT_EQ(load_public_keys(pub.c_str(), &pk, &reason), 0) << reason;
            ASSERT_EQ(pk.size(), 1u);
            secret.push_back(sk);
            pub_keys.push_back(pk[0]);
        }
    }

    // An unsigned archive from the writer with a few items.
    std::string make_unsigned(const std::string &name, size_t payload)
    {
        std::string a = dir / "a", b = dir / "sub-b";
        // The first item is payload + 4 bytes long, which the offset check in
        // RoundTripOneAndSeveralKeys counts on: 3000 gives 3004.
        write_file(a, std::string(payload, 'A') + "tail");
        write_file(b, "second item");
        std::string path = dir / name;
        const char *files[] = {a.c_str(), b.c_str()};
        ProductInfo info{const_cast<char *>("release"), const_cast<char *>("2.0")};
        EXPECT_EQ(archive_create(path.c_str(), files, 2, &info), 0);
        return path;
    }

    // The output path depends only on the input path, so signing the same input again replaces the
    // earlier result. Check or read one signed archive before making the next.
    std::string sign(const std::string &in, std::vector<SecretKey> keys)
    {
        std::string out = in + ".signed";
        std::string reason;
        EXPECT_EQ(archive_sign(in.c_str(), out.c_str(), keys.data(), keys.size(), &reason), 0)
            << reason;
        return out;
    }

    // The reason is handed back whatever the result, and only when the caller asks for it.
    bool verifies(const std::string &path, std::vector<PublicKey> keys, std::string *why = nullptr)
    {
        std::string reason;
        int rv = archive_verify_signatures_file(path.c_str(), keys.data(), keys.size(), &reason);
        if (why) {
            *why = reason;
        }
        return rv == 0;
    }

    // Each call overwrites the same file, so the loops over many positions leave one archive
    // behind, not hundreds.
    bool bytes_verify(const std::string &bytes, const std::vector<PublicKey> &keys)
    {
        std::string path = dir / "mutated.upk";
        write_file(path, bytes);
        return verifies(path, keys);
    }

    TempDir dir;
    std::vector<SecretKey> secret;
    std::vector<PublicKey> pub_keys;
};

TEST_F(PackagesSignature, KeyFiles)
{
    struct stat st;
    ASSERT_EQ(stat((dir / "k0.sec").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string reason;
    // An existing secret key must not be overwritten. The refusal also has to come before the
    // public file is written, or a public key without its secret half would remain.
    EXPECT_EQ(generate_key_pair((dir / "k0.sec").c_str(), (dir / "new.pub").c_str(), &reason), -1);
    EXPECT_NE(reason.find("already exists"), std::string::npos) << reason;
    EXPECT_FALSE(std::filesystem::exists(dir / "new.pub"));

    // Hex and base64, comments and blank lines.
    char b64[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, pub_keys[1].bytes, 32, sodium_base64_VARIANT_ORIGINAL);
    // The list gives the second key twice: in full with a CRLF line end, and as its first 43
    // characters. Base64 of 32 bytes has 44 characters, the last being '=' padding, so the short
    // form tests that padding is optional. Duplicates are kept, hence three keys.
    std::string list = "# trusted keys\n\n  " + public_key_hex(pub_keys[0]) + "  # release\n" +
                       b64 + "\r\n" + std::string(b64).substr(0, 43) + "\n";
    write_file(dir / "trusted", list);
    std::vector<PublicKey> keys;
    ASSERT_EQ(load_public_keys((dir / "trusted").c_str(), &keys, &reason), 0) << reason;
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(0, memcmp(keys[0].bytes, pub_keys[0].bytes, 32));
    EXPECT_EQ(0, memcmp(keys[1].bytes, pub_keys[1].bytes, 32));
    EXPECT_EQ(0, memcmp(keys[2].bytes, pub_keys[1].bytes, 32));

    write_file(dir / "bad", "# ok\n" + public_key_hex(pub_keys[0]) + "\nnot-a-key\n");
    EXPECT_EQ(load_public_keys((dir / "bad").c_str(), &keys, &reason), -1);
    EXPECT_NE(reason.find(":3:"), std::string::npos) << reason;
    EXPECT_TRUE(keys.empty());
    // A list with no key in it is an error, not an empty set of trusted keys.
    write_file(dir / "empty", "# nothing\n");
    EXPECT_EQ(load_public_keys((dir / "empty").c_str(), &keys, &reason), -1);

    // A secret key whose public half was altered is refused.
    std::string sec = read_file(dir / "k0.sec");
    // A '0' becomes '1' and any other character becomes '0', so the file is certain to differ from
    // the good one.
    sec[sec.size() - 2] = sec[sec.size() - 2] == '0' ? '1' : '0';
    write_file(dir / "damaged.sec", sec);
    SecretKey sk;
    EXPECT_EQ(load_secret_key((dir / "damaged.sec").c_str(), &sk, &reason), -1);

    // A public key file given as the secret key is refused: its 32 bytes
    // must not pass for a seed that anyone could sign with.
    for (const std::string &pub : {read_file(dir / "k0.pub"), std::string(b64) + "\n"}) {
        write_file(dir / "pub-as.sec", pub);
        EXPECT_EQ(load_secret_key((dir / "pub-as.sec").c_str(), &sk, &reason), -1) << pub;
        EXPECT_NE(reason.find("not a secret key"), std::string::npos) << reason;
    }
}

TEST_F(PackagesSignature, RoundTripOneAndSeveralKeys)
{
    std::string in = make_unsigned("u.upk", 3000);
    std::string one = sign(in, {secret[0]});
    EXPECT_TRUE(verifies(one, {pub_keys[0]}));
    // One match among the trusted keys is enough, and its place in the list does not matter.
    EXPECT_TRUE(verifies(one, {pub_keys[2], pub_keys[0]}));
    std::string why;
    EXPECT_FALSE(verifies(one, {pub_keys[1]}, &why));
    EXPECT_EQ(why, "no signature verifies against the trusted keys");

    // This replaces the file that one names, so from here on both paths hold the archive with
    // three signatures.
    std::string several = sign(in, {secret[0], secret[1], secret[2]});
    for (const PublicKey &k : pub_keys) {
        EXPECT_TRUE(verifies(several, {k}));
    }

    // The signed archive still reads: same items, same product information.
    ArchiveFile *a = archive_open(several.c_str());
    ASSERT_NE(a, nullptr);
    const ArchiveItem *item = archive_find_item(a, (dir / "sub-b").c_str());
    ASSERT_NE(item, nullptr);
    char buf[32] = {};
    EXPECT_EQ(archive_read_item(a, item, 0, buf, sizeof buf), 11);
    EXPECT_STREQ(buf, "second item");
    // The entries are inserted ahead of the contents and each takes 8 + 64 = 72 bytes, so the
    // stored offset must move by 216: 128 + 3004 + 216 = 3348. Without the shift the index would
    // point at the wrong bytes.
    EXPECT_EQ(item->offset, 128u + 3004 + 3 * 72);
    ProductInfo info{};
    ASSERT_EQ(archive_load_product_info(a, &info), 0);
    EXPECT_STREQ(info.channel_id, "release");
    EXPECT_STREQ(info.product_version, "2.0");
    product_info_free(&info);
    archive_close(a);

    std::string bytes = read_file(several);
    auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    // The header's 8-byte size must count the added entries too, so it is compared with the whole
    // signed file.
    EXPECT_EQ(read_be64(p + 8), bytes.size());
    EXPECT_EQ(read_be32(p + 16), 3u);
    EXPECT_EQ(read_be32(p + 20), 1u);  // Ed25519ph
    EXPECT_EQ(read_be32(p + 24), 64u); // its length

    // Signing twice is refused; the unsigned input is not a valid update.
    std::string reason;
    // The refusal must leave no output file. The unsigned input was not altered by signing, so it
    // still reports that it has no signature.
    EXPECT_EQ(archive_sign(one.c_str(), (dir / "again").c_str(), secret.data(), 1, &reason), -1);
    EXPECT_FALSE(std::filesystem::exists(dir / "again"));
    EXPECT_FALSE(verifies(in, {pub_keys[0]}, &why));
    EXPECT_EQ(why, "the archive is not signed");
}

TEST_F(PackagesSignature, PlainArchiveIsSignedInSignedLayout)
{
    upk_bytes::Item item;
    item.name = "x";
    item.stored = "plain bytes";
    std::string plain = dir / "plain.upk";
    // The default layout has no room for signatures, so archive_sign has to convert the archive
    // and move its item. Reading the item back afterwards shows that its offset was adjusted.
    // Before signing, the verifier gives a different reason from the one for an archive in the
    // signed layout without signatures.
    write_file(plain, upk_bytes::build_archive({item}));
    std::string why;
    EXPECT_FALSE(verifies(plain, {pub_keys[0]}, &why));
    EXPECT_EQ(why, "the archive is not in the signed layout");
    std::string out = sign(plain, {secret[0]});
    EXPECT_TRUE(verifies(out, {pub_keys[0]}));
    ArchiveFile *a = archive_open(out.c_str());
    ASSERT_NE(a, nullptr);
    const ArchiveItem *found = archive_find_item(a, "x");
    ASSERT_NE(found, nullptr);
    char buf[16] = {};
    EXPECT_EQ(archive_read_item(a, found, 0, buf, sizeof buf), 11);
    EXPECT_STREQ(buf, "plain bytes");
    archive_close(a);
}

TEST_F(PackagesSignature, EverySingleByteChangeFails)
{
    // Small archive: every position.
    upk_bytes::Item item;
    item.name = "n";
    item.stored = "abc";
    upk_bytes::Layout layout;
    layout.is_signed = true;
    std::string small = dir / "small.upk";
    write_file(small, upk_bytes::build_archive({item}, layout));
    std::string bytes = read_file(sign(small, {secret[0]}));
    // The unchanged bytes must verify first, otherwise the failures expected below would prove
    // nothing.
    ASSERT_TRUE(bytes_verify(bytes, {pub_keys[0]}));
    for (size_t i = 0; i < bytes.size(); i++) {
        std::string mutated = bytes;
        mutated[i] = static_cast<char>(mutated[i] ^ 0x01);
        EXPECT_FALSE(bytes_verify(mutated, {pub_keys[0]})) << "position " << i;
    }

    // With two signatures, a change to one signature's bytes fails that key.
    std::string two = read_file(sign(small, {secret[0], secret[1]}));
    // These are the first and last bytes of each signature. The second entry starts at 92, so its
    // signature fills 100 to 163. Signature bytes are not part of what is signed, so damaging one
    // leaves the other key's signature valid.
    for (size_t i : {static_cast<size_t>(28), static_cast<size_t>(91), static_cast<size_t>(100),
                     static_cast<size_t>(163)}) {
        std::string mutated = two;
        mutated[i] = static_cast<char>(mutated[i] ^ 0x01);
        EXPECT_FALSE(bytes_verify(mutated, {i < 92 ? pub_keys[0] : pub_keys[1]})) << i;
        EXPECT_TRUE(bytes_verify(mutated, {i < 92 ? pub_keys[1] : pub_keys[0]})) << i;
    }

    // Larger archive: a spread of positions in every region.
    std::string big = sign(make_unsigned("big.upk", 200000), {secret[0]});
    bytes = read_file(big);
    // The edges of each header field and of the signature entry. The loops below add steps through
    // the contents and the last 40 bytes, since trying every position of some 200,000 would mean
    // as many verifications.
    std::vector<size_t> positions = {0, 3, 4, 7, 8, 15, 16, 19, 20, 23, 24, 27, 28, 60, 91};
    for (size_t region_start :
         {static_cast<size_t>(92), static_cast<size_t>(200), static_cast<size_t>(300)}) {
        positions.push_back(region_start);
    }
    for (size_t i = 400; i < bytes.size(); i += 9973) {
        positions.push_back(i);
    }
    for (size_t back = 1; back <= 40; back += 3) {
        positions.push_back(bytes.size() - back);
    }
    for (size_t i : positions) {
        std::string mutated = bytes;
        // The top bit is flipped here and the lowest in the small archive, so both ends of a byte
        // are tried.
        mutated[i] = static_cast<char>(mutated[i] ^ 0x80);
        EXPECT_FALSE(bytes_verify(mutated, {pub_keys[0]})) << "position " << i;
    }

    // A byte cut off or added at the end must fail as well, even though every remaining byte is
    // unchanged.
    EXPECT_FALSE(bytes_verify(bytes.substr(0, bytes.size() - 1), {pub_keys[0]}));
    EXPECT_FALSE(bytes_verify(bytes + '\0', {pub_keys[0]}));
    EXPECT_TRUE(bytes_verify(bytes, {pub_keys[0]}));
}

// Signs archive bytes by hand: every byte except the signature bytes.
std::string sign_by_hand(std::string archive, const SecretKey &key, size_t entries)
{
    crypto_sign_state state;
    crypto_sign_init(&state);
    // The first 20 bytes are signed as they stand, including the entry count, so entries cannot be
    // added or dropped unnoticed.
    size_t position = 20;
    crypto_sign_update(&state, reinterpret_cast<const unsigned char *>(archive.data()), 20);
    for (size_t i = 0; i < entries; i++) {
        auto *p = reinterpret_cast<const unsigned char *>(archive.data()) + position;
        // Only the 8 bytes of algorithm and length are fed in; the signature after them is stepped
        // over. The argument entries must equal the archive's real count, or signature bytes would
        // be taken for contents or contents for an entry.
        crypto_sign_update(&state, p, 8);
        position += 8 + read_be32(p + 4);
    }
    crypto_sign_update(&state, reinterpret_cast<const unsigned char *>(archive.data()) + position,
                       archive.size() - position);
    unsigned char sig[64];
    crypto_sign_final_create(&state, sig, nullptr, key.bytes);
    // The result goes into the first entry, at 20 + 8 = 28, which must already have room for 64
    // bytes. Replacing equal lengths moves nothing else.
    archive.replace(28, 64, reinterpret_cast<const char *>(sig), 64);
    return archive;
}

TEST_F(PackagesSignature, AlgorithmAndEntryCount)
{
    upk_bytes::Item item;
    item.name = "n";
    item.stored = "payload";
    upk_bytes::Layout layout;
    layout.is_signed = true;
    layout.signatures = {{1, std::string(64, '\0')}};
    std::string good = sign_by_hand(upk_bytes::build_archive({item}, layout), secret[0], 1);
    EXPECT_TRUE(bytes_verify(good, {pub_keys[0]}));

    // The signature itself is correct for these bytes, so the refusal comes from the algorithm
    // number alone.
    layout.signatures = {{2, std::string(64, '\0')}};
    std::string unknown = sign_by_hand(upk_bytes::build_archive({item}, layout), secret[0], 1);
    EXPECT_FALSE(bytes_verify(unknown, {pub_keys[0]}));

    layout.signatures = {{1, std::string(64, '\0')}};
    // One usable entry and eight of an unknown algorithm make nine. The first signature is valid,
    // so the refusal shows that the limit holds regardless of it.
    for (int i = 0; i < 8; i++) {
        layout.signatures.push_back({2, "x"});
    }
    std::string nine = sign_by_hand(upk_bytes::build_archive({item}, layout), secret[0], 9);
    std::string why;
    write_file(dir / "nine.upk", nine);
    EXPECT_FALSE(verifies(dir / "nine.upk", {pub_keys[0]}, &why));
    EXPECT_EQ(why, "more than 8 signature entries");

    // With eight entries the archive is accepted: entries of an unknown algorithm are passed over,
    // even with a 1-byte signature, as long as one known entry verifies.
    layout.signatures.pop_back();
    std::string eight = sign_by_hand(upk_bytes::build_archive({item}, layout), secret[0], 8);
    EXPECT_TRUE(bytes_verify(eight, {pub_keys[0]}));

    // An entry running into the contents is a broken layout.
    layout.signatures = {{1, std::string(64, '\0')}};
    std::string overlong = upk_bytes::build_archive({item}, layout);
    // Offset 24 is the length of the first entry. At 1000 the entry would end at 1028, beyond the
    // start of the contents.
    overlong.replace(24, 4, upk_bytes::be32(1000));
    write_file(dir / "over.upk", overlong);
    EXPECT_FALSE(verifies(dir / "over.upk", {pub_keys[0]}, &why));
    EXPECT_EQ(why, "a signature entry overlaps the archive's contents");
    // Lengths and offsets near 2^32 do not wrap around into the file.
    overlong.replace(24, 4, upk_bytes::be32(0xFFFFFFFF));
    write_file(dir / "over.upk", overlong);
    EXPECT_FALSE(verifies(dir / "over.upk", {pub_keys[0]}, &why));
    EXPECT_EQ(why, "a signature entry overlaps the archive's contents");
    std::string far_index = upk_bytes::build_archive({item}, layout);
    // Offset 4 holds the index offset. In 32 bits, adding the 4 bytes of the index length to
    // 0xFFFFFFFC would give 0, which looks like a place inside the file.
    far_index.replace(4, 4, upk_bytes::be32(0xFFFFFFFC));
    write_file(dir / "far.upk", far_index);
    EXPECT_FALSE(verifies(dir / "far.upk", {pub_keys[0]}, &why));
    EXPECT_EQ(why, "the index lies outside the file");

    // An index placed inside the signature bytes would escape the signature.
    std::string inside = upk_bytes::build_archive({item}, layout);
    std::string fake_index = upk_bytes::be32(14) + upk_bytes::index_entry(92, 7, 0644, "n");
    // The forged index starts at 32, within the signature bytes 28 to 91, and the header is then
    // pointed at it. This archive is not signed at all, yet the reason names the overlap, so the
    // layout is checked before any signature is.
    inside.replace(32, fake_index.size(), fake_index);
    inside.replace(4, 4, upk_bytes::be32(32));
    write_file(dir / "inside.upk", inside);
    EXPECT_FALSE(verifies(dir / "inside.upk", {pub_keys[0]}, &why));
    EXPECT_EQ(why, "the index overlaps the signature entries");
}

} // namespace
