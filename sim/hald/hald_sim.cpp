// hald-sim: a stand-in for the HAL daemon. It serves device objects with
// properties over a private D-Bus server, starts one addon the way the
// daemon does, forwards calls of interfaces the addon claimed, and keeps a
// journal of what clients committed.
#include <dbus/dbus-glib-lowlevel.h>
#include <dbus/dbus.h>
#include <errno.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{

// These names travel in messages, so a changed spelling changes what callers must send or compare.
// The ones under org.freedesktop.DBus.Error are the standard D-Bus error names.
const char DEVICE_IFACE[] = "org.freedesktop.Hal.Device";
const char SIM_IFACE[] = "org.freedesktop.Hal.Sim";
const char ERR_NO_SUCH_PROPERTY[] = "org.freedesktop.Hal.NoSuchProperty";
const char ERR_TYPE_MISMATCH[] = "org.freedesktop.Hal.TypeMismatch";
const char ERR_INTERFACE_CLAIMED[] = "org.freedesktop.Hal.Device.InterfaceAlreadyClaimed";
const char ERR_INVALID_ARGS[] = "org.freedesktop.DBus.Error.InvalidArgs";
const char ERR_UNKNOWN_METHOD[] = "org.freedesktop.DBus.Error.UnknownMethod";
const char ERR_NO_MEMORY[] = "org.freedesktop.DBus.Error.NoMemory";

const char USAGE[] = "Usage: hald-sim [--address ADDRESS] [--address-file FILE] [--journal FILE]\n"
                     "                [--fail METHOD[=ERROR]]... [--exit-with-addon]\n"
                     "                [--term-grace SECONDS]\n"
                     "                [--udi UDI [--property KEY=TYPE:VALUE]...\n"
                     "                 [--addon-dir DIR | --exec PROGRAM [ARGS...]]]\n"
                     "       hald-sim --list ADDRESS [UDI] [--monitor]\n";

// One property value. A string lives in s; an int, or a bool as 0 or 1, lives in i. The member not
// in use keeps its default, which same() relies on because it compares both. The type has no
// default, so whoever fills a value must set it.
struct value {
    char type; // 's', 'i' or 'b'
    std::string s;
    dbus_int32_t i = 0;
};

// An interface that an addon answers for on one device. The owner is a borrowed pointer without a
// reference of its own: drop_connection() erases the claim before it gives up the connection. The
// xml is what goes inside the interface element, without the element itself.
struct claim {
    DBusConnection *owner;
    std::string xml;
};

// Capabilities are kept in their own set and do not show up among the properties. The addon
// pointer is borrowed like a claim's owner and goes back to null when that connection is dropped,
// so check it before sending.
struct device {
    std::map<std::string, value> properties;
    std::set<std::string> capabilities;
    std::map<std::string, claim> claims; // by interface name
    bool ready = false;
    DBusConnection *addon = nullptr; // the connection that said it is ready
};

// One call that was passed on and is not answered yet. It holds references to caller and call, so
// both outlive a caller that disconnects early, and it keeps the reference to pending that the
// send returned. The owner is only compared, to find the calls an ended addon leaves behind.
struct forward {
    DBusConnection *caller;
    DBusMessage *call;
    DBusConnection *owner;
    DBusPendingCall *pending;
};

// All state of the daemon mode. It needs no lock, because the D-Bus handlers, the signal handlers,
// the timer and the child watch all run from the one GLib main loop.
struct sim_state {
    GMainLoop *loop = nullptr;
    DBusServer *server = nullptr;
    // Each entry owns one reference, taken in on_new_connection() and given back in
    // drop_connection() or at the end of main().
    std::vector<DBusConnection *> connections;
    std::map<std::string, device> devices;
    std::vector<std::string> journal;
    FILE *journal_file = nullptr;
    std::map<std::string, std::string> failures; // method -> error name
    std::set<forward *> forwards;                // calls waiting for an addon
    unsigned next_unique = 1;
    // The process id of the running addon, or 0 when none was started or it has ended. The stop
    // logic chooses by this whether there is something to signal and wait for.
    GPid addon = 0;
    std::string addon_udi;
    bool exit_with_addon = false;
    unsigned term_grace = 5; // seconds between SIGTERM and SIGKILL for the addon
    bool stopping = false;
    int exit_status = 0;
};

sim_state sim;

// Puts text in double quotes with escapes, so that a value holding newlines or quotes still takes
// one journal line. For example, a"b followed by a newline becomes "a\"b\n" with the escapes
// written out.
std::string quoted(const std::string &text)
{
    std::string out = "\"";
    // The unsigned type matters: as a signed char, the bytes of a multi-byte UTF-8 character would
    // be negative and pass the test for control characters. This way they are copied unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += (char)c;
            }
        }
    }
    return out + "\"";
}

// Gives the journal form of a property, such as name=string:"x", level=int:80 or
// present=bool:true. Apart from the quotes and escapes of strings, this is the KEY=TYPE:VALUE form
// that parse_property() reads.
std::string describe(const std::string &key, const value &v)
{
    switch (v.type) {
    case 's':
        return key + "=string:" + quoted(v.s);
    case 'i':
        return key + "=int:" + std::to_string(v.i);
    default:
        return key + "=bool:" + (v.i ? "true" : "false");
    }
}

// Adds a line to the journal in memory, which GetJournal returns, and to the file if there is one.
// The flush after each line lets another process that follows the file see an event as soon as it
// happened.
void record(const std::string &line)
{
    sim.journal.push_back(line);
    if (sim.journal_file != nullptr) {
        fprintf(sim.journal_file, "%s\n", line.c_str());
        fflush(sim.journal_file);
    }
}

