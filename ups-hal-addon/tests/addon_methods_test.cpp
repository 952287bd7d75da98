// The D-Bus methods of the running addon, called through hald-sim with
// gdbus as a person would, and the termination signals.
#include <signal.h>
#include <unistd.h>

#include <string>

#include "addon_fixture.h"

namespace
{

using strings = std::vector<std::string>;

class AddonMethods : public AddonTest
{
  protected:
    void start(const std::vector<std::string> &extra = {})
    {
        ASSERT_TRUE(start_bus());
        ASSERT_TRUE(start_hald(extra));
        ASSERT_TRUE(wait_ready()) << err();
    }

    // hald-sim's journal lines of replies that answered nothing it waited for.
    strings stray_replies()
    {
        strings out;
        for (auto &line : hald_journal()) {
            if (line.rfind("stray ", 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }

    // Journal lines of the USB commands since the mark, poll queries left out.
    strings commands_since(size_t mark)
    {
        strings all = usb_journal("command "), out;
        for (size_t i = mark; i < all.size(); i++) {
            if (all[i] != "command ups Q1\\r") {
                out.push_back(all[i]);
            }
        }
        return out;
    }
};

TEST_F(AddonMethods, SetBeeperAnswersWithTheDriversResult)
{
    start();
    const std::string received =
        std::string("Received DBus message with member SetBeeper on path ") + UDI +
        "\nexecuting SetBeeper\n";

    // This driver knows neither beeper command: both get the failure reply.
    test_support::result on = gdbus_call("SetBeeper", {"true"});
    EXPECT_EQ(on.out, "(-1,)\n");
    EXPECT_EQ(on.status, 0);
    EXPECT_NE(out().find(received + "Received argument: true\n"), std::string::npos) << out();
    EXPECT_NE(err().find("instcmd: command [beeper.enable] not found\n"), std::string::npos);
    test_support::result off = gdbus_call("SetBeeper", {"false"});
    EXPECT_EQ(off.out, "(-1,)\n");
    EXPECT_NE(out().find(received + "Received argument: false\n"), std::string::npos) << out();
    EXPECT_NE(err().find("instcmd: command [beeper.disable] not found\n"), std::string::npos);

    // Not a boolean: the filter sends no reply (libdbus then answers that
    // nobody handled the call).
    test_support::result wrong = gdbus_call("SetBeeper", {"\"loud\""});
    EXPECT_NE(wrong.status, 0);
    EXPECT_EQ(wrong.out.find("(-1,)"), std::string::npos) << wrong.out;
    EXPECT_NE(wrong.out.find("org.freedesktop.DBus.Error.UnknownMethod"), std::string::npos)
        << wrong.out;
    EXPECT_NE(err().find("Could not get argument of DBus message: "), std::string::npos);
    EXPECT_NE(err().find("Error receiving boolean argument\n"), std::string::npos) << err();
    EXPECT_EQ(count_of(out(), received), 3u) << out();
    EXPECT_EQ(count_of(out(), "Received argument: "), 2u) << out();
    // Each call got one answer: hald-sim relayed the last one after any
    // second answer to the earlier calls had reached it.
    EXPECT_EQ(stray_replies(), strings{});
}

TEST_F(AddonMethods, OtherMessagesOnlyShowTheReceivedLine)
{
    start();
    std::string before = out();
    for (const char *kind : {"method", "signal"}) {
        const char *udi = UDI, *iface = "org.example.Other", *member = "Ping";
        hald_observer::release(obs.call(
            "/", "org.freedesktop.Hal.Sim", "SendToAddon", DBUS_TYPE_STRING, &udi, DBUS_TYPE_STRING,
            &kind, DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &member, DBUS_TYPE_INVALID));
        EXPECT_EQ(obs.last_error, "") << kind;
    }
    // The addon takes its messages in order: once this call is answered,
    // it has dealt with both of the others.
    EXPECT_EQ(gdbus_call("SetBeeper", {"false"}).out, "(-1,)\n");
    std::string ping = std::string("Received DBus message with member Ping on path ") + UDI + "\n";
    EXPECT_EQ(out().substr(before.size()),
              ping + ping + "Received DBus message with member SetBeeper on path " + UDI +
                  "\nexecuting SetBeeper\nReceived argument: false\n");
}

TEST_F(AddonMethods, ShutdownTakenByTheUps)
{
    // The UPS answers neither command, as a Megatec UPS does.
    start({"--exit-with-addon"});
    size_t mark = usb_journal("command ").size();
    test_support::result r = gdbus_call("Shutdown", {});
    // The addon ends without a reply.
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out.find("("), std::string::npos) << r.out;
    EXPECT_EQ(hald_exit(30), 0);
    EXPECT_NE(out().find("Received DBus message with member Shutdown on path " + std::string(UDI) +
                         "\nexecuting Shutdown\n"),
              std::string::npos)
        << out();
    EXPECT_EQ(commands_since(mark), (strings{"command ups C\\r", "command ups S.5R0003\\r"}));
    EXPECT_NE(err().find("instcmd: command [shutdown.stop] handled\n"
                         "instcmd: command [shutdown.return] handled\n"
                         "Shutting down in 30 seconds\n"),
              std::string::npos)
        << err();
}

TEST_F(AddonMethods, ShutdownRefusedByTheUps)
{
    // The UPS answers the stop command, which means it refused it.
    write_scenario(std::string(ADDON_UPS) + "reply C C\\r\n");
    start({"--exit-with-addon"});
    size_t mark = usb_journal("command ").size();
    gdbus_call("Shutdown", {});
    EXPECT_EQ(hald_exit(30), 1);
    EXPECT_EQ(commands_since(mark),
              (strings{"command ups C\\r", "command ups C\\r", "command ups C\\r"}));
    EXPECT_NE(err().find("Shutdown failed!\n"), std::string::npos) << err();
}

TEST_F(AddonMethods, ShutdownWithTheUpsUnpluggedFails)
{
    start({"--exit-with-addon"});
    control("device ups\nunplug");
    size_t mark = usb_journal("command ").size();
    gdbus_call("Shutdown", {});
    EXPECT_EQ(hald_exit(30), 1);
    // Nothing reached the UPS, and nothing is reported as done.
    EXPECT_EQ(commands_since(mark), strings{});
    EXPECT_EQ(count_of(err(), "instcmd: command [shutdown.stop] failed\n"), 3u) << err();
    EXPECT_NE(err().find("Shutdown failed!\n"), std::string::npos) << err();
    EXPECT_EQ(err().find("handled"), std::string::npos) << err();
    EXPECT_EQ(err().find("Shutting down"), std::string::npos) << err();
}

TEST_F(AddonMethods, ShutdownReceivedBeforeASignalStillReachesTheUps)
{
    pid_t addon = start_addon_to_its_end();
    ASSERT_GT(addon, 0);
    // While a slow poll waits for the UPS, Shutdown reaches the addon and
    // then the signal does: both are taken when the poll is over.
    control("device ups\ndelay_ms 3000");
    ASSERT_TRUE(poll_waits_for_the_ups());
    size_t mark = usb_journal("command ").size();
    const char *udi = UDI, *kind = "method", *iface = "org.freedesktop.Hal.Device.UPS",
               *member = "Shutdown";
    hald_observer::release(obs.call("/", "org.freedesktop.Hal.Sim", "SendToAddon", DBUS_TYPE_STRING,
                                    &udi, DBUS_TYPE_STRING, &kind, DBUS_TYPE_STRING, &iface,
                                    DBUS_TYPE_STRING, &member, DBUS_TYPE_INVALID));
    ASSERT_EQ(obs.last_error, "");
    kill(addon, SIGTERM);
    EXPECT_EQ(hald_exit(30), 0) << err();
    // The shutdown the addon reports is the one the UPS was told.
    EXPECT_EQ(commands_since(mark), (strings{"command ups C\\r", "command ups S.5R0003\\r"}))
        << err();
    EXPECT_NE(err().find("Shutting down in 30 seconds\n"), std::string::npos) << err();
}

class AddonSignals : public AddonMethods, public testing::WithParamInterface<int>
{
};

TEST_P(AddonSignals, EndCleanly)
{
    pid_t addon = start_addon_to_its_end();
    ASSERT_GT(addon, 0);
    kill(addon, GetParam());
    EXPECT_EQ(hald_exit(30), 0);
    // Debug level 2: the messages of level 2 with their time stamps, among
    // them the start of the termination sequence.
    std::string number = std::to_string(GetParam());
    EXPECT_NE(err().find("\tstatus_commit\n"), std::string::npos) << err();
    size_t cleanup = err().find("\texit_cleanup(" + number + "\n");
    size_t exiting = err().find("\tSignal " + number + ": exiting\n");
    EXPECT_NE(cleanup, std::string::npos) << err();
    EXPECT_NE(exiting, std::string::npos) << err();
    EXPECT_LT(cleanup, exiting);
    // The device is closed (which gives its interface back), and nothing
    // touches it after that.
    strings journal = usb_journal();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal.back(), "close ups");
    EXPECT_EQ(usb_journal("close ").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Termination, AddonSignals, testing::Values(SIGTERM, SIGINT, SIGQUIT),
                         [](const testing::TestParamInfo<int> &info) {
                             return std::string(sigabbrev_np(info.param));
                         });

} // namespace
