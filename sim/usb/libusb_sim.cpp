// Stand-in for libusb 0.1 (libusb-0.1.so.4): simulated buses with USB UPSes
// behind serial-over-USB bridges, described by a scenario file, steered at
// run time through an append-only control file, and recorded in a journal.
//
// Environment:
//   USBSIM_SCENARIO  scenario file, read at the first library call
//   USBSIM_CONTROL   control file; lines appended to it are applied at the
//                    next library call, in the scenario's own syntax
//   USBSIM_JOURNAL   journal file; one line per transfer and per command
//                    line the UPS received
#include <usb.h>

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

// Answers the libusb 0.1 calls from simulated state held in one State object instead of from
// hardware. Scenario text creates Bus and Device objects, and usb_find_busses followed by
// usb_find_devices links their embedded libusb structs into the list the program walks. A transfer
// enters through live(), which first applies new control lines and then checks the handle. Command
// bytes gather in Device::pending until a CR, run through ups_answer and apply_reply_faults, and
// land in Device::queue for interrupt reads; the krauler bridge instead runs commands when string
// descriptors are read. Results are journaled and failures leave their text for usb_strerror.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

// Declared by usb.h outside its extern "C" block; a global variable's name
// is not mangled either way.
__attribute__((visibility("default"))) struct usb_bus *usb_busses = nullptr;
// Lets a program tell the stand-in from the real library.
SIM_EXPORT const char usbsim_version[] = "usbsim 1";

namespace
{

// The bridge decides how commands arrive and replies leave. cypress and phoenix follow the same
// paths here and differ only in the name journaled at open; ippon has its own request value and
// packet size; krauler works through string descriptors alone.
enum class Bridge { cypress, phoenix, ippon, krauler };

// Gives the scenario spelling of the bridge, which usb_open writes to the journal.
const char *bridge_name(Bridge b)
{
    switch (b) {
    case Bridge::cypress:
        return "cypress";
    case Bridge::phoenix:
        return "phoenix";
    case Bridge::ippon:
        return "ippon";
    case Bridge::krauler:
        return "krauler";
    }
    return "?";
}

// A scripted fault. Call faults (err != 0) make a library call fail; reply
// faults (effect set) change the next replies of the UPS.
struct Fault {
    // Matched against the operation name that each entry point passes to take_fault, or "reply"
    // for faults on answers.
    std::string op;
    int err = 0;
    // Also set for the string operation, where "noack" and "truncated" alter the result while err
    // stays 0. Code that takes a string fault must therefore test err before treating the call as
    // failed.
    std::string effect;
    int skip = 0;      // matching calls let through first
    int remaining = 1; // -1: no limit (a time window)
    // Deadline on the now_ms() clock; 0 means no time window.
    long long until_ms = 0;
};

// One simulated device with the UPS behind it. usb_find_devices hands out the address of dev, so a
// Device must stay at one address while a program may hold that pointer; unplugging only clears a
// flag and does not destroy the object.
struct Device {
    std::string name;
    std::string bus;
    std::string filename;
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    // An absent value is not the same as an empty one: absent gives descriptor index 0 and no
    // string, empty gives a string of length zero.
    std::optional<std::string> manufacturer, product, serial;
    Bridge bridge = Bridge::cypress;
    // Decides which of the status and vendor queries get an answer in ups_answer; an empty set,
    // written as "none", leaves Q1, QS, D and FW? unanswered unless a scripted reply exists.
    std::set<std::string> protocols{"megatec"};
    bool open_fails = false;
    bool kernel_driver = false;
    // Claims still to be refused with EBUSY; each refused claim lowers it by one.
    int claim_failures = 0;
    bool plugged = true;
    // Raised by unplug and by plugging back in. A handle remembers the value from its opening, so
    // it stays dead after a replug even though plugged is true again.
    unsigned generation = 0;

    // The UPS behind the bridge.
    double input_voltage = 230.0, fault_voltage = 230.0, output_voltage = 230.0;
    int load = 15;
    double frequency = 50.0, battery_voltage = 13.60, temperature = 25.0;
    // Status flags as text, sent as they stand at the end of a status reply. Index 0 is the
    // leftmost character; ups_answer changes indexes 5, 6 and 7, so the length must stay eight.
    std::string bits = "00001001";
    std::string rating = "#230.0 004 12.00 50.0\r";
    std::string ups_mfr = "MEGATEC", ups_model = "SIM-1000", ups_firmware = "V1.0";
    std::string command_reply; // answer to control commands
    // Scripted answers by command, without CR. They take precedence over the built-in answers.
    std::vector<std::pair<std::string, std::string>> replies;
    // Scripted string descriptors by index, looked up before the built-in ones.
    std::vector<std::pair<int, std::string>> strings;
    // Kept in scenario order, which is also the order in which they are tried. Used-up faults stay
    // in the list with remaining at 0.
    std::vector<Fault> faults;

    std::string pending; // command bytes not yet ended by CR
    std::string queue;   // reply bytes not yet read

