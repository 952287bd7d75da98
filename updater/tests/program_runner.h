#pragma once

// Runs a built program as its caller would: arguments, extra environment,
// standard output and error captured in files, and a time limit after which
// the whole process group is killed, so that no test leaves a process behind.

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "upk_bytes.h"

namespace program_runner
{

struct Result {
    // The exit status, or -1 when the program did not exit normally.
    int status = -1;
    // The signal that ended it, or 0.
    int signal = 0;
    std::string out, err;
};

struct Options {
    // "NAME=value" to set, or "NAME" alone to remove from the environment.
    std::vector<std::string> env;
    std::string cwd;
    int timeout_seconds = 120;
};

inline void apply_environment(const std::vector<std::string> &env)
{
    for (const std::string &e : env) {
        size_t eq = e.find('=');
        if (eq == std::string::npos)
            unsetenv(e.c_str());
        else
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
}

// Starts the program in a process group of its own; its output goes to the
// two files. Gives the child's pid, or -1.
inline pid_t start(const std::vector<std::string> &argv, const Options &options,
                   const std::string &out_path, const std::string &err_path)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(126);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
        _exit(126);
    apply_environment(options.env);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// Waits for the child, killing its process group once the time is up.
inline Result finish(pid_t pid, int timeout_seconds, const std::string &out_path,
                     const std::string &err_path)
{
    Result r;
    int status = 0;
    timespec start_time;
    clock_gettime(CLOCK_MONOTONIC, &start_time);
    for (;;) {
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid)
            break;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (got < 0 || now.tv_sec - start_time.tv_sec >= timeout_seconds) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        usleep(2000);
    }
    // Whatever the program left running in its group goes too.
    kill(-pid, SIGKILL);
    if (WIFEXITED(status))
        r.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
    r.out = upk_bytes::read_file(out_path);
    r.err = upk_bytes::read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

// Runs the program to its end; `scratch` holds the output files meanwhile.
inline Result run(const std::vector<std::string> &argv, const std::string &scratch,
                  const Options &options = {})
{
    std::string out = scratch + "/.run-stdout", err = scratch + "/.run-stderr";
    pid_t pid = start(argv, options, out, err);
    if (pid < 0)
        return {};
    return finish(pid, options.timeout_seconds, out, err);
}

} // namespace program_runner
