// Fixture of the run-time library tests: a fresh temporary directory and the
// logging and variable state reset around each test.
#ifndef UPS_TESTS_FRAME_RUNTIME_FIXTURE_H
#define UPS_TESTS_FRAME_RUNTIME_FIXTURE_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frame/driver_vars.h"
#include "frame/globals.h"
#include "frame/log.h"

class frame_runtime_test : public testing::Test
{
  protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/frame-runtime-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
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
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    void write_file(const std::string &path, const std::string &text)
    {
        std::ofstream(path) << text;
    }

    std::string dir;
};

inline std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        lines.push_back(line);
    return lines;
}

// Drops the time stamp that debugging puts in front of each message.
inline std::string after_stamp(const std::string &line)
{
    size_t tab = line.find('\t');
    return tab == std::string::npos ? line : line.substr(tab + 1);
}

#endif
