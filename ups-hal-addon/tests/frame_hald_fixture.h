// Runs a private hald-sim for one test and gives the test a second, plain
// D-Bus connection to it for scripting properties and reading the journal.
#ifndef UPS_TESTS_FRAME_HALD_FIXTURE_H
#define UPS_TESTS_FRAME_HALD_FIXTURE_H

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdarg.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/scratch_dir.h"

class hald_sim_process
{
  public:
    // Starts hald-sim with extra arguments in its own process group and
    // waits for its address. Its standard output, and that of an addon it
    // starts, goes to a file (see output()), so a chatty addon never blocks
    // on a pipe that nobody reads.
    bool start(const std::vector<std::string> &extra = {})
    {
        std::string address_file = dir + "/address";
        std::vector<std::string> args = {HALD_SIM, "--address", "unix:dir=" + dir, "--address-file",
                                         address_file};
        args.insert(args.end(), extra.begin(), extra.end());
        test_support::options o;
        o.out = test_support::stream::append(dir + "/output");
        o.err = test_support::stream::inherit();
        // A test process that dies without its destructors (a fatal call
        // outside a death test) must not leave the daemon behind; SIGTERM
        // lets it end its addon too.
        o.parent_death_signal = SIGTERM;
        program = test_support::process(args, o);
        if (!program.started()) {
            return false;
        }
        // The address file appears complete (it is renamed into place).
        test_support::eventually(
            [&] {
                address = test_support::read_file(address_file);
                return !address.empty() || !program.running();
            },
            10, 0.01);
        if (!address.empty() && address.back() == '\n') {
            address.pop_back();
        }
        return !address.empty();
    }

    // What hald-sim and its addon wrote on standard output so far.
    std::string output() const { return test_support::read_file(dir + "/output"); }

    // SIGTERM, then the exit status (or -1 when it did not exit normally).
    int stop()
    {
        program.send_signal(SIGTERM);
        return wait_exit();
    }

    int wait_exit() { return program.finish(60).status; }

    test_support::scratch_dir scratch{"hald-sim-test"};
    std::string dir = scratch.path();
    test_support::process program;
    std::string address;
};

// A plain private connection that reads and writes the simulated daemon.
class hald_observer
{
  public:
    bool open(const std::string &address)
    {
        DBusError error;
        dbus_error_init(&error);
        conn = dbus_connection_open_private(address.c_str(), &error);
        dbus_error_free(&error);
        return conn != nullptr;
    }

    ~hald_observer()
    {
        if (conn != nullptr) {
            dbus_connection_close(conn);
            dbus_connection_unref(conn);
        }
    }

    // Calls a method with string/int/bool arguments given as (type, pointer)
    // pairs; returns the reply or none, with the error name in last_error.
    DBusMessage *call(const std::string &path, const char *iface, const char *member,
                      int first_type = DBUS_TYPE_INVALID, ...)
    {
        DBusMessage *msg = dbus_message_new_method_call(nullptr, path.c_str(), iface, member);
        va_list va;
        va_start(va, first_type);
        dbus_message_append_args_valist(msg, first_type, va);
        va_end(va);
        DBusError error;
        dbus_error_init(&error);
        DBusMessage *reply = dbus_connection_send_with_reply_and_block(conn, msg, 5000, &error);
        last_error = dbus_error_is_set(&error) ? error.name : "";
        dbus_error_free(&error);
        dbus_message_unref(msg);
        return reply;
    }

    void set_int(const std::string &udi, const char *key, dbus_int32_t value)
    {
        release(call(udi, "org.freedesktop.Hal.Device", "SetPropertyInteger", DBUS_TYPE_STRING,
                     &key, DBUS_TYPE_INT32, &value, DBUS_TYPE_INVALID));
    }

    void set_bool(const std::string &udi, const char *key, bool value)
    {
        dbus_bool_t b = value;
        release(call(udi, "org.freedesktop.Hal.Device", "SetPropertyBoolean", DBUS_TYPE_STRING,
                     &key, DBUS_TYPE_BOOLEAN, &b, DBUS_TYPE_INVALID));
    }

    void set_string(const std::string &udi, const char *key, const char *value)
    {
        release(call(udi, "org.freedesktop.Hal.Device", "SetPropertyString", DBUS_TYPE_STRING, &key,
                     DBUS_TYPE_STRING, &value, DBUS_TYPE_INVALID));
    }

    void fail(const char *method, const char *error_name)
    {
        release(call("/", "org.freedesktop.Hal.Sim", "FailMethod", DBUS_TYPE_STRING, &method,
                     DBUS_TYPE_STRING, &error_name, DBUS_TYPE_INVALID));
    }

    void clear_journal() { release(call("/", "org.freedesktop.Hal.Sim", "ClearJournal")); }

    std::vector<std::string> journal()
    {
        std::vector<std::string> lines;
        DBusMessage *reply = call("/", "org.freedesktop.Hal.Sim", "GetJournal");
        if (reply == nullptr) {
            return lines;
        }
        char **items = nullptr;
        int n = 0;
        if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &items, &n,
                                  DBUS_TYPE_INVALID)) {
            for (int i = 0; i < n; i++) {
                lines.push_back(items[i]);
            }
            dbus_free_string_array(items);
        }
        dbus_message_unref(reply);
        return lines;
    }

    // A device property of that type; none when it is missing or of another
    // type.
    std::optional<int> get_int(const std::string &udi, const char *key)
    {
        return get_property<int, DBUS_TYPE_INT32>(udi, "GetPropertyInteger", key);
    }
    std::optional<bool> get_bool(const std::string &udi, const char *key)
    {
        return get_property<bool, DBUS_TYPE_BOOLEAN>(udi, "GetPropertyBoolean", key);
    }
    std::optional<std::string> get_string(const std::string &udi, const char *key)
    {
        return get_property<std::string, DBUS_TYPE_STRING>(udi, "GetPropertyString", key);
    }

    template <typename T, int Type>
    std::optional<T> get_property(const std::string &udi, const char *method, const char *key)
    {
        DBusMessage *reply = call(udi, "org.freedesktop.Hal.Device", method, DBUS_TYPE_STRING, &key,
                                  DBUS_TYPE_INVALID);
        if (reply == nullptr) {
            return std::nullopt;
        }
        std::optional<T> out;
        if constexpr (Type == DBUS_TYPE_STRING) {
            const char *text = nullptr;
            if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID)) {
                out = text;
            }
        } else if constexpr (Type == DBUS_TYPE_BOOLEAN) {
            dbus_bool_t b = FALSE;
            if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_BOOLEAN, &b, DBUS_TYPE_INVALID)) {
                out = b != FALSE;
            }
        } else {
            dbus_int32_t i = 0;
            if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_INT32, &i, DBUS_TYPE_INVALID)) {
                out = i;
            }
        }
        dbus_message_unref(reply);
        return out;
    }

    static void release(DBusMessage *msg)
    {
        if (msg != nullptr) {
            dbus_message_unref(msg);
        }
    }

    DBusConnection *conn = nullptr;
    std::string last_error;
};

#endif
