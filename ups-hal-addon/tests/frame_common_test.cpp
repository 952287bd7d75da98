/*
 * Exercises the support routines one by one: logging to standard error and syslog, text helpers,
 * allocation, pid files, user and root changes, detaching, timed I/O and the driver variable
 * table. The logger and the table keep process-wide state, so the fixture resets it before each
 * test and gives every test its own scratch directory. Log output is captured and compared as
 * exact text where it is predictable. Calls that end the process, change its ids or change its
 * root run in a child, through EXPECT_EXIT or fork, which leaves the test process as it was.
 * Checks that need root or a private mount namespace are skipped where those are not available.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "frame/common.h"

using testing::ExitedWithCode;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace
{

class frame_common_test : public testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/frame-common-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        tavo_debug_level = 0;
        tavo_log_level = 0;
        log_flags = LOGF_STDERR;
        // A zero origin stands for "no stamp yet": the first stamped message of each test then
        // sets it and reads 0.000000.
        log_time_origin = {0, 0};
        var_free_all();
    }

    void TearDown() override
    {
        var_free_all();
        tavo_debug_level = 0;
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    void write_file(const std::string &path, const std::string &text)
    {
        std::ofstream(path) << text;
    }

    // Scratch directory of the running test, made in SetUp and removed with its contents in
    // TearDown.
    std::string dir;
};

// A missing file gives an empty string and no error, which lets a caller poll for a file that
// another process has still to write.
std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The newline that ends the text adds no empty last element, so the size equals the number of
// messages logged.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line))
        lines.push_back(line);
    return lines;
}

// Drops the time stamp that debugging puts in front of each message.
std::string after_stamp(const std::string &line)
{
    // Only the first tab counts as the end of the stamp, so tabs in the message itself survive.
    size_t tab = line.find('\t');
    return tab == std::string::npos ? line : line.substr(tab + 1);
}

TEST_F(frame_common_test, debug_messages_follow_the_level)
{
    CaptureStderr();
    ups_debug(1, "quiet %d", 1);
    EXPECT_EQ(GetCapturedStderr(), "");

    tavo_debug_level = 2;
    CaptureStderr();
    // A message is shown when its level is at most tavo_debug_level: with 2 set, level 2 passes
    // and level 3 does not.
    ups_debug(2, "shown %d", 2);
    ups_debug(3, "hidden");
    std::string out = GetCapturedStderr();
    // First stamp of the run: zero seconds in four characters, zero microseconds.
    EXPECT_EQ(out, "   0.000000\tshown 2\n");
}

TEST_F(frame_common_test, later_stamps_are_relative_to_the_first)
{
    tavo_debug_level = 1;
    CaptureStderr();
    ups_log(LOG_INFO, "one");
    usleep(20000);
    ups_log(LOG_INFO, "two");
    std::vector<std::string> lines = split_lines(GetCapturedStderr());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "   0.000000\tone");
    // strtod skips the padding blanks and stops at the tab, so it yields just the stamp in
    // seconds.
    double seconds = strtod(lines[1].c_str(), nullptr);
    // The pause was 20 ms. The lower limit leaves some slack for clock differences and the upper
    // one for a busy machine.
    EXPECT_GE(seconds, 0.015);
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(after_stamp(lines[1]), "two");
}

TEST_F(frame_common_test, time_stamp_borrows_a_second)
{
    // In the first case the microseconds give 100000 - 900000, below zero, so one second is
    // borrowed: 2 s becomes 1 s and the fraction 200000. The last case shows that four places are
    // a minimum width for the seconds: 12335 takes five.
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

TEST_F(frame_common_test, logger_stamps_against_the_origin)
{
    tavo_debug_level = 1;
    struct timeval before, after;
    gettimeofday(&before, nullptr);
    // An origin late in its second: the logger has to borrow.
    log_time_origin = {before.tv_sec - 2, 999999};
    log_flags = 0; // the stamp goes to standard error even then
    CaptureStderr();
    ups_log(LOG_INFO, "hidden");
    std::string out = GetCapturedStderr();
    gettimeofday(&after, nullptr);
    // With no log flag set the message text has no destination, so the stamp is all that comes
    // out.
    ASSERT_EQ(out.size(), strlen("   1.000000\t")) << out;
    // The layout is four places of blanks or digits, the point at index 4, six digits at 5 to 10
    // and the tab at 11.
    EXPECT_EQ(out.find_first_not_of(" 0123456789"), 4u) << out;
    EXPECT_EQ(out.substr(4, 1), ".");
    EXPECT_EQ(out.find_first_not_of("0123456789", 5), 11u) << out;
    EXPECT_EQ(out.back(), '\t');
    auto usec = [](const timeval &t) { return t.tv_sec * 1000000LL + t.tv_usec; };
    // atoll stops at the first character that is not a digit, so the first call reads the whole
    // seconds and the second, starting after the point, the microseconds: "   1.300001" gives
    // 1300001.
    long long stamp = atoll(out.c_str()) * 1000000LL + atoll(out.c_str() + 5);
    // The clock was read just before and just after the call, so the stamp must lie between the
    // two differences, however slow the machine is.
    EXPECT_GE(stamp, usec(before) - usec(log_time_origin)) << out;
    EXPECT_LE(stamp, usec(after) - usec(log_time_origin)) << out;
}

TEST_F(frame_common_test, errno_text_is_appended)
{
    CaptureStderr();
    // The appended text comes from errno, so nothing that might change it may run between this
    // line and the call.
    errno = ENOENT;
    ups_log_errno(LOG_NOTICE, "open %s", "x");
    tavo_debug_level = 0;
    errno = EACCES;
    ups_debug_errno(1, "not shown");
    EXPECT_EQ(GetCapturedStderr(), "open x: No such file or directory\n");
}

TEST_F(frame_common_test, long_message_is_cut)
{
    std::string big(3000, 'a');
    CaptureStderr();
    ups_log(LOG_INFO, "%s", big.c_str());
    std::string out = GetCapturedStderr();
    // The message buffer has 1024 bytes, which leaves 1023 characters and the terminator. The
    // newline still appears, so the cut does not run two messages together.
    EXPECT_EQ(out, std::string(1023, 'a') + "\n");
}

TEST_F(frame_common_test, stderr_off_writes_nothing_there)
{
    log_flags = 0;
    CaptureStderr();
    ups_log(LOG_ERR, "nowhere");
    EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(frame_common_test, syslog_mask_for_each_level)
{
    // Entry n is the mask for tavo_log_level n. Each step up drops the least urgent priority left:
    // level 0 keeps all eight bits, 255, and level 3 keeps priorities 0 to 4, 1+2+4+8+16 = 31.
    const int masks[] = {255, 127, 63, 31, 15, 7, 3, 1};
    for (int level = 0; level <= 7; level++) {
        tavo_log_level = level;
        init_syslog("frame-test");
        // setlogmask(0) returns the current mask and leaves it unchanged.
        EXPECT_EQ(setlogmask(0), masks[level]) << "level " << level;
    }
    // The mask and the syslog connection belong to the whole process, so they are put back for the
    // tests that follow.
    setlogmask(255);
    closelog();
}

TEST_F(frame_common_test, syslog_level_outside_range_is_fatal)
{
    // The nearest values outside 0 to 7, one on each side.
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
    // The child's results come back through this pipe. When the setup fails, a marker in angle
    // brackets takes the place of the datagrams.
    int fds[2];
    if (pipe(fds) != 0)
        return {"<pipe failed>"};
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // Each record ends in a NUL and not a newline, because a log message may itself contain
        // newlines. The parent splits on the same byte.
        auto report = [&](const std::string &line) {
            std::string framed = line + '\0';
            (void)!write(fds[1], framed.data(), framed.size());
        };
        // The order matters. The new namespace comes first, then its mounts are made private, and
        // only then is /dev covered. With shared propagation the tmpfs could also appear over the
        // host's /dev.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev", "tmpfs", 0, "size=64k") != 0) {
            report("<no mount namespace>");
            _exit(0);
        }
        // Non-blocking, so that the recv loop below ends once the queue is empty and does not wait
        // for more.
        int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        struct sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        strcpy(sa.sun_path, "/dev/log");
        if (sock < 0 || bind(sock, (struct sockaddr *)&sa, sizeof sa) != 0) {
            report("<no log socket>");
            _exit(0);
        }
        // The socket is bound before this runs, so syslog finds /dev/log. Nothing is received
        // until the body returns, so its datagrams have to fit in the socket queue, and any child
        // it forks must have finished.
        body();
        char buf[4096];
        ssize_t n;
        while ((n = recv(sock, buf, sizeof buf, 0)) > 0)
            report(std::string(buf, n));
        // _exit skips the exit handlers and buffered output the child inherited from the test
        // program.
        _exit(0);
    }
    // The parent has to give up its own write end, or the read loop would wait for an end of file
    // that does not come.
    close(fds[1]);
    std::string all;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0)
        all.append(buf, n);
    close(fds[0]);
    // The child is reaped after the pipe has been drained. Waiting first could hang if the child
    // blocked on a full pipe.
    waitpid(child, nullptr, 0);
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = all.find('\0', start)) != std::string::npos; start = end + 1)
        lines.push_back(all.substr(start, end - start));
    return lines;
}

// "<pri>timestamp ident[pid]: message" -> "<pri>ident: message"
std::string without_time_and_pid(const std::string &datagram)
{
    size_t pri_end = datagram.find('>');
    size_t ident = datagram.find("frame-test[");
    size_t colon = datagram.find("]: ", ident);
    // Text of another shape is returned whole, so a failed comparison shows what really arrived.
    if (pri_end == std::string::npos || ident == std::string::npos || colon == std::string::npos)
        return datagram;
    return datagram.substr(0, pri_end + 1) + "frame-test: " + datagram.substr(colon + 3);
}

TEST_F(frame_common_test, syslog_destination)
{
    std::vector<std::string> got = syslog_of([] {
        log_flags = 0;
        tavo_log_level = 3; // priorities 0..4 pass
        init_syslog("frame-test");
        // init_syslog alone does not send messages there; until enable_syslog this one has no
        // destination.
        ups_log(LOG_WARNING, "before syslog is switched on");
        enable_syslog();
        ups_log(LOG_NOTICE, "filtered by the mask");
        // The percent sign arrives as an argument and has to reach syslog as plain text, without
        // being taken as a format a second time.
        ups_log(LOG_WARNING, "%s", "100%s kept as text");
        log_flags = 0;
        // A message that is cut warns in syslog whatever the flags say.
        ups_log(LOG_ERR, "%s", std::string(2000, 'a').c_str());
        // ups_fatal ends its process, so it runs in a further child. LOGF_SYSLOG_ON_FATAL is the
        // only flag set, and it alone must bring the message to syslog.
        if (fork() == 0) {
            log_flags = LOGF_SYSLOG_ON_FATAL;
            ups_fatal(1, "fatal %d", 1);
        }
        // Waiting here makes sure the fatal message is queued before the socket is read.
        wait(nullptr);
    });
    if (got.size() == 1 && got[0] == "<no mount namespace>")
        GTEST_SKIP() << "no mount namespace for a private /dev/log";
    // The number is facility plus priority: 24 + 4 for a warning gives 28, 24 + 3 for an error
    // gives 27. Missing on purpose are the early warning, the notice (priority 5, outside the
    // mask) and the cut text itself, which was logged with no flags set.
    std::vector<std::string> expected = {
        // LOG_DAEMON is 3 << 3.
        "<28>frame-test: 100%s kept as text",
        "<28>frame-test: vupslog: vsnprintf needed more than 1024 bytes",
        "<27>frame-test: fatal 1",
    };
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(without_time_and_pid(got[i]), expected[i]) << got[i];
}

TEST_F(frame_common_test, fatal_switches_stderr_on)
{
    // LOGF_STDERR itself is off, so the text can only appear because the fatal path turns it on.
    log_flags = LOGF_STDERR_ON_FATAL;
    EXPECT_EXIT(ups_fatal(7, "gone %s", "now"), ExitedWithCode(7), "^gone now\n$");
}

TEST_F(frame_common_test, fatal_errno_appends_only_a_real_errno)
{
    EXPECT_EXIT(
        {
            errno = EPERM;
            ups_fatal_errno(1, "setuid");
        },
        ExitedWithCode(1), "^setuid: Operation not permitted\n$");
    // With errno 0 there is no cause to report, and the message must end without a colon or an
    // error text.
    EXPECT_EXIT(
        {
            errno = 0;
            ups_fatal_errno(1, "setuid");
        },
        ExitedWithCode(1), "^setuid\n$");
}

TEST_F(frame_common_test, hex_dump_short_forms)
{
    tavo_debug_level = 1;
    const unsigned char bytes[] = {0x01, 0xab, 0xff};
    CaptureStderr();
    ups_debug_hex(1, "x", bytes, 0);
    ups_debug_hex(1, "x", bytes, 3);
    ups_debug_hex(2, "x", bytes, 3);
    std::vector<std::string> lines = split_lines(GetCapturedStderr());
    // Three calls but two lines: the last one asks for level 2 while the threshold is 1.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(after_stamp(lines[0]), "x: (0 bytes) =>");
    EXPECT_EQ(after_stamp(lines[1]), "x: (3 bytes) => 01 ab ff");
}

TEST_F(frame_common_test, hex_dump_wraps_long_input)
{
    tavo_debug_level = 4;
    std::vector<unsigned char> bytes(200);
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = (unsigned char)i;
    CaptureStderr();
    ups_debug_hex(4, "reply", bytes.data(), bytes.size());
    std::vector<std::string> lines = split_lines(GetCapturedStderr());
    // At three characters a byte, 200 bytes need 600 characters, so at the 75 checked below the
    // dump has to wrap.
    ASSERT_GT(lines.size(), 2u);
    std::string joined;
    for (size_t i = 0; i < lines.size(); i++) {
        std::string text = after_stamp(lines[i]);
        EXPECT_LE(text.size(), 75u) << text;
        if (i == 0)
            EXPECT_EQ(text.rfind("reply: (200 bytes) =>", 0), 0u);
        else
            EXPECT_EQ(text[0], ' ') << text;
        // Each byte is printed as a blank and two digits, so a continuation line begins with the
        // blank of its first byte. Plain joining therefore restores the unwrapped dump, and a byte
        // lost or repeated at a line break would show.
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

TEST_F(frame_common_test, snprintfcat_cuts_and_reports_the_full_length)
{
    char buf[10] = "abc";
    // The result is the length the joined text would have had, 3 + 9 = 12, not the length stored.
    // A value above the buffer size tells the caller that text was cut.
    EXPECT_EQ(snprintfcat(buf, sizeof buf, "%s", "defghijkl"), 12);
    EXPECT_STREQ(buf, "abcdefgh");

    char fits[16] = "ab";
    EXPECT_EQ(snprintfcat(fits, sizeof fits, "-%d-", 42), 6);
    EXPECT_STREQ(fits, "ab-42-");

    char full[4] = "abc";
    // No room is left, so the text stays as it is and the result still counts the wanted
    // characters, 3 + 3.
    EXPECT_EQ(snprintfcat(full, sizeof full, "xyz"), 6);
    EXPECT_STREQ(full, "abc");
}

TEST_F(frame_common_test, snprintfcat_refuses_unterminated_text)
{
    // Four letters fill the array and leave no terminator. The call must abort on its length check
    // before it appends.
    char buf[4] = {'a', 'b', 'c', 'd'};
    EXPECT_DEATH(snprintfcat(buf, sizeof buf, "x"), "len <= size");
}

TEST_F(frame_common_test, trimming_and_skipping)
{
    struct {
        const char *in;
        char c;
        const char *trimmed;
        const char *skipped;
    } cases[] = {
        {"ab  ", ' ', "ab", "ab  "}, {"   ", ' ', "", ""},         {"  ab", ' ', "  ab", "ab"},
        {"", ' ', "", ""},           {"xxaxx", 'x', "xxa", "axx"}, {"ab\r", '\r', "ab", "ab\r"},
    };
    for (auto &c : cases) {
        // trim_trailing shortens the text in place and returns the same pointer, so it gets a
        // writable copy. skip_leading must leave its input unchanged, which the last check in the
        // loop compares.
        std::string copy = c.in;
        char *s = copy.data();
        EXPECT_EQ(trim_trailing(s, c.c), s);
        EXPECT_STREQ(s, c.trimmed) << "trim '" << c.in << "'";
        std::string orig = c.in;
        EXPECT_STREQ(skip_leading(orig.c_str(), c.c), c.skipped) << "skip '" << c.in << "'";
        EXPECT_EQ(orig, c.in);
    }
    // Null passes straight through both, so a caller may hand on an optional text unchecked.
    EXPECT_EQ(trim_trailing(nullptr, ' '), nullptr);
    EXPECT_EQ(skip_leading(nullptr, ' '), nullptr);
}

TEST_F(frame_common_test, allocation_calls)
{
    char *p = (char *)alloc_or_die(16);
    strcpy(p, "hello");
    p = (char *)realloc_or_die(p, 4096);
    EXPECT_STREQ(p, "hello");
    free(p);
    int *z = (int *)calloc_or_die(8, sizeof(int));
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(z[i], 0);
    free(z);
    char *d = strdup_or_die("copy");
    EXPECT_STREQ(d, "copy");
    free(d);
}

#if !defined(__SANITIZE_ADDRESS__)
TEST_F(frame_common_test, allocation_failure_is_fatal)
{
    // The first request is about half the address range. In the second, SIZE_MAX / 4 times 4 stays
    // just below SIZE_MAX, so the product does not wrap and it is the sheer size that fails.
    EXPECT_EXIT(alloc_or_die((size_t)-1 / 2), ExitedWithCode(1), "^Out of memory");
    EXPECT_EXIT(calloc_or_die((size_t)-1 / 4, 4), ExitedWithCode(1), "^Out of memory");
}
#endif

TEST_F(frame_common_test, directories)
{
    // The environment the tests run in may already set these, which would hide the built-in
    // defaults.
    unsetenv("TAVO_CONFPATH");
    unsetenv("TAVO_STATEPATH");
    EXPECT_STREQ(get_config_dir(), "/etc/tavo");
    EXPECT_STREQ(get_state_dir(), "/var/run/tavo");
    setenv("TAVO_CONFPATH", "/c", 1);
    setenv("TAVO_STATEPATH", "/s", 1);
    EXPECT_STREQ(get_config_dir(), "/c");
    EXPECT_STREQ(get_state_dir(), "/s");
    // The pid directory does not follow TAVO_STATEPATH, although its default is the same as that
    // of the state directory.
    EXPECT_STREQ(get_pid_dir(), "/var/run/tavo");
    unsetenv("TAVO_CONFPATH");
    unsetenv("TAVO_STATEPATH");
}

TEST_F(frame_common_test, writepid_with_a_path)
{
    std::string path = dir + "/x.pid";
    // With an empty umask the file mode is whatever writepid itself arranges, so the 0644 checked
    // below cannot come from the tester's own mask.
    mode_t old = umask(0);
    writepid(path.c_str());
    // umask returns the previous mask while setting the new one. This one call proves that
    // writepid left the mask at 0 and also restores the original.
    EXPECT_EQ(umask(old), 0u);
    EXPECT_EQ(read_file(path), std::to_string(getpid()) + "\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(frame_common_test, writepid_with_a_name_uses_the_pid_directory)
{
    setenv("TAVO_STATEPATH", dir.c_str(), 1);
    // The process id keeps the name apart from real pid files, as this may be written to the
    // system's directory.
    std::string name = "frame-test-" + std::to_string(getpid());
    std::string expected = "/var/run/tavo/" + name + ".pid";
    CaptureStderr();
    writepid(name.c_str());
    std::string out = GetCapturedStderr();
    unsetenv("TAVO_STATEPATH");
    struct stat st;
    // The directory need not exist on the test machine. Either the file was written there, or the
    // error must name the full path that was tried.
    if (stat("/var/run/tavo", &st) == 0) {
        EXPECT_EQ(read_file(expected), std::to_string(getpid()) + "\n");
        unlink(expected.c_str());
    } else {
        EXPECT_EQ(out, "writepid: fopen " + expected + ": No such file or directory\n");
    }
    EXPECT_NE(access((dir + "/" + name + ".pid").c_str(), F_OK), 0);
}

TEST_F(frame_common_test, writepid_failure_only_logs)
{
    std::string path = dir + "/missing/x.pid";
    CaptureStderr();
    writepid(path.c_str());
    EXPECT_EQ(GetCapturedStderr(), "writepid: fopen " + path + ": No such file or directory\n");
    // 600 characters exceed the 255 a Linux file name may have. The leading slash makes writepid
    // take it as a path.
    std::string long_name(600, 'n');
    CaptureStderr();
    writepid(("/" + long_name).c_str());
    EXPECT_NE(GetCapturedStderr().find("File name too long"), std::string::npos);
}

TEST_F(frame_common_test, signal_pid_file_refusals)
{
    // Only a pid above 1 is accepted. To kill, 0 means the caller's own process group and a
    // negative number another group or everything, and 1 is init. "junk" converts to 0 and is
    // refused as such, while an empty file has nothing to convert.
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
        // The scratch path is known only at run time, so the table holds %s in its place.
        size_t at = message.find("%s");
        if (at != std::string::npos)
            message.replace(at, 2, path);
        CaptureStderr();
        EXPECT_EQ(signal_pid_file(path.c_str(), SIGTERM), -1);
        EXPECT_EQ(GetCapturedStderr(), message);
    }
    CaptureStderr();
    EXPECT_EQ(signal_pid_file((dir + "/none.pid").c_str(), SIGTERM), -1);
    EXPECT_EQ(GetCapturedStderr(), "fopen " + dir + "/none.pid: No such file or directory\n");
}

TEST_F(frame_common_test, signal_pid_file_signals_the_process)
{
    pid_t child = fork();
    if (child == 0) {
        // The default action of SIGUSR1 ends the child even if the signal arrives before pause, so
        // no handshake is needed.
        pause();
        _exit(0);
    }
    std::string path = dir + "/child.pid";
    write_file(path, std::to_string(child) + "\n");
    EXPECT_EQ(signal_pid_file(path.c_str(), SIGUSR1), 0);
    int status;
    // Reaping the child also frees its pid. A zombie would still be found by the second call
    // below, which expects the process to be gone.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGUSR1);

    // Gone now: the probe fails.
    CaptureStderr();
    EXPECT_EQ(signal_pid_file(path.c_str(), SIGUSR1), -1);
    EXPECT_EQ(GetCapturedStderr(), "kill: No such process\n");
}

TEST_F(frame_common_test, lookup_user)
{
    struct passwd *pw = lookup_user("root");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(pw->pw_uid, 0u);
    EXPECT_EXIT(lookup_user("no-such-user-frame"), ExitedWithCode(1),
                "^user no-such-user-frame not found\n$");
}

TEST_F(frame_common_test, drop_to_user_switches_ids)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // The ids are changed in the child that EXPECT_EXIT forks, so the test process stays root.
    // Status 2 means that one of the real or effective ids did not change.
    EXPECT_EXIT(
        {
            drop_to_user(lookup_user("nobody"));
            bool ok =
                getuid() == 65534 && geteuid() == 65534 && getgid() == 65534 && getegid() == 65534;
            exit(ok ? 0 : 2);
        },
        ExitedWithCode(0), "");
}

TEST_F(frame_common_test, drop_to_user_as_non_root_changes_nothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to become an ordinary user first";
    // The child becomes an ordinary user first, group before user, because setgid is no longer
    // allowed once root is given up. Status 3 marks a failure of this setup and 2 a change of ids
    // by the call under test.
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
    // The zeroed sets clear every capability. Version 3 of the interface describes 64 capabilities
    // in two 32-bit halves, hence two data elements.
    struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
    struct __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capset, &header, data) != 0)
        exit(3);
    // Reaching the exit below would mean that a failed switch went unnoticed: status 0 does not
    // match the 1 the test expects.
    drop_to_user(lookup_user("nobody"));
    exit(0);
}

TEST_F(frame_common_test, drop_to_user_failure_is_fatal)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    EXPECT_EXIT(drop_to_nobody_without_capabilities(), ExitedWithCode(1),
                "^initgroups: Operation not permitted\n$");
}

TEST_F(frame_common_test, chroot)
{
    // This part needs no privilege, as the chdir to a missing directory fails for any user, so it
    // comes before the root check.
    EXPECT_EXIT(enter_chroot((dir + "/missing").c_str()), ExitedWithCode(1),
                "^chdir\\(.*/missing\\): No such file or directory\n$");
    if (geteuid() != 0)
        GTEST_SKIP() << "chroot needs root";
    write_file(dir + "/marker", "in");
    // Both halves count: the working directory must be the new root, and the marker written
    // outside must now be found at the top.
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

