// Scripted faults: failing library calls and damaged replies.
#include <errno.h>

#include <algorithm>
#include <iterator>

#include "usbsim.h"

namespace usbsim
{

namespace
{

struct ErrnoName {
    const char *name;
    int value;
};
// Errors a scenario may give by name; others can still be given as negative numbers.
const ErrnoName errno_names[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT},       {"EIO", EIO},
    {"ENXIO", ENXIO},   {"EACCES", EACCES},       {"EBUSY", EBUSY},
    {"ENODEV", ENODEV}, {"EINVAL", EINVAL},       {"EPIPE", EPIPE},
    {"ENOSYS", ENOSYS}, {"ENODATA", ENODATA},     {"ETIME", ETIME},
    {"EPROTO", EPROTO}, {"EOVERFLOW", EOVERFLOW}, {"ETIMEDOUT", ETIMEDOUT},
    {"ENOMEM", ENOMEM},
};

// Operations that can fail with an error. "reply" is absent because it takes an effect and is
// parsed separately.
const char *const call_ops[] = {"open",   "claim",      "detach", "control", "interrupt",
                                "string", "clear_halt", "reset",  "any"};
const char *const reply_effects[] = {"short", "garbled", "overlong", "nocr", "empty"};

// Decides whether the fault hits this call and uses it up if so. With "count 2 after 1" the first
// matching call passes, the second and third fail, and the fourth passes again. A negative
// remaining never runs out.
bool fault_matches(Fault &f, const std::string &op)
{
    if (f.until_ms != 0 && now_ms() >= f.until_ms) {
        return false;
    }
    if (f.remaining == 0) {
        return false;
    }
    // Tested before skip, so that calls of other operations do not use up the "after" count. "any"
    // covers only the three transfer operations, not open, claim, detach, clear_halt or reset.
    if (f.op != op &&
        !(f.op == "any" && (op == "control" || op == "interrupt" || op == "string"))) {
        return false;
    }
    if (f.skip > 0) {
        f.skip--;
        return false;
    }
    if (f.remaining > 0) {
        f.remaining--;
    }
    return true;
}

} // namespace

void parse_fault(Device &d, const std::vector<std::string> &w)
{
    // fault <op> <errno|effect> [count N] [after N] [ms N]
    if (w.size() < 3) {
        die("fault needs an operation and an error or effect");
    }
    Fault f;
    f.op = w[1];
    const std::string &what = w[2];
    if (f.op == "reply") {
        if (std::find_if(std::begin(reply_effects), std::end(reply_effects),
                         [&](const char *e) { return what == e; }) == std::end(reply_effects)) {
            die("unknown reply effect '%s'", what.c_str());
        }
        f.effect = what;
    } else {
        if (std::find_if(std::begin(call_ops), std::end(call_ops),
                         [&](const char *o) { return f.op == o; }) == std::end(call_ops)) {
            die("unknown operation '%s'", f.op.c_str());
        }
        // These two spoil the string's content instead of failing the call, so err is left unset
        // and the string functions look at effect.
        if (f.op == "string" && (what == "noack" || what == "truncated")) {
            f.effect = what;
        } else {
            for (auto &e : errno_names) {
                if (what == e.name || what == std::string("-") + e.name) {
                    f.err = e.value;
                }
            }
            if (f.err == 0) {
                // Errors are stored positive: "-32" becomes 32, while "32" becomes -32 and is
                // refused below.
                f.err = static_cast<int>(-number(what, 10));
            }
            if (f.err <= 0) {
                die("an error is a name such as EPIPE or a negative number");
            }
        }
    }
    // Options come in name and value pairs, applied from left to right.
    for (size_t i = 3; i < w.size(); i += 2) {
        if (i + 1 >= w.size()) {
            die("'%s' needs a value", w[i].c_str());
        }
        long v = number(w[i + 1], 10);
        if (w[i] == "count") {
            f.remaining = static_cast<int>(v);
        } else if (w[i] == "after") {
            f.skip = static_cast<int>(v);
        } else if (w[i] == "ms") {
            // The time runs from the moment this line is parsed. Because remaining is lifted here,
            // "count 2 ms 500" is limited by time alone, while "ms 500 count 2" obeys both limits.
            f.until_ms = now_ms() + v;
            f.remaining = -1;
        } else {
            die("unknown fault option '%s'", w[i].c_str());
        }
    }
    d.faults.push_back(f);
}

// The first active fault for this call, consumed.
std::optional<Fault> take_fault(Device &d, const std::string &op)
{
    // Faults are tried in the order they were added. One that is still skipping counts this call
    // and lets the search go on, so a single call can advance several faults.
    for (auto &f : d.faults) {
        if (f.op != "reply" && fault_matches(f, op)) {
            return f;
        }
    }
    return std::nullopt;
}

// Unlike take_fault, this applies every matching fault, each to the result of the one before.
std::string apply_reply_faults(Device &d, std::string reply)
{
    for (auto &f : d.faults) {
        if (f.effect.empty() || f.op != "reply" || !fault_matches(f, "reply")) {
            continue;
        }
        if (f.effect == "short") {
            // A 47-byte reply keeps 23 bytes and so loses its final carriage return.
            reply = reply.substr(0, reply.size() / 2);
        } else if (f.effect == "garbled") {
            for (size_t i = 0; i < reply.size(); i += 3) {
                if (reply[i] != '\r') {
                    // Setting the top bit moves the byte out of ASCII: '(' is 0x28, gives 0x72
                    // after the xor and ends as 0xf2. Carriage returns are spared so the reply
                    // still ends.
                    reply[i] = static_cast<char>(0x80 | (reply[i] ^ 0x5a));
                }
            }
        } else if (f.effect == "overlong") {
            std::string body = reply;
            if (!body.empty() && body.back() == '\r') {
                body.pop_back();
            }
            reply = body;
            // A 46-byte body grows by 47 bytes a round to 610, and the carriage return makes 611.
            // An empty body still ends the loop, since each round adds a space.
            while (reply.size() < 600) {
                reply += " " + body;
            }
            reply += '\r';
        } else if (f.effect == "nocr") {
            reply.erase(std::remove(reply.begin(), reply.end(), '\r'), reply.end());
        } else if (f.effect == "empty") {
            reply.clear();
        }
    }
    return reply;
}

} // namespace usbsim
