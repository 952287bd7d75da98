// Runs a private hald-sim for one test and gives the test a second, plain
// D-Bus connection to it for scripting properties and reading the journal.
#ifndef UPS_TESTS_FRAME_HALD_FIXTURE_H
#define UPS_TESTS_FRAME_HALD_FIXTURE_H

#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

class hald_sim_process
{
  public:
    // Starts hald-sim with extra arguments; the address is read from its
    // first line of output.
    bool start(const std::vector<std::string> &extra = {})
    {
        char tmpl[] = "/tmp/hald-sim-test-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return false;
        dir = tmpl;
        int out[2];
        if (pipe(out) != 0)
            return false;
        std::vector<std::string> args = {HALD_SIM, "--address", "unix:dir=" + dir};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char *> argv;
            for (auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        stdout_fd = out[0];
        std::string line;
        char c;
        while (read(stdout_fd, &c, 1) == 1 && c != '\n')
            line += c;
        address = line;
        return !address.empty();
    }

    // SIGTERM, then the exit status (or -1 when it did not exit normally).
    int stop()
    {
        if (pid <= 0)
            return -1;
        kill(pid, SIGTERM);
        return wait_exit();
    }

    int wait_exit()
    {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        if (stdout_fd >= 0)
            close(stdout_fd);
        stdout_fd = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    ~hald_sim_process()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (stdout_fd >= 0)
            close(stdout_fd);
        if (!dir.empty()) {
            std::string cmd = "rm -rf '" + dir + "'";
            if (system(cmd.c_str()) != 0)
                fprintf(stderr, "cannot remove %s\n", dir.c_str());
        }
    }

    pid_t pid = -1;
    int stdout_fd = -1;
    std::string dir;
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
        if (reply == nullptr)
            return lines;
        char **items = nullptr;
        int n = 0;
        if (dbus_message_get_args(reply, nullptr, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &items, &n,
                                  DBUS_TYPE_INVALID)) {
            for (int i = 0; i < n; i++)
                lines.push_back(items[i]);
            dbus_free_string_array(items);
        }
        dbus_message_unref(reply);
        return lines;
    }

    static void release(DBusMessage *msg)
    {
        if (msg != nullptr)
            dbus_message_unref(msg);
    }

    DBusConnection *conn = nullptr;
    std::string last_error;
};

#endif
