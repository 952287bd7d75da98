// Battery model: pack detection, voltage-based charge and the runtime model.
// No HAL daemon runs here: publications fail silently and the tests read the
// model's own state.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "driver/battery.h"
#include "driver/settings.h"
#include "frame/driver_vars.h"
#include "frame/globals.h"

namespace
{

time_t fake_now = 1000000;
time_t fake_clock()
{
    return fake_now;
}

class Battery : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        battery_reset();
        var_free_all();
        q1_make_var_table();
        fake_now = 1000000;
        battery_clock = fake_clock;
        // No daemon: every publication is built and then dropped.
        udi = "/org/freedesktop/Hal/devices/battery_test";
    }
    void TearDown() override { var_free_all(); }

    // A detection poll, a rating reply and battery_setup, as at start.
    static void start(const char *reported, const char *nominal)
    {
        parse_battery_voltage(reported);
        publish_number("battery.voltage", "%.2f", battery_voltage, &published_battery_voltage_known,
                       &published_battery_voltage);
        parse_battery_nominal(nominal);
        battery_setup();
    }
};

TEST_F(Battery, GuessedLimitsGiveStraightLineCharge)
{
    start("13.60", "12.0");
    EXPECT_NEAR(battery_voltage_low, 10.40, 1e-9);
    EXPECT_NEAR(battery_voltage_high, 13.00, 1e-9);

    struct {
        const char *voltage;
        double charge;
    } cases[] = {{"11.70", 50}, {"13.60", 100}, {"10.00", 0}, {"13.00", 100}, {"10.40", 0}};
    for (const auto &c : cases) {
        parse_battery_voltage(c.voltage);
        EXPECT_NEAR(battery_charge, c.charge, 1e-9) << c.voltage;
        EXPECT_TRUE(published_charge_known);
        EXPECT_DOUBLE_EQ(published_charge, std::round(c.charge));
    }
}

TEST_F(Battery, NoRatingMeansNoCharge)
{
    parse_battery_voltage("13.60");
    battery_setup();
    EXPECT_EQ(battery_voltage_low, -1);
    EXPECT_EQ(battery_voltage_high, -1);
    parse_battery_voltage("12.50");
    EXPECT_EQ(battery_charge, -1);
    EXPECT_FALSE(published_charge_known);
}

TEST_F(Battery, PackDetection)
{
    struct {
        const char *nominal;
        const char *reported;
        double packs;
        double later;
    } cases[] = {
        {"24.0", "2.27", 12, 27.24},
        {"36.0", "13.6", 3, 40.8},
        {"24.0", "15.0", 1, 15.0},
        {"12.0", "13.6", 1, 13.6},
    };
    for (const auto &c : cases) {
        battery_reset();
        parse_battery_voltage(c.reported);
        EXPECT_EQ(parse_battery_nominal(c.nominal), strtod(c.nominal, nullptr));
        EXPECT_EQ(battery_packs, c.packs) << c.nominal << "/" << c.reported;
        EXPECT_NEAR(parse_battery_voltage(c.reported), c.later, 1e-9);
    }
}

TEST_F(Battery, PackDetectionFailureIsLogged)
{
    testing::internal::CaptureStderr();
    parse_battery_voltage("15.0");
    parse_battery_nominal("24.0");
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Can't autodetect number of battery packs [24/15.00]"), std::string::npos)
        << log;
    EXPECT_EQ(battery_packs, 1.0);
}

TEST_F(Battery, RuntimeModelFromTwoCalibrationPoints)
{
    var_set("runtimecal", "240,100,720,50");
    start("13.80", "12.0");
    EXPECT_NEAR(runtime_exponent, std::log(3.0) / std::log(2.0), 1e-9);
    EXPECT_NEAR(runtime_nominal, 240, 1e-9);
    // The model's limits replace the guessed ones: 13.80 is 115 % of 12.
    EXPECT_NEAR(battery_voltage_low, 12.0, 1e-9);
    EXPECT_NEAR(battery_voltage_high, 13.8, 1e-9);
    EXPECT_DOUBLE_EQ(published_charge, 100);
    EXPECT_NEAR(runtime_estimate, 240, 1e-9);

    parse_load("50");
    EXPECT_NEAR(load_effective, 1.0 / 3.0, 1e-9);
    runtime_update();
    EXPECT_NEAR(runtime_estimate / load_effective, 720, 1e-6);

    // The model owns the charge now: the voltage no longer moves it.
    parse_battery_voltage("12.0");
    EXPECT_DOUBLE_EQ(published_charge, 100);
}

TEST_F(Battery, IdleLoadIsTheFloorOfTheLoadFactor)
{
    var_set("runtimecal", "240,100,720,50");
    var_set("idleload", "100");
    start("13.80", "12.0");
    EXPECT_DOUBLE_EQ(load_idle, 1.0);
    parse_load("10");
    EXPECT_DOUBLE_EQ(load_effective, 1.0);
}