TEST_F(frame_common_test, go_background_detaches)
{
    std::string report = dir + "/report";
    pid_t child = fork();
    if (child == 0) {
        setsid(); // so the detached child's setsid must make a new session
        // The process that calls this exits with 0 and the code below continues in a detached one.
        // That one is no child of the test and cannot be waited for, so it reports through a file.
        go_background();
        FILE *f = fopen(report.c_str(), "w");
        struct stat st;
        // Standard input must be a character device, as /dev/null is, and descriptors 1 and 2 must
        // be open, so that a file opened later does not land on them.
        bool null_fds = fstat(0, &st) == 0 && S_ISCHR(st.st_mode) && fcntl(1, F_GETFD) != -1 &&
                        fcntl(2, F_GETFD) != -1;
        // The three numbers say that the process leads its own session, that its standard
        // descriptors are in order, and that logging moved from standard error to syslog.
        fprintf(f, "%d %d %d\n", getsid(0) == getpid(), null_fds,
                (log_flags & (LOGF_STDERR | LOGF_SYSLOG)) == LOGF_SYSLOG);
        fclose(f);
        _exit(0);
    }
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    std::string text;
    // Waits up to 500 times 10 ms, about 5 s. The newline is the last character of the report, so
    // a partly written file does not end the loop.
    for (int i = 0; i < 500 && (text = read_file(report)).find('\n') == std::string::npos; i++)
        usleep(10000);
    EXPECT_EQ(text, "1 1 1\n");
}