    struct usb_device dev {
    };
};

// Keeps the name apart from the libusb struct, since usb_find_busses rewrites the struct's fields
// from it on each scan.
struct Bus {
    std::string name;
    usb_bus bus{};
};

// All state of the simulation apart from usb_busses, so that usbsim_reset can start over by
// exchanging this one object.
struct State {
    bool loaded = false;
    // Held through unique_ptr because libusb pointers, current and open handles refer to the
    // objects themselves; growing the container must not move them.
    std::deque<std::unique_ptr<Device>> devices;
    std::deque<std::unique_ptr<Bus>> buses;
    std::string last_error = "no error";
    std::string control_path;
    // Bytes of the control file already applied; it stops after a newline, never in the middle of
    // a line.
    off_t control_offset = 0;
    std::string journal_path;
    Device *current = nullptr; // device that scenario lines apply to
    std::string source;        // for error messages
    int line_no = 0;
    // Number of buses at the last usb_find_busses, from which the next call works out how many are
    // new.
    size_t linked_buses = 0;
};

// Creates the state at first use, so it does not depend on the order in which global objects are
// initialised.
State &st()
{
    static State *s = new State; // reachable until exit, also for LSan
    return *s;
}

// Uses the monotonic clock so that a change of the wall clock neither stretches nor cuts short a
// fault's time window.
long long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Ends the process on a scenario or control file error, naming the source and line being applied.
// _exit skips the host program's exit handlers, and callers rely on this function not returning.
[[noreturn]] void die(const char *fmt, ...)
{
    va_list va;
    va_start(va, fmt);
    fprintf(stderr, "usbsim: %s:%d: ", st().source.c_str(), st().line_no);
    vfprintf(stderr, fmt, va);
    fputc('\n', stderr);
    va_end(va);
    _exit(2);
}

// Makes bytes printable on one journal line: a CR becomes \r and byte 0x80 becomes \x80.
// Backslashes are doubled so that the text remains unambiguous.
std::string escape(const char *data, size_t len)
{
    std::string out;
    for (size_t i = 0; i < len; i++) {
        // Unsigned, so that bytes from 0x80 up compare as large values and print as two hex digits
        // rather than as a sign-extended number.
        unsigned char c = data[i];
        char buf[8];
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c >= 0x7f) {
            snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else
            out += (char)c;
    }
    return out;
}

// Formats bytes as pairs separated by spaces: "Q1" with its CR becomes "51 31 0d".
std::string hex(const char *data, int len)
{
    std::string out;
    char buf[4];
    for (int i = 0; i < len; i++) {
        snprintf(buf, sizeof buf, i ? " %02x" : "%02x", (unsigned char)data[i]);
        out += buf;
    }
    return out;
}

// Appends one line, opening and closing the file each time so that a reader sees it at once and no
// descriptor stays open in the host program. Without a path, or when the file cannot be opened,
// the line is dropped silently.
void journal(const char *fmt, ...)
{
    if (st().journal_path.empty())
        return;
    char line[4096];
    va_list va;
    va_start(va, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, va);
    va_end(va);
    if (n < 0)
        return;
    // vsnprintf returns the length it would have needed, so a long line must be cut back to what
    // is in the buffer: at most 4094 bytes, leaving room for the newline that replaces the
    // terminator.
    n = std::min(n, (int)sizeof line - 2);
    line[n++] = '\n';
    int fd = open(st().journal_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    ssize_t unused = write(fd, line, n);
    (void)unused;
    close(fd);
}

// Stores the text for usb_strerror and returns the negative code, so callers can return the result
// directly. A later success does not clear the stored text.
int fail(int err, const char *what)
{
    st().last_error = std::string(what) + ": " + strerror(err);
    return -err;
}

// Text after the key: escapes \r \n \t \\ \xNN are decoded.
std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // A backslash at the very end has nothing to escape and is kept as it is.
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
            // i stands on the 'x', so both digits must lie at i + 1 and i + 2. For "\x0d" they are
            // "0d", giving one byte, and i then moves past them.
            if (i + 2 < s.size() && isxdigit((unsigned char)s[i + 1]) &&
                isxdigit((unsigned char)s[i + 2])) {
                out += (char)strtol(s.substr(i + 1, 2).c_str(), nullptr, 16);
                i += 2;
            } else
                die("bad \\x escape");
            break;
        default:
            // Other characters stand for themselves, which is also how a doubled backslash yields
            // a single one.
            out += c;
        }
    }
    return out;
}

// Splits at runs of white space and returns no empty words, so word 0 is the key when the line is
// not blank.
std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && isspace((unsigned char)s[i]))
            i++;
        size_t j = i;
        while (j < s.size() && !isspace((unsigned char)s[j]))
            j++;
        if (j > i)
            out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Accepts the whole string or ends the process: trailing text and empty input are refused. errno
// is cleared first because strtol reports overflow only through it.
long number(const std::string &s, int base)
{
    char *end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, base);
    if (s.empty() || *end != '\0' || errno != 0)
        die("not a number: '%s'", s.c_str());
    return v;
}

double real(const std::string &s)
{
    char *end = nullptr;
    double v = strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0')
        die("not a number: '%s'", s.c_str());
    return v;
}

// Ends the process on any other word, so a misspelt flag does not pass as "no".
bool yes(const std::string &s)
{
    if (s == "yes" || s == "1" || s == "true")
        return true;
    if (s == "no" || s == "0" || s == "false")
        return false;
    die("expected yes or no, got '%s'", s.c_str());
}

struct ErrnoName {
    const char *name;
    int value;
};
const ErrnoName errno_names[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT},       {"EIO", EIO},
    {"ENXIO", ENXIO},   {"EACCES", EACCES},       {"EBUSY", EBUSY},
    {"ENODEV", ENODEV}, {"EINVAL", EINVAL},       {"EPIPE", EPIPE},
    {"ENOSYS", ENOSYS}, {"ENODATA", ENODATA},     {"ETIME", ETIME},
    {"EPROTO", EPROTO}, {"EOVERFLOW", EOVERFLOW}, {"ETIMEDOUT", ETIMEDOUT},
    {"ENOMEM", ENOMEM},
};

const char *const call_ops[] = {"open",   "claim",      "detach", "control", "interrupt",
                                "string", "clear_halt", "reset",  "any"};
const char *const reply_effects[] = {"short", "garbled", "overlong", "nocr", "empty"};

// Finds a bus or creates it, so naming a bus anywhere in a scenario is enough to make it exist.
// New buses go to the end, which sets the order in which programs see them.
Bus &bus_named(const std::string &name)
{
    for (auto &b : st().buses)
        if (b->name == name)
            return *b;
    if (name.empty() || name.size() > LIBUSB_PATH_MAX)
        die("bad bus name");
    auto b = std::make_unique<Bus>();
    b->name = name;
    st().buses.push_back(std::move(b));
    return *st().buses.back();
}

Device *device_named(const std::string &name)
{
    for (auto &d : st().devices)
        if (d->name == name)
            return d.get();
    return nullptr;
}

// Returns the device selected by the latest device line; a setting before any such line ends the
// process.
Device &need_device(const std::string &key)
{
    if (st().current == nullptr)
        die("'%s' outside a device block", key.c_str());
    return *st().current;
}

