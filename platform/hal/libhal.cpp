/*
 * Opens a private D-Bus connection to the HAL daemon, makes blocking calls on its device objects
 * and batches property changes. Single calls go through call_device, which checks the input, sends
 * the message and hands back the reply; the caller takes what it needs from the reply and releases
 * it. Property changes are first collected in a linked list, which a commit turns into one
 * dictionary message. A change set can be built without a context, but sending needs one from
 * libhal_ctx_init_direct. A null DBusError is accepted, and the outcome then shows only in the
 * return value.
 */
#include "libhal.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

struct LibHalContext_s {
    DBusConnection *connection;
};

namespace
{

enum change_type { CHANGE_STRING, CHANGE_INT, CHANGE_BOOL };

// One pending property change, a node in a change set's list. The type decides which value field
// is read; the other two stay zero. The node owns key and str_value.
struct change {
    char *key;
    change_type type;
    char *str_value;
    dbus_int32_t int_value;
    dbus_bool_t bool_value;
    change *next;
};

const char ERROR_INVALID_ARGS[] = "org.freedesktop.DBus.Error.InvalidArgs";
const char ERROR_NO_MEMORY[] = "org.freedesktop.DBus.Error.NoMemory";
const char ERROR_DISCONNECTED[] = "org.freedesktop.DBus.Error.Disconnected";

// Keeps the first error: one that is already set is left alone. dbus_set_error_const stores the
// pointers without copying, so name and message must outlive the error, as string literals do.
void set_error(DBusError *error, const char *name, const char *message)
{
    if (error != NULL && !dbus_error_is_set(error)) {
        dbus_set_error_const(error, name, message);
    }
}

bool valid_text(const char *s)
{
    return s != NULL && dbus_validate_utf8(s, NULL);
}

// Calls a method of the device interface on the object named by udi. The
// variadic part is (type, pointer) pairs of string arguments ended by
// DBUS_TYPE_INVALID. Libdbus aborts on malformed paths and strings, so those
// are turned into an InvalidArgs error first.
DBusMessage *call_device(LibHalContext *ctx, const char *udi, const char *method, DBusError *error,
                         int first_type, ...)
{
    DBusError local;
    dbus_error_init(&local);
    // With a null error, local takes its place, so there is somewhere to report to. The
    // dbus_error_free at the end releases it and does nothing when the caller's own error was
    // used.
    if (error == NULL) {
        error = &local;
    }
    DBusMessage *reply = NULL;
    if (ctx == NULL || ctx->connection == NULL) {
        set_error(error, ERROR_DISCONNECTED, "No connection to the HAL daemon");
    } else if (udi == NULL || !dbus_validate_path(udi, NULL)) {
        set_error(error, ERROR_INVALID_ARGS, "Invalid device identifier");
    } else {
        bool ok = true;
        va_list va;
        va_start(va, first_type);
        // This first pass only checks the arguments. Each pair holds the address of a string
        // pointer, hence the extra dereference. For ClaimInterface the loop runs twice; for
        // AddonIsReady first_type is already DBUS_TYPE_INVALID and it does not run.
        for (int type = first_type; type != DBUS_TYPE_INVALID; type = va_arg(va, int)) {
            const char *const *arg = va_arg(va, const char *const *);
            if (type == DBUS_TYPE_STRING && !valid_text(*arg)) {
                ok = false;
            }
        }
        va_end(va);
        DBusMessage *msg = NULL;
        if (!ok) {
            set_error(error, ERROR_INVALID_ARGS, "Argument is not valid UTF-8 text");
        } else if ((msg = dbus_message_new_method_call(NULL, udi, LIBHAL_DEVICE_INTERFACE,
                                                       method)) == NULL) {
            set_error(error, ERROR_NO_MEMORY, "Out of memory");
        } else {
            // The checking pass used up the list, so it is started again before libdbus reads the
            // same pairs.
            va_start(va, first_type);
            ok = dbus_message_append_args_valist(msg, first_type, va);
            va_end(va);
            if (!ok) {
                set_error(error, ERROR_NO_MEMORY, "Out of memory");
            } else {
                // Blocks until a reply comes or the default timeout, chosen by -1, runs out. An
                // error reply also comes back as null with error filled in, so a non-null reply
                // means the call succeeded.
                reply = dbus_connection_send_with_reply_and_block(ctx->connection, msg, -1, error);
            }
            dbus_message_unref(msg);
        }
    }
    dbus_error_free(&local);
    return reply;
}

// Reads the single argument of a reply; false (with the error set) when
// the reply has another signature.
bool reply_arg(DBusMessage *reply, int type, void *value, DBusError *error)
{
    DBusError local;
    dbus_error_init(&local);
    // A string result points into the reply and is valid only while the reply is held; integers
    // and booleans are copied out.
    bool ok = dbus_message_get_args(reply, error ? error : &local, type, value, DBUS_TYPE_INVALID);
    dbus_error_free(&local);
    return ok;
}

// reply_arg on the reply of call_device, which is then released; false when
// there was no reply.
bool take_reply_arg(DBusMessage *reply, int type, void *value, DBusError *error)
{
    if (reply == NULL) {
        return false;
    }
    // Since the reply is released right after reading, this suits integers and booleans only.
    // libhal_device_get_property_string handles its reply itself for that reason.
    bool ok = reply_arg(reply, type, value, error);
    dbus_message_unref(reply);
    return ok;
}

} // namespace

