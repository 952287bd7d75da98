// The addon as HAL runs it, polling the simulated UPS every 2 seconds for
// UPS_BENCH_ADDON_POLLS polls (default 200), beside ups-driver-poll doing
// the same polls on a 5 ms timer (UPS_BENCH_DRIVER_POLLS, default 2000;
// UPS_BENCH_DRIVER_INTERVAL_MS changes the timer), so that the main loop's
// own cost shows. From the kernel's accounting: CPU
// time per poll (getrusage over the whole run, and the scheduler's run time
// between the hundredth and the last poll), the peak resident size, and the
// growth of the resident size between the end of the first hundred polls and
// the end of the last (it must be zero).

#include "bench_harness.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace
{

const char UDI[] = "/org/freedesktop/Hal/devices/usb_device_665_5161_bench";

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
}

// Status polls the UPS has answered so far: one Q1 line each.
size_t polls_seen(const std::string &journal)
{
    std::ifstream in(journal);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
        if (line == "command ups Q1\\r") {
            n++;
        }
    }
    return n;
}

bool wait_for(const std::function<bool()> &pred, double seconds)
{
    auto start = std::chrono::steady_clock::now();
    while (bench::seconds_since(start) < seconds) {
        if (pred()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

long status_kib(pid_t pid, const char *field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) {
            return atol(line.c_str() + strlen(field));
        }
    }
    return -1;
}

// Nanoseconds the process's (single) thread ran on a CPU.
double run_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns / 1e9;
}

struct Figures {
    bool ok = false;
    size_t polls = 0;
    double cpu_per_poll_us = 0;    // getrusage, whole run with its start
    double steady_per_poll_us = 0; // run time from poll 100 to the last
    long peak_kib = 0;
    long growth_kib = 0;
};

Figures measure(const std::vector<std::string> &argv, size_t polls, const std::string &journal,
                const std::string &log)
{
    Figures f;
    f.polls = polls;
    size_t base = polls_seen(journal);
    bench::Started s = bench::start(argv, log.c_str(), log.c_str());
    if (s.pid < 0) {
        return f;
    }
    // Detection reads the status once before the first poll.
    double limit = 10 + 2.5 * static_cast<double>(polls);
    bool first = wait_for([&] { return polls_seen(journal) >= base + 1 + 100; }, limit);
    long rss_first = status_kib(s.pid, "VmRSS:");
    double run_first = run_seconds(s.pid);
    bool last = first && wait_for([&] { return polls_seen(journal) >= base + 1 + polls; }, limit);
    long rss_last = status_kib(s.pid, "VmRSS:");
    double run_last = run_seconds(s.pid);
    f.peak_kib = status_kib(s.pid, "VmHWM:");
    kill(s.pid, SIGTERM);
    bench::ChildResult r = bench::finish(s);
    f.ok = first && last && r.status == 0;
    if (!f.ok) {
        fprintf(stderr, "%s: status %d after %zu polls\n%s", argv[0].c_str(), r.status,
                polls_seen(journal) - base, read_file(log).c_str());
    }
    f.cpu_per_poll_us = r.cpu_seconds / static_cast<double>(polls) * 1e6;
    f.steady_per_poll_us = (run_last - run_first) / static_cast<double>(polls - 100) * 1e6;
    f.growth_kib = rss_last - rss_first;
    return f;
}

} // namespace

