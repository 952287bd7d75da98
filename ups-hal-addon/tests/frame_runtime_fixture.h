// Fixture of the run-time library tests: a fresh temporary directory and the
// logging and variable state reset around each test.
#ifndef UPS_TESTS_FRAME_RUNTIME_FIXTURE_H
#define UPS_TESTS_FRAME_RUNTIME_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "frame/driver_vars.h"
#include "frame/globals.h"
#include "frame/log.h"
#include "test_support/files.h"
#include "test_support/scratch_dir.h"

using test_support::lines_of;
using test_support::read_file;
using test_support::write_file;

class frame_runtime_test : public testing::Test
{
  protected:
    void SetUp() override
    {
        tavo_debug_level = 0;
        tavo_log_level = 0;
        log_flags = LOGF_STDERR;
        log_time_origin = {0, 0};
        var_free_all();
    }

    void TearDown() override
    {
        var_free_all();
        tavo_debug_level = 0;
        ASSERT_TRUE(scratch.remove()) << dir;
    }

    test_support::scratch_dir scratch{"frame-runtime"};
    std::string dir = scratch.path();
};

// Drops the time stamp that debugging puts in front of each message.
inline std::string after_stamp(const std::string &line)
{
    size_t tab = line.find('\t');
    return tab == std::string::npos ? line : line.substr(tab + 1);
}

#endif
