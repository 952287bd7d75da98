// The previous-hour ECC counts across clock hours. libfaketime moves the
// clock of the running program between two requests.
#include "reporter_process.h"

#include <gtest/gtest.h>

namespace
{

const char absent[] = "<absent>";

// What one GPU's ECC lines show in one report at a given local time.
struct ecc_report {
    const char *time;
    const char *prev_sbit, *prev_dbit;
    const char *sbit, *dbit;
};

void expect_reports(reporter_process &reporter, const std::vector<ecc_report> &reports, int gpu)
{
    std::string host = local_hostname();
    for (const ecc_report &report : reports) {
        SCOPED_TRACE(report.time);
        reporter.set_time(report.time);
        reporter.send("\n");
        auto metrics = gpu_metrics(reporter.read_block(), host, gpu);
        EXPECT_EQ(value_of(metrics, "prevhrsbiteccerror"), report.prev_sbit);
        EXPECT_EQ(value_of(metrics, "prevhrdbiteccerror"), report.prev_dbit);
        EXPECT_EQ(value_of(metrics, "sbiteccerror"), report.sbit);
        EXPECT_EQ(value_of(metrics, "dbiteccerror"), report.dbit);
    }
}

int clears(const std::string &calls, int gpu)
{
    std::string call = "nvmlDeviceClearEccErrorCounts " + std::to_string(gpu) + " volatile -> ";
    int count = 0;
    for (size_t at = calls.find(call); at != std::string::npos; at = calls.find(call, at + 1)) {
        ++count;
    }
    return count;
}

class PreviousHour : public testing::Test
{
  protected:
    void SetUp() override
    {
        if (std::string(FAKETIME_LIB).empty()) {
            GTEST_SKIP() << "libfaketime is not installed";
        }
        options.fake_clock = true;
    }
    scratch_dir dir;
    reporter_options options;
};

// The stand-in's counters grow after every read: by 3 single-bit and 1
// double-bit errors.
TEST_F(PreviousHour, CountsReadBeforeTheClearAreKeptForTheHour)
{
    reporter_process reporter(dir,
                              "[gpu]\nsbitecc = 4\nsbitecc.grow = 3\ndbitecc = 2\n"
                              "dbitecc.grow = 1\n",
                              options);
    expect_reports(reporter,
                   {
                       {"2026-03-01 10:15:00", absent, absent, "0", "0"}, // first report clears
                       {"2026-03-01 10:40:00", "0", "0", "3", "1"},
                       {"2026-03-01 11:05:00", "6", "2", "0", "0"}, // read, then clear
                       {"2026-03-01 11:30:00", "6", "2", "3", "1"}, // kept, not read again
                       {"2026-03-01 11:59:59", "6", "2", "6", "2"},
                       {"2026-03-01 12:00:00", "9", "3", "0", "0"},
                   },
                   0);
    reporter.send("quit\n");
    EXPECT_EQ(reporter.finish(), 0);
    EXPECT_EQ(clears(reporter.calls(), 0), 3);
}

TEST_F(PreviousHour, FailedClearIsRetriedOnEveryReport)
{
    reporter_process reporter(
        dir, "[gpu]\nsbitecc.grow = 2\nresult.clear = SUCCESS UNKNOWN NO_PERMISSION SUCCESS\n",
        options);
    expect_reports(reporter,
                   {
                       {"2026-03-01 10:15:00", absent, absent, "0", "0"},
                       {"2026-03-01 11:00:00", "2", "0", "4", "0"},  // clear fails
                       {"2026-03-01 11:10:00", "6", "0", "8", "0"},  // read again, fails again
                       {"2026-03-01 11:20:00", "10", "0", "0", "0"}, // clear succeeds
                       {"2026-03-01 11:30:00", "10", "0", "2", "0"},
                   },
                   0);
    EXPECT_EQ(reporter.finish(), 0);
    EXPECT_EQ(clears(reporter.calls(), 0), 4);
}

TEST_F(PreviousHour, EachGpuHasItsOwnCountsAndSchedule)
{
    // GPU 1's first clear fails, so its hour starts one report later; GPU 2
    // has ECC disabled and never shows ECC lines.
    reporter_process reporter(dir,
                              "[gpu]\nsbitecc.grow = 1\n"
                              "[gpu]\nsbitecc.grow = 10\ndbitecc.grow = 2\n"
                              "result.clear = UNKNOWN SUCCESS\n"
                              "[gpu]\necc = disabled\n",
                              options);
    std::string host = local_hostname();
    struct expected {
        const char *time;
        const char *gpu0_prev_sbit, *gpu1_prev_sbit, *gpu1_prev_dbit;
    };
    const expected reports[] = {
        {"2026-03-01 10:15:00", absent, absent, absent},
        {"2026-03-01 10:30:00", "0", absent, absent}, // GPU 1 clears now
        {"2026-03-01 11:05:00", "2", "10", "2"},
    };
    for (const expected &report : reports) {
        SCOPED_TRACE(report.time);
        reporter.set_time(report.time);
        reporter.send("\n");
        std::string block = reporter.read_block();
        auto gpu0 = gpu_metrics(block, host, 0);
        auto gpu1 = gpu_metrics(block, host, 1);
        auto gpu2 = gpu_metrics(block, host, 2);
        EXPECT_EQ(value_of(gpu0, "prevhrsbiteccerror"), report.gpu0_prev_sbit);
        EXPECT_EQ(value_of(gpu1, "prevhrsbiteccerror"), report.gpu1_prev_sbit);
        EXPECT_EQ(value_of(gpu1, "prevhrdbiteccerror"), report.gpu1_prev_dbit);
        for (const char *key :
             {"prevhrsbiteccerror", "prevhrdbiteccerror", "sbiteccerror", "dbiteccerror"}) {
            EXPECT_EQ(value_of(gpu2, key), absent) << key;
        }
        EXPECT_EQ(value_of(gpu2, "temperature"), "40");
    }
    EXPECT_EQ(reporter.finish(), 0);
    EXPECT_EQ(clears(reporter.calls(), 1), 3);
}

// 10:50 and 11:10 in a zone half an hour off UTC lie in one UTC hour but in
// two local hours: the second report starts a new hour only by local time.
TEST_F(PreviousHour, HoursAreLocalTime)
{
    options.tz = "IST-5:30";
    reporter_process reporter(dir, "[gpu]\nsbitecc.grow = 4\n", options, "2026-03-01 10:50:00");
    expect_reports(reporter,
                   {
                       {"2026-03-01 10:50:00", absent, absent, "0", "0"},
                       {"2026-03-01 11:10:00", "4", "0", "0", "0"},
                   },
                   0);
    EXPECT_EQ(reporter.finish(), 0);
}

} // namespace
