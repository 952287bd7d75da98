/*
 * Forks and execs a program with its standard streams tied to files, pipes or memory, and reaps it
 * together with its process group. Descriptors, arguments and environment are prepared before
 * fork; the child puts them in place and then either becomes the program or reports a
 * child_failure through a pipe, which the parent reads before the constructor returns. After that,
 * running(), wait(), finish() and kill_group() go through collect(), which kills the rest of the
 * group, reaps the leader and fills outcome_. The flag ended_ records that this was done and keeps
 * signals away from a pid no longer ours. finish() closes standard input before it waits, and
 * reads a piped output while it waits.
 */
#include "test_support/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

extern char **environ;

namespace test_support
{

namespace
{

using clock_type = std::chrono::steady_clock;

// The steady clock keeps a deadline unaffected by changes to the system time. A negative limit
// counts as 0, so its deadline is due at once.
clock_type::time_point after(double seconds)
{
    return clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                   std::chrono::duration<double>(std::max(seconds, 0.0)));
}

double seconds_until(clock_type::time_point deadline)
{
    return std::chrono::duration<double>(deadline - clock_type::now()).count();
}

// Sleeps 2 ms at most, so a loop that polls for the program's end notices it soon and does not
// sleep far past its deadline.
void pause_for(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(std::clamp(seconds, 0.0, 0.002)));
}

// An entry without '=' is a name as a whole: find gives npos, and substr then takes everything.
std::string name_of(const std::string &entry)
{
    return entry.substr(0, entry.find('='));
}

std::vector<std::string> environment_with(const std::vector<std::string> &changes)
{
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        env.emplace_back(*entry);
    }
    for (const std::string &change : changes) {
        size_t eq = change.find('=');
        // A '*' marks a prefix only when there is no '='. "A*" removes A1 and AB, "A*=x" sets a
        // variable named "A*", and a lone "*" leaves an empty name, which matches every entry and
        // so clears the environment.
        bool prefix = eq == std::string::npos && !change.empty() && change.back() == '*';
        std::string name = prefix ? change.substr(0, change.size() - 1) : name_of(change);
        // Setting also removes the old entry first, so that the program gets a single value: "A=1"
        // followed by "A=2" leaves just "A=2".
        std::erase_if(env, [&](const std::string &entry) {
            return prefix ? name_of(entry).starts_with(name) : name_of(entry) == name;
        });
        if (eq != std::string::npos) {
            env.push_back(change);
        }
    }
    return env;
}

// Where execvp would find the program, with the PATH the program gets.
std::string find_program(const std::string &name, const std::vector<std::string> &env)
{
    // A name with a slash is not checked here: execve reports what is wrong with it, and resolves
    // a relative one after the change to cwd.
    if (name.find('/') != std::string::npos) {
        return name;
    }
    // Used when the environment has no PATH entry at all; "PATH=" is an entry and means the
    // current directory.
    std::string path = "/bin:/usr/bin";
    for (const std::string &entry : env) {
        if (entry.starts_with("PATH=")) {
            path = entry.substr(5);
        }
    }
    for (size_t start = 0;;) {
        size_t end = path.find(':', start);
        // For the last directory end is npos, and the oversized count makes substr take the rest
        // of path.
        std::string dir = path.substr(start, end - start);
        std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        struct stat st;
        // A directory can pass the X_OK check too, so the candidate must also be a regular file.
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (end == std::string::npos) {
            return "";
        }
        start = end + 1;
    }
}

