/*
 * Builds a private world for a test out of files in one scratch directory and child processes that
 * are pointed at them. SetUp writes the account, scenario, control and journal files, and
 * environment() turns their paths into variables for the processes started later. A test then
 * usually calls start_bus, start_hald and wait_ready in that order, and may rewrite the scenario
 * or account before that. From there on the fixture learns what happened by rereading journals and
 * output files, or through obs, the connection that start_hald opens. Waiting is done by polling
 * such files or the bus socket with eventually().
 */
#include "addon_fixture.h"

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "test_support/files.h"

using test_support::eventually;
using test_support::lines_of;
using test_support::read_file;
using test_support::stream;
using test_support::write_file;

const char ADDON_UPS[] = "device ups\n"
                         "vendor_id 0665\n"
                         "product_id 5161\n"
                         "bridge cypress\n";

namespace
{

const char UPS_IFACE[] = "org.freedesktop.Hal.Device.UPS";

// Its standard streams appended to files.
test_support::options to_files(test_support::options o, const std::string &out,
                               const std::string &err)
{
    // Appending lets two streams share one file, as bus.log does, and keeps earlier output when a
    // process is started again in the same test.
    o.out = stream::append(out);
    o.err = stream::append(err);
    return o;
}

} // namespace

void AddonTest::SetUp()
{
    set_account(0);
    write_scenario(ADDON_UPS);
    write_file(dir + "/control", "");
    // The addon may run as another account and still writes the USB journal.
    write_file(dir + "/usb.journal", "", 0666);
}

// The observer's connection goes first, closed before its last reference is dropped as libdbus
// requires for private connections. The logs are printed after the kills, so they include what the
// processes wrote up to their end.
void AddonTest::TearDown()
{
    if (obs.conn != nullptr) {
        dbus_connection_close(obs.conn);
        dbus_connection_unref(obs.conn);
        obs.conn = nullptr;
    }
    hald.kill_group();
    bus.kill_group();
    stuck_bus.kill_group();
    if (HasFailure()) {
        fprintf(stderr, "--- output\n%s--- errors\n%s--- HAL journal\n", out().c_str(),
                err().c_str());
        for (auto &line : hald_journal()) {
            fprintf(stderr, "%s\n", line.c_str());
        }
    }
}

// With 0, haldaemon becomes a second name for root's ids; with 107 it gets its own passwd and
// group lines; with no value only root exists. Both files are rewritten whole, so a later call
// replaces the earlier account.
void AddonTest::set_account(std::optional<unsigned> uid)
{
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
    std::string group = "root:x:0:\n";
    if (uid) {
        std::string id = std::to_string(*uid);
        passwd += "haldaemon:x:" + id + ":" + id + ":HAL daemon:/nonexistent:/usr/sbin/nologin\n";
        // Group id 0 already has its line, the one for root.
        if (*uid != 0) {
            group += "haldaemon:x:" + id + ":\n";
        }
    }
    write_file(dir + "/passwd", passwd);
    write_file(dir + "/group", group);
}

void AddonTest::write_scenario(const std::string &text)
{
    write_file(dir + "/scenario", text);
}

// The last newline is added here, so callers leave it off: "device ups\nunplug" becomes two
// complete lines.
void AddonTest::control(const std::string &lines)
{
    test_support::append_file(dir + "/control", lines + "\n");
}

std::string AddonTest::bus_address() const
{
    return "unix:path=" + dir + "/system_bus_socket";
}

test_support::options AddonTest::environment(const std::vector<std::string> &extra) const
{
    std::string library_path = std::string(USBSIM_DIR) + ":" + HAL_LIBRARY_DIR;
    // An empty value is skipped because a trailing ":" would make the loader search the current
    // directory too.
    if (const char *old = getenv("LD_LIBRARY_PATH"); old != nullptr && *old != '\0') {
        library_path += std::string(":") + old;
    }
    // Inherited options go in front, since the sanitizer lets a later setting override an earlier
    // one.
    std::string asan_options;
    if (const char *old = getenv("ASAN_OPTIONS"); old != nullptr) {
        asan_options = std::string(old) + ":";
    }
    test_support::options o;
    o.env = {"UDI", "HALD_DIRECT_ADDR", "TAVO_HAL_DEBUG", "USBSIM_*", "NSS_WRAPPER_*",
             "LD_LIBRARY_PATH=" + library_path, "USBSIM_SCENARIO=" + dir + "/scenario",
             "USBSIM_CONTROL=" + dir + "/control", "USBSIM_JOURNAL=" + dir + "/usb.journal",
             "DBUS_SYSTEM_BUS_ADDRESS=" + bus_address(), "LD_PRELOAD=libnss_wrapper.so",
             "NSS_WRAPPER_PASSWD=" + dir + "/passwd", "NSS_WRAPPER_GROUP=" + dir + "/group",
             // nss_wrapper is preloaded ahead of the sanitizer run time.
             "ASAN_OPTIONS=" + asan_options + "verify_asan_link_order=0"};
    o.env.insert(o.env.end(), extra.begin(), extra.end());
    return o;
}

