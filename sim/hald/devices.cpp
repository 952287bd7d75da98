// The methods of org.freedesktop.Hal.Device: properties, capabilities,
// claimed interfaces and the addon's readiness, on a device created at first
// use.
#include <dbus/dbus.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "hald_sim.h"

namespace hald_sim
{

namespace
{

// The committed change set of SetMultipleProperties: all or nothing.
DBusHandlerResult set_multiple(DBusConnection *conn, DBusMessage *msg, device &dev,
                               const std::string &udi)
{
    // Changes are collected here first; the device is not touched until the whole message has been
    // read.
    std::vector<std::pair<std::string, value>> changes;
    std::string bad_key;
    if (!read_properties(msg, &changes, &bad_key)) {
        // An empty bad_key means the message does not have the expected shape; otherwise it names
        // the property whose value cannot be stored.
        return reply_error(conn, msg, ERR_INVALID_ARGS,
                           bad_key.empty() ? std::string("Expected a{sv}")
                                           : "Unsupported value type for " + bad_key);
    }
    // Validated first, so a rejected set changes nothing.
    std::string line = "commit " + udi;
    // Applied in list order, so if a key occurs twice the later value stays, while the journal
    // line shows both.
    for (auto &[key, v] : changes) {
        dev.properties[key] = v;
        line += " " + describe(key, v);
    }
    // The set makes one journal line however many properties it holds, which tells it apart from a
    // run of single "set" lines. An empty set still leaves a bare "commit" with the device's name.
    record(line);
    return reply_value(conn, msg, DBUS_TYPE_INVALID, nullptr);
}

// SetPropertyString, SetPropertyInteger and SetPropertyBoolean.
DBusHandlerResult set_one(DBusConnection *conn, DBusMessage *msg, device &dev,
                          const std::string &udi, int type)
{
    DBusError error;
    dbus_error_init(&error);
    // libdbus points key into the message instead of copying it, so it is valid only while msg is;
    // the property map makes its own copy.
    const char *key;
    value v;
    bool ok;
    if (type == DBUS_TYPE_STRING) {
        const char *s;
        ok = dbus_message_get_args(msg, &error, DBUS_TYPE_STRING, &key, DBUS_TYPE_STRING, &s,
                                   DBUS_TYPE_INVALID);
        if (ok) {
            v.type = 's';
            // Copies the text, because s points into the message and the property has to outlive
            // it.
            v.s = s;
        }
    } else if (type == DBUS_TYPE_INT32) {
        // libdbus writes the argument straight into v.i, so that field has to remain a 32-bit
        // integer.
        v.type = 'i';
        ok = dbus_message_get_args(msg, &error, DBUS_TYPE_STRING, &key, DBUS_TYPE_INT32, &v.i,
                                   DBUS_TYPE_INVALID);
    } else {
        // Read into a dbus_bool_t of its own and then stored as 0 or 1 in the field that integers
        // use; only the type letter tells the two apart afterwards.
        dbus_bool_t b = FALSE;
        ok = dbus_message_get_args(msg, &error, DBUS_TYPE_STRING, &key, DBUS_TYPE_BOOLEAN, &b,
                                   DBUS_TYPE_INVALID);
        v.type = 'b';
        v.i = b ? 1 : 0;
    }
    // Arguments of the wrong number or type end here, before the property or the journal is
    // changed.
    if (!ok) {
        return reply_invalid_args(conn, msg, &error);
    }
    // Replaces the type along with the value: after SetPropertyInteger on a string property,
    // GetPropertyString answers with a type mismatch.
    dev.properties[key] = v;
    record("set " + udi + " " + describe(key, v));
    return reply_value(conn, msg, DBUS_TYPE_INVALID, nullptr);
}

} // namespace

// The device methods, the scripting interface and every interface claimed
// on the device.
std::string introspection(const device &dev)
{
    // This text is separate from the dispatch in device_method, so a method added, removed or
    // given other arguments there has to be changed here by hand as well.
    std::string xml =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
        "<node>\n"
        "  <interface name=\"org.freedesktop.Hal.Device\">\n"
        "    <method name=\"PropertyExists\"><arg name=\"key\" direction=\"in\" type=\"s\"/>"
        "<arg direction=\"out\" type=\"b\"/></method>\n"
        "    <method name=\"GetPropertyString\"><arg name=\"key\" direction=\"in\" type=\"s\"/>"
        "<arg direction=\"out\" type=\"s\"/></method>\n"
        "    <method name=\"GetPropertyInteger\"><arg name=\"key\" direction=\"in\" type=\"s\"/>"
        "<arg direction=\"out\" type=\"i\"/></method>\n"
        "    <method name=\"GetPropertyBoolean\"><arg name=\"key\" direction=\"in\" type=\"s\"/>"
        "<arg direction=\"out\" type=\"b\"/></method>\n"
        "    <method name=\"GetAllProperties\"><arg direction=\"out\" type=\"a{sv}\"/></method>\n"
        "    <method name=\"SetPropertyString\"><arg name=\"key\" direction=\"in\" type=\"s\"/>"
        "<arg name=\"value\" direction=\"in\" type=\"s\"/></method>\n"
        "    <method name=\"SetPropertyInteger\"><arg name=\"key\" direction=\"in\" type=\"s\"/>"
        "<arg name=\"value\" direction=\"in\" type=\"i\"/></method>\n"
        "    <method name=\"SetPropertyBoolean\"><arg name=\"key\" direction=\"in\" type=\"s\"/>"
        "<arg name=\"value\" direction=\"in\" type=\"b\"/></method>\n"
        "    <method name=\"RemoveProperty\"><arg name=\"key\" direction=\"in\" type=\"s\"/>"
        "</method>\n"
        "    <method name=\"SetMultipleProperties\"><arg name=\"properties\" direction=\"in\" "
        "type=\"a{sv}\"/></method>\n"
        "    <method name=\"AddCapability\"><arg name=\"capability\" direction=\"in\" "
        "type=\"s\"/></method>\n"
        "    <method name=\"QueryCapability\"><arg name=\"capability\" direction=\"in\" "
        "type=\"s\"/><arg direction=\"out\" type=\"b\"/></method>\n"
        "    <method name=\"ClaimInterface\"><arg name=\"name\" direction=\"in\" type=\"s\"/>"
        "<arg name=\"introspection_xml\" direction=\"in\" type=\"s\"/>"
        "<arg direction=\"out\" type=\"b\"/></method>\n"
        "    <method name=\"AddonIsReady\"><arg direction=\"out\" type=\"b\"/></method>\n"
        "  </interface>\n"
        "  <interface name=\"org.freedesktop.Hal.Sim\">\n"
        "    <method name=\"GetJournal\"><arg direction=\"out\" type=\"as\"/></method>\n"
        "    <method name=\"ClearJournal\"/>\n"
        "    <method name=\"FailMethod\"><arg name=\"method\" direction=\"in\" type=\"s\"/>"
        "<arg name=\"error_name\" direction=\"in\" type=\"s\"/></method>\n"
        "    <method name=\"ListDevices\"><arg direction=\"out\" type=\"as\"/></method>\n"
        "    <method name=\"SendToAddon\"><arg name=\"udi\" direction=\"in\" type=\"s\"/>"
        "<arg name=\"kind\" direction=\"in\" type=\"s\"/>"
        "<arg name=\"interface\" direction=\"in\" type=\"s\"/>"
        "<arg name=\"member\" direction=\"in\" type=\"s\"/></method>\n"
        "  </interface>\n";
    // The claimant's XML is inserted as it was given, inside an interface element made here. It
    // should therefore hold the methods and signals alone, without an interface element of its
    // own.
    for (const auto &[name, c] : dev.claims) {
        xml += "  <interface name=\"" + name + "\">\n" + c.xml + "  </interface>\n";
    }
    return xml + "</node>\n";
}

// A scripted failure (--fail, FailMethod) answers before the method runs.
DBusHandlerResult device_method(DBusConnection *conn, DBusMessage *msg, const std::string &udi,
                                const char *member)
{
    // Looked up by method name alone, so a scripted failure applies to every device. It returns
    // before the device is looked up, and so neither creates one nor adds a journal line here.
    auto failure = sim.failures.find(member);
    if (failure != sim.failures.end()) {
        return reply_error(conn, msg, failure->second.c_str(),
                           std::string("Scripted failure of ") + member);
    }
    // Indexing creates the entry when it is absent, so even a query or an unknown method leaves an
    // empty device behind for a new UDI.
    device &dev = sim.devices[udi];
    // Methods whose arguments are not exactly one string must be handled before the shared parsing
    // further down, which would reject their messages.
    if (strcmp(member, "SetMultipleProperties") == 0) {
        return set_multiple(conn, msg, dev, udi);
    }
    if (strcmp(member, "SetPropertyString") == 0) {
        return set_one(conn, msg, dev, udi, DBUS_TYPE_STRING);
    }
    if (strcmp(member, "SetPropertyInteger") == 0) {
        return set_one(conn, msg, dev, udi, DBUS_TYPE_INT32);
    }
    if (strcmp(member, "SetPropertyBoolean") == 0) {
        return set_one(conn, msg, dev, udi, DBUS_TYPE_BOOLEAN);
    }
    if (strcmp(member, "GetAllProperties") == 0) {
        DBusMessage *reply = dbus_message_new_method_return(msg);
        // Tells libdbus that memory ran out, so that it can try the message again later.
        if (reply == nullptr) {
            return DBUS_HANDLER_RESULT_NEED_MEMORY;
        }
        DBusMessageIter args, dict, entry;
        dbus_message_iter_init_append(reply, &args);
        // The element signature is required here so that a device without properties still yields
        // a correctly typed empty array. Containers are closed in the reverse of the order they
        // were opened.
        dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
        for (const auto &[key, v] : dev.properties) {
            // libdbus takes the address of a string pointer, not the string itself, hence the
            // local variable.
            const char *k = key.c_str();
            dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
            dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &k);
            append_variant(&entry, v);
            dbus_message_iter_close_container(&dict, &entry);
        }
        dbus_message_iter_close_container(&args, &dict);
        return send_and_release(conn, reply);
    }
    if (strcmp(member, "AddonIsReady") == 0) {
        // Remembers the calling connection as the device's addon; a later call from another
        // connection takes its place.
        dev.ready = true;
        dev.addon = conn;
        record("ready " + udi);
        dbus_bool_t yes = TRUE;
        return reply_value(conn, msg, DBUS_TYPE_BOOLEAN, &yes);
    }
    if (strcmp(member, "ClaimInterface") == 0) {
        DBusError error;
        dbus_error_init(&error);
        const char *name, *xml;
        if (!dbus_message_get_args(msg, &error, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &xml,
                                   DBUS_TYPE_INVALID)) {
            return reply_invalid_args(conn, msg, &error);
        }
        // An interface name needs at least two parts joined by a dot, so "Foo" is refused and
        // "org.example.Foo" accepted.
        if (!dbus_validate_interface(name, nullptr)) {
            return reply_error(conn, msg, ERR_INVALID_ARGS, "Not an interface name");
        }
        // A claim belongs to the connection that made it. The owner may claim the same name again,
        // which replaces the XML; any other connection gets an error and the first claim stays.
        auto it = dev.claims.find(name);
        if (it != dev.claims.end() && it->second.owner != conn) {
            return reply_error(conn, msg, ERR_INTERFACE_CLAIMED,
                               std::string("Interface ") + name + " is already claimed");
        }
        dev.claims[name] = claim{conn, xml};
        record("claim " + udi + " " + name + " " + quoted(xml));
        dbus_bool_t yes = TRUE;
        return reply_value(conn, msg, DBUS_TYPE_BOOLEAN, &yes);
    }

