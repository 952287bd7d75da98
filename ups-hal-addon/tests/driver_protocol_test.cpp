// Q1 replies, scripted on the simulated UPS, read through the real transport
// and published to hald-sim.
#include <string>
#include <vector>

#include "driver/battery.h"
#include "driver/protocol.h"
#include "driver_fixture.h"

namespace
{

using strings = std::vector<std::string>;

// Calls single reply parsers on an opened UPS. Detection and driver_init_info are left out, so the
// events and log lines examined come from the one routine under test.
class Protocol : public DriverTest
{
  protected:
    void SetUp() override
    {
        // The base setup must come first: it starts hald and creates the HAL context that open_ups
        // and the publication rely on.
        DriverTest::SetUp();
        open_ups();
    }

    // The UPS answers the command (without CR) with reply (escapes as in the
    // scenario: \r, \xNN); then the routine runs with debug level 2.
    int ask(int (*routine)(const char *), const char *query, const std::string &command,
            const std::string &reply)
    {
        usb->control("device ups\nreply " + command + " " + reply);
        // Emptied for each question, so tapped and tapped_value see only what this reply caused.
        tap_events.clear();
        int result = 0;
        log = logged(2, [&] { result = routine(query); });
        return result;
    }

    // The routine gets the query with its carriage return, while the scenario names the same
    // command without it; the two spellings have to agree, or the scripted reply is not the one
    // given.
    int status(const std::string &reply) { return ask(torvi_status, "Q1\r", "Q1", reply); }
    int rating(const std::string &reply) { return ask(torvi_rating, "F\r", "F", reply); }
    int vendor(const std::string &reply) { return ask(torvi_vendor, "I\r", "I", reply); }

    bool logs(const std::string &text) const { return log.find(text) != std::string::npos; }