TEST_F(frame_common_test, timed_io)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    char buf[16];
    // Nothing is in the pipe, so the 20 ms run out and the result is 0, the same value as at end
    // of file further down.
    EXPECT_EQ(read_with_timeout(fds[0], buf, sizeof buf, 0, 20000), 0);
    EXPECT_EQ(write_with_timeout(fds[1], "hello", 5, 1, 0), 5);
    // A short read leaves the rest in the pipe: "hel" here, the other two bytes in the next read,
    // which returns them without waiting to fill the buffer.
    EXPECT_EQ(read_with_timeout(fds[0], buf, 3, 1, 0), 3);
    EXPECT_EQ(memcmp(buf, "hel", 3), 0);
    EXPECT_EQ(read_with_timeout(fds[0], buf, sizeof buf, 1, 0), 2);
    close(fds[1]);
    EXPECT_EQ(read_with_timeout(fds[0], buf, sizeof buf, 1, 0), 0); // end of file
    close(fds[0]);
    errno = 0;
    EXPECT_EQ(read_with_timeout(fds[0], buf, sizeof buf, 0, 1000), -1);
    // A descriptor set for select holds 0 to FD_SETSIZE - 1. This number is one too high and has
    // to be refused, as FD_SET would write beyond the set.
    EXPECT_EQ(read_with_timeout(FD_SETSIZE, buf, sizeof buf, 0, 1000), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(write_with_timeout(-1, "x", 1, 0, 1000), -1);
}

