#include "usb_sim_fixture.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>

#include "test_support/files.h"

namespace
{

// The tests link the real libusb; the stand-in replaces it through
// LD_LIBRARY_PATH. When the program was started without it, it starts
// itself again with the variable set, before any test runs.
__attribute__((constructor)) void use_stand_in(int, char **argv, char **)
{
    if (dlsym(RTLD_DEFAULT, "usbsim_version") != nullptr) {
        return;
    }
    if (getenv("USBSIM_REEXEC") != nullptr) {
        fprintf(stderr, "libusb stand-in not loaded from %s\n", USBSIM_DIR);
        _exit(2);
    }
    std::string path = USBSIM_DIR;
    if (const char *old = getenv("LD_LIBRARY_PATH"); old != nullptr && *old != '\0') {
        path += std::string(":") + old;
    }
    setenv("LD_LIBRARY_PATH", path.c_str(), 1);
    setenv("USBSIM_REEXEC", "1", 1);
    execv("/proc/self/exe", argv);
    perror("execv /proc/self/exe");
    _exit(2);
}

// Lines as the stand-in reads them: the last one ends in a line feed too.
std::string as_lines(const std::string &text)
{
    return text.empty() || text.back() == '\n' ? text : text + "\n";
}

} // namespace

UsbSim::UsbSim(const std::string &scenario) : dir_(scratch_.path())
{
    test_support::write_file(dir_ + "/scenario", as_lines(scenario));
    test_support::write_file(dir_ + "/control", "");
    setenv("USBSIM_SCENARIO", (dir_ + "/scenario").c_str(), 1);
    setenv("USBSIM_CONTROL", (dir_ + "/control").c_str(), 1);
    setenv("USBSIM_JOURNAL", (dir_ + "/journal").c_str(), 1);
    auto reset = reinterpret_cast<void (*)(void)>(dlsym(RTLD_DEFAULT, "usbsim_reset"));
    if (reset == nullptr) {
        abort();
    }
    reset();
}

void UsbSim::control(const std::string &lines)
{
    test_support::append_file(dir_ + "/control", as_lines(lines));
}

std::vector<std::string> UsbSim::journal(const std::string &prefix) const
{
    std::ifstream in(dir_ + "/journal");
    std::vector<std::string> lines;
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) {
        if (n++ >= mark_ && line.compare(0, prefix.size(), prefix) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

void UsbSim::mark()
{
    std::ifstream in(dir_ + "/journal");
    std::string line;
    mark_ = 0;
    while (std::getline(in, line)) {
        mark_++;
    }
}

std::string journal_field(const std::string &line, const std::string &key)
{
    size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) {
        return "";
    }
    at += key.size() + 2;
    // data= is the last field and holds spaces.
    if (key == "data") {
        return line.substr(at);
    }
    return line.substr(at, line.find(' ', at) - at);
}

std::string journal_data(const std::string &line)
{
    return journal_field(line, "data");
}