// Changes for one device, in the order they were added. head and tail are both null while the set
// is empty; otherwise tail is the last node. The set owns udi and the nodes.
struct LibHalChangeSet_s {
    char *udi;
    change *head;
    change *tail;
};

namespace
{

// Appends an empty change for the key; none when the key is not UTF-8 text
// or memory runs out.
change *add_change(LibHalChangeSet *cs, const char *key, change_type type)
{
    if (cs == NULL || !valid_text(key)) {
        return NULL;
    }
    // Zeroed memory gives a null next, which ends the list, and a null str_value, which free
    // accepts for integer and boolean changes.
    change *c = static_cast<change *>(calloc(1, sizeof *c));
    if (c == NULL) {
        return NULL;
    }
    c->key = strdup(key);
    if (c->key == NULL) {
        free(c);
        return NULL;
    }
    c->type = type;
    // Linking comes last, so a failed allocation leaves the set as it was. Keys are not compared
    // with earlier ones: setting one key twice gives two nodes, and both are sent.
    if (cs->tail == NULL) {
        cs->head = c;
    } else {
        cs->tail->next = c;
    }
    cs->tail = c;
    return c;
}

// Adds one entry to the open dictionary: the key, then a variant whose signature follows the type,
// such as "i" for an integer change.
bool append_variant(DBusMessageIter *dict, const change *c)
{
    DBusMessageIter entry, variant;
    const char *sig = c->type == CHANGE_STRING ? DBUS_TYPE_STRING_AS_STRING
                      : c->type == CHANGE_INT  ? DBUS_TYPE_INT32_AS_STRING
                                               : DBUS_TYPE_BOOLEAN_AS_STRING;
    if (!dbus_message_iter_open_container(dict, DBUS_TYPE_DICT_ENTRY, NULL, &entry)) {
        return false;
    }
    // libdbus takes the address of the value, so a string is passed as the address of its char
    // pointer. The variant is opened only once the key is in.
    bool ok = dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &c->key) &&
              dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, sig, &variant);
    if (ok) {
        switch (c->type) {
        case CHANGE_STRING:
            ok = dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &c->str_value);
            break;
        case CHANGE_INT:
            ok = dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &c->int_value);
            break;
        case CHANGE_BOOL:
            ok = dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &c->bool_value);
            break;
        }
        // The close call stands before "&& ok" so that it runs even after a failed append; the
        // other order would leave the container open. The entry below is closed the same way.
        ok = dbus_message_iter_close_container(&entry, &variant) && ok;
    }
    return dbus_message_iter_close_container(dict, &entry) && ok;
}

} // namespace

LibHalContext *libhal_ctx_init_direct(DBusError *error)
{
    const char *address = getenv(LIBHAL_DIRECT_ADDR_ENV);
    if (address == NULL || *address == '\0') {
        set_error(error, "org.freedesktop.Hal.NoDirectAddress",
                  "HALD_DIRECT_ADDR is not set: not started by the HAL daemon");
        return NULL;
    }
    DBusError local;
    dbus_error_init(&local);
    // A private connection is not shared with other libdbus users in the process, so its owner
    // must close it before dropping the last reference.
    DBusConnection *connection = dbus_connection_open_private(address, error ? error : &local);
    dbus_error_free(&local);
    if (connection == NULL) {
        return NULL;
    }
    LibHalContext *ctx = static_cast<LibHalContext *>(calloc(1, sizeof *ctx));
    if (ctx == NULL) {
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        set_error(error, ERROR_NO_MEMORY, "Out of memory");
        return NULL;
    }
    // With this off, libdbus does not end the process when the daemon goes away.
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    ctx->connection = connection;
    return ctx;
}