    // The remaining methods take one string argument.
    DBusError error;
    dbus_error_init(&error);
    const char *arg;
    if (!dbus_message_get_args(msg, &error, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID)) {
        // Copied before dbus_error_free releases the message text.
        std::string text = error.message;
        dbus_error_free(&error);
        // Unknown methods reach this point too, so the name decides the error: a known method was
        // called with wrong arguments, anything else does not exist. The 11 characters compared
        // are "GetProperty", which covers the three typed getters at once.
        if (strcmp(member, "PropertyExists") == 0 || strncmp(member, "GetProperty", 11) == 0 ||
            strcmp(member, "AddCapability") == 0 || strcmp(member, "QueryCapability") == 0 ||
            strcmp(member, "RemoveProperty") == 0) {
            return reply_error(conn, msg, ERR_INVALID_ARGS, text);
        }
        return reply_error(conn, msg, ERR_UNKNOWN_METHOD,
                           std::string("No method ") + member + " in " + DEVICE_IFACE);
    }
    if (strcmp(member, "AddCapability") == 0) {
        // Adding a capability again is not an error, and the repeated call is journalled as well.
        dev.capabilities.insert(arg);
        record("capability " + udi + " " + arg);
        return reply_value(conn, msg, DBUS_TYPE_INVALID, nullptr);
    }
    if (strcmp(member, "QueryCapability") == 0) {
        dbus_bool_t has = dev.capabilities.count(arg) ? TRUE : FALSE;
        return reply_value(conn, msg, DBUS_TYPE_BOOLEAN, &has);
    }
    // One lookup serves all the property methods below; prop may be dereferenced only once exists
    // is known to be true.
    auto prop = dev.properties.find(arg);
    bool exists = prop != dev.properties.end();
    // A missing property is an ordinary answer here, false, whereas removing or reading one is an
    // error.
    if (strcmp(member, "PropertyExists") == 0) {
        dbus_bool_t b = exists ? TRUE : FALSE;
        return reply_value(conn, msg, DBUS_TYPE_BOOLEAN, &b);
    }
    if (strcmp(member, "RemoveProperty") == 0) {
        if (!exists) {
            return reply_error(conn, msg, ERR_NO_SUCH_PROPERTY, std::string("No property ") + arg);
        }
        // Erasing invalidates prop, so it must not be used after this line.
        dev.properties.erase(prop);
        record("remove " + udi + " " + arg);
        return reply_value(conn, msg, DBUS_TYPE_INVALID, nullptr);
    }
    // Turns the getter's name into the type letter stored with a value, for example
    // GetPropertyInteger into 'i'. Zero marks a name that is none of the three.
    char wanted = strcmp(member, "GetPropertyString") == 0    ? 's'
                  : strcmp(member, "GetPropertyInteger") == 0 ? 'i'
                  : strcmp(member, "GetPropertyBoolean") == 0 ? 'b'
                                                              : 0;
    // Tested before exists, so an unknown method called with a string is reported as such and not
    // as a missing property.
    if (wanted == 0) {
        return reply_error(conn, msg, ERR_UNKNOWN_METHOD,
                           std::string("No method ") + member + " in " + DEVICE_IFACE);
    }
    if (!exists) {
        return reply_error(conn, msg, ERR_NO_SUCH_PROPERTY, std::string("No property ") + arg);
    }
    // Values are not converted. A boolean is kept in the integer field, yet reading it with
    // GetPropertyInteger is still refused because its letter is 'b'.
    if (prop->second.type != wanted) {
        return reply_error(conn, msg, ERR_TYPE_MISMATCH,
                           std::string("Property ") + arg + " has another type");
    }
    if (wanted == 's') {
        // Points into the stored property, and the reply takes the address of this pointer, as
        // libdbus does for strings.
        const char *s = prop->second.s.c_str();
        return reply_value(conn, msg, DBUS_TYPE_STRING, &s);
    }
    if (wanted == 'i') {
        return reply_value(conn, msg, DBUS_TYPE_INT32, &prop->second.i);
    }
    // Reduced to TRUE or FALSE because D-Bus allows no other boolean values, and copied into the
    // type that libdbus reads.
    dbus_bool_t b = prop->second.i ? TRUE : FALSE;
    return reply_value(conn, msg, DBUS_TYPE_BOOLEAN, &b);
}

} // namespace hald_sim
