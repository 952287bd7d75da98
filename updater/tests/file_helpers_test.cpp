/*
 * Checks the updater's helpers for parsing manifest fields, changing file modes, and removing,
 * renaming, backing up and copying files, each against a real temporary directory. The parsing
 * tests are driven by tables and hand the helper a writable copy of a line plus a cursor that it
 * advances. The file tests build a small tree below a work directory, call one helper, then
 * compare its status, the resulting tree and the captured log, often down to the last character.
 * Cases that depend on a permission being refused run as nobody, because root passes ordinary
 * permission checks, so the suite expects to be started by root.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "backups.h"
#include "file_ops.h"
#include "file_tree.h"
#include "manifest_fields.h"
#include "status.h"
#include "test_environment.h"

using core_test::exists;
using core_test::FullTmpfs;
using core_test::LogCapture;
using core_test::mode_of;
using core_test::run_as_nobody;
using core_test::TempDir;
using upk_bytes::read_file;
using upk_bytes::write_file;

namespace
{

struct TokenCase {
    const char *text;
    const char *delimiters;
    const char *token; // null: none
    const char *rest;  // null: the cursor becomes null
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to print the parameter.
// The brackets keep blank or empty inputs visible in the output.
void PrintTo(const TokenCase &c, std::ostream *os)
{
    *os << '[' << c.text << ']';
}

class NextTokenTest : public ::testing::TestWithParam<TokenCase>
{
};

TEST_P(NextTokenTest, SplitsInPlace)
{
    const TokenCase &c = GetParam();
    // Tokens are cut out of the text in place, so each case works on its own writable copy and
    // never on the string literal.
    std::string text = c.text;
    char *cursor = text.data();
    char *token = next_token(c.delimiters, &cursor);
    if (c.token) {
        ASSERT_NE(token, nullptr);
        EXPECT_STREQ(token, c.token);
        // The token must lie inside the caller's buffer, so there is nothing to free and it lives
        // only as long as text. The upper bound is strict because a token holds at least one
        // character.
        EXPECT_GE(token, text.data());
        EXPECT_LT(token, text.data() + text.size());
    } else {
        EXPECT_EQ(token, nullptr);
    }
    // Checked apart from the token, as the two vary independently: "add" gives a token and a null
    // cursor, while three blanks give no token and a cursor on the empty end.
    if (c.rest) {
        ASSERT_NE(cursor, nullptr);
        EXPECT_STREQ(cursor, c.rest);
    } else {
        EXPECT_EQ(cursor, nullptr);
    }
}

// In the last case the \r ends line1 and is consumed, leaving \n\r\nline2. The next call would
// skip those three characters as one leading run, so CRLF endings and empty lines need no special
// handling.
INSTANTIATE_TEST_SUITE_P(
    Cases, NextTokenTest,
    ::testing::Values(
        // Only one delimiter is consumed after a token.
        TokenCase{"add  x", " \t", "add", " x"}, TokenCase{"add\t x", " \t", "add", " x"},
        // A run of delimiters before a token is skipped as a whole.
        TokenCase{" \t add x", " \t", "add", "x"}, TokenCase{"add", " \t", "add", nullptr},
        TokenCase{"\"a\"", "\"", "a", ""}, TokenCase{"\"\"", "\"", nullptr, ""},
        TokenCase{"   ", " ", nullptr, ""}, TokenCase{"", " ", nullptr, ""},
        TokenCase{"\"a/b\" \"c\"", "\"", "a/b", " \"c\""},
        TokenCase{"line1\r\n\r\nline2", "\r\n", "line1", "\n\r\nline2"}));

// A cursor becomes null once a token has run to the end of the text. Passing it in again must be
// harmless, so that a caller can keep asking for tokens without testing the cursor first.
TEST(NextToken, NullCursorGivesNone)
{
    char *cursor = nullptr;
    EXPECT_EQ(next_token(" ", &cursor), nullptr);
    EXPECT_EQ(cursor, nullptr);
}

// With the quote as delimiter, the blank between two quoted fields comes back as a token of its
// own, so a caller must take and drop it to reach the second field. After the last closing quote
// the cursor stands on the empty end, not on null, and one more call yields nothing.
TEST(NextToken, WalksAFieldLine)
{
    std::string text = "\"cond\" \"dir/file\"";
    char *cursor = text.data();
    EXPECT_STREQ(next_token("\"", &cursor), "cond");
    EXPECT_STREQ(next_token("\"", &cursor), " ");
    EXPECT_STREQ(next_token("\"", &cursor), "dir/file");
    EXPECT_STREQ(cursor, "");
    EXPECT_EQ(next_token("\"", &cursor), nullptr);
}

// The result is a new heap string owned by the caller, who releases it with free. An empty path
// still gives a string, made of just the two quotes.
TEST(QuotePath, WrapsInDoubleQuotes)
{
    char *quoted = quote_path("a b/c");
    ASSERT_NE(quoted, nullptr);
    EXPECT_STREQ(quoted, "\"a b/c\"");
    free(quoted);
    quoted = quote_path("");
    EXPECT_STREQ(quoted, "\"\"");
    free(quoted);
}

// is_directory decides whether a trailing slash is demanded. log is the complete expected log
// text, so an empty one means the call must stay silent.
struct PathCase {
    const char *field;
    bool is_directory;
    const char *path; // null: rejected
    const char *log;
};

void PrintTo(const PathCase &c, std::ostream *os)
{
    *os << c.field << (c.is_directory ? " (directory)" : "");
}

class GetValidPathTest : public ::testing::TestWithParam<PathCase>
{
  protected:
    TempDir dir;
};

TEST_P(GetValidPathTest, AcceptsOrRejectsWithItsMessage)
{
    const PathCase &c = GetParam();
    // Set up before the call so that its message is caught. The comparison below is exact, so an
    // additional log line would fail the case as well.
    LogCapture log(dir.path());
    std::string line = c.field;
    char *cursor = line.data();
    char *path = get_valid_path(&cursor, c.is_directory);
    if (c.path) {
        ASSERT_NE(path, nullptr);
        EXPECT_STREQ(path, c.path);
    } else {
        EXPECT_EQ(path, nullptr);
    }
    EXPECT_EQ(log.text(), c.log);
}

// The messages show the order of the checks: "/etc/" is refused with its slash still on, whereas
// "../" is reported as "..", after the slash was taken off. The search for ".." is a plain
// substring test, so "a..b" is refused although it names no parent directory.
INSTANTIATE_TEST_SUITE_P(
    Cases, GetValidPathTest,
    ::testing::Values(
        PathCase{"\"a/b\"", false, "a/b", ""}, PathCase{"\"a/b/\"", true, "a/b", ""},
        PathCase{"\"/etc/x\"", false, nullptr, "get_valid_path: path must be relative: /etc/x\n"},
        PathCase{"\"/etc/\"", true, nullptr, "get_valid_path: path must be relative: /etc/\n"},
        PathCase{"\"a/../b\"", false, nullptr,
                 "get_valid_path: paths must not contain '..': a/../b\n"},
        PathCase{"\"a..b\"", false, nullptr, "get_valid_path: paths must not contain '..': a..b\n"},
        PathCase{"\"../\"", true, nullptr, "get_valid_path: paths must not contain '..': ..\n"},
        PathCase{"\"a/b\"", true, nullptr,
                 "get_valid_path: directory paths must have a trailing forward slash: a/b\n"},
        PathCase{"", false, nullptr, "get_valid_path: unable to determine path: \n"},
        PathCase{"\"\"", false, nullptr, "get_valid_path: unable to determine path: \n"}));

// The closing quote is consumed but nothing beyond it, so the next field of the same line can be
// parsed from where the cursor stands.
TEST(GetValidPath, LeavesTheCursorAfterTheClosingQuote)
{
    std::string line = "\"a/b\" rest";
    char *cursor = line.data();
    EXPECT_STREQ(get_valid_path(&cursor, false), "a/b");
    EXPECT_STREQ(cursor, " rest");
}

// The log is compared as a whole in many of these tests, so a helper that is expected to succeed
// must also be quiet unless the test says otherwise.
class FileHelpersTest : public ::testing::Test
{
  protected:
    // Work below a subdirectory so the log file stays out of the trees.
    void SetUp() override { ASSERT_EQ(mkdir(w.c_str(), 0755), 0); }
    // Returns a temporary, so at(...).c_str() is valid only until the end of the full expression.
    // Passing it straight to a call is fine; a pointer kept for later would dangle.
    std::string at(const std::string &name) const { return w + "/" + name; }

    // Declared first because w and log are initialised from it. Members are destroyed in reverse
    // order, so the log capture ends before the directory goes.
    TempDir dir;
    std::string w = dir / "w";
    LogCapture log{dir.path()};
};

TEST_F(FileHelpersTest, OpenFileWithModeForcesTheModeOnlyForWriting)
{
    std::string f = at("f");
    write_file(f, "x");
    // Set explicitly, because the mode of a newly created file depends on the umask.
    chmod(f.c_str(), 0600);

    FILE *stream = open_file_with_mode(f.c_str(), "rb", S_IFREG | 0755);
    ASSERT_NE(stream, nullptr);
    fclose(stream);
    EXPECT_EQ(mode_of(f), mode_t(S_IFREG | 0600));

    // Each pass starts again from 0600; otherwise a mode string that left the permissions alone
    // would pass on the 0750 set by the one before it.
    for (const char *mode : {"r+", "rb+", "wb", "a"}) {
        chmod(f.c_str(), 0600);
        stream = open_file_with_mode(f.c_str(), mode, S_IFREG | 0750);
        ASSERT_NE(stream, nullptr) << mode;
        fclose(stream);
        EXPECT_EQ(mode_of(f), mode_t(S_IFREG | 0750)) << mode;
    }

    // The whole mode word must match: asking for a directory's gives none.
    EXPECT_EQ(open_file_with_mode(f.c_str(), "wb", S_IFDIR | 0755), nullptr);
    // Parent directories are not created here, so a missing one makes the open fail and gives
    // null. Callers run ensure_parent_dir first when they need it.
    EXPECT_EQ(open_file_with_mode(at("missing/f").c_str(), "wb", S_IFREG | 0644), nullptr);
}

// 0444 with the owner write bit 0200 added is 0644; group and others gain nothing. The call on a
// missing path only has to return, as there is no result to check.
TEST_F(FileHelpersTest, EnsureOwnerWritableAddsOnlyTheOwnerWriteBit)
{
    std::string f = at("f");
    write_file(f, "x");
    chmod(f.c_str(), 0444);
    ensure_owner_writable(f.c_str());
    EXPECT_EQ(mode_of(f) & 07777, 0644u);
    ensure_owner_writable(at("missing").c_str());
}

TEST_F(FileHelpersTest, EnsureParentDirCreatesAllButTheLastPart)
{
    std::string target = at("a/b/c");
    EXPECT_EQ(ensure_parent_dir(target.c_str()), OK);
    EXPECT_TRUE(S_ISDIR(mode_of(at("a"))));
    EXPECT_TRUE(S_ISDIR(mode_of(at("a/b"))));
    // umask can only be read by setting it, so it is set to 0 and put back at once. The
    // directories are made subject to it: 0755 stays 0755 under 022 but becomes 0700 under 077.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(mode_of(at("a/b")) & 0777, 0755u & ~mask);
    EXPECT_FALSE(exists(target));
    // A name without a slash has no parent to create, which counts as success.
    EXPECT_EQ(ensure_parent_dir("nofolder"), OK);
    EXPECT_EQ(log.text(), "");
}

TEST_F(FileHelpersTest, EnsureParentDirStopsAtTheFirstFailure)
{
    chmod(w.c_str(), 0755); // root's, so nobody cannot create inside it
    std::string target = at("a/b/c");
    EXPECT_EQ(run_as_nobody([&] { return ensure_parent_dir(target.c_str()); }), WRITE_ERROR);
    EXPECT_FALSE(exists(at("a")));
    // Only a is named. The walk goes from the top down and gives up there, without a second
    // message for a/b.
    EXPECT_EQ(log.text(), "ensure_parent_dir: failed to create directory: " + at("a") +
                              ", err: " + std::to_string(EACCES) + "\n");
}

TEST_F(FileHelpersTest, EnsureRemoveLogsItsFailure)
{
    std::string f = at("f");
    write_file(f, "x");
    // A read-only file can still be removed, since POSIX asks for write permission on the
    // containing directory, not on the file.
    chmod(f.c_str(), 0444);
    EXPECT_EQ(ensure_remove(f.c_str()), 0);
    EXPECT_FALSE(exists(f));

    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    write_file(at("d/x"), "x");
    // A directory that still has an entry cannot be removed by a plain remove, even by root, which
    // makes the failure reproducible without changing users.
    EXPECT_EQ(ensure_remove(at("d").c_str()), -1);
    EXPECT_EQ(log.text(), "ensure_remove: failed to remove file: " + at("d") +
                              ", rv: -1, err: " + std::to_string(ENOTEMPTY) + "\n");
}

TEST_F(FileHelpersTest, EnsureRemoveRecursiveRemovesATreeWithReadOnlyParts)
{
    ASSERT_EQ(mkdir(at("t").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("t/sub").c_str(), 0755), 0);
    write_file(at("t/sub/f"), "x");
    write_file(at("t/g"), "y");
    // The link dangles, so the walk has to remove the link itself; following it would find
    // nothing.
    ASSERT_EQ(symlink("/nonexistent", at("t/link").c_str()), 0);
    // Modes are lowered only after the tree is built, as a 0555 directory takes no new entries
    // from an unprivileged user.
    chmod(at("t/sub/f").c_str(), 0444);
    chmod(at("t/sub").c_str(), 0555);
    EXPECT_EQ(ensure_remove_recursive(at("t").c_str()), 0);
    EXPECT_FALSE(exists(at("t")));
    EXPECT_EQ(log.text(), "");
}

TEST_F(FileHelpersTest, EnsureRemoveRecursiveOfAMissingPathIsSilent)
{
    // The return value is the only sign that nothing was there. A caller for whom absence is
    // normal gets no noise in the log, but must not read -1 as proof that something was left
    // behind.
    EXPECT_EQ(ensure_remove_recursive(at("missing").c_str()), -1);
    EXPECT_EQ(log.text(), "");
}

TEST_F(FileHelpersTest, EnsureRemoveRecursiveReportsADirectoryItCannotOpen)
{
    chmod(w.c_str(), 0777);
    ASSERT_EQ(mkdir(at("t").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(at("t/locked").c_str(), 0300), 0); // writable, not readable
    std::string locked = at("t/locked");
    // With root as owner, nobody falls under the bits for others, which 0300 leaves at zero. The
    // directory can thus be seen from t but not opened, and the failure must travel up to the
    // outer call.
    ASSERT_EQ(chown(locked.c_str(), 0, 0), 0);
    EXPECT_EQ(run_as_nobody([&] { return ensure_remove_recursive(at("t").c_str()); }), -1);
    EXPECT_TRUE(exists(locked));
    EXPECT_EQ(log.text(), "ensure_remove_recursive: path is not a directory: " + locked +
                              ", rv: 0, err: " + std::to_string(EACCES) + "\n");
}

TEST_F(FileHelpersTest, RenameFileReplacesAnExistingFile)
{
    write_file(at("src"), "new");
    write_file(at("dst"), "old");
    EXPECT_EQ(rename_file(at("src").c_str(), at("dst").c_str(), false), OK);
    EXPECT_EQ(read_file(at("dst")), "new");
    EXPECT_FALSE(exists(at("src")));

    // Missing parents of the destination are created.
    write_file(at("src"), "deep");
    EXPECT_EQ(rename_file(at("src").c_str(), at("x/y/dst").c_str(), false), OK);
    EXPECT_EQ(read_file(at("x/y/dst")), "deep");
    EXPECT_EQ(log.text(), "");
}

TEST_F(FileHelpersTest, RenameFileCannotReplaceANonEmptyDirectory)
{
    write_file(at("src"), "new");
    ASSERT_EQ(mkdir(at("dst").c_str(), 0755), 0);
    write_file(at("dst/inside"), "x");
    // The destination is cleared out of the way before the move, and a directory with content
    // resists that. The source must survive the refusal, which the next check confirms.
    EXPECT_EQ(rename_file(at("src").c_str(), at("dst").c_str(), false), WRITE_ERROR);
    EXPECT_EQ(read_file(at("src")), "new");
    std::string text = log.text();
    // Searched for instead of compared whole, since the failed removal may log lines of its own.
    EXPECT_NE(text.find("rename_file: destination file exists and could not be removed: " +
                        at("dst") + "\n"),
              std::string::npos)
        << text;
}

TEST_F(FileHelpersTest, RenameFileOfAMissingSourceIsAReadFailure)
{
    // The source's status is read before anything is moved, so its absence is reported as a read
    // failure, not a write failure.
    EXPECT_EQ(rename_file(at("missing").c_str(), at("dst").c_str(), false), READ_ERROR);
    EXPECT_EQ(log.text(), "rename_file: failed to read file status info: " + at("missing") +
                              ", err: " + std::to_string(ENOENT) + "\n");
}

TEST_F(FileHelpersTest, RenameFileDirectoryFlagAcceptsOnlyFilesAndDirectories)
{
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);
    EXPECT_EQ(rename_file(at("fifo").c_str(), at("moved").c_str(), true), UNEXPECTED_FILE_ERROR);
    EXPECT_TRUE(exists(at("fifo")));
    // rfind with position 0 tests for a prefix, so the end of the message is left open.
    EXPECT_EQ(log.text().rfind("rename_file: path present, but not a file: " + at("fifo"), 0), 0u);

    // Without the flag any kind of file moves.
    EXPECT_EQ(rename_file(at("fifo").c_str(), at("moved").c_str(), false), OK);
    EXPECT_TRUE(exists(at("moved")));

    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    write_file(at("d/f"), "x");
    // With the flag set, moving a directory succeeds but still writes a notice, so a log with text
    // in it does not mean failure here.
    EXPECT_EQ(rename_file(at("d").c_str(), at("d2").c_str(), true), OK);
    EXPECT_EQ(read_file(at("d2/f")), "x");
    std::string text = log.text();
    EXPECT_NE(text.find("rename_file: proceeding to rename the directory\n"), std::string::npos);
}

TEST_F(FileHelpersTest, BackupsMoveTheFileAsideAndBack)
{
    std::string f = at("f");
    write_file(f, "original");
    // Creating a backup moves the file instead of copying it. The original name is free
    // afterwards, and the caller has to put a new file there or restore the old one.
    EXPECT_EQ(backup_create(f.c_str()), OK);
    EXPECT_FALSE(exists(f));
    EXPECT_EQ(read_file(f + ".oxa-backup"), "original");

    write_file(f, "replacement");
    // Restoring replaces whatever now stands under the original name and uses up the backup.
    EXPECT_EQ(backup_restore(f.c_str()), OK);
    EXPECT_EQ(read_file(f), "original");
    EXPECT_FALSE(exists(f + ".oxa-backup"));

    EXPECT_EQ(backup_create(f.c_str()), OK);
    EXPECT_EQ(backup_delete(f.c_str()), OK);
    EXPECT_FALSE(exists(f + ".oxa-backup"));
    // Deleting a backup that is already gone succeeds silently, so cleanup may run twice.
    EXPECT_EQ(backup_delete(f.c_str()), OK);
    EXPECT_EQ(log.text(), "");
}

TEST_F(FileHelpersTest, MissingBackupIsLoggedAndGivesZero)
{
    std::string f = at("f");
    write_file(f, "kept");
    // Having no backup is no error for a restore, and the current file is left alone. Unlike a
    // delete in the same situation, it leaves a log line.
    EXPECT_EQ(backup_restore(f.c_str()), OK);
    EXPECT_EQ(read_file(f), "kept");
    EXPECT_EQ(log.text(), "backup_restore: backup file doesn't exist: " + f + ".oxa-backup\n");
}

TEST_F(FileHelpersTest, BackupDeleteThatFailsIsAWriteFailure)
{
    std::string backup = at("d.oxa-backup");
    // A non-empty directory under the backup's name makes the removal fail for root too.
    ASSERT_EQ(mkdir(backup.c_str(), 0755), 0);
    write_file(backup + "/x", "x");
    EXPECT_EQ(backup_delete(at("d").c_str()), WRITE_ERROR);
}

TEST_F(FileHelpersTest, BackupPathIsCutToTheBuffer)
{
    // Taking kPathSize as 1024, the long path has 1020 characters, so three of the suffix fit
    // before the terminator and the result is false. The suffix has 11 characters, so 1012 is the
    // longest path whose backup name fits.
    char backup[kPathSize];
    std::string longPath(kPathSize - 4, 'p');
    EXPECT_FALSE(backup_path(longPath.c_str(), backup));
    EXPECT_EQ(strlen(backup), size_t(kPathSize - 1));
    EXPECT_EQ(std::string(backup), longPath + ".ox");
    std::string fits(kPathSize - 1 - strlen(".oxa-backup"), 'p');
    EXPECT_TRUE(backup_path(fits.c_str(), backup));
}

// A backup name cut to the buffer could be the file itself (a path of 1023
// characters) or a neighbour; the file must never be moved there.
TEST_F(FileHelpersTest, BackupWhoseNameDoesNotFitIsRefused)
{
    std::string dir = at("");
    // Directory names of 100 characters stay below the usual limit of 255 for one name. The loop
    // stops within 200 of kPathSize, so the file names that fill up the rest stay below that limit
    // as well.
    while (dir.size() < kPathSize - 200) {
        dir += std::string(100, 'd') + "/";
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
    // Cut, the backup name of f is f itself; that of g is its neighbour.
    std::string f = dir + std::string(kPathSize - 1 - dir.size(), 'f');
    // Three characters shorter than f, leaving room for exactly ".ox" after it, which makes the
    // cut backup name equal to neighbour.
    std::string g = dir + std::string(kPathSize - 4 - dir.size(), 'g');
    std::string neighbour = g + ".ox";
    write_file(f, "precious");
    write_file(g, "mine");
    write_file(neighbour, "neighbour");

    for (const std::string &path : {f, g}) {
        EXPECT_EQ(backup_create(path.c_str()), WRITE_ERROR) << path.size();
        // Restore and delete treat a name that does not fit as a backup that cannot exist: they
        // report success and touch nothing. Working on the cut name would have moved or deleted f
        // or neighbour.
        EXPECT_EQ(backup_restore(path.c_str()), OK);
        EXPECT_EQ(backup_delete(path.c_str()), OK);
        EXPECT_NE(log.text().find("backup_create: backup file name too long: " + path + "\n"),
                  std::string::npos);
    }
    EXPECT_EQ(read_file(f), "precious");
    EXPECT_EQ(read_file(g), "mine");
    EXPECT_EQ(read_file(neighbour), "neighbour");
}

TEST_F(FileHelpersTest, CopyOfAReadOnlySourceKeepsItsOldPermissions)
{
    std::string src = at("src");
    // Multiplying by 7 runs through all 256 byte values, zero included, so a copy that treated the
    // data as text and stopped at a zero byte would differ.
    std::string contents(300000, '\0');
    for (size_t i = 0; i < contents.size(); i++) {
        contents[i] = static_cast<char>(i * 7);
    }
    write_file(src, contents);
    chmod(src.c_str(), 0444);

    EXPECT_EQ(ensure_copy(src.c_str(), at("dst").c_str()), OK);
    EXPECT_EQ(read_file(at("dst")), contents);
    EXPECT_EQ(mode_of(at("dst")), mode_t(S_IFREG | 0444));
    // Only read: a background update's copy leaves the installation as it is.
    EXPECT_EQ(mode_of(src), mode_t(S_IFREG | 0444));
    EXPECT_EQ(log.text(), "");
}

TEST_F(FileHelpersTest, CopyOfAnEmptyFile)
{
    write_file(at("empty"), "");
    chmod(at("empty").c_str(), 0640);
    // Reading no bytes at once is the normal end here, not a read failure, and the permissions
    // must be carried over even though no data is written.
    EXPECT_EQ(ensure_copy(at("empty").c_str(), at("dst").c_str()), OK);
    EXPECT_EQ(read_file(at("dst")), "");
    EXPECT_EQ(mode_of(at("dst")), mode_t(S_IFREG | 0640));
}

TEST_F(FileHelpersTest, SymbolicLinksAreCopiedAsLinks)
{
    // The target does not exist, so the copy works only if the link itself is examined and not
    // what it points to.
    ASSERT_EQ(symlink("some/target", at("link").c_str()), 0);
    EXPECT_EQ(ensure_copy(at("link").c_str(), at("copy").c_str()), OK);
    // readlink adds no terminator, so the buffer is zeroed and its last byte kept out of the call.
    char target[64] = {};
    ASSERT_GT(readlink(at("copy").c_str(), target, sizeof(target) - 1), 0);
    EXPECT_STREQ(target, "some/target");

    // The destination exists already: the link cannot be created.
    EXPECT_EQ(ensure_copy_symlink(at("link").c_str(), at("copy").c_str()), READ_ERROR);
    EXPECT_EQ(ensure_copy_symlink(at("missing").c_str(), at("copy2").c_str()), READ_ERROR);
    EXPECT_EQ(log.text(), "ensure_copy_symlink: failed to create the new link: " + at("copy") +
                              ", target: some/target err: " + std::to_string(EEXIST) + "\n" +
                              "ensure_copy_symlink: failed to read the link: " + at("missing") +
                              ", err: " + std::to_string(ENOENT) + "\n");
}

TEST_F(FileHelpersTest, SymbolicLinkTargetLongerThanTheBufferIsNotCutShort)
{
    // A target that does not fit must be refused, since a shortened one would make a link to some
    // other path. The limit is inclusive: exactly kPathSize characters are still copied, as the
    // second half shows.
    std::string target(kPathSize + 10, 't');
    ASSERT_EQ(symlink(target.c_str(), at("link").c_str()), 0);
    EXPECT_EQ(ensure_copy_symlink(at("link").c_str(), at("copy").c_str()), READ_ERROR);
    EXPECT_FALSE(exists(at("copy")));

    std::string exact(kPathSize, 'e');
    ASSERT_EQ(symlink(exact.c_str(), at("link2").c_str()), 0);
    EXPECT_EQ(ensure_copy_symlink(at("link2").c_str(), at("copy2").c_str()), OK);
}

TEST_F(FileHelpersTest, CopyFailuresGiveTheirStatus)
{
    EXPECT_EQ(ensure_copy(at("missing").c_str(), at("dst").c_str()), READ_ERROR);
    write_file(at("src"), "x");
    // Unlike rename_file, the copy does not create missing parents of the destination.
    EXPECT_EQ(ensure_copy(at("src").c_str(), at("no/dir/dst").c_str()), WRITE_ERROR);
    EXPECT_EQ(log.text(), "ensure_copy: failed to read file status info: " + at("missing") +
                              ", err: " + std::to_string(ENOENT) + "\n" +
                              "ensure_copy: failed to open the file for writing: " +
                              at("no/dir/dst") + ", err: " + std::to_string(ENOENT) + "\n");
}

TEST_F(FileHelpersTest, CopyOfAnUnreadableSourceAsAnUnprivilegedUser)
{
    // Opens the directory to everyone, so that the only obstacle left for nobody is reading the
    // 0600 source.
    chmod(w.c_str(), 0777);
    write_file(at("secret"), "x");
    chmod(at("secret").c_str(), 0600);
    EXPECT_EQ(run_as_nobody([&] { return ensure_copy(at("secret").c_str(), at("dst").c_str()); }),
              READ_ERROR);
    EXPECT_EQ(log.text(), "ensure_copy: failed to open the file for reading: " + at("secret") +
                              ", err: " + std::to_string(EACCES) + "\n");
}

TEST_F(FileHelpersTest, CopyOfASourceThatYieldsLessThanItsSizeEnds)
{
    // sysfs files claim a size of a page but hold a few bytes; as nobody the
    // owner-write repair of the source is refused, so nothing is changed.
    const char *source = "/sys/devices/system/cpu/online";
    struct stat sb;
    // The case needs a file whose claimed size exceeds its content. Where the entry is missing or
    // reports a small size, the copy could not come up short, so the test is skipped.
    if (stat(source, &sb) != 0 || sb.st_size <= 64) {
        GTEST_SKIP() << source << " is not available";
    }
    chmod(w.c_str(), 0777);
    EXPECT_EQ(run_as_nobody([&] { return ensure_copy(source, at("dst").c_str()); }), READ_ERROR);
    EXPECT_EQ(log.text().rfind(std::string("ensure_copy: failed to read the file: ") + source, 0),
              0u);
}

TEST_F(FileHelpersTest, CopyOntoAFullFileSystemIsAWriteFailure)
{
    // Mounting takes privileges that even root may lack, for example in a container, hence the
    // skip.
    FullTmpfs fs(at("full"));
    if (!fs.mounted()) {
        GTEST_SKIP() << "cannot mount a tmpfs";
    }
    write_file(at("big"), std::string(200000, 'b'));
    write_file(at("small"), "tiny");
    fs.fill();

    // Two sizes, because the error can surface at different moments: 200000 bytes overrun typical
    // buffers while writing, whereas four bytes can sit in a stdio buffer until it is flushed.
    // Both must end as a write failure.
    for (const char *name : {"big", "small"}) {
        std::string dst = fs.path() + "/" + name;
        EXPECT_EQ(ensure_copy(at(name).c_str(), dst.c_str()), WRITE_ERROR) << name;
        std::string text = log.text();
        EXPECT_NE(text.find("ensure_copy: failed to write the file: " + dst +
                            ", err: " + std::to_string(ENOSPC) + "\n"),
                  std::string::npos)
            << text;
    }
}

TEST_F(FileHelpersTest, CopyRecursiveIntoAnExistingEmptyDirectorySkipsWithoutCase)
{
    std::string src = at("src");
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/sub").c_str(), 0750), 0);
    ASSERT_EQ(mkdir((src + "/Updated").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/updates").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/updates/0").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((src + "/updates/1").c_str(), 0755), 0);
    write_file(src + "/a", "a");
    write_file(src + "/sub/b", "b");
    write_file(src + "/Updated/x", "x");
    write_file(src + "/updates/0/y", "y");
    write_file(src + "/updates/1/z", "z");
    chmod((src + "/a").c_str(), 0700);
    // The target is relative, so the copied link resolves inside dst and reads the copied sub/b.
    ASSERT_EQ(symlink("sub/b", (src + "/link").c_str()), 0);

    std::string dst = at("dst");
    ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
    char skip[2][kPathSize];
    // Entries are full source paths and are matched whole, ignoring case. UPDATED drops the
    // directory Updated, and Updates/0 drops only that child, so updates itself and updates/1 are
    // still copied.
    snprintf(skip[0], kPathSize, "%s/UPDATED", src.c_str());
    snprintf(skip[1], kPathSize, "%s/Updates/0", src.c_str());

    EXPECT_EQ(ensure_copy_recursive(src.c_str(), dst.c_str(), skip), OK);
    EXPECT_EQ(read_file(dst + "/a"), "a");
    EXPECT_EQ(mode_of(dst + "/a"), mode_t(S_IFREG | 0700));
    EXPECT_EQ(read_file(dst + "/sub/b"), "b");
    mode_t mask = umask(0);
    umask(mask);
    // Copied directories get the source mode reduced by the umask, whereas the file above keeps
    // its 0700 exactly.
    EXPECT_EQ(mode_of(dst + "/sub") & 0777, 0750u & ~mask);
    EXPECT_TRUE(S_ISLNK(mode_of(dst + "/link")));
    EXPECT_EQ(read_file(dst + "/link"), "b");
    EXPECT_FALSE(exists(dst + "/Updated"));
    EXPECT_FALSE(exists(dst + "/updates/0"));
    EXPECT_EQ(read_file(dst + "/updates/1/z"), "z");
    EXPECT_EQ(log.text(), "");
}

TEST_F(FileHelpersTest, CopyRecursiveFailures)
{
    char skip[2][kPathSize] = {"", ""};
    EXPECT_EQ(ensure_copy_recursive(at("missing").c_str(), at("dst").c_str(), skip), READ_ERROR);
    ASSERT_EQ(mkdir(at("src").c_str(), 0755), 0);
    // Only the destination directory itself is created, not its parents, so a missing no ends in
    // ENOENT.
    EXPECT_EQ(ensure_copy_recursive(at("src").c_str(), at("no/dst").c_str(), skip), WRITE_ERROR);
    EXPECT_EQ(log.text(), "ensure_copy_recursive: path doesn't exist: " + at("missing") +
                              ", rv: -1, err: " + std::to_string(ENOENT) + "\n" +
                              "ensure_copy_recursive: could not create destination directory: " +
                              at("no/dst") + ", rv: -1, err: " + std::to_string(ENOENT) + "\n");

    // A single file goes through ensure_copy.
    write_file(at("file"), "f");
    EXPECT_EQ(ensure_copy_recursive(at("file").c_str(), at("file2").c_str(), skip), OK);
    EXPECT_EQ(read_file(at("file2")), "f");
}

} // namespace
