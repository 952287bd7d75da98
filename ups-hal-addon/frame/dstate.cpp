/*
 * Translates UPS variables and status tokens into properties of one HAL device. Both udi and
 * halctx must be set before anything is published. A publication opens a change set, the hal_set_*
 * functions compare each value with what HAL holds and queue the differences, and the commit sends
 * them together. dstate_setinfo picks the properties from hal_map, where a row's converter can
 * replace the plain typed write. Status tokens change only ac_present; status_commit later
 * combines that flag with the charge levels already in HAL, so a new charge should be published
 * before the status is committed.
 */
#include "frame/dstate.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "frame/alloc.h"
#include "frame/globals.h"
#include "frame/log.h"
#include "frame/text.h"

// A UPS variable may have several rows, and dstate_setinfo publishes through each of them: a
// battery.charge of 57 sets four integer properties. Row order matters to dstate_value, which
// looks at the first match only. Where a converter is given, it chooses the properties itself, and
// the row's hal_property serves just the debug message. HAL_MAP_ROWS must equal the number of
// rows, since a spare slot would be zero-filled and pass a null ups_var to strcasecmp.
const hal_map_entry hal_map[HAL_MAP_ROWS] = {
    {"battery.charge.low", "battery.charge_level.low", HAL_KIND_INT, convert_charge_low},
    {"battery.charge.low", "battery.alarm.design", HAL_KIND_INT, NULL},
    {"battery.charge", "battery.charge_level.current", HAL_KIND_INT, NULL},
    {"battery.charge", "battery.charge_level.percentage", HAL_KIND_INT, NULL},
    {"battery.charge", "battery.reporting.current", HAL_KIND_INT, NULL},
    {"battery.charge", "battery.reporting.percentage", HAL_KIND_INT, NULL},
    {"battery.runtime", "battery.remaining_time", HAL_KIND_INT, convert_runtime},
    {"battery.type", "battery.reporting.technology", HAL_KIND_STRING, NULL},
    {"battery.type", "battery.technology", HAL_KIND_STRING, convert_battery_type},
    {"battery.voltage", "battery.voltage.current", HAL_KIND_INT, NULL},
    {"battery.voltage.nominal", "battery.voltage.design", HAL_KIND_INT, NULL},
    {"ups.mfr", "battery.vendor", HAL_KIND_STRING, NULL},
    {"ups.model", "battery.model", HAL_KIND_STRING, NULL},
    {"ups.serial", "battery.serial", HAL_KIND_STRING, NULL},
};

// Has to remain an array: dstate_addcmd takes the text's length with sizeof, which on a pointer
// would give the pointer's size.
const char dbus_setbeeper_introspection[] =
    "    <method name=\"SetBeeper\">\n"
    "      <arg name=\"beeper_mode\" direction=\"in\" type=\"b\"/>\n"
    "      <arg name=\"return_code\" direction=\"out\" type=\"i\"/>\n"
    "    </method>\n";