// With --nofork the daemon stays the process started here, so stop_bus and TearDown can signal it
// and wait for it.
bool AddonTest::start_bus()
{
    // The bus knows the same accounts as the addon: it looks up the groups of
    // every uid that connects.
    bus = test_support::process({"dbus-daemon", std::string("--config-file=") + SYSTEM_BUS_CONF,
                                 "--address=" + bus_address(), "--nofork", "--nopidfile"},
                                to_files(environment({}), dir + "/bus.log", dir + "/bus.log"));
    if (!bus.started()) {
        return false;
    }
    std::string path = dir + "/system_bus_socket";
    // Only a successful connect proves the bus is up: the socket's file appears at bind, before
    // the daemon listens.
    return eventually(
        [&] {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un sa = {};
            sa.sun_family = AF_UNIX;
            snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
            bool up = connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0;
            close(fd);
            return up;
        },
        10);
}

void AddonTest::stop_bus()
{
    // SIGTERM lets the daemon end in its own way; the group is killed only if it is still running
    // after the wait.
    bus.send_signal(SIGTERM);
    if (!bus.wait(10)) {
        bus.kill_group();
    }
}

// Uses the same socket path as start_bus, so DBUS_SYSTEM_BUS_ADDRESS leads clients here instead.
// Readiness is read from the log, because a trial connect would itself show up there as an
// "accept" line.
bool AddonTest::start_stuck_bus()
{
    stuck_bus = test_support::process(
        {"python3", STUCK_BUS, dir + "/system_bus_socket", dir + "/stuck.log"},
        to_files(environment({}), dir + "/stuck.err", dir + "/stuck.err"));
    return stuck_bus.started() && eventually(
                                      [&] {
                                          auto log = stuck_bus_log();
                                          return !log.empty() && log[0] == "listening";
                                      },
                                      10);
}

void AddonTest::stop_stuck_bus()
{
    // Its connections close with it.
    stuck_bus.kill_group();
}

std::vector<std::string> AddonTest::stuck_bus_log() const
{
    return lines_of(read_file(dir + "/stuck.log"));
}

// Success means that hald-sim has published its address and obs is connected to it, which hal_int,
// hal_bool and gdbus_call depend on. The addon may still be starting, hence the separate
// wait_ready.
bool AddonTest::start_hald(const std::vector<std::string> &extra, const char *debug)
{
    std::vector<std::string> args = {
        HALD_SIM,         "--address", "unix:dir=" + dir,    "--address-file",
        dir + "/address", "--journal", dir + "/hald.journal"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(),
                {"--udi", UDI, "--property", "info.addons=string:ups-hal-addon", "--property",
                 "info.category=string:battery", "--addon-dir", ADDON_DIR});
    std::vector<std::string> env_extra;
    if (debug != nullptr) {
        env_extra.push_back(std::string("TAVO_HAL_DEBUG=") + debug);
    }
    hald =
        test_support::process(args, to_files(environment(env_extra), dir + "/out", dir + "/err"));
    if (!hald.started()) {
        return false;
    }
    bool up = eventually(
        [&] {
            std::string text = read_file(dir + "/address");
            // The final newline marks the address as completely written; without this check a poll
            // could pick up half of it. The newline is then cut off.
            if (text.empty() || text.back() != '\n') {
                return false;
            }
            hald_address = text.substr(0, text.size() - 1);
            return true;
        },
        10);
    return up && obs.open(hald_address);
}

