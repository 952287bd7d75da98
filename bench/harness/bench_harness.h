#pragma once

// What every benchmark shares: timing, scratch directories, file sizes and
// running a peer program with its wall time, peak resident size and CPU time.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace bench
{

inline double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <typename F> double time_it(F &&body)
{
    auto start = std::chrono::steady_clock::now();
    body();
    return seconds_since(start);
}

class ScratchDir
{
  public:
    ScratchDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            perror("mkdtemp");
            exit(1);
        }
        path_ = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

struct ChildResult {
    int status = -1;
    double seconds = 0;
    long max_rss_kib = 0;
    // User plus system CPU time, from the kernel's accounting.
    double cpu_seconds = 0;
};

// A program started in the background, for benchmarks that look at it while
// it runs (its /proc entries) before they end it.
struct Started {
    pid_t pid = -1;
    std::chrono::steady_clock::time_point start;
};

// Starts a program with the current environment, its standard output (and
// standard error) sent to the files named (or left alone); pid -1 when it
// cannot be started.
inline Started start(const std::vector<std::string> &argv, const char *stdout_path = nullptr,
                     const char *stderr_path = nullptr)
{
    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdout_path) {
        posix_spawn_file_actions_addopen(&actions, 1, stdout_path, O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    if (stderr_path) {
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path, O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
    }
    Started s;
    s.start = std::chrono::steady_clock::now();
    if (posix_spawnp(&s.pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        s.pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return s;
}

// Waits for a started program: exit status, wall time, peak resident size
// and CPU time.
inline ChildResult finish(const Started &s)
{
    ChildResult r;
    if (s.pid <= 0) {
        return r;
    }
    int status = 0;
    struct rusage usage = {};
    wait4(s.pid, &status, 0, &usage);
    r.seconds = seconds_since(s.start);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.max_rss_kib = usage.ru_maxrss;
    r.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    return r;
}

// Runs a program with its standard output sent to `stdout_path` (or left
// alone) and gives its exit status, wall time, peak resident size and CPU
// time.
inline ChildResult run(const std::vector<std::string> &argv, const char *stdout_path = nullptr)
{
    return finish(start(argv, stdout_path));
}

// A benchmark's own binary started with "--measure <result file> [--stdout
// <path>] <program> <args...>" runs the program (its standard output sent to
// the path, if given) and writes its status, seconds, peak resident size and
// CPU time to the result file. The peak of a child includes the memory of the
// process it was spawned from, so this small fresh process stands between.
inline int measure_main(int argc, char **argv)
{
    if (argc < 4) {
        return 2;
    }
    int program = 3;
    const char *stdout_path = nullptr;
    if (std::string(argv[3]) == "--stdout") {
        if (argc < 6) {
            return 2;
        }
        stdout_path = argv[4];
        program = 5;
    }
    ChildResult r = run(std::vector<std::string>(argv + program, argv + argc), stdout_path);
    FILE *out = fopen(argv[2], "w");
    if (!out) {
        return 2;
    }
    fprintf(out, "%d %.6f %ld %.6f\n", r.status, r.seconds, r.max_rss_kib, r.cpu_seconds);
    return fclose(out) == 0 ? 0 : 2;
}

inline bool is_measure_call(int argc, char **argv)
{
    return argc >= 2 && std::string(argv[1]) == "--measure";
}

// Runs argv through the measuring helper (this very program), its standard
// output sent to `stdout_path` if given.
inline ChildResult run_measured(const std::vector<std::string> &argv,
                                const std::string &result_path, const char *stdout_path = nullptr)
{
    std::vector<std::string> full = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                     "--measure", result_path};
    if (stdout_path) {
        full.insert(full.end(), {"--stdout", stdout_path});
    }
    full.insert(full.end(), argv.begin(), argv.end());
    ChildResult r;
    if (run(full).status != 0) {
        return r;
    }
    FILE *in = fopen(result_path.c_str(), "r");
    if (!in ||
        fscanf(in, "%d %lf %ld %lf", &r.status, &r.seconds, &r.max_rss_kib, &r.cpu_seconds) != 4) {
        r.status = -1;
    }
    if (in) {
        fclose(in);
    }
    return r;
}

inline uint64_t file_size(const std::string &path)
{
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<uint64_t>(size);
}

inline size_t env_size(const char *name, size_t fallback)
{
    const char *value = getenv(name);
    return value && *value ? static_cast<size_t>(strtoull(value, nullptr, 10)) : fallback;
}

} // namespace bench
