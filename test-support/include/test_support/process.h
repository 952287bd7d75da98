// Runs programs from tests as their callers would: arguments, changes to the
// environment, and standard streams from or to files, pipes or captured text.
// Each program runs in a process group of its own, which is killed whole at
// its time limit, when its leader ends, or when the test lets go of it, so
// that no test leaves a process behind.
#ifndef TEST_SUPPORT_PROCESS_H
#define TEST_SUPPORT_PROCESS_H

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace test_support
{

// Where one standard stream of a program comes from or goes to.
struct stream {
    enum class kind { capture, null, inherit, file, append, pipe, to_stdout };
    kind how = kind::capture;
    std::string path;

    // Output kept in memory, given back as text (output only).
    static stream capture() { return {kind::capture, {}}; }
    // /dev/null.
    static stream null() { return {kind::null, {}}; }
    // The test's own stream.
    static stream inherit() { return {kind::inherit, {}}; }
    // The file: read for input; created or truncated for output.
    static stream file(const std::string &path) { return {kind::file, path}; }
    // The file, created or appended to (output only).
    static stream append(const std::string &path) { return {kind::append, path}; }
    // A pipe that the test writes (standard input: send, close_input) or
    // reads (standard output: read_output).
    static stream pipe() { return {kind::pipe, {}}; }
    // Wherever standard output goes, as 2>&1 (standard error only).
    static stream to_stdout() { return {kind::to_stdout, {}}; }
};

struct options {
    // Changes to the test's environment, applied in order: "NAME=value"
    // sets, "NAME" removes, "PREFIX*" removes every variable whose name
    // starts with PREFIX.
    std::vector<std::string> env;
    // The working directory; empty for the test's.
    std::string cwd;
    stream in = stream::null();
    stream out = stream::capture();
    stream err = stream::capture();
    // run() and finish() kill the group of a program still running after
    // this long.
    double timeout_seconds = 120;
    // Sent to the program when the thread that started it ends, so that a
    // test that dies without its destructors leaves nothing behind; 0 for
    // none.
    int parent_death_signal = SIGKILL;
    // Runs in the child just before exec, with the streams in place: only
    // system calls that are safe after fork (no allocation). A result other
    // than 0 ends the child with that status instead of starting the program.
    std::function<int()> before_exec;
};

struct result {
    // The exit status, or -1 when the program did not exit.
    int status = -1;
    // The signal that ended it, or 0.
    int signal = 0;
    // It was still running at its time limit, and its group was killed.
    bool timed_out = false;
    // The largest resident size of the program (and of the children it
    // waited for), in KiB. The kernel counts the forked test's own size
    // before the exec in it, so it is never below that: a figure to compare
    // with another run of the same test, not a measurement (the benchmarks
    // measure through a small process of their own).
    long peak_rss_kib = 0;
    // What it wrote to captured streams (and, for a piped standard output,
    // what finish read). A program that could not be started has status 127
    // (126 when a stream or the working directory could not be set up) and
    // the reason in err.
    std::string out, err;

    // As a shell gives it: the exit status, or 128 + the signal.
    int shell_status() const { return signal != 0 ? 128 + signal : status; }
};

// A program started in the background. argv[0] is the program: a path, or
// a name looked up in the PATH it gets.
class process
{
  public:
    process() = default;
    process(const std::vector<std::string> &argv, const options &opts = {});
    // Kills the group of a program still running and reaps it.
    ~process();
    process(process &&other) noexcept;
    process &operator=(process &&other) noexcept;
    process(const process &) = delete;
    process &operator=(const process &) = delete;

    // The program's pid (and its group's), or -1 when none was started.
    pid_t pid() const { return pid_; }
    // Whether the program was started (exec succeeded), whether it has
    // ended since.
    bool started() const { return pid_ > 0; }
    bool running();
    // Waits up to seconds for the program's end: true when it has ended
    // (see outcome), false when it still runs.
    bool wait(double seconds);
    // Closes standard input, waits up to the time limit (options, or the
    // one given), killing the group then, and reads what is left of a
    // piped standard output.
    const result &finish();
    const result &finish(double timeout_seconds);
    // SIGKILL to the whole group, then reaps the program.
    void kill_group();
    void send_signal(int sig);
    void signal_group(int sig);
    // How it ended, once it has; out and err as captured by then.
    const result &outcome() const { return outcome_; }

    // Writes all of text to a piped standard input; false when the program
    // no longer reads it.
    bool send(const std::string &text);
    void close_input();
    // Appends to into what a piped standard output gives within seconds;
    // false at its end or when nothing came.
    bool read_output(std::string &into, double seconds);
    // What the program wrote so far to a captured standard output or error.
    std::string out() const;
    std::string err() const;

  private:
    void start(const std::vector<std::string> &argv, const options &opts);
    bool collect(bool block);
    void release();

    pid_t pid_ = -1;
    bool ended_ = true;
    double timeout_seconds_ = 120;
    int input_fd_ = -1;  // our end of a piped standard input
    int output_fd_ = -1; // our end of a piped standard output
    int out_capture_ = -1, err_capture_ = -1;
    result outcome_;
};

// Runs the program to its end, or kills its group at options.timeout_seconds.
result run(const std::vector<std::string> &argv, const options &opts = {});

// Checks condition every interval until it holds or seconds have passed;
// gives its last value.
bool eventually(const std::function<bool()> &condition, double seconds = 15,
                double interval = 0.05);

} // namespace test_support

#endif