bool AddonTest::wait_ready()
{
    std::string ready = std::string("ready ") + UDI;
    return eventually([&] {
        for (auto &line : hald_journal()) {
            if (line == ready) {
                return true;
            }
        }
        return false;
    });
}

// ADD_FAILURE records the failure without leaving the function, which the ASSERT macros could not
// do here as they need a void return type. Callers must therefore check for a pid above 0
// themselves.
pid_t AddonTest::start_addon_to_its_end()
{
    if (!start_bus() || !start_hald({"--exit-with-addon"}, "2") || !wait_ready()) {
        ADD_FAILURE() << "the addon did not start\n" << err();
        return -1;
    }
    return addon_pid();
}

// Compares totals over the whole journal: 4 commands and 3 replies mean one query is open. A
// command the UPS never answers shifts the balance for good, so this is meant for use before such
// a command is sent.
bool AddonTest::poll_waits_for_the_ups()
{
    return eventually(
        [&] { return usb_journal("command ups").size() == usb_journal("reply ups").size() + 1; });
}

int AddonTest::hald_exit(double seconds)
{
    return hald.wait(seconds) ? hald.outcome().shell_status() : -1;
}

// The streams are not sent through to_files, so this run's output is found in the returned result
// and not in out() or err().
test_support::result AddonTest::run_addon_alone(const std::vector<std::string> &env)
{
    test_support::options o = environment(env);
    o.timeout_seconds = 20;
    return test_support::run({ADDON}, o);
}

// The kernel lists the children of hald-sim's main thread as pids separated by spaces, and atoi
// stops at the first space: "4321 4330 " gives 4321. An empty list gives -1.
pid_t AddonTest::addon_pid()
{
    if (hald.pid() <= 0) {
        return -1;
    }
    std::string children = read_file("/proc/" + std::to_string(hald.pid()) + "/task/" +
                                     std::to_string(hald.pid()) + "/children");
    return children.empty() ? -1 : static_cast<pid_t>(atoi(children.c_str()));
}

std::string AddonTest::out() const
{
    return read_file(dir + "/out");
}

std::string AddonTest::err() const
{
    return read_file(dir + "/err");
}

std::vector<std::string> AddonTest::hald_journal() const
{
    return lines_of(read_file(dir + "/hald.journal"));
}

std::vector<std::string> AddonTest::usb_journal(const std::string &prefix) const
{
    std::vector<std::string> lines;
    for (auto &line : lines_of(read_file(dir + "/usb.journal"))) {
        // An empty prefix matches every line, and a line shorter than the prefix compares unequal,
        // so neither needs a special case.
        if (line.compare(0, prefix.size(), prefix) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// gdbus parses the arguments as GVariant text: true is a boolean, while a string needs its own
// quotes inside the argument. The call goes to hald_address, so start_hald must have succeeded.
test_support::result AddonTest::gdbus_call(const std::string &method,
                                           const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"gdbus",         "call",
                                     "--address",     hald_address,
                                     "--dest",        "org.freedesktop.Hal",
                                     "--object-path", UDI,
                                     "--method",      std::string(UPS_IFACE) + "." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::options o;
    // D-Bus error names are printed on standard error; merging the streams lets tests look for
    // them in the result's out.
    o.err = stream::to_stdout();
    o.timeout_seconds = 60;
    return test_support::run(argv, o);
}

std::vector<std::string> AddonTest::bus_names()
{
    test_support::options o;
    o.env = {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address()};
    o.err = stream::to_stdout();
    o.timeout_seconds = 10;
    test_support::result r =
        test_support::run({"dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"},
                          o);
    std::vector<std::string> names;
    for (auto &line : lines_of(r.out)) {
        // The colon in the pattern picks unique names and drops well-known ones such as
        // org.freedesktop.DBus. The cut at 8 starts on that colon and runs to the end of the line,
        // closing quote included. The connection of dbus-send itself is in the list as well.
        size_t at = line.find("string \":");
        if (at != std::string::npos) {
            names.push_back(line.substr(at + 8));
        }
    }
    return names;
}

std::optional<int> AddonTest::hal_int(const char *key)
{
    return obs.get_int(UDI, key);
}

std::optional<bool> AddonTest::hal_bool(const char *key)
{
    return obs.get_bool(UDI, key);
}

size_t AddonTest::count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    // The search resumes one character further on, so overlapping matches count: "aa" occurs twice
    // in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        n++;
    }
    return n;
}