void parse_fault(Device &d, const std::vector<std::string> &w)
{
    // fault <op> <errno|effect> [count N] [after N] [ms N]
    if (w.size() < 3)
        die("fault needs an operation and an error or effect");
    Fault f;
    f.op = w[1];
    const std::string &what = w[2];
    if (f.op == "reply") {
        if (std::find_if(std::begin(reply_effects), std::end(reply_effects),
                         [&](const char *e) { return what == e; }) == std::end(reply_effects))
            die("unknown reply effect '%s'", what.c_str());
        f.effect = what;
    } else {
        if (std::find_if(std::begin(call_ops), std::end(call_ops),
                         [&](const char *o) { return f.op == o; }) == std::end(call_ops))
            die("unknown operation '%s'", f.op.c_str());
        if (f.op == "string" && (what == "noack" || what == "truncated")) {
            f.effect = what;
        } else {
            // Accepts EPIPE, -EPIPE or a negative number. For "-5" no name matches, number() gives
            // -5 and err becomes 5; a positive "5" becomes -5 and is refused below.
            for (auto &e : errno_names)
                if (what == e.name || what == std::string("-") + e.name)
                    f.err = e.value;
            if (f.err == 0)
                f.err = (int)-number(what, 10);
            if (f.err <= 0)
                die("an error is a name such as EPIPE or a negative number");
        }
    }
    // Options come in pairs and apply from left to right. "ms 500 count 2" is therefore a window
    // with at most two hits, while "count 2 ms 500" ends with no limit inside the window.
    for (size_t i = 3; i < w.size(); i += 2) {
        if (i + 1 >= w.size())
            die("'%s' needs a value", w[i].c_str());
        long v = number(w[i + 1], 10);
        if (w[i] == "count")
            f.remaining = (int)v;
        else if (w[i] == "after")
            f.skip = (int)v;
        else if (w[i] == "ms") {
            // The window starts when the line is applied, not when the first matching call
            // arrives.
            f.until_ms = now_ms() + v;
            f.remaining = -1;
        } else
            die("unknown fault option '%s'", w[i].c_str());
    }
    d.faults.push_back(f);
}

// Device settings that are one plain field each.
struct HexField {
    // The tables below pair a scenario key with a member pointer, one table per value type, so a
    // plain setting needs a new row and no new parsing code.
    const char *key;
    uint16_t Device::*field;
};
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
const IntField int_fields[] = {{"ups.load", &Device::load}};

struct TextField {
    const char *key;
    std::string Device::*field;
};
const TextField text_fields[] = {
    {"rating", &Device::rating},
    {"ups.mfr", &Device::ups_mfr},
    {"ups.model", &Device::ups_model},
    {"ups.firmware", &Device::ups_firmware},
    {"command_reply", &Device::command_reply},
};

struct StringField {
    const char *key;
    std::optional<std::string> Device::*field;
};
const StringField string_fields[] = {{"manufacturer", &Device::manufacturer},
                                     {"product", &Device::product},
                                     {"serial", &Device::serial}};

// Looks the key up in one table and stores the parsed value in the current device. The device is
// demanded only after a match, so a key from another table, or one such as "buses", can pass
// through without a device block.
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

// Tries the tables in turn and stops at the first match. False means the key is not a plain field
// and apply_line must handle it.
bool apply_field(const std::string &key, const std::string &value)
{
    auto hex = [](const std::string &v) { return (uint16_t)number(v, 16); };
    return set_field(hex_fields, key, value, hex) || set_field(flag_fields, key, value, yes) ||
           set_field(real_fields, key, value, real) ||
           set_field(text_fields, key, value, unescape) ||
           set_field(string_fields, key, value, unescape) ||
           set_field(int_fields, key, value,
                     [](const std::string &v) { return (int)number(v, 10); });
}

// Applies one scenario or control line. Plain fields are handled first, then the keys that have
// side effects or their own syntax; an unknown key ends the process.
void apply_line(const std::string &raw)
{
    std::string line = raw;
    // Trimming comes before escapes are decoded, so a raw CR at the line end goes away while a
    // written \r in a value survives.
    while (!line.empty() && isspace((unsigned char)line.back()))
        line.pop_back();
    size_t start = line.find_first_not_of(" \t");
    // A '#' starts a comment only as the first visible character; inside a value, as in a rating,
    // it is ordinary text.
    if (start == std::string::npos || line[start] == '#')
        return;
    line = line.substr(start);
    size_t key_end = line.find_first_of(" \t");
    std::string key = line.substr(0, key_end);
    std::string rest;
    // The trimmed line cannot end in blanks, so text must follow the separator and this search
    // finds it.
    if (key_end != std::string::npos)
        rest = line.substr(line.find_first_not_of(" \t", key_end));
    std::vector<std::string> w = words(line);
    State &s = st();

    if (apply_field(key, rest))
        return;
    if (key == "buses") {
        for (size_t i = 1; i < w.size(); i++)
            bus_named(w[i]);
    } else if (key == "device") {
        if (w.size() != 2)
            die("device needs one name");
        // An existing name selects that device again instead of creating a second one, which is
        // how control lines address a device from the scenario.
        Device *d = device_named(w[1]);
        if (d == nullptr) {
            auto nd = std::make_unique<Device>();
            nd->name = w[1];
            nd->bus = s.buses.empty() ? "001" : s.buses.front()->name;
            bus_named(nd->bus);
            char file[16];
            // Default file name from the position in the list: the first device gets 001, the
            // second 002.
            snprintf(file, sizeof file, "%03zu", s.devices.size() + 1);
            nd->filename = file;
            s.devices.push_back(std::move(nd));
            d = s.devices.back().get();
        }
        s.current = d;
    } else if (key == "bus") {
        need_device(key).bus = rest;
        bus_named(rest);
    } else if (key == "filename") {
        if (rest.empty() || rest.size() > LIBUSB_PATH_MAX)
            die("bad file name");
        need_device(key).filename = rest;
    } else if (key == "bridge") {
        Device &d = need_device(key);
        if (rest == "cypress")
            d.bridge = Bridge::cypress;
        else if (rest == "phoenix")
            d.bridge = Bridge::phoenix;
        else if (rest == "ippon")
            d.bridge = Bridge::ippon;
        else if (rest == "krauler")
            d.bridge = Bridge::krauler;
        else
            die("unknown bridge '%s'", rest.c_str());
    } else if (key == "protocols") {
        Device &d = need_device(key);
        d.protocols.clear();
        for (size_t i = 1; i < w.size(); i++) {
            if (w[i] != "megatec" && w[i] != "mustek" && w[i] != "megatec/old" && w[i] != "zinto" &&
                w[i] != "none")
                die("unknown protocol '%s'", w[i].c_str());
            if (w[i] != "none")
                d.protocols.insert(w[i]);
        }
    } else if (key == "claim_failures") {
        // "always" is a count too large to use up in practice, so claiming needs no separate case
        // for it.
        need_device(key).claim_failures = rest == "always" ? 1 << 30 : (int)number(rest, 10);
    } else if (key == "bits") {
        if (rest.size() != 8 || rest.find_first_not_of("01") != std::string::npos)
            die("bits are eight characters 0 or 1");
        need_device(key).bits = rest;
    } else if (key == "reply") {
        // reply <command without CR> <text>; a missing text answers nothing.
        Device &d = need_device(key);
        if (w.size() < 2)
            die("reply needs a command");
        std::string text;
        // rest starts with the command, so the text begins after its first blank; taking it from
        // rest rather than from the word list keeps the spaces inside it. The command is a single
        // word, so a space in it must be written as \x20.
        size_t at = rest.find_first_of(" \t");
        if (at != std::string::npos)
            text = unescape(rest.substr(rest.find_first_not_of(" \t", at)));
        std::string cmd = unescape(w[1]);
        auto it = std::find_if(d.replies.begin(), d.replies.end(),
                               [&](auto &p) { return p.first == cmd; });
        // A later line for the same command replaces the earlier text, so a control file can
        // change an answer during a run.
        if (it != d.replies.end())
            it->second = text;
        else
            d.replies.emplace_back(cmd, text);
    } else if (key == "string") {
        // string <index> <text>: a string descriptor of the krauler bridge.
        Device &d = need_device(key);
        if (w.size() < 2)
            die("string needs an index");
        int index = (int)number(w[1], 10);
        std::string text;
        size_t at = rest.find_first_of(" \t");
        if (at != std::string::npos)
            text = unescape(rest.substr(rest.find_first_not_of(" \t", at)));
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
        // Cuts off the handles that are open now. Buffered bytes go too, so nothing of an old
        // exchange shows up after a replug.
        d.generation++;
        d.pending.clear();
        d.queue.clear();
    } else if (key == "plug") {
        Device &d = need_device(key);
        if (!rest.empty()) {
            d.bus = rest;
            bus_named(rest);
        }
        // For a device that is still plugged, only the bus can change and open handles keep
        // working. A real replug starts a new generation and leaves no kernel driver bound.
        if (!d.plugged) {
            d.plugged = true;
            d.generation++;
            d.kernel_driver = false;
        }
    } else {
        die("unknown key '%s'", key.c_str());
    }
}

