// Feeds arbitrary bytes to the Q1 reply parsers as if the UPS had sent them,
// with the battery model in between, and no USB or HAL daemon.
//
// Input: one settings byte, then replies separated by 0xff bytes. The first
// byte of each reply chooses what runs with the rest of it:
//   bits 0-1  0 status, 1 rating, 2 vendor, 3 battery_setup (once; the rest
//             is ignored)
//   bits 2-4  seconds the wall clock moves before the runtime step that
//             follows a good status poll after battery_setup
// Settings byte:
//   bits 0-2  "runtimecal" (0: not given)
//   bits 3-4  "chargetime" (0: not given)
//   bits 5-6  "idleload" (0: not given)
//   bit  7    the status query of the "mustek" row instead of "megatec"
//
// The binary is linked with --wrap for q1_exchange (the input is the reply),
// dstate_setinfo (a number published as nan or inf is a fault) and ups_fatal
// (only the designed "no initial charge" end is expected).
#include <csetjmp>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "driver/battery.h"
#include "driver/protocol.h"
#include "driver/settings.h"
#include "frame/driver_vars.h"
#include "frame/dstate.h"
#include "frame/globals.h"
#include "frame/log.h"

namespace
{

const char *const runtimecal_values[8] = {
    nullptr,         "240,100,720,50",    "300,80,900,20", "60,100,60,1",
    "1,100,86400,1", "3600,100,36000,10", "120,50,7200,5", "0.5,99.9,1000000,0.01",
};
const char *const chargetime_values[4] = {nullptr, "1", "3600", "2147483648"};
const char *const idleload_values[4] = {nullptr, "100", "0.5", "25"};
const long clock_steps[8] = {0, 1, 2, 5, 60, 3600, -3600, 30L * 86400};

const size_t max_replies = 64;
const uint8_t reply_separator = 0xff;

const uint8_t *reply_data;
size_t reply_length;

time_t fake_now;
time_t fake_clock(void)
{
    return fake_now;
}

jmp_buf fatal_exit;

bool is_number_format(const char *fmt)
{
    return strchr(fmt, '%') != nullptr && strcmp(fmt, "%s") != 0;
}

bool looks_non_finite(const char *text)
{
    for (const char *p = text; *p != '\0'; p++) {
        if (strncasecmp(p, "nan", 3) == 0 || strncasecmp(p, "inf", 3) == 0) {
            return true;
        }
    }
    return false;
}

void reset_driver_state(void)
{
    // No HAL daemon: with a device name and no context every publication is
    // built and dropped without touching D-Bus.
    udi = "/org/freedesktop/Hal/devices/fuzz_ups";
    halctx = nullptr;
    log_flags = 0;
    tavo_debug_level = 0;
    battery_reset();
    protocol_reset();
    var_free_all();
    q1_make_var_table();
    ac_present = 0;
    fake_now = 1000000;
    battery_clock = fake_clock;
}

void apply_settings(uint8_t settings)
{
    if (const char *v = runtimecal_values[settings & 7]) {
        var_set("runtimecal", v);
    }
    if (const char *v = chargetime_values[(settings >> 3) & 3]) {
        var_set("chargetime", v);
    }
    if (const char *v = idleload_values[(settings >> 5) & 3]) {
        var_set("idleload", v);
    }
}

} // namespace

extern "C" {

int __real_dstate_setinfo(const char *var, const char *fmt, ...);

// The reply buffer gets what the UPS sent, cut to its size and terminated,
// and the count of bytes copied comes back, as from the bridges.
int __wrap_q1_exchange(const char *command, char *reply, size_t reply_size)
{
    if (command == nullptr || reply == nullptr || reply_size == 0) {
        abort();
    }
    size_t n = reply_length < reply_size - 1 ? reply_length : reply_size - 1;
    memcpy(reply, reply_data, n);
    reply[n] = '\0';
    return (int)n;
}

int __wrap_dstate_setinfo(const char *var, const char *fmt, ...)
{
    char value[256];
    va_list va;
    va_start(va, fmt);
    vsnprintf(value, sizeof value, fmt, va);
    va_end(va);
    if (is_number_format(fmt) && looks_non_finite(value)) {
        fprintf(stderr, "published a non-finite number: %s = %s\n", var, value);
        abort();
    }
    return __real_dstate_setinfo(var, "%s", value);
}

[[noreturn]] void __wrap_ups_fatal(int, const char *fmt, ...)
{
    char message[UPS_LOG_BUFFER_SIZE];
    va_list va;
    va_start(va, fmt);
    vsnprintf(message, sizeof message, fmt, va);
    va_end(va);
    // A runtime model with no charge to start from ends the driver by design.
    if (strcmp(message, "Initial battery charge undetermined") == 0) {
        longjmp(fatal_exit, 1);
    }
    fprintf(stderr, "unexpected fatal error: %s\n", message);
    abort();
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reset_driver_state();
    if (size == 0) {
        return 0;
    }
    uint8_t settings = data[0];
    apply_settings(settings);
    const char *status_query = protocol_table[settings & 0x80 ? 1 : 0].status_query;
    const char *rating_query = protocol_table[0].rating_query;
    const char *vendor_query = protocol_table[0].vendor_query;

    if (setjmp(fatal_exit) != 0) {
        return 0;
    }

    bool set_up = false;
    const uint8_t *p = data + 1;
    const uint8_t *end = data + size;
    for (size_t i = 0; i < max_replies && p < end; i++) {
        const uint8_t *stop = (const uint8_t *)memchr(p, reply_separator, end - p);
        if (stop == nullptr) {
            stop = end;
        }
        uint8_t op = *p;
        reply_data = p + 1;
        reply_length = stop - reply_data;
        p = stop < end ? stop + 1 : end;

        switch (op & 3) {
        case 0:
            if (torvi_status(status_query) == 0 && set_up) {
                fake_now += clock_steps[(op >> 2) & 7];
                runtime_update();
            }
            break;
        case 1:
            torvi_rating(rating_query);
            break;
        case 2:
            torvi_vendor(vendor_query);
            break;
        case 3:
            if (!set_up) {
                set_up = true;
                battery_setup();
            }
            break;
        }
    }
    return 0;
}
}