TEST_F(Battery, IntegratesOverWallClockTime)
{
    var_set("runtimecal", "240,100,720,50");
    start("13.80", "12.0");

    // On battery for 60 s at a load factor of 0.5.
    on_line = 0;
    runtime_estimate = 200;
    load_effective = 0.5;
    fake_now += 60;
    runtime_update();
    EXPECT_NEAR(runtime_estimate, 170, 1e-9);

    // On line, one hour of the default 12-hour charge adds a twelfth of 240.
    on_line = 1;
    fake_now += 3600;
    runtime_update();
    EXPECT_NEAR(runtime_estimate, 190, 1e-9);
    fake_now += 10 * 3600;
    runtime_update();
    EXPECT_NEAR(runtime_estimate, 240, 1e-9);

    // A clock set back an hour moves nothing, on battery or on line.
    on_line = 0;
    fake_now -= 3600;
    runtime_update();
    EXPECT_NEAR(runtime_estimate, 240, 1e-9);
    on_line = 1;
    runtime_estimate = 100;
    fake_now -= 3600;
    runtime_update();
    EXPECT_NEAR(runtime_estimate, 100, 1e-9);

    // Discharge stops at zero.
    on_line = 0;
    fake_now += 100000;
    runtime_update();
    EXPECT_EQ(runtime_estimate, 0);
}

// Absurd readings from a garbled line must not reach HAL or the model as
// nan or inf.
TEST_F(Battery, OverflowingReadingsStayFinite)
{
    var_set("runtimecal", "240,100,720,50");
    start("13.80", "12.0");

    // A load past the double range to the power of the exponent is an
    // infinite load factor; a poll in the same second must not turn the
    // estimate into 0 * inf.
    parse_load(("1" + std::string(250, '0')).c_str());
    EXPECT_TRUE(std::isinf(load_effective));
    on_line = 0;
    runtime_update();
    EXPECT_NEAR(runtime_estimate, 240, 1e-9);
    EXPECT_DOUBLE_EQ(published_charge, 100);
    fake_now += 10;
    runtime_update();
    EXPECT_EQ(runtime_estimate, 0);
    EXPECT_DOUBLE_EQ(published_charge, 0);

    // A voltage that overflows with the pack multiplier is not published.
    battery_packs = 120;
    double before = published_battery_voltage;
    publish_number("battery.voltage", "%.2f",
                   parse_battery_voltage(("1" + std::string(307, '0')).c_str()),
                   &published_battery_voltage_known, &published_battery_voltage);
    EXPECT_TRUE(std::isinf(battery_voltage));
    EXPECT_EQ(published_battery_voltage, before);
}

TEST_F(Battery, NoModelWithoutRuntimecal)
{
    start("13.60", "12.0");
    double before = runtime_estimate;
    fake_now += 3600;
    runtime_update();
    EXPECT_EQ(runtime_estimate, before);
    EXPECT_EQ(runtime_nominal, -1);
}

struct FatalSetting {
    const char *name;
    const char *value;
    const char *message;
};

void PrintTo(const FatalSetting &p, std::ostream *os)
{
    *os << p.name << "=" << p.value;
}

class BatteryFatal : public Battery, public ::testing::WithParamInterface<FatalSetting>
{
};

TEST_P(BatteryFatal, EndsWithStatusOneAndMessage)
{
    const FatalSetting &p = GetParam();
    if (strcmp(p.name, "runtimecal") != 0) {
        var_set("runtimecal", "240,100,720,50");
    }
    var_set(p.name, p.value);
    EXPECT_EXIT(start("13.80", "12.0"), testing::ExitedWithCode(1), p.message);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, BatteryFatal,
    testing::Values(
        FatalSetting{"runtimecal", "240,100,720", "Insufficient parameters for runtimecal"},
        FatalSetting{"runtimecal", "720,100,240,50", "Parameter out of range \\(runtime\\)"},
        FatalSetting{"runtimecal", "0,100,240,50", "Parameter out of range \\(runtime\\)"},
        FatalSetting{"runtimecal", "240,101,720,50", "Parameter out of range \\(load\\)"},
        FatalSetting{"runtimecal", "240,50,720,100", "Parameter out of range \\(load\\)"},
        FatalSetting{"runtimecal", "240,100,720,0", "Parameter out of range \\(load\\)"},
        // Two points at one load give no exponent.
        FatalSetting{"runtimecal", "240,50,720,50", "Parameter out of range \\(load\\)"},
        FatalSetting{"runtimecal", "nan,100,720,50", "Parameter out of range \\(runtime\\)"},
        FatalSetting{"runtimecal", "240,nan,720,50", "Parameter out of range \\(load\\)"},
        FatalSetting{"idleload", "nan", "Idle load out of range \\[0..100\\]"},
        FatalSetting{"idleload", "0", "Idle load out of range \\[0..100\\]"},
        FatalSetting{"idleload", "101", "Idle load out of range \\[0..100\\]"},
        FatalSetting{"chargetime", "0", "Charge time out of range \\[1..s\\]"}),
    [](const testing::TestParamInfo<FatalSetting> &info) {
        return std::string(info.param.name) + std::to_string(info.index);
    });

TEST_F(Battery, ModelWithoutAnyChargeIsFatal)
{
    var_set("runtimecal", "240,100,720,50");
    // No rating and no voltage: the initial charge cannot be known.
    EXPECT_EXIT(battery_setup(), testing::ExitedWithCode(1), "Initial battery charge undetermined");
}

} // namespace