namespace
{

const char CHANGESET_FAILED[] = "Cannot initialize changeset";

LibHalChangeSet *new_changeset(void)
{
    LibHalChangeSet *cs = libhal_device_new_changeset(udi);
    if (cs == NULL) {
        // Ends the process, so callers use the returned change set without checking it.
        ups_fatal(1, "%s", CHANGESET_FAILED);
    }
    return cs;
}

// A failed commit leaves HAL as it was; the next publication compares
// afresh, so the error is dropped here.
void commit_and_free(LibHalChangeSet *cs)
{
    DBusError error;
    dbus_error_init(&error);
    libhal_device_commit_changeset(halctx, cs, &error);
    dbus_error_free(&error);
    // Freed whether or not the commit succeeded; callers must not touch the change set after this.
    libhal_device_free_changeset(cs);
}

bool property_exists(const char *key)
{
    DBusError error;
    dbus_error_init(&error);
    bool exists = libhal_device_property_exists(halctx, udi, key, &error);
    if (dbus_error_is_set(&error)) {
        // An error counts as a missing property, which makes the setters queue the value instead
        // of skipping it.
        exists = false;
    }
    dbus_error_free(&error);
    return exists;
}

// Current text of an existing property; none when missing or unreadable.
char *read_string(const char *key)
{
    if (!property_exists(key)) {
        return NULL;
    }
    DBusError error;
    dbus_error_init(&error);
    char *value = libhal_device_get_property_string(halctx, udi, key, &error);
    if (dbus_error_is_set(&error)) {
        libhal_free_string(value);
        value = NULL;
    }
    dbus_error_free(&error);
    return value;
}

// Current value of an existing property through one of libhal's typed
// getters; false when the property is missing or cannot be read.
template <typename T>
bool read_property(const char *key,
                   T (*get)(LibHalContext *, const char *, const char *, DBusError *), T *value)
{
    if (!property_exists(key)) {
        return false;
    }
    DBusError error;
    dbus_error_init(&error);
    *value = get(halctx, udi, key, &error);
    // The getter's result is stored even when it failed, so *value means something only if this
    // function returns true.
    bool ok = !dbus_error_is_set(&error);
    dbus_error_free(&error);
    return ok;
}

// D-Bus carries only UTF-8; values from the UPS are meant to be ASCII, so
// anything else is shown as '?' rather than dropped.
char *valid_utf8_copy(const char *value)
{
    char *copy = strdup_or_die(value);
    if (!dbus_validate_utf8(copy, NULL)) {
        for (char *p = copy; *p != '\0'; p++) {
            if (static_cast<unsigned char>(*p) >= 0x80) {
                *p = '?';
            }
        }
    }
    return copy;
}

} // namespace

const hal_map_entry *find_tavo_info(const char *name, const hal_map_entry *prev)
{
    ups_debug(2, "find_tavo_info: looking up => %s\n", name);
    // prev has to point into hal_map. Passing the last row makes the search start at the table's
    // end, so the loop is skipped and the walk finishes with NULL.
    const hal_map_entry *row = prev ? prev + 1 : hal_map;
    for (; row < hal_map + HAL_MAP_ROWS; row++) {
        if (strcasecmp(row->ups_var, name) == 0) {
            return row;
        }
    }
    return NULL;
}

void hal_set_string(LibHalChangeSet *cs, const char *key, const char *value)
{
    ups_debug(2, "hal_set_string: %s => %s", key, value);
    char *text = valid_utf8_copy(value);
    char *current = read_string(key);
    // Compared after the conversion, because the converted text is what gets stored in HAL.
    // Comparing the raw value would make a string with replaced bytes look changed on each
    // publication.
    bool same = current != NULL && strcmp(current, text) == 0;
    libhal_free_string(current);
    if (!same) {
        libhal_changeset_set_property_string(cs, key, text);
    }
    free(text);
}

void hal_set_int(LibHalChangeSet *cs, const char *key, int value)
{
    ups_debug(2, "hal_set_int: %s => %i", key, value);
    dbus_int32_t current;
    // The order of the two tests matters: current is uninitialised until read_property has
    // succeeded, and a missing property must be queued whatever its value.
    if (!read_property(key, libhal_device_get_property_int, &current) || current != value) {
        libhal_changeset_set_property_int(cs, key, value);
    }
}

void hal_set_bool(LibHalChangeSet *cs, const char *key, int value)
{
    ups_debug(2, "hal_set_bool: %s => %s", key, value == 1 ? "true" : "false");
    // Exactly 1 means true; a flag of 2 would be published as false. Callers therefore reduce
    // their flags to 0 or 1 first, as status_commit does.
    dbus_bool_t wanted = value == 1;
    dbus_bool_t current;
    if (!read_property(key, libhal_device_get_property_bool, &current) || current != wanted) {
        libhal_changeset_set_property_bool(cs, key, wanted);
    }
}

char *hal_get_string(const char *key)
{
    ups_debug(2, "hal_get_string: %s", key);
    return read_string(key);
}

int hal_get_int(const char *key)
{
    ups_debug(2, "hal_get_int: %s", key);
    dbus_int32_t value;
    // A stored -1 looks the same as a missing property to the caller.
    return read_property(key, libhal_device_get_property_int, &value) ? value : -1;
}

