/*
 * At start this probes the protocol table until a status query succeeds and leaves the index of
 * the answering row in protocol_index. Ratings, vendor data and battery setup follow through that
 * row. Each later poll sends the same row's status query again, so driver_init_info has to succeed
 * before driver_update_info is called. comm_failures carries the run of failed polls from one call
 * to the next and decides what is logged and when the data is marked stale.
 */
#include "driver/lifecycle.h"

#include <strings.h>

#include "driver/battery.h"
#include "driver/commands.h"
#include "driver/protocol.h"
#include "driver/settings.h"
#include "frame/driver_vars.h"
#include "frame/dstate.h"
#include "frame/globals.h"
#include "frame/log.h"

int comm_failures = 0;
int protocol_index = 0;

namespace
{

const int query_attempts = 3;
// After this many failures in a row the link counts as lost.
const int failures_before_lost = 3;

const char *const instant_commands[] = {
    "beeper.toggle",
    "load.off",
    "load.on",
    "shutdown.return",
    "shutdown.stayoff",
    "shutdown.stop",
    "test.battery.start",
    "test.battery.start.deep",
    "test.battery.start.quick",
    "test.battery.stop",
};

bool detect_protocol(void)
{
    const char *wanted = var_get("protocol");
    // The global itself is the loop counter, so returning true leaves it on the row that answered.
    // After a complete miss it rests on the end row, whose queries are NULL.
    for (protocol_index = 0; protocol_table[protocol_index].name != NULL; protocol_index++) {
        const protocol_entry &row = protocol_table[protocol_index];
        // A preselected protocol must still answer a status query; a name that matches no row ends
        // in false without any query being sent.
        if (wanted != NULL && strcasecmp(wanted, row.name) != 0) {
            ups_debug(2, "Skipping %s protocol...", row.name);
            continue;
        }
        ups_debug(2, "Trying %s protocol...", row.name);
        for (int attempt = 1; attempt <= query_attempts; attempt++) {
            if (torvi_status(row.status_query) == 0) {
                ups_debug(2, "Status read in %d tries", attempt);
                return true;
            }
            ups_debug(2, "Status read %d failed", attempt);
        }
    }
    return false;
}

void read_ratings(const protocol_entry &row)
{
    // Ratings are optional: a NULL query, the flag or three failed attempts all let the start
    // continue.
    if (row.rating_query == NULL || var_test("norating")) {
        return;
    }
    for (int attempt = 1; attempt <= query_attempts; attempt++) {
        if (torvi_rating(row.rating_query) == 0) {
            ups_debug(2, "Ratings read in %d tries", attempt);
            return;
        }
        ups_debug(1, "Rating read %d failed", attempt);
    }
    ups_log(LOG_DEBUG, "Rating information unavailable");
}

void read_vendor(const protocol_entry &row)
{
    if (row.vendor_query == NULL || var_test("novendor")) {
        return;
    }
    for (int attempt = 1; attempt <= query_attempts; attempt++) {
        if (torvi_vendor(row.vendor_query) == 0) {
            ups_log(LOG_INFO, "Vendor information read in %d tries", attempt);
            return;
        }
        ups_debug(1, "Vendor information read %d failed", attempt);
    }
    ups_log(LOG_DEBUG, "Vendor information unavailable");
}

} // namespace

void driver_init_info(void)
{
    if (!detect_protocol()) {
        ups_fatal(1, "No supported UPS detected");
    }

    const protocol_entry &row = protocol_table[protocol_index];
    ups_log(LOG_INFO, "Supported UPS detected with %s protocol", row.name);

    read_ratings(row);
    read_vendor(row);
    battery_setup();

    // ondelay is in minutes but published in seconds, so the default 3 becomes 180; offdelay is in
    // seconds already.
    dstate_setinfo("ups.delay.start", "%d", ondelay * 60);
    dstate_setinfo("ups.delay.shutdown", "%d", offdelay);

    for (const char *command : instant_commands) {
        dstate_addcmd(command);
    }

    upsh.instcmd = instcmd;
}

void driver_update_info(void)
{
    if (torvi_status(protocol_table[protocol_index].status_query) != 0) {
        // Failures one to three only raise the counter, the fourth logs the warning and makes it
        // 4, and from the fifth on the data is marked stale. The counter stays at 4, so the
        // warning comes once per outage.
        if (comm_failures < failures_before_lost) {
            ups_debug(1, "Communications with UPS lost: status read failed!");
            comm_failures++;
        } else if (comm_failures == failures_before_lost) {
            ups_log(LOG_WARNING, "Communications with UPS lost: status read failed!");
            comm_failures++;
        } else {
            dstate_mark_stale();
        }
        return;
    }

    runtime_update();
    // Only a counter above 3 means the warning was logged, so shorter runs of failures end without
    // a notice.
    if (comm_failures > failures_before_lost) {
        ups_log(LOG_NOTICE, "Communications with UPS re-established");
    }
    comm_failures = 0;
    dstate_mark_ok();
}
