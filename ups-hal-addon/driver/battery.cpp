/*
 * Turns the voltage and load texts of a UPS into the battery charge and runtime published to HAL.
 * The parse functions keep the latest readings in shared globals; battery_setup then fills in
 * missing voltage limits and, with runtimecal set, builds a runtime model. With that model,
 * runtime_update counts charge up or down by elapsed time and load, and the voltage no longer sets
 * the charge. battery_setup has to run first, since runtime_update divides by the nominal runtime
 * found there.
 */
#include "driver/battery.h"

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "frame/driver_vars.h"
#include "frame/dstate.h"
#include "frame/log.h"

double battery_voltage = -1;
double battery_voltage_low = -1;
double battery_voltage_high = -1;
double battery_charge = -1;
double battery_packs = 1.0;
double runtime_nominal = -1;
// Counted in seconds at full load, not at the present load; runtime_update keeps it between 0 and
// runtime_nominal.
double runtime_estimate = 0;
double runtime_exponent = 0;
double load_effective = 1.0;
double load_idle = 0.1;
int on_line = 1;

int published_battery_voltage_known = 0;
double published_battery_voltage = 0;
int published_charge_known = 0;
double published_charge = 0;

namespace
{

double battery_voltage_nominal = -1;
// Seconds from empty to full; 43200 is 12 hours.
int64_t charge_time = 43200;
double load_actual = 0;
time_t last_poll_time = 0;

const double pack_multipliers[] = {120, 100, 80, 60, 48, 36, 30, 24, 18, 12, 8, 6, 4, 3, 2, 1, 0.5};

time_t wall_clock(void)
{
    return time(NULL);
}

} // namespace

// Setup and updates both read the time through this pointer, so a replaced clock drives them
// alike.
time_t (*battery_clock)(void) = wall_clock;

// Repeats the initial values of the variables above, so a new one has to be added in both places;
// battery_clock stays as it was.
void battery_reset(void)
{
    battery_voltage = -1;
    battery_voltage_nominal = -1;
    battery_voltage_low = -1;
    battery_voltage_high = -1;
    battery_charge = -1;
    battery_packs = 1.0;
    runtime_nominal = -1;
    runtime_estimate = 0;
    runtime_exponent = 0;
    charge_time = 43200;
    load_actual = 0;
    load_effective = 1.0;
    load_idle = 0.1;
    on_line = 1;
    last_poll_time = 0;
    published_battery_voltage_known = 0;
    published_battery_voltage = 0;
    published_charge_known = 0;
    published_charge = 0;
}

// A non-finite value leaves the variable, known and stored untouched. The rounded figure is what
// is stored: 79.6 with "%.0f" is kept as 80. When known is NULL, stored is not used.
void publish_number(const char *var, const char *fmt, double value, int *known, double *stored)
{
    // Absurd readings can overflow the arithmetic; HAL gets no "inf".
    if (!isfinite(value)) {
        ups_debug(2, "%s: value out of range, not published", var);
        return;
    }
    dstate_setinfo(var, fmt, value);
    if (known == NULL) {
        return;
    }
    // Keep what HAL was told, not the unrounded value.
    char printed[64];
    snprintf(printed, sizeof(printed), fmt, value);
    *stored = strtod(printed, NULL);
    *known = 1;
}

double parse_load(const char *text)
{
    load_actual = strtod(text, NULL);
    // Until battery_setup the exponent is 0, which gives 1 at any load. With exponent 1.585, 50 %
    // load gives 0.333, so the battery lasts three times as long as at full load.
    load_effective = pow(load_actual / 100.0, runtime_exponent);
    // The floor keeps a load of 0 from giving a factor of 0, by which runtime_update divides.
    if (load_idle > load_effective) {
        load_effective = load_idle;
    }
    return load_actual;
}

double parse_battery_voltage(const char *text)
{
    battery_voltage = strtod(text, NULL) * battery_packs;

    // With a runtime model the model owns the charge once there is one.
    if (var_get("runtimecal") != NULL && published_charge_known) {
        return battery_voltage;
    }

    // Limits still at -1, or an empty range, leave the charge as it was and avoid a division by
    // zero. With limits 20.8 and 26, 23.4 V gives 50 %.
    if (battery_voltage_low > 0 && battery_voltage_high > battery_voltage_low) {
        battery_charge = (battery_voltage - battery_voltage_low) * 100.0 /
                         (battery_voltage_high - battery_voltage_low);
        if (battery_charge < 0) {
            battery_charge = 0;
        }
        if (battery_charge > 100) {
            battery_charge = 100;
        }
        publish_number("battery.charge", "%.0f", battery_charge, &published_charge_known,
                       &published_charge);
    }
    return battery_voltage;
}

// Goes from the largest multiplier down and stops at the first that brings the parsed voltage to
// at most 1.2 times nominal. For 24 V nominal and 2.27 V read, 18 gives 40.86 and is skipped, 12
// gives 27.24 and is taken. If the product is below 0.8 times nominal, as with the initial voltage
// of -1, battery_packs stays.
double parse_battery_nominal(const char *text)
{
    double nominal = strtod(text, NULL);
    battery_voltage_nominal = nominal;
    double reported = battery_voltage;

    for (double m : pack_multipliers) {
        if (m * reported > 1.2 * nominal) {
            continue;
        }
        if (0.8 * nominal > m * reported) {
            ups_log(LOG_INFO, "Can't autodetect number of battery packs [%.0f/%.2f]", nominal,
                    reported);
        } else {
            battery_packs = m;
        }
        break;
    }
    return nominal;
}

