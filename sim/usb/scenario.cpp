// The scenario file and the control file: lines that build and change the
// buses and devices.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "usbsim.h"

namespace usbsim
{

// Reads lines of a key and its value and applies them to the shared State. ensure_loaded takes in
// the scenario once and polls the control file on each call; both texts go through apply_text,
// which splits and counts lines, and apply_line, which tries the tables of plain fields before the
// keys with handling of their own. Device settings act on the device picked by the latest device
// line, so that line has to come first. Bad input ends in die, which prints the source and line
// held in the State and exits with status 2.
[[noreturn]] void die(const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    fprintf(stderr, "usbsim: %s:%d: ", st().source.c_str(), st().line_no);
    vfprintf(stderr, fmt, va);
    fputc('\n', stderr);
    va_end(va);
    // Leaves at once, without running exit handlers or flushing the host program's stdio buffers;
    // stderr is unbuffered by default, so the message is already out.
    _exit(2);
}

namespace
{

// Text after the key: escapes \r \n \t \\ \xNN are decoded.
std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // A lone backslash at the end of the text has nothing to escape and is kept as it is.
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        switch (c) {
        case 'r':
            out += '\r';
            break;
        case 'n':
            out += '\n';
            break;
        case 't':
            out += '\t';
            break;
        case '0':
            out += '\0';
            break;
        case 'x':
            // Here i stands on the x, so both digits must exist at i + 1 and i + 2. For \x41 they
            // give 0x41, the letter A, and i moves to the last digit for the loop to step past.
            if (i + 2 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                isxdigit(static_cast<unsigned char>(s[i + 2]))) {
                out += static_cast<char>(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
                i += 2;
            } else {
                die("bad \\x escape");
            }
            break;
        default:
            // Any other escaped character stands for itself, which is how a double backslash
            // becomes one.
            out += c;
        }
    }
    return out;
}

std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) {
            i++;
        }
        size_t j = i;
        while (j < s.size() && !isspace(static_cast<unsigned char>(s[j]))) {
            j++;
        }
        // After trailing blanks i and j both sit at the end, and this test keeps an empty word out
        // of the list.
        if (j > i) {
            out.push_back(s.substr(i, j - i));
        }
        i = j;
    }
    return out;
}

double real(const std::string &s)
{
    char *end = nullptr;
    double v = strtod(s.c_str(), &end);
    // strtod leaves end on the terminator for an empty string too, so emptiness needs its own
    // test. Trailing text such as the V in 230.5V is refused.
    if (s.empty() || *end != '\0') {
        die("not a number: '%s'", s.c_str());
    }
    return v;
}

bool yes(const std::string &s)
{
    if (s == "yes" || s == "1" || s == "true") {
        return true;
    }
    if (s == "no" || s == "0" || s == "false") {
        return false;
    }
    die("expected yes or no, got '%s'", s.c_str());
}

// Gives the device of the open block, or dies naming the key, so callers can use the reference
// without a check.
Device &need_device(const std::string &key)
{
    if (st().current == nullptr) {
        die("'%s' outside a device block", key.c_str());
    }
    return *st().current;
}

// Device settings that are one plain field each.
struct HexField {
    const char *key;
    uint16_t Device::*field;
};
// Parsed in base 16, with or without a prefix: 0665 and 0x0665 both store 1637.
const HexField hex_fields[] = {{"vendor_id", &Device::vendor_id},
                               {"product_id", &Device::product_id}};

struct FlagField {
    const char *key;
    bool Device::*field;
};
const FlagField flag_fields[] = {{"open_fails", &Device::open_fails},
                                 {"kernel_driver", &Device::kernel_driver}};

struct RealField {
    const char *key;
    double Device::*field;
};
const RealField real_fields[] = {
    {"input.voltage", &Device::input_voltage},     {"input.voltage.fault", &Device::fault_voltage},
    {"output.voltage", &Device::output_voltage},   {"input.frequency", &Device::frequency},
    {"battery.voltage", &Device::battery_voltage}, {"ups.temperature", &Device::temperature},
};

struct IntField {
    const char *key;
    int Device::*field;
};
// Parsed in base 10, so a leading zero does not mean octal: 010 is 10.
const IntField int_fields[] = {{"ups.load", &Device::load}, {"delay_ms", &Device::delay_ms}};

struct TextField {
    const char *key;
    std::string Device::*field;
};
// The value is the whole rest of the line with escapes decoded, so blanks inside it are kept.
const TextField text_fields[] = {
    {"rating", &Device::rating},
    {"ups.mfr", &Device::ups_mfr},
    {"ups.model", &Device::ups_model},
    {"ups.firmware", &Device::ups_firmware},
    {"command_reply", &Device::command_reply},
};

// The optional tells a string that was never set from an empty one: a bare product key stores an
// empty string, and fill_device_struct then still gives it an index.
struct StringField {
    const char *key;
    std::optional<std::string> Device::*field;
};
const StringField string_fields[] = {{"manufacturer", &Device::manufacturer},
                                     {"product", &Device::product},
                                     {"serial", &Device::serial}};

