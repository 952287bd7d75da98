/*
 * Runs the driver in the test process against a private hald-sim and a simulated UPS, and keeps a
 * record of what it publishes. The wrappers append to tap_events before handing a call on, and
 * tapped and tapped_value search that list afterwards. SetUp starts hald first because the HAL
 * context and the observer both need its address; open_ups then creates the simulator before the
 * driver opens the device. Much of the state is global, so stop_driver and TearDown reset what
 * would otherwise carry over into the next start.
 */
#include "driver_fixture.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "driver/battery.h"
#include "driver/lifecycle.h"
#include "driver/protocol.h"
#include "driver/settings.h"
#include "frame/driver_vars.h"
#include "frame/dstate.h"
#include "frame/globals.h"
#include "frame/log.h"
#include "usb/transport.h"

std::vector<std::string> tap_events;

// The test binary is linked with --wrap for these three calls: the driver
// reaches the tap, which records and hands on to the real publication.
extern "C" {
int __real_dstate_setinfo(const char *var, const char *fmt, ...);
void __real_status_set(const char *token);
void __real_alarm_add(const char *text);

int __wrap_dstate_setinfo(const char *var, const char *fmt, ...)
{
    // Values are cut to 255 characters, both in the record and in what is passed on.
    char value[256];
    va_list va;
    va_start(va, fmt);
    vsnprintf(value, sizeof value, fmt, va);
    va_end(va);
    tap_events.push_back(std::string("set ") + var + "=" + value);
    // The text is already formatted; passing it as the format would make a percent sign in it
    // start a new conversion.
    return __real_dstate_setinfo(var, "%s", value);
}

void __wrap_status_set(const char *token)
{
    tap_events.push_back(std::string("status ") + token);
    __real_status_set(token);
}

void __wrap_alarm_add(const char *text)
{
    tap_events.push_back(std::string("alarm ") + text);
    __real_alarm_add(text);
}
}

std::vector<std::string> tapped(const std::string &prefix)
{
    std::vector<std::string> out;
    for (const auto &e : tap_events) {
        if (e.compare(0, prefix.size(), prefix) == 0) {
            out.push_back(e);
        }
    }
    return out;
}

std::optional<std::string> tapped_value(const std::string &variable)
{
    // The closing "=" keeps battery.voltage from also matching battery.voltage.nominal.
    std::string prefix = "set " + variable + "=";
    std::optional<std::string> value;
    for (const auto &e : tap_events) {
        if (e.compare(0, prefix.size(), prefix) == 0) {
            // No early exit: a later event overwrites an earlier one, so the newest value is
            // returned.
            value = e.substr(prefix.size());
        }
    }
    return value;
}

size_t count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    // Advancing by one character counts overlapping matches too: "aa" occurs twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        n++;
    }
    return n;
}

const char DEFAULT_UPS[] = "device ups\n"
                           "vendor_id 0665\n"
                           "product_id 5161\n"
                           "bridge cypress\n";

void DriverTest::SetUp()
{
    ASSERT_TRUE(hald.start());
    setenv("HALD_DIRECT_ADDR", hald.address.c_str(), 1);
    DBusError error;
    dbus_error_init(&error);
    halctx = libhal_ctx_init_direct(&error);
    ASSERT_NE(halctx, nullptr) << error.message;
    dbus_error_free(&error);
    udi = UDI;
    ASSERT_TRUE(obs.open(hald.address));
    tavo_debug_level = 0;
    log_flags = LOGF_STDERR;
    ac_present = 0;
    ondelay = 3;
    offdelay = 30;
    tap_events.clear();
}

void DriverTest::stop_driver()
{
    driver_cleanup();
    var_free_all();
    battery_reset();
    protocol_reset();
    comm_failures = 0;
    protocol_index = 0;
    upsh.instcmd = nullptr;
    ondelay = 3;
    offdelay = 30;
    tap_events.clear();
    usb.reset();
}

void DriverTest::TearDown()
{
    // The driver's cleanup runs while halctx still exists; the context is freed only after it.
    stop_driver();
    if (halctx != nullptr) {
        libhal_ctx_free(halctx);
    }
    halctx = nullptr;
    udi = nullptr;
    tavo_debug_level = 0;
    unsetenv("HALD_DIRECT_ADDR");
}

void DriverTest::open_ups(const std::string &scenario,
                          const std::vector<std::pair<std::string, std::string>> &vars)
{
    usb = std::make_unique<UsbSim>(scenario);
    driver_make_var_table();
    for (const auto &[name, value] : vars) {
        // An empty value is passed as a null pointer, which is how tests set flag variables such
        // as norating.
        ASSERT_EQ(var_set(name.c_str(), value.empty() ? nullptr : value.c_str()), 0) << name;
    }
    driver_init_device();
}

void DriverTest::start(const std::string &scenario,
                       const std::vector<std::pair<std::string, std::string>> &vars)
{
    open_ups(scenario, vars);
    driver_init_info();
}

std::string DriverTest::logged(int level, const std::function<void()> &fn)
{
    int saved = tavo_debug_level;
    tavo_debug_level = level;
    // The capture sees log output because SetUp directs logging to stderr. Googletest allows one
    // stderr capture at a time, so fn must not call logged itself.
    testing::internal::CaptureStderr();
    fn();
    std::string log = testing::internal::GetCapturedStderr();
    tavo_debug_level = saved;
    return log;
}

std::optional<int> DriverTest::hal_int(const char *key)
{
    return obs.get_int(UDI, key);
}

std::optional<bool> DriverTest::hal_bool(const char *key)
{
    return obs.get_bool(UDI, key);
}

std::optional<std::string> DriverTest::hal_string(const char *key)
{
    return obs.get_string(UDI, key);
}

std::vector<std::string> DriverTest::hal_commits()
{
    std::vector<std::string> out;
    for (auto &line : obs.journal()) {
        if (line.rfind("commit ", 0) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

std::vector<std::string> DriverTest::ups_commands()
{
    std::vector<std::string> out;
    for (const auto &line : usb->journal("command ")) {
        // "command " is 8 characters long, so the search skips that word and finds the space after
        // the next field; the rest is the command. A line without that space still adds an empty
        // entry, which keeps the count right.
        size_t at = line.find(' ', 8);
        out.push_back(at == std::string::npos ? "" : line.substr(at + 1));
    }
    return out;
}
