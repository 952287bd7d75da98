/*
 * Registers the driver's variables and turns the two delay variables into checked numbers, which
 * the command builder and the published delays read from the globals. Registration comes first,
 * then the values are set, then q1_check_settings runs.
 */
#include "driver/settings.h"

#include "frame/driver_vars.h"
#include "frame/log.h"
#include "frame/text.h"

int ondelay = 3;
int offdelay = 30;

void q1_make_var_table(void)
{
    var_register(VARKIND_VALUE, "ondelay", "Delay before UPS startup (minutes)");
    var_register(VARKIND_VALUE, "offdelay", "Delay before UPS shutdown (seconds)");
    var_register(VARKIND_VALUE, "runtimecal", "Parameters used for runtime calculation");
    var_register(VARKIND_VALUE, "chargetime", "Nominal charge time for UPS battery");
    var_register(VARKIND_VALUE, "idleload", "Minimum load to be used for runtime calculation");
    var_register(VARKIND_FLAG, "norating", "Skip reading rating information from UPS");
    var_register(VARKIND_FLAG, "novendor", "Skip reading vendor information from UPS");
    var_register(VARKIND_VALUE, "protocol",
                 "Preselect communication protocol (skip autodetection)");
}

void q1_check_settings(void)
{
    const char *value = var_get("ondelay");
    // An unset variable keeps the default. The upper limit of 9999 fits the four digits that the
    // shutdown command gives the start delay.
    if (value != NULL) {
        ondelay = decimal_int(value);
    }
    // Taken as unsigned, so negative delays are out of range as well.
    if (static_cast<unsigned int>(ondelay) > 9999) {
        ups_fatal(1, "Start delay '%d' out of range [0..9999]", ondelay);
    }

    value = var_get("offdelay");
    if (value != NULL) {
        offdelay = decimal_int(value);
    }
    if (offdelay < 6 || offdelay > 600) {
        ups_fatal(1, "Shutdown delay '%d' out of range [6..600]", offdelay);
    }

    // The shutdown command carries tenths of a minute below one minute and
    // whole minutes above.
    if (offdelay < 60) {
        // 45 becomes 42 and is sent as ".7", so the published delay matches the command; the
        // minimum 6 gives ".1".
        offdelay -= offdelay % 6;
    } else {
        // 119 becomes 60 and is sent as "01"; the maximum 600 gives "10".
        offdelay -= offdelay % 60;
    }
}