// Sends a reply and gives up the caller's reference to it; the connection holds its own while the
// message is queued. A null reply means it could not be allocated, and NEED_MEMORY asks libdbus to
// dispatch the same message again later.
DBusHandlerResult send_and_release(DBusConnection *conn, DBusMessage *reply)
{
    if (reply == nullptr)
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    dbus_connection_send(conn, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
}

// Answers a call with an error. A call flagged as wanting no reply gets none, yet still counts as
// handled, so that libdbus does not go on looking for a handler and answer by itself.
DBusHandlerResult reply_error(DBusConnection *conn, DBusMessage *msg, const char *name,
                              const std::string &text)
{
    if (dbus_message_get_no_reply(msg))
        return DBUS_HANDLER_RESULT_HANDLED;
    return send_and_release(conn, dbus_message_new_error(msg, name, text.c_str()));
}

// Replies InvalidArgs with the text of an argument-reading error, which is freed.
DBusHandlerResult reply_invalid_args(DBusConnection *conn, DBusMessage *msg, DBusError *error)
{
    // The text is copied first because freeing the error also frees its message.
    std::string text = error->message;
    dbus_error_free(error);
    return reply_error(conn, msg, ERR_INVALID_ARGS, text);
}

// Replies with one basic argument, or none when type is DBUS_TYPE_INVALID.
DBusHandlerResult reply_value(DBusConnection *conn, DBusMessage *msg, int type, const void *arg)
{
    // The work of the method is already done at this point; the flag only suppresses the answer.
    if (dbus_message_get_no_reply(msg))
        return DBUS_HANDLER_RESULT_HANDLED;
    DBusMessage *reply = dbus_message_new_method_return(msg);
    if (reply != nullptr && type != DBUS_TYPE_INVALID &&
        !dbus_message_append_args(reply, type, arg, DBUS_TYPE_INVALID)) {
        dbus_message_unref(reply);
        reply = nullptr;
    }
    return send_and_release(conn, reply);
}

// Reads the value inside a variant into out, which should be a fresh value so that the unused
// member has its default. Types other than string, int32 and boolean give false and leave out
// untouched.
bool read_variant(DBusMessageIter *variant, value *out)
{
    switch (dbus_message_iter_get_arg_type(variant)) {
    case DBUS_TYPE_STRING: {
        const char *s;
        dbus_message_iter_get_basic(variant, &s);
        out->type = 's';
        // The string still belongs to the message, so it is copied here and stays valid after the
        // message is released.
        out->s = s;
        return true;
    }
    case DBUS_TYPE_INT32:
        out->type = 'i';
        dbus_message_iter_get_basic(variant, &out->i);
        return true;
    case DBUS_TYPE_BOOLEAN: {
        // A D-Bus boolean is read through its own variable and then brought to 0 or 1, so that two
        // true values compare equal in same().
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

// Writes a value as a variant, the reverse of read_variant(). The signature given when the
// container is opened has to match the type appended to it: a bool goes out as "b" although it is
// stored in the integer member.
bool append_variant(DBusMessageIter *iter, const value &v)
{
    DBusMessageIter variant;
    const char *sig = v.type == 's' ? "s" : v.type == 'i' ? "i" : "b";
    if (!dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, sig, &variant))
        return false;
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
    // The close comes first in the expression so that an opened container is closed even when the
    // append failed.
    return dbus_message_iter_close_container(iter, &variant) && ok;
}

// The properties of a message whose one argument is a{sv}. False for another
// signature, or (with its key in bad_key) for a value of another type.
bool read_properties(DBusMessage *msg, std::vector<std::pair<std::string, value>> *out,
                     std::string *bad_key)
{
    DBusMessageIter args, dict;
    // With the signature checked up front, the loop can recurse and read without testing each
    // step: every entry is known to hold a string key and a variant. An empty dictionary passes
    // and gives no properties.
    if (!dbus_message_has_signature(msg, "a{sv}") || !dbus_message_iter_init(msg, &args))
        return false;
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
        // Entries are kept in message order, and a key that occurs twice is kept twice. What wins
        // is up to the caller: set_multiple() lets the last one stand, while the map insert in
        // fetch_properties() keeps the first.
        out->emplace_back(key, v);
        dbus_message_iter_next(&dict);
    }
    return true;
}

// Handles SetMultipleProperties: all changes are read into a list, then applied, then journaled as
// one line. Setting a to 1 and b to true on /d gives "commit /d a=int:1 b=bool:true". An empty
// dictionary is accepted and leaves the line "commit /d" alone.
DBusHandlerResult set_multiple(DBusConnection *conn, DBusMessage *msg, device &dev,
                               const std::string &udi)
{
    std::vector<std::pair<std::string, value>> changes;
    std::string bad_key;
    // An empty bad_key tells a wrong signature from a value of a type that cannot be stored, and
    // so picks the error text.
    if (!read_properties(msg, &changes, &bad_key))
        return reply_error(conn, msg, ERR_INVALID_ARGS,
                           bad_key.empty() ? std::string("Expected a{sv}")
                                           : "Unsupported value type for " + bad_key);
    // Validated first, so a rejected set changes nothing.
    std::string line = "commit " + udi;
    for (auto &[key, v] : changes) {
        dev.properties[key] = v;
        line += " " + describe(key, v);
    }
    record(line);
    return reply_value(conn, msg, DBUS_TYPE_INVALID, nullptr);
}

// Handles the three typed setters; type is the D-Bus type the second argument must have. An
// existing property is replaced whole, so it may change its type. The journal word is "set" here
// and "commit" for a batch, which lets a reader of the journal tell the two apart.
DBusHandlerResult set_one(DBusConnection *conn, DBusMessage *msg, device &dev,
                          const std::string &udi, int type)
{
    DBusError error;
    dbus_error_init(&error);
    const char *key;
    value v;
    bool ok;
    if (type == DBUS_TYPE_STRING) {
        const char *s;
        ok = dbus_message_get_args(msg, &error, DBUS_TYPE_STRING, &key, DBUS_TYPE_STRING, &s,
                                   DBUS_TYPE_INVALID);
        if (ok) {
            v.type = 's';
            v.s = s;
        }
    } else if (type == DBUS_TYPE_INT32) {
        v.type = 'i';
        ok = dbus_message_get_args(msg, &error, DBUS_TYPE_STRING, &key, DBUS_TYPE_INT32, &v.i,
                                   DBUS_TYPE_INVALID);
    } else {
        dbus_bool_t b = FALSE;
        ok = dbus_message_get_args(msg, &error, DBUS_TYPE_STRING, &key, DBUS_TYPE_BOOLEAN, &b,
                                   DBUS_TYPE_INVALID);
        v.type = 'b';
        v.i = b ? 1 : 0;
    }
    // Nothing has been stored or journaled yet, so a call with the wrong arguments leaves no
    // trace. The key and string pointers read above belong to the message and are valid only while
    // it lives.
    if (!ok)
        return reply_invalid_args(conn, msg, &error);
    dev.properties[key] = v;
    record("set " + udi + " " + describe(key, v));
    return reply_value(conn, msg, DBUS_TYPE_INVALID, nullptr);
}

// Builds the introspection XML of a device: a fixed part for the two built-in interfaces, then one
// element for each claimed interface. The fixed part is written by hand, so a method added to
// device_method() or sim_method() has to be added here too for clients to discover it.
std::string introspection(const device &dev)
{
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
    // The claimed XML goes in as the addon gave it, without parsing or escaping; only the
    // surrounding interface element is made here.
    for (const auto &[name, c] : dev.claims)
        xml += "  <interface name=\"" + name + "\">\n" + c.xml + "  </interface>\n";
    return xml + "</node>\n";
}

// Runs when a forwarded call is answered, and also when it times out, since libdbus then makes up
// an error reply. Either kind is relayed the same way, because the copy keeps the message type,
// error name and arguments.
void forward_done(DBusPendingCall *pending, void *data)
{
    forward *fw = (forward *)data;
    DBusMessage *reply = dbus_pending_call_steal_reply(pending);
    if (reply != nullptr) {
        // A copy has no serial yet and can be changed and sent on another connection, unlike the
        // received message.
        DBusMessage *relay = dbus_message_copy(reply);
        if (relay != nullptr) {
            // The addon answered the forwarded copy, which has a serial of its own. If the
            // caller's call had serial 7 and the copy went out as 3, the reply says 3 and has to
            // be changed to 7, or the caller would not recognize it.
            dbus_message_set_reply_serial(relay, dbus_message_get_serial(fw->call));
            dbus_message_set_destination(relay, dbus_message_get_sender(fw->call));
            dbus_message_set_sender(relay, nullptr);
            dbus_connection_send(fw->caller, relay, nullptr);
            dbus_message_unref(relay);
        }
        dbus_message_unref(reply);
    }
    // Gives back the reference obtained when the call was sent. Once the last reference goes,
    // libdbus calls forward_free(), so fw must not be used after this.
    dbus_pending_call_unref(pending);
}

// The free function of the pending call's user data, and the one place where a forward is deleted.
// It serves both ways a call can end, after forward_done() and after the cancel in
// drop_connection(), so neither of them may delete the forward itself.
void forward_free(void *data)
{
    forward *fw = (forward *)data;
    sim.forwards.erase(fw);
    dbus_message_unref(fw->call);
    dbus_connection_unref(fw->caller);
    delete fw;
}

// Passes a call on to the connection that claimed its interface and returns without waiting, so
// other clients are served while the addon works. The answer arrives later through forward_done(),
// or drop_connection() answers if the addon goes away first.
DBusHandlerResult forward_call(DBusConnection *caller, DBusMessage *msg, DBusConnection *owner)
{
    // The received message keeps the serial its caller gave it, so a copy is sent and gets a new
    // one on the addon's connection. The original is kept for addressing the answer.
    DBusMessage *copy = dbus_message_copy(msg);
    if (copy == nullptr)
        return reply_error(caller, msg, ERR_NO_MEMORY, "Out of memory");
    // Nobody waits for an answer to such a call, so no forward is recorded. The flag is part of
    // the copy, which tells the addon as well.
    if (dbus_message_get_no_reply(msg)) {
        dbus_connection_send(owner, copy, nullptr);
        dbus_message_unref(copy);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    DBusPendingCall *pending = nullptr;
    // Both tests are needed: libdbus reports success but leaves pending null when the connection
    // is already closed. The timeout of -1 selects the library's default.
    if (!dbus_connection_send_with_reply(owner, copy, &pending, -1) || pending == nullptr) {
        dbus_message_unref(copy);
        return reply_error(caller, msg, "org.freedesktop.DBus.Error.Disconnected",
                           "The addon that claimed the interface is gone");
    }
    dbus_message_unref(copy);
    forward *fw = new forward{dbus_connection_ref(caller), dbus_message_ref(msg), owner, pending};
    sim.forwards.insert(fw);
    // From here on the pending call owns fw and frees it through forward_free(). The reply cannot
    // have been handled before this, because replies are dispatched by the main loop, which runs
    // again only after this handler returns.
    dbus_pending_call_set_notify(pending, forward_done, fw, forward_free);
    return DBUS_HANDLER_RESULT_HANDLED;
}

// Serves the device interface. Methods with special arguments come first; all that is left is read
// as taking one string. A new method with other arguments therefore has to be placed above that
// common reading.
DBusHandlerResult device_method(DBusConnection *conn, DBusMessage *msg, const std::string &udi,
                                const char *member)
{
    // Scripted failures are looked up before anything else, so a method set to fail changes no
    // state and writes no journal line. The check is by method name alone and applies to all
    // devices. The Sim interface does not pass through here, so FailMethod itself can still be
    // called to lift a failure.
    auto failure = sim.failures.find(member);
    if (failure != sim.failures.end())
        return reply_error(conn, msg, failure->second.c_str(),
                           std::string("Scripted failure of ") + member);
    // The lookup creates an empty device for a path not seen before, so a client can set
    // properties on a new path without declaring it first. ListDevices then shows that path too.
    device &dev = sim.devices[udi];
    if (strcmp(member, "SetMultipleProperties") == 0)
        return set_multiple(conn, msg, dev, udi);
    if (strcmp(member, "SetPropertyString") == 0)
        return set_one(conn, msg, dev, udi, DBUS_TYPE_STRING);
    if (strcmp(member, "SetPropertyInteger") == 0)
        return set_one(conn, msg, dev, udi, DBUS_TYPE_INT32);
    if (strcmp(member, "SetPropertyBoolean") == 0)
        return set_one(conn, msg, dev, udi, DBUS_TYPE_BOOLEAN);
    if (strcmp(member, "GetAllProperties") == 0) {
        DBusMessage *reply = dbus_message_new_method_return(msg);
        if (reply == nullptr)
            return DBUS_HANDLER_RESULT_NEED_MEMORY;
        DBusMessageIter args, dict, entry;
        dbus_message_iter_init_append(reply, &args);
        // The array is opened with the signature of its elements, so a device without properties
        // still gives a well-typed empty a{sv}, which read_properties() accepts on the client
        // side.
        dbus_message_iter_open_container(&args, DBUS_TYPE_ARRAY, "{sv}", &dict);
        for (const auto &[key, v] : dev.properties) {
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
        dev.ready = true;
        // Makes the calling connection the target of SendToAddon for this device. If several
        // connections call this, the last one counts.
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
                                   DBUS_TYPE_INVALID))
            return reply_invalid_args(conn, msg, &error);
        // The name becomes a key that incoming interface names are matched against, and is also
        // written into the introspection XML.
        if (!dbus_validate_interface(name, nullptr))
            return reply_error(conn, msg, ERR_INVALID_ARGS, "Not an interface name");
        auto it = dev.claims.find(name);
        // The owner may claim the same interface again, which replaces its XML; another connection
        // is refused until the owner disconnects and drop_connection() removes the claim.
        if (it != dev.claims.end() && it->second.owner != conn)
            return reply_error(conn, msg, ERR_INTERFACE_CLAIMED,
                               std::string("Interface ") + name + " is already claimed");
        dev.claims[name] = claim{conn, xml};
        record("claim " + udi + " " + name + " " + quoted(xml));
        dbus_bool_t yes = TRUE;
        return reply_value(conn, msg, DBUS_TYPE_BOOLEAN, &yes);
    }

    // The remaining methods take one string argument.
    DBusError error;
    dbus_error_init(&error);
    const char *arg;
    // A failure here can mean a known method with wrong arguments or a method that does not exist.
    // The name decides which error is sent. The comparison of 11 characters covers every name that
    // starts with GetProperty.
    if (!dbus_message_get_args(msg, &error, DBUS_TYPE_STRING, &arg, DBUS_TYPE_INVALID)) {
        std::string text = error.message;
        dbus_error_free(&error);
        if (strcmp(member, "PropertyExists") == 0 || strncmp(member, "GetProperty", 11) == 0 ||
            strcmp(member, "AddCapability") == 0 || strcmp(member, "QueryCapability") == 0 ||
            strcmp(member, "RemoveProperty") == 0)
            return reply_error(conn, msg, ERR_INVALID_ARGS, text);
        return reply_error(conn, msg, ERR_UNKNOWN_METHOD,
                           std::string("No method ") + member + " in " + DEVICE_IFACE);
    }
    if (strcmp(member, "AddCapability") == 0) {
        // Adding a capability twice leaves one entry in the set, but each call is journaled.
        dev.capabilities.insert(arg);
        record("capability " + udi + " " + arg);
        return reply_value(conn, msg, DBUS_TYPE_INVALID, nullptr);
    }
    if (strcmp(member, "QueryCapability") == 0) {
        dbus_bool_t has = dev.capabilities.count(arg) ? TRUE : FALSE;
        return reply_value(conn, msg, DBUS_TYPE_BOOLEAN, &has);
    }
    // One lookup serves the methods below; the iterator stays valid because nothing changes the
    // map before RemoveProperty erases through it.
    auto prop = dev.properties.find(arg);
    bool exists = prop != dev.properties.end();
    if (strcmp(member, "PropertyExists") == 0) {
        dbus_bool_t b = exists ? TRUE : FALSE;
        return reply_value(conn, msg, DBUS_TYPE_BOOLEAN, &b);
    }
    if (strcmp(member, "RemoveProperty") == 0) {
        if (!exists)
            return reply_error(conn, msg, ERR_NO_SUCH_PROPERTY, std::string("No property ") + arg);
        dev.properties.erase(prop);
        record("remove " + udi + " " + arg);
        return reply_value(conn, msg, DBUS_TYPE_INVALID, nullptr);
    }
    // Maps the getter to the stored type it accepts, with 0 for an unknown method. The order of
    // the tests that follow decides the error: first the method, then a missing property, then a
    // wrong type. Values are not converted, so GetPropertyString on an int gives TypeMismatch.
    char wanted = strcmp(member, "GetPropertyString") == 0    ? 's'
                  : strcmp(member, "GetPropertyInteger") == 0 ? 'i'
                  : strcmp(member, "GetPropertyBoolean") == 0 ? 'b'
                                                              : 0;
    if (wanted == 0)
        return reply_error(conn, msg, ERR_UNKNOWN_METHOD,
                           std::string("No method ") + member + " in " + DEVICE_IFACE);
    if (!exists)
        return reply_error(conn, msg, ERR_NO_SUCH_PROPERTY, std::string("No property ") + arg);
    if (prop->second.type != wanted)
        return reply_error(conn, msg, ERR_TYPE_MISMATCH,
                           std::string("Property ") + arg + " has another type");
    if (wanted == 's') {
        // libdbus takes a string argument as the address of a char pointer, so a local pointer is
        // needed; the text is copied into the reply.
        const char *s = prop->second.s.c_str();
        return reply_value(conn, msg, DBUS_TYPE_STRING, &s);
    }
    if (wanted == 'i')
        return reply_value(conn, msg, DBUS_TYPE_INT32, &prop->second.i);
    dbus_bool_t b = prop->second.i ? TRUE : FALSE;
    return reply_value(conn, msg, DBUS_TYPE_BOOLEAN, &b);
}

// Replies with an array of strings. The pointers in items borrow from strings, which is enough
// because appending copies the text into the message.
DBusHandlerResult reply_strings(DBusConnection *conn, DBusMessage *msg,
                                const std::vector<std::string> &strings)
{
    std::vector<const char *> items;
    for (const auto &text : strings)
        items.push_back(text.c_str());
    const char **data = items.data();
    DBusMessage *reply = dbus_message_new_method_return(msg);
    if (reply == nullptr ||
        !dbus_message_append_args(reply, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &data,
                                  (int)items.size(), DBUS_TYPE_INVALID)) {
        if (reply != nullptr)
            dbus_message_unref(reply);
        return DBUS_HANDLER_RESULT_NEED_MEMORY;
    }
    return send_and_release(conn, reply);
}

// Sends the addon of a device a message the daemon would not forward: a
// signal, or a method call of an interface it did not claim (no reply is
// awaited).
DBusHandlerResult send_to_addon(DBusConnection *conn, DBusMessage *msg)
{
    DBusError error;
    dbus_error_init(&error);
    const char *udi, *kind, *iface, *member;
    if (!dbus_message_get_args(msg, &error, DBUS_TYPE_STRING, &udi, DBUS_TYPE_STRING, &kind,
                               DBUS_TYPE_STRING, &iface, DBUS_TYPE_STRING, &member,
                               DBUS_TYPE_INVALID))
        return reply_invalid_args(conn, msg, &error);
    // Checked here because libdbus treats a malformed name passed to its message constructors as a
    // programming error of the process, not as a failure to report to the client.
    if (!dbus_validate_path(udi, nullptr) || !dbus_validate_interface(iface, nullptr) ||
        !dbus_validate_member(member, nullptr))
        return reply_error(conn, msg, ERR_INVALID_ARGS, "Not a path, interface and member");
    // Uses find, unlike the device methods, so a mistyped path gives an error and does not create
    // a device.
    auto dev = sim.devices.find(udi);
    if (dev == sim.devices.end() || dev->second.addon == nullptr)
        return reply_error(conn, msg, ERR_INVALID_ARGS, std::string("No addon for ") + udi);
    DBusMessage *out = nullptr;
    if (strcmp(kind, "signal") == 0) {
        out = dbus_message_new_signal(udi, iface, member);
    } else if (strcmp(kind, "method") == 0) {
        // The destination is null because the addon is at the other end of a direct connection,
        // with no bus in between that would route by name. The no-reply flag set below means no
        // pending call exists, so an addon that answers anyway shows up in the journal as "stray".
        out = dbus_message_new_method_call(nullptr, udi, iface, member);
        if (out != nullptr)
            dbus_message_set_no_reply(out, TRUE);
    } else {
        return reply_error(conn, msg, ERR_INVALID_ARGS, "The kind is signal or method");
    }
    if (out == nullptr)
        return reply_error(conn, msg, ERR_NO_MEMORY, "Out of memory");
    dbus_connection_send(dev->second.addon, out, nullptr);
    dbus_message_unref(out);
    return reply_value(conn, msg, DBUS_TYPE_INVALID, nullptr);
}

// Serves the interface that controls the simulator itself: it reads and clears the journal, lists
// devices, scripts failures and sends messages to the addon. These calls write no journal lines,
// so inspecting the journal does not alter it.
DBusHandlerResult sim_method(DBusConnection *conn, DBusMessage *msg, const char *member)
{
    if (strcmp(member, "GetJournal") == 0)
        return reply_strings(conn, msg, sim.journal);
    if (strcmp(member, "ListDevices") == 0) {
        std::vector<std::string> udis;
        for (const auto &[udi, dev] : sim.devices)
            udis.push_back(udi);
        return reply_strings(conn, msg, udis);
    }
    if (strcmp(member, "SendToAddon") == 0)
        return send_to_addon(conn, msg);
    if (strcmp(member, "ClearJournal") == 0) {
        // Clears only the lines in memory; the journal file keeps what was written.
        sim.journal.clear();
        return reply_value(conn, msg, DBUS_TYPE_INVALID, nullptr);
    }
    if (strcmp(member, "FailMethod") == 0) {
        DBusError error;
        dbus_error_init(&error);
        const char *method, *name;
        if (!dbus_message_get_args(msg, &error, DBUS_TYPE_STRING, &method, DBUS_TYPE_STRING, &name,
                                   DBUS_TYPE_INVALID))
            return reply_invalid_args(conn, msg, &error);
        // An empty error name lifts a scripted failure, and lifting one that was not set is no
        // error. Otherwise the name must be valid as it is later used to build an error reply. The
        // method name is not checked against the methods that exist.
        if (*name == '\0')
            sim.failures.erase(method);
        else if (dbus_validate_error_name(name, nullptr))
            sim.failures[method] = name;
        else
            return reply_error(conn, msg, ERR_INVALID_ARGS, "Not an error name");
        return reply_value(conn, msg, DBUS_TYPE_INVALID, nullptr);
    }
    return reply_error(conn, msg, ERR_UNKNOWN_METHOD,
                       std::string("No method ") + member + " in " + SIM_IFACE);
}

// Removes every trace of a closed connection: calls waiting for it are answered, its claims and
// addon role are cleared, and the reference is released last. Claims and devices hold borrowed
// pointers, so they must be cleaned before the connection may be freed.
void drop_connection(DBusConnection *conn)
{
    // Calls still waiting for this addon will not get an answer from it.
    std::vector<forward *> orphans;
    // The forwards are collected first because letting go of a pending call runs forward_free(),
    // which erases from sim.forwards and would upset a loop over that set.
    for (forward *fw : sim.forwards)
        if (fw->owner == conn)
            orphans.push_back(fw);
    for (forward *fw : orphans) {
        // The pointer is taken out of fw before the cancel, since fw may be gone once the
        // references drop. The cancel makes libdbus give up its reference without calling
        // forward_done(), so the caller gets just this one answer; the unref then frees the
        // forward.
        DBusPendingCall *pending = fw->pending;
        reply_error(fw->caller, fw->call, "org.freedesktop.DBus.Error.NoReply",
                    "The addon ended without replying");
        dbus_pending_call_cancel(pending);
        dbus_pending_call_unref(pending);
    }
    for (auto &[udi, dev] : sim.devices) {
        // Erasing returns the next iterator, which lets the loop remove claims while walking the
        // map. Freed interfaces can be claimed by another connection afterwards.
        for (auto it = dev.claims.begin(); it != dev.claims.end();)
            it = it->second.owner == conn ? dev.claims.erase(it) : std::next(it);
        if (dev.addon == conn)
            dev.addon = nullptr;
    }
    // The loop has to stop after the erase, which invalidates its iterator.
    for (auto it = sim.connections.begin(); it != sim.connections.end(); ++it)
        if (*it == conn) {
            sim.connections.erase(it);
            dbus_connection_unref(conn);
            break;
        }
}

// The device a connection serves as its addon, or "-".
std::string served_by(DBusConnection *conn)
{
    // A claim counts as well as the ready call, so an addon is recognized before it has said that
    // it is ready. If it serves several devices, the first in path order is named.
    for (const auto &[udi, dev] : sim.devices) {
        if (dev.addon == conn)
            return udi;
        for (const auto &[name, c] : dev.claims)
            if (c.owner == conn)
                return udi;
    }
    return "-";
}

// The filter that sees every message of every connection. It sorts out disconnects and unexpected
// replies, then routes method calls by interface: bus greeting, introspection, device, simulator,
// and last the claimed interfaces. A claim of a built-in device or simulator interface is
// therefore never consulted.
DBusHandlerResult on_message(DBusConnection *conn, DBusMessage *msg, void *)
{
    // libdbus itself puts this signal in the queue when a connection closes.
    if (dbus_message_is_signal(msg, DBUS_INTERFACE_LOCAL, "Disconnected")) {
        drop_connection(conn);
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    // Replies to our own calls are taken by their pending calls before they
    // get here: this one answers a call a second time, or one that wanted
    // no answer.
    int type = dbus_message_get_type(msg);
    if (type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) {
        const char *name = dbus_message_get_error_name(msg);
        record("stray " + served_by(conn) + " " +
               (type == DBUS_MESSAGE_TYPE_ERROR ? std::string("error ") + (name ? name : "")
                                                : std::string("return")));
        return DBUS_HANDLER_RESULT_HANDLED;
    }
    if (dbus_message_get_type(msg) != DBUS_MESSAGE_TYPE_METHOD_CALL)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const char *path = dbus_message_get_path(msg);
    const char *iface = dbus_message_get_interface(msg);
    const char *member = dbus_message_get_member(msg);
    if (path == nullptr || member == nullptr)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

    // Clients that think they talk to a bus (gdbus) say Hello first.
    if (iface != nullptr && strcmp(iface, DBUS_INTERFACE_DBUS) == 0) {
        if (strcmp(member, "Hello") == 0) {
            // Names run :1.1, :1.2 and so on. They only satisfy the client; nothing here looks up
            // a connection by its name.
            std::string name = ":1." + std::to_string(sim.next_unique++);
            const char *n = name.c_str();
            return reply_value(conn, msg, DBUS_TYPE_STRING, &n);
        }
        return reply_error(conn, msg, ERR_UNKNOWN_METHOD, "Not a message bus");
    }
    if (iface != nullptr && strcmp(iface, DBUS_INTERFACE_INTROSPECTABLE) == 0 &&
        strcmp(member, "Introspect") == 0) {
        std::string xml = introspection(sim.devices[path]);
        const char *x = xml.c_str();
        return reply_value(conn, msg, DBUS_TYPE_STRING, &x);
    }
    // D-Bus lets a call leave out its interface, and such a call is taken as one to the device
    // interface. After this line iface is not null, which the comparisons and the error text below
    // need.
    if (iface == nullptr || strcmp(iface, DEVICE_IFACE) == 0)
        return device_method(conn, msg, path, member);
    if (strcmp(iface, SIM_IFACE) == 0)
        return sim_method(conn, msg, member);

    auto dev = sim.devices.find(path);
    if (dev != sim.devices.end()) {
        auto c = dev->second.claims.find(iface);
        // A call the owner makes to its own interface is not sent back to it; it falls through to
        // the unknown-method error.
        if (c != dev->second.claims.end() && c->second.owner != conn)
            return forward_call(conn, msg, c->second.owner);
    }
    return reply_error(conn, msg, ERR_UNKNOWN_METHOD,
                       std::string("No interface ") + iface + " on " + path);
}

// Takes in a connection that the server accepted. libdbus closes a new connection unless this
// function takes a reference, so returning early when the filter cannot be added refuses the
// client.
void on_new_connection(DBusServer *, DBusConnection *conn, void *)
{
    if (!dbus_connection_add_filter(conn, on_message, nullptr, nullptr))
        return;
    dbus_connection_ref(conn);
    // Keeps a client that leaves from ending the whole process; on_message() deals with the
    // disconnect.
    dbus_connection_set_exit_on_disconnect(conn, FALSE);
    dbus_connection_setup_with_g_main(conn, nullptr);
    sim.connections.push_back(conn);
}

// The second stage of stopping, run once when the grace time is over. The test for 0 matters
// because the addon may have ended by then, and kill() with process id 0 would signal the whole
// process group.
gboolean kill_addon(gpointer)
{
    if (sim.addon != 0)
        kill(sim.addon, SIGKILL);
    return G_SOURCE_REMOVE;
}

// Handles SIGTERM and SIGINT. Without an addon the loop ends at once; otherwise the addon gets
// SIGTERM and the loop goes on serving it, so that it can still make calls while it shuts down.
// on_addon_exit() then ends the loop.
gboolean on_terminate(gpointer)
{
    // The source stays installed, so further signals are swallowed here and neither restart the
    // grace time nor kill the simulator by their default action.
    if (sim.stopping)
        return G_SOURCE_CONTINUE;
    sim.stopping = true;
    if (sim.addon == 0) {
        g_main_loop_quit(sim.loop);
    } else {
        kill(sim.addon, SIGTERM);
        g_timeout_add_seconds(sim.term_grace, kill_addon, nullptr);
    }
    return G_SOURCE_CONTINUE;
}

// Runs when the addon process has ended. It journals how, clears the process id and decides
// whether the simulator ends too: it does when stopping or with --exit-with-addon, and otherwise
// keeps serving clients.
void on_addon_exit(GPid pid, gint status, gpointer)
{
    std::string how = WIFEXITED(status) ? "status " + std::to_string(WEXITSTATUS(status))
                                        : "signal " + std::to_string(WTERMSIG(status));
    record("exit " + sim.addon_udi + " " + how);
    fprintf(stderr, "hald-sim: addon for %s ended with %s\n", sim.addon_udi.c_str(), how.c_str());
    g_spawn_close_pid(pid);
    sim.addon = 0;
    // Passes on the addon's own result in the way shells do: status 3 gives 3, and death by signal
    // 9 gives 128 + 9 = 137. During a requested stop the status stays 0, even if the addon had to
    // be killed.
    if (sim.exit_with_addon && !sim.stopping)
        sim.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (sim.stopping || sim.exit_with_addon)
        g_main_loop_quit(sim.loop);
}

// Starts the addon with its device and the server address in the environment, and watches it for
// its exit. The server must already be listening, as the child may connect right away. An error is
// printed here, so the caller only has to give up.
bool start_addon(const std::string &udi, char **argv, const char *address)
{
    gchar **env = g_get_environ();
    env = g_environ_setenv(env, "UDI", udi.c_str(), TRUE);
    env = g_environ_setenv(env, "HALD_DIRECT_ADDR", address, TRUE);
    GError *error = nullptr;
    GPid pid;
    // The flag against reaping leaves the exit status for the child watch below; without it GLib
    // would collect the child and on_addon_exit() could not learn the result. Output streams are
    // inherited, so the addon writes to the simulator's stdout and stderr.
    bool ok = g_spawn_async(nullptr, argv, env,
                            (GSpawnFlags)(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH |
                                          G_SPAWN_CHILD_INHERITS_STDIN),
                            nullptr, nullptr, &pid, &error);
    g_strfreev(env);
    if (!ok) {
        fprintf(stderr, "hald-sim: cannot start %s: %s\n", argv[0], error->message);
        g_error_free(error);
        return false;
    }
    sim.addon = pid;
    sim.addon_udi = udi;
    g_child_watch_add(pid, on_addon_exit, nullptr);
    return true;
}

// "KEY=TYPE:VALUE" with the types string, int and bool.
bool parse_property(const std::string &text, std::string *key, value *v)
{
    size_t eq = text.find('=');
    // The colon is searched from the equals sign on, so keys may contain colons and values may
    // contain both signs. For "battery.level=int:0x50" eq is 13 and colon is 17: the type is the 3
    // characters from 14, "int", and the data is "0x50".
    size_t colon = text.find(':', eq == std::string::npos ? 0 : eq);
    if (eq == std::string::npos || eq == 0 || colon == std::string::npos)
        return false;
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
        // Base 0 accepts decimal, hexadecimal with 0x and octal with a leading 0, so 0x50 gives 80
        // and 010 gives 8. The tests below refuse empty text, trailing characters and numbers
        // beyond 32 bits.
        long n = strtol(data.c_str(), &end, 0);
        if (data.empty() || *end != '\0' || errno != 0 || n < INT32_MIN || n > INT32_MAX)
            return false;
        v->type = 'i';
        v->i = (dbus_int32_t)n;
        return true;
    }
    return false;
}

// The program for a device's "info.addons" (its first word), from dir.
std::string addon_program(const std::string &dir, const device &dev)
{
    auto it = dev.properties.find("info.addons");
    if (it == dev.properties.end() || it->second.type != 's')
        return "";
    size_t start = it->second.s.find_first_not_of(' ');
    if (start == std::string::npos)
        return "";
    // Cuts out the first word: for " foo bar" start is 1 and the next space is at 4, giving 3
    // characters, "foo". If no space follows, the length is huge and substr stops at the end of
    // the text.
    std::string name = it->second.s.substr(start, it->second.s.find(' ', start) - start);
    // The value must be a plain file name in dir; one with a slash is refused, and the empty
    // result makes main() end with an error.
    if (name.find('/') != std::string::npos)
        return "";
    return dir + "/" + name;
}

// --list: the properties of one or every device, in lshal's manner, and with
// --monitor every change after that.
std::string shown(const value &v)
{
    switch (v.type) {
    case 's':
        return "'" + v.s + "'  (string)";
    case 'i': {
        char hex[16];
        // The cast shows negative numbers in two's complement, so -1 prints as "-1  (0xffffffff)
        // (int)".
        snprintf(hex, sizeof hex, "0x%x", (unsigned)v.i);
        return std::to_string(v.i) + "  (" + hex + ")  (int)";
    }
    default:
        return std::string(v.i ? "true" : "false") + "  (bool)";
    }
}

// Makes a blocking call without arguments for the --list mode, which runs no main loop. It waits
// up to 5000 ms. An error reply or a timeout is printed and gives null; otherwise the caller owns
// the reply and must unref it.
DBusMessage *client_call(DBusConnection *conn, const char *path, const char *iface,
                         const char *member)
{
    DBusMessage *msg = dbus_message_new_method_call(nullptr, path, iface, member);
    if (msg == nullptr)
        return nullptr;
    DBusError error;
    dbus_error_init(&error);
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn, msg, 5000, &error);
    dbus_message_unref(msg);
    if (reply == nullptr) {
        fprintf(stderr, "hald-sim: %s: %s\n", member, error.message);
        dbus_error_free(&error);
    }
    return reply;
}

// Replaces the contents of out with the current properties of a device. False means the call
// failed or the reply could not be read completely, in which case out is not a full snapshot.
bool fetch_properties(DBusConnection *conn, const std::string &udi,
                      std::map<std::string, value> *out)
{
    DBusMessage *reply = client_call(conn, udi.c_str(), DEVICE_IFACE, "GetAllProperties");
    if (reply == nullptr)
        return false;
    std::vector<std::pair<std::string, value>> properties;
    std::string bad_key;
    bool ok = read_properties(reply, &properties, &bad_key);
    dbus_message_unref(reply);
    out->clear();
    out->insert(properties.begin(), properties.end());
    return ok;
}

bool same(const value &a, const value &b)
{
    return a.type == b.type && a.i == b.i && a.s == b.s;
}

// The client side, which connects to a running simulator and prints properties. Monitoring works
// by polling and comparing snapshots, not by signals, so a property changed and changed back
// between two polls goes unnoticed. It runs until a fetch fails and then returns 1.
int list_devices(const char *address, const char *only_udi, bool monitor)
{
    DBusError error;
    dbus_error_init(&error);
    DBusConnection *conn = dbus_connection_open_private(address, &error);
    if (conn == nullptr) {
        fprintf(stderr, "hald-sim: cannot connect to %s: %s\n", address, error.message);
        dbus_error_free(&error);
        return 1;
    }
    std::vector<std::string> udis;
    if (only_udi != nullptr) {
        udis.push_back(only_udi);
    } else if (DBusMessage *reply = client_call(conn, "/", SIM_IFACE, "ListDevices")) {
        char **items = nullptr;
        int n = 0;
        if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &items, &n,
                                  DBUS_TYPE_INVALID)) {
            for (int i = 0; i < n; i++)
                udis.push_back(items[i]);
            dbus_free_string_array(items);
        }
        dbus_message_unref(reply);
    }
    int status = 0;
    // The last snapshot of each device, filled by the first listing so that monitoring reports
    // only what changes after it.
    std::map<std::string, std::map<std::string, value>> seen;
    for (const auto &udi : udis) {
        if (!fetch_properties(conn, udi, &seen[udi])) {
            status = 1;
            continue;
        }
        printf("udi = '%s'\n", udi.c_str());
        for (const auto &[key, v] : seen[udi])
            printf("  %s = %s\n", key.c_str(), shown(v).c_str());
        printf("\n");
    }
    fflush(stdout);
    while (monitor && status == 0) {
        usleep(500000);
        for (const auto &udi : udis) {
            std::map<std::string, value> now;
            if (!fetch_properties(conn, udi, &now)) {
                status = 1;
                break;
            }
            time_t t = time(nullptr);
            char stamp[16];
            strftime(stamp, sizeof stamp, "%H:%M:%S", localtime(&t));
            auto &before = seen[udi];
            // Two passes are needed: this one finds new and changed properties, the next one those
            // that are in the old snapshot but no longer in the new.
            for (const auto &[key, v] : now) {
                auto old = before.find(key);
                if (old == before.end() || !same(old->second, v))
                    printf("%s: %s property %s = %s\n", stamp, udi.c_str(), key.c_str(),
                           shown(v).c_str());
            }
            for (const auto &[key, v] : before)
                if (now.find(key) == now.end())
                    printf("%s: %s property %s removed\n", stamp, udi.c_str(), key.c_str());
            before = now;
        }
        // Stdout may be a pipe or a file, where output would otherwise stay in the buffer between
        // polls.
        fflush(stdout);
    }
    // A private connection has to be closed by its owner before the last reference is dropped.
    dbus_connection_close(conn);
    dbus_connection_unref(conn);
    return status;
}

} // namespace

