// Instant commands and the shutdown sequence: the exact command lines the
// simulated UPS receives and how its answers are judged.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "driver/commands.h"
#include "driver_fixture.h"

namespace
{

using strings = std::vector<std::string>;
using testing::AllOf;
using testing::ExitedWithCode;
using testing::HasSubstr;
using testing::Not;

class Commands : public DriverTest
{
  protected:
    // Runs a command against a freshly opened UPS and keeps what it logged
    // and the lines the UPS received.
    // control: lines for the stand-in once the UPS is open.
    int run(const char *name, const char *value, const std::string &scenario = DEFAULT_UPS,
            const std::vector<std::pair<std::string, std::string>> &vars = {},
            const std::string &control = "")
    {
        // Tests call run in loops, so the previous case's UPS has to go first; otherwise its
        // settings and received lines would mix with this case's.
        stop_driver();
        open_ups(scenario, vars);
        if (!control.empty()) {
            // Sent after opening, so that a scripted fault or an unplug hits the command and not
            // the exchange that opens the UPS.
            usb->control("device ups\n" + control + "\n");
        }
        // None of the results the tests expect (0, 1 or 3) is -1, so a command that did not run
        // cannot pass for one that did.
        int result = -1;
        log = logged(0, [&] { result = instcmd(name, value); });
        sent = ups_commands();
        return result;
    }

    std::string log;
    strings sent;
};

TEST_F(Commands, BuiltCommandBytes)
{
    // The rows fix how delays are written. Under a minute, offdelay becomes a point and tenths of
    // a minute, rounded down: 59 gives .9 and 6 gives .1. Longer ones are two digits of minutes:
    // 120 gives 02. After R come the four digits of ondelay, which are 0000 for stayoff.
    struct {
        const char *offdelay;
        const char *ondelay;
        const char *name;
        const char *value;
        const char *line;
    } cases[] = {
        {nullptr, nullptr, "shutdown.return", nullptr, "S.5R0003\\r"},
        {nullptr, nullptr, "shutdown.stayoff", nullptr, "S.5R0000\\r"},
        {"120", nullptr, "shutdown.return", nullptr, "S02R0003\\r"},
        {"120", nullptr, "shutdown.stayoff", nullptr, "S02R0000\\r"},
        {"600", nullptr, "shutdown.return", nullptr, "S10R0003\\r"},
        {"6", nullptr, "shutdown.return", nullptr, "S.1R0003\\r"},
        {"59", "9999", "shutdown.return", nullptr, "S.9R9999\\r"},
        {nullptr, "0", "shutdown.return", nullptr, "S.5R0000\\r"},
        {nullptr, nullptr, "test.battery.start", nullptr, "T10\\r"},
        {nullptr, nullptr, "test.battery.start", "5", "T05\\r"},
        {nullptr, nullptr, "test.battery.start", "99", "T99\\r"},
        {nullptr, nullptr, "test.battery.start", "0", "T00\\r"},
    };
    for (const auto &c : cases) {
        std::vector<std::pair<std::string, std::string>> vars;
        // A null leaves the variable unset, so the driver's default applies. That differs from
        // "0": an unset ondelay gives R0003, a zero gives R0000.
        if (c.offdelay) {
            vars.emplace_back("offdelay", c.offdelay);
        }
        if (c.ondelay) {
            vars.emplace_back("ondelay", c.ondelay);
        }
        SCOPED_TRACE(std::string(c.name) + " " + c.line);
        // The UPS gives no answer: handled.
        EXPECT_EQ(run(c.name, c.value, DEFAULT_UPS, vars), 0);
        // Comparing the whole list also catches a command that was sent twice or followed by
        // another.
        EXPECT_EQ(sent, strings{c.line});
        EXPECT_NE(log.find(std::string("instcmd: command [") + c.name + "] handled"),
                  std::string::npos)
            << log;
    }
}

TEST_F(Commands, TestLengthOutOfRangeIsRefusedSilently)
{
    // 100 is one past the longest test that two digits can hold. 4294967306 is 2^32 + 10 and would
    // pass as 10 if cut to 32 bits; the last value does not fit in 64 bits either.
    for (const char *value : {"100", "-1", "4294967306", "99999999999999999999"}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(run("test.battery.start", value), 3);
        EXPECT_TRUE(sent.empty());
        // Other refusals log "failed"; here the result 3 is the sole sign, and nothing goes to the
        // UPS.
        EXPECT_EQ(log, "");
    }
}

TEST_F(Commands, TableCommands)
{
    // Names match in either case, while the log repeats the caller's spelling, which is why the
    // checks below search for c.name. load.on and shutdown.stop share one line, C.
    struct {
        const char *name;
        const char *line;
    } cases[] = {
        {"beeper.toggle", "Q\\r"},
        {"load.off", "S00R0000\\r"},
        {"LOAD.OFF", "S00R0000\\r"},
        {"load.on", "C\\r"},
        {"shutdown.stop", "C\\r"},
        {"test.battery.start.deep", "TL\\r"},
        {"test.battery.start.quick", "T\\r"},
        {"Test.Battery.Stop", "CT\\r"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.name, nullptr), 0);
        EXPECT_EQ(sent, strings{c.line});
        EXPECT_NE(log.find(std::string("instcmd: command [") + c.name + "] handled"),
                  std::string::npos)
            << log;

        // Any answer at all, even an acknowledgement, means refused.
        for (const char *answer : {"ACK\\r", "x\\r"}) {
            EXPECT_EQ(run(c.name, nullptr, std::string(DEFAULT_UPS) + "command_reply " + answer),
                      3);
            EXPECT_EQ(sent, strings{c.line});
            EXPECT_NE(log.find(std::string("instcmd: command [") + c.name + "] failed"),
                      std::string::npos)
                << log;
        }
    }
}