// Applies text line by line and accepts a last line without a newline. The line number goes up
// before the line is applied, so that die() names the right one.
void apply_text(const std::string &text)
{
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        st().line_no++;
        apply_line(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
}

// Reads complete lines appended to the control file since the last call.
void poll_control()
{
    State &s = st();
    if (s.control_path.empty())
        return;
    // The file is opened anew on each poll and may not exist yet; its absence just means there is
    // nothing to apply.
    int fd = open(s.control_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat sb;
    if (fstat(fd, &sb) == 0 && sb.st_size > s.control_offset) {
        std::string text(sb.st_size - s.control_offset, '\0');
        ssize_t n = pread(fd, text.data(), text.size(), s.control_offset);
        if (n > 0) {
            text.resize(n);
            size_t end = text.rfind('\n');
            // Only text up to the last newline is used, so a line still being written waits for a
            // later call. With "unplug\nplu" appended, seven bytes are applied and the offset
            // moves by seven.
            if (end != std::string::npos) {
                text.resize(end + 1);
                s.control_offset += (off_t)text.size();
                std::string saved_source = s.source;
                int saved_line = s.line_no;
                // Error messages must name the control file while its lines are applied, so the
                // scenario's position is put aside and restored afterwards.
                s.source = s.control_path;
                apply_text(text);
                s.source = saved_source;
                s.line_no = saved_line;
            }
        }
    }
    close(fd);
}

// Reads the environment and the scenario once, then polls the control file on each call. The order
// matters: control lines may refer to devices that the scenario creates.
void ensure_loaded()
{
    State &s = st();
    if (!s.loaded) {
        s.loaded = true;
        if (const char *j = getenv("USBSIM_JOURNAL"))
            s.journal_path = j;
        if (const char *c = getenv("USBSIM_CONTROL"))
            s.control_path = c;
        if (const char *path = getenv("USBSIM_SCENARIO")) {
            s.source = path;
            FILE *f = fopen(path, "re");
            if (f == nullptr)
                die("cannot open the scenario: %s", strerror(errno));
            std::string text;
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0)
                text.append(buf, n);
            fclose(f);
            apply_text(text);
        }
        // Control lines written before the first call belong to the start.
        s.current = nullptr;
    }
    poll_control();
}

// Tests a fault against a call and uses it up as a side effect, so it must be asked once per call.
// With skip 2 and remaining 1, the first two matching calls pass, the third is hit and the fourth
// passes again.
bool fault_matches(Fault &f, const std::string &op)
{
    if (f.until_ms != 0 && now_ms() >= f.until_ms)
        return false;
    if (f.remaining == 0)
        return false;
    // "any" stands for control, interrupt and string transfers only; open, claim, detach,
    // clear_halt and reset need a fault of their own.
    if (f.op != op && !(f.op == "any" && (op == "control" || op == "interrupt" || op == "string")))
        return false;
    // Reached only for a matching operation within the time window, so unrelated calls do not use
    // up the skip count.
    if (f.skip > 0) {
        f.skip--;
        return false;
    }
    if (f.remaining > 0)
        f.remaining--;
    return true;
}

// The first active fault for this call, consumed.
std::optional<Fault> take_fault(Device &d, const std::string &op)
{
    for (auto &f : d.faults)
        if (f.op != "reply" && fault_matches(f, op))
            return f;
    return std::nullopt;
}

// Builds the status line from the current readings, zero-padded to fixed widths: with the defaults
// it is "(230.0 230.0 230.0 015 50.0 13.60 25.0 00001001" and CR, 48 bytes in all.
std::string status_reply(const Device &d)
{
    char buf[128];
    snprintf(buf, sizeof buf, "(%05.1f %05.1f %05.1f %03d %04.1f %05.2f %04.1f %s\r",
             d.input_voltage, d.fault_voltage, d.output_voltage, d.load, d.frequency,
             d.battery_voltage, d.temperature, d.bits.c_str());
    return buf;
}

// Pads or cuts the three texts to 15, 10 and 10 characters, so the reply is 39 bytes with its '#',
// two spaces and CR, whatever the configured names are.
std::string vendor_reply(const Device &d)
{
    char buf[64];
    snprintf(buf, sizeof buf, "#%-15.15s %-10.10s %-10.10s\r", d.ups_mfr.c_str(),
             d.ups_model.c_str(), d.ups_firmware.c_str());
    return buf;
}

// Recognises commands that act on the UPS rather than query it: Q, C, CT, T, TL, T with two digits
// such as T10, and an S command that contains an R, such as S01R0003.
bool is_control_command(const std::string &c)
{
    if (c == "Q" || c == "C" || c == "CT" || c == "T" || c == "TL")
        return true;
    if (c.size() == 3 && c[0] == 'T' && isdigit((unsigned char)c[1]) &&
        isdigit((unsigned char)c[2]))
        return true;
    return c.size() > 1 && c[0] == 'S' && c.find('R') != std::string::npos;
}

// What the UPS answers to one command line (without its CR); its state
// changes as the command asks.
std::string ups_answer(Device &d, const std::string &cmd)
{
    // A scripted reply ends the matter here, so a scripted control command leaves bits unchanged.
    for (auto &r : d.replies)
        if (r.first == cmd)
            return r.second;
    auto has = [&](const char *p) { return d.protocols.count(p) != 0; };
    // An empty answer puts nothing in the queue, so a program that asks in a protocol the UPS
    // lacks sees its next read time out.
    if (cmd == "Q1")
        return has("megatec") || has("zinto") ? status_reply(d) : "";
    if (cmd == "QS")
        return has("mustek") ? status_reply(d) : "";
    if (cmd == "D")
        return has("megatec/old") ? status_reply(d) : "";
    if (cmd == "F")
        return d.rating;
    if (cmd == "I")
        return vendor_reply(d);
    if (cmd == "FW?")
        return has("zinto") ? vendor_reply(d) : "";
    if (!is_control_command(cmd))
        return "";
    // Changes show up in the next status reply. From "00001001", Q gives "00001000", and T on top
    // of that gives "00001100".
    if (cmd == "Q")
        d.bits[7] = d.bits[7] == '1' ? '0' : '1';
    else if (cmd == "CT")
        d.bits[5] = '0';
    else if (cmd == "C")
        d.bits[6] = '0';
    else if (cmd[0] == 'T')
        d.bits[5] = '1';
    else if (cmd[0] == 'S')
        d.bits[6] = '1';
    return d.command_reply;
}

// Applies each active reply fault in list order, each to the result of the one before. It runs for
// each command executed, so a command with an empty answer also uses up a count.
std::string apply_reply_faults(Device &d, std::string reply)
{
    for (auto &f : d.faults) {
        // The operation is tested before fault_matches because that call counts the fault down.
        if (f.effect.empty() || f.op != "reply" || !fault_matches(f, "reply"))
            continue;
        // Keeps the first half: a 48-byte status line becomes 24 bytes without a CR.
        if (f.effect == "short")
            reply = reply.substr(0, reply.size() / 2);
        else if (f.effect == "garbled") {
            // Changes bytes 0, 3, 6 and so on, setting the top bit so that they leave the ASCII
            // range. A CR is spared, so the damaged line still ends where the reader expects it.
            for (size_t i = 0; i < reply.size(); i += 3)
                if (reply[i] != '\r')
                    reply[i] = (char)(0x80 | (reply[i] ^ 0x5a));
        } else if (f.effect == "overlong") {
            std::string body = reply;
            if (!body.empty() && body.back() == '\r')
                body.pop_back();
            reply = body;
            // The body is repeated until at least 600 bytes are there, with a single CR at the
            // end. A 47-byte body grows to 623 bytes after twelve repeats. The added space makes
            // the loop end even for an empty body.
            while (reply.size() < 600)
                reply += " " + body;
            reply += '\r';
        } else if (f.effect == "nocr") {
            reply.erase(std::remove(reply.begin(), reply.end(), '\r'), reply.end());
        } else if (f.effect == "empty") {
            reply.clear();
        }
    }
    return reply;
}

// Runs one complete command for either kind of bridge. The journal gets the command before the
// answer is worked out, and the reply as the faults left it, so it shows what the program can
// actually read.
std::string run_command(Device &d, const std::string &cmd_with_cr)
{
    journal("command %s %s", d.name.c_str(),
            escape(cmd_with_cr.data(), cmd_with_cr.size()).c_str());
    std::string cmd = cmd_with_cr;
    if (!cmd.empty() && cmd.back() == '\r')
        cmd.pop_back();
    std::string reply = apply_reply_faults(d, ups_answer(d, cmd));
    journal("reply %s %s", d.name.c_str(), escape(reply.data(), reply.size()).c_str());
    return reply;
}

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

// On the krauler bridge index 3 runs Q1, so the serial number moves to index 6. The device
// descriptor and descriptor_text both ask here and so agree.
int serial_index(const Device &d)
{
    return d.bridge == Bridge::krauler ? 6 : 3;
}

// Rewrites the libusb struct in place from the current settings, so identifiers changed by control
// lines appear at the next usb_find_devices.
void fill_device_struct(Device &d, Bus &b)
{
    struct usb_device &u = d.dev;
    // Links from an earlier scan may point to devices since moved or unplugged; the caller sets
    // new ones.
    u.next = u.prev = nullptr;
    snprintf(u.filename, sizeof u.filename, "%s", d.filename.c_str());
    u.bus = &b.bus;
    u.descriptor = {};
    u.descriptor.bLength = USB_DT_DEVICE_SIZE;
    u.descriptor.bDescriptorType = USB_DT_DEVICE;
    u.descriptor.bcdUSB = 0x0110;
    u.descriptor.bMaxPacketSize0 = 8;
    u.descriptor.idVendor = d.vendor_id;
    u.descriptor.idProduct = d.product_id;
    u.descriptor.bcdDevice = 0x0100;
    // Index 0 tells the program that there is no such string. The other values must match the
    // indexes that descriptor_text answers.
    u.descriptor.iManufacturer = d.manufacturer ? 1 : 0;
    u.descriptor.iProduct = d.product ? 2 : 0;
    u.descriptor.iSerialNumber = d.serial ? serial_index(d) : 0;
    u.descriptor.bNumConfigurations = 1;
    u.config = nullptr;
    u.devnum = (uint8_t)atoi(d.filename.c_str());
}

} // namespace

