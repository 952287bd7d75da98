/*
 * Runs one gpu-metrics child per object, with its scenario, call log and fake time as files in the
 * scratch directory and its settings passed through the environment. Output from the child gathers
 * in pending_: read_block() cuts blocks off its front, finish() adds what is left at exit, and
 * rest() shows what no block has taken. A test therefore sends requests, reads its blocks, calls
 * finish() and looks at the rest last. The free functions pick keys, values and line counts out of
 * that text.
 */
#include "reporter_process.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

using test_support::replace_file;
using test_support::stream;

namespace
{

const double block_timeout_seconds = 20;

} // namespace

reporter_process::reporter_process(const scratch_dir &dir, const std::string &scenario,
                                   const reporter_options &options, const std::string &start_time)
    : log_path_(dir.file("calls.log")), time_path_(dir.file("faketime"))
{
    std::string scenario_path = dir.file("scenario");
    replace_file(scenario_path, scenario);
    replace_file(log_path_, "");

    test_support::options run;
    // What the test's own environment may hold of these must not leak in.
    run.env = {"LD_LIBRARY_PATH", "LD_PRELOAD", "NVML_SIM_SCENARIO", "NVML_SIM_LOG", "TZ",
               "ASAN_OPTIONS",    "FAKETIME*"};
    run.env.push_back(std::string("LD_LIBRARY_PATH=") + NVML_SIM_DIR);
    if (options.sim_scenario) {
        run.env.push_back("NVML_SIM_SCENARIO=" + scenario_path);
    }
    run.env.push_back("NVML_SIM_LOG=" + log_path_);
    run.env.push_back("TZ=" + options.tz);
    // Read from the test's own environment, since the name is dropped from the child's. An
    // inherited "detect_leaks=0" is passed on as "detect_leaks=0:verify_asan_link_order=0" when
    // the clock is faked.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    if (options.fake_clock) {
        set_time(start_time);
        run.env.push_back(std::string("LD_PRELOAD=") + FAKETIME_LIB);
        run.env.push_back("FAKETIME_TIMESTAMP_FILE=" + time_path_);
        // Makes libfaketime read the time file again at each clock call, so that set_time() works
        // on a running program. The next setting leaves the monotonic clock real.
        run.env.push_back("FAKETIME_NO_CACHE=1");
        run.env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
        // The preloaded clock comes before the sanitizer runtime.
        asan += asan.empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
    }
    if (!asan.empty()) {
        run.env.push_back("ASAN_OPTIONS=" + asan);
    }

    run.in = stream::pipe();
    run.out = options.stdout_file.empty() ? stream::pipe() : stream::file(options.stdout_file);
    run.timeout_seconds = block_timeout_seconds;
    if (!options.hostname.empty()) {
        const char *hostname = options.hostname.c_str();
        run.before_exec = [hostname] {
            // The order matters: sethostname() runs only once unshare() has given the child its
            // own UTS namespace, because otherwise it would rename the whole machine.
            return unshare(CLONE_NEWUTS) != 0 || sethostname(hostname, strlen(hostname)) != 0
                       ? setup_refused
                       : 0;
        };
    }
    std::vector<std::string> args{GPU_METRICS};
    args.insert(args.end(), options.args.begin(), options.args.end());
    program_ = test_support::process(args, run);
    if (!program_.started()) {
        throw std::runtime_error(program_.outcome().err);
    }
}

void reporter_process::set_time(const std::string &when)
{
    replace_file(time_path_, when + "\n");
}

void reporter_process::send(const std::string &text)
{
    // A program that has already ended (the host-name setup refused, say)
    // is not an error here: finish() tells how it ended.
    if (!program_.send(text) && errno != EPIPE) {
        throw std::runtime_error(std::string("write to gpu-metrics: ") + strerror(errno));
    }
}

std::string reporter_process::read_block()
{
    static const std::string end_line = "end\n";
    for (;;) {
        size_t end = pending_.find(end_line);
        // Accepts "end\n" only at the start of a line. In "begin\nx:send\nend\n" the first match,
        // at 9, follows an "s" and is skipped; the one at 13 follows a line feed and closes the
        // block.
        while (end != std::string::npos && end != 0 && pending_[end - 1] != '\n') {
            end = pending_.find(end_line, end + 1);
        }
        if (end != std::string::npos) {
            std::string block = pending_.substr(0, end + end_line.size());
            pending_.erase(0, end + end_line.size());
            return block;
        }
        if (!program_.read_output(pending_, block_timeout_seconds)) {
            std::string partial;
            // Empties pending_ as well, so the partial text is not returned again by a later call
            // or by rest().
            partial.swap(pending_);
            return partial;
        }
    }
}

int reporter_process::finish()
{
    const test_support::result &r = program_.finish();
    pending_ += r.out;
    return r.status;
}

std::vector<std::pair<std::string, std::string>> gpu_metrics(const std::string &block,
                                                             const std::string &host, int gpu)
{
    std::vector<std::pair<std::string, std::string>> out;
    // The closing dot keeps GPU 1 from also matching the lines of GPU 10.
    std::string prefix = host + ":gpu." + std::to_string(gpu) + ".";
    std::istringstream lines(block);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) != 0) {
            continue;
        }
        std::string rest = line.substr(prefix.size());
        // Splits at the first colon only, because values may contain more:
        // "busId:00000000:04:00.0" gives the value "00000000:04:00.0". A line without a colon
        // becomes a key with an empty value.
        size_t colon = rest.find(':');
        out.emplace_back(rest.substr(0, colon),
                         colon == std::string::npos ? "" : rest.substr(colon + 1));
    }
    return out;
}

std::vector<std::string> keys_of(const std::vector<std::pair<std::string, std::string>> &metrics)
{
    std::vector<std::string> keys;
    for (const auto &metric : metrics) {
        keys.push_back(metric.first);
    }
    return keys;
}

std::string value_of(const std::vector<std::pair<std::string, std::string>> &metrics,
                     const std::string &key)
{
    for (const auto &metric : metrics) {
        if (metric.first == key) {
            return metric.second;
        }
    }
    return "<absent>";
}

int count_lines(const std::string &text, const std::string &line)
{
    int count = 0;
    std::istringstream lines(text);
    std::string each;
    while (std::getline(lines, each)) {
        count += each == line;
    }
    return count;
}

std::string local_hostname()
{
    // The zeroed array and the size less one keep the name terminated even if gethostname() cuts
    // it without adding a terminator.
    char name[HOST_NAME_MAX + 1] = {};
    gethostname(name, sizeof name - 1);
    return name;
}
