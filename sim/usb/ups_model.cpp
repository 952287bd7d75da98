// The UPS behind the bridge: its answers to Q1 command lines, the state the
// control commands change, and the krauler bridge's string descriptors.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "usbsim.h"

namespace usbsim
{

namespace
{

// Zero padding keeps each number at a minimum width, so a load of 15 goes out as 015. A default
// Device gives "(230.0 230.0 230.0 015 50.0 13.60 25.0 00001001" and a CR.
std::string status_reply(const Device &d)
{
    char buf[128];
    snprintf(buf, sizeof buf, "(%05.1f %05.1f %05.1f %03d %04.1f %05.2f %04.1f %s\r",
             d.input_voltage, d.fault_voltage, d.output_voltage, d.load, d.frequency,
             d.battery_voltage, d.temperature, d.bits.c_str());
    return buf;
}

std::string vendor_reply(const Device &d)
{
    char buf[64];
    // Each field is both padded and cut to its width, so the reply is 39 characters long whatever
    // the names are, and fits buf.
    snprintf(buf, sizeof buf, "#%-15.15s %-10.10s %-10.10s\r", d.ups_mfr.c_str(),
             d.ups_model.c_str(), d.ups_firmware.c_str());
    return buf;
}

bool is_control_command(const std::string &c)
{
    if (c == "Q" || c == "C" || c == "CT" || c == "T" || c == "TL") {
        return true;
    }
    // A T with two digits, such as T05. The casts matter because isdigit is undefined for negative
    // char values.
    if (c.size() == 3 && c[0] == 'T' && isdigit(static_cast<unsigned char>(c[1])) &&
        isdigit(static_cast<unsigned char>(c[2]))) {
        return true;
    }
    // The R may stand anywhere after the S: S01R0003 passes, while S01 does not and gets an empty
    // answer.
    return c.size() > 1 && c[0] == 'S' && c.find('R') != std::string::npos;
}

// What the UPS answers to one command line (without its CR); its state
// changes as the command asks.
std::string ups_answer(Device &d, const std::string &cmd)
{
    // Scripted replies come first and the first exact match wins. Returning here also skips the
    // state change that the command would otherwise make.
    for (auto &r : d.replies) {
        if (r.first == cmd) {
            return r.second;
        }
    }
    auto has = [&](const char *p) { return d.protocols.count(p) != 0; };
    if (cmd == "Q1") {
        return has("megatec") || has("zinto") ? status_reply(d) : "";
    }
    if (cmd == "QS") {
        return has("mustek") ? status_reply(d) : "";
    }
    if (cmd == "D") {
        return has("megatec/old") ? status_reply(d) : "";
    }
    if (cmd == "F") {
        return d.rating;
    }
    if (cmd == "I") {
        return vendor_reply(d);
    }
    if (cmd == "FW?") {
        return has("zinto") ? vendor_reply(d) : "";
    }
    if (!is_control_command(cmd)) {
        return "";
    }
    if (cmd == "Q") {
        // bits is indexed from the left, so bits[7] is the last character and bits must hold at
        // least eight. Q toggles it: 00001001 becomes 00001000, and a second Q restores it.
        d.bits[7] = d.bits[7] == '1' ? '0' : '1';
    } else if (cmd == "CT") {
        d.bits[5] = '0';
    } else if (cmd == "C") {
        d.bits[6] = '0';
    } else if (cmd[0] == 'T') {
        // T, TL and T05 all end up here and set the flag that CT clears; the S branch below pairs
        // with C in the same way on bits[6].
        d.bits[5] = '1';
    } else if (cmd[0] == 'S') {
        d.bits[6] = '1';
    }
    return d.command_reply;
}

} // namespace

std::string run_command(Device &d, const std::string &cmd_with_cr)
{
    journal("command %s %s", d.name.c_str(),
            escape(cmd_with_cr.data(), cmd_with_cr.size()).c_str());
    if (d.delay_ms > 0) {
        struct timespec pause = {d.delay_ms / 1000, (d.delay_ms % 1000) * 1000000L};
        // nanosleep stores the time left in pause when a signal interrupts it, so the loop sleeps
        // the rest and not the whole delay again.
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
    std::string cmd = cmd_with_cr;
    if (!cmd.empty() && cmd.back() == '\r') {
        cmd.pop_back();
    }
    // ups_answer runs before the faults are applied, so the UPS state has changed even when a
    // fault alters the reply. The journal then shows the altered reply.
    std::string reply = apply_reply_faults(d, ups_answer(d, cmd));
    journal("reply %s %s", d.name.c_str(), escape(reply.data(), reply.size()).c_str());
    return reply;
}

namespace
{

// The command line that the krauler bridge runs for a string descriptor.
const char *krauler_command(int index)
{
    switch (index) {
    case 3:
        return "Q1\r";
    case 13:
        return "F\r";
    case 12:
        return "I\r";
    case 4:
        return "T\r";
    case 5:
        return "TL\r";
    case 7:
        return "Q\r";
    case 11:
        return "C\r";
    }
    return nullptr;
}

} // namespace

// Text of string descriptor index, or nullopt when the device has none.
std::optional<std::string> descriptor_text(Device &d, int index, bool noack)
{
    // Scripted strings override the other sources, including the indexes that would run a command
    // on a krauler bridge.
    for (auto &s : d.strings) {
        if (s.first == index) {
            return s.second;
        }
    }
    if (index == 1 && d.manufacturer) {
        return d.manufacturer;
    }
    if (index == 2 && d.product) {
        return d.product;
    }
    if (index == serial_index(d) && d.serial) {
        return d.serial;
    }
    if (d.bridge == Bridge::krauler) {
        if (const char *cmd = krauler_command(index)) {
            // Only the journal sees this command: run_command is bypassed, so there is no delay,
            // state change or reply fault.
            if (noack) {
                journal("command %s %s", d.name.c_str(), escape(cmd, strlen(cmd)).c_str());
                journal("reply %s UPS No Ack", d.name.c_str());
                return std::string("UPS No Ack");
            }
            std::string reply = run_command(d, cmd);
            // C has cleared bits[6] in ups_answer; clearing bits[5] as well makes this descriptor
            // do the work of CT too.
            if (index == 11) {
                d.bits[5] = '0'; // C and CT share the descriptor
            }
            return reply;
        }
    }
    return std::nullopt;
}

} // namespace usbsim
