#include "driver/commands.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "driver/protocol.h"
#include "driver/settings.h"
#include "frame/log.h"
#include "usb/transport.h"

namespace
{

// Commands with one fixed Q1 text, searched in this order.
struct instcmd_entry {
    const char *name;
    const char *command;
};

const instcmd_entry instcmd_table[] = {
    {"beeper.toggle", "Q\r"},
    {"load.off", "S00R0000\r"},
    {"load.on", "C\r"},
    {"shutdown.stop", "C\r"},
    {"test.battery.start.deep", "TL\r"},
    {"test.battery.start.quick", "T\r"},
    {"test.battery.stop", "CT\r"},
};

const int default_test_minutes = 10;
const unsigned long max_test_minutes = 99;
const int shutdown_rounds = 3;

// The Q1 text of a command with one, or none.
const char *fixed_command(const char *name)
{
    for (const instcmd_entry &row : instcmd_table) {
        if (strcasecmp(name, row.name) == 0) {
            return row.command;
        }
    }
    return NULL;
}

// Formats a command built from the delays into buf. Returns INSTCMD_HANDLED
// when it did, INSTCMD_UNKNOWN for a name that is not one of them and
// INSTCMD_FAILED for a test length out of range.
int build_command(const char *name, const char *extra, char *buf, size_t size)
{
    if (strcasecmp(name, "shutdown.return") == 0) {
        if (offdelay < 60) {
            snprintf(buf, size, "S.%dR%04d\r", offdelay / 6, ondelay);
        } else {
            snprintf(buf, size, "S%02dR%04d\r", offdelay / 60, ondelay);
        }
        return INSTCMD_HANDLED;
    }
    if (strcasecmp(name, "shutdown.stayoff") == 0) {
        if (offdelay < 60) {
            snprintf(buf, size, "S.%dR0000\r", offdelay / 6);
        } else {
            snprintf(buf, size, "S%02dR0000\r", offdelay / 60);
        }
        return INSTCMD_HANDLED;
    }
    if (strcasecmp(name, "test.battery.start") == 0) {
        long minutes = default_test_minutes;
        if (extra != NULL) {
            minutes = strtol(extra, NULL, 10);
            // Taken as unsigned, so a negative length is refused too; kept
            // long so that a huge value cannot wrap into range.
            if (static_cast<unsigned long>(minutes) > max_test_minutes) {
                return INSTCMD_FAILED;
            }
        }
        snprintf(buf, size, "T%02ld\r", minutes);
        return INSTCMD_HANDLED;
    }
    return INSTCMD_UNKNOWN;
}

} // namespace

int instcmd(const char *cmdname, const char *extra)
{
    char buf[Q1_REPLY_SIZE];

    const char *fixed = fixed_command(cmdname);
    if (fixed != NULL) {
        snprintf(buf, sizeof(buf), "%s", fixed);
    } else {
        int result = build_command(cmdname, extra, buf, sizeof(buf));
        if (result == INSTCMD_UNKNOWN) {
            ups_log(LOG_ERR, "instcmd: command [%s] not found", cmdname);
        }
        if (result != INSTCMD_HANDLED) {
            return result;
        }
    }

    // A fixed command is never answered, so any answer means it was refused;
    // a built one is refused by anything but an acknowledgement. No answer
    // counts as taken only when the command reached the UPS: one that never
    // left the host (no device, a failed write) was not carried out.
    int ret = q1_exchange(buf, buf, sizeof(buf));
    if (!command_written || (ret > 0 && (fixed != NULL || strncmp(buf, "ACK", 3) != 0))) {
        ups_log(LOG_ERR, "instcmd: command [%s] failed", cmdname);
        return INSTCMD_FAILED;
    }
    ups_log(LOG_INFO, "instcmd: command [%s] handled", cmdname);
    return INSTCMD_HANDLED;
}

void driver_shutdown(void)
{
    for (int round = 0; round < shutdown_rounds; round++) {
        if (instcmd("shutdown.stop", NULL) != INSTCMD_HANDLED) {
            continue;
        }
        if (instcmd("shutdown.return", NULL) != INSTCMD_HANDLED) {
            continue;
        }
        ups_fatal(0, "Shutting down in %d seconds", offdelay);
    }
    ups_fatal(1, "Shutdown failed!");
}