// Reads from the start by pread, which leaves the file offset alone. The program writes through a
// copy of the same descriptor and shares that offset, so moving it would misplace its next write.
// A descriptor of -1 gives empty text.
std::string read_all(int fd)
{
    std::string text;
    if (fd < 0) {
        return text;
    }
    char buffer[65536];
    off_t at = 0;
    ssize_t n;
    while ((n = pread(fd, buffer, sizeof buffer, at)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

// What the child tells the parent, through a pipe closed by a successful
// exec, when it could not start the program.
struct child_failure {
    int status;
    int stage;
    int error;
};

// Indexed by the stage values below, so both lists must keep the same order. Each text completes
// "cannot ... for" in start().
const char *const stage_names[] = {"set up standard input", "set up standard output",
                                   "set up standard error", "change to the working directory",
                                   "start a process group", "run"};
enum { stage_in, stage_out, stage_err, stage_cwd, stage_group, stage_exec };

// Everything the child needs, made before fork: between fork and exec the
// child only makes system calls.
struct launch {
    // These pointers refer to strings and options owned by start() and its caller, which must stay
    // unchanged until fork has copied them.
    const char *program;
    std::vector<char *> argv, envp;
    const options *opts;
    // Indexed by stream number, 0 to 2. A slot left at -1 makes dup2 fail with EBADF, so capture
    // for standard input or a pipe for standard error ends as a set-up failure with status 126.
    int capture_fd[3] = {-1, -1, -1};
    int pipe_fd[3] = {-1, -1, -1};
    int report_fd = -1;
    pid_t parent = 0;
};

[[noreturn]] void fail_in_child(const launch &l, int status, int stage)
{
    // Reads errno before write can change it.
    child_failure f{status, stage, errno};
    ssize_t ignored = write(l.report_fd, &f, sizeof f);
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers that the child has copied from the test.
    _exit(status);
}

// Puts one standard stream in place; false with errno set when it cannot.
bool place_stream(const launch &l, const stream &s, int target)
{
    int fd = -1;
    switch (s.how) {
    case stream::kind::inherit:
        return true;
    case stream::kind::capture:
        // The copy made by dup2 lacks the close-on-exec flag, so it stays open in the program
        // while the original closes at exec.
        return dup2(l.capture_fd[target], target) == target;
    case stream::kind::pipe:
        return dup2(l.pipe_fd[target], target) == target;
    case stream::kind::to_stdout:
        // Descriptor 1 is already in its final place here, because start_in_child() sets up the
        // streams in the order 0, 1, 2.
        return dup2(1, target) == target;
    case stream::kind::null:
        fd = open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
        break;
    case stream::kind::file:
        fd = target == 0 ? open(s.path.c_str(), O_RDONLY)
                         : open(s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        break;
    case stream::kind::append:
        fd = open(s.path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        break;
    }
    if (fd < 0) {
        return false;
    }
    // open gives the lowest free number, which is target itself if that was closed; closing it
    // then would undo the work. Otherwise the extra descriptor must go, or the program would
    // inherit it.
    if (fd != target) {
        if (dup2(fd, target) != target) {
            return false;
        }
        close(fd);
    }
    return true;
}

[[noreturn]] void start_in_child(const launch &l)
{
    if (setpgid(0, 0) != 0) {
        fail_in_child(l, 126, stage_group);
    }
    // The kernel sends this signal only for a death after the prctl call. A changed parent pid
    // shows that the parent died earlier, and the child then ends itself.
    if (l.opts->parent_death_signal != 0 &&
        (prctl(PR_SET_PDEATHSIG, l.opts->parent_death_signal) != 0 || getppid() != l.parent)) {
        _exit(126);
    }
    if (!place_stream(l, l.opts->in, 0)) {
        fail_in_child(l, 126, stage_in);
    }
    if (!place_stream(l, l.opts->out, 1)) {
        fail_in_child(l, 126, stage_out);
    }
    if (!place_stream(l, l.opts->err, 2)) {
        fail_in_child(l, 126, stage_err);
    }
    // Comes after the streams, so relative stream paths are resolved in the test's directory, not
    // in cwd.
    if (!l.opts->cwd.empty() && chdir(l.opts->cwd.c_str()) != 0) {
        fail_in_child(l, 126, stage_cwd);
    }
    // A refusal by the hook sends no report. The parent sees the pipe close as it does after exec,
    // so the process counts as started and ended with the hook's status.
    if (l.opts->before_exec) {
        if (int status = l.opts->before_exec(); status != 0) {
            _exit(status);
        }
    }
    // The test may ignore SIGPIPE for its own writes; the program gets it as
    // a shell would give it.
    signal(SIGPIPE, SIG_DFL);
    // Returns only on failure; success closes the report pipe through its close-on-exec flag.
    execve(l.program, l.argv.data(), l.envp.data());
    fail_in_child(l, 127, stage_exec);
}

void close_fd(int &fd)
{
    if (fd >= 0) {
        close(fd);
    }
    fd = -1;
}

} // namespace

process::process(const std::vector<std::string> &argv, const options &opts)
    : timeout_seconds_(opts.timeout_seconds)
{
    start(argv, opts);
}

void process::start(const std::vector<std::string> &argv, const options &opts)
{
    int child_end[3] = {-1, -1, -1};
    // Ends a start that failed in the parent. pid_ is still -1 and ended_ still true, so finish()
    // returns this outcome at once.
    auto refuse = [&](int status, const std::string &why) {
        for (int &fd : child_end) {
            close_fd(fd);
        }
        release();
        outcome_.status = status;
        outcome_.err = why + "\n";
    };
    if (argv.empty()) {
        return refuse(127, "no program to run");
    }
    std::vector<std::string> env = environment_with(opts.env);
    std::string program = find_program(argv[0], env);
    if (program.empty()) {
        return refuse(127, "cannot run " + argv[0] + ": not found in PATH");
    }

    launch l;
    l.program = program.c_str();
    l.opts = &opts;
    for (const std::string &arg : argv) {
        l.argv.push_back(const_cast<char *>(arg.c_str()));
    }
    l.argv.push_back(nullptr);
    for (std::string &entry : env) {
        l.envp.push_back(entry.data());
    }
    l.envp.push_back(nullptr);

    const stream *streams[3] = {&opts.in, &opts.out, &opts.err};
    for (int target = 0; target < 3; target++) {
        if (streams[target]->how == stream::kind::capture && target != 0) {
            // A memory file does not fill up like a pipe, so the program can write without a
            // reader, and out() and err() can look at it while it runs.
            int fd = memfd_create(target == 1 ? "stdout" : "stderr", MFD_CLOEXEC);
            if (fd < 0) {
                return refuse(126, std::string("memfd_create: ") + strerror(errno));
            }
            (target == 1 ? out_capture_ : err_capture_) = fd;
            l.capture_fd[target] = fd;
        } else if (streams[target]->how == stream::kind::pipe && target != 2) {
            int fds[2];
            // Without close-on-exec the program would inherit our ends as well: a cat holding the
            // write end of its own input would wait forever for the end of it.
            if (pipe2(fds, O_CLOEXEC) != 0) {
                return refuse(126, std::string("pipe2: ") + strerror(errno));
            }
            // fds[0] is the read end and fds[1] the write end. For standard input the child gets
            // fds[0] and we keep fds[1]; for standard output it is the reverse.
            child_end[target] = fds[target == 0 ? 0 : 1];
            (target == 0 ? input_fd_ : output_fd_) = fds[target == 0 ? 1 : 0];
            l.pipe_fd[target] = child_end[target];
        }
    }
    // A program that ended early must make send() fail, not kill the test.
    if (input_fd_ >= 0) {
        // Applies to the whole test process from here on; a write to a pipe without readers then
        // fails with EPIPE.
        signal(SIGPIPE, SIG_IGN);
    }
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        return refuse(126, std::string("pipe2: ") + strerror(errno));
    }
    l.report_fd = report[1];
    l.parent = getpid();

    // Writes out the test's buffered text first, so that it precedes the program's on a stream
    // they share.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        start_in_child(l);
    }
    int fork_error = errno;
    // While our copy of the write end is open, the read below cannot see the end of the pipe.
    close(report[1]);
    if (pid < 0) {
        close(report[0]);
        return refuse(127, std::string("fork: ") + strerror(fork_error));
    }
    // Our copies of the child's ends would hide the end of its output from read_output(), and its
    // closed input from send().
    for (int &fd : child_end) {
        close_fd(fd);
    }
    // Either side may win this race; the group exists before anyone kills it.
    setpgid(pid, pid);
    child_failure failure;
    ssize_t n;
    // Blocks until the child execs or ends: 0 bytes mean no failure was reported, a whole
    // child_failure means one was.
    while ((n = read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    pid_ = pid;
    ended_ = false;
    if (n == sizeof failure) {
        // Must come before the message is added, since collect() overwrites outcome_.err. The
        // status 126 or 127 is the child's own exit status.
        collect(true);
        outcome_.err += std::string("cannot ") + stage_names[failure.stage] + " for " + argv[0] +
                        ": " + strerror(failure.error) + "\n";
        pid_ = -1;
    }
}

process::~process()
{
    kill_group();
    release();
}

process::process(process &&other) noexcept
{
    *this = std::move(other);
}

process &process::operator=(process &&other) noexcept
{
    if (this != &other) {
        // The program held so far is killed while its pid is still known. The moved-from object
        // gets pid -1 and ended_ true, so its destructor has nothing to kill or close.
        kill_group();
        release();
        pid_ = std::exchange(other.pid_, -1);
        ended_ = std::exchange(other.ended_, true);
        timeout_seconds_ = other.timeout_seconds_;
        input_fd_ = std::exchange(other.input_fd_, -1);
        output_fd_ = std::exchange(other.output_fd_, -1);
        out_capture_ = std::exchange(other.out_capture_, -1);
        err_capture_ = std::exchange(other.err_capture_, -1);
        outcome_ = std::move(other.outcome_);
    }
    return *this;
}

void process::release()
{
    close_fd(input_fd_);
    close_fd(output_fd_);
    close_fd(out_capture_);
    close_fd(err_capture_);
}

// Takes note of the program's end once it has come (waiting for it when
// block is set). What it left running in its group is killed first, while
// the unreaped leader still holds the group's id.
bool process::collect(bool block)
{
    if (ended_) {
        return true;
    }
    // Zeroed because waitid with WNOHANG returns 0 also when the child still runs; si_pid then
    // stays 0, which tells the two apart.
    siginfo_t info{};
    int rc;
    while ((rc = waitid(P_PID, static_cast<id_t>(pid_), &info,
                        WEXITED | WNOWAIT | (block ? 0 : WNOHANG))) < 0 &&
           errno == EINTR) {
    }
    if (rc == 0 && info.si_pid == 0) {
        return false;
    }
    int status = 0;
    // When waitid fails, for instance because the child was reaped elsewhere, nothing is
    // signalled. The program counts as ended, with status left at -1.
    if (rc == 0) {
        kill(-pid_, SIGKILL);
        rusage usage{};
        while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
        }
        // An exit with 3 gives status 3 and signal 0; a death by SIGKILL gives status -1 and
        // signal 9.
        outcome_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        outcome_.peak_rss_kib = usage.ru_maxrss;
    }
    ended_ = true;
    outcome_.out = read_all(out_capture_);
    outcome_.err = read_all(err_capture_);
    return true;
}

// Has the effects of collect(): the first call after the program's end also kills what is left of
// its group and fills outcome_.
bool process::running()
{
    return started() && !collect(false);
}

bool process::wait(double seconds)
{
    auto deadline = after(seconds);
    // Checks before looking at the deadline, so wait(0) still notices a program that has ended.
    while (!collect(false)) {
        if (seconds_until(deadline) <= 0) {
            return false;
        }
        pause_for(seconds_until(deadline));
    }
    return true;
}

const result &process::finish()
{
    return finish(timeout_seconds_);
}

const result &process::finish(double timeout_seconds)
{
    // A program that reads its input to the end, such as cat, would otherwise run until the time
    // limit.
    close_input();
    auto deadline = after(timeout_seconds);
    std::string piped;
    while (!collect(false)) {
        if (seconds_until(deadline) <= 0) {
            kill_group();
            outcome_.timed_out = true;
            break;
        }
        if (output_fd_ >= 0) {
            // Reading while waiting keeps a program from blocking on a full pipe. The slices of 10
            // ms let the loop notice its end; once the output closes, output_fd_ is -1 and the
            // loop pauses instead.
            read_output(piped, std::min(seconds_until(deadline), 0.01));
        } else {
            pause_for(seconds_until(deadline));
        }
    }
    // The group is gone, so the end of a piped output comes soon, unless a
    // program that left the group still holds it.
    auto drained = after(5);
    // Stops at the end of the output, after one second without data, or once five seconds have
    // passed.
    while (output_fd_ >= 0 && seconds_until(drained) > 0 && read_output(piped, 1)) {
    }
    close_fd(output_fd_);
    if (!piped.empty()) {
        outcome_.out += piped;
    }
    return outcome_;
}

void process::kill_group()
{
    // Also true when nothing was started. pid_ is -1 then, and kill(-1, SIGKILL) would hit every
    // process the test may signal.
    if (ended_) {
        return;
    }
    kill(-pid_, SIGKILL);
    // Reaches the program even if it has moved to another group; collect(true) below waits without
    // a limit.
    kill(pid_, SIGKILL);
    collect(true);
}

void process::send_signal(int sig)
{
    if (!ended_) {
        kill(pid_, sig);
    }
}

void process::signal_group(int sig)
{
    if (!ended_) {
        kill(-pid_, sig);
    }
}

bool process::send(const std::string &text)
{
    size_t done = 0;
    // A write may take only part of the text, so the rest is sent in further rounds. With the
    // input closed the loop is skipped, and any text but an empty one gives false.
    while (input_fd_ >= 0 && done < text.size()) {
        ssize_t n = write(input_fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return done == text.size();
}

void process::close_input()
{
    close_fd(input_fd_);
}

bool process::read_output(std::string &into, double seconds)
{
    if (output_fd_ < 0) {
        return false;
    }
    pollfd p{output_fd_, POLLIN, 0};
    int ready;
    // poll takes whole milliseconds: 0.01 s becomes 10, and less than 0.001 s becomes 0, a check
    // without waiting.
    while ((ready = poll(&p, 1, static_cast<int>(std::max(seconds, 0.0) * 1000))) < 0 &&
           errno == EINTR) {
    }
    if (ready <= 0) {
        return false;
    }
    char buffer[4096];
    // One read takes at most 4096 bytes, so a longer output needs several calls.
    ssize_t n = read(output_fd_, buffer, sizeof buffer);
    if (n <= 0) {
        close_fd(output_fd_);
        return false;
    }
    into.append(buffer, static_cast<size_t>(n));
    return true;
}

std::string process::out() const
{
    return read_all(out_capture_);
}

std::string process::err() const
{
    return read_all(err_capture_);
}

result run(const std::vector<std::string> &argv, const options &opts)
{
    process p(argv, opts);
    // The returned reference points into p; the result is copied from it before p is destroyed.
    return p.finish(opts.timeout_seconds);
}

bool eventually(const std::function<bool()> &condition, double seconds, double interval)
{
    auto deadline = after(seconds);
    while (clock_type::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(interval));
    }
    // One last check, so that a condition that came true during the final sleep counts, and one
    // with a limit of 0 is still tried once.
    return condition();
}

} // namespace test_support
