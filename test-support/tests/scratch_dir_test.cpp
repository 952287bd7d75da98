/*
 * Checks scratch directories and file helpers against the real file system. The directory tests
 * keep a path beyond the life of its object, once past the end of a scope and once past a child
 * process that exits, and then look whether the directory is still there. The file tests write
 * through one helper, read back through another and compare the mode bits, two of them under a
 * strict umask so that a mode left to the umask would show.
 */
#include "test_support/files.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

using namespace test_support;

namespace
{

mode_t mode_of(const std::string &path)
{
    struct stat st;
    // A failed stat gives 0, which equals no mode expected below, so a missing file fails the
    // comparison.
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ScratchDir, FreshReachableAndGoneAfterwards)
{
    std::string kept;
    {
        scratch_dir a("test-support"), b("test-support");
        EXPECT_NE(a.path(), b.path());
        EXPECT_EQ(mode_of(a.path()), 0755u);
        EXPECT_EQ(a.file("x"), a.path() + "/x");
        EXPECT_EQ(a / "x", a.file("x"));
        std::filesystem::create_directories(a.file("locked/deep"));
        write_file(a.file("locked/deep/file"), "x");
        // The inner directory is closed first: once locked has mode 0, an ordinary user can no
        // longer reach deep. The cleanup has to get through both.
        chmod(a.file("locked/deep").c_str(), 0500);
        chmod(a.file("locked").c_str(), 0);
        kept = a.path();
        EXPECT_TRUE(b.remove());
        EXPECT_FALSE(std::filesystem::exists(b.path()));
    }
    EXPECT_FALSE(std::filesystem::exists(kept));
}

// As in a death test: the child calls exit(), which runs no destructors.
TEST(ScratchDir, ProcessThatExitsRemovesOnlyItsOwn)
{
    scratch_dir parents("test-support");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    if (child == 0) {
        auto *own = new scratch_dir("test-support");
        ssize_t n = write(fds[1], own->path().data(), own->path().size());
        exit(n > 0 ? 0 : 1);
    }
    // The parent's own write end must go, or the read below would never meet the end of the pipe.
    close(fds[1]);
    std::string childs = read_file("/proc/self/fd/" + std::to_string(fds[0]));
    close(fds[0]);
    int status = -1;
    // Waiting here makes sure that the child's exit handling is over before its directory is
    // looked for.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    // An empty path does not exist either, so without this the next check could pass on nothing.
    ASSERT_FALSE(childs.empty());
    EXPECT_FALSE(std::filesystem::exists(childs));
    EXPECT_TRUE(std::filesystem::exists(parents.path()));
}

TEST(Files, WriteReplaceAppendAndRead)
{
    scratch_dir dir("test-support");
    // Under 077 a plain open with 0666 would leave 0600.
    mode_t old = umask(077);
    write_file(dir.file("f"), std::string("a\0b", 3), 0666);
    umask(old);
    EXPECT_EQ(mode_of(dir.file("f")), 0666u);
    EXPECT_EQ(read_file(dir.file("f")), std::string("a\0b", 3));
    append_file(dir.file("f"), "\nline\n");
    EXPECT_EQ(lines_of(read_file(dir.file("f"))),
              (std::vector<std::string>{std::string("a\0b", 3), "line"}));
    replace_file(dir.file("f"), "new");
    EXPECT_EQ(read_file(dir.file("f")), "new");
    EXPECT_FALSE(std::filesystem::exists(dir.file("f.new")));
    EXPECT_EQ(read_file(dir.file("missing")), "");
    EXPECT_THROW(write_file(dir.file("no/such/dir"), "x"), std::runtime_error);
}

// Without a mode, a file written again keeps its own, as after a program
// wrote into it; a new one gets 0644 whatever the umask.
TEST(Files, ModeGivenOrKept)
{
    scratch_dir dir("test-support");
    mode_t old = umask(077);
    write_file(dir.file("new"), "x");
    make_file(dir.file("made/below/new"), "y");
    umask(old);
    EXPECT_EQ(mode_of(dir.file("new")), 0644u);
    EXPECT_EQ(mode_of(dir.file("made/below/new")), 0644u);
    EXPECT_EQ(read_file(dir.file("made/below/new")), "y");
    write_file(dir.file("script"), "#!/bin/sh\n", 0755);
    write_file(dir.file("script"), "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(mode_of(dir.file("script")), 0755u);
    EXPECT_EQ(read_file(dir.file("script")), "#!/bin/sh\nexit 0\n");
    make_file(dir.file("script"), "", 0600);
    EXPECT_EQ(mode_of(dir.file("script")), 0600u);
}

TEST(Files, RandomBytesFollowTheSeed)
{
    EXPECT_EQ(random_bytes(1000, 7), random_bytes(1000, 7));
    EXPECT_NE(random_bytes(1000, 7), random_bytes(1000, 8));
    // A shorter run is the start of a longer one from the same seed.
    EXPECT_EQ(random_bytes(10, 7), random_bytes(1000, 7).substr(0, 10));
}

} // namespace
