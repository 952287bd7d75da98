/*
 * Drives upk through its command line and compares exit status, output and error text with fixed
 * expectations. Malformed command lines are expected to end with status 2, well-formed commands
 * that fail with status 1. Within a test the steps build on each other: an archive is created
 * first, then listed, extracted, refreshed or signed, and an ASSERT stops the test where later
 * steps would have nothing to work on. The diff test also goes past the command line and applies
 * the patch with the library functions.
 */
#include "upk_runner.h"

#include "patch/patch.h"
#include "status.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>

#include <random>

using upk_test::read_file;
using upk_test::run_upk;
using upk_test::write_text;

namespace
{

// GoogleTest constructs this fixture anew for each test, so no test sees the files another one
// left in its scratch directory.
class UpkCli : public ::testing::Test
{
  protected:
    upk_test::Result upk(const std::vector<std::string> &args) { return run_upk(args); }
    test_support::scratch_dir dir{"upk-cli"};
};

TEST_F(UpkCli, UsageAndArgumentErrors)
{
    // The archives and keys named under the scratch directory are not created first, so these
    // answers must come from checking the arguments, not from opening files. The two length cases
    // sit one past the limit: 64 characters for a channel of at most 63, and 32 for a version of
    // at most 31.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_part;
    } cases[] = {
        {{}, 2, "Usage: upk COMMAND"},
        {{"frobnicate"}, 2, "unknown command: frobnicate"},
        {{"list"}, 2, "wrong number of arguments for list\nUsage: upk list ARCHIVE\n"},
        {{"create", "x.upk", "--channel"}, 2, "--channel needs a value"},
        {{"create", "x.upk", "f"}, 2, "--channel and --version are both needed"},
        {{"create", "x.upk", "--channel", std::string(64, 'c'), "--version", "1", "f"},
         2,
         "longer than 63"},
        {{"make-update", "--from", "a", "--to", "b", "--out", "c", "--channel", "x"},
         2,
         "--channel and --version are both needed"},
        {{"make-update", "--from", "a", "--to", "b", "--out", "c", "--channel", "x", "--version",
          std::string(32, 'v')},
         2,
         "longer than 31"},
        {{"make-update", "--from", "a", "--to", "b", "--out", "c", "--threads", "0"},
         2,
         "--threads takes a number from 1 to 1024"},
        {{"make-update", "--from", "a", "--to", "b"}, 2, "make-update needs --from"},
        {{"list", "--bogus", "a"}, 2, "unknown option for list: --bogus"},
        {{"verify", dir / "a.upk"}, 2, "no public key file given"},
        {{"sign", dir / "a", dir / "b"}, 2, "no secret key given"},
        {{"check", dir / "a.upk"}, 2, "--installed V is needed"},
        {{"refresh", dir / "a.upk", "--channel", "c"}, 2, "--channel and --version"},
    };
    for (const Case &c : cases) {
        upk_test::Result r = upk(c.args);
        EXPECT_EQ(r.status, c.status) << c.err_part;
        // Only a part of the message is compared, so its wording around that part may change; a
        // failure prints the whole text.
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
    upk_test::Result help = upk({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("upk make-update"), std::string::npos);
    // Every command has its own help, wherever --help stands.
    for (const char *verb :
         {"create", "list", "info", "manifest", "extract", "refresh", "check", "check-tree",
          "keygen", "sign", "verify", "diff", "patch", "make-update"}) {
        // Three spellings for each of the 14 commands make 42 calls. The last one carries a stray
        // operand x, so a request for help must win over the check of the number of arguments.
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{verb, "--help"}, {"help", verb}, {verb, "x", "-h"}}) {
            help = upk(args);
            EXPECT_EQ(help.status, 0) << verb;
            // Searching backwards from position 0 can match only at the start of the output. The
            // space after the command matters: without it, the help of check-tree would also pass
            // for check.
            EXPECT_EQ(help.out.rfind(std::string("Usage: upk ") + verb + " ", 0), 0u) << help.out;
            // The longest expected prefix, for make-update, has 23 characters, so 80 asks for help
            // text beyond the name of the command.
            EXPECT_GT(help.out.size(), 80u) << verb;
        }
    }
    help = upk({"make-update", "--help"});
    for (const char *option : {"--exclude", "--dereference", "--plan", "--threads", "--key"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    upk_test::Result version = upk({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("upk ", 0), 0u) << version.out;
}

TEST_F(UpkCli, CreateListInfoExtractRefreshCheck)
{
    // The script is 20 bytes, 10 for each of its lines, and README is 8; the listing below depends
    // on these sizes and on the mode 0755.
    write_text(dir / "tree/bin/tool", "#!/bin/sh\necho tool\n", 0755);
    write_text(dir / "tree/README", "read me\n");
    std::string archive = dir / "a.upk";
    upk_test::Result r = upk(
        {"create", archive, "--channel", "release", "--version", "3.0", "-C", dir / "tree", "."});
    ASSERT_EQ(r.status, 0) << r.err;

    r = upk({"list", archive});
    EXPECT_EQ(r.status, 0);
    // Names are listed without the leading "./" that packing "." might suggest, and README comes
    // before bin/tool, as upper case sorts first in byte order.
    EXPECT_EQ(r.out, "0644          8 README\n0755         20 bin/tool\n");

    r = upk({"info", archive});
    EXPECT_EQ(r.status, 0);
    for (const char *line : {"Layout: signed layout, but not signed (upk sign)\n",
                             "Signatures: none\n", "Channel: release\n", "Version: 3.0\n",
                             "Items: 2\n", "(product information), 104 bytes"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << " in\n" << r.out;
    }

    r = upk({"extract", archive, dir / "raw"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "raw/bin/tool"), "#!/bin/sh\necho tool\n");

    // The archive is version 3.0 on channel release. It is accepted over 2.9, with a space allowed
    // after the comma in the channel list. It is refused for beta alone, and also for 3.0.1, where
    // no channel list is given and the version decides. The specific code, 22 or 23, stands in the
    // output, while the exit status is just 1.
    struct CheckCase {
        std::vector<std::string> extra;
        int status;
        std::string out;
    } checks[] = {
        {{"--channels", "release, beta", "--installed", "2.9"}, 0, "0 accepted\n"},
        {{"--channels", "beta", "--installed", "2.9"},
         1,
         "22 the archive's channel is not accepted\n"},
        {{"--installed", "3.0.1"},
         1,
         "23 the archive's version is older than the installed version\n"},
    };
    for (const CheckCase &c : checks) {
        std::vector<std::string> args = {"check", archive};
        // The varying options go after the archive name, so this also relies on options being
        // accepted behind an operand.
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        r = upk(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
    }

    // The refresh works on the archive itself, so the next check reads the new values: channel
    // beta, and 3.1 against an installed 3.0. With the old values both conditions could not hold.
    r = upk({"refresh", archive, "--channel", "beta", "--version", "3.1"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = upk({"check", archive, "--channels", "beta", "--installed", "3.0"});
    EXPECT_EQ(r.out, "0 accepted\n");

    // Items that are not bzip2 streams cannot be decompressed.
    r = upk({"extract", archive, dir / "dec", "--decompress"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot be decompressed"), std::string::npos) << r.err;

    // The command line is well formed, so refusing an absolute path counts as a failed operation
    // with status 1, not as a usage error.
    r = upk({"create", dir / "b.upk", "--channel", "r", "--version", "1", "/etc/hostname"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("absolute path"), std::string::npos) << r.err;
}

TEST_F(UpkCli, CreateInsideTheTreeLeavesOutItsOwnOutput)
{
    write_text(dir / "tree/f", "content\n");
    std::filesystem::create_directory_symlink(dir / "tree", dir / "via-link");
    // Run twice, naming the output differently each time: the archive left
    // by the first run is not packed into the second.
    for (const std::string &out : {dir / "tree/self.upk", dir / "via-link/./self.upk"}) {
        upk_test::Result r =
            upk({"create", out, "--channel", "c", "--version", "1", "-C", dir / "via-link", "."});
        ASSERT_EQ(r.status, 0) << r.err;
        // The listing reads the archive through tree/ in both rounds, although the second round
        // writes it through the link; both names reach the same file.
        r = upk({"list", dir / "tree/self.upk"});
        EXPECT_EQ(r.out, "0644          8 f\n");
    }
}

TEST_F(UpkCli, KeygenSignVerify)
{
    write_text(dir / "payload", std::string(5000, 'p'));
    std::string unsigned_archive = dir / "u.upk", signed_archive = dir / "s.upk";
    ASSERT_EQ(upk({"create", unsigned_archive, "--channel", "c", "--version", "1", "-C", dir.path(),
                   "payload"})
                  .status,
              0);
    upk_test::Result r = upk({"keygen", dir / "one.sec", dir / "one.pub"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The output is the key as 64 characters and a newline, then "fingerprint " with 12
    // characters, 16 for the value and a newline: 65 + 29 = 94. The substr offsets below rest on
    // this layout, so a different size ends the test here.
    ASSERT_EQ(r.out.size(), 65u + 29u) << r.out;
    std::string fingerprint = r.out.substr(65 + 12, 16);
    EXPECT_EQ(r.out.substr(64, 13), "\nfingerprint ");
    ASSERT_EQ(upk({"keygen", dir / "two.sec", dir / "two.pub"}).status, 0);
    // The public file is new and only the secret file exists, which must be enough to refuse. The
    // existing secret key has to survive, as it signs below and its signature must match one.pub.
    r = upk({"keygen", dir / "one.sec", dir / "three.pub"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("already exists"), std::string::npos);

    r = upk({"verify", "--keys", dir / "one.pub", unsigned_archive});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("not signed"), std::string::npos) << r.err;

    r = upk({"sign", "--key", dir / "one.sec", "--key", dir / "two.sec", unsigned_archive,
             signed_archive});
    ASSERT_EQ(r.status, 0) << r.err;
    // The keys are given in the opposite order to signing, and the message is expected to name
    // two.pub, the first one given here.
    r = upk({"verify", "--keys", dir / "two.pub", "--keys", dir / "one.pub", signed_archive});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("verified with key"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("(" + (dir / "two.pub") + ")"), std::string::npos) << r.out;
    // One matching key is enough for an archive with two signatures, and the fingerprint printed
    // must be the one keygen reported.
    r = upk({"verify", "--keys", dir / "one.pub", signed_archive});
    EXPECT_EQ(r.out, signed_archive + ": signature verified with key " + fingerprint + " (" +
                         (dir / "one.pub") + ")\n");
    r = upk({"info", signed_archive});
    EXPECT_NE(r.out.find("Signatures: 2\n  signature 1: Ed25519ph (1), 64 bytes"),
              std::string::npos)
        << r.out;

    r = upk({"refresh", signed_archive, "--channel", "x", "--version", "2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "upk: " + signed_archive +
                         ": signed, and its signatures cover the product information; refresh "
                         "the unsigned archive, then sign it again\n");

    // This key pair is well formed but took no part in the signing, so the failure has to come
    // from the signatures and not from an unreadable key file.
    ASSERT_EQ(upk({"keygen", dir / "stranger.sec", dir / "stranger.pub"}).status, 0);
    r = upk({"verify", "--keys", dir / "stranger.pub", signed_archive});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no signature verifies"), std::string::npos) << r.err;

    std::string bytes = read_file(signed_archive);
    // Flipping one bit in the middle keeps the file's length and leaves every other byte as it
    // was, so verify has to notice a single changed byte.
    bytes[bytes.size() / 2] ^= 1;
    write_text(dir / "tampered.upk", bytes);
    EXPECT_EQ(upk({"verify", "--keys", dir / "one.pub", dir / "tampered.upk"}).status, 1);
}

TEST_F(UpkCli, ExtractReplacesALinkInsteadOfFollowingIt)
{
    write_text(dir / "tree/a.txt", "item a\n");
    write_text(dir / "tree/sub/b.txt", "item b\n");
    ASSERT_EQ(
        upk({"create", dir / "s.upk", "--channel", "c", "--version", "1", "-C", dir / "tree", "."})
            .status,
        0);
    for (const char *flag : {"", "--decompress"}) {
        SCOPED_TRACE(flag);
        // Each pass extracts into its own directory, xs and then xs--decompress; in a shared one
        // the second symlink could not be created, since a.txt would already exist.
        std::string xs = dir / (std::string("xs") + flag);
        write_text(dir / "victim", "must stay\n");
        std::filesystem::create_directories(xs);
        // The link text is resolved from the directory that holds the link, so "../victim" in xs
        // means the victim file beside xs. Writing through the link would overwrite that file.
        std::filesystem::create_symlink("../victim", xs + "/a.txt");
        std::vector<std::string> args = {"extract", dir / "s.upk", xs};
        if (*flag) {
            args.push_back(flag);
        }
        upk_test::Result r = upk(args);
        // The raw items are no bzip2 streams; the link is replaced either way.
        EXPECT_EQ(r.status, *flag ? 1 : 0) << r.err;
        EXPECT_EQ(read_file(dir / "victim"), "must stay\n");
        // symlink_status looks at the entry itself. Plain status would follow a link that was
        // still there and report the regular victim file, hiding the failure.
        EXPECT_TRUE(
            std::filesystem::is_regular_file(std::filesystem::symlink_status(xs + "/a.txt")));
        if (!*flag) {
            EXPECT_EQ(read_file(xs + "/a.txt"), "item a\n");
        }
    }
    // A link where an item's directory belongs is not followed either.
    std::filesystem::create_directories(dir / "elsewhere");
    std::filesystem::create_directories(dir / "xd");
    std::filesystem::create_directory_symlink("../elsewhere", dir / "xd/sub");
    upk_test::Result r = upk({"extract", dir / "s.upk", dir / "xd"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "upk: " + (dir / "xd/sub") +
                         ": not a directory but in the way of sub/b.txt (not followed)\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
}

TEST_F(UpkCli, DiffRoundTrip)
{
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string old_data(40000, '\0');
    for (char &c : old_data) {
        c = static_cast<char>(rng());
    }
    // 100 old bytes at offset 10000 give way to 13 new ones, so the new file has 10000 + 13 +
    // 29900 = 39913 bytes. Everything behind the change moves down by 87 bytes, and the patch has
    // to find it again at a shifted position.
    std::string new_data = old_data.substr(0, 10000) + "inserted text" + old_data.substr(10100);
    write_text(dir / "old", old_data);
    write_text(dir / "new", new_data);
    upk_test::Result r = upk({"diff", dir / "old", dir / "new", dir / "p"});
    ASSERT_EQ(r.status, 0) << r.err;

    FILE *patch = fopen((dir / "p").c_str(), "rb");
    FILE *out = fopen((dir / "result").c_str(), "wb");
    PatchHeader header;
    // The header is read first because both calls share one stream: apply_patch continues where
    // the header ends.
    ASSERT_EQ(read_patch_header(patch, &header), OK);
    EXPECT_EQ(
        apply_patch(&header, patch, reinterpret_cast<const unsigned char *>(old_data.data()), out),
        OK);
    fclose(patch);
    // Closing the stream writes out what stdio still buffers; reading the result before this could
    // find a short file.
    fclose(out);
    EXPECT_EQ(read_file(dir / "result"), new_data);

    r = upk({"diff", dir / "missing", dir / "new", dir / "p2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing"), std::string::npos);
}

} // namespace