// Either runs the --list client, or reads the options, sets up the device, listens, publishes the
// address, starts the addon and serves until the loop is stopped. Wrong usage returns 2 and a
// failed setup step 1; after a run the status comes from on_addon_exit(), or is 0.
int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "--list") == 0) {
        const char *only = nullptr;
        bool monitor = false;
        for (int i = 3; i < argc; i++) {
            if (strcmp(argv[i], "--monitor") == 0)
                monitor = true;
            else if (only == nullptr && dbus_validate_path(argv[i], nullptr))
                only = argv[i];
            else {
                fputs(USAGE, stderr);
                return 2;
            }
        }
        signal(SIGPIPE, SIG_IGN);
        return list_devices(argv[2], only, monitor);
    }

    const char *listen = nullptr;
    const char *address_file = nullptr;
    const char *journal_path = nullptr;
    const char *udi = nullptr;
    char **exec_argv = nullptr;
    const char *addon_dir = nullptr;
    std::vector<std::pair<std::string, value>> properties;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--address" && has_value) {
            listen = argv[++i];
        } else if (arg == "--address-file" && has_value) {
            address_file = argv[++i];
        } else if (arg == "--journal" && has_value) {
            journal_path = argv[++i];
        } else if (arg == "--udi" && has_value) {
            udi = argv[++i];
        } else if (arg == "--property" && has_value) {
            std::string key;
            value v;
            if (!parse_property(argv[++i], &key, &v)) {
                fprintf(stderr, "hald-sim: not KEY=string|int|bool:VALUE: %s\n", argv[i]);
                return 2;
            }
            properties.emplace_back(key, v);
        } else if (arg == "--addon-dir" && has_value) {
            addon_dir = argv[++i];
        } else if (arg == "--fail" && has_value) {
            std::string failure = argv[++i];
            size_t eq = failure.find('=');
            // Without "=" the whole text is the method and a general error name is used; substr(0,
            // eq) copes with that, since npos takes everything. "--fail AddonIsReady=" is refused,
            // because an empty name is not a valid error name.
            std::string name = eq == std::string::npos ? "org.freedesktop.Hal.Sim.Failure"
                                                       : failure.substr(eq + 1);
            if (!dbus_validate_error_name(name.c_str(), nullptr)) {
                fprintf(stderr, "hald-sim: not an error name: %s\n", name.c_str());
                return 2;
            }
            sim.failures[failure.substr(0, eq)] = name;
        } else if (arg == "--exit-with-addon") {
            sim.exit_with_addon = true;
        } else if (arg == "--term-grace" && has_value) {
            char *end;
            unsigned long seconds = strtoul(argv[++i], &end, 10);
            if (*end != '\0' || seconds > 3600) {
                fputs(USAGE, stderr);
                return 2;
            }
            sim.term_grace = (unsigned)seconds;
        } else if (arg == "--exec" && has_value) {
            // All that follows belongs to the addon, so --exec has to be the last option. The rest
            // of argv can be used directly as an argument vector, since argv ends with a null
            // pointer.
            exec_argv = argv + i + 1;
            break;
        } else if (arg == "--help" || arg == "-h") {
            fputs(USAGE, stdout);
            return 0;
        } else {
            fputs(USAGE, stderr);
            return 2;
        }
    }
    bool starts_addon = exec_argv != nullptr || addon_dir != nullptr;
    // Refuses combinations that make no sense: two ways to start an addon, an addon or properties
    // without a device, a device with nothing to do, or an identifier that is not an object path.
    // Running with no device at all is allowed.
    if ((exec_argv != nullptr && addon_dir != nullptr) || (starts_addon && udi == nullptr) ||
        (udi == nullptr && !properties.empty()) ||
        (udi != nullptr && !starts_addon && properties.empty()) ||
        (udi != nullptr && !dbus_validate_path(udi, nullptr))) {
        fputs("hald-sim: --udi takes an object path as device identifier and comes with\n"
              "          --property, --exec or --addon-dir (only one of the last two)\n",
              stderr);
        fputs(USAGE, stderr);
        return 2;
    }
    // Both are declared outside the block below because exec_argv may point into them until the
    // addon is started. The second null ends the argument vector.
    std::string addon_path;
    char *addon_argv[2] = {nullptr, nullptr};
    if (udi != nullptr) {
        // The properties are stored before addon_program() looks for info.addons among them. A key
        // given twice keeps its last value. These initial settings are not journaled.
        device &dev = sim.devices[udi];
        for (auto &[key, v] : properties)
            dev.properties[key] = v;
        if (addon_dir != nullptr) {
            addon_path = addon_program(addon_dir, dev);
            if (addon_path.empty()) {
                fprintf(stderr, "hald-sim: %s names no addon in info.addons\n", udi);
                return 2;
            }
            addon_argv[0] = addon_path.data();
            exec_argv = addon_argv;
        }
    }

    std::string default_listen;
    if (listen == nullptr) {
        const char *tmp = getenv("TMPDIR");
        // With tmpdir libdbus picks a fresh socket name in that directory, so several simulators
        // can run side by side. The actual address is only known after listening and is asked for
        // below.
        default_listen = std::string("unix:tmpdir=") + (tmp && *tmp ? tmp : "/tmp");
        listen = default_listen.c_str();
    }
    // Opened for appending, so the lines of earlier runs stay in the file.
    if (journal_path != nullptr && (sim.journal_file = fopen(journal_path, "a")) == nullptr) {
        perror(journal_path);
        return 1;
    }

    DBusError error;
    dbus_error_init(&error);
    sim.server = dbus_server_listen(listen, &error);
    if (sim.server == nullptr) {
        fprintf(stderr, "hald-sim: cannot listen on %s: %s\n", listen, error.message);
        dbus_error_free(&error);
        return 1;
    }
    // The addon may die mid-call; writing to its socket must not kill us.
    signal(SIGPIPE, SIG_IGN);
    sim.loop = g_main_loop_new(nullptr, FALSE);
    // The callback is set before the server is attached to the main loop, so no connection can be
    // accepted without it.
    dbus_server_set_new_connection_function(sim.server, on_new_connection, nullptr, nullptr);
    dbus_server_setup_with_g_main(sim.server, nullptr);
    char *address = dbus_server_get_address(sim.server);
    // The address is the first line on stdout, flushed at once so that a script reading it through
    // a pipe can connect without waiting.
    printf("%s\n", address);
    fflush(stdout);
    if (address_file != nullptr) {
        // The address is written to a temporary file and renamed into place. A process that waits
        // for the file to appear thus finds the complete line, never an empty or half-written
        // file. The close is checked too, because buffered data may fail to reach the disk only
        // then.
        std::string tmp = std::string(address_file) + ".tmp";
        FILE *f = fopen(tmp.c_str(), "w");
        if (f == nullptr || fprintf(f, "%s\n", address) < 0 || fclose(f) != 0 ||
            rename(tmp.c_str(), address_file) != 0) {
            perror(address_file);
            return 1;
        }
    }
    // GLib runs these handlers from the main loop and not in signal context, so on_terminate() may
    // use ordinary functions and the shared state.
    g_unix_signal_add(SIGTERM, on_terminate, nullptr);
    g_unix_signal_add(SIGINT, on_terminate, nullptr);
    if (exec_argv != nullptr && !start_addon(udi, exec_argv, address))
        return 1;
    // The address was needed until the addon got it in its environment.
    dbus_free(address);

    g_main_loop_run(sim.loop);

    // Connections accepted by a server are private, so each is closed before its reference is
    // dropped. The loop has ended, so the disconnects this causes are not dispatched and
    // drop_connection() does not change the list during the walk.
    for (DBusConnection *conn : sim.connections) {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
    }
    sim.connections.clear();
    dbus_server_disconnect(sim.server);
    dbus_server_unref(sim.server);
    g_main_loop_unref(sim.loop);
    if (sim.journal_file != nullptr)
        fclose(sim.journal_file);
    return sim.exit_status;
}
