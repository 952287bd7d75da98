// Stand-in for NVIDIA's libnvidia-ml.so.1: simulated GPUs described by the
// scenario file named in NVML_SIM_SCENARIO. Every call can be scripted to
// fail per GPU, and every call is appended to the file named in NVML_SIM_LOG.
#include "nvml_api.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

const char scenario_env[] = "NVML_SIM_SCENARIO";
const char log_env[] = "NVML_SIM_LOG";

// Result codes of successive calls; the last one repeats, none means success.
struct result_script {
    std::vector<nvmlReturn_t> codes;
    size_t next = 0;

    nvmlReturn_t take()
    {
        if (codes.empty()) {
            return NVML_SUCCESS;
        }
        nvmlReturn_t code = codes[next];
        if (next + 1 < codes.size()) {
            ++next;
        }
        return code;
    }
};

// A volatile ECC counter that grows after each successful read by the next
// scripted amount (the last amount repeats).
struct ecc_counter {
    unsigned long long value = 0;
    unsigned long long lifetime = 0;
    std::vector<unsigned long long> grow;
    size_t next = 0;

    // Returns the count from before the growth. With value 5 and amounts 2 and 3, successive reads
    // give 5, 7, 10 and 13. The lifetime count grows by the same amounts, but reading it directly
    // does not advance the script.
    unsigned long long read_volatile()
    {
        unsigned long long seen = value;
        if (!grow.empty()) {
            value += grow[next];
            lifetime += grow[next];
            if (next + 1 < grow.size()) {
                ++next;
            }
        }
        return seen;
    }
};

// Each value indexes both gpu_call_keys and the results array of a GPU, so a new call needs an
// entry here before gpu_call_count and its key at the same position in the table.
enum gpu_call {
    call_handle,
    call_name,
    call_pci,
    call_fan,
    call_clock,
    call_memory,
    call_utilization,
    call_eccmode,
    call_sbitecc,
    call_dbitecc,
    call_clear,
    call_temperature,
    gpu_call_count
};

// These are the words that follow "result." in a GPU section of the scenario, in the order of
// gpu_call.
const char *const gpu_call_keys[gpu_call_count] = {
    "handle",      "name",    "pci",     "fan",     "clock", "memory",
    "utilization", "eccmode", "sbitecc", "dbitecc", "clear", "temperature",
};

} // namespace

// The device handle given to callers is a pointer to this struct inside sim_state::gpus. It is
// defined outside the unnamed namespace because the API's handle type refers to it by its global
// name.
struct nvmlDevice_st {
    unsigned index = 0;
    std::string name;
    std::string bus_id;
    unsigned fanspeed = 30;
    unsigned clockspeed = 1380;
    // The defaults agree with each other: 16 GiB in total, 1 GiB used and 15 GiB free. Nothing
    // recomputes them, so a scenario that changes one must set the others too if they are to add
    // up.
    unsigned long long memtotal = 17179869184ULL;
    unsigned long long memused = 1073741824ULL;
    unsigned long long memfree = 16106127360ULL;
    unsigned utilgpu = 0;
    unsigned utilmem = 0;
    unsigned temperature = 40;
    bool ecc = true;
    ecc_counter sbit;
    ecc_counter dbit;
    // One independent script for each kind of call; an empty one lets the call succeed.
    result_script results[gpu_call_count];
};

