// The Q1 driver's own configuration variables and its two delay settings.
#ifndef UPS_DRIVER_SETTINGS_H
#define UPS_DRIVER_SETTINGS_H

#ifdef __cplusplus
extern "C" {
#endif

// Minutes the UPS waits after power returns before switching the load on.
extern int ondelay;
// Seconds between a shutdown command and the load going off.
extern int offdelay;

// Registers "ondelay", "offdelay", "runtimecal", "chargetime", "idleload",
// "norating", "novendor" and "protocol".
void q1_make_var_table(void);
// Reads and checks the two delays; out of range is fatal.
void q1_check_settings(void);

#ifdef __cplusplus
}
#endif

#endif
