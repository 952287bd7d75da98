#include "reporter_process.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{

const int block_timeout_ms = 20000;

void fail(const std::string &what)
{
    throw std::runtime_error(what + ": " + strerror(errno));
}

} // namespace

scratch_dir::scratch_dir()
{
    std::string pattern = std::filesystem::temp_directory_path() / "gpu-metrics-XXXXXX";
    if (!mkdtemp(pattern.data()))
        fail("mkdtemp");
    path = pattern;
}

scratch_dir::~scratch_dir()
{
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

void write_file(const std::string &path, const std::string &text)
{
    // Written aside and renamed, so a reader never sees half a file.
    std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush())
            fail("write " + temporary);
    }
    if (rename(temporary.c_str(), path.c_str()) != 0)
        fail("rename " + temporary);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

reporter_process::reporter_process(const scratch_dir &dir, const std::string &scenario,
                                   const reporter_options &options, const std::string &start_time)
    : stderr_path_(dir.file("stderr")), log_path_(dir.file("calls.log")),
      time_path_(dir.file("faketime"))
{
    // A program that died early must fail the test, not kill it.
    signal(SIGPIPE, SIG_IGN);
    std::string scenario_path = dir.file("scenario");
    write_file(scenario_path, scenario);
    write_file(log_path_, "");

    std::vector<std::string> env;
    auto overridden = [](const char *entry) {
        static const char *const names[] = {
            "LD_LIBRARY_PATH=", "LD_PRELOAD=", "NVML_SIM_SCENARIO=", "NVML_SIM_LOG=", "TZ=",
            "ASAN_OPTIONS=",    "FAKETIME"};
        for (const char *name : names) {
            if (strncmp(entry, name, strlen(name)) == 0)
                return true;
        }
        return false;
    };
    for (char **entry = environ; *entry; ++entry) {
        if (!overridden(*entry))
            env.emplace_back(*entry);
    }
    env.push_back(std::string("LD_LIBRARY_PATH=") + NVML_SIM_DIR);
    if (options.sim_scenario)
        env.push_back("NVML_SIM_SCENARIO=" + scenario_path);
    env.push_back("NVML_SIM_LOG=" + log_path_);
    env.push_back("TZ=" + options.tz);
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    if (options.fake_clock) {
        set_time(start_time);
        env.push_back(std::string("LD_PRELOAD=") + FAKETIME_LIB);
        env.push_back("FAKETIME_TIMESTAMP_FILE=" + time_path_);
        env.push_back("FAKETIME_NO_CACHE=1");
        env.push_back("FAKETIME_DONT_FAKE_MONOTONIC=1");
        // The preloaded clock comes before the sanitizer runtime.
        asan += asan.empty() ? "verify_asan_link_order=0" : ":verify_asan_link_order=0";
    }
    if (!asan.empty())
        env.push_back("ASAN_OPTIONS=" + asan);

    std::vector<std::string> args{GPU_METRICS};
    args.insert(args.end(), options.args.begin(), options.args.end());
    std::vector<char *> argv, envp;
    for (std::string &arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (std::string &entry : env)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
        fail("pipe2");
    int err_fd = open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err_fd < 0)
        fail("open " + stderr_path_);
    int out_fd = from_child[1];
    if (!options.stdout_file.empty()) {
        out_fd = open(options.stdout_file.c_str(), O_WRONLY | O_CLOEXEC);
        if (out_fd < 0)
            fail("open " + options.stdout_file);
    }
    const char *hostname = options.hostname.empty() ? nullptr : options.hostname.c_str();

    pid_ = fork();
    if (pid_ < 0)
        fail("fork");
    if (pid_ == 0) {
        dup2(to_child[0], 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        if (hostname &&
            (unshare(CLONE_NEWUTS) != 0 || sethostname(hostname, strlen(hostname)) != 0))
            _exit(setup_refused);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    close(err_fd);
    stdin_fd_ = to_child[1];
    if (out_fd != from_child[1]) {
        close(out_fd);
        close(from_child[0]);
    } else
        stdout_fd_ = from_child[0];
}

reporter_process::~reporter_process()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (stdin_fd_ >= 0)
        close(stdin_fd_);
    if (stdout_fd_ >= 0)
        close(stdout_fd_);
}

void reporter_process::set_time(const std::string &when)
{
    write_file(time_path_, when + "\n");
}

void reporter_process::send(const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(stdin_fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("write to gpu-metrics");
        done += n;
    }
}

// Reads what is available within the timeout; false at end of output or
// when nothing came.
bool reporter_process::fill(int timeout_ms)
{
    if (stdout_fd_ < 0)
        return false;
    pollfd p{stdout_fd_, POLLIN, 0};
    int ready = poll(&p, 1, timeout_ms);
    if (ready <= 0)
        return false;
    char buffer[4096];
    ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    pending_.append(buffer, n);
    return true;
}

std::string reporter_process::read_block()
{
    static const std::string end_line = "end\n";
    for (;;) {
        size_t end = pending_.find(end_line);
        while (end != std::string::npos && end != 0 && pending_[end - 1] != '\n')
            end = pending_.find(end_line, end + 1);
        if (end != std::string::npos) {
            std::string block = pending_.substr(0, end + end_line.size());
            pending_.erase(0, end + end_line.size());
            return block;
        }
        if (!fill(block_timeout_ms)) {
            std::string partial;
            partial.swap(pending_);
            return partial;
        }
    }
}

int reporter_process::finish()
{
    if (stdin_fd_ >= 0) {
        close(stdin_fd_);
        stdin_fd_ = -1;
    }
    while (fill(block_timeout_ms)) {
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(block_timeout_ms);
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return -1;
        }
        usleep(10000);
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::pair<std::string, std::string>> gpu_metrics(const std::string &block,
                                                             const std::string &host, int gpu)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::string prefix = host + ":gpu." + std::to_string(gpu) + ".";
    std::istringstream lines(block);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(prefix, 0) != 0)
            continue;
        std::string rest = line.substr(prefix.size());
        size_t colon = rest.find(':');
        out.emplace_back(rest.substr(0, colon),
                         colon == std::string::npos ? "" : rest.substr(colon + 1));
    }
    return out;
}

std::vector<std::string> keys_of(const std::vector<std::pair<std::string, std::string>> &metrics)
{
    std::vector<std::string> keys;
    for (const auto &metric : metrics)
        keys.push_back(metric.first);
    return keys;
}

std::string value_of(const std::vector<std::pair<std::string, std::string>> &metrics,
                     const std::string &key)
{
    for (const auto &metric : metrics) {
        if (metric.first == key)
            return metric.second;
    }
    return "<absent>";
}

int count_lines(const std::string &text, const std::string &line)
{
    int count = 0;
    std::istringstream lines(text);
    std::string each;
    while (std::getline(lines, each))
        count += each == line;
    return count;
}

std::string local_hostname()
{
    char name[HOST_NAME_MAX + 1] = {};
    gethostname(name, sizeof name - 1);
    return name;
}
