// hald-sim: a stand-in for the HAL daemon. It serves device objects with
// properties over a private D-Bus server, starts one addon the way the
// daemon does, forwards calls of interfaces the addon claimed, and keeps a
// journal of what clients committed. This file holds the command line.
#include <dbus/dbus.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "hald_sim.h"

namespace hald_sim
{

sim_state sim;

} // namespace hald_sim

using namespace hald_sim;

namespace
{

const char USAGE[] = "Usage: hald-sim [--address ADDRESS] [--address-file FILE] [--journal FILE]\n"
                     "                [--fail METHOD[=ERROR]]... [--exit-with-addon]\n"
                     "                [--term-grace SECONDS]\n"
                     "                [--udi UDI [--property KEY=TYPE:VALUE]...\n"
                     "                 [--addon-dir DIR | --exec PROGRAM [ARGS...]]]\n"
                     "       hald-sim --list ADDRESS [UDI] [--monitor]\n";

// hald-sim --list ADDRESS [UDI] [--monitor]
int list_main(int argc, char **argv)
{
    const char *only = nullptr;
    bool monitor = false;
    // argv[1] is --list and argv[2] the address; main has checked that both are there.
    for (int i = 3; i < argc; i++) {
        if (strcmp(argv[i], "--monitor") == 0) {
            monitor = true;
        } else if (only == nullptr && dbus_validate_path(argv[i], nullptr)) {
            only = argv[i];
        } else {
            fputs(USAGE, stderr);
            return 2;
        }
    }
    // Writing to a socket or pipe whose reader has gone then returns an error instead of killing
    // the process.
    signal(SIGPIPE, SIG_IGN);
    return list_devices(argv[2], only, monitor);
}

// Written aside and renamed, so that a script waiting for the file never
// reads half an address.
bool write_address_file(const char *path, const char *address)
{
    // The temporary file sits beside the target, hence on the same file system, where rename
    // replaces the target in one step.
    std::string tmp = std::string(path) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    // The order matters: fclose flushes the text and reports late write errors such as a full
    // disk, and the rename must not happen before that has succeeded.
    if (f == nullptr || fprintf(f, "%s\n", address) < 0 || fclose(f) != 0 ||
        rename(tmp.c_str(), path) != 0) {
        perror(path);
        return false;
    }
    return true;
}

// The daemon's command line.
struct command_line {
    const char *listen = nullptr;
    const char *address_file = nullptr;
    const char *journal_path = nullptr;
    const char *udi = nullptr;
    char **exec_argv = nullptr; // the rest of argv after --exec
    const char *addon_dir = nullptr;
    std::vector<std::pair<std::string, value>> properties;
};

// Reads the daemon's options into cl, and the scripted failures and the
// addon's handling into the state; gives the status to exit with at once
// (--help, a usage error), or -1 to go on.
int read_command_line(int argc, char **argv, command_line *cl)
{
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // An option that lacks its value matches no branch and falls through to the usage error at
        // the end.
        bool has_value = i + 1 < argc;
        if (arg == "--address" && has_value) {
            cl->listen = argv[++i];
        } else if (arg == "--address-file" && has_value) {
            cl->address_file = argv[++i];
        } else if (arg == "--journal" && has_value) {
            cl->journal_path = argv[++i];
        } else if (arg == "--udi" && has_value) {
            cl->udi = argv[++i];
        } else if (arg == "--property" && has_value) {
            std::string key;
            value v;
            if (!parse_property(argv[++i], &key, &v)) {
                fprintf(stderr, "hald-sim: not KEY=string|int|bool:VALUE: %s\n", argv[i]);
                return 2;
            }
            cl->properties.emplace_back(key, v);
        } else if (arg == "--addon-dir" && has_value) {
            cl->addon_dir = argv[++i];
        } else if (arg == "--fail" && has_value) {
            std::string failure = argv[++i];
            // "Foo=org.example.Busy" makes Foo fail with org.example.Busy. Without "=", find gives
            // npos, so the whole text is the method and the default error name applies. "Foo="
            // yields an empty name, which the validation below rejects.
            size_t eq = failure.find('=');
            std::string name = eq == std::string::npos ? "org.freedesktop.Hal.Sim.Failure"
                                                       : failure.substr(eq + 1);
            if (!dbus_validate_error_name(name.c_str(), nullptr)) {
                fprintf(stderr, "hald-sim: not an error name: %s\n", name.c_str());
                return 2;
            }
            // A later --fail for the same method replaces the earlier one.
            sim.failures[failure.substr(0, eq)] = name;
        } else if (arg == "--exit-with-addon") {
            sim.exit_with_addon = true;
        } else if (arg == "--term-grace" && has_value) {
            char *end;
            unsigned long seconds = strtoul(argv[++i], &end, 10);
            // Trailing text such as "5s" leaves end short of the terminator. "-1" wraps to a huge
            // unsigned number and fails the upper bound, which also keeps the cast below from
            // truncating.
            if (*end != '\0' || seconds > 3600) {
                fputs(USAGE, stderr);
                return 2;
            }
            sim.term_grace = static_cast<unsigned>(seconds);
        } else if (arg == "--exec" && has_value) {
            // The tail of argv already ends in a null pointer, so it serves as the addon's
            // argument vector as it is. Whatever follows --exec belongs to the program, so
            // hald-sim's own options must come before it.
            cl->exec_argv = argv + i + 1;
            break;
        } else if (arg == "--help" || arg == "-h") {
            fputs(USAGE, stdout);
            return 0;
        } else {
            fputs(USAGE, stderr);
            return 2;
        }
    }
    // Using neither --udi nor the options that depend on it is accepted: the daemon then starts
    // without a device. A --udi alone is refused, since it would describe an empty device that no
    // addon serves.
    bool starts_addon = cl->exec_argv != nullptr || cl->addon_dir != nullptr;
    if ((cl->exec_argv != nullptr && cl->addon_dir != nullptr) ||
        (starts_addon && cl->udi == nullptr) || (cl->udi == nullptr && !cl->properties.empty()) ||
        (cl->udi != nullptr && !starts_addon && cl->properties.empty()) ||
        (cl->udi != nullptr && !dbus_validate_path(cl->udi, nullptr))) {
        fputs("hald-sim: --udi takes an object path as device identifier and comes with\n"
              "          --property, --exec or --addon-dir (only one of the last two)\n",
              stderr);
        fputs(USAGE, stderr);
        return 2;
    }
    return -1;
}

} // namespace