void battery_setup(void)
{
    double nominal = battery_voltage_nominal;

    if (nominal != -1 && battery_voltage_high == -1) {
        ups_log(LOG_INFO, "No values provided for battery high/low voltages in ups.conf\n");
        // Scales a window of 104 to 130 V at 120 V nominal: 24 V gives 20.8 and 26.
        battery_voltage_low = 104 * nominal / 120;
        battery_voltage_high = 130 * nominal / 120;
        publish_number("battery.voltage.low", "%.2f", battery_voltage_low, NULL, NULL);
        publish_number("battery.voltage.high", "%.2f", battery_voltage_high, NULL, NULL);
        ups_log(LOG_INFO, "Using 'guestimation' (low: %f, high: %f)!", battery_voltage_low,
                battery_voltage_high);
    }

    const char *runtimecal = var_get("runtimecal");
    if (runtimecal == NULL) {
        ups_log(LOG_INFO, "Battery runtime will not be calculated (runtimecal not set)");
        return;
    }

    // Starting point for the first runtime_update, whose interval would otherwise reach back to
    // time 0.
    last_poll_time = battery_clock();

    double r1, l1, r2, l2;
    if (sscanf(runtimecal, "%lf,%lf,%lf,%lf", &r1, &l1, &r2, &l2) < 4) {
        ups_fatal(1, "Insufficient parameters for runtimecal");
    }
    // Written as positive tests so that "nan" fails them too.
    if (!(r1 > 0 && r1 <= r2 && r2 < HUGE_VAL)) {
        ups_fatal(1, "Parameter out of range (runtime)");
    }
    // Two points at one load give no exponent (a division by zero).
    if (!(l2 > 0 && l2 < l1 && l1 <= 100)) {
        ups_fatal(1, "Parameter out of range (load)");
    }

    // Solves r2 / r1 = (l1 / l2) ^ exponent. For "240,100,720,50" that is log 3 / log 2 = 1.585,
    // with a nominal runtime of 240 s at full load.
    runtime_exponent = log(r2 / r1) / log(l1 / l2);
    ups_debug(2, "battery runtime exponent : %.3f", runtime_exponent);
    runtime_nominal = r1 * pow(l1 / 100.0, runtime_exponent);
    ups_debug(2, "battery runtime nominal  : %.1f", runtime_nominal);

    // The detection polls ran before these limits existed; take the charge
    // again from the last voltage.
    if (battery_charge < 0) {
        battery_voltage_low = nominal;
        battery_voltage_high = 1.15 * nominal;
        // That voltage was read during detection, before the packs were
        // known, so it is still the UPS's own figure.
        if (published_battery_voltage_known) {
            char text[64];
            snprintf(text, sizeof(text), "%.2f", published_battery_voltage);
            parse_battery_voltage(text);
        }
    }

    if (!published_charge_known) {
        ups_fatal(1, "Initial battery charge undetermined");
    }
    runtime_estimate = published_charge * runtime_nominal / 100.0;
    ups_debug(2, "battery runtime estimate : %.1f", runtime_estimate);

    const char *chargetime = var_get("chargetime");
    if (chargetime != NULL) {
        charge_time = strtoll(chargetime, NULL, 10);
        if (charge_time < 1) {
            ups_fatal(1, "Charge time out of range [1..s]");
        }
        ups_debug(2, "battery charge time      : %ld", static_cast<long>(charge_time));
    } else {
        ups_log(LOG_INFO, "No charge time specified, using built in default [%ld seconds]",
                static_cast<long>(charge_time));
    }

    const char *idleload = var_get("idleload");
    if (idleload != NULL) {
        load_idle = strtod(idleload, NULL) / 100.0;
        if (!(load_idle > 0 && load_idle <= 1)) {
            ups_fatal(1, "Idle load out of range [0..100]");
        }
        ups_debug(2, "minimum load used (idle) : %.3f", load_idle);
    } else {
        ups_log(LOG_INFO, "No idle load specified, using built in default [%.1f %%]",
                100 * load_idle);
    }
}

void runtime_update(void)
{
    if (var_get("runtimecal") == NULL) {
        return;
    }

    time_t now = battery_clock();
    double dt = difftime(now, last_poll_time);
    // A wall clock set back would otherwise charge a discharging battery.
    if (dt < 0) {
        dt = 0;
    }

    if (on_line) {
        // Charging is linear: a whole charge_time on line adds exactly runtime_nominal.
        runtime_estimate += dt * runtime_nominal / static_cast<double>(charge_time);
        if (runtime_estimate > runtime_nominal) {
            runtime_estimate = runtime_nominal;
        }
    } else if (dt > 0) {
        // A load factor that overflowed would make 0 * inf a NaN estimate
        // that never recovers.
        runtime_estimate -= dt * load_effective;
        if (runtime_estimate < 0) {
            runtime_estimate = 0;
        }
    }

    publish_number("battery.charge", "%.0f", runtime_estimate * 100.0 / runtime_nominal,
                   &published_charge_known, &published_charge);
    // Converts full-load seconds to seconds at the present load: 240 at a factor of 0.333 is about
    // 720.
    publish_number("battery.runtime", "%.0f", runtime_estimate / load_effective, NULL, NULL);
    last_poll_time = now;
}
