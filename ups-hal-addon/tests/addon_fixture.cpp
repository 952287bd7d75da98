#include "addon_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

const char ADDON_UPS[] = "device ups\n"
                         "vendor_id 0665\n"
                         "product_id 5161\n"
                         "bridge cypress\n";

namespace
{

const char UPS_IFACE[] = "org.freedesktop.Hal.Device.UPS";

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &text, bool append = false,
                mode_t mode = 0644)
{
    std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
    out << text;
    out.close();
    // The addon may run as another account and still writes the USB
    // journal.
    chmod(path.c_str(), mode);
    if (!out)
        ADD_FAILURE() << "cannot write " << path;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Starts argv in a process group of its own that dies with the test, with
// standard input from /dev/null and the outputs appended to files.
pid_t spawn(const std::vector<std::string> &args, const std::vector<std::string> &env,
            const std::string &out, const std::string &err)
{
    std::vector<char *> argv, envp;
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(127);
        int in = open("/dev/null", O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
            _exit(127);
        execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    if (pid > 0)
        setpgid(pid, pid);
    return pid;
}

std::string shell_quoted(const std::string &text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

command_result shell(const std::string &command)
{
    command_result result{-1, ""};
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return result;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        result.output.append(buf, n);
    int status = pclose(p);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

} // namespace

int started_process::wait(double seconds)
{
    if (pid <= 0)
        return -1;
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
        int status;
        pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == pid) {
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return -1;
}

void started_process::kill_all()
{
    if (pid <= 0)
        return;
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

void AddonTest::SetUp()
{
    char tmpl[] = "/tmp/ups-addon-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Reachable for the account the addon switches to.
    chmod(dir.c_str(), 0755);
    set_account(0);
    write_scenario(ADDON_UPS);
    write_file(dir + "/control", "");
    write_file(dir + "/usb.journal", "", false, 0666);
}

void AddonTest::TearDown()
{
    if (obs.conn != nullptr) {
        dbus_connection_close(obs.conn);
        dbus_connection_unref(obs.conn);
        obs.conn = nullptr;
    }
    hald.kill_all();
    bus.kill_all();
    stuck_bus.kill_all();
    if (HasFailure()) {
        fprintf(stderr, "--- output\n%s--- errors\n%s--- HAL journal\n", out().c_str(),
                err().c_str());
        for (auto &line : hald_journal())
            fprintf(stderr, "%s\n", line.c_str());
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

void AddonTest::set_account(std::optional<unsigned> uid)
{
    std::string passwd = "root:x:0:0:root:/root:/bin/sh\n";
    std::string group = "root:x:0:\n";
    if (uid) {
        std::string id = std::to_string(*uid);
        passwd += "haldaemon:x:" + id + ":" + id + ":HAL daemon:/nonexistent:/usr/sbin/nologin\n";
        if (*uid != 0)
            group += "haldaemon:x:" + id + ":\n";
    }
    write_file(dir + "/passwd", passwd);
    write_file(dir + "/group", group);
}

void AddonTest::write_scenario(const std::string &text)
{
    write_file(dir + "/scenario", text);
}

void AddonTest::control(const std::string &lines)
{
    write_file(dir + "/control", lines + "\n", true);
}

std::string AddonTest::bus_address() const
{
    return "unix:path=" + dir + "/system_bus_socket";
}

std::vector<std::string> AddonTest::environment(const std::vector<std::string> &extra) const
{
    const std::vector<std::string> ours = {
        "UDI",         "HALD_DIRECT_ADDR", "TAVO_HAL_DEBUG",
        "LD_PRELOAD",  "LD_LIBRARY_PATH",  "DBUS_SYSTEM_BUS_ADDRESS",
        "ASAN_OPTIONS"};
    std::vector<std::string> env;
    std::string asan_options, library_path = std::string(USBSIM_DIR) + ":" + HAL_LIBRARY_DIR;
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (name == "ASAN_OPTIONS")
            asan_options = entry.substr(name.size() + 1) + ":";
        if (name == "LD_LIBRARY_PATH" && entry.size() > name.size() + 1)
            library_path += ":" + entry.substr(name.size() + 1);
        bool replaced = false;
        for (auto &o : ours)
            replaced = replaced || o == name;
        if (!replaced && name.rfind("USBSIM_", 0) != 0 && name.rfind("NSS_WRAPPER_", 0) != 0)
            env.push_back(entry);
    }
    env.push_back("LD_LIBRARY_PATH=" + library_path);
    env.push_back("USBSIM_SCENARIO=" + dir + "/scenario");
    env.push_back("USBSIM_CONTROL=" + dir + "/control");
    env.push_back("USBSIM_JOURNAL=" + dir + "/usb.journal");
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus_address());
    env.push_back("LD_PRELOAD=libnss_wrapper.so");
    env.push_back("NSS_WRAPPER_PASSWD=" + dir + "/passwd");
    env.push_back("NSS_WRAPPER_GROUP=" + dir + "/group");
    // nss_wrapper is preloaded ahead of the sanitizer run time.
    env.push_back("ASAN_OPTIONS=" + asan_options + "verify_asan_link_order=0");
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

bool AddonTest::start_bus()
{
    // The bus knows the same accounts as the addon: it looks up the groups of
    // every uid that connects.
    bus.pid = spawn({"dbus-daemon", std::string("--config-file=") + SYSTEM_BUS_CONF,
                     "--address=" + bus_address(), "--nofork", "--nopidfile"},
                    environment({}), dir + "/bus.log", dir + "/bus.log");
    if (bus.pid < 0)
        return false;
    std::string path = dir + "/system_bus_socket";
    return eventually(
        [&] {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            struct sockaddr_un sa = {};
            sa.sun_family = AF_UNIX;
            snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
            bool up = connect(fd, (struct sockaddr *)&sa, sizeof sa) == 0;
            close(fd);
            return up;
        },
        10);
}

void AddonTest::stop_bus()
{
    if (bus.pid > 0) {
        kill(bus.pid, SIGTERM);
        if (bus.wait(10) < 0)
            bus.kill_all();
    }
}

bool AddonTest::start_stuck_bus()
{
    stuck_bus.pid = spawn({"python3", STUCK_BUS, dir + "/system_bus_socket", dir + "/stuck.log"},
                          environment({}), dir + "/stuck.err", dir + "/stuck.err");
    return stuck_bus.pid > 0 && eventually(
                                    [&] {
                                        auto log = stuck_bus_log();
                                        return !log.empty() && log[0] == "listening";
                                    },
                                    10);
}

void AddonTest::stop_stuck_bus()
{
    // Its connections close with it.
    stuck_bus.kill_all();
}

std::vector<std::string> AddonTest::stuck_bus_log() const
{
    return lines_of(read_file(dir + "/stuck.log"));
}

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
    if (debug != nullptr)
        env_extra.push_back(std::string("TAVO_HAL_DEBUG=") + debug);
    hald.pid = spawn(args, environment(env_extra), dir + "/out", dir + "/err");
    if (hald.pid < 0)
        return false;
    bool up = eventually(
        [&] {
            std::string text = read_file(dir + "/address");
            if (text.empty() || text.back() != '\n')
                return false;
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
        for (auto &line : hald_journal())
            if (line == ready)
                return true;
        return false;
    });
}

pid_t AddonTest::start_addon_to_its_end()
{
    if (!start_bus() || !start_hald({"--exit-with-addon"}, "2") || !wait_ready()) {
        ADD_FAILURE() << "the addon did not start\n" << err();
        return -1;
    }
    return addon_pid();
}

bool AddonTest::poll_waits_for_the_ups()
{
    return eventually(
        [&] { return usb_journal("command ups").size() == usb_journal("reply ups").size() + 1; });
}

command_result AddonTest::run_addon_alone(const std::vector<std::string> &env, std::string *err)
{
    started_process p;
    p.pid = spawn({ADDON}, environment(env), dir + "/alone.out", dir + "/alone.err");
    int status = p.wait(20);
    p.kill_all();
    *err = read_file(dir + "/alone.err");
    return {status, read_file(dir + "/alone.out")};
}

pid_t AddonTest::addon_pid()
{
    if (hald.pid <= 0)
        return -1;
    std::string children = read_file("/proc/" + std::to_string(hald.pid) + "/task/" +
                                     std::to_string(hald.pid) + "/children");
    return children.empty() ? -1 : (pid_t)atoi(children.c_str());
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
    for (auto &line : lines_of(read_file(dir + "/usb.journal")))
        if (line.compare(0, prefix.size(), prefix) == 0)
            lines.push_back(line);
    return lines;
}

command_result AddonTest::gdbus_call(const std::string &method,
                                     const std::vector<std::string> &args)
{
    std::string command = "timeout 60 gdbus call --address " + shell_quoted(hald_address) +
                          " --dest org.freedesktop.Hal --object-path " + UDI + " --method " +
                          UPS_IFACE + "." + method;
    for (auto &a : args)
        command += " " + shell_quoted(a);
    return shell(command);
}

std::vector<std::string> AddonTest::bus_names()
{
    command_result r = shell("DBUS_SYSTEM_BUS_ADDRESS=" + shell_quoted(bus_address()) +
                             " timeout 10 dbus-send --system --print-reply "
                             "--dest=org.freedesktop.DBus /org/freedesktop/DBus "
                             "org.freedesktop.DBus.ListNames");
    std::vector<std::string> names;
    for (auto &line : lines_of(r.output)) {
        size_t at = line.find("string \":");
        if (at != std::string::npos)
            names.push_back(line.substr(at + 8));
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

bool AddonTest::eventually(const std::function<bool()> &pred, double seconds)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

size_t AddonTest::count_of(const std::string &text, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        n++;
    return n;
}
