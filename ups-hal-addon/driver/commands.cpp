#include "driver/commands.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "driver/protocol.h"
#include "driver/settings.h"
#include "frame/common.h"
#include "usb/transport.h"

const struct instcmd_entry instcmd_table[] = {
    {"beeper.toggle", "Q\r"},
    {"load.off", "S00R0000\r"},
    {"load.on", "C\r"},
    {"shutdown.stop", "C\r"},
    {"test.battery.start.deep", "TL\r"},
    {"test.battery.start.quick", "T\r"},
    {"test.battery.stop", "CT\r"},
    {NULL, NULL},
};

namespace
{

const int default_test_minutes = 10;
const unsigned long max_test_minutes = 99;
const int shutdown_rounds = 3;

// Formats a command built from the delays into buf. Returns false for a
// name that is not one of them, or a test length out of range.
bool build_command(const char *name, const char *extra, char *buf, size_t size, int *result)
{
    if (strcasecmp(name, "shutdown.return") == 0) {
        if (offdelay < 60)
            snprintf(buf, size, "S.%dR%04d\r", offdelay / 6, ondelay);
        else
            snprintf(buf, size, "S%02dR%04d\r", offdelay / 60, ondelay);
        return true;
    }
    if (strcasecmp(name, "shutdown.stayoff") == 0) {
        if (offdelay < 60)
            snprintf(buf, size, "S.%dR0000\r", offdelay / 6);
        else
            snprintf(buf, size, "S%02dR0000\r", offdelay / 60);
        return true;
    }
    if (strcasecmp(name, "test.battery.start") == 0) {
        long minutes = default_test_minutes;
        if (extra != NULL) {
            minutes = strtol(extra, NULL, 10);
            // Taken as unsigned, so a negative length is refused too; kept
            // long so that a huge value cannot wrap into range.
            if ((unsigned long)minutes > max_test_minutes) {
                *result = INSTCMD_FAILED;
                return false;
            }
        }
        snprintf(buf, size, "T%02ld\r", minutes);
        return true;
    }
    *result = INSTCMD_UNKNOWN;
    return false;
}

} // namespace

int instcmd(const char *cmdname, const char *extra)
{
    char buf[Q1_REPLY_SIZE];

    for (const instcmd_entry *row = instcmd_table; row->name != NULL; row++) {
        if (strcasecmp(cmdname, row->name) != 0)
            continue;
        snprintf(buf, sizeof(buf), "%s", row->command);
        // A fixed command is never answered; any answer means it was refused.
        if (q1_exchange(buf, buf, sizeof(buf)) > 0) {
            ups_log(LOG_ERR, "instcmd: command [%s] failed", cmdname);
            return INSTCMD_FAILED;
        }
        ups_log(LOG_INFO, "instcmd: command [%s] handled", cmdname);
        return INSTCMD_HANDLED;
    }

    int result = INSTCMD_HANDLED;
    if (!build_command(cmdname, extra, buf, sizeof(buf), &result)) {
        if (result == INSTCMD_UNKNOWN)
            ups_log(LOG_ERR, "instcmd: command [%s] not found", cmdname);
        return result;
    }

    if (q1_exchange(buf, buf, sizeof(buf)) > 0 && strncmp(buf, "ACK", 3) != 0) {
        ups_log(LOG_ERR, "instcmd: command [%s] failed", cmdname);
        return INSTCMD_FAILED;
    }
    ups_log(LOG_INFO, "instcmd: command [%s] handled", cmdname);
    return INSTCMD_HANDLED;
}

void driver_shutdown(void)
{
    for (int round = 0; round < shutdown_rounds; round++) {
        if (instcmd("shutdown.stop", NULL) != INSTCMD_HANDLED)
            continue;
        if (instcmd("shutdown.return", NULL) != INSTCMD_HANDLED)
            continue;
        ups_fatal(0, "Shutting down in %d seconds", offdelay);
    }
    ups_fatal(1, "Shutdown failed!");
}