// Sets the low level under both the charge_level and the reporting names, then derives a warning
// level for both. The hal_map row for this converter names only the first of these four
// properties.
void convert_charge_low(LibHalChangeSet *cs, const char *value)
{
    int low = decimal_int(value);
    hal_set_int(cs, "battery.charge_level.low", low);
    hal_set_int(cs, "battery.reporting.low", low);
    // Computed in long so that extreme values cannot overflow.
    long l = low;
    // Takes the point a third of the way from low to 100 and rounds it down to a multiple of ten.
    // For low 20 that is 20 + 80 / 3 = 46, giving 40; for low 30 it is 30 + 70 / 3 = 53, giving
    // 50.
    int warning = static_cast<int>(((l + (100 - l) / 3) / 10) * 10);
    hal_set_int(cs, "battery.charge_level.warning", warning);
    hal_set_int(cs, "battery.reporting.warning", warning);
}

// The result depends on ac_present at the moment of the call, so status tokens should be handled
// before the runtime. On mains power the reported value is ignored and 0 is published. As
// ac_present starts at 0, a runtime that arrives before the first status token is published as
// given.
void convert_runtime(LibHalChangeSet *cs, const char *value)
{
    if (ac_present) {
        hal_set_bool(cs, "battery.remaining_time.calculate_per_time", 1);
        hal_set_int(cs, "battery.remaining_time", 0);
    } else {
        hal_set_bool(cs, "battery.remaining_time.calculate_per_time", 0);
        hal_set_int(cs, "battery.remaining_time", decimal_int(value));
    }
}

void convert_battery_type(LibHalChangeSet *cs, const char *value)
{
    // A case-sensitive prefix test, so longer names beginning with "PbAc" match too. Other types
    // leave battery.technology alone; their text still reaches battery.reporting.technology
    // through the other battery.type row.
    if (strncmp(value, "PbAc", 4) == 0) {
        hal_set_string(cs, "battery.technology", "lead-acid");
    }
}

int dstate_setinfo(const char *var, const char *fmt, ...)
{
    char value[256];
    va_list va;
    va_start(va, fmt);
    // Text beyond 255 characters is cut to fit the buffer, and a formatting error publishes an
    // empty value.
    if (vsnprintf(value, sizeof value, fmt, va) < 0) {
        value[0] = '\0';
    }
    va_end(va);

    // One change set covers all rows of the variable, so its properties are committed together. A
    // variable without rows commits an empty set and still returns 1.
    LibHalChangeSet *cs = new_changeset();
    for (const hal_map_entry *row = find_tavo_info(var, NULL); row != NULL;
         row = find_tavo_info(var, row)) {
        ups_debug(2, "dstate_setinfo: %s => %s (%s)\n", var, row->hal_property, value);
        if (row->converter != NULL) {
            row->converter(cs, value);
            continue;
        }
        switch (row->kind) {
        case HAL_KIND_BOOL:
            hal_set_bool(cs, row->hal_property, 1);
            break;
        case HAL_KIND_STRING:
            hal_set_string(cs, row->hal_property, value);
            break;
        case HAL_KIND_INT:
            hal_set_int(cs, row->hal_property, decimal_int(value));
            break;
        }
    }
    commit_and_free(cs);
    return 1;
}

char *dstate_value(const char *var)
{
    const hal_map_entry *row = find_tavo_info(var, NULL);
    // Only the first row decides. battery.type therefore reads battery.reporting.technology, while
    // battery.charge gives NULL because its first row is an integer.
    if (row == NULL || row->kind != HAL_KIND_STRING) {
        return NULL;
    }
    return hal_get_string(row->hal_property);
}

void dstate_addcmd(const char *cmdname)
{
    ups_debug(2, "dstate_addcmd: %s\n", cmdname);
    // The 14 characters compared are the whole of "beeper.disable", so a longer command with that
    // beginning is accepted as well. Other commands add nothing to the introspection text.
    if (strncasecmp(cmdname, "beeper.disable", 14) != 0) {
        return;
    }
    if (dbus_methods_introspection == NULL) {
        ups_log(LOG_WARNING, "dstate_addcmd: no introspection text for %s", cmdname);
        return;
    }
    size_t used = strnlen(dbus_methods_introspection, DBUS_METHODS_INTROSPECTION_SIZE);
    size_t needed = sizeof dbus_setbeeper_introspection - 1;
    // needed leaves out the terminating NUL, hence the >=: a total of 1023 just fits the 1024-byte
    // buffer, while 1024 is refused.
    if (used + needed >= DBUS_METHODS_INTROSPECTION_SIZE) {
        ups_log(LOG_WARNING, "dstate_addcmd: no room left to describe %s", cmdname);
        return;
    }
    // The extra byte copies the NUL, which keeps the buffer a valid string for the next append.
    memcpy(dbus_methods_introspection + used, dbus_setbeeper_introspection, needed + 1);
}