// The pointer is borrowed: no reference is added, and libhal_ctx_free closes the connection.
DBusConnection *libhal_ctx_get_dbus_connection(LibHalContext *ctx)
{
    return ctx ? ctx->connection : NULL;
}

dbus_bool_t libhal_ctx_free(LibHalContext *ctx)
{
    if (ctx == NULL) {
        return FALSE;
    }
    if (ctx->connection != NULL) {
        dbus_connection_close(ctx->connection);
        dbus_connection_unref(ctx->connection);
    }
    free(ctx);
    return TRUE;
}

// Copies udi but checks it only for null; its syntax as an object path is checked at commit.
LibHalChangeSet *libhal_device_new_changeset(const char *udi)
{
    if (udi == NULL) {
        return NULL;
    }
    LibHalChangeSet *cs = static_cast<LibHalChangeSet *>(calloc(1, sizeof *cs));
    if (cs == NULL) {
        return NULL;
    }
    cs->udi = strdup(udi);
    if (cs->udi == NULL) {
        free(cs);
        return NULL;
    }
    return cs;
}

dbus_bool_t libhal_changeset_set_property_string(LibHalChangeSet *changeset, const char *key,
                                                 const char *value)
{
    if (!valid_text(value)) {
        return FALSE;
    }
    // Copied before the node is added, because add_change links the node at once and a copy
    // failing after that would leave a string change without text in the set.
    char *copy = strdup(value);
    if (copy == NULL) {
        return FALSE;
    }
    change *c = add_change(changeset, key, CHANGE_STRING);
    if (c == NULL) {
        free(copy);
        return FALSE;
    }
    c->str_value = copy;
    return TRUE;
}

dbus_bool_t libhal_changeset_set_property_int(LibHalChangeSet *changeset, const char *key,
                                              dbus_int32_t value)
{
    change *c = add_change(changeset, key, CHANGE_INT);
    if (c == NULL) {
        return FALSE;
    }
    c->int_value = value;
    return TRUE;
}

dbus_bool_t libhal_changeset_set_property_bool(LibHalChangeSet *changeset, const char *key,
                                               dbus_bool_t value)
{
    change *c = add_change(changeset, key, CHANGE_BOOL);
    if (c == NULL) {
        return FALSE;
    }
    // D-Bus booleans may only be 0 or 1, so other non-zero values are folded: 5 is stored as 1.
    c->bool_value = value ? TRUE : FALSE;
    return TRUE;
}

// Builds its own message because the argument is a dictionary, while call_device checks and sends
// plain strings. The set is neither altered nor freed, whatever the result, so it can be committed
// again and the caller must still free it.
dbus_bool_t libhal_device_commit_changeset(LibHalContext *ctx, LibHalChangeSet *changeset,
                                           DBusError *error)
{
    if (changeset == NULL) {
        set_error(error, ERROR_INVALID_ARGS, "No change set");
        return FALSE;
    }
    if (ctx == NULL || ctx->connection == NULL) {
        set_error(error, ERROR_DISCONNECTED, "No connection to the HAL daemon");
        return FALSE;
    }
    if (!dbus_validate_path(changeset->udi, NULL)) {
        set_error(error, ERROR_INVALID_ARGS, "Invalid device identifier");
        return FALSE;
    }
    DBusMessage *msg = dbus_message_new_method_call(NULL, changeset->udi, LIBHAL_DEVICE_INTERFACE,
                                                    "SetMultipleProperties");
    if (msg == NULL) {
        set_error(error, ERROR_NO_MEMORY, "Out of memory");
        return FALSE;
    }
    DBusMessageIter args, dict;
    dbus_message_iter_init_append(msg, &args);
    // The signature given here is that of one element, {sv}; the whole argument becomes a{sv}.
    bool ok = dbus_message_iter_open_container(
        &args, DBUS_TYPE_ARRAY,
        DBUS_DICT_ENTRY_BEGIN_CHAR_AS_STRING DBUS_TYPE_STRING_AS_STRING DBUS_TYPE_VARIANT_AS_STRING
            DBUS_DICT_ENTRY_END_CHAR_AS_STRING,
        &dict);
    if (ok) {
        // Stops at the first failed append; the partial message is then dropped without being
        // sent.
        for (const change *c = changeset->head; c != NULL && ok; c = c->next) {
            ok = append_variant(&dict, c);
        }
        ok = dbus_message_iter_close_container(&args, &dict) && ok;
    }
    dbus_bool_t result = FALSE;
    if (!ok) {
        set_error(error, ERROR_NO_MEMORY, "Out of memory");
    } else {
        DBusError local;
        dbus_error_init(&local);
        DBusMessage *reply = dbus_connection_send_with_reply_and_block(ctx->connection, msg, -1,
                                                                       error ? error : &local);
        dbus_error_free(&local);
        if (reply != NULL) {
            result = TRUE;
            dbus_message_unref(reply);
        }
    }
    dbus_message_unref(msg);
    return result;
}

