// The whole driver in its own process, started by hald-sim for a simulated
// USB UPS: variable table, device, detection, first poll, the fixed battery
// properties, then polls on a timer until the daemon ends it.
#include <unistd.h>

#include <string>

#include "driver_fixture.h"
#include "test_support/files.h"
#include "test_support/process.h"

namespace
{

using strings = std::vector<std::string>;

class WholeDriver : public DriverTest
{
  protected:
    void SetUp() override
    {
        usb = std::make_unique<UsbSim>(DEFAULT_UPS);
        log_path = usb->dir() + "/driver.log";
        journal_path = usb->dir() + "/hald.journal";
        ASSERT_TRUE(
            hald.start({"--journal", journal_path, "--udi", UDI, "--exec", "/bin/sh", "-c",
                        "exec \"$0\" --interval-ms 50 2>\"$1\"", UPS_DRIVER_POLL, log_path}));
        ASSERT_TRUE(obs.open(hald.address));
    }

    // Waits up to 20 s for the condition, checked between polls.
    template <typename Pred> bool eventually(Pred pred)
    {
        return test_support::eventually(pred, 20, 0.02);
    }

    std::string driver_log() { return test_support::read_file(log_path); }

    std::string log_path;
    std::string journal_path;
};

TEST_F(WholeDriver, FollowsTheUpsFromMainsToBatteryAndBack)
{
    ASSERT_TRUE(eventually([&] { return hal_bool("battery.present") == true; })) << driver_log();
    EXPECT_EQ(hal_string("battery.vendor"), "MEGATEC");
    EXPECT_EQ(hal_string("battery.model"), "SIM-1000");
    EXPECT_EQ(hal_int("battery.voltage.design"), 12);
    EXPECT_EQ(hal_int("battery.charge_level.current"), 100);
    EXPECT_EQ(hal_bool("ac_adaptor.present"), true);
    EXPECT_EQ(hal_string("battery.charge_level.capacity_state"), "ok");
    EXPECT_EQ(hal_string("battery.type"), "ups");
    strings caps;
    for (const auto &line : obs.journal()) {
        if (line.rfind("capability ", 0) == 0) {
            caps.push_back(line);
        }
    }
    EXPECT_EQ(caps, (strings{std::string("capability ") + UDI + " battery",
                             std::string("capability ") + UDI + " ac_adaptor"}));
    // USB IDs and the commands go nowhere in HAL: the publication has no
    // properties for them.
    EXPECT_EQ(usb->journal("command ").front(), "command ups Q1\\r");

    usb->control("device ups\nbits 10001001\nbattery.voltage 11.70");
    // One poll publishes the charge before the mains state: wait for both.
    EXPECT_TRUE(eventually([&] {
        return hal_int("battery.charge_level.current") == 50 &&
               hal_bool("ac_adaptor.present") == false &&
               hal_bool("battery.rechargeable.is_discharging") == true;
    }));

    // The UPS goes away for a while: four failures mark the link lost.
    usb->control("device ups\nunplug");
    EXPECT_TRUE(eventually([&] {
        return driver_log().find("Communications with UPS lost: status read failed!") !=
               std::string::npos;
    })) << driver_log();
    usb->control("device ups\nplug\nbits 00001001\nbattery.voltage 13.60");
    EXPECT_TRUE(eventually([&] {
        return driver_log().find("Communications with UPS re-established") != std::string::npos;
    })) << driver_log();
    EXPECT_TRUE(eventually([&] {
        return hal_bool("ac_adaptor.present") == true &&
               hal_int("battery.charge_level.current") == 100;
    }));

    // The daemon ends the driver, which cleans up and exits with 0.
    EXPECT_EQ(hald.stop(), 0);
    EXPECT_NE(
        test_support::read_file(journal_path).find(std::string("exit ") + UDI + " status 0\n"),
        std::string::npos);
    EXPECT_NE(driver_log().find("Signal 15: exiting"), std::string::npos) << driver_log();
}

} // namespace
