// The addon's start as the HAL daemon runs it: the failures that end it,
// the account it switches to, and what HAL holds when it reports ready.
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "addon_fixture.h"

namespace
{

using strings = std::vector<std::string>;
using test_support::eventually;

TEST_F(AddonTest, WithoutUdiSaysSoAndNothingElse)
{
    // No daemon is involved and the environment list is empty. Output is compared whole instead of
    // searched, so one extra line on either stream fails the test.
    test_support::result r = run_addon_alone({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: UDI is null.\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(AddonTest, WithoutHalDaemonCannotInitialiseLibhal)
{
    // UDI is set so that the run gets past the check above, and the socket path lies in the test's
    // own directory with no daemon behind it, which leaves the connection as the step that fails.
    test_support::result r = run_addon_alone(
        {std::string("UDI=") + UDI, "HALD_DIRECT_ADDR=unix:path=" + dir + "/no-daemon"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: can't initialise libhal.\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(AddonTest, RefusedReadyCallEndsTheAddon)
{
    ASSERT_TRUE(start_bus());
    ASSERT_TRUE(start_hald({"--fail", "AddonIsReady", "--exit-with-addon"}));
    EXPECT_EQ(hald_exit(30), 1);
    EXPECT_EQ(count_of(err(), "Error (libhal): device addon is not ready\n"), 1u) << err();
    // A refused call must leave no ready entry in the journal. rfind with position 0 is a prefix
    // test: it returns 0 when the line starts with the text.
    for (auto &line : hald_journal()) {
        EXPECT_NE(line.rfind("ready ", 0), 0u) << line;
    }
}

TEST_F(AddonTest, RefusedClaimGoesOn)
{
    ASSERT_TRUE(start_bus());
    ASSERT_TRUE(start_hald({"--fail", "ClaimInterface"}));
    // A refused claim is not fatal, unlike a refused ready call: the addon still gets ready, and
    // just the listing of claimed interfaces is missing from its output.
    ASSERT_TRUE(wait_ready()) << err();
    EXPECT_NE(err().find("Cannot claim interface: Scripted failure of ClaimInterface\n"),
              std::string::npos)
        << err();
    EXPECT_EQ(out().find("Claimed the following DBus interfaces"), std::string::npos);
    // The count is taken first, so one further Q1 proves that polling goes on after the refusal.
    // Polls come every 2 seconds, so 5 seconds leave room for two.
    size_t polls = usb_journal("command ups Q1").size();
    EXPECT_TRUE(eventually([&] { return usb_journal("command ups Q1").size() > polls; }, 5));
}

TEST_F(AddonTest, MissingAccountIsFatal)
{
    set_account(std::nullopt);
    ASSERT_TRUE(start_bus());
    ASSERT_TRUE(start_hald({"--exit-with-addon"}));
    EXPECT_EQ(hald_exit(30), 1);
    EXPECT_NE(err().find("user haldaemon not found\n"), std::string::npos) << err();
    // It ends before it opens the UPS.
    EXPECT_TRUE(usb_journal("open ").empty());
}

// The ids of a process from /proc: "uid euid suid fsuid" and the same for
// the group.
std::string ids_of(pid_t pid, const char *field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) {
            // The kernel puts a tab after the field name, and it stays in the result: "Uid:" on
            // "Uid:\t4242\t4242\t4242\t4242" gives text that starts with a tab, as the callers
            // expect.
            return line.substr(strlen(field));
        }
    }
    // A process that has already gone ends up here too, as its file does not open and the loop
    // reads nothing; the comparison in the test then fails.
    return "";
}

TEST_F(AddonTest, RunsAsTheDaemonAccount)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "switching accounts needs root";
    }
    set_account(4242);
    ASSERT_TRUE(start_bus());
    ASSERT_TRUE(start_hald({"--exit-with-addon"}));
    ASSERT_TRUE(wait_ready()) << err();
    pid_t addon = addon_pid();
    ASSERT_GT(addon, 0);
    // All four ids have to change. A saved id left at 0 would let the process take root back.
    EXPECT_EQ(ids_of(addon, "Uid:"), "\t4242\t4242\t4242\t4242");
    EXPECT_EQ(ids_of(addon, "Gid:"), "\t4242\t4242\t4242\t4242");
    // The kernel writes a space after each group, hence the one at the end. A single entry shows
    // that root's supplementary groups were dropped.
    EXPECT_EQ(ids_of(addon, "Groups:"), "\t4242 ");
    // It reached the system bus after the switch.
    EXPECT_TRUE(eventually([&] { return bus_names().size() >= 2; }, 5));
    kill(addon, SIGTERM);
    EXPECT_EQ(hald_exit(30), 0) << err();
}

TEST_F(AddonTest, PublishesTheUpsAndFollowsIt)
{
    ASSERT_TRUE(start_bus());
    ASSERT_TRUE(start_hald());
    ASSERT_TRUE(wait_ready()) << err();

    // Before the ready call: the capabilities, the fixed battery properties
    // and the first poll's values.
    std::string before_ready;
    // The journal is in call order, so stopping at the ready line keeps values published later
    // from satisfying the checks below.
    for (auto &line : hald_journal()) {
        if (line.rfind("ready ", 0) == 0) {
            break;
        }
        before_ready += line + "\n";
    }
    for (const char *expected :
         {"capability /org/freedesktop/Hal/devices/usb_device_665_5161_ups battery\n",
          "capability /org/freedesktop/Hal/devices/usb_device_665_5161_ups ac_adaptor\n",
          " battery.present=bool:true ", " battery.type=string:\"ups\" ",
          " battery.charge_level.current=int:100 ", " ac_adaptor.present=bool:true ",
          " battery.vendor=string:\"MEGATEC\"", " battery.voltage.design=int:12"}) {
        // Patterns with a space at both ends match a whole property: "
        // battery.charge_level.current=int:100 " would not accept 1000.
        EXPECT_NE(before_ready.find(expected), std::string::npos) << expected << before_ready;
    }
    // This driver describes Shutdown alone.
    EXPECT_NE(before_ready.find(std::string("claim ") + UDI +
                                " org.freedesktop.Hal.Device.UPS \"    <method "
                                "name=\\\"Shutdown\\\">\\n      <arg name=\\\"return_code\\\" "
                                "direction=\\\"out\\\" type=\\\"i\\\"/>\\n    </method>\\n\"\n"),
              std::string::npos)
        << before_ready;
    EXPECT_NE(
        out().find("Claimed the following DBus interfaces on org.freedesktop.Hal.Device.UPS:\n"
                   "    <method name=\"Shutdown\">\n"
                   "      <arg name=\"return_code\" direction=\"out\" type=\"i\"/>\n"
                   "    </method>\n"),
        std::string::npos)
        << out();

    // Mains to battery.
    size_t seen = hald_journal().size();
    // With a 12 V rating the charge runs in a straight line from 10.40 V to 13.00 V, so 11.70 V is
    // 1.30 / 2.60, or 50 %.
    control("device ups\nbits 10001001\nbattery.voltage 11.70");
    EXPECT_TRUE(eventually([&] {
        return hal_bool("ac_adaptor.present") == false &&
               hal_bool("battery.rechargeable.is_discharging") == true &&
               hal_int("battery.charge_level.current") == 50;
    }));
    // Only what changed is committed.
    std::string changes;
    for (size_t i = seen; i < hald_journal().size(); i++) {
        changes += hald_journal()[i] + "\n";
    }
    EXPECT_NE(changes.find("ac_adaptor.present=bool:false"), std::string::npos) << changes;
    EXPECT_EQ(changes.find("battery.vendor"), std::string::npos) << changes;
    EXPECT_EQ(changes.find("battery.present"), std::string::npos) << changes;
    // Several polls may have seen the UPS on battery by now, yet the value may be committed just
    // once, when it changed.
    EXPECT_EQ(count_of(changes, "ac_adaptor.present="), 1u) << changes;

    // Low battery: the charge goes down, then up again on mains.
    control("device ups\nbits 11001001\nbattery.voltage 10.50");
    // 10.50 V is 0.10 / 2.60 of the range, about 4 %, which is inside the limit of 5.
    EXPECT_TRUE(eventually([&] { return hal_int("battery.charge_level.current") <= 5; }));
    EXPECT_EQ(hal_bool("ac_adaptor.present"), false);
    control("device ups\nbits 00001001\nbattery.voltage 12.50");
    EXPECT_TRUE(eventually([&] {
        // The property may have no value, so charge is tested before it is dereferenced. 12.50 V
        // gives 2.10 / 2.60, about 81 %.
        auto charge = hal_int("battery.charge_level.current");
        return charge && *charge > 50 && hal_bool("ac_adaptor.present") == true &&
               hal_bool("battery.rechargeable.is_charging") == true;
    }));

    // One status poll every 2 seconds.
    size_t polls = usb_journal("command ups Q1").size();
    sleep(7);
    size_t more = usb_journal("command ups Q1").size() - polls;
    // Seven seconds hold three or four polls of a 2-second timer, depending on where in the
    // interval the count began.
    EXPECT_GE(more, 3u);
    EXPECT_LE(more, 4u);
}

} // namespace