namespace
{

// All state of the simulated library. The entry points take the lock before they touch it and hold
// it until their log line is written.
struct sim_state {
    std::mutex lock;
    bool loaded = false;
    unsigned users = 0; // nvmlInit_v2 calls not yet matched by nvmlShutdown
    result_script init_results;
    result_script count_results;
    result_script shutdown_results;
    // Handles point into this vector, so it must not grow or shrink once a handle has been given
    // out. It is filled during the first successful start and then left alone.
    std::vector<nvmlDevice_st> gpus;
};

// A local static is built on first use, with thread-safe initialisation, so the library also works
// when called from another module's static constructor.
sim_state &state()
{
    static sim_state s;
    return s;
}

void log_call(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Appends one line to the log. Every failure here is ignored, so logging cannot change the result
// of the call being logged. The variable is read and the file opened anew each time.
void log_call(const char *format, ...)
{
    const char *path = getenv(log_env);
    if (!path || !*path) {
        return;
    }
    char line[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0) {
        return;
    }
    // vsnprintf returns the length the full text would have had, so a long line is cut to the 254
    // characters that were stored. The newline then takes index 254, and 255 bytes are written.
    if (n > static_cast<int>(sizeof line) - 2) {
        n = sizeof line - 2;
    }
    line[n++] = '\n';
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    // The line goes out in one write on a descriptor opened with O_APPEND, so each write lands at
    // the current end of the file even when several processes share it.
    ssize_t written = write(fd, line, n);
    (void)written;
    close(fd);
}

// Newlines are not among the trimmed characters, so the caller has to remove them first. Carriage
// returns are, which lets files with CRLF line ends load.
std::string trim(const std::string &text)
{
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) {
        return "";
    }
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while ((pos = text.find_first_not_of(" \t", pos)) != std::string::npos) {
        // For the last word, end is npos: substr then takes the rest of the text, and the next
        // search from npos ends the loop.
        size_t end = text.find_first_of(" \t", pos);
        out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

bool parse_u64(const std::string &text, unsigned long long &out)
{
    // The first character must be a digit because strtoull itself would skip leading blanks and
    // accept a sign, turning "-1" into a huge number.
    if (text.empty() || text[0] < '0' || text[0] > '9') {
        return false;
    }
    errno = 0;
    char *end = nullptr;
    // Base 0 takes hexadecimal and octal too: "0x10" is 16 and "010" is 8, while "08" is refused
    // because parsing stops at the 8.
    out = strtoull(text.c_str(), &end, 0);
    return errno == 0 && *end == '\0';
}

// Accepts values up to 4294967295; on failure out keeps its old value.
bool parse_u32(const std::string &text, unsigned &out)
{
    unsigned long long value;
    if (!parse_u64(text, value) || value > 0xffffffffULL) {
        return false;
    }
    out = static_cast<unsigned>(value);
    return true;
}

struct code_name {
    const char *name;
    nvmlReturn_t code;
};

const code_name code_names[] = {
    {"SUCCESS", NVML_SUCCESS},
    {"UNINITIALIZED", NVML_ERROR_UNINITIALIZED},
    {"INVALID_ARGUMENT", NVML_ERROR_INVALID_ARGUMENT},
    {"NOT_SUPPORTED", NVML_ERROR_NOT_SUPPORTED},
    {"NO_PERMISSION", NVML_ERROR_NO_PERMISSION},
    {"NOT_FOUND", NVML_ERROR_NOT_FOUND},
    {"INSUFFICIENT_SIZE", NVML_ERROR_INSUFFICIENT_SIZE},
    {"DRIVER_NOT_LOADED", NVML_ERROR_DRIVER_NOT_LOADED},
    {"GPU_IS_LOST", NVML_ERROR_GPU_IS_LOST},
    {"UNKNOWN", NVML_ERROR_UNKNOWN},
};

// Turns a list such as "SUCCESS GPU_IS_LOST 999" into a script. Names are matched exactly, and
// anything else must be a number, so codes missing from the table can be scripted too. The old
// script is discarded first, and an empty list counts as an error.
bool parse_results(const std::string &text, result_script &out)
{
    out = result_script{};
    for (const std::string &word : words(text)) {
        unsigned number;
        bool named = false;
        for (const code_name &entry : code_names) {
            if (word == entry.name) {
                out.codes.push_back(entry.code);
                named = true;
                break;
            }
        }
        if (named) {
            continue;
        }
        if (!parse_u32(word, number)) {
            return false;
        }
        out.codes.push_back(static_cast<nvmlReturn_t>(number));
    }
    return !out.codes.empty();
}

bool parse_amounts(const std::string &text, std::vector<unsigned long long> &out)
{
    out.clear();
    for (const std::string &word : words(text)) {
        unsigned long long value;
        if (!parse_u64(word, value)) {
            return false;
        }
        out.push_back(value);
    }
    return !out.empty();
}

nvmlDevice_st new_gpu(unsigned index)
{
    nvmlDevice_st gpu;
    gpu.index = index;
    gpu.name = "Simulated GPU";
    char bus_id[NVML_PCI_BUS_ID_SIZE];
    // The bus number is the index plus one in hexadecimal: GPU 0 gets 00000000:01:00.0 and GPU 15
    // gets 00000000:10:00.0. The mask keeps it to two digits, so identifiers repeat after 256 GPUs
    // unless the scenario sets busId.
    snprintf(bus_id, sizeof bus_id, "00000000:%02X:00.0", (index + 1) & 0xff);
    gpu.bus_id = bus_id;
    return gpu;
}

// Returns an empty string when the key is known and its value is good.
std::string apply_gpu_key(nvmlDevice_st &gpu, const std::string &key, const std::string &value)
{
    const char *bad = "bad value";
    // rfind with position 0 can only match at the start, which makes it a prefix test. The 7 below
    // is the length of "result.".
    if (key.rfind("result.", 0) == 0) {
        std::string call = key.substr(7);
        for (int i = 0; i < gpu_call_count; ++i) {
            if (call == gpu_call_keys[i]) {
                return parse_results(value, gpu.results[i]) ? "" : bad;
            }
        }
        return "unknown call '" + call + "'";
    }
    if (key == "name") {
        gpu.name = value;
        return "";
    }
    if (key == "busId") {
        // The size includes the terminator, so an identifier of exactly that many characters is
        // already too long. This keeps fill_pci_info from cutting it.
        if (value.size() >= NVML_PCI_BUS_ID_SIZE) {
            return "bus identifier too long";
        }
        gpu.bus_id = value;
        return "";
    }
    if (key == "ecc") {
        if (value != "enabled" && value != "disabled") {
            return "ecc must be enabled or disabled";
        }
        gpu.ecc = value == "enabled";
        return "";
    }
    // Pointers to members let one loop parse and store the plain numeric keys. Adding such a key
    // takes a field and a table row.
    struct u32_key {
        const char *key;
        unsigned nvmlDevice_st::*field;
    };
    static const u32_key u32_keys[] = {
        {"fanspeed", &nvmlDevice_st::fanspeed},       {"clockspeed", &nvmlDevice_st::clockspeed},
        {"utilgpu", &nvmlDevice_st::utilgpu},         {"utilmem", &nvmlDevice_st::utilmem},
        {"temperature", &nvmlDevice_st::temperature},
    };
    for (const u32_key &entry : u32_keys) {
        if (key == entry.key) {
            return parse_u32(value, gpu.*entry.field) ? "" : bad;
        }
    }
    struct u64_key {
        const char *key;
        unsigned long long nvmlDevice_st::*field;
    };
    static const u64_key u64_keys[] = {
        {"memtotal", &nvmlDevice_st::memtotal},
        {"memfree", &nvmlDevice_st::memfree},
        {"memused", &nvmlDevice_st::memused},
    };
    for (const u64_key &entry : u64_keys) {
        if (key == entry.key) {
            return parse_u64(value, gpu.*entry.field) ? "" : bad;
        }
    }
    // Both counter prefixes have 7 characters, so what follows decides the case: nothing sets the
    // count, ".grow" sets the amounts, and any other ending falls through to the unknown key
    // message.
    ecc_counter *counter = key.rfind("sbitecc", 0) == 0   ? &gpu.sbit
                           : key.rfind("dbitecc", 0) == 0 ? &gpu.dbit
                                                          : nullptr;
    if (counter && key.size() == 7) {
        if (!parse_u64(value, counter->value)) {
            return bad;
        }
        // The lifetime count starts equal to the volatile one. The two part when the volatile
        // count alone is cleared.
        counter->lifetime = counter->value;
        return "";
    }
    if (counter && key.compare(7, std::string::npos, ".grow") == 0) {
        return parse_amounts(value, counter->grow) ? "" : bad;
    }
    return "unknown key '" + key + "'";
}

// Handles keys that come before the first [gpu] line. Once a GPU exists, load_scenario sends every
// key to the newest GPU, so these cannot be set further down.
std::string apply_global_key(sim_state &s, const std::string &key, const std::string &value)
{
    result_script *script = key == "result.init"       ? &s.init_results
                            : key == "result.count"    ? &s.count_results
                            : key == "result.shutdown" ? &s.shutdown_results
                                                       : nullptr;
    if (!script) {
        return "unknown key '" + key + "' (GPU keys follow a [gpu] line)";
    }
    return parse_results(value, *script) ? "" : "bad value";
}

// Reads the scenario into the state; false (with a message on standard
// error) when the file cannot be read or has a bad line.
bool load_scenario(sim_state &s, const char *path)
{
    FILE *file = fopen(path, "re");
    if (!file) {
        fprintf(stderr, "nvml-sim: cannot read %s: %s\n", path, strerror(errno));
        return false;
    }
    char *raw = nullptr;
    size_t raw_size = 0;
    unsigned line_number = 0;
    bool ok = true;
    while (ok && getline(&raw, &raw_size, file) >= 0) {
        ++line_number;
        std::string line(raw);
        // The comment is cut before the line is split, so a '#' cannot be part of a value, not
        // even of a name. Cutting also removes the newline, which is why the next test looks for
        // one.
        if (size_t hash = line.find('#'); hash != std::string::npos) {
            line.erase(hash);
        }
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        line = trim(line);
        if (line.empty()) {
            continue;
        }
        std::string problem;
        if (line == "[gpu]") {
            // The index is the number of GPUs read so far, so it matches the position in the
            // vector.
            s.gpus.push_back(new_gpu(s.gpus.size()));
        } else if (size_t eq = line.find('='); eq == std::string::npos) {
            problem = "expected 'key = value' or '[gpu]'";
        } else {
            std::string key = trim(line.substr(0, eq));
            std::string value = trim(line.substr(eq + 1));
            problem = s.gpus.empty() ? apply_global_key(s, key, value)
                                     : apply_gpu_key(s.gpus.back(), key, value);
        }
        // The first bad line stops the loop through ok, and only that problem is reported.
        if (!problem.empty()) {
            fprintf(stderr, "nvml-sim: %s:%u: %s\n", path, line_number, problem.c_str());
            ok = false;
        }
    }
    // getline returns -1 both at the end of the file and on a read error; ferror tells them apart.
    if (ok && ferror(file)) {
        fprintf(stderr, "nvml-sim: cannot read %s: %s\n", path, strerror(errno));
        ok = false;
    }
    // getline allocates and enlarges this buffer itself, reusing it for each line, so one free
    // after the loop is enough.
    free(raw);
    fclose(file);
    return ok;
}

// Checks the handle by address alone and never dereferences it, so a null or foreign pointer can
// be reported as an invalid argument.
bool known_device(const sim_state &s, nvmlDevice_t device)
{
    return device && !s.gpus.empty() && device >= s.gpus.data() &&
           device < s.gpus.data() + s.gpus.size();
}

// Common checks of a device call: library started, handle and arguments
// good, then the scripted result of this call on this GPU.
nvmlReturn_t enter(sim_state &s, nvmlDevice_t device, gpu_call call, bool arguments_good)
{
    // The order decides which error wins, and also that a call refused here uses up no scripted
    // result. A test's sequence therefore counts only calls made after a start with a good handle
    // and arguments.
    if (s.users == 0) {
        return NVML_ERROR_UNINITIALIZED;
    }
    if (!known_device(s, device) || !arguments_good) {
        return NVML_ERROR_INVALID_ARGUMENT;
    }
    return device->results[call].take();
}

// For the call log: the GPU's index, or -1 for a bad handle.
int index_of(nvmlDevice_t device)
{
    // Reads the shared state without locking, because device_call already holds the mutex and it
    // is not recursive.
    return known_device(state(), device) ? static_cast<int>(device->index) : -1;
}

// One device call: the common checks, then `answer` fills the outputs (and
// may still fail, or add a note to the log line).
template <typename Answer>
nvmlReturn_t device_call(const char *entry, const char *detail, nvmlDevice_t device, gpu_call call,
                         bool arguments_good, Answer answer)
{
    sim_state &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    nvmlReturn_t result = enter(s, device, call, arguments_good);
    std::string note;
    // The answer runs only after the checks passed, so the callbacks can use the device and their
    // output pointers without testing them. With a scripted failure the outputs stay untouched.
    if (result == NVML_SUCCESS) {
        result = answer(note);
    }
    // Logged while the lock is still held, so the order of lines within a process matches the
    // order in which results were taken. A successful ECC read might give
    // "nvmlDeviceGetTotalEccErrors 0 single volatile -> 0 5".
    log_call("%s %d%s -> %d%s", entry, index_of(device), detail, result, note.c_str());
    return result;
}

void fill_pci_info(const nvmlDevice_st &gpu, nvmlPciInfo_t &pci)
{
    memset(&pci, 0, sizeof pci);
    snprintf(pci.busId, sizeof pci.busId, "%s", gpu.bus_id.c_str());
    unsigned domain = 0, bus = 0, slot = 0, function = 0;
    // The numeric fields and the legacy form are filled only if all four parts parse; otherwise
    // they stay zero and empty from the memset. The default 00000000:01:00.0 gives bus 1 and the
    // legacy form 0000:01:00.0.
    if (sscanf(pci.busId, "%x:%x:%x.%x", &domain, &bus, &slot, &function) == 4) {
        pci.domain = domain;
        pci.bus = bus;
        pci.device = slot;
        snprintf(pci.busIdLegacy, sizeof pci.busIdLegacy, "%04x:%02x:%02x.%x", domain & 0xffff,
                 bus & 0xff, slot & 0xff, function & 0xf);
    }
    pci.pciDeviceId = 0x102d10de;
}

} // namespace

extern "C" {

// Loads the scenario if that has not yet succeeded, then applies the scripted start result. Only a
// successful call raises the user count, so a scripted failure needs no matching shutdown.
nvmlReturn_t nvmlInit_v2(void)
{
    sim_state &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    nvmlReturn_t result = NVML_SUCCESS;
    // The simulated hardware is read once and keeps its state across
    // shutdown and a later start, as real GPUs would.
    if (!s.loaded) {
        const char *path = getenv(scenario_env);
        // Without a scenario the library acts as if no driver were present. The loaded flag stays
        // false, so a later call tries again.
        if (!path || !*path) {
            result = NVML_ERROR_DRIVER_NOT_LOADED;
        } else if (!load_scenario(s, path)) {
            // Removes GPUs read before the bad line, so that another attempt numbers them from 0
            // again.
            s.gpus.clear();
            result = NVML_ERROR_UNKNOWN;
        } else {
            s.loaded = true;
        }
    }
    if (result == NVML_SUCCESS) {
        result = s.init_results.take();
    }
    if (result == NVML_SUCCESS) {
        ++s.users;
    }
    log_call("nvmlInit_v2 -> %d", result);
    return result;
}

// Starts are counted: after two successful starts, the first successful shutdown leaves the
// library usable. A scripted failure leaves the count as it was, and a call without a start
// consumes no scripted result.
nvmlReturn_t nvmlShutdown(void)
{
    sim_state &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    nvmlReturn_t result = s.users == 0 ? NVML_ERROR_UNINITIALIZED : s.shutdown_results.take();
    if (result == NVML_SUCCESS) {
        --s.users;
    }
    log_call("nvmlShutdown -> %d", result);
    return result;
}

nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int *deviceCount)
{
    sim_state &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    // The checks come before the scripted result, in the same order as in enter; this call has no
    // device, so it cannot go through device_call.
    nvmlReturn_t result = s.users == 0   ? NVML_ERROR_UNINITIALIZED
                          : !deviceCount ? NVML_ERROR_INVALID_ARGUMENT
                                         : s.count_results.take();
    if (result == NVML_SUCCESS) {
        *deviceCount = s.gpus.size();
    }
    log_call("nvmlDeviceGetCount_v2 -> %d", result);
    return result;
}

// Gives out the address of the GPU in the state. It stays valid across shutdown and restart
// because the GPUs are loaded only once, although device calls fail while no user is counted.
nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t *device)
{
    sim_state &s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    nvmlReturn_t result;
    if (s.users == 0) {
        result = NVML_ERROR_UNINITIALIZED;
    } else if (index >= s.gpus.size() || !device) {
        result = NVML_ERROR_INVALID_ARGUMENT;
    } else {
        // Taken from the script of the requested GPU, so one GPU can refuse its handle while the
        // others give theirs.
        result = s.gpus[index].results[call_handle].take();
    }
    if (result == NVML_SUCCESS) {
        *device = &s.gpus[index];
    }
    log_call("nvmlDeviceGetHandleByIndex_v2 %u -> %d", index, result);
    return result;
}

nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char *name, unsigned int length)
{
    return device_call("nvmlDeviceGetName", "", device, call_name, name != nullptr,
                       [&](std::string &) {
                           // The length must leave room for the terminator: the 13 characters of
                           // "Simulated GPU" need at least 14. A scripted result has already been
                           // used up when this error is returned.
                           if (device->name.size() + 1 > length) {
                               return NVML_ERROR_INSUFFICIENT_SIZE;
                           }
                           memcpy(name, device->name.c_str(), device->name.size() + 1);
                           return NVML_SUCCESS;
                       });
}

nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device, nvmlPciInfo_t *pci)
{
    return device_call("nvmlDeviceGetPciInfo_v3", "", device, call_pci, pci != nullptr,
                       [&](std::string &) {
                           fill_pci_info(*device, *pci);
                           return NVML_SUCCESS;
                       });
}

nvmlReturn_t nvmlDeviceGetFanSpeed(nvmlDevice_t device, unsigned int *speed)
{
    return device_call("nvmlDeviceGetFanSpeed", "", device, call_fan, speed != nullptr,
                       [&](std::string &) {
                           *speed = device->fanspeed;
                           return NVML_SUCCESS;
                       });
}

nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, nvmlClockType_t type, unsigned int *clock)
{
    return device_call("nvmlDeviceGetClockInfo",
                       type == NVML_CLOCK_GRAPHICS ? " graphics" : " other", device, call_clock,
                       clock != nullptr, [&](std::string &) {
                           // Only the graphics clock is simulated. The test sits in the answer, so
                           // a scripted failure takes precedence over this error.
                           if (type != NVML_CLOCK_GRAPHICS) {
                               return NVML_ERROR_NOT_SUPPORTED;
                           }
                           *clock = device->clockspeed;
                           return NVML_SUCCESS;
                       });
}

nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t *memory)
{
    return device_call("nvmlDeviceGetMemoryInfo", "", device, call_memory, memory != nullptr,
                       [&](std::string &) {
                           memory->total = device->memtotal;
                           memory->free = device->memfree;
                           memory->used = device->memused;
                           return NVML_SUCCESS;
                       });
}

nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t *utilization)
{
    return device_call("nvmlDeviceGetUtilizationRates", "", device, call_utilization,
                       utilization != nullptr, [&](std::string &) {
                           utilization->gpu = device->utilgpu;
                           utilization->memory = device->utilmem;
                           return NVML_SUCCESS;
                       });
}

nvmlReturn_t nvmlDeviceGetEccMode(nvmlDevice_t device, nvmlEnableState_t *current,
                                  nvmlEnableState_t *pending)
{
    // The current and pending modes are always equal here, so a change waiting for a restart
    // cannot be simulated.
    return device_call(
        "nvmlDeviceGetEccMode", "", device, call_eccmode, current && pending, [&](std::string &) {
            *current = *pending = device->ecc ? NVML_FEATURE_ENABLED : NVML_FEATURE_DISABLED;
            return NVML_SUCCESS;
        });
}

nvmlReturn_t nvmlDeviceGetTotalEccErrors(nvmlDevice_t device, nvmlMemoryErrorType_t errorType,
                                         nvmlEccCounterType_t counterType,
                                         unsigned long long *eccCount)
{
    bool single = errorType == NVML_SINGLE_BIT_ECC;
    // An unknown error type is labelled double and picks the double-bit script below, but good is
    // then false, so enter refuses the call before that script is used.
    bool good = eccCount && (single || errorType == NVML_DOUBLE_BIT_ECC) &&
                (counterType == NVML_VOLATILE_ECC || counterType == NVML_AGGREGATE_ECC);
    std::string detail = std::string(single ? " single" : " double") +
                         (counterType == NVML_VOLATILE_ECC ? " volatile" : " aggregate");
    return device_call("nvmlDeviceGetTotalEccErrors", detail.c_str(), device,
                       single ? call_sbitecc : call_dbitecc, good, [&](std::string &note) {
                           // With ECC disabled the counters are neither read nor grown, though the
                           // call has still advanced its result script.
                           if (!device->ecc) {
                               return NVML_ERROR_NOT_SUPPORTED;
                           }
                           ecc_counter &counter = single ? device->sbit : device->dbit;
                           *eccCount = counterType == NVML_VOLATILE_ECC ? counter.read_volatile()
                                                                        : counter.lifetime;
                           // The log shows the count that was returned, which for a volatile read
                           // is the one before growth.
                           note = " " + std::to_string(*eccCount);
                           return NVML_SUCCESS;
                       });
}