// The handle type declared by usb.h, which is why it stands outside the unnamed namespace. It
// refers to the device without owning it and stays allocated until usb_close.
struct usb_dev_handle {
    Device *device;
    unsigned generation;
};

namespace
{

// The device behind a handle, or nullptr (with the error set) when it is
// gone.
Device *live(usb_dev_handle *h, const char *what)
{
    // Control lines are applied before the check, so an unplug line written between two calls
    // already affects the second.
    ensure_loaded();
    if (h == nullptr) {
        fail(EINVAL, what);
        return nullptr;
    }
    Device *d = h->device;
    // Comparing generations catches a device that was unplugged and plugged again between two
    // calls.
    if (!d->plugged || d->generation != h->generation) {
        fail(ENODEV, what);
        return nullptr;
    }
    return d;
}

// UTF-8 text to UTF-16 code units (no surrogates; others become U+FFFD).
std::vector<uint16_t> utf16(const std::string &s)
{
    std::vector<uint16_t> out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        uint32_t cp = 0xfffd;
        int len = 1;
        if (c < 0x80)
            cp = c;
        else if ((c & 0xe0) == 0xc0 && i + 1 < s.size()) {
            cp = ((c & 0x1f) << 6) | (s[i + 1] & 0x3f);
            len = 2;
        } else if ((c & 0xf0) == 0xe0 && i + 2 < s.size()) {
            cp = ((c & 0x0f) << 12) | ((s[i + 1] & 0x3f) << 6) | (s[i + 2] & 0x3f);
            len = 3;
        }
        out.push_back(cp > 0xffff ? 0xfffd : (uint16_t)cp);
        i += len;
    }
    return out;
}

