/*
 * Checks where the configuration, state and pid directories are looked up, how a pid file is
 * written, and how a signal is sent to the process such a file names. Paths come from the
 * fixture's scratch directory, and messages are checked by capturing stderr around a call. Tests
 * that set TAVO_CONFPATH or TAVO_STATEPATH unset them again, because the environment is shared by
 * the whole test process.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "frame/log.h"
#include "frame/pid_files.h"
#include "frame_runtime_fixture.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace
{

class frame_pid_files_test : public frame_runtime_test
{
};

TEST_F(frame_pid_files_test, directories)
{
    unsetenv("TAVO_CONFPATH");
    unsetenv("TAVO_STATEPATH");
    EXPECT_STREQ(get_config_dir(), "/etc/tavo");
    EXPECT_STREQ(get_state_dir(), "/var/run/tavo");
    setenv("TAVO_CONFPATH", "/c", 1);
    setenv("TAVO_STATEPATH", "/s", 1);
    EXPECT_STREQ(get_config_dir(), "/c");
    EXPECT_STREQ(get_state_dir(), "/s");
    // TAVO_STATEPATH is still "/s" here, so this shows that the pid directory does not follow the
    // state directory.
    EXPECT_STREQ(get_pid_dir(), "/var/run/tavo");
    unsetenv("TAVO_CONFPATH");
    unsetenv("TAVO_STATEPATH");
}

TEST_F(frame_pid_files_test, writepid_with_a_path)
{
    std::string path = dir + "/x.pid";
    // With an empty mask, the mode checked below comes from writepid itself and not from the
    // caller's umask. umask() returns the mask it replaces, so restoring the old one also shows
    // that writepid left the mask at 0.
    mode_t old = umask(0);
    writepid(path.c_str());
    EXPECT_EQ(umask(old), 0u);
    EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(frame_pid_files_test, writepid_with_a_name_uses_the_pid_directory)
{
    // The state path points at the scratch directory as a decoy: the last check expects no pid
    // file there.
    setenv("TAVO_STATEPATH", dir.c_str(), 1);
    std::string name = "frame-test-" + std::to_string(getpid());
    std::string expected = "/var/run/tavo/" + name + ".pid";
    CaptureStderr();
    writepid(name.c_str());
    std::string out = GetCapturedStderr();
    unsetenv("TAVO_STATEPATH");
    struct stat st;
    // The pid directory may be absent on the test machine, so the outcome is chosen at run time:
    // either the file exists with our pid and is removed, or fopen fails with the exact message.
    if (stat("/var/run/tavo", &st) == 0) {
        EXPECT_EQ(read_file(expected), std::to_string(getpid()) + "\n");
        unlink(expected.c_str());
    } else {
        EXPECT_EQ(out, "writepid: fopen " + expected + ": No such file or directory\n");
    }
    EXPECT_NE(access((dir + "/" + name + ".pid").c_str(), F_OK), 0);
}

TEST_F(frame_pid_files_test, writepid_failure_only_logs)
{
    std::string path = dir + "/missing/x.pid";
    CaptureStderr();
    writepid(path.c_str());
    EXPECT_EQ(GetCapturedStderr(), "writepid: fopen " + path + ": No such file or directory\n");
    // A path component of 600 characters is over the Linux limit of 255, so the open fails with a
    // different error from the missing directory above.
    std::string long_name(600, 'n');
    CaptureStderr();
    writepid(("/" + long_name).c_str());
    EXPECT_NE(GetCapturedStderr().find("File name too long"), std::string::npos);
}

TEST_F(frame_pid_files_test, signal_pid_file_refusals)
{
    // Each refusal returns -1 with its own message. Text without digits reads as 0 and is refused
    // as that number, while an empty file counts as a failed read.
    struct {
        const char *content;
        const char *message;
    } cases[] = {
        {"1\n", "Ignoring invalid pid number 1\n"},
        {"0\n", "Ignoring invalid pid number 0\n"},
        {"-5\n", "Ignoring invalid pid number -5\n"},
        {"junk\n", "Ignoring invalid pid number 0\n"},
        {"", "Failed to read pid from %s\n"},
        // Would wrap to -1, which signals every process.
        {"4294967295\n", "Failed to read pid from %s\n"},
    };
    std::string path = dir + "/p.pid";
    for (auto &c : cases) {
        write_file(path, c.content);
        std::string message = c.message;
        // Messages that name the file hold a "%s", filled in here because the scratch path is
        // known only at run time.
        size_t at = message.find("%s");
        if (at != std::string::npos) {
            message.replace(at, 2, path);
        }
        CaptureStderr();
        EXPECT_EQ(signal_pid_file(path.c_str(), SIGTERM), -1);
        EXPECT_EQ(GetCapturedStderr(), message);
    }
    CaptureStderr();
    EXPECT_EQ(signal_pid_file((dir + "/none.pid").c_str(), SIGTERM), -1);
    EXPECT_EQ(GetCapturedStderr(), "fopen " + dir + "/none.pid: No such file or directory\n");
}

TEST_F(frame_pid_files_test, signal_pid_file_signals_the_process)
{
    pid_t child = fork();
    if (child == 0) {
        // The child keeps the default action for SIGUSR1, which ends it, so the exit is reached
        // only if some other signal handler returns.
        pause();
        _exit(0);
    }
    std::string path = dir + "/child.pid";
    write_file(path, std::to_string(child) + "\n");
    EXPECT_EQ(signal_pid_file(path.c_str(), SIGUSR1), 0);
    int status;
    // Reaping matters for the second half: an unreaped child still has its pid and would accept a
    // signal.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGUSR1);

    // Gone now: the probe fails.
    CaptureStderr();
    EXPECT_EQ(signal_pid_file(path.c_str(), SIGUSR1), -1);
    EXPECT_EQ(GetCapturedStderr(), "kill: No such process\n");
}

} // namespace
