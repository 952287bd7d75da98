// Instant commands (beeper, load, shutdown, battery test) and the shutdown
// sequence of the Shutdown method.
#ifndef UPS_DRIVER_COMMANDS_H
#define UPS_DRIVER_COMMANDS_H

#ifdef __cplusplus
extern "C" {
#endif

#define INSTCMD_HANDLED 0
#define INSTCMD_UNKNOWN 1
#define INSTCMD_FAILED 3

// Runs one command by name (without regard to case); extra is the optional
// value of "test.battery.start".
int instcmd(const char *cmdname, const char *extra);
[[noreturn]] void driver_shutdown(void);

#ifdef __cplusplus
}
#endif

#endif
