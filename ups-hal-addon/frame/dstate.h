// Publication of the driver's state as properties of the addon's HAL device.
// HAL is the store: nothing is cached here, reads go back to the daemon.
#ifndef UPS_FRAME_DSTATE_H
#define UPS_FRAME_DSTATE_H

#include <libhal.h>

#include "frame/log.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HAL_KIND_INT 1
#define HAL_KIND_BOOL 2
#define HAL_KIND_STRING 3

typedef void (*hal_converter)(LibHalChangeSet *cs, const char *value);

struct hal_map_entry {
    const char *ups_var;
    const char *hal_property;
    int kind;
    hal_converter converter;
};
typedef struct hal_map_entry hal_map_entry;

#define HAL_MAP_ROWS 14
extern const hal_map_entry hal_map[HAL_MAP_ROWS];

// Next row after prev (or the first row when prev is none) whose ups_var
// matches name without regard to case; none at the end of the table.
const hal_map_entry *find_tavo_info(const char *name, const hal_map_entry *prev);

// Publishes one UPS variable through its rows of hal_map. Returns 1.
int dstate_setinfo(const char *var, const char *fmt, ...) UPS_PRINTF(2, 3);
// HAL's current text for a variable whose first row is a string property;
// none otherwise. The caller releases the text with free().
char *dstate_value(const char *var);
void dstate_addcmd(const char *cmdname);
void dstate_mark_ok(void);
void dstate_mark_stale(void);
void dstate_release(void);

void status_begin(void);
void status_set(const char *token);
void status_commit(void);

void alarm_begin(void);
void alarm_add(const char *text);
void alarm_finish(void);

// Add the property to the change set unless HAL already holds that value.
void hal_set_string(LibHalChangeSet *cs, const char *key, const char *value);
void hal_set_int(LibHalChangeSet *cs, const char *key, int value);
void hal_set_bool(LibHalChangeSet *cs, const char *key, int value);
// The property's current text (released with free()), none when missing.
char *hal_get_string(const char *key);
// The property's current integer, -1 when missing.
int hal_get_int(const char *key);

void convert_charge_low(LibHalChangeSet *cs, const char *value);
void convert_runtime(LibHalChangeSet *cs, const char *value);
void convert_battery_type(LibHalChangeSet *cs, const char *value);

// The fixed battery properties and capabilities, published once at start.
void hal_init_properties(void);

// The SetBeeper method description that dstate_addcmd appends.
extern const char dbus_setbeeper_introspection[];

#ifdef __cplusplus
}
#endif

#endif
