/*
 * Drives the process-wide ApplyLog through real files in a temporary directory and compares the
 * bytes left on disk. The tests open the log on a directory and a file name, write to it, and
 * close or flush it before reading, so that buffered text has reached the file. They share one
 * instance, so the fixture closes it after each test. The last test needs no file: it checks that
 * racing first calls get the same object.
 */
#include <gtest/gtest.h>

#include <thread>

#include "log.h"
#include "test_environment.h"

using core_test::TempDir;
using upk_bytes::read_file;
using upk_bytes::write_file;

namespace
{

class ApplyLogTest : public ::testing::Test
{
  protected:
    // A failed ASSERT leaves its test early with the log still open, and the next Open would then
    // keep the old file. A second Close does nothing, so tests may also close the log themselves.
    void TearDown() override { ApplyLog::Instance().Close(); }
    TempDir dir;
};

TEST_F(ApplyLogTest, WritesExactlyWhatIsFormatted)
{
    ApplyLog &log = ApplyLog::Instance();
    log.Open(dir.path().c_str(), "update.log", nullptr, false);
    ASSERT_TRUE(log.IsOpen());
    log.Write("SOURCE DIRECTORY %s\n", "/x");
    log.Write("no newline %d", 5);
    // The write before this one had no newline, so this text must follow on the same line.
    log.Write("%s\n", "continues");
    log.Close();
    EXPECT_EQ(read_file(dir / "update.log"), "SOURCE DIRECTORY /x\nno newline 5continues\n");
}

TEST_F(ApplyLogTest, TruncatesWithoutAppendAndAppendsWithIt)
{
    write_file(dir / "update.log", "old\n");
    ApplyLog &log = ApplyLog::Instance();
    log.Open(dir.path().c_str(), "update.log", nullptr, false);
    log.Write("new\n");
    log.Close();
    EXPECT_EQ(read_file(dir / "update.log"), "new\n");

    log.Open(dir.path().c_str(), "update.log", nullptr, true);
    log.Write("more\n");
    log.Close();
    EXPECT_EQ(read_file(dir / "update.log"), "new\nmore\n");
}

TEST_F(ApplyLogTest, SecondOpenKeepsTheFirstFile)
{
    ApplyLog &log = ApplyLog::Instance();
    log.Open(dir.path().c_str(), "first.log", nullptr, false);
    log.Open(dir.path().c_str(), "second.log", nullptr, false);
    log.Write("x\n");
    log.Close();
    EXPECT_EQ(read_file(dir / "first.log"), "x\n");
    EXPECT_FALSE(core_test::exists(dir / "second.log"));
}

TEST_F(ApplyLogTest, WriteAndFlushAfterCloseDoNothing)
{
    ApplyLog &log = ApplyLog::Instance();
    log.Open(dir.path().c_str(), "update.log", nullptr, false);
    log.Write("kept\n");
    // The file is read while the log is still open, so the text must get there through Flush, not
    // Close.
    log.Flush();
    EXPECT_EQ(read_file(dir / "update.log"), "kept\n");
    log.Close();
    log.Write("dropped\n");
    log.Flush();
    log.Close();
    EXPECT_FALSE(log.IsOpen());
    EXPECT_EQ(read_file(dir / "update.log"), "kept\n");
}

TEST_F(ApplyLogTest, AlternativeNameIsUsedOnlyWhenTheFirstIsMissing)
{
    ApplyLog &log = ApplyLog::Instance();
    // Neither exists: the alternative is created.
    log.Open(dir.path().c_str(), "last-update.log", "update.log", true);
    log.Write("one\n");
    log.Close();
    EXPECT_FALSE(core_test::exists(dir / "last-update.log"));
    EXPECT_EQ(read_file(dir / "update.log"), "one\n");

    // Both exist: the first name is appended to.
    write_file(dir / "last-update.log", "last\n");
    log.Open(dir.path().c_str(), "last-update.log", "update.log", true);
    log.Write("two\n");
    log.Close();
    EXPECT_EQ(read_file(dir / "last-update.log"), "last\ntwo\n");
    EXPECT_EQ(read_file(dir / "update.log"), "one\n");
}

TEST_F(ApplyLogTest, FailedOpenLeavesTheLogClosed)
{
    ApplyLog &log = ApplyLog::Instance();
    log.Open((dir / "missing").c_str(), "update.log", nullptr, false);
    EXPECT_FALSE(log.IsOpen());
    log.Write("nowhere %s\n", "at all");
    log.Close();
}

TEST(ApplyLogInstance, FirstUseFromTwoThreadsGivesOneInstance)
{
    ApplyLog *seen[2] = {};
    // Each thread fills its own slot, and the slots are read after both joins, so the test itself
    // has no data race.
    std::thread a([&] { seen[0] = &ApplyLog::Instance(); });
    std::thread b([&] { seen[1] = &ApplyLog::Instance(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0], &ApplyLog::Instance());
}

} // namespace
