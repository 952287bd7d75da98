// gpu-metrics: answers every line on standard input with one block of
// per-GPU metric lines read through NVML, among them the ECC errors of the
// previous clock hour.
#include "nvml_api.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <unistd.h>

namespace
{

// A Linux host name has at most HOST_NAME_MAX (64) bytes; one more holds the
// terminator, so the longest name is still read.
const size_t hostname_size = HOST_NAME_MAX + 1;
const size_t line_size = 256;
const unsigned gpu_name_size = 50;

const char msg_usage[] = "usage\n";
const char msg_hostname[] = "init_hostname error\n";
const char msg_gpuapi[] = "init_gpuapi error\n";
const char msg_count[] = "nvmlDeviceGetCount err: %d\n";
const char msg_handle[] = "nvmlDeviceGetHandleByIndex err: %d\n";
const char msg_write[] = "gpu-metrics: cannot write standard output: %s\n";
const char line_begin[] = "begin\n";
const char line_end[] = "end\n";
const char quit_request[] = "quit";

const char fmt_name[] = "%s:gpu.%d.name:%s\n";
const char fmt_bus_id[] = "%s:gpu.%d.busId:%s\n";
const char fmt_fanspeed[] = "%s:gpu.%d.fanspeed:%u\n";
const char fmt_no_fan[] = "%s:gpu.%d.fanspeed:0\n";
const char fmt_clockspeed[] = "%s:gpu.%d.clockspeed:%u\n";
const char fmt_memfree[] = "%s:gpu.%d.memfree:%llu\n";
const char fmt_memused[] = "%s:gpu.%d.memused:%llu\n";
const char fmt_memtotal[] = "%s:gpu.%d.memtotal:%llu\n";
const char fmt_utilgpu[] = "%s:gpu.%d.utilgpu:%u\n";
const char fmt_utilmem[] = "%s:gpu.%d.utilmem:%u\n";
const char fmt_prev_sbit[] = "%s:gpu.%d.prevhrsbiteccerror:%llu\n";
const char fmt_prev_dbit[] = "%s:gpu.%d.prevhrdbiteccerror:%llu\n";
const char fmt_sbit[] = "%s:gpu.%d.sbiteccerror:%llu\n";
const char fmt_dbit[] = "%s:gpu.%d.dbiteccerror:%llu\n";
const char fmt_temperature[] = "%s:gpu.%d.temperature:%u\n";

// ECC errors of the previous clock hour of one GPU.
struct prev_hour_ecc {
    int hour = -1; // local hour of the last clear of the volatile counters
    unsigned long long sb_ecc_err_prev_hr = 0;
    unsigned long long db_ecc_err_prev_hr = 0;
};

// One record per GPU index, kept for the whole run.
std::map<unsigned, prev_hour_ecc> ecc_records;

[[noreturn]] void usage()
{
    fputs(msg_usage, stderr);
    exit(0);
}

int init_hostname(char *buffer, size_t size)
{
    if (gethostname(buffer, size) != 0) {
        return 1;
    }
    buffer[size - 1] = '\0';
    return 0;
}

int init_gpuapi()
{
    return nvmlInit_v2() == NVML_SUCCESS ? 0 : 1;
}

int shutdown_gpuapi()
{
    return nvmlShutdown() == NVML_SUCCESS ? 0 : 1;
}

bool ecc_enabled(nvmlDevice_t device)
{
    nvmlEnableState_t current, pending;
    return nvmlDeviceGetEccMode(device, &current, &pending) == NVML_SUCCESS &&
           current == NVML_FEATURE_ENABLED;
}

bool volatile_ecc_count(nvmlDevice_t device, nvmlMemoryErrorType_t type, unsigned long long &count)
{
    return nvmlDeviceGetTotalEccErrors(device, type, NVML_VOLATILE_ECC, &count) == NVML_SUCCESS;
}

bool current_hour(int &hour)
{
    time_t now = time(nullptr);
    struct tm local;
    if (now == static_cast<time_t>(-1) || !localtime_r(&now, &local)) {
        return false;
    }
    hour = local.tm_hour;
    return true;
}

// Prints the previous hour's ECC counts of one GPU. Once per clock hour the
// volatile counters are read and cleared, so what they held at that moment
// becomes the previous hour's count.
int lasthourECC(nvmlDevice_t device, const char *host, unsigned index)
{
    prev_hour_ecc &record = ecc_records[index];
    int gpu = static_cast<int>(index);
    int hour;
    if (!current_hour(hour)) {
        return 1;
    }

    if (hour == record.hour) {
        printf(fmt_prev_sbit, host, gpu, record.sb_ecc_err_prev_hr);
        printf(fmt_prev_dbit, host, gpu, record.db_ecc_err_prev_hr);
        return 0;
    }

    if (record.hour != -1) {
        if (ecc_enabled(device)) {
            unsigned long long count;
            if (volatile_ecc_count(device, NVML_SINGLE_BIT_ECC, count)) {
                record.sb_ecc_err_prev_hr = count;
            }
            if (volatile_ecc_count(device, NVML_DOUBLE_BIT_ECC, count)) {
                record.db_ecc_err_prev_hr = count;
            }
        }
        printf(fmt_prev_sbit, host, gpu, record.sb_ecc_err_prev_hr);
        printf(fmt_prev_dbit, host, gpu, record.db_ecc_err_prev_hr);
        // A failed clear keeps the old hour, so the next report reads,
        // prints and clears again.
        if (nvmlDeviceClearEccErrorCounts(device, NVML_VOLATILE_ECC) != NVML_SUCCESS) {
            return 1;
        }
        record.hour = hour;
        return 0;
    }

    // First report of this GPU: start counting from a clear, print nothing.
    if (ecc_enabled(device) &&
        nvmlDeviceClearEccErrorCounts(device, NVML_VOLATILE_ECC) == NVML_SUCCESS) {
        record.hour = hour;
        return 0;
    }
    return 1;
}

void print_gpu(nvmlDevice_t device, const char *host, unsigned index)
{
    int gpu = static_cast<int>(index);

    char name[gpu_name_size];
    if (nvmlDeviceGetName(device, name, sizeof name) == NVML_SUCCESS) {
        name[sizeof name - 1] = '\0';
        printf(fmt_name, host, gpu, name);
    }

    nvmlPciInfo_t pci;
    if (nvmlDeviceGetPciInfo_v3(device, &pci) == NVML_SUCCESS) {
        pci.busId[sizeof pci.busId - 1] = '\0';
        printf(fmt_bus_id, host, gpu, pci.busId);
    }

    unsigned fan;
    nvmlReturn_t fan_result = nvmlDeviceGetFanSpeed(device, &fan);
    if (fan_result == NVML_SUCCESS) {
        printf(fmt_fanspeed, host, gpu, fan);
    } else if (fan_result == NVML_ERROR_NOT_SUPPORTED) {
        printf(fmt_no_fan, host, gpu);
    }

    unsigned clock;
    if (nvmlDeviceGetClockInfo(device, NVML_CLOCK_GRAPHICS, &clock) == NVML_SUCCESS) {
        printf(fmt_clockspeed, host, gpu, clock);
    }

    nvmlMemory_t memory;
    if (nvmlDeviceGetMemoryInfo(device, &memory) == NVML_SUCCESS) {
        printf(fmt_memfree, host, gpu, memory.free);
        printf(fmt_memused, host, gpu, memory.used);
        printf(fmt_memtotal, host, gpu, memory.total);
    }

    nvmlUtilization_t utilization;
    if (nvmlDeviceGetUtilizationRates(device, &utilization) == NVML_SUCCESS) {
        printf(fmt_utilgpu, host, gpu, utilization.gpu);
        printf(fmt_utilmem, host, gpu, utilization.memory);
    }

    lasthourECC(device, host, index);

    if (ecc_enabled(device)) {
        unsigned long long count;
        if (volatile_ecc_count(device, NVML_SINGLE_BIT_ECC, count)) {
            printf(fmt_sbit, host, gpu, count);
        }
        if (volatile_ecc_count(device, NVML_DOUBLE_BIT_ECC, count)) {
            printf(fmt_dbit, host, gpu, count);
        }
    }

    unsigned temperature = 0;
    if (nvmlDeviceGetTemperature(device, NVML_TEMPERATURE_GPU, &temperature) == NVML_SUCCESS) {
        printf(fmt_temperature, host, gpu, temperature);
    }
}

int listdevices(const char *host)
{
    unsigned count;
    nvmlReturn_t result = nvmlDeviceGetCount_v2(&count);
    if (result != NVML_SUCCESS) {
        fprintf(stderr, msg_count, result);
        return 1;
    }
    for (unsigned index = 0; index < count; ++index) {
        nvmlDevice_t device;
        result = nvmlDeviceGetHandleByIndex_v2(index, &device);
        if (result != NVML_SUCCESS) {
            fprintf(stderr, msg_handle, result);
            continue;
        }
        print_gpu(device, host, index);
    }
    return 0;
}

// Reads one request: a line, or a piece of at most line_size - 1 bytes of a
// longer one. A line feed right after a full piece belongs to it, so a line
// of exactly that length is still one request. False at the end of input.
bool read_request(char *buffer, size_t size, size_t &length)
{
    length = 0;
    int c = EOF;
    while (length + 1 < size && (c = getchar()) != EOF) {
        buffer[length++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    if (length > 0 && length + 1 == size && buffer[length - 1] != '\n') {
        c = getchar();
        if (c != '\n' && c != EOF) {
            ungetc(c, stdin);
        }
    }
    buffer[length] = '\0';
    return length > 0;
}

} // namespace

int main(int argc, char **)
{
    if (argc > 1) {
        usage();
    }

    char host[hostname_size];
    if (init_hostname(host, sizeof host) != 0) {
        fputs(msg_hostname, stderr);
        return 1;
    }
    if (init_gpuapi() != 0) {
        fputs(msg_gpuapi, stderr);
    }

    char line[line_size];
    size_t length;
    while (read_request(line, sizeof line, length)) {
        if (length >= sizeof quit_request - 1 &&
            memcmp(line, quit_request, sizeof quit_request - 1) == 0) {
            shutdown_gpuapi();
            break;
        }
        fputs(line_begin, stdout);
        listdevices(host);
        fputs(line_end, stdout);
        // A reader that cannot get the blocks must not be told all went well.
        if (fflush(stdout) != 0 || ferror(stdout)) {
            fprintf(stderr, msg_write, strerror(errno));
            return 1;
        }
    }
    return 0;
}