// Text of string descriptor index, or nullopt when the device has none.
std::optional<std::string> descriptor_text(Device &d, int index, bool noack)
{
    // Checked first and for every bridge, so a scripted string also keeps a krauler index from
    // running its command.
    for (auto &s : d.strings)
        if (s.first == index)
            return s.second;
    if (index == 1 && d.manufacturer)
        return d.manufacturer;
    if (index == 2 && d.product)
        return d.product;
    if (index == serial_index(d) && d.serial)
        return d.serial;
    if (d.bridge == Bridge::krauler) {
        if (const char *cmd = krauler_command(index)) {
            // The command is journaled but not executed: bits stay as they were and no reply fault
            // is used up.
            if (noack) {
                journal("command %s %s", d.name.c_str(), escape(cmd, strlen(cmd)).c_str());
                journal("reply %s UPS No Ack", d.name.c_str());
                return std::string("UPS No Ack");
            }
            std::string reply = run_command(d, cmd);
            if (index == 11)
                d.bits[5] = '0'; // C and CT share the descriptor
            return reply;
        }
    }
    return std::nullopt;
}

} // namespace

SIM_EXPORT void usb_init(void)
{
    ensure_loaded();
}

// Forgets every bus, device and fault and reads the environment again at
// the next call, so that one test process can run several scenarios.
// Handles opened before are invalid afterwards.
SIM_EXPORT void usbsim_reset(void)
{
    State *fresh = new State;
    std::swap(*fresh, st());
    delete fresh;
    usb_busses = nullptr;
}

SIM_EXPORT void usb_set_debug(int) {}

// Relinks the whole bus list in creation order and returns how many buses are new: two buses give
// 2 on the first call and 0 on the second. The device lists are left to usb_find_devices, which
// has to follow.
SIM_EXPORT int usb_find_busses(void)
{
    ensure_loaded();
    State &s = st();
    usb_bus *prev = nullptr;
    usb_busses = nullptr;
    for (auto &b : s.buses) {
        usb_bus &u = b->bus;
        snprintf(u.dirname, sizeof u.dirname, "%s", b->name.c_str());
        u.prev = prev;
        u.next = nullptr;
        u.location = (uint32_t)atoi(b->name.c_str());
        u.root_dev = nullptr;
        if (prev)
            prev->next = &u;
        else
            usb_busses = &u;
        prev = &u;
    }
    int changes = (int)(s.buses.size() - std::min(s.buses.size(), s.linked_buses));
    s.linked_buses = s.buses.size();
    journal("find_busses %zu", s.buses.size());
    return changes;
}

// Rebuilds each bus's device list from the plugged devices and returns how many it linked. The
// structs are reused, so a pointer from an earlier scan still names the same device, but its links
// and bus may have changed.
SIM_EXPORT int usb_find_devices(void)
{
    ensure_loaded();
    State &s = st();
    int count = 0;
    for (auto &b : s.buses) {
        struct usb_device *prev = nullptr;
        b->bus.devices = nullptr;
        for (auto &d : s.devices) {
            if (!d->plugged || d->bus != b->name)
                continue;
            fill_device_struct(*d, *b);
            d->dev.prev = prev;
            if (prev)
                prev->next = &d->dev;
            else
                b->bus.devices = &d->dev;
            prev = &d->dev;
            count++;
        }
    }
    journal("find_devices %d", count);
    return count;
}

SIM_EXPORT struct usb_bus *usb_get_busses(void)
{
    return usb_busses;
}

SIM_EXPORT usb_dev_handle *usb_open(struct usb_device *dev)
{
    ensure_loaded();
    Device *d = nullptr;
    // Compares addresses only and does not read through dev, so a pointer that belongs to no
    // current device is refused with ENODEV.
    for (auto &x : st().devices)
        if (&x->dev == dev)
            d = x.get();
    if (d == nullptr) {
        fail(ENODEV, "failed to open device");
        return nullptr;
    }
    char what[LIBUSB_PATH_MAX + 64];
    snprintf(what, sizeof what, "failed to open /dev/bus/usb/%s/%s", d->bus.c_str(),
             d->filename.c_str());
    int err = 0;
    // A missing device wins over scripted faults and so does not use one up; a fault in turn wins
    // over the lasting open_fails setting.
    if (!d->plugged)
        err = ENODEV;
    else if (auto f = take_fault(*d, "open"))
        err = f->err;
    else if (d->open_fails)
        err = EACCES;
    if (err != 0) {
        fail(err, what);
        journal("open %s %s/%s rc=%d", d->name.c_str(), d->bus.c_str(), d->filename.c_str(), -err);
        return nullptr;
    }
    journal("open %s %s/%s bridge=%s rc=0", d->name.c_str(), d->bus.c_str(), d->filename.c_str(),
            bridge_name(d->bridge));
    return new usb_dev_handle{d, d->generation};
}

// Does not go through live(), so a handle can still be closed after its device was unplugged.
SIM_EXPORT int usb_close(usb_dev_handle *h)
{
    ensure_loaded();
    if (h == nullptr)
        return -EINVAL;
    journal("close %s", h->device->name.c_str());
    delete h;
    return 0;
}

SIM_EXPORT struct usb_device *usb_device(usb_dev_handle *h)
{
    return h ? &h->device->dev : nullptr;
}

// Refuses in a fixed order: scripted fault, bound kernel driver, then the failure count. With
// claim_failures 2 two claims get EBUSY and the third succeeds. Success is not recorded, and
// transfers do not check for it.
SIM_EXPORT int usb_claim_interface(usb_dev_handle *h, int interface)
{
    Device *d = live(h, "could not claim interface");
    int rc = 0;
    if (d == nullptr)
        rc = -ENODEV;
    else if (auto f = take_fault(*d, "claim"))
        rc = fail(f->err, "could not claim interface");
    else if (d->kernel_driver)
        rc = fail(EBUSY, "could not claim interface");
    else if (d->claim_failures > 0) {
        d->claim_failures--;
        rc = fail(EBUSY, "could not claim interface");
    }
    journal("claim %s %d rc=%d", h ? h->device->name.c_str() : "-", interface, rc);
    return rc;
}