int main()
{
    size_t addon_polls = std::max<size_t>(bench::env_size("UPS_BENCH_ADDON_POLLS", 200), 101);
    size_t driver_polls = std::max<size_t>(bench::env_size("UPS_BENCH_DRIVER_POLLS", 2000), 101);
    size_t driver_interval_ms =
        std::max<size_t>(bench::env_size("UPS_BENCH_DRIVER_INTERVAL_MS", 5), 1);

    bench::ScratchDir dir;
    std::string root = dir / "";
    root.pop_back();
    chmod(root.c_str(), 0755);
    write_file(dir / "scenario", "device ups\nvendor_id 0665\nproduct_id 5161\nbridge cypress\n");
    write_file(dir / "control", "");
    write_file(dir / "usb.journal", "", 0666);
    write_file(dir / "passwd", "root:x:0:0:root:/root:/bin/sh\n"
                               "haldaemon:x:0:0:HAL daemon:/nonexistent:/usr/sbin/nologin\n");
    write_file(dir / "group", "root:x:0:\n");
    std::string socket_path = dir / "system_bus_socket";

    std::string library_path = std::string(USBSIM_DIR) + ":" + HAL_LIBRARY_DIR;
    setenv("LD_LIBRARY_PATH", library_path.c_str(), 1);
    setenv("USBSIM_SCENARIO", (dir / "scenario").c_str(), 1);
    setenv("USBSIM_CONTROL", (dir / "control").c_str(), 1);
    setenv("USBSIM_JOURNAL", (dir / "usb.journal").c_str(), 1);
    setenv("NSS_WRAPPER_PASSWD", (dir / "passwd").c_str(), 1);
    setenv("NSS_WRAPPER_GROUP", (dir / "group").c_str(), 1);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket_path).c_str(), 1);
    setenv("UDI", UDI, 1);

    bench::Started bus =
        bench::start({"dbus-daemon", std::string("--config-file=") + SYSTEM_BUS_CONF,
                      "--address=unix:path=" + socket_path, "--nofork", "--nopidfile"},
                     (dir / "bus.log").c_str(), (dir / "bus.log").c_str());
    bench::Started hald =
        bench::start({HALD_SIM, "--address", "unix:dir=" + root, "--address-file", dir / "address",
                      "--udi", UDI, "--property", "info.category=string:battery"},
                     (dir / "hald.out").c_str(), (dir / "hald.out").c_str());
    auto stop = [&] {
        for (bench::Started *p : {&hald, &bus}) {
            if (p->pid > 0) {
                kill(p->pid, SIGTERM);
                bench::finish(*p);
            }
        }
    };
    bool up = wait_for(
        [&] {
            std::string a = read_file(dir / "address");
            return !a.empty() && a.back() == '\n' && access(socket_path.c_str(), F_OK) == 0;
        },
        10);
    if (!up) {
        fprintf(stderr, "the system bus or hald-sim did not start\n");
        stop();
        return 1;
    }
    std::string address = read_file(dir / "address");
    address.pop_back();
    setenv("HALD_DIRECT_ADDR", address.c_str(), 1);

    Figures driver = measure({UPS_DRIVER_POLL, "--interval-ms", std::to_string(driver_interval_ms)},
                             driver_polls, dir / "usb.journal", dir / "driver.log");
    // As the HAL daemon starts it, with the account lookup through nss_wrapper.
    setenv("LD_PRELOAD", "libnss_wrapper.so", 1);
    Figures addon = measure({ADDON}, addon_polls, dir / "usb.journal", dir / "addon.log");
    unsetenv("LD_PRELOAD");
    stop();
    if (!driver.ok || !addon.ok) {
        return 1;
    }

    printf("polls of the simulated UPS: ups-hal-addon %zu (every 2 s), ups-driver-poll %zu "
           "(every %zu ms)\n",
           addon.polls, driver.polls, driver_interval_ms);
    printf("  CPU per poll, whole run:   ups-hal-addon %8.1f us   ups-driver-poll %8.1f us\n",
           addon.cpu_per_poll_us, driver.cpu_per_poll_us);
    printf("  CPU per poll, polls 100+:  ups-hal-addon %8.1f us   ups-driver-poll %8.1f us\n",
           addon.steady_per_poll_us, driver.steady_per_poll_us);
    printf("  peak resident:             ups-hal-addon %8ld KiB  ups-driver-poll %8ld KiB\n",
           addon.peak_kib, driver.peak_kib);
    printf("  resident growth, poll 100 to the last (must be 0):\n"
           "                             ups-hal-addon %8ld KiB  ups-driver-poll %8ld KiB\n",
           addon.growth_kib, driver.growth_kib);
    return addon.growth_kib == 0 ? 0 : 1;
}