// Looks the key up in one table and stores the parsed value through the member pointer. False
// means only that the key is not in this table; a bad value ends in die inside parse.
template <typename Table, typename Parse>
bool set_field(const Table &table, const std::string &key, const std::string &value, Parse parse)
{
    for (auto &f : table) {
        if (key == f.key) {
            need_device(key).*f.field = parse(value);
            return true;
        }
    }
    return false;
}

// The tables are tried in turn until one knows the key. No key is in two tables, so their order
// does not change the result.
bool apply_field(const std::string &key, const std::string &value)
{
    auto hex = [](const std::string &v) { return static_cast<uint16_t>(number(v, 16)); };
    return set_field(hex_fields, key, value, hex) || set_field(flag_fields, key, value, yes) ||
           set_field(real_fields, key, value, real) ||
           set_field(text_fields, key, value, unescape) ||
           set_field(string_fields, key, value, unescape) ||
           set_field(int_fields, key, value,
                     [](const std::string &v) { return static_cast<int>(number(v, 10)); });
}

} // namespace

long number(const std::string &s, int base)
{
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look bad.
    errno = 0;
    long v = strtol(s.c_str(), &end, base);
    if (s.empty() || *end != '\0' || errno != 0) {
        die("not a number: '%s'", s.c_str());
    }
    return v;
}

namespace
{

void apply_line(const std::string &raw)
{
    std::string line = raw;
    // Trimming also drops a carriage return from a CRLF file. It runs before escapes are decoded,
    // so a value that must end in a blank can write it as \x20.
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) {
        line.pop_back();
    }
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') {
        return;
    }
    line = line.substr(start);
    size_t key_end = line.find_first_of(" \t");
    std::string key = line.substr(0, key_end);
    std::string rest;
    if (key_end != std::string::npos) {
        // The line now ends in a non-blank character, so a blank after the key is sure to be
        // followed by text and the search cannot fail. The reply and string keys rely on the same
        // thing when they split rest.
        rest = line.substr(line.find_first_not_of(" \t", key_end));
    }
    std::vector<std::string> w = words(line);
    State &s = st();

    if (apply_field(key, rest)) {
        return;
    }
    if (key == "buses") {
        // Buses are created in the order given, and the first in the list becomes the default for
        // devices made later.
        for (size_t i = 1; i < w.size(); i++) {
            bus_named(w[i]);
        }
    } else if (key == "device") {
        if (w.size() != 2) {
            die("device needs one name");
        }
        // Naming a known device again reopens its block with its settings kept, which lets control
        // lines change it.
        Device *d = device_named(w[1]);
        if (d == nullptr) {
            auto nd = std::make_unique<Device>();
            nd->name = w[1];
            nd->bus = s.buses.empty() ? "001" : s.buses.front()->name;
            bus_named(nd->bus);
            char file[16];
            // The default name is the device's position in the list: with two devices present the
            // new one gets 003, which fill_device_struct turns into devnum 3.
            snprintf(file, sizeof file, "%03zu", s.devices.size() + 1);
            nd->filename = file;
            s.devices.push_back(std::move(nd));
            d = s.devices.back().get();
        }
        // The device is owned through a unique_ptr, so this pointer stays good when more devices
        // are added.
        s.current = d;
    } else if (key == "bus") {
        need_device(key).bus = rest;
        // Makes sure the bus exists; an empty or overlong name dies there.
        bus_named(rest);
    } else if (key == "filename") {
        if (rest.empty() || rest.size() > LIBUSB_PATH_MAX) {
            die("bad file name");
        }
        need_device(key).filename = rest;
    } else if (key == "bridge") {
        Device &d = need_device(key);
        if (rest == "cypress") {
            d.bridge = Bridge::cypress;
        } else if (rest == "phoenix") {
            d.bridge = Bridge::phoenix;
        } else if (rest == "ippon") {
            d.bridge = Bridge::ippon;
        } else if (rest == "krauler") {
            d.bridge = Bridge::krauler;
        } else {
            die("unknown bridge '%s'", rest.c_str());
        }
    } else if (key == "protocols") {
        Device &d = need_device(key);
        // The line replaces the earlier set instead of adding to it. With none alone, the set
        // stays empty.
        d.protocols.clear();
        for (size_t i = 1; i < w.size(); i++) {
            if (w[i] != "megatec" && w[i] != "mustek" && w[i] != "megatec/old" && w[i] != "zinto" &&
                w[i] != "none") {
                die("unknown protocol '%s'", w[i].c_str());
            }
            if (w[i] != "none") {
                d.protocols.insert(w[i]);
            }
        }
    } else if (key == "claim_failures") {
        // The word always is stored as the count 1 << 30, or 1073741824, so the field can stay a
        // plain int.
        need_device(key).claim_failures =
            rest == "always" ? 1 << 30 : static_cast<int>(number(rest, 10));
    } else if (key == "bits") {
        if (rest.size() != 8 || rest.find_first_not_of("01") != std::string::npos) {
            die("bits are eight characters 0 or 1");
        }
        need_device(key).bits = rest;
    } else if (key == "reply") {
        // reply <command without CR> <text>; a missing text answers nothing.
        Device &d = need_device(key);
        if (w.size() < 2) {
            die("reply needs a command");
        }
        std::string text;
        size_t at = rest.find_first_of(" \t");
        if (at != std::string::npos) {
            text = unescape(rest.substr(rest.find_first_not_of(" \t", at)));
        }
        // The command is decoded before the search, so two spellings of the same bytes, such as A
        // and \x41, find the same entry.
        std::string cmd = unescape(w[1]);
        auto it = std::find_if(d.replies.begin(), d.replies.end(),
                               [&](auto &p) { return p.first == cmd; });
        if (it != d.replies.end()) {
            // A later line for a known command replaces its answer in place, so a control line can
            // change what a device says.
            it->second = text;
        } else {
            d.replies.emplace_back(cmd, text);
        }
    } else if (key == "string") {
        // string <index> <text>: a string descriptor of the krauler bridge.
        Device &d = need_device(key);
        if (w.size() < 2) {
            die("string needs an index");
        }
        int index = static_cast<int>(number(w[1], 10));
        std::string text;
        size_t at = rest.find_first_of(" \t");
        if (at != std::string::npos) {
            text = unescape(rest.substr(rest.find_first_not_of(" \t", at)));
        }
        d.strings.emplace_back(index, text);
    } else if (key == "queue") {
        // Bytes waiting in the bridge as if left over from an earlier answer.
        need_device(key).queue += unescape(rest);
    } else if (key == "fault") {
        parse_fault(need_device(key), w);
    } else if (key == "clear_faults") {
        need_device(key).faults.clear();
    } else if (key == "unplug") {
        Device &d = need_device(key);
        d.plugged = false;
        // Each unplug raises the generation and drops waiting data, so nothing queued before it is
        // left when the device returns.
        d.generation++;
        d.pending.clear();
        d.queue.clear();
    } else if (key == "plug") {
        Device &d = need_device(key);
        if (!rest.empty()) {
            d.bus = rest;
            bus_named(rest);
        }
        // Only a real change from unplugged to plugged counts: one unplug and one plug raise the
        // generation by 2, while plug on a present device can at most move it to another bus.
        if (!d.plugged) {
            d.plugged = true;
            d.generation++;
            // A returning device starts without a kernel driver; a scenario that wants one has to
            // set kernel_driver after the plug line.
            d.kernel_driver = false;
        }
    } else {
        die("unknown key '%s'", key.c_str());
    }
}