TEST_F(Commands, BuiltCommandsWantAck)
{
    // What counts is that the answer begins with ACK: ACKNOWLEDGED passes, AC is too short. This
    // is the opposite of the table commands, where ACK means refused.
    struct {
        const char *answer;
        int result;
        const char *word;
    } cases[] = {
        {"ACK\\r", 0, "handled"},
        {"ACKNOWLEDGED\\r", 0, "handled"},
        {"NAK\\r", 3, "failed"},
        {"AC\\r", 3, "failed"},
    };
    for (const char *name : {"shutdown.return", "shutdown.stayoff", "test.battery.start"}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(name) + " " + c.answer);
            EXPECT_EQ(run(name, nullptr, std::string(DEFAULT_UPS) + "command_reply " + c.answer),
                      c.result);
            EXPECT_NE(log.find(std::string("instcmd: command [") + name + "] " + c.word),
                      std::string::npos)
                << log;
        }
    }
}

TEST_F(Commands, NoAnswerCountsOnlyForACommandThatReachedTheUps)
{
    const std::string krauler = "device ups\nvendor_id 0001\nproduct_id 0000\nbridge krauler\n";
    // The result follows from whether a complete line reached the UPS: rows with lines in sent
    // expect 0, rows without expect 3. Through the krauler bridge each try shows up as another C,
    // hence ten copies.
    struct {
        const char *name;
        std::string scenario;
        const char *control;
        int result;
        strings sent;
    } cases[] = {
        // Written, and the read of the answer failed: a Megatec UPS does not
        // answer these, so the command was taken.
        {"load.off", DEFAULT_UPS, "fault interrupt EIO", 0, {"S00R0000\\r"}},
        {"shutdown.return", DEFAULT_UPS, "fault interrupt ENODEV", 0, {"S.5R0003\\r"}},
        // Ten times "UPS No Ack" from the krauler bridge, each read a try.
        {"shutdown.stop", krauler, "fault string noack count 10", 0, strings(10, "C\\r")},
        // Never written: the UPS is gone, or the write failed (the
        // transport has recovered, the command is lost).
        {"shutdown.stop", DEFAULT_UPS, "unplug", 3, {}},
        {"shutdown.return", DEFAULT_UPS, "unplug", 3, {}},
        {"load.off", DEFAULT_UPS, "fault control EIO", 3, {}},
        {"shutdown.stop", DEFAULT_UPS, "fault control EPIPE", 3, {}},
        {"shutdown.return", DEFAULT_UPS, "fault control ETIMEDOUT", 3, {}},
        // The first 8 bytes went out, the CR after them did not.
        {"shutdown.return", DEFAULT_UPS, "fault control EIO after 1", 3, {}},
        {"shutdown.stop", krauler, "fault string EIO", 3, {}},
        {"test.battery.start", DEFAULT_UPS, "unplug", 3, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " after " + c.control);
        EXPECT_EQ(run(c.name, nullptr, c.scenario, {}, c.control), c.result);
        // A line cut off before its CR is no command to the UPS, so the row with the half-written
        // shutdown expects an empty list as well.
        EXPECT_EQ(sent, c.sent);
        std::string word = c.result == 0 ? "] handled" : "] failed";
        EXPECT_EQ(count_of(log, std::string("instcmd: command [") + c.name + word), 1u) << log;
        // The count above looks for the right verdict, this one for any verdict. Both being 1
        // means that the command was not reported as handled and failed at once.
        EXPECT_EQ(count_of(log, "instcmd: command ["), 1u) << log;
    }
}