SIM_EXPORT int usb_release_interface(usb_dev_handle *h, int interface)
{
    Device *d = live(h, "could not release interface");
    journal("release %s %d", h ? h->device->name.c_str() : "-", interface);
    return d ? 0 : -ENODEV;
}

SIM_EXPORT int usb_set_altinterface(usb_dev_handle *h, int alternate)
{
    Device *d = live(h, "could not set alt interface");
    journal("altinterface %s %d rc=%d", h ? h->device->name.c_str() : "-", alternate,
            d ? 0 : -ENODEV);
    return d ? 0 : -ENODEV;
}

SIM_EXPORT int usb_set_configuration(usb_dev_handle *h, int)
{
    return live(h, "could not set config") ? 0 : -ENODEV;
}

// Succeeds only while a driver is bound and then unbinds it, which lets later claims go through; a
// second detach gets ENODATA.
SIM_EXPORT int usb_detach_kernel_driver_np(usb_dev_handle *h, int interface)
{
    Device *d = live(h, "could not detach kernel driver from interface");
    int rc = 0;
    if (d == nullptr)
        rc = -ENODEV;
    else if (auto f = take_fault(*d, "detach"))
        rc = fail(f->err, "could not detach kernel driver from interface");
    else if (!d->kernel_driver)
        rc = fail(ENODATA, "could not detach kernel driver from interface");
    else
        d->kernel_driver = false;
    journal("detach %s %d rc=%d", h ? h->device->name.c_str() : "-", interface, rc);
    return rc;
}

SIM_EXPORT int usb_get_driver_np(usb_dev_handle *h, int, char *name, unsigned int namelen)
{
    Device *d = live(h, "could not get bound driver");
    if (d == nullptr)
        return -ENODEV;
    if (!d->kernel_driver)
        return fail(ENODATA, "could not get bound driver");
    snprintf(name, namelen, "usbhid");
    return 0;
}

// Takes command bytes for the UPS. Only the request form of the device's bridge is accepted;
// others get EPIPE. Completed lines run before the call returns, so their answers are ready for
// the next interrupt read.
SIM_EXPORT int usb_control_msg(usb_dev_handle *h, int requesttype, int request, int value,
                               int index, char *bytes, int size, int timeout)
{
    Device *d = live(h, "error sending control message");
    int rc;
    if (d == nullptr)
        rc = -ENODEV;
    else if (auto f = take_fault(*d, "control"))
        rc = fail(f->err, "error sending control message");
    else {
        int wanted_value = d->bridge == Bridge::ippon ? 2 : 0x200;
        // The value must suit the bridge, 2 for ippon and 0x200 for cypress and phoenix. krauler
        // refuses every control message because its commands go through string descriptors.
        if (d->bridge == Bridge::krauler || requesttype != 0x21 || request != 9 ||
            value != wanted_value || size < 0 || (size > 0 && bytes == nullptr))
            rc = fail(EPIPE, "error sending control message");
        else {
            // Copying stops at the first NUL, so padding does not reach the command: an 8-byte
            // packet with "Q1" and CR adds three bytes. The return value is still the full size,
            // as the transfer itself was complete.
            for (int i = 0; i < size && bytes[i] != '\0'; i++)
                d->pending += bytes[i];
            rc = size;
        }
    }
    // Written before the commands run, so the journal shows the transfer first and then the
    // commands it completed.
    journal("control %s type=0x%02x request=0x%02x value=0x%04x index=%d size=%d timeout=%d "
            "rc=%d data=%s",
            h ? h->device->name.c_str() : "-", requesttype, request, value, index, size, timeout,
            rc, bytes && size > 0 ? hex(bytes, size).c_str() : "");
    if (rc > 0) {
        size_t cr;
        // A transfer may complete no line, one or several. "S01R0003" fills the first 8-byte
        // packet and stays pending; the CR in the next packet makes it run.
        while ((cr = d->pending.find('\r')) != std::string::npos) {
            std::string line = d->pending.substr(0, cr + 1);
            d->pending.erase(0, cr + 1);
            d->queue += run_command(*d, line);
        }
    }
    return rc;
}

// Hands out the next packet of queued reply bytes. An empty queue fails with ETIMEDOUT at once,
// without waiting; timeout is only journaled.
SIM_EXPORT int usb_interrupt_read(usb_dev_handle *h, int ep, char *bytes, int size, int timeout)
{
    Device *d = live(h, "error reading from interrupt endpoint");
    int rc;
    if (d == nullptr)
        rc = -ENODEV;
    else if (auto f = take_fault(*d, "interrupt"))
        rc = fail(f->err, "error reading from interrupt endpoint");
    else if (ep != 0x81 || size < 0)
        rc = fail(EPIPE, "error reading from interrupt endpoint");
    else if (d->queue.empty() || d->bridge == Bridge::krauler)
        rc = fail(ETIMEDOUT, "error reading from interrupt endpoint");
    else {
        size_t packet = d->bridge == Bridge::ippon ? 64 : 8;
        // The smallest of buffer, packet and queue decides. A 48-byte status line takes six reads
        // of 8 bytes and the seventh times out; an ippon bridge delivers it in one read if the
        // buffer allows.
        size_t n = std::min({(size_t)size, packet, d->queue.size()});
        memcpy(bytes, d->queue.data(), n);
        d->queue.erase(0, n);
        rc = (int)n;
    }
    journal("interrupt %s ep=0x%02x size=%d timeout=%d rc=%d data=%s",
            h ? h->device->name.c_str() : "-", ep, size, timeout, rc,
            rc > 0 ? hex(bytes, rc).c_str() : "");
    return rc;
}

// The simulated bridges take no commands on an interrupt endpoint, so a live device answers EPIPE;
// the attempt is journaled.
SIM_EXPORT int usb_interrupt_write(usb_dev_handle *h, int ep, const char *, int size, int)
{
    Device *d = live(h, "error writing to interrupt endpoint");
    journal("interrupt_write %s ep=0x%02x size=%d", h ? h->device->name.c_str() : "-", ep, size);
    return d ? fail(EPIPE, "error writing to interrupt endpoint") : -ENODEV;
}

// No bridge has bulk endpoints here, so both bulk calls fail with EPIPE on a live device.
SIM_EXPORT int usb_bulk_write(usb_dev_handle *h, int, const char *, int, int)
{
    return live(h, "error writing to bulk endpoint") ? fail(EPIPE, "error writing to bulk endpoint")
                                                     : -ENODEV;
}

SIM_EXPORT int usb_bulk_read(usb_dev_handle *h, int, char *, int, int)
{
    return live(h, "error reading from bulk endpoint")
               ? fail(EPIPE, "error reading from bulk endpoint")
               : -ENODEV;
}