    std::string log;
};

// The seven numeric fields of a status reply, with a trailing space so that a test can append the
// status bits directly.
const char NUMBERS[] = "(230.0 230.0 229.0 015 50.0 13.60 25.0 ";

TEST_F(Protocol, FullStatusReply)
{
    // The first bit is 0, which gives OL. The ones at the fifth and eighth places give the enabled
    // beeper and the line-interactive type; both change when these bits are 0, as in the first
    // case of StatusBits.
    EXPECT_EQ(status(std::string(NUMBERS) + "00001001\\r"), 0) << log;
    // Most numbers keep the digits of the reply, but the load is converted: 015 becomes 15.
    EXPECT_EQ(tapped("set "), (strings{"set input.voltage=230.0", "set input.voltage.fault=230.0",
                                       "set output.voltage=229.0", "set ups.load=15",
                                       "set input.frequency=50.0", "set battery.voltage=13.60",
                                       "set ups.temperature=25.0", "set ups.beeper.status=enabled",
                                       "set ups.type=offline / line interactive"}));
    EXPECT_EQ(tapped("status "), strings{"status OL"});
    EXPECT_TRUE(tapped("alarm ").empty());
    EXPECT_EQ(on_line, 1);
    EXPECT_DOUBLE_EQ(battery_voltage, 13.60);

    // What reaches HAL: the voltage as a whole number and the mains state.
    EXPECT_EQ(hal_int("battery.voltage.current"), 13);
    EXPECT_EQ(hal_bool("ac_adaptor.present"), true);
    EXPECT_EQ(hal_bool("battery.rechargeable.is_discharging"), false);
    // Input voltage was tapped above but has no HAL property, so it must not appear there.
    EXPECT_FALSE(hal_int("input.voltage").has_value());
}

TEST_F(Protocol, StatusBits)
{
    // The first eight characters must all be 0 or 1, so seven bits or an x at the eighth place are
    // rejected. A ninth character that is itself a bit is rejected too, while a ninth x is
    // ignored.
    struct {
        const char *bits;
        int result;
        strings statuses;
        strings alarms;
        const char *beeper;
        const char *type;
    } cases[] = {
        {"01000000", 0, {"status OL", "status LB"}, {}, "disabled", "online"},
        {"10000010",
         0,
         {"status OB", "status FSD"},
         {"alarm Shutdown imminent!"},
         "disabled",
         "online"},
        {"00010100",
         0,
         {"status OL", "status CAL"},
         {"alarm UPS selftest failed!"},
         "disabled",
         "online"},
        {"11111111",
         0,
         {"status OB", "status LB", "status BYPASS", "status CAL", "status FSD"},
         {"alarm UPS selftest failed!", "alarm Shutdown imminent!"},
         "enabled",
         "offline / line interactive"},
        // Anything but a bit after the eighth is ignored.
        {"00001001x", 0, {"status OL"}, {}, "enabled", "offline / line interactive"},
        {"0000100", -1, {}, {}, nullptr, nullptr},
        {"000010010", -1, {}, {}, nullptr, nullptr},
        {"0000100x1", -1, {}, {}, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bits);
        // Output equal to input: position 3 gives BYPASS.
        EXPECT_EQ(status(std::string("(230.0 230.0 230.0 015 50.0 13.60 25.0 ") + c.bits + "\\r"),
                  c.result);
        EXPECT_EQ(tapped("status "), c.statuses);
        EXPECT_EQ(tapped("alarm "), c.alarms);
        // A rejected bit field publishes neither beeper nor type, which the null entries in the
        // table stand for.
        EXPECT_EQ(tapped_value("ups.beeper.status"),
                  c.beeper ? std::optional<std::string>(c.beeper) : std::nullopt);
        EXPECT_EQ(tapped_value("ups.type"),
                  c.type ? std::optional<std::string>(c.type) : std::nullopt);
        if (c.result != 0) {
            EXPECT_TRUE(logs(std::string("Invalid status [") + c.bits + "]")) << log;
        } else {
            // The first bit means on battery when set, so on_line and the HAL mains property are
            // both its inverse. They are compared only for accepted replies, since a rejected one
            // leaves the previous state standing.
            EXPECT_EQ(on_line, c.bits[0] == '1' ? 0 : 1);
            EXPECT_EQ(hal_bool("ac_adaptor.present"), c.bits[0] == '0');
        }
    }
}

TEST_F(Protocol, BuckBoostClassification)
{
    // With the third bit set, the output is judged against the input of 230.0. 210.0 is about 0.91
    // of it and gives TRIM, an equal value gives BYPASS, and 250.0 at about 1.09 gives BOOST.
    // 100.0 and 350.0 lie too far off for a status and are only logged.
    struct {
        const char *output;
        const char *status;
        const char *message;
    } cases[] = {
        {"100.0", nullptr, "torvi_status: output voltage too low"},
        {"210.0", "status TRIM", nullptr},
        {"230.0", "status BYPASS", nullptr},
        {"250.0", "status BOOST", nullptr},
        {"350.0", nullptr, "torvi_status: output voltage too high"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.output);
        // An output voltage out of range does not make the reply invalid: the result is still 0
        // and OL is still published.
        EXPECT_EQ(
            status(std::string("(230.0 230.0 ") + c.output + " 015 50.0 13.60 25.0 00100000\\r"),
            0);
        strings expected{"status OL"};
        if (c.status) {
            expected.push_back(c.status);
        }
        EXPECT_EQ(tapped("status "), expected);
        if (c.message) {
            EXPECT_TRUE(logs(c.message)) << log;
        }
        // Also makes sure that the three classified voltages log no range message.
        EXPECT_EQ(count_of(log, "output voltage too"), c.message ? 1u : 0u);
    }
}

TEST_F(Protocol, NoClassificationWithoutNumericInputVoltage)
{
    // An output of 210.0 would be TRIM against 230.0. Without an input value there is nothing to
    // compare with, so neither a status nor a range message follows.
    EXPECT_EQ(status("(N/A 230.0 210.0 015 50.0 13.60 25.0 00100000\\r"), 0);
    EXPECT_EQ(tapped("status "), strings{"status OL"});
    EXPECT_EQ(count_of(log, "output voltage too"), 0u);
}

TEST_F(Protocol, StatusFields)
{
    // Fields are published as they are parsed, so a reply that breaks off late has already
    // delivered its earlier values. The length and the start character are checked before that,
    // and those failures publish nothing. The extra spaces in some replies carry them past the
    // length check so that the parser itself is reached. A minus sign makes a field non-numeric.
    struct {
        const char *reply;
        int result;
        strings published;
        strings messages;
    } cases[] = {
        // Non-numeric fields are skipped, the later ones keep their places.
        {"(-12.0 230.0 229.0 015 N/A 13.60 25.0 00001001\\r",
         0,
         {"set input.voltage.fault=230.0", "set output.voltage=229.0", "set ups.load=15",
          "set battery.voltage=13.60", "set ups.temperature=25.0", "set ups.beeper.status=enabled",
          "set ups.type=offline / line interactive"},
         {"torvi_status: non numerical value [-12.0]", "torvi_status: non numerical value [N/A]"}},
        // Long enough through runs of spaces, but only six numbers.
        {"(   230.0      230.0      229.0      015      50.0      13.60\\r",
         -1,
         {"set input.voltage=230.0", "set input.voltage.fault=230.0", "set output.voltage=229.0",
          "set ups.load=15", "set input.frequency=50.0", "set battery.voltage=13.60"},
         {"torvi_status: parsing failed"}},
        // Seven numbers and no bits.
        {"(230.0 230.0 229.0 015 50.0 13.60 25.0           \\r",
         -1,
         {"set input.voltage=230.0", "set input.voltage.fault=230.0", "set output.voltage=229.0",
          "set ups.load=15", "set input.frequency=50.0", "set battery.voltage=13.60",
          "set ups.temperature=25.0"},
         {"torvi_status: parsing failed"}},
        {"(230.0 230.0 229.0 015 50.0 13.60 25.0\\r", -1, {}, {"torvi_status: short reply"}},
        {"(                                                    \\r",
         -1,
         {},
         {"torvi_status: parsing failed"}},
        // Only spaces before a NUL: not even a first field.
        {"(          \\x00230.0 230.0 229.0 015 50.0 13.60 25.0 00001001\\r",
         -1,
         {},
         {"torvi_status: parsing failed"}},
        {"#230.0 230.0 229.0 015 50.0 13.60 25.0 00001001\\r",
         -1,
         {},
         {"torvi_status: invalid start character [23]"}},
        {"", -1, {}, {"torvi_status: short reply"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(status(c.reply), c.result);
        EXPECT_EQ(tapped("set "), c.published);
        for (const auto &m : c.messages) {
            EXPECT_TRUE(logs(m)) << m << "\n" << log;
        }
        if (c.result != 0) {
            // Status tokens depend on the bits, which come last, so a failed reply must not have
            // set one.
            EXPECT_TRUE(tapped("status ").empty());
        }
    }
}

TEST_F(Protocol, DigitRunPastTheDoubleRangeIsNoNumber)
{
    // 400 digits read as infinity; HAL must not be told "inf".
    const std::string huge(400, '9');
    EXPECT_EQ(status("(230.0 230.0 229.0 015 50.0 " + huge + " 25.0 00001001\\r"), 0) << log;
    EXPECT_TRUE(logs("torvi_status: non numerical value [" + huge + "]")) << log;
    EXPECT_EQ(tapped_value("battery.voltage"), std::nullopt);
    // Only the oversized field is dropped; the one behind it keeps its meaning and the reply still
    // counts as good.
    EXPECT_EQ(tapped_value("ups.temperature"), "25.0");

    EXPECT_EQ(rating("#230.0 004 " + huge + " 50.0\\r"), 0) << log;
    EXPECT_EQ(tapped_value("battery.voltage.nominal"), std::nullopt);
    // Nominal values are reformatted, here from 50.0 to 50.
    EXPECT_EQ(tapped_value("input.frequency.nominal"), "50");
}

TEST_F(Protocol, RatingReplies)
{
    // The accepted reply shows the number formats: 004 becomes 4.0 and 12.00 becomes 12.0. Text
    // after the fourth field is ignored. The third reply has four good numbers but is too short,
    // so it is refused before any of them is published.
    struct {
        const char *reply;
        int result;
        strings published;
        const char *message;
    } cases[] = {
        {"#230.0 004 12.00 50.0 99\\r",
         0,
         {"set input.voltage.nominal=230", "set input.current.nominal=4.0",
          "set battery.voltage.nominal=12.0", "set input.frequency.nominal=50"},
         nullptr},
        {"#230.0     004      12.00\\r",
         -1,
         {"set input.voltage.nominal=230", "set input.current.nominal=4.0",
          "set battery.voltage.nominal=12.0"},
         "torvi_rating: parsing failed"},
        {"#230 4 12 50\\r", -1, {}, "torvi_rating: short reply"},
        {"(230.0 004 12.00 50.0\\r", -1, {}, "torvi_rating: invalid start character [28]"},
        // A start byte of 0x80 or above shows as a negative char.
        {"\\x80230.0 004 12.00 50.0\\r",
         -1,
         {},
         "torvi_rating: invalid start character [ffffff80]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(rating(c.reply), c.result);
        EXPECT_EQ(tapped("set "), c.published);
        if (c.message) {
            EXPECT_TRUE(logs(c.message)) << log;
        }
    }
    // The replies refused at the end published nothing, so HAL still holds the 12 from the replies
    // before them.
    EXPECT_EQ(hal_int("battery.voltage.design"), 12);
}

TEST_F(Protocol, VendorColumns)
{
    // The stand-in's own vendor reply.
    tap_events.clear();
    // Called directly because ask would script a reply, and placed first because the calls below
    // replace the default one.
    EXPECT_EQ(torvi_vendor("I\r"), 0);
    EXPECT_EQ(tapped("set "),
              (strings{"set ups.mfr=MEGATEC", "set ups.model=SIM-1000", "set ups.firmware=V1.0"}));

    // Maker, model and firmware padded to 15, 10 and 10 characters, each
    // followed by a separator.
    EXPECT_EQ(vendor("#  ACME Power    X-1000 Pro 2.04      \\r"), 0) << log;
    EXPECT_EQ(tapped("set "), (strings{"set ups.mfr=  ACME Power", "set ups.model=X-1000 Pro",
                                       "set ups.firmware=2.04"}));
    EXPECT_EQ(hal_string("battery.vendor"), "  ACME Power");
    EXPECT_EQ(hal_string("battery.model"), "X-1000 Pro");

    EXPECT_EQ(vendor("#ACME Power      X-1000\\r"), -1);
    EXPECT_TRUE(logs("torvi_vendor: short reply")) << log;
    EXPECT_EQ(vendor("(ACME Power      X-1000     2.04       \\r"), -1);
    EXPECT_TRUE(logs("torvi_vendor: invalid start character [28]")) << log;
    // Looks at the last reply alone, since each call of vendor empties the record first.
    EXPECT_TRUE(tapped("set ").empty());
}

} // namespace