TEST_F(Commands, BeeperEnableAndDisableAreUnknown)
{
    for (const char *name : {"beeper.enable", "beeper.disable", "no.such.command"}) {
        SCOPED_TRACE(name);
        // An unknown name gives 1, distinct from the 3 of a refused or lost command, and is turned
        // down before anything is sent.
        EXPECT_EQ(run(name, nullptr), 1);
        EXPECT_TRUE(sent.empty());
        EXPECT_NE(log.find(std::string("instcmd: command [") + name + "] not found"),
                  std::string::npos)
            << log;
    }
}

TEST_F(Commands, ShutdownStopsThenShutsDownWithReturn)
{
    open_ups(DEFAULT_UPS, {{"offdelay", "120"}});
    // driver_shutdown ends the process, so it runs in a child whose error output is matched. The
    // pattern also fixes the order: stop, then return, then the closing message.
    EXPECT_EXIT(driver_shutdown(), ExitedWithCode(0),
                "instcmd: command \\[shutdown.stop\\] handled.*"
                "instcmd: command \\[shutdown.return\\] handled.*"
                "Shutting down in 120 seconds");
    // Variables changed in the child are lost to this process, but the lines the UPS received can
    // still be read here. 120 seconds appear as 02 minutes.
    EXPECT_EQ(ups_commands(), (strings{"C\\r", "S02R0003\\r"}));
}

TEST_F(Commands, ShutdownFailsWhenTheUpsAnswersTheStop)
{
    open_ups(std::string(DEFAULT_UPS) + "reply C C\\r\n");
    EXPECT_EXIT(driver_shutdown(), ExitedWithCode(1), "Shutdown failed!");
    // An answer to C refuses the stop. The sequence makes three rounds, and no S line appears
    // because the return is not tried after a refused stop.
    EXPECT_EQ(ups_commands(), (strings{"C\\r", "C\\r", "C\\r"}));
}

TEST_F(Commands, ShutdownFailsWhenTheUpsIsGone)
{
    // Nothing reaches the UPS, so nothing may be reported as done.
    open_ups();
    usb->control("device ups\nunplug\n");
    // Matchers replace the pattern here because the absence of text matters too: neither "handled"
    // nor "Shutting down" may occur anywhere in the output.
    EXPECT_EXIT(driver_shutdown(), ExitedWithCode(1),
                AllOf(HasSubstr("instcmd: command [shutdown.stop] failed"),
                      HasSubstr("Shutdown failed!"), Not(HasSubstr("handled")),
                      Not(HasSubstr("Shutting down"))));
    EXPECT_EQ(ups_commands(), strings{});
}

TEST_F(Commands, ShutdownThroughAKraulerBridgeFails)
{
    // That bridge knows no shutdown command and echoes it back, which
    // counts as refused.
    open_ups("device ups\nvendor_id 0001\nproduct_id 0000\nbridge krauler\n");
    EXPECT_EXIT(driver_shutdown(), ExitedWithCode(1),
                "instcmd: command \\[shutdown.return\\] failed.*Shutdown failed!");
    // The same three lines as after a refused stop, for another reason: here the stop is taken and
    // the return refused in each round. The bridge does not pass the S line on, so the log pattern
    // above tells the two cases apart.
    EXPECT_EQ(ups_commands(), (strings{"C\\r", "C\\r", "C\\r"}));
}

TEST_F(Commands, ShutdownRetriesARefusedReturn)
{
    // The first shutdown is refused; the second round's gets no answer.
    open_ups(std::string(DEFAULT_UPS) + "command_reply NAK\\r\nreply C\n" +
             "fault reply empty after 2 count 2\n");
    // No offdelay is set, so the default of 30 seconds applies, half a minute, which is the .5 in
    // the lines below.
    EXPECT_EXIT(driver_shutdown(), ExitedWithCode(0),
                "instcmd: command \\[shutdown.return\\] failed.*Shutting down in 30 seconds");
    // A refused return starts the whole round again, with the stop first, instead of repeating the
    // return alone. The second S gets no answer, which counts as taken and ends the sequence
    // before a third round.
    EXPECT_EQ(ups_commands(), (strings{"C\\r", "S.5R0003\\r", "C\\r", "S.5R0003\\r"}));
}

} // namespace
