// Battery charge from the reported voltage, battery pack detection and the
// optional runtime model that integrates the runtime left over time.
#ifndef UPS_DRIVER_BATTERY_H
#define UPS_DRIVER_BATTERY_H

#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Module state; -1 stands for a value not yet obtained.
extern double battery_voltage;
extern double battery_voltage_low;
extern double battery_voltage_high;
extern double battery_charge;
extern double battery_packs;
extern double runtime_nominal;
extern double runtime_estimate;
extern double runtime_exponent;
extern double load_effective;
extern double load_idle;
// 1 on line power, 0 on battery; set from the status bits.
extern int on_line;

// Values last published for "battery.voltage" and "battery.charge", as
// printed; the flags tell whether one has been published.
extern int published_battery_voltage_known;
extern double published_battery_voltage;
extern int published_charge_known;
extern double published_charge;

// Wall-clock source of the runtime model, replaceable so that hours can
// pass without waiting.
extern time_t (*battery_clock)(void);

double parse_load(const char *text);
double parse_battery_voltage(const char *text);
double parse_battery_nominal(const char *text);
void battery_setup(void);
void runtime_update(void);

// Publishes a number unless it is nan or inf. When known is given, the value
// as printed with fmt goes to *stored and *known is set.
void publish_number(const char *var, const char *fmt, double value, int *known, double *stored);

// Back to the initial state (for a driver started again in one process).
void battery_reset(void);

#ifdef __cplusplus
}
#endif

#endif