void libhal_device_free_changeset(LibHalChangeSet *changeset)
{
    if (changeset == NULL) {
        return;
    }
    change *c = changeset->head;
    while (c != NULL) {
        // Saved first, because c->next cannot be read once c is freed.
        change *next = c->next;
        free(c->key);
        free(c->str_value);
        free(c);
        c = next;
    }
    free(changeset->udi);
    free(changeset);
}

// FALSE means either that the daemon said no or that the call failed; error tells them apart.
// exists is read only after take_reply_arg has filled it.
dbus_bool_t libhal_device_property_exists(LibHalContext *ctx, const char *udi, const char *key,
                                          DBusError *error)
{
    dbus_bool_t exists;
    DBusMessage *reply =
        call_device(ctx, udi, "PropertyExists", error, DBUS_TYPE_STRING, &key, DBUS_TYPE_INVALID);
    return take_reply_arg(reply, DBUS_TYPE_BOOLEAN, &exists, error) ? exists : FALSE;
}

char *libhal_device_get_property_string(LibHalContext *ctx, const char *udi, const char *key,
                                        DBusError *error)
{
    DBusMessage *reply = call_device(ctx, udi, "GetPropertyString", error, DBUS_TYPE_STRING, &key,
                                     DBUS_TYPE_INVALID);
    char *result = NULL;
    if (reply != NULL) {
        const char *value = NULL;
        if (reply_arg(reply, DBUS_TYPE_STRING, &value, error)) {
            // value points into the reply, so it is copied before the reply is released.
            result = strdup(value);
            if (result == NULL) {
                set_error(error, ERROR_NO_MEMORY, "Out of memory");
            }
        }
        dbus_message_unref(reply);
    }
    return result;
}

// Returns -1 on failure. A property that holds -1 gives the same result, so the caller must look
// at error.
dbus_int32_t libhal_device_get_property_int(LibHalContext *ctx, const char *udi, const char *key,
                                            DBusError *error)
{
    dbus_int32_t value;
    DBusMessage *reply = call_device(ctx, udi, "GetPropertyInteger", error, DBUS_TYPE_STRING, &key,
                                     DBUS_TYPE_INVALID);
    return take_reply_arg(reply, DBUS_TYPE_INT32, &value, error) ? value : -1;
}

dbus_bool_t libhal_device_get_property_bool(LibHalContext *ctx, const char *udi, const char *key,
                                            DBusError *error)
{
    dbus_bool_t value;
    DBusMessage *reply = call_device(ctx, udi, "GetPropertyBoolean", error, DBUS_TYPE_STRING, &key,
                                     DBUS_TYPE_INVALID);
    return take_reply_arg(reply, DBUS_TYPE_BOOLEAN, &value, error) ? value : FALSE;
}

void libhal_free_string(char *str)
{
    free(str);
}

// Any reply counts as success; its content is not read.
dbus_bool_t libhal_device_add_capability(LibHalContext *ctx, const char *udi,
                                         const char *capability, DBusError *error)
{
    DBusMessage *reply = call_device(ctx, udi, "AddCapability", error, DBUS_TYPE_STRING,
                                     &capability, DBUS_TYPE_INVALID);
    if (reply == NULL) {
        return FALSE;
    }
    dbus_message_unref(reply);
    return TRUE;
}

// FALSE can come without an error set: the call went through and the daemon answered false.
dbus_bool_t libhal_device_claim_interface(LibHalContext *ctx, const char *udi,
                                          const char *interface_name, const char *introspection_xml,
                                          DBusError *error)
{
    dbus_bool_t claimed;
    DBusMessage *reply =
        call_device(ctx, udi, "ClaimInterface", error, DBUS_TYPE_STRING, &interface_name,
                    DBUS_TYPE_STRING, &introspection_xml, DBUS_TYPE_INVALID);
    return take_reply_arg(reply, DBUS_TYPE_BOOLEAN, &claimed, error) ? claimed : FALSE;
}

dbus_bool_t libhal_device_addon_is_ready(LibHalContext *ctx, const char *udi, DBusError *error)
{
    dbus_bool_t ready;
    DBusMessage *reply = call_device(ctx, udi, "AddonIsReady", error, DBUS_TYPE_INVALID);
    return take_reply_arg(reply, DBUS_TYPE_BOOLEAN, &ready, error) ? ready : FALSE;
}
