// Property values: read from and written to D-Bus variants and a{sv}
// dictionaries, and parsed from the command line.
#include <dbus/dbus.h>
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "hald_sim.h"

namespace hald_sim
{

namespace
{

// Only the three types HAL properties here have: s, i and b.
bool read_variant(DBusMessageIter *variant, value *out)
{
    // The iterator must already stand inside the variant, on its single value. For a type outside
    // the three handled here, nothing is written to out.
    switch (dbus_message_iter_get_arg_type(variant)) {
    case DBUS_TYPE_STRING: {
        const char *s;
        dbus_message_iter_get_basic(variant, &s);
        out->type = 's';
        out->s = s;
        return true;
    }
    case DBUS_TYPE_INT32:
        out->type = 'i';
        dbus_message_iter_get_basic(variant, &out->i);
        return true;
    case DBUS_TYPE_BOOLEAN: {
        // D-Bus booleans are read into a dbus_bool_t and stored in the same integer field as int32
        // values, normalised to 0 or 1, so the type letter tells the two apart.
        dbus_bool_t b;
        dbus_message_iter_get_basic(variant, &b);
        out->type = 'b';
        out->i = b ? 1 : 0;
        return true;
    }
    default:
        return false;
    }
}

} // namespace

bool append_variant(DBusMessageIter *iter, const value &v)
{
    DBusMessageIter variant;
    // A type letter other than 's' or 'i' is written as a boolean. The signature chosen here has
    // to agree with the basic type appended below.
    const char *sig = v.type == 's' ? "s" : v.type == 'i' ? "i" : "b";
    if (!dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, sig, &variant)) {
        return false;
    }
    bool ok;
    if (v.type == 's') {
        const char *s = v.s.c_str();
        ok = dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &s);
    } else if (v.type == 'i') {
        ok = dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &v.i);
    } else {
        dbus_bool_t b = v.i ? TRUE : FALSE;
        ok = dbus_message_iter_append_basic(&variant, DBUS_TYPE_BOOLEAN, &b);
    }
    // Closing comes first in the expression so that the container is closed even when the append
    // failed; swapping the operands would skip it.
    return dbus_message_iter_close_container(iter, &variant) && ok;
}

// The properties of a message whose one argument is a{sv}. False for another
// signature, or (with its key in bad_key) for a value of another type.
bool read_properties(DBusMessage *msg, std::vector<std::pair<std::string, value>> *out,
                     std::string *bad_key)
{
    DBusMessageIter args, dict;
    // The full signature check is what lets the loop below recurse into entries and variants
    // without testing each type. An empty dictionary passes and adds nothing to out.
    if (!dbus_message_has_signature(msg, "a{sv}") || !dbus_message_iter_init(msg, &args)) {
        return false;
    }
    dbus_message_iter_recurse(&args, &dict);
    while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
        DBusMessageIter entry, variant;
        dbus_message_iter_recurse(&dict, &entry);
        const char *key;
        dbus_message_iter_get_basic(&entry, &key);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &variant);
        value v;
        if (!read_variant(&variant, &v)) {
            *bad_key = key;
            return false;
        }
        // Entries are added in message order and duplicates are kept. If a later value is
        // rejected, the earlier ones stay in out.
        out->emplace_back(key, v);
        dbus_message_iter_next(&dict);
    }
    return true;
}

// "KEY=TYPE:VALUE" with the types string, int and bool.
bool parse_property(const std::string &text, std::string *key, value *v)
{
    size_t eq = text.find('=');
    // The colon is searched from the '=' on, so a key may contain colons and a value may contain
    // both characters: "a:b=string:x:y=z" gives key "a:b" and value "x:y=z".
    size_t colon = text.find(':', eq == std::string::npos ? 0 : eq);
    if (eq == std::string::npos || eq == 0 || colon == std::string::npos) {
        return false;
    }
    *key = text.substr(0, eq);
    std::string type = text.substr(eq + 1, colon - eq - 1);
    std::string data = text.substr(colon + 1);
    if (type == "string") {
        v->type = 's';
        v->s = data;
        return true;
    }
    if (type == "bool" && (data == "true" || data == "false")) {
        v->type = 'b';
        v->i = data == "true";
        return true;
    }
    if (type == "int") {
        char *end;
        errno = 0;
        long n = strtol(data.c_str(), &end, 0);
        // Base 0 accepts "0x10" as 16 and "010" as 8. Empty text needs its own test because strtol
        // reports no error for it, and the range test matters where long is wider than 32 bits:
        // 2147483648 is refused.
        if (data.empty() || *end != '\0' || errno != 0 || n < INT32_MIN || n > INT32_MAX) {
            return false;
        }
        v->type = 'i';
        v->i = static_cast<dbus_int32_t>(n);
        return true;
    }
    return false;
}

} // namespace hald_sim
