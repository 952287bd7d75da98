// The runner against /bin/sh and a few coreutils: what a program gets, what
// comes back, and that nothing it started outlives it.
#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/scratch_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace test_support;

namespace
{

// A process that has ended, reaped or not, is gone.
bool gone(pid_t pid)
{
    // The command name in parentheses may itself contain ')', hence the search from the end. In
    // "12 (sleep) Z 1" the last ')' is at 9, and the state letter two further on, at 11, is Z: a
    // zombie, dead but not yet reaped by its new parent.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return stat.empty() || (paren != std::string::npos && stat.substr(paren + 2, 1) == "Z");
}

// atoi stops at the newline after the number and gives 0 for empty text, which the callers reject
// with ASSERT_GT(left, 0).
pid_t pid_in(const std::string &text)
{
    return static_cast<pid_t>(atoi(text.c_str()));
}

TEST(Run, GivesStatusAndEachCapturedStream)
{
    result r = run({"/bin/sh", "-c", "echo out; echo err >&2; exit 3"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.signal, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "out\n");
    EXPECT_EQ(r.err, "err\n");

    options merged;
    // Both streams now share one open file, so the lines must come back in the order written, and
    // nothing is captured separately for err.
    merged.err = stream::to_stdout();
    r = run({"sh", "-c", "echo one; echo two >&2; echo three"}, merged);
    EXPECT_EQ(r.out, "one\ntwo\nthree\n");
    EXPECT_EQ(r.err, "");
}

TEST(Run, EnvironmentChangesApplyInOrder)
{
    setenv("TEST_SUPPORT_KEPT", "kept", 1);
    setenv("TEST_SUPPORT_GONE", "x", 1);
    setenv("TEST_SUPPORT_PREFIX_A", "x", 1);
    setenv("TEST_SUPPORT_PREFIX_B", "x", 1);
    options o;
    // PREFIX_C is set after the wildcard and so survives it, while A and B from the test's
    // environment go. The second SET must replace the first, not stand beside it.
    o.env = {"TEST_SUPPORT_GONE", "TEST_SUPPORT_PREFIX_*", "TEST_SUPPORT_SET=first",
             "TEST_SUPPORT_SET=second", "TEST_SUPPORT_PREFIX_C=after the removal"};
    result r = run({"/usr/bin/env"}, o);
    EXPECT_EQ(r.status, 0);
    // Gives a position, not a bool. The newlines on both sides make it match whole lines only, and
    // the one put before r.out lets the first line match too.
    auto has = [&](const std::string &line) { return ("\n" + r.out).find("\n" + line + "\n"); };
    EXPECT_NE(has("TEST_SUPPORT_KEPT=kept"), std::string::npos) << r.out;
    EXPECT_NE(has("TEST_SUPPORT_SET=second"), std::string::npos) << r.out;
    EXPECT_EQ(has("TEST_SUPPORT_SET=first"), std::string::npos) << r.out;
    EXPECT_NE(has("TEST_SUPPORT_PREFIX_C=after the removal"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("TEST_SUPPORT_GONE"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("TEST_SUPPORT_PREFIX_A"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("TEST_SUPPORT_PREFIX_B"), std::string::npos) << r.out;
    for (const char *name : {"TEST_SUPPORT_KEPT", "TEST_SUPPORT_GONE", "TEST_SUPPORT_PREFIX_A",
                             "TEST_SUPPORT_PREFIX_B"}) {
        // The environment belongs to the whole test process, so later tests would see these
        // variables.
        unsetenv(name);
    }
}

TEST(Run, ProgramIsLookedUpInThePathItGets)
{
    scratch_dir dir("test-support");
    write_file(dir.file("greet"), "#!/bin/sh\necho hello from $0\n", 0755);
    options o;
    // The directory is only in the PATH handed to the program, so a lookup in the test's own PATH
    // would miss greet. The script prints $0, which shows the path it was found under.
    o.env = {"PATH=/nonexistent:" + dir.path() + ":/usr/bin:/bin"};
    result r = run({"greet"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "hello from " + dir.file("greet") + "\n");
}

TEST(Run, StartFailuresAreStatusesWithTheirReason)
{
    scratch_dir dir("test-support");
    write_file(dir.file("not-a-program"), "data", 0644);
    options in_missing_dir;
    in_missing_dir.cwd = dir.file("missing");
    options from_missing_file;
    from_missing_file.in = stream::file(dir.file("missing"));
    // The first case fails in the parent before any fork. The others fail in the child: the second
    // in execve, since a name with a slash is not checked beforehand, the third in chdir and the
    // fourth in open.
    const struct {
        const char *name;
        std::vector<std::string> argv;
        options opts;
        int status;
        const char *reason;
    } cases[] = {
        {"not in PATH", {"test-support-no-such-program"}, {}, 127, "not found in PATH"},
        {"not executable", {dir.file("not-a-program")}, {}, 127, "cannot run"},
        {"no working directory", {"/bin/true"}, in_missing_dir, 126, "working directory"},
        {"no input file", {"/bin/true"}, from_missing_file, 126, "standard input"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        process p(c.argv, c.opts);
        // Already certain here, because the constructor waits for the child's report.
        EXPECT_FALSE(p.started());
        const result &r = p.finish();
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

TEST(Run, FilesForStreamsAndTheWorkingDirectory)
{
    scratch_dir dir("test-support");
    write_file(dir.file("input"), "from a file\n");
    options o;
    o.cwd = dir.path();
    o.in = stream::file(dir.file("input"));
    o.out = stream::append(dir.file("log"));
    // The log is opened separately for each stream. Append mode puts every write at the current
    // end, so neither overwrites the other, and the second run adds to the first.
    o.err = stream::append(dir.file("log"));
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(run({"/bin/sh", "-c", "cat; pwd >&2"}, o).status, 0);
    }
    std::string line = "from a file\n" + dir.path() + "\n";
    EXPECT_EQ(read_file(dir.file("log")), line + line);

    // The same file is now truncated at opening, so the four lines from the two runs above must be
    // gone.
    o.out = stream::file(dir.file("log"));
    o.err = stream::null();
    EXPECT_EQ(run({"/bin/sh", "-c", "cat; echo lost >&2"}, o).out, "");
    EXPECT_EQ(read_file(dir.file("log")), "from a file\n");
}

TEST(Run, GivesThePeakResidentSize)
{
    result small = run({"/bin/true"});
    result large = run({"python3", "-c", "b = bytearray(64 << 20)"});
    ASSERT_EQ(large.status, 0) << large.err;
    EXPECT_GT(small.peak_rss_kib, 0);
    // The array takes 64 << 20 bytes, which is 64 << 10 or 65536 in the KiB that peak_rss_kib
    // counts.
    EXPECT_GE(large.peak_rss_kib, 64 << 10);
    EXPECT_LT(small.peak_rss_kib, large.peak_rss_kib);
}

TEST(Run, HookRunsBeforeTheProgramAndCanRefuseIt)
{
    options o;
    // With a result other than 0 the shell is not executed, so "started" must not appear.
    o.before_exec = [] { return 77; };
    result r = run({"/bin/sh", "-c", "echo started"}, o);
    EXPECT_EQ(r.status, 77);
    EXPECT_EQ(r.out, "");

    o.before_exec = [] {
        // The mask survives exec, so the shell can show it; the hook runs after fork, so the
        // test's own mask stays as it was.
        umask(027);
        return 0;
    };
    r = run({"/bin/sh", "-c", "umask"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0027\n");
}

TEST(ProcessGroup, TimeLimitKillsTheWholeGroup)
{
    scratch_dir dir("test-support");
    options o;
    o.timeout_seconds = 0.5;
    // The shell notes the pid of the background sleep and then becomes the second sleep through
    // exec. The group thus has two members that both outlast the limit of 0.5 s.
    result r =
        run({"/bin/sh", "-c", "sleep 60 & echo $! >" + dir.file("pid") + "; exec sleep 60"}, o);
    EXPECT_TRUE(r.timed_out);
    // A death by signal leaves no exit status, hence -1; shell_status() gives 128 + 9 = 137.
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_EQ(r.shell_status(), 128 + SIGKILL);
    pid_t left = pid_in(read_file(dir.file("pid")));
    ASSERT_GT(left, 0);
    // finish() reaps only the leader. The other sleep goes to a new parent, so its end may show a
    // little later.
    EXPECT_TRUE(eventually([&] { return gone(left); }, 5)) << "the background sleep is still there";
}

TEST(ProcessGroup, WhatTheProgramLeftGoesWhenItEnds)
{
    // With a piped output the leftover also holds the pipe: finish must not
    // wait for it.
    for (stream out : {stream::capture(), stream::pipe()}) {
        options o;
        o.out = out;
        process p({"/bin/sh", "-c", "sleep 60 & echo $!"}, o);
        // The shell ends right after echo, but the sleep would go on for 60 s, beyond this limit
        // of 30. Waiting for it would therefore show up as timed_out.
        const result &r = p.finish(30);
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(r.timed_out);
        pid_t left = pid_in(r.out);
        ASSERT_GT(left, 0) << r.out;
        EXPECT_TRUE(eventually([&] { return gone(left); }, 5));
    }
}

TEST(ProcessGroup, ProgramDiesWithTheThreadThatStartedIt)
{
    // Carries the sleeper's pid out of the forked starter, whose memory the test cannot see.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t starter = fork();
    if (starter == 0) {
        // Leaves without destructors, as a test that crashed would.
        process p({"/bin/sleep", "60"});
        pid_t pid = p.pid();
        // _exit skips the destructor of p, so only the parent death signal is left to end the
        // sleep.
        _exit(write(fds[1], &pid, sizeof pid) == sizeof pid ? 0 : 1);
    }
    // With this copy open, the read below would hang if the starter died before writing.
    close(fds[1]);
    pid_t sleeper = -1;
    ASSERT_EQ(read(fds[0], &sleeper, sizeof sleeper), ssize_t(sizeof sleeper));
    close(fds[0]);
    waitpid(starter, nullptr, 0);
    EXPECT_TRUE(eventually([&] { return gone(sleeper); }, 5));
}

TEST(Process, TalksThroughPipesAndEndsOnASignal)
{
    options o;
    o.in = stream::pipe();
    o.out = stream::pipe();
    process cat({"/bin/cat"}, o);
    ASSERT_TRUE(cat.started());
    EXPECT_TRUE(cat.send("first\n"));
    std::string got;
    // read_output() appends, so a line that arrives in pieces still adds up to "first\n" over
    // several tries.
    EXPECT_TRUE(eventually([&] { return cat.read_output(got, 0.1) && got == "first\n"; }, 10))
        << got;
    // cat ends only at the end of its input, and the test still holds the write end.
    EXPECT_FALSE(cat.wait(0.1)) << "cat ended while its input was open";
    EXPECT_TRUE(cat.running());
    EXPECT_TRUE(cat.send("rest\n"));
    const result &r = cat.finish(30);
    EXPECT_EQ(r.status, 0);
    // Only what was still unread: "first\n" was already taken by read_output() above.
    EXPECT_EQ(r.out, "rest\n");
    // finish() has closed the input, so this fails without a write.
    EXPECT_FALSE(cat.send("too late\n"));

    process sleeper({"/bin/sleep", "60"});
    sleeper.send_signal(SIGTERM);
    ASSERT_TRUE(sleeper.wait(10));
    EXPECT_EQ(sleeper.outcome().signal, SIGTERM);
    EXPECT_EQ(sleeper.outcome().shell_status(), 128 + SIGTERM);
}

TEST(Process, CapturedOutputCanBeReadWhileItRuns)
{
    process p({"/bin/sh", "-c", "echo ready; echo warming >&2; exec sleep 60"});
    // Each call reads the captured text again from its start, so whole texts can be compared
    // however often this is tried.
    EXPECT_TRUE(eventually([&] { return p.out() == "ready\n" && p.err() == "warming\n"; }, 10))
        << p.out() << p.err();
    EXPECT_TRUE(p.running());
    // The pid and the capture descriptors move together. p must no longer count as started, or its
    // destructor would kill a program it has given away.
    process moved = std::move(p);
    EXPECT_FALSE(p.started());
    EXPECT_TRUE(moved.running());
    moved.kill_group();
    EXPECT_FALSE(moved.running());
    EXPECT_EQ(moved.outcome().signal, SIGKILL);
    // Text captured before the kill is kept in the outcome.
    EXPECT_EQ(moved.outcome().out, "ready\n");
}

} // namespace