nvmlReturn_t nvmlDeviceClearEccErrorCounts(nvmlDevice_t device, nvmlEccCounterType_t counterType)
{
    bool good = counterType == NVML_VOLATILE_ECC || counterType == NVML_AGGREGATE_ECC;
    return device_call("nvmlDeviceClearEccErrorCounts",
                       counterType == NVML_VOLATILE_ECC ? " volatile" : " aggregate", device,
                       call_clear, good, [&](std::string &) {
                           if (!device->ecc) {
                               return NVML_ERROR_NOT_SUPPORTED;
                           }
                           // A volatile clear keeps the lifetime counts, while an aggregate clear
                           // resets both kinds. The growth position is not reset, so later reads
                           // continue with the next scripted amount.
                           device->sbit.value = device->dbit.value = 0;
                           if (counterType == NVML_AGGREGATE_ECC) {
                               device->sbit.lifetime = device->dbit.lifetime = 0;
                           }
                           return NVML_SUCCESS;
                       });
}

nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensorType,
                                      unsigned int *temp)
{
    return device_call("nvmlDeviceGetTemperature", "", device, call_temperature, temp != nullptr,
                       [&](std::string &) {
                           // The sensor is checked only after the common checks and the scripted
                           // result, so an unsupported sensor on a bad handle still reports an
                           // invalid argument.
                           if (sensorType != NVML_TEMPERATURE_GPU) {
                               return NVML_ERROR_NOT_SUPPORTED;
                           }
                           *temp = device->temperature;
                           return NVML_SUCCESS;
                       });
}

} // extern "C"
