// Client library of the hardware abstraction layer daemon: the direct
// (peer-to-peer) daemon context, property change sets and queries,
// capabilities, interface claims and the addon-ready call.
#ifndef LIBHAL_H
#define LIBHAL_H

#include <dbus/dbus.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LIBHAL_EXPORT __attribute__((visibility("default")))

// Environment variable through which the daemon hands an addon the address
// of its private D-Bus server.
#define LIBHAL_DIRECT_ADDR_ENV "HALD_DIRECT_ADDR"
#define LIBHAL_DEVICE_INTERFACE "org.freedesktop.Hal.Device"

typedef struct LibHalContext_s LibHalContext;
typedef struct LibHalChangeSet_s LibHalChangeSet;

// Opens a private connection to the address in HALD_DIRECT_ADDR. Returns
// none (and sets the error when one is given) when that fails.
LIBHAL_EXPORT LibHalContext *libhal_ctx_init_direct(DBusError *error);
LIBHAL_EXPORT DBusConnection *libhal_ctx_get_dbus_connection(LibHalContext *ctx);
// Closes the direct connection and frees the context.
LIBHAL_EXPORT dbus_bool_t libhal_ctx_free(LibHalContext *ctx);

LIBHAL_EXPORT LibHalChangeSet *libhal_device_new_changeset(const char *udi);
LIBHAL_EXPORT dbus_bool_t libhal_changeset_set_property_string(LibHalChangeSet *changeset,
                                                               const char *key, const char *value);
LIBHAL_EXPORT dbus_bool_t libhal_changeset_set_property_int(LibHalChangeSet *changeset,
                                                            const char *key, dbus_int32_t value);
LIBHAL_EXPORT dbus_bool_t libhal_changeset_set_property_bool(LibHalChangeSet *changeset,
                                                             const char *key, dbus_bool_t value);
// Sends every property of the change set in one SetMultipleProperties call.
// An empty change set is still sent.
LIBHAL_EXPORT dbus_bool_t libhal_device_commit_changeset(LibHalContext *ctx,
                                                         LibHalChangeSet *changeset,
                                                         DBusError *error);
LIBHAL_EXPORT void libhal_device_free_changeset(LibHalChangeSet *changeset);

LIBHAL_EXPORT dbus_bool_t libhal_device_property_exists(LibHalContext *ctx, const char *udi,
                                                        const char *key, DBusError *error);
// The returned text is released with libhal_free_string.
LIBHAL_EXPORT char *libhal_device_get_property_string(LibHalContext *ctx, const char *udi,
                                                      const char *key, DBusError *error);
LIBHAL_EXPORT dbus_int32_t libhal_device_get_property_int(LibHalContext *ctx, const char *udi,
                                                          const char *key, DBusError *error);
LIBHAL_EXPORT dbus_bool_t libhal_device_get_property_bool(LibHalContext *ctx, const char *udi,
                                                          const char *key, DBusError *error);
LIBHAL_EXPORT void libhal_free_string(char *str);

LIBHAL_EXPORT dbus_bool_t libhal_device_add_capability(LibHalContext *ctx, const char *udi,
                                                       const char *capability, DBusError *error);
LIBHAL_EXPORT dbus_bool_t libhal_device_claim_interface(LibHalContext *ctx, const char *udi,
                                                        const char *interface_name,
                                                        const char *introspection_xml,
                                                        DBusError *error);
LIBHAL_EXPORT dbus_bool_t libhal_device_addon_is_ready(LibHalContext *ctx, const char *udi,
                                                       DBusError *error);

#ifdef __cplusplus
}
#endif

#endif