void apply_text(const std::string &text)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) {
            // The last line of a text may lack its newline and is still applied.
            nl = text.size();
        }
        // Blank lines and remarks are counted too, so the number die prints keeps step with the
        // text.
        st().line_no++;
        apply_line(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
}

// Reads complete lines appended to the control file since the last call.
void poll_control()
{
    State &s = st();
    if (s.control_path.empty()) {
        return;
    }
    int fd = open(s.control_path.c_str(), O_RDONLY | O_CLOEXEC);
    // A control file that cannot be opened is no error; the next poll tries again, so it may be
    // created later.
    if (fd < 0) {
        return;
    }
    struct stat sb;
    if (fstat(fd, &sb) == 0 && sb.st_size > s.control_offset) {
        std::string text(sb.st_size - s.control_offset, '\0');
        ssize_t n = pread(fd, text.data(), text.size(), s.control_offset);
        if (n > 0) {
            // pread may return less than asked for, and the unread tail must not be taken for
            // text.
            text.resize(n);
            size_t end = text.rfind('\n');
            if (end != std::string::npos) {
                // Cuts off a line still being written and leaves it for a later poll. If 10 new
                // bytes have their last newline at index 6, 7 are applied and the offset moves by
                // 7; the other 3 are read again next time.
                text.resize(end + 1);
                s.control_offset += static_cast<off_t>(text.size());
                std::string saved_source = s.source;
                int saved_line = s.line_no;
                // Errors in these lines should name the control file, so the source is swapped for
                // the call and put back after it.
                s.source = s.control_path;
                apply_text(text);
                s.source = saved_source;
                s.line_no = saved_line;
            }
        }
    }
    close(fd);
}

} // namespace

void ensure_loaded()
{
    State &s = st();
    if (!s.loaded) {
        // The environment is read on the first call only; changing the variables later has no
        // effect.
        s.loaded = true;
        if (const char *j = getenv("USBSIM_JOURNAL")) {
            s.journal_path = j;
        }
        if (const char *c = getenv("USBSIM_CONTROL")) {
            s.control_path = c;
        }
        if (const char *path = getenv("USBSIM_SCENARIO")) {
            s.source = path;
            FILE *f = fopen(path, "re");
            if (f == nullptr) {
                die("cannot open the scenario: %s", strerror(errno));
            }
            std::string text;
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
                text.append(buf, n);
            }
            fclose(f);
            apply_text(text);
        }
        // Control lines written before the first call belong to the start.
        s.current = nullptr;
    }
    // Runs on the first call as well, after the scenario. The current device was cleared by then,
    // so the control file has to open a device block before its first device setting; that block
    // stays open across polls.
    poll_control();
}

} // namespace usbsim
