/*
 * Each test sets the global level, flags or time origin, makes a logging call and compares the
 * exact text that came out. Text for standard error is captured in the process, while calls that
 * end the process run as death tests. Syslog output is collected by syslog_of, which runs a
 * callback in a forked child with a private /dev/log and passes the datagrams back through a pipe.
 * The process and time-dependent parts are then stripped by without_time_and_pid before the
 * comparison. Level, flags and origin are process-wide state, so they must be set before the call
 * they are meant to affect.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "frame/globals.h"
#include "frame/log.h"
#include "frame_runtime_fixture.h"

using testing::ExitedWithCode;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace
{

class frame_log_test : public frame_runtime_test
{
};

TEST_F(frame_log_test, debug_messages_follow_the_level)
{
    CaptureStderr();
    ups_debug(1, "quiet %d", 1);
    EXPECT_EQ(GetCapturedStderr(), "");

    // The threshold is inclusive: at level 2 a level 2 message appears and a level 3 message does
    // not.
    tavo_debug_level = 2;
    CaptureStderr();
    ups_debug(2, "shown %d", 2);
    ups_debug(3, "hidden");
    std::string out = GetCapturedStderr();
    // First stamp of the run: zero seconds in four characters, zero microseconds.
    EXPECT_EQ(out, "   0.000000\tshown 2\n");
}

TEST_F(frame_log_test, later_stamps_are_relative_to_the_first)
{
    // Lines carry a time stamp only while debugging is on; at level 0 the message would stand
    // alone and the stamp checks would fail.
    tavo_debug_level = 1;
    CaptureStderr();
    ups_log(LOG_INFO, "one");
    usleep(20000);
    ups_log(LOG_INFO, "two");
    std::vector<std::string> lines = lines_of(GetCapturedStderr());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "   0.000000\tone");
    double seconds = strtod(lines[1].c_str(), nullptr);
    // The lower bound sits below the 20 ms sleep to leave slack for the clock, and the upper one
    // tolerates a heavily loaded machine.
    EXPECT_GE(seconds, 0.015);
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(after_stamp(lines[1]), "two");
}

TEST_F(frame_log_test, time_stamp_borrows_a_second)
{
    // In the first case 100000 - 900000 is negative, so one second is borrowed: 12 - 10 - 1 = 1
    // and 1100000 - 900000 = 200000. The last case shows that the four-character seconds field
    // grows for 12335 instead of being cut.
    struct {
        timeval origin, now;
        const char *text;
    } cases[] = {
        {{10, 900000}, {12, 100000}, "   1.200000\t"},
        {{10, 100000}, {12, 300000}, "   2.200000\t"},
        {{10, 500000}, {10, 500000}, "   0.000000\t"},
        {{10, 0}, {12345, 999999}, "12335.999999\t"},
    };
    for (auto &c : cases) {
        char buf[64];
        format_time_stamp(buf, sizeof buf, &c.origin, &c.now);
        EXPECT_STREQ(buf, c.text);
    }
}

TEST_F(frame_log_test, logger_stamps_against_the_origin)
{
    tavo_debug_level = 1;
    struct timeval before, after;
    // The logger reads the clock itself, so its stamp can't be predicted exactly; readings taken
    // before and after the call bracket it.
    gettimeofday(&before, nullptr);
    // An origin late in its second: the logger has to borrow.
    log_time_origin = {before.tv_sec - 2, 999999};
    log_flags = 0; // the stamp goes to standard error even then
    CaptureStderr();
    ups_log(LOG_INFO, "hidden");
    std::string out = GetCapturedStderr();
    gettimeofday(&after, nullptr);
    // Twelve characters: four for the seconds, the point, six digits of microseconds and the tab.
    ASSERT_EQ(out.size(), strlen("   1.000000\t")) << out;
    EXPECT_EQ(out.find_first_not_of(" 0123456789"), 4u) << out;
    EXPECT_EQ(out.substr(4, 1), ".");
    EXPECT_EQ(out.find_first_not_of("0123456789", 5), 11u) << out;
    EXPECT_EQ(out.back(), '\t');
    auto usec = [](const timeval &t) { return t.tv_sec * 1000000LL + t.tv_usec; };
    // The first atoll skips the padding and stops at the point. The second can read the fraction
    // as whole microseconds because it always has six digits: "050000" gives 50000.
    long long stamp = atoll(out.c_str()) * 1000000LL + atoll(out.c_str() + 5);
    EXPECT_GE(stamp, usec(before) - usec(log_time_origin)) << out;
    EXPECT_LE(stamp, usec(after) - usec(log_time_origin)) << out;
}

TEST_F(frame_log_test, errno_text_is_appended)
{
    CaptureStderr();
    // Set after the capture starts, since the file calls made there may change errno.
    errno = ENOENT;
    ups_log_errno(LOG_NOTICE, "open %s", "x");
    tavo_debug_level = 0;
    errno = EACCES;
    ups_debug_errno(1, "not shown");
    EXPECT_EQ(GetCapturedStderr(), "open x: No such file or directory\n");
}

TEST_F(frame_log_test, long_message_is_cut)
{
    std::string big(3000, 'a');
    CaptureStderr();
    ups_log(LOG_INFO, "%s", big.c_str());
    std::string out = GetCapturedStderr();
    // The message is limited to 1024 bytes including its terminator, which leaves 1023 characters;
    // the newline comes on top of that.
    EXPECT_EQ(out, std::string(1023, 'a') + "\n");
}

TEST_F(frame_log_test, stderr_off_writes_nothing_there)
{
    log_flags = 0;
    CaptureStderr();
    ups_log(LOG_ERR, "nowhere");
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(frame_log_test, syslog_mask_for_each_level)
{
    // Bit n of the mask lets priority n through, and a higher level lets fewer pass. Level 3 gives
    // 31, which is priorities 0 to 4.
    const int masks[] = {255, 127, 63, 31, 15, 7, 3, 1};
    for (int level = 0; level <= 7; level++) {
        tavo_log_level = level;
        init_syslog("frame-test");
        // An argument of 0 makes setlogmask return the current mask without changing it.
        EXPECT_EQ(setlogmask(0), masks[level]) << "level " << level;
    }
    // The mask belongs to the whole process, so all eight priorities are opened again for later
    // tests.
    setlogmask(255);
    closelog();
}

TEST_F(frame_log_test, syslog_level_outside_range_is_fatal)
{
    for (int level : {8, -1}) {
        tavo_log_level = level;
        EXPECT_EXIT(init_syslog("frame-test"), ExitedWithCode(1),
                    "^Invalid log level threshold\n$");
    }
}

// Runs body in a child with its own mount namespace and a fresh /dev whose
// "log" socket collects what the child sends to syslog. Returns the
// datagrams, or fails the test.
std::vector<std::string> syslog_of(void (*body)())
{
    int fds[2];
    if (pipe(fds) != 0) {
        return {"<pipe failed>"};
    }
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        auto report = [&](const std::string &line) {
            // A NUL ends each entry, so a datagram that contains newlines still comes back as one
            // string.
            std::string framed = line + '\0';
            (void)!write(fds[1], framed.data(), framed.size());
        };
        // The mounts must be made private before tmpfs covers /dev, or the new mount could
        // propagate out to the parent's namespace.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0) {
            report("<no mount namespace>");
            _exit(0);
        }
        // Non-blocking, so that the recv loop below ends once the queue is empty instead of
        // waiting forever.
        int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, "/dev/log");
        if (sock < 0 || bind(sock, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0) {
            report("<no log socket>");
            _exit(0);
        }
        // Nothing drains the socket while body runs, so it should send only a few datagrams; a
        // full queue could block it.
        body();
        char buf[4096];
        ssize_t n;
        while ((n = recv(sock, buf, sizeof buf, 0)) > 0) {
            report(std::string(buf, n));
        }
        // Leaves without running the exit handlers and stdio flushes inherited from the test
        // process.
        _exit(0);
    }
    // The read loop sees end of file only when every write end is closed, including this one.
    close(fds[1]);
    std::string all;
    char buf[4096];
    ssize_t n;
    // Reading comes before waitpid, so the child can't get stuck on a full pipe.
    while ((n = read(fds[0], buf, sizeof buf)) > 0) {
        all.append(buf, n);
    }
    close(fds[0]);
    waitpid(child, nullptr, 0);
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos;
         start = end + 1) {
        lines.push_back(all.substr(start, end - start));
    }
    return lines;
}

// "<pri>timestamp ident[pid]: message" -> "<pri>ident: message"
std::string without_time_and_pid(const std::string &datagram)
{
    size_t pri_end = datagram.find('>');
    size_t ident = datagram.find("frame-test[");
    size_t colon = datagram.find("]: ", ident);
    // Markers such as "<no log socket>" lack the ident and pass through unchanged, so they show up
    // in the failure text.
    if (pri_end == std::string::npos || ident == std::string::npos || colon == std::string::npos) {
        return datagram;
    }
    return datagram.substr(0, pri_end + 1) + "frame-test: " + datagram.substr(colon + 3);
}

TEST_F(frame_log_test, syslog_destination)
{
    std::vector<std::string> got = syslog_of([] {
        log_flags = 0;
        tavo_log_level = 3; // priorities 0..4 pass
        init_syslog("frame-test");
        ups_log(LOG_WARNING, "before syslog is switched on");
        enable_syslog();
        ups_log(LOG_NOTICE, "filtered by the mask");
        ups_log(LOG_WARNING, "%s", "100%s kept as text");
        log_flags = 0;
        // A message that is cut warns in syslog whatever the flags say.
        ups_log(LOG_ERR, "%s", std::string(2000, 'a').c_str());
        // ups_fatal ends its process, so it gets a child of its own and the outer one survives to
        // drain the socket.
        if (fork() == 0) {
            log_flags = LOGF_SYSLOG_ON_FATAL;
            ups_fatal(1, "fatal %d", 1);
        }
        // Without this wait the drain could finish before the fatal message has been queued.
        wait(nullptr);
    });
    if (got.size() == 1 && got[0] == "<no mount namespace>") {
        GTEST_SKIP() << "no mount namespace for a private /dev/log";
    }
    // The number is facility plus priority: 24 + 4 = 28 for a warning, 24 + 3 = 27 for an error.
    std::vector<std::string> expected = {
        // LOG_DAEMON is 3 << 3.
        "<28>frame-test: 100%s kept as text",
        "<28>frame-test: vupslog: vsnprintf needed more than 1024 bytes",
        "<27>frame-test: fatal 1",
    };
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(without_time_and_pid(got[i]), expected[i]) << got[i];
    }
}

TEST_F(frame_log_test, fatal_switches_stderr_on)
{
    log_flags = LOGF_STDERR_ON_FATAL;
    EXPECT_EXIT(ups_fatal(7, "gone %s", "now"), ExitedWithCode(7), "^gone now\n$");
}

TEST_F(frame_log_test, fatal_errno_appends_only_a_real_errno)
{
    EXPECT_EXIT(
        {
            errno = EPERM;
            ups_fatal_errno(1, "setuid");
        },
        ExitedWithCode(1), "^setuid: Operation not permitted\n$");
    // With errno 0 no colon or error text may follow the message.
    EXPECT_EXIT(
        {
            errno = 0;
            ups_fatal_errno(1, "setuid");
        },
        ExitedWithCode(1), "^setuid\n$");
}

TEST_F(frame_log_test, hex_dump_short_forms)
{
    tavo_debug_level = 1;
    const unsigned char bytes[] = {0x01, 0xab, 0xff};
    CaptureStderr();
    ups_debug_hex(1, "x", bytes, 0);
    ups_debug_hex(1, "x", bytes, 3);
    // Level 2 is above the threshold of 1, so only the first two calls produce a line.
    ups_debug_hex(2, "x", bytes, 3);
    std::vector<std::string> lines = lines_of(GetCapturedStderr());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(after_stamp(lines[0]), "x: (0 bytes) =>");
    EXPECT_EQ(after_stamp(lines[1]), "x: (3 bytes) => 01 ab ff");
}

TEST_F(frame_log_test, hex_dump_wraps_long_input)
{
    tavo_debug_level = 4;
    // The 200 values are all different, so a lost, repeated or swapped byte at a line break
    // changes the joined text.
    std::vector<unsigned char> bytes(200);
    for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = static_cast<unsigned char>(i);
    }
    CaptureStderr();
    ups_debug_hex(4, "reply", bytes.data(), bytes.size());
    std::vector<std::string> lines = lines_of(GetCapturedStderr());
    ASSERT_GT(lines.size(), 2u);
    std::string joined;
    for (size_t i = 0; i < lines.size(); i++) {
        std::string text = after_stamp(lines[i]);
        EXPECT_LE(text.size(), 75u) << text;
        if (i == 0) {
            EXPECT_EQ(text.rfind("reply: (200 bytes) =>", 0), 0u);
        } else {
            EXPECT_EQ(text[0], ' ') << text;
        }
        // Every byte is printed as a space and two digits, so joining the lines without the header
        // gives the same 600 characters wherever the breaks fall.
        joined += i == 0 ? text.substr(strlen("reply: (200 bytes) =>")) : text;
    }
    std::string expected;
    for (unsigned char b : bytes) {
        char hex[4];
        snprintf(hex, sizeof hex, " %02x", b);
        expected += hex;
    }
    EXPECT_EQ(joined, expected);
}

} // namespace
