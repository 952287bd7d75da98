// Battery charge from the reported voltage, battery pack detection and the
// optional runtime model that integrates the runtime left over time.
#ifndef UPS_DRIVER_BATTERY_H
#define UPS_DRIVER_BATTERY_H

#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Module state; -1 stands for a value not yet obtained.
extern double battery_voltage;
extern double battery_voltage_nominal;
extern double battery_voltage_low;
extern double battery_voltage_high;
extern double battery_charge;
extern double battery_packs;
extern double runtime_nominal;
extern double runtime_estimate;
extern double runtime_exponent;
extern int64_t charge_time;
extern double load_actual;
extern double load_effective;
extern double load_idle;
// 1 on line power, 0 on battery; set from the status bits.
extern int on_line;
extern time_t last_poll_time;

// Values last published for "battery.voltage" and "battery.charge", as
// printed; the flags tell whether one has been published.
extern int published_battery_voltage_known;
extern double published_battery_voltage;
extern int published_charge_known;
extern double published_charge;

#define PACK_MULTIPLIER_COUNT 17
extern const double pack_multipliers[PACK_MULTIPLIER_COUNT];

// Wall-clock source of the runtime model, replaceable so that hours can
// pass without waiting.
extern time_t (*battery_clock)(void);

double parse_load(const char *text);
double parse_battery_voltage(const char *text);
double parse_battery_nominal(const char *text);
void battery_setup(void);
void runtime_update(void);

// Publishes a battery variable and remembers the printed value of
// "battery.voltage" and "battery.charge" for the model.
void battery_publish(const char *var, const char *fmt, double value);
// Stores value as printed with fmt and sets *known.
void remember_printed(int *known, double *stored, const char *fmt, double value);

// Back to the initial state (for a driver started again in one process).
void battery_reset(void);

#ifdef __cplusplus
}
#endif

#endif