TEST_F(frame_common_test, variables)
{
    var_register(VARKIND_VALUE, "subdriver", "Serial-over-USB subdriver selection");
    var_register(VARKIND_FLAG, "norating", "Skip rating");
    // Names match without regard to case, so this is a second entry for "subdriver". Lookups keep
    // finding the first, as its description below shows.
    var_register(VARKIND_VALUE, "SUBDRIVER", "second registration");
    // A registered variable without a value and an unknown name both give null here; var_find
    // tells them apart.
    EXPECT_EQ(var_get("SubDriver"), nullptr);
    ASSERT_NE(var_find("SubDriver"), nullptr);
    EXPECT_STREQ(var_find("SubDriver")->desc, "Serial-over-USB subdriver selection");
    EXPECT_EQ(var_find("SubDriver")->kind, VARKIND_VALUE);
    EXPECT_EQ(var_test("norating"), 0);
    EXPECT_EQ(var_test("missing"), 0);
    EXPECT_EQ(var_get("missing"), nullptr);

    EXPECT_EQ(var_set("SUBdriver", "krauler"), 0);
    EXPECT_STREQ(var_get("subdriver"), "krauler");
    // A flag is set with a null value: var_test then reports 1, while var_get still has no text to
    // return.
    EXPECT_EQ(var_set("NoRating", nullptr), 0);
    EXPECT_EQ(var_test("norating"), 1);
    EXPECT_EQ(var_get("norating"), nullptr);
    EXPECT_EQ(var_set("missing", "1"), -1);

    std::vector<std::string> order;
    for (driver_var *v = driver_vars; v != nullptr; v = v->next)
        order.push_back(v->name);
    // The list keeps the order of registration and holds the duplicate too, spelled as it was
    // given.
    EXPECT_EQ(order, (std::vector<std::string>{"subdriver", "norating", "SUBDRIVER"}));
    var_free_all();
    EXPECT_EQ(driver_vars, nullptr);
    // The table must be usable again after it was freed, which the fixture relies on when it
    // clears it before each test.
    var_register(VARKIND_FLAG, "again", "after freeing");
    EXPECT_NE(var_find("again"), nullptr);
}

} // namespace
