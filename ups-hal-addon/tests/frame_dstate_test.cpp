/*
 * Checks how driver variables and status words become HAL device properties, against a simulated
 * HAL daemon started afresh for each fixture test. The code under test works through the globals
 * halctx, udi and ac_present, which the fixture sets up and partly resets. A published value is
 * looked up in hal_map, converted, compared with what HAL holds and sent in one change set. The
 * tests read the result from the daemon's journal, or back through the property getters. A second
 * connection, the observer, plants values and makes chosen daemon calls fail.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "frame/dstate.h"
#include "frame/globals.h"
#include "frame/log.h"
#include "frame_hald_fixture.h"

using testing::ExitedWithCode;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace
{

const char UDI[] = "/org/freedesktop/Hal/devices/usb_ups_test";
// Exactly 100 characters long; the length sums in the addcmd test build on that.
const char SHUTDOWN_XML[] = "    <method name=\"Shutdown\">\n"
                            "      <arg name=\"return_code\" direction=\"out\" type=\"i\"/>\n"
                            "    </method>\n";

using strings = std::vector<std::string>;

// Splits a journal line at spaces outside double quotes.
strings tokens(const std::string &line)
{
    strings out;
    std::string cur;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        // An escaped character is copied together with its backslash, so that an escaped quote
        // does not end the quoted part.
        if (c == '\\' && quoted && i + 1 < line.size()) {
            cur += c;
            cur += line[++i];
        } else if (c == '"') {
            quoted = !quoted;
            cur += c;
        } else if (c == ' ' && !quoted) {
            out.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    out.push_back(cur);
    return out;
}

class frame_dstate_test : public testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.start());
        // Must be set before libhal_ctx_init_direct, which takes the daemon's address from the
        // environment.
        setenv("HALD_DIRECT_ADDR", sim.address.c_str(), 1);
        DBusError error;
        dbus_error_init(&error);
        halctx = libhal_ctx_init_direct(&error);
        ASSERT_NE(halctx, nullptr) << error.message;
        ASSERT_FALSE(dbus_error_is_set(&error));
        // Borrowed from the constant array, so TearDown only resets the pointer and frees nothing.
        udi = UDI;
        ASSERT_TRUE(obs.open(sim.address));
        // These are process-wide globals that other tests change, so each test starts from known
        // values: on battery, no debug output, log to stderr.
        ac_present = 0;
        tavo_debug_level = 0;
        log_flags = LOGF_STDERR;
    }

    void TearDown() override
    {
        libhal_ctx_free(halctx);
        halctx = nullptr;
        udi = nullptr;
        tavo_debug_level = 0;
        unsetenv("HALD_DIRECT_ADDR");
    }

    // Keeps the order of the journal and leaves out its other entries, such as the capability
    // lines. Searching backwards from position 0 is a test for the prefix.
    strings commits()
    {
        strings out;
        for (auto &line : obs.journal()) {
            if (line.rfind("commit ", 0) == 0) {
                out.push_back(line);
            }
        }
        return out;
    }

    // The properties of the last commit, as "key=type:value".
    strings last_commit()
    {
        strings all = commits();
        // The marker keeps "nothing was committed" apart from a commit without properties, which
        // yields an empty list.
        if (all.empty()) {
            return {"<no commit>"};
        }
        strings t = tokens(all.back());
        EXPECT_EQ(t[1], UDI);
        // Skips the word commit and the device path. For a commit without properties both
        // iterators meet and the result is empty.
        return strings(t.begin() + 2, t.end());
    }

    hald_sim_process sim;
    hald_observer obs;
};

TEST_F(frame_dstate_test, charge_is_published_once)
{
    // 87.4 is formatted to the text 87 first, and the integer is read from that text. One variable
    // feeds four properties.
    EXPECT_EQ(dstate_setinfo("battery.charge", "%.0f", 87.4), 1);
    EXPECT_EQ(
        last_commit(),
        (strings{"battery.charge_level.current=int:87", "battery.charge_level.percentage=int:87",
                 "battery.reporting.current=int:87", "battery.reporting.percentage=int:87"}));
    EXPECT_EQ(hal_get_int("battery.charge_level.current"), 87);

    // Nothing changed: the commit carries no property.
    EXPECT_EQ(dstate_setinfo("battery.charge", "%.0f", 87.4), 1);
    // The second call still commits, which is why the count rises to two although nothing was
    // sent.
    EXPECT_EQ(commits().size(), 2u);
    EXPECT_EQ(last_commit(), strings{});

    // Only what differs from HAL's current values is sent.
    obs.set_int(UDI, "battery.reporting.current", 12);
    dstate_setinfo("battery.charge", "%d", 87);
    EXPECT_EQ(last_commit(), strings{"battery.reporting.current=int:87"});
}

TEST_F(frame_dstate_test, integers_take_the_leading_decimal_part)
{
    // The text is 13.50 and only the digits before the point count, so the value is cut to 13 and
    // not rounded to 14.
    dstate_setinfo("battery.voltage", "%.2f", 13.5);
    EXPECT_EQ(last_commit(), strings{"battery.voltage.current=int:13"});
    dstate_setinfo("battery.voltage.nominal", "%s", "24");
    EXPECT_EQ(last_commit(), strings{"battery.voltage.design=int:24"});
    // Text without leading digits is published as 0; it is neither skipped nor reported as a
    // failure.
    dstate_setinfo("battery.voltage", "%s", "junk");
    EXPECT_EQ(last_commit(), strings{"battery.voltage.current=int:0"});
}

TEST_F(frame_dstate_test, unmapped_variable_commits_an_empty_set)
{
    // At this level the lookup writes a debug line. The lines for a matched row and for a property
    // write must be absent, which shows that the search ended without a match.
    tavo_debug_level = 2;
    CaptureStderr();
    dstate_setinfo("input.voltage", "%.1f", 230.0);
    std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("find_tavo_info: looking up => input.voltage"), std::string::npos);
    EXPECT_EQ(log.find("dstate_setinfo"), std::string::npos);
    EXPECT_EQ(log.find("hal_set"), std::string::npos);
    EXPECT_EQ(commits().size(), 1u);
    EXPECT_EQ(last_commit(), strings{});
}

TEST_F(frame_dstate_test, variable_names_match_without_case)
{
    dstate_setinfo("UPS.Model", "%s", "Smart 1000");
    EXPECT_EQ(last_commit(), strings{"battery.model=string:\"Smart 1000\""});
}

TEST_F(frame_dstate_test, charge_low_sets_low_warning_and_alarm)
{
    // One variable sets five properties: the low level and the alarm take the value itself, the
    // two warning levels a computed one.
    dstate_setinfo("battery.charge.low", "%d", 20);
    EXPECT_EQ(last_commit(),
              (strings{"battery.charge_level.low=int:20", "battery.reporting.low=int:20",
                       "battery.charge_level.warning=int:40", "battery.reporting.warning=int:40",
                       "battery.alarm.design=int:20"}));
    // All the results fit low plus a third of the distance to 100, cut down to a multiple of ten.
    // For 55 that is 55 + 15 = 70; for 0 it is 33, cut to 30; for the 20 above it is 46, cut to
    // 40.
    struct {
        int low, warning;
    } cases[] = {{10, 40}, {30, 50}, {0, 30}, {100, 100}, {55, 70}};
    for (auto &c : cases) {
        dstate_setinfo("battery.charge.low", "%d", c.low);
        // Read back from HAL instead of from the commit, which holds changes only: going from 20
        // to 10 leaves the warning at 40, so that commit does not mention it.
        EXPECT_EQ(hal_get_int("battery.charge_level.warning"), c.warning) << c.low;
        EXPECT_EQ(hal_get_int("battery.reporting.warning"), c.warning) << c.low;
    }
}

TEST_F(frame_dstate_test, runtime_depends_on_mains_power)
{
    // On mains power the runtime from the driver is replaced by 0; the same 600 is passed on once
    // ac_present is 0.
    ac_present = 1;
    dstate_setinfo("battery.runtime", "%.0f", 600.0);
    EXPECT_EQ(last_commit(), (strings{"battery.remaining_time.calculate_per_time=bool:true",
                                      "battery.remaining_time=int:0"}));
    ac_present = 0;
    dstate_setinfo("battery.runtime", "%.0f", 600.0);
    EXPECT_EQ(last_commit(), (strings{"battery.remaining_time.calculate_per_time=bool:false",
                                      "battery.remaining_time=int:600"}));
}

TEST_F(frame_dstate_test, battery_type)
{
    // The variable feeds two properties: one gets the driver's text as it is, the other the HAL
    // name for the battery chemistry.
    dstate_setinfo("battery.type", "%s", "PbAc");
    EXPECT_EQ(last_commit(), (strings{"battery.reporting.technology=string:\"PbAc\"",
                                      "battery.technology=string:\"lead-acid\""}));
    obs.clear_journal();
    // A value unlike lead-acid is planted so that the next step can tell "left alone" from
    // "already equal", since both would be missing from the commit.
    obs.set_string(UDI, "battery.technology", "unknown");
    // The chemistry is matched with case, so pbac is not recognised and the technology property
    // keeps its old value.
    dstate_setinfo("battery.type", "%s", "pbac");
    EXPECT_EQ(last_commit(), strings{"battery.reporting.technology=string:\"pbac\""});
    char *tech = hal_get_string("battery.technology");
    EXPECT_STREQ(tech, "unknown");
    // hal_get_string hands over an allocated string that the caller frees.
    free(tech);
    // Further text after PbAc does not prevent the match.
    dstate_setinfo("battery.type", "%s", "PbAcid");
    EXPECT_EQ(last_commit(), (strings{"battery.reporting.technology=string:\"PbAcid\"",
                                      "battery.technology=string:\"lead-acid\""}));
}

TEST_F(frame_dstate_test, text_that_is_not_utf8_is_still_published)
{
    // The byte e9 followed by m is not valid UTF-8, which D-Bus strings must be, so it is replaced
    // by a question mark.
    dstate_setinfo("ups.mfr", "%s", "Ac\xe9me");
    EXPECT_EQ(last_commit(), strings{"battery.vendor=string:\"Ac?me\""});
    // The comparison uses the replaced text. With the raw byte, the value would differ from HAL's
    // each time and be sent again on every update.
    dstate_setinfo("ups.mfr", "%s", "Ac\xe9me");
    EXPECT_EQ(last_commit(), strings{});
}

TEST_F(frame_dstate_test, status_tokens)
{
    // OL and CHRG turn mains power on, OB and DISCHRG turn it off. Other words, including
    // lower-case forms and longer ones such as OLX, leave ac_present as it was and are logged as
    // dropped.
    struct {
        const char *token;
        int before, after;
        bool dropped;
    } cases[] = {
        {"OL", 0, 1, false}, {"OL", 1, 1, false},      {"CHRG", 0, 1, false}, {"OB", 1, 0, false},
        {"OB", 0, 0, false}, {"DISCHRG", 1, 0, false}, {"LB", 0, 0, true},    {"LB", 1, 1, true},
        {"ol", 0, 0, true},  {"ob", 1, 1, true},       {"OLX", 0, 0, true},   {"TRIM", 1, 1, true},
        {"FSD", 0, 0, true}, {"", 1, 1, true},
    };
    tavo_debug_level = 2;
    for (auto &c : cases) {
        ac_present = c.before;
        CaptureStderr();
        status_set(c.token);
        std::string log = GetCapturedStderr();
        EXPECT_EQ(ac_present, c.after) << c.token;
        bool dropped = log.find(std::string("status_set: dropping status ") + c.token +
                                " (not managed)") != std::string::npos;
        EXPECT_EQ(dropped, c.dropped) << c.token;
    }
    ac_present = 1;
    status_set("OB");
    // LB is dropped, so it does not undo the OB before it.
    status_set("LB");
    EXPECT_EQ(ac_present, 0);
}

// The three levels decide the capacity state and ac decides the booleans. A missing property is
// marked -2 because -1 is already what hal_get_int returns for one.
struct capacity_case {
    int current, warning, low; // -2: property absent
    int ac;
    const char *state;
};

// Printed into the test names, which must not carry addresses.
void PrintTo(const capacity_case &c, std::ostream *os)
{
    *os << c.current << "/" << c.warning << "/" << c.low << " ac " << c.ac << " " << c.state;
}

class frame_capacity_test : public frame_dstate_test,
                            public testing::WithParamInterface<capacity_case>
{
};

TEST_P(frame_capacity_test, state_and_booleans)
{
    const capacity_case &c = GetParam();
    // Skipping the write leaves the property absent in the fresh daemon, so the code under test
    // reads -1 for it.
    if (c.current != -2) {
        obs.set_int(UDI, "battery.charge_level.current", c.current);
    }
    if (c.warning != -2) {
        obs.set_int(UDI, "battery.charge_level.warning", c.warning);
    }
    if (c.low != -2) {
        obs.set_int(UDI, "battery.charge_level.low", c.low);
    }
    // The opposite of what the commit would write, to see whether it is kept.
    obs.set_bool(UDI, "battery.rechargeable.is_charging", !c.ac);
    ac_present = c.ac;
    status_commit();
    // The order matters: the journal lists properties in the order in which they were added to the
    // change set.
    strings expected = {std::string("ac_adaptor.present=bool:") + (c.ac ? "true" : "false"),
                        std::string("battery.rechargeable.is_discharging=bool:") +
                            (c.ac ? "false" : "true")};
    // At a charge of exactly 100 the charging flag is not sent at all, not even as false, so the
    // planted opposite value stays in HAL.
    if (c.current != 100) {
        expected.push_back(std::string("battery.rechargeable.is_charging=bool:") +
                           (c.ac ? "true" : "false"));
    }
    expected.push_back(std::string("battery.charge_level.capacity_state=string:\"") + c.state +
                       "\"");
    EXPECT_EQ(last_commit(), expected);
    char *state = hal_get_string("battery.charge_level.capacity_state");
    EXPECT_STREQ(state, c.state);
    free(state);
}

// Low is tested before warning and both limits are inclusive: with 40 and 20, a charge of 20 is
// critical, 40 is warning and 41 is ok. Missing values take part as -1: with nothing set, -1 is
// not above -1 and the state is critical, while 100 is above both and ok. A charge of 5 without a
// low level is above -1 but not above 40, so it is only a warning.
INSTANTIATE_TEST_SUITE_P(
    rows, frame_capacity_test,
    testing::Values(capacity_case{-2, -2, -2, 0, "critical"},
                    capacity_case{-2, -2, -2, 1, "critical"}, capacity_case{100, -2, -2, 0, "ok"},
                    capacity_case{100, -2, -2, 1, "ok"}, capacity_case{25, 40, 20, 1, "warning"},
                    capacity_case{20, 40, 20, 0, "critical"}, capacity_case{41, 40, 20, 1, "ok"},
                    capacity_case{40, 40, 20, 0, "warning"},
                    capacity_case{5, -2, 20, 0, "critical"}, capacity_case{5, 40, -2, 0, "warning"},
                    capacity_case{-2, 40, 20, 0, "critical"}));

TEST_F(frame_dstate_test, status_commit_sends_only_changes)
{
    ac_present = 1;
    status_commit();
    // The first commit stored every value that this one would write, so nothing is left to send.
    status_commit();
    EXPECT_EQ(last_commit(), strings{});
}

TEST_F(frame_dstate_test, reading_values_back)
{
    dstate_setinfo("ups.model", "%s", "Smart 1000");
    // Reads the value back from HAL and returns an allocated copy for the caller to free.
    char *model = dstate_value("ups.model");
    EXPECT_STREQ(model, "Smart 1000");
    free(model);
    dstate_setinfo("battery.charge", "%d", 50);
    // Null although 50 has just been published: only rows of string kind can be read back this
    // way.
    EXPECT_EQ(dstate_value("battery.charge"), nullptr);
    EXPECT_EQ(dstate_value("battery.voltage"), nullptr);
    EXPECT_EQ(dstate_value("input.voltage"), nullptr);
    EXPECT_EQ(dstate_value("ups.serial"), nullptr); // string row, nothing published yet

    EXPECT_EQ(hal_get_string("no.such.key"), nullptr);
    EXPECT_EQ(hal_get_int("no.such.key"), -1);
    obs.set_string(UDI, "some.text", "abc");
    EXPECT_EQ(hal_get_int("some.text"), -1); // type mismatch counts as missing
}

TEST_F(frame_dstate_test, addcmd_appends_the_setbeeper_description)
{
    // dstate_addcmd appends in place to the buffer behind the global pointer, so it must have the
    // full agreed size and already hold a terminated string.
    char *buf = static_cast<char *>(malloc(DBUS_METHODS_INTROSPECTION_SIZE));
    strcpy(buf, SHUTDOWN_XML);
    // Both lengths are pinned because the capacity checks below are sums of them.
    ASSERT_EQ(strlen(buf), 100u);
    dbus_methods_introspection = buf;
    ASSERT_EQ(strlen(dbus_setbeeper_introspection), 157u);

    // None of these three names begins with beeper.disable, so the description stays as it is.
    // Even beeper.enable adds nothing: a single SetBeeper method covers both directions.
    dstate_addcmd("beeper.toggle");
    dstate_addcmd("beeper.enable");
    dstate_addcmd("beeper.disabl");
    EXPECT_STREQ(buf, SHUTDOWN_XML);
    dstate_addcmd("BEEPER.DISABLE");
    EXPECT_EQ(std::string(buf), std::string(SHUTDOWN_XML) +
                                    "    <method name=\"SetBeeper\">\n"
                                    "      <arg name=\"beeper_mode\" direction=\"in\" "
                                    "type=\"b\"/>\n"
                                    "      <arg name=\"return_code\" direction=\"out\" "
                                    "type=\"i\"/>\n"
                                    "    </method>\n");
    // The comparison ignores case and covers only the beginning of the name, so this longer name
    // appends a second copy. Repeats are not filtered out.
    dstate_addcmd("beeper.disable.now");
    EXPECT_EQ(strlen(buf), 100u + 2 * 157u);

    // Five appends fit in all; the sixth is refused and logged.
    dstate_addcmd("beeper.disable");
    dstate_addcmd("beeper.disable");
    dstate_addcmd("beeper.disable");
    // 100 + 5 * 157 = 885 characters. A sixth copy would make 1042, which does not fit, and the
    // refused append leaves the text unchanged instead of cutting it short.
    EXPECT_EQ(strlen(buf), 100u + 5 * 157u);
    CaptureStderr();
    dstate_addcmd("beeper.disable");
    std::string log = GetCapturedStderr();
    EXPECT_EQ(strlen(buf), 100u + 5 * 157u);
    EXPECT_NE(log.find("dstate_addcmd"), std::string::npos);

    free(buf);
    dbus_methods_introspection = nullptr;
    CaptureStderr();
    dstate_addcmd("beeper.disable"); // no buffer: logged, no crash
    EXPECT_NE(GetCapturedStderr().find("dstate_addcmd"), std::string::npos);
}

TEST_F(frame_dstate_test, init_properties)
{
    hal_init_properties();
    strings journal = obs.journal();
    // Two capability entries and then a single commit: all the start-up properties travel in one
    // change set.
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal[0], std::string("capability ") + UDI + " battery");
    EXPECT_EQ(journal[1], std::string("capability ") + UDI + " ac_adaptor");
    EXPECT_EQ(last_commit(),
              (strings{"battery.charge_level.unit=string:\"percent\"",
                       "battery.reporting.unit=string:\"percent\"",
                       "battery.alarm.unit=string:\"percent\"", "battery.is_rechargeable=bool:true",
                       "battery.charge_level.design=int:100",
                       "battery.charge_level.last_full=int:100", "battery.reporting.design=int:100",
                       "battery.reporting.last_full=int:100", "battery.voltage.unit=string:\"V\"",
                       "battery.present=bool:true", "info.is_recalled=bool:false",
                       "battery.type=string:\"ups\"", "battery.charge_level.granularity_1=int:1",
                       "battery.charge_level.granularity_2=int:1",
                       "battery.reporting.granularity_1=int:1",
                       "battery.reporting.granularity_2=int:1"}));
    // Initialising again is harmless to the properties: they already hold these values, so the
    // commit is empty.
    hal_init_properties();
    EXPECT_EQ(last_commit(), strings{});
}

TEST_F(frame_dstate_test, debug_lines_of_the_property_operations)
{
    tavo_debug_level = 2;
    CaptureStderr();
    dstate_setinfo("battery.type", "%s", "PbAc");
    std::string log = GetCapturedStderr();
    // The dstate_setinfo lines show the driver's text and the hal_set_string lines the converted
    // one, so PbAc appears in the first kind even where lead-acid is stored.
    for (const char *line : {"find_tavo_info: looking up => battery.type",
                             "dstate_setinfo: battery.type => battery.reporting.technology (PbAc)",
                             "hal_set_string: battery.reporting.technology => PbAc",
                             "dstate_setinfo: battery.type => battery.technology (PbAc)",
                             "hal_set_string: battery.technology => lead-acid"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    CaptureStderr();
    ac_present = 1;
    status_commit();
    log = GetCapturedStderr();
    for (const char *line : {"status_commit", "hal_get_int: battery.charge_level.current",
                             "hal_set_bool: ac_adaptor.present => true",
                             "hal_set_bool: battery.rechargeable.is_discharging => false"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

TEST_F(frame_dstate_test, daemon_errors_count_as_missing)
{
    obs.set_int(UDI, "battery.charge_level.current", 87);
    // From here the daemon answers this method with an error, so the code cannot learn whether a
    // property is there.
    obs.fail("PropertyExists", "org.freedesktop.Hal.Sim.Broken");
    EXPECT_EQ(hal_get_int("battery.charge_level.current"), -1);
    EXPECT_EQ(hal_get_string("battery.model"), nullptr);
    // Unreadable current values count as different: everything is sent.
    dstate_setinfo("battery.charge", "%d", 87);
    EXPECT_EQ(last_commit().size(), 4u);
    obs.fail("PropertyExists", "");

    obs.fail("GetPropertyInteger", "org.freedesktop.Hal.Sim.Broken");
    EXPECT_EQ(hal_get_int("battery.charge_level.current"), -1);
    obs.fail("GetPropertyInteger", "");

    obs.fail("SetMultipleProperties", "org.freedesktop.Hal.Sim.Broken");
    // The return value stays 1 when the daemon refuses the commit, so callers do not learn of the
    // failure from it.
    EXPECT_EQ(dstate_setinfo("battery.charge", "%d", 12), 1);
    // These two also only have to survive the refusal; neither may end the process.
    status_commit();
    hal_init_properties();
    obs.fail("SetMultipleProperties", "");
    // The refused 12 was not stored, and since values are compared with HAL and not with a local
    // copy, the later call sees the difference and sends it.
    EXPECT_EQ(hal_get_int("battery.charge_level.current"), 87);
    // The next publication tries again.
    dstate_setinfo("battery.charge", "%d", 12);
    EXPECT_EQ(hal_get_int("battery.charge_level.current"), 12);
}

TEST_F(frame_dstate_test, daemon_that_is_gone)
{
    dstate_setinfo("battery.charge", "%d", 50);
    // The daemon ends while halctx still holds its connection. From here reads must give the
    // results for a missing property, and writes must return normally.
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_EQ(hal_get_int("battery.charge_level.current"), -1);
    EXPECT_EQ(hal_get_string("battery.model"), nullptr);
    EXPECT_EQ(dstate_value("ups.model"), nullptr);
    EXPECT_EQ(dstate_setinfo("battery.charge", "%d", 60), 1);
    status_set("OL");
    status_commit();
    hal_init_properties();
}

TEST_F(frame_dstate_test, changeset_failure_is_fatal)
{
    // Without a device path no change set can be made. Each call runs in a child process, so its
    // exit with status 1 does not end the test program.
    udi = nullptr;
    EXPECT_EXIT(dstate_setinfo("battery.charge", "%d", 1), ExitedWithCode(1),
                "Cannot initialize changeset");
    EXPECT_EXIT(status_commit(), ExitedWithCode(1), "Cannot initialize changeset");
    EXPECT_EXIT(hal_init_properties(), ExitedWithCode(1), "Cannot initialize changeset");
}

TEST_F(frame_dstate_test, no_op_calls)
{
    status_begin();
    alarm_begin();
    alarm_add("Replace battery!");
    alarm_finish();
    dstate_mark_ok();
    dstate_mark_stale();
    dstate_release();
    // Not even an empty commit is journalled, so an alarm text never reaches HAL.
    EXPECT_EQ(obs.journal(), strings{});
}

// Needs no fixture, because looking up rows in the table does not involve the daemon.
TEST(frame_hal_map, table_rows)
{
    EXPECT_EQ(sizeof hal_map / sizeof hal_map[0], 14u);
    // A null start searches from the top. Whole names are compared: row 0 holds battery.charge.low
    // and is passed over.
    const hal_map_entry *row = find_tavo_info("battery.charge", nullptr);
    ASSERT_EQ(row, &hal_map[2]);
    // Passing the previous match continues with the row after it. This is how one variable reaches
    // several properties; a null result ends the walk.
    row = find_tavo_info("battery.charge", row);
    EXPECT_EQ(row, &hal_map[3]);
    EXPECT_EQ(find_tavo_info("battery.charge", &hal_map[5]), nullptr);
    EXPECT_EQ(find_tavo_info("BATTERY.CHARGE.LOW", nullptr), &hal_map[0]);
    EXPECT_EQ(find_tavo_info("ups.serial", nullptr), &hal_map[13]);
    EXPECT_EQ(find_tavo_info("ups.firmware", nullptr), nullptr);
    EXPECT_EQ(hal_map[6].converter, convert_runtime);
    EXPECT_EQ(hal_map[8].converter, convert_battery_type);
    EXPECT_EQ(hal_map[8].kind, HAL_KIND_STRING);
}

} // namespace
