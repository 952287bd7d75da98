// Runs the real gpu-metrics against the NVML stand-in, in a fresh temporary
// directory, talking to it through pipes.
#ifndef REPORTER_PROCESS_H
#define REPORTER_PROCESS_H

#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/scratch_dir.h"

#include <string>
#include <utility>
#include <vector>

// The tests' scratch directories carry the program's name.
struct scratch_dir : test_support::scratch_dir {
    scratch_dir() : test_support::scratch_dir("gpu-metrics") {}
};

// Exit status a child gives when the test cannot set up what it asked for
// (a host name needs a UTS namespace).
constexpr int setup_refused = 77;

struct reporter_options {
    std::vector<std::string> args;
    std::string hostname;    // run in a UTS namespace with this name when set
    bool fake_clock = false; // steer the clock through libfaketime
    std::string tz = "UTC";
    bool sim_scenario = true; // point the stand-in at the scenario file
    std::string stdout_file;  // standard output goes here instead of a pipe
};

class reporter_process
{
  public:
    // Writes the scenario, and the first fake time when a fake clock is asked
    // for, then starts the program.
    reporter_process(const scratch_dir &dir, const std::string &scenario,
                     const reporter_options &options = {},
                     const std::string &start_time = "2026-03-01 10:15:00");

    // Sets the fake clock ("YYYY-MM-DD hh:mm:ss", local time).
    void set_time(const std::string &when);
    void send(const std::string &text);
    // The next block up to and including "end\n"; what was read so far when
    // the program ends or stays silent for too long.
    std::string read_block();
    // Closes standard input and waits; returns the exit status, or -1 when
    // the program had to be killed or died from a signal.
    int finish();
    // Everything read from standard output after the last block.
    const std::string &rest() const { return pending_; }
    std::string errors() const { return program_.err(); }
    std::string calls() const { return test_support::read_file(log_path_); }

  private:
    std::string log_path_;
    std::string time_path_;
    test_support::process program_;
    std::string pending_;
};

// Lines of one GPU in a block, as (key, value) pairs in order; every line
// must carry the given host name.
std::vector<std::pair<std::string, std::string>> gpu_metrics(const std::string &block,
                                                             const std::string &host, int gpu);
std::vector<std::string> keys_of(const std::vector<std::pair<std::string, std::string>> &metrics);
std::string value_of(const std::vector<std::pair<std::string, std::string>> &metrics,
                     const std::string &key);
int count_lines(const std::string &text, const std::string &line);
std::string local_hostname();

#endif
