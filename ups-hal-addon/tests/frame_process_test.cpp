/*
 * Checks user lookup, dropping privileges, entering a chroot and going into the background. These
 * calls end or permanently change the process, so most run in the child made by EXPECT_EXIT and
 * report through an exit code: 0 for success, 2 for a wrong result, 3 for a failed setup. Tests
 * that need root skip themselves otherwise. The background test forks by hand and reads its result
 * from a file, since the detached process is no child of the test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "frame/log.h"
#include "frame/process.h"
#include "frame_runtime_fixture.h"

using testing::ExitedWithCode;

namespace
{

class frame_process_test : public frame_runtime_test
{
};

TEST_F(frame_process_test, lookup_user)
{
    struct passwd *pw = lookup_user("root");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->pw_uid, 0u);
    EXPECT_EXIT(lookup_user("no-such-user-frame"), ExitedWithCode(1),
                "^user no-such-user-frame not found\n$");
}

TEST_F(frame_process_test, drop_to_user_switches_ids)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    EXPECT_EXIT(
        {
            drop_to_user(lookup_user("nobody"));
            bool ok =
                getuid() == 65534 && geteuid() == 65534 && getgid() == 65534 && getegid() == 65534;
            exit(ok ? 0 : 2);
        },
        ExitedWithCode(0), "");
}

TEST_F(frame_process_test, drop_to_user_as_non_root_changes_nothing)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to become an ordinary user first";
    }
    EXPECT_EXIT(
        {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                exit(3);
            struct passwd root = *getpwnam("root");
            drop_to_user(&root);
            exit(getuid() == 65534 && geteuid() == 65534 && getgid() == 65534 ? 0 : 2);
        },
        ExitedWithCode(0), "");
}

// Still uid 0, but without the capabilities to switch ids.
void drop_to_nobody_without_capabilities()
{
    // Pid 0 in the header means the calling thread. Version 3 splits the capability sets over two
    // structures, and all zeros clears every set.
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capset, &header, data) != 0) {
        exit(3);
    }
    drop_to_user(lookup_user("nobody"));
    // Reached only if drop_to_user returns. The caller expects exit code 1, so returning would
    // fail the test.
    exit(0);
}

TEST_F(frame_process_test, drop_to_user_failure_is_fatal)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    EXPECT_EXIT(drop_to_nobody_without_capabilities(), ExitedWithCode(1),
                "^initgroups: Operation not permitted\n$");
}

TEST_F(frame_process_test, chroot)
{
    // This case comes before the root check because it stops at chdir, before any privilege is
    // needed.
    EXPECT_EXIT(enter_chroot((dir + "/missing").c_str()), ExitedWithCode(1),
                "^chdir\\(.*/missing\\): No such file or directory\n$");
    if (geteuid() != 0) {
        GTEST_SKIP() << "chroot needs root";
    }
    write_file(dir + "/marker", "in");
    // Finding the marker at "/marker" shows that the scratch directory became the root, and the
    // working directory must be "/" inside it.
    EXPECT_EXIT(
        {
            enter_chroot(dir.c_str());
            char cwd[64];
            // _exit: the leak checker cannot read /proc inside the new root.
            _exit(getcwd(cwd, sizeof cwd) && strcmp(cwd, "/") == 0 && access("/marker", F_OK) == 0
                      ? 0
                      : 2);
        },
        ExitedWithCode(0), "");
}

TEST_F(frame_process_test, go_background_detaches)
{
    std::string report = dir + "/report";
    pid_t child = fork();
    if (child == 0) {
        setsid(); // so the detached child's setsid must make a new session
        go_background();
        // Runs in the detached process. The three numbers say that it leads its own session, that
        // descriptor 0 is a character device with 1 and 2 open, and that logging moved from stderr
        // to syslog.
        FILE *f = fopen(report.c_str(), "w");
        struct stat st;
        bool null_fds = fstat(0, &st) == 0 && S_ISCHR(st.st_mode) && fcntl(1, F_GETFD) != -1 &&
                        fcntl(2, F_GETFD) != -1;
        fprintf(f, "%d %d %d\n", getsid(0) == getpid(), null_fds,
                (log_flags & (LOGF_STDERR | LOGF_SYSLOG)) == LOGF_SYSLOG);
        fclose(f);
        _exit(0);
    }
    int status;
    // The process forked here must end with code 0 while its detached child carries on.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string text;
    // Polls for up to 5 seconds, 500 times 10 ms. It waits for the newline and not just for the
    // file, which exists from fopen on but stays empty until the text is flushed.
    for (int i = 0; i < 500 && (text = read_file(report)).find('\n') == std::string::npos; i++) {
        usleep(10000);
    }
    EXPECT_EQ(text, "1 1 1\n");
}

} // namespace
