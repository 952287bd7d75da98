// Internals of the libusb 0.1 stand-in shared by its sources: the bus and
// device model, the scenario that builds it, scripted faults, the UPS behind
// the bridge and the journal.
#ifndef SIM_USB_USBSIM_H
#define SIM_USB_USBSIM_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <usb.h>

#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace usbsim
{

enum class Bridge { cypress, phoenix, ippon, krauler };
const char *bridge_name(Bridge b);

// A scripted fault. Call faults (err != 0) make a library call fail; reply
// faults (effect set) change the next replies of the UPS.
struct Fault {
    std::string op;
    int err = 0;
    std::string effect;
    int skip = 0;      // matching calls let through first
    int remaining = 1; // -1: no limit (a time window)
    long long until_ms = 0;
};

struct Device {
    std::string name;
    std::string bus;
    std::string filename;
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    std::optional<std::string> manufacturer, product, serial;
    Bridge bridge = Bridge::cypress;
    std::set<std::string> protocols{"megatec"};
    bool open_fails = false;
    bool kernel_driver = false;
    int claim_failures = 0;
    bool plugged = true;
    unsigned generation = 0;

    // The UPS behind the bridge.
    double input_voltage = 230.0, fault_voltage = 230.0, output_voltage = 230.0;
    int load = 15;
    double frequency = 50.0, battery_voltage = 13.60, temperature = 25.0;
    std::string bits = "00001001";
    std::string rating = "#230.0 004 12.00 50.0\r";
    std::string ups_mfr = "MEGATEC", ups_model = "SIM-1000", ups_firmware = "V1.0";
    std::string command_reply; // answer to control commands
    int delay_ms = 0;          // time the UPS takes to answer a command line
    std::vector<std::pair<std::string, std::string>> replies;
    std::vector<std::pair<int, std::string>> strings;
    std::vector<Fault> faults;

    std::string pending; // command bytes not yet ended by CR
    std::string queue;   // reply bytes not yet read

    struct usb_device dev {
    };
};

struct Bus {
    std::string name;
    usb_bus bus{};
};

struct State {
    bool loaded = false;
    std::deque<std::unique_ptr<Device>> devices;
    std::deque<std::unique_ptr<Bus>> buses;
    std::string last_error = "no error";
    std::string control_path;
    off_t control_offset = 0;
    std::string journal_path;
    Device *current = nullptr; // device that scenario lines apply to
    std::string source;        // for error messages
    int line_no = 0;
    size_t linked_buses = 0;
};

// The one state of the library, reachable until exit (also for LSan).
State &st();
long long now_ms();

// Bus and device model.
Bus &bus_named(const std::string &name);
Device *device_named(const std::string &name);
// String descriptor index of the serial number.
int serial_index(const Device &d);
void fill_device_struct(Device &d, Bus &b);

// Scenario and control file.
// Reports an error in the scenario line being read and ends the program.
[[noreturn]] void die(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
long number(const std::string &s, int base);
// Reads the scenario at the first call, then new control lines.
void ensure_loaded();

// Scripted faults.
// fault <op> <errno|effect> [count N] [after N] [ms N]
void parse_fault(Device &d, const std::vector<std::string> &w);
// The first active fault for this call, consumed.
std::optional<Fault> take_fault(Device &d, const std::string &op);
std::string apply_reply_faults(Device &d, std::string reply);

// The UPS behind the bridge.
// Runs one command line (with its CR) and gives the reply, journalled.
std::string run_command(Device &d, const std::string &cmd_with_cr);
// Text of string descriptor index, or nullopt when the device has none.
std::optional<std::string> descriptor_text(Device &d, int index, bool noack);

// Journal.
std::string escape(const char *data, size_t len);
std::string hex(const char *data, int len);
void journal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

} // namespace usbsim

#endif