int main(int argc, char **argv)
{
    // A bare --list without an address goes on to read_command_line, which doesn't know it and
    // exits with the usage text and status 2.
    if (argc >= 3 && strcmp(argv[1], "--list") == 0) {
        return list_main(argc, argv);
    }
    command_line cl;
    if (int status = read_command_line(argc, argv, &cl); status >= 0) {
        return status;
    }
    // Both live in main's scope because cl.exec_argv may point at them until start_addon has run.
    // The second, null element ends the vector.
    std::string addon_path;
    char *addon_argv[2] = {nullptr, nullptr};
    if (cl.udi != nullptr) {
        // Indexing creates the device even when no --property was given. Its properties must be in
        // place before addon_program looks at them.
        device &dev = sim.devices[cl.udi];
        for (auto &[key, v] : cl.properties) {
            // Assignment lets the last of several --property options with the same key win.
            dev.properties[key] = v;
        }
        if (cl.addon_dir != nullptr) {
            addon_path = addon_program(cl.addon_dir, dev);
            if (addon_path.empty()) {
                fprintf(stderr, "hald-sim: %s names no addon in info.addons\n", cl.udi);
                return 2;
            }
            addon_argv[0] = addon_path.data();
            cl.exec_argv = addon_argv;
        }
    }

    // Declared outside the block because cl.listen keeps pointing into it.
    std::string default_listen;
    if (cl.listen == nullptr) {
        const char *tmp = getenv("TMPDIR");
        // An empty TMPDIR counts as unset. With "unix:tmpdir=/tmp" libdbus picks the socket's name
        // in that directory itself, so clients need the address reported below rather than this
        // one.
        default_listen = std::string("unix:tmpdir=") + (tmp && *tmp ? tmp : "/tmp");
        cl.listen = default_listen.c_str();
    }
    // Opened before the server starts, so that no client's change can precede the file. Append
    // mode keeps the lines of earlier runs.
    if (cl.journal_path != nullptr && (sim.journal_file = fopen(cl.journal_path, "a")) == nullptr) {
        perror(cl.journal_path);
        return 1;
    }

    char *address = start_server(cl.listen);
    if (address == nullptr) {
        return 1;
    }
    // Flushed so that a script reading from a pipe gets the address while the daemon runs.
    printf("%s\n", address);
    fflush(stdout);
    if (cl.address_file != nullptr && !write_address_file(cl.address_file, address)) {
        return 1;
    }
    // Installed before the addon starts, so that a signal arriving once the child exists reaches
    // on_terminate instead of killing the daemon by default. GLib runs the callback from the main
    // loop, not in signal context, so it may use ordinary functions.
    g_unix_signal_add(SIGTERM, on_terminate, nullptr);
    g_unix_signal_add(SIGINT, on_terminate, nullptr);
    // The server already listens at this point, so the addon can connect to the address as soon as
    // it runs.
    if (cl.exec_argv != nullptr && !start_addon(cl.udi, cl.exec_argv, address)) {
        return 1;
    }
    dbus_free(address);

    g_main_loop_run(sim.loop);

    // The server stops before the journal file closes, because record tests the pointer alone and
    // would write to a closed file.
    stop_server();
    if (sim.journal_file != nullptr) {
        fclose(sim.journal_file);
    }
    return sim.exit_status;
}
