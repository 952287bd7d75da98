// Protocol detection, the initial information and the status poll with its
// failure counting, end to end through the transport, the simulated UPS and
// hald-sim.
#include <string>
#include <vector>

#include "driver/battery.h"
#include "driver/commands.h"
#include "driver/lifecycle.h"
#include "driver_fixture.h"
#include "frame/globals.h"

namespace
{

using strings = std::vector<std::string>;
using testing::ExitedWithCode;

const char LINK_LOST[] = "Communications with UPS lost: status read failed!";
const char LINK_BACK[] = "Communications with UPS re-established";

class Lifecycle : public DriverTest
{
  protected:
    // The device is opened before the capture begins, so the returned log holds only what
    // driver_init_info writes at debug level 2.
    std::string init_logged(const std::string &scenario,
                            const std::vector<std::pair<std::string, std::string>> &vars = {})
    {
        open_ups(scenario, vars);
        return logged(2, driver_init_info);
    }
};

bool has(const std::string &log, const std::string &text)
{
    return log.find(text) != std::string::npos;
}

// Checks that the texts appear in this order.
void expect_in_order(const std::string &log, const strings &texts)
{
    size_t at = 0;
    for (const auto &t : texts) {
        size_t found = log.find(t, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << t << "\n" << log;
        // Continuing behind the match means that a text listed twice must also occur twice in the
        // log.
        at = found + t.size();
    }
}

TEST_F(Lifecycle, MegatecFoundInOneTry)
{
    std::string log = init_logged(DEFAULT_UPS);
    expect_in_order(log, {"Trying megatec protocol...", "Status read in 1 tries",
                          "Supported UPS detected with megatec protocol", "Ratings read in 1 tries",
                          "Vendor information read in 1 tries",
                          "No values provided for battery high/low voltages in ups.conf",
                          "Using 'guestimation' (low: 10.400000, high: 13.000000)!",
                          "Battery runtime will not be calculated (runtimecal not set)"});
    EXPECT_FALSE(has(log, "Skipping")) << log;
    EXPECT_FALSE(has(log, "failed")) << log;
    EXPECT_EQ(protocol_index, 0);
    // One query each for status, rating and vendor: a first try that succeeds is not repeated.
    EXPECT_EQ(ups_commands(), (strings{"Q1\\r", "F\\r", "I\\r"}));

    EXPECT_EQ(hal_string("battery.vendor"), "MEGATEC");
    EXPECT_EQ(hal_string("battery.model"), "SIM-1000");
    EXPECT_EQ(hal_int("battery.voltage.design"), 12);
    // The simulated battery stands at 13.60 V, and HAL receives the whole number 13. That voltage
    // is above the guessed high limit of 13.0, so the charge expected after the poll below is 100.
    EXPECT_EQ(hal_int("battery.voltage.current"), 13);

    // The first poll after setup gives the charge from the voltage.
    driver_update_info();
    EXPECT_EQ(ups_commands().back(), "Q1\\r");
    EXPECT_EQ(hal_int("battery.charge_level.current"), 100);
    EXPECT_EQ(hal_string("battery.charge_level.capacity_state"), "ok");
    EXPECT_EQ(hal_bool("ac_adaptor.present"), true);
}

TEST_F(Lifecycle, DelaysAndInstantCommands)
{
    std::string log = init_logged(DEFAULT_UPS);
    // The delays have no HAL property: they reach the state interface and
    // stop at the table lookup.
    EXPECT_EQ(tapped_value("ups.delay.start"), "180");
    // SetUp leaves ondelay at 3 and offdelay at 30. The start delay is published multiplied by 60,
    // as 180, while the shutdown delay goes out unchanged.
    EXPECT_EQ(tapped_value("ups.delay.shutdown"), "30");
    expect_in_order(log, {"find_tavo_info: looking up => ups.delay.start",
                          "find_tavo_info: looking up => ups.delay.shutdown"});
    for (const auto &line : hal_commits()) {
        EXPECT_EQ(line.find("delay"), std::string::npos) << line;
    }

    expect_in_order(
        log, {"dstate_addcmd: beeper.toggle", "dstate_addcmd: load.off", "dstate_addcmd: load.on",
              "dstate_addcmd: shutdown.return", "dstate_addcmd: shutdown.stayoff",
              "dstate_addcmd: shutdown.stop", "dstate_addcmd: test.battery.start",
              "dstate_addcmd: test.battery.start.deep", "dstate_addcmd: test.battery.start.quick",
              "dstate_addcmd: test.battery.stop"});
    // The list above has ten names, so the total rules out further commands. It also makes sure
    // that test.battery.start was registered itself and not merely matched as the beginning of
    // test.battery.start.deep.
    EXPECT_EQ(count_of(log, "dstate_addcmd: "), 10u);
    EXPECT_EQ(upsh.instcmd, instcmd);
    EXPECT_EQ(upsh.setvar, nullptr);
}

TEST_F(Lifecycle, MustekFoundAfterThreeFailures)
{
    std::string log = init_logged(std::string(DEFAULT_UPS) + "protocols mustek\n");
    expect_in_order(log,
                    {"Trying megatec protocol...", "Status read 1 failed", "Status read 2 failed",
                     "Status read 3 failed", "Trying mustek protocol...", "Status read in 1 tries",
                     "Supported UPS detected with mustek protocol"});
    EXPECT_EQ(protocol_index, 1);
    // A protocol gets three status tries before the next one has its turn, hence three Q1 and then
    // a single QS. Rating and vendor are asked only once a protocol has answered.
    EXPECT_EQ(ups_commands(), (strings{"Q1\\r", "Q1\\r", "Q1\\r", "QS\\r", "F\\r", "I\\r"}));

    // The variant found stays in use.
    driver_update_info();
    EXPECT_EQ(ups_commands().back(), "QS\\r");
    EXPECT_EQ(comm_failures, 0);
}

TEST_F(Lifecycle, NamedProtocolSkipsTheOthers)
{
    // The UPS answers both protocols, so detection without a name would stop at megatec. The
    // upper-case name also shows that the comparison ignores case.
    std::string log = init_logged(std::string(DEFAULT_UPS) + "protocols megatec mustek\n",
                                  {{"protocol", "MUSTEK"}});
    expect_in_order(log, {"Skipping megatec protocol...", "Trying mustek protocol...",
                          "Status read in 1 tries", "Supported UPS detected with mustek protocol"});
    EXPECT_EQ(protocol_index, 1);
    EXPECT_EQ(ups_commands().front(), "QS\\r");
}

TEST_F(Lifecycle, ZintoOnlyWhenNamed)
{
    // This UPS speaks zinto, which shares the status query with megatec.
    std::string scenario = std::string(DEFAULT_UPS) + "protocols zinto\n";
    init_logged(scenario);
    // Without a name the shared Q1 query is answered on the first try, so detection ends at index
    // 0 and zinto is not reached.
    EXPECT_EQ(protocol_index, 0);
    EXPECT_EQ(ups_commands(), (strings{"Q1\\r", "F\\r", "I\\r"}));
    // Clears the first run's driver state and simulator, so the second detection starts afresh and
    // ups_commands lists only its own queries.
    stop_driver();

    std::string log = init_logged(scenario, {{"protocol", "zinto"}});
    expect_in_order(log, {"Skipping megatec protocol...", "Skipping mustek protocol...",
                          "Skipping megatec/old protocol...", "Trying zinto protocol...",
                          "Supported UPS detected with zinto protocol"});
    EXPECT_EQ(protocol_index, 3);
    // The vendor query tells the two apart: zinto sends FW? where megatec sends I.
    EXPECT_EQ(ups_commands(), (strings{"Q1\\r", "F\\r", "FW?\\r"}));
    EXPECT_EQ(hal_string("battery.vendor"), "MEGATEC");
}

TEST_F(Lifecycle, NamedProtocolThatDoesNotAnswerIsFatal)
{
    open_ups(DEFAULT_UPS, {{"protocol", "MUSTEK"}});
    // The level is set directly instead of through logged, because driver_init_info ends the
    // process. EXPECT_EXIT runs it in a child and matches the pattern against that child's stderr;
    // TearDown resets the level here.
    tavo_debug_level = 2;
    EXPECT_EXIT(driver_init_info(), ExitedWithCode(1),
                "Skipping megatec protocol.*Trying mustek protocol.*Status read 3 failed.*"
                "Skipping megatec/old protocol.*Skipping zinto protocol.*"
                "No supported UPS detected");
    // The child talked to the same simulated UPS: only the mustek query.
    EXPECT_EQ(ups_commands(), (strings{"QS\\r", "QS\\r", "QS\\r"}));
}

TEST_F(Lifecycle, NoUpsAnswersIsFatal)
{
    open_ups(std::string(DEFAULT_UPS) + "protocols none\n");
    EXPECT_EXIT(driver_init_info(), ExitedWithCode(1), "No supported UPS detected");
    // Four protocols with three tries each give twelve status queries, and nothing is sent after
    // them.
    EXPECT_EQ(ups_commands().size(), 12u);
}

TEST_F(Lifecycle, MissingRatingAndVendorAreNotFatal)
{
    // A reply line without text makes the UPS answer that command with nothing, so all three tries
    // fail while Q1 keeps working.
    std::string log = init_logged(std::string(DEFAULT_UPS) + "reply F\nreply I\n");
    expect_in_order(log, {"Rating read 1 failed", "Rating read 2 failed", "Rating read 3 failed",
                          "Rating information unavailable", "Vendor information read 1 failed",
                          "Vendor information read 2 failed", "Vendor information read 3 failed",
                          "Vendor information unavailable"});
    // No nominal voltage: no guessed limits and never a charge.
    EXPECT_FALSE(has(log, "guestimation"));
    EXPECT_EQ(tapped_value("ups.delay.start"), "180");
    driver_update_info();
    EXPECT_EQ(comm_failures, 0);
    EXPECT_FALSE(hal_int("battery.charge_level.current").has_value());
}

TEST_F(Lifecycle, NoratingAndNovendorSkipTheQueries)
{
    // Both are flags without a value; with them set, only the status query from detection remains.
    init_logged(DEFAULT_UPS, {{"norating", ""}, {"novendor", ""}});
    EXPECT_EQ(ups_commands(), strings{"Q1\\r"});
}

TEST_F(Lifecycle, FiveFailedPollsThenRecovery)
{
    start();
    // Messages per failed poll: without debugging only the warning of the
    // fourth shows; at debug level 1 the three before it show as well.
    struct {
        int level;
        std::vector<size_t> messages;
    } runs[] = {{0, {0, 0, 0, 1, 0}}, {1, {1, 1, 1, 1, 0}}};
    for (const auto &run : runs) {
        SCOPED_TRACE(run.level);
        // The fault lasts for exactly five replies, one per poll below, so the sixth poll gets a
        // good one.
        usb->control("device ups\nfault reply short count 5");
        std::vector<size_t> messages;
        std::vector<int> failures;
        for (int poll = 1; poll <= 5; poll++) {
            messages.push_back(count_of(logged(run.level, driver_update_info), LINK_LOST));
            failures.push_back(comm_failures);
        }
        EXPECT_EQ(messages, run.messages);
        // The counter stops at 4, and the warning belongs to the step that reaches it. The fifth
        // failure therefore neither counts nor logs, and a long outage does not fill the log.
        EXPECT_EQ(failures, (std::vector<int>{1, 2, 3, 4, 4}));

        std::string log = logged(0, driver_update_info);
        EXPECT_EQ(count_of(log, LINK_BACK), 1u) << log;
        EXPECT_EQ(comm_failures, 0);
        // The recovery message comes once, on the first good poll. With the counter back at 0, the
        // second run starts from the same state as the first.
        EXPECT_EQ(count_of(logged(0, driver_update_info), LINK_BACK), 0u);
    }
}

TEST_F(Lifecycle, ThreeFailuresThenSuccessIsSilent)
{
    start();
    usb->control("device ups\nfault reply garbled count 3");
    std::string log = logged(0, [] {
        for (int i = 0; i < 4; i++) {
            driver_update_info();
        }
    });
    // The fourth poll succeeds before the counter can reach 4. No loss was reported, so no
    // recovery is reported either, and the log stays empty.
    EXPECT_EQ(comm_failures, 0);
    EXPECT_EQ(log, "");
}

TEST_F(Lifecycle, UnpluggedUpsIsReopenedOnItsReturn)
{
    start();
    usb->control("device ups\nunplug");
    std::string log = logged(0, [] {
        for (int i = 0; i < 6; i++) {
            driver_update_info();
        }
    });
    // Six polls without a device behave like failed reads: the counter stays at 4 and the loss is
    // reported once.
    EXPECT_EQ(comm_failures, 4);
    EXPECT_EQ(count_of(log, LINK_LOST), 1u);
    usb->control("device ups\nplug 002");
    // An ordinary poll has to find and reopen the device, since the test does not initialise the
    // driver again.
    log = logged(0, driver_update_info);
    EXPECT_EQ(count_of(log, LINK_BACK), 1u) << log;
    EXPECT_EQ(comm_failures, 0);
}

// Time moves only when a test adds to this value, which makes the elapsed seconds exact.
time_t fake_now = 1000000;
time_t fake_clock()
{
    return fake_now;
}

TEST_F(Lifecycle, RuntimeModelIntegratesOverFailedPolls)
{
    auto wall_clock = battery_clock;
    // Replaced before start, so that setup and the later polls read the same clock.
    battery_clock = fake_clock;
    // 240 s at full load, 720 s at half load; 13.60 V of 12.0 to 13.8 V.
    start(DEFAULT_UPS, {{"runtimecal", "240,100,720,50"}});
    // (13.60 - 12.0) / (13.8 - 12.0) is 0.889, published as 89 percent. The estimate is that share
    // of the full-load runtime: 0.89 * 240 = 213.6 seconds.
    EXPECT_DOUBLE_EQ(published_charge, 89);
    EXPECT_NEAR(runtime_estimate, 213.6, 1e-9);

    // Mains fails; the UPS carries half load.
    usb->control("device ups\nbits 10001001\nups.load 50");
    driver_update_info();
    EXPECT_EQ(hal_bool("ac_adaptor.present"), false);

    // Two failed polls a minute apart, then a good one: the model covers the
    // whole three minutes at a load factor of 1/3.
    usb->control("device ups\nfault reply short count 2");
    for (int i = 0; i < 2; i++) {
        fake_now += 60;
        driver_update_info();
    }
    // A failed poll leaves the estimate alone; the time it spans is charged by the next good one.
    EXPECT_NEAR(runtime_estimate, 213.6, 1e-9);
    fake_now += 60;
    driver_update_info();
    // Half load lasts 720 s against 240 s at full load, so 180 s of it use up 180 / 3 = 60 s, and
    // 213.6 - 60 = 153.6. The charge is 153.6 / 240 = 64 percent, and the time left at this load
    // is 153.6 * 3 = 460.8, published as 461.
    EXPECT_NEAR(runtime_estimate, 153.6, 1e-9);
    EXPECT_EQ(hal_int("battery.charge_level.current"), 64);
    EXPECT_EQ(hal_int("battery.remaining_time"), 461);
    EXPECT_EQ(hal_bool("battery.rechargeable.is_discharging"), true);
    // The pointer is global and would otherwise stay on the fake clock for later tests in this
    // process.
    battery_clock = wall_clock;
}

} // namespace