// This and the empty functions below have no effect on HAL: stale data leaves the last published
// values in place, and alarm texts are dropped.
void dstate_mark_ok(void) {}
void dstate_mark_stale(void) {}
void dstate_release(void) {}
void status_begin(void) {}
void alarm_begin(void) {}
void alarm_add(const char *) {}
void alarm_finish(void) {}

// Records the power source for the next status_commit and for convert_runtime; nothing is sent to
// HAL here. The last recognised token wins, so OL followed by DISCHRG leaves ac_present at 0. An
// unknown token leaves the flag as it was.
void status_set(const char *token)
{
    ups_debug(2, "status_set: %s", token);
    if (strcmp(token, "OL") == 0 || strcmp(token, "CHRG") == 0) {
        ac_present = 1;
    } else if (strcmp(token, "OB") == 0 || strcmp(token, "DISCHRG") == 0) {
        ac_present = 0;
    } else {
        ups_debug(2, "status_set: dropping status %s (not managed)\n", token);
    }
}

void status_commit(void)
{
    ups_debug(2, "status_commit");
    LibHalChangeSet *cs = new_changeset();
    // These levels come from HAL, not from the change set just opened, so they are the last
    // committed ones. A level missing there enters the comparisons below as -1.
    int current = hal_get_int("battery.charge_level.current");
    int warning = hal_get_int("battery.charge_level.warning");
    int low = hal_get_int("battery.charge_level.low");
    hal_set_bool(cs, "ac_adaptor.present", ac_present ? 1 : 0);
    hal_set_bool(cs, "battery.rechargeable.is_discharging", ac_present == 0 ? 1 : 0);
    // A full battery keeps whatever charging state it last had.
    if (current != 100) {
        hal_set_bool(cs, "battery.rechargeable.is_charging", ac_present ? 1 : 0);
    }
    // Both limits are inclusive and low is tested first. With low 20 and warning 40, a charge of
    // 20 is critical, 21 to 40 is warning and 41 is ok.
    const char *state = current <= low ? "critical" : current <= warning ? "warning" : "ok";
    hal_set_string(cs, "battery.charge_level.capacity_state", state);
    commit_and_free(cs);
}

void hal_init_properties(void)
{
    LibHalChangeSet *cs = new_changeset();
    hal_set_string(cs, "battery.charge_level.unit", "percent");
    hal_set_string(cs, "battery.reporting.unit", "percent");
    hal_set_string(cs, "battery.alarm.unit", "percent");
    hal_set_bool(cs, "battery.is_rechargeable", 1);
    // The design and last-full capacities are 100 because the unit set above is percent.
    hal_set_int(cs, "battery.charge_level.design", 100);
    hal_set_int(cs, "battery.charge_level.last_full", 100);
    hal_set_int(cs, "battery.reporting.design", 100);
    hal_set_int(cs, "battery.reporting.last_full", 100);
    hal_set_string(cs, "battery.voltage.unit", "V");
    hal_set_bool(cs, "battery.present", 1);
    hal_set_bool(cs, "info.is_recalled", 0);
    // This is HAL's own battery.type. The UPS variable of the same name is mapped to the
    // technology properties, so dstate_setinfo does not overwrite it.
    hal_set_string(cs, "battery.type", "ups");

    const char *capabilities[] = {"battery", "ac_adaptor"};
    for (const char *capability : capabilities) {
        DBusError error;
        dbus_error_init(&error);
        // Capabilities bypass the change set and go to the daemon at once, ahead of the properties
        // queued above. A failure here is ignored and does not stop the rest.
        libhal_device_add_capability(halctx, udi, capability, &error);
        dbus_error_free(&error);
    }

    hal_set_int(cs, "battery.charge_level.granularity_1", 1);
    hal_set_int(cs, "battery.charge_level.granularity_2", 1);
    hal_set_int(cs, "battery.reporting.granularity_1", 1);
    hal_set_int(cs, "battery.reporting.granularity_2", 1);
    commit_and_free(cs);
}
