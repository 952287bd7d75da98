// The running addon through what goes wrong around it: the UPS unplugged
// and plugged in elsewhere, the system bus restarted or stuck (accepting and
// never answering), a UPS that answers slowly (also when a signal ends the
// addon meanwhile).
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "addon_fixture.h"

namespace
{

using strings = std::vector<std::string>;
using test_support::eventually;
using clock_type = std::chrono::steady_clock;

const char LOST[] = "Communications with UPS lost: status read failed!";

TEST_F(AddonTest, UnpluggedForTenSecondsThenBackOnAnotherBus)
{
    ASSERT_TRUE(start_bus());
    ASSERT_TRUE(start_hald({}, "1"));
    ASSERT_TRUE(wait_ready()) << err();

    control("device ups\nunplug");
    sleep(10);
    // Five polls failed: three debug messages, the warning on the fourth,
    // then the data is only marked stale.
    EXPECT_EQ(count_of(err(), LOST), 4u) << err();
    // Debugging puts a time stamp before every message.
    EXPECT_NE(err().find(std::string("\t") + LOST + "\n"), std::string::npos) << err();

    control("device ups\nplug 002\nbits 10001001\nbattery.voltage 11.70");
    EXPECT_TRUE(eventually([&] {
        return err().find("Communications with UPS re-established") != std::string::npos;
    })) << err();
    EXPECT_EQ(count_of(err(), LOST), 4u);
    strings opens = usb_journal("open ups 002/");
    ASSERT_FALSE(opens.empty());
    EXPECT_NE(opens.back().find("rc=0"), std::string::npos) << opens.back();
    // Polls go on, and HAL follows the UPS again.
    EXPECT_TRUE(eventually([&] {
        return hal_bool("ac_adaptor.present") == false &&
               hal_int("battery.charge_level.current") == 50;
    }));
}

// The addon's own time stamps (debug level 1 and above) of the messages
// that contain text, in seconds.
std::vector<double> stamps_of(const std::string &log, std::string text)
{
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    std::vector<double> stamps;
    size_t at = 0;
    for (size_t end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string line = log.substr(at, end - at);
        size_t tab = line.find('\t');
        if (tab != std::string::npos && line.find(text, tab) != std::string::npos) {
            stamps.push_back(atof(line.c_str()));
        }
    }
    return stamps;
}

const char DISCONNECTED[] = "DBus daemon disconnected. Trying to reconnect...\n";
const char NO_BUS[] = "Cannot get D-Bus connection\n";

// By the addon's clock, the failed attempts that followed the disconnection
// numbered lost (from 0) came 5 seconds apart, from the disconnection on.
void expect_attempts_five_seconds_apart(const std::string &log, size_t lost, size_t attempts)
{
    std::vector<double> lost_at = stamps_of(log, DISCONNECTED);
    ASSERT_GT(lost_at.size(), lost) << log;
    std::vector<double> tries = {lost_at[lost]};
    for (double t : stamps_of(log, NO_BUS)) {
        if (t > tries[0] && (lost + 1 == lost_at.size() || t < lost_at[lost + 1])) {
            tries.push_back(t);
        }
    }
    ASSERT_EQ(tries.size(), attempts + 1) << log;
    for (size_t i = 1; i < tries.size(); i++) {
        EXPECT_GE(tries[i] - tries[i - 1], 4.9) << log;
        EXPECT_LE(tries[i] - tries[i - 1], 6.5) << log;
    }
}

TEST_F(AddonTest, SurvivesASystemBusRestart)
{
    ASSERT_TRUE(start_bus());
    ASSERT_TRUE(start_hald({}, "1"));
    ASSERT_TRUE(wait_ready()) << err();
    // The addon and the asking dbus-send.
    EXPECT_TRUE(eventually([&] { return bus_names().size() == 2; }, 5));

    auto started = clock_type::now();
    size_t polls = usb_journal("command ups Q1").size();
    stop_bus();
    EXPECT_TRUE(eventually([&] { return count_of(err(), DISCONNECTED) == 1; })) << err();
    // HAL publication goes on while the bus is away.
    control("device ups\nbits 10001001\nbattery.voltage 11.70");
    EXPECT_TRUE(eventually([&] { return hal_bool("ac_adaptor.present") == false; }));
    // Two attempts fail, 5 seconds apart by the addon's clock.
    ASSERT_TRUE(eventually([&] { return count_of(err(), NO_BUS) == 2; }, 15)) << err();
    expect_attempts_five_seconds_apart(err(), 0, 2);

    // Back at the same address, well before the next attempt: that attempt
    // connects.
    ASSERT_TRUE(start_bus());
    EXPECT_TRUE(eventually([&] { return bus_names().size() == 2; }, 10)) << err();
    EXPECT_EQ(count_of(err(), NO_BUS), 2u) << err();

    // Connected again, the attempts stopped: losing the bus once more is
    // reported once and retried on one timer, not on two.
    stop_bus();
    ASSERT_TRUE(eventually([&] { return count_of(err(), NO_BUS) == 4; }, 15)) << err();
    EXPECT_EQ(count_of(err(), DISCONNECTED), 2u) << err();
    expect_attempts_five_seconds_apart(err(), 1, 2);

    // Polls were never interrupted.
    double elapsed = std::chrono::duration<double>(clock_type::now() - started).count();
    size_t done = usb_journal("command ups Q1").size() - polls;
    EXPECT_GE(done + 1.5, elapsed / 2) << done << " polls in " << elapsed << " s";
    control("device ups\nbits 00001001\nbattery.voltage 13.60");
    EXPECT_TRUE(eventually([&] { return hal_bool("ac_adaptor.present") == true; }));
}

bool has_line(const strings &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A system bus that accepts and never answers holds up no poll, no method
// call and no signal; the attempts go on every 5 seconds, and the real bus is
// taken again once it is back.
TEST_F(AddonTest, StuckSystemBusHoldsUpNothing)
{
    ASSERT_GT(start_addon_to_its_end(), 0);
    EXPECT_TRUE(eventually([&] { return bus_names().size() == 2; }, 5));
    stop_bus();
    ASSERT_TRUE(eventually([&] { return count_of(err(), DISCONNECTED) == 1; })) << err();
    auto started = clock_type::now();
    size_t polls = usb_journal("command ups Q1").size();
    ASSERT_TRUE(start_stuck_bus());

    // While an attempt waits on the stuck bus, a poll runs and SetBeeper is
    // answered: neither waits for the attempt to give up.
    ASSERT_TRUE(eventually([&] { return has_line(stuck_bus_log(), "accept 1"); }, 10)) << err();
    size_t failed = count_of(err(), NO_BUS);
    size_t polled = usb_journal("command ups Q1").size();
    EXPECT_EQ(gdbus_call("SetBeeper", {"true"}).out, "(-1,)\n");
    EXPECT_TRUE(eventually([&] { return usb_journal("command ups Q1").size() > polled; }, 5));
    EXPECT_FALSE(has_line(stuck_bus_log(), "eof 1")) << err();
    EXPECT_EQ(count_of(err(), NO_BUS), failed) << err();

    // Each attempt gives up in time for the next, 5 seconds later.
    ASSERT_TRUE(eventually([&] { return count_of(err(), NO_BUS) >= failed + 3; }, 20)) << err();
    EXPECT_TRUE(has_line(stuck_bus_log(), "accept 3"));
    std::vector<double> tries = stamps_of(err(), NO_BUS);
    ASSERT_GE(tries.size(), failed + 3) << err();
    for (size_t i = failed + 1; i < failed + 3; i++) {
        EXPECT_GE(tries[i] - tries[i - 1], 4.9) << err();
        EXPECT_LE(tries[i] - tries[i - 1], 6.5) << err();
    }
    double elapsed = std::chrono::duration<double>(clock_type::now() - started).count();
    size_t done = usb_journal("command ups Q1").size() - polls;
    EXPECT_GE(done + 1.5, elapsed / 2) << done << " polls in " << elapsed << " s";

    // The real bus back: the next attempt connects, and they stop.
    stop_stuck_bus();
    ASSERT_TRUE(start_bus());
    EXPECT_TRUE(eventually([&] { return bus_names().size() == 2; }, 10)) << err();
    size_t after = count_of(err(), NO_BUS);
    sleep(6);
    EXPECT_EQ(count_of(err(), NO_BUS), after) << err();
    EXPECT_EQ(bus_names().size(), 2u);
}

// The one attempt at start on a stuck bus: the addon gets ready, polls and
// ends on SIGTERM while that attempt still waits.
TEST_F(AddonTest, StuckSystemBusAtStartHoldsUpNothing)
{
    ASSERT_TRUE(start_stuck_bus());
    ASSERT_TRUE(start_hald({"--exit-with-addon"}, "2"));
    ASSERT_TRUE(wait_ready()) << err();
    pid_t addon = addon_pid();
    ASSERT_GT(addon, 0);
    ASSERT_TRUE(eventually([&] { return has_line(stuck_bus_log(), "accept 1"); }, 5)) << err();
    // The first poll of the timer, 2 seconds after the loop started.
    size_t polled = usb_journal("command ups Q1").size();
    EXPECT_TRUE(eventually([&] { return usb_journal("command ups Q1").size() > polled; }, 5));
    EXPECT_FALSE(has_line(stuck_bus_log(), "eof 1"));
    kill(addon, SIGTERM);
    EXPECT_EQ(hald_exit(30), 0) << err();
    // It ended without waiting for the attempt to give up.
    EXPECT_NE(err().find("\texit_cleanup(15\n"), std::string::npos) << err();
    EXPECT_EQ(count_of(err(), NO_BUS), 0u) << err();
    EXPECT_EQ(usb_journal().back(), "close ups");
}

TEST_F(AddonTest, SlowPollsKeepMethodCalls)
{
    ASSERT_TRUE(start_bus());
    ASSERT_TRUE(start_hald());
    ASSERT_TRUE(wait_ready()) << err();
    // Every answer now takes 1.5 s of the 2-second poll interval.
    control("device ups\ndelay_ms 1500");
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(poll_waits_for_the_ups());
        size_t answered = usb_journal("reply ups").size();
        test_support::result r = gdbus_call("SetBeeper", {i % 2 ? "true" : "false"});
        EXPECT_EQ(r.out, "(-1,)\n") << i;
        // The call waited in the queue until the poll was done.
        EXPECT_GT(usb_journal("reply ups").size(), answered) << i;
    }
    EXPECT_EQ(count_of(out(), "executing SetBeeper\n"), 4u);
}

TEST_F(AddonTest, SignalDuringASlowPollEndsWithoutAnotherPoll)
{
    pid_t addon = start_addon_to_its_end();
    ASSERT_GT(addon, 0);
    // An answer that takes longer than the poll interval: when the poll
    // ends, the next one is already due, together with the signal.
    control("device ups\ndelay_ms 3500");
    ASSERT_TRUE(poll_waits_for_the_ups());
    kill(addon, SIGTERM);
    EXPECT_EQ(hald_exit(30), 0) << err();
    std::string log = err();
    size_t cleanup = log.find("\texit_cleanup(15\n");
    ASSERT_NE(cleanup, std::string::npos) << log;
    // The poll under way was answered; no poll ran after the termination
    // sequence had released the device.
    EXPECT_EQ(usb_journal("command ups").size(), usb_journal("reply ups").size());
    EXPECT_EQ(log.find(LOST, cleanup), std::string::npos) << log;
    EXPECT_EQ(log.find("\tstatus_commit\n", cleanup), std::string::npos) << log;
    EXPECT_EQ(usb_journal().back(), "close ups");
}

} // namespace
