// The running addon through what goes wrong around it: the UPS unplugged
// and plugged in elsewhere, the system bus restarted, a UPS that answers
// slowly.
#include <unistd.h>

#include <chrono>
#include <string>

#include "addon_fixture.h"

namespace
{

using strings = std::vector<std::string>;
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
    EXPECT_TRUE(eventually([&] {
        return err().find("DBus daemon disconnected. Trying to reconnect...\n") !=
               std::string::npos;
    })) << err();
    // HAL publication goes on while the bus is away.
    control("device ups\nbits 10001001\nbattery.voltage 11.70");
    EXPECT_TRUE(eventually([&] { return hal_bool("ac_adaptor.present") == false; }));
    // At least one reconnect attempt fails.
    EXPECT_TRUE(eventually(
        [&] { return err().find("Cannot get D-Bus connection\n") != std::string::npos; }, 8));

    ASSERT_TRUE(start_bus());
    auto back = clock_type::now();
    EXPECT_TRUE(eventually([&] { return bus_names().size() == 2; }, 7)) << err();
    double seconds = std::chrono::duration<double>(clock_type::now() - back).count();
    EXPECT_LE(seconds, 6.0);

    // Connected again: the attempts stop.
    size_t attempts = count_of(err(), "Cannot get D-Bus connection");
    sleep(6);
    EXPECT_EQ(count_of(err(), "Cannot get D-Bus connection"), attempts) << err();
    EXPECT_EQ(count_of(err(), "DBus daemon disconnected."), 1u);

    // Polls were never interrupted.
    double elapsed = std::chrono::duration<double>(clock_type::now() - started).count();
    size_t done = usb_journal("command ups Q1").size() - polls;
    EXPECT_GE(done + 1.5, elapsed / 2) << done << " polls in " << elapsed << " s";
    control("device ups\nbits 00001001\nbattery.voltage 13.60");
    EXPECT_TRUE(eventually([&] { return hal_bool("ac_adaptor.present") == true; }));
}

TEST_F(AddonTest, SlowPollsKeepMethodCalls)
{
    ASSERT_TRUE(start_bus());
    ASSERT_TRUE(start_hald());
    ASSERT_TRUE(wait_ready()) << err();
    // Every answer now takes 1.5 s, so most calls arrive during a poll.
    control("device ups\ndelay_ms 1500");
    size_t polls = usb_journal("reply ups").size();
    ASSERT_TRUE(eventually([&] { return usb_journal("reply ups").size() > polls; }));
    for (int i = 0; i < 4; i++) {
        auto sent = clock_type::now();
        command_result r = gdbus_call("SetBeeper", {i % 2 ? "true" : "false"});
        EXPECT_EQ(r.output, "(-1,)\n") << i;
        EXPECT_LT(std::chrono::duration<double>(clock_type::now() - sent).count(), 5.0);
        usleep(700000);
    }
    EXPECT_EQ(count_of(out(), "executing SetBeeper\n"), 4u);
}

} // namespace