namespace
{

// Raw descriptor bytes (length byte, type 3, UTF-16LE text) for index, or
// a negative error.
int raw_descriptor(Device &d, int index, std::string &out, bool noack)
{
    // Index 0 is the list of languages, not a text: four bytes naming the single language 0x0409,
    // US English.
    if (index == 0) {
        out = std::string("\x04\x03\x09\x04", 4);
        return 0;
    }
    std::optional<std::string> text = descriptor_text(d, index, noack);
    if (!text)
        return fail(EPIPE, "error sending control message");
    // The length byte counts the two header bytes as well, so 126 units give 254, the largest even
    // total that fits. A 48-character reply gives 98.
    std::vector<uint16_t> units = utf16(*text);
    if (units.size() > 126)
        units.resize(126);
    out.assign(1, (char)(2 + 2 * units.size()));
    out += (char)USB_DT_STRING;
    for (uint16_t u : units) {
        out += (char)(u & 0xff);
        out += (char)(u >> 8);
    }
    return 0;
}

} // namespace

// Returns the raw descriptor including its two header bytes. langid does not affect the text and
// is only journaled.
SIM_EXPORT int usb_get_string(usb_dev_handle *h, int index, int langid, char *buf, size_t buflen)
{
    Device *d = live(h, "error sending control message");
    int rc;
    if (d == nullptr)
        rc = -ENODEV;
    else if (auto f = take_fault(*d, "string"); f && f->err)
        rc = fail(f->err, "error sending control message");
    else {
        std::string raw;
        rc = raw_descriptor(*d, index, raw, f && f->effect == "noack");
        if (rc == 0) {
            size_t n = std::min(raw.size(), buflen);
            // Only the byte count shrinks, not the length byte: of a 98-byte descriptor 49 bytes
            // arrive while the first byte still says 98.
            if (f && f->effect == "truncated")
                n = std::min(n, raw.size() / 2);
            memcpy(buf, raw.data(), n);
            rc = (int)n;
        }
    }
    journal("string %s index=%d langid=0x%04x size=%zu rc=%d data=%s",
            h ? h->device->name.c_str() : "-", index, langid, buflen, rc,
            rc > 0 ? hex(buf, rc).c_str() : "");
    return rc;
}

// Returns the text as single bytes with a terminating NUL that the result does not count. A
// matching string fault is used up even when the arguments are then refused.
SIM_EXPORT int usb_get_string_simple(usb_dev_handle *h, int index, char *buf, size_t buflen)
{
    Device *d = live(h, "error sending control message");
    int rc;
    if (d == nullptr)
        rc = -ENODEV;
    else if (auto f = take_fault(*d, "string"); f && f->err)
        rc = fail(f->err, "error sending control message");
    else if (index == 0 || buflen == 0)
        rc = fail(EINVAL, "invalid arguments");
    else {
        std::string raw;
        rc = raw_descriptor(*d, index, raw, f && f->effect == "noack");
        // At least the two header bytes remain, so the loop below starts within the data. A
        // 98-byte descriptor is cut to 49 bytes and yields 23 characters.
        if (f && f->effect == "truncated")
            raw.resize(std::max<size_t>(2, raw.size() / 2));
        if (rc == 0) {
            size_t n = 0;
            // Starts after the header, takes whole units only and keeps one byte free for the NUL.
            // A unit above 0xff has no single-byte form and becomes '?'.
            for (size_t i = 2; i + 1 < raw.size() && n + 1 < buflen; i += 2)
                buf[n++] = raw[i + 1] ? '?' : raw[i];
            buf[n] = '\0';
            rc = (int)n;
        }
    }
    journal("string %s index=%d simple size=%zu rc=%d data=%s", h ? h->device->name.c_str() : "-",
            index, buflen, rc, rc > 0 ? escape(buf, rc).c_str() : "");
    return rc;
}

// Serves string descriptors only. It takes no string fault and writes no journal line of its own,
// but a krauler command index still runs its command.
SIM_EXPORT int usb_get_descriptor(usb_dev_handle *h, unsigned char type, unsigned char index,
                                  void *buf, int size)
{
    Device *d = live(h, "error sending control message");
    if (d == nullptr)
        return -ENODEV;
    if (type != USB_DT_STRING || size < 0)
        return fail(EPIPE, "error sending control message");
    std::string raw;
    int rc = raw_descriptor(*d, index, raw, false);
    if (rc < 0)
        return rc;
    size_t n = std::min(raw.size(), (size_t)size);
    memcpy(buf, raw.data(), n);
    return (int)n;
}

// The endpoint makes no difference here, so the call behaves exactly like usb_get_descriptor.
SIM_EXPORT int usb_get_descriptor_by_endpoint(usb_dev_handle *h, int, unsigned char type,
                                              unsigned char index, void *buf, int size)
{
    return usb_get_descriptor(h, type, index, buf, size);
}

// Only a scripted fault makes this fail on a live device. Pending command bytes and queued replies
// are kept, unlike in usb_reset.
SIM_EXPORT int usb_clear_halt(usb_dev_handle *h, unsigned int ep)
{
    Device *d = live(h, "could not clear/halt ep");
    int rc = 0;
    if (d == nullptr)
        rc = -ENODEV;
    else if (auto f = take_fault(*d, "clear_halt"))
        rc = fail(f->err, "could not clear/halt ep");
    journal("clear_halt %s ep=0x%02x rc=%d", h ? h->device->name.c_str() : "-", ep, rc);
    return rc;
}

// Shares the faults and the journal name of clear_halt, so the two calls cannot be told apart in
// the journal.
SIM_EXPORT int usb_resetep(usb_dev_handle *h, unsigned int ep)
{
    return usb_clear_halt(h, ep);
}

// Drops half-sent commands and unread replies. The generation stays the same, so the handle can
// still be used afterwards.
SIM_EXPORT int usb_reset(usb_dev_handle *h)
{
    Device *d = live(h, "could not reset");
    int rc = 0;
    if (d == nullptr)
        rc = -ENODEV;
    else if (auto f = take_fault(*d, "reset"))
        rc = fail(f->err, "could not reset");
    else {
        d->pending.clear();
        d->queue.clear();
    }
    journal("reset %s rc=%d", h ? h->device->name.c_str() : "-", rc);
    return rc;
}

// Copies the latest error into a static buffer, so the returned pointer stays usable but its text
// changes with the next call to this function. It does not poll the control file.
SIM_EXPORT char *usb_strerror(void)
{
    static char text[512];
    snprintf(text, sizeof text, "%s", st().last_error.c_str());
    return text;
}
