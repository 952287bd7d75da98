// The program must run unchanged against NVIDIA's own libnvidia-ml.so.1:
// it needs the library by soname, carries no run path, and uses only entry
// points that library exports.
#include "test_support/process.h"

#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

const std::set<std::string> nvml_entry_points = {
    "nvmlInit_v2",
    "nvmlShutdown",
    "nvmlDeviceGetCount_v2",
    "nvmlDeviceGetHandleByIndex_v2",
    "nvmlDeviceGetName",
    "nvmlDeviceGetPciInfo_v3",
    "nvmlDeviceGetFanSpeed",
    "nvmlDeviceGetClockInfo",
    "nvmlDeviceGetMemoryInfo",
    "nvmlDeviceGetUtilizationRates",
    "nvmlDeviceGetEccMode",
    "nvmlDeviceGetTotalEccErrors",
    "nvmlDeviceClearEccErrorCounts",
    "nvmlDeviceGetTemperature",
};

// A nonzero exit status is recorded as a failure without ending the test, so the caller goes on
// with the captured output.
std::string output_of(const std::vector<std::string> &command)
{
    test_support::result r = test_support::run(command);
    EXPECT_EQ(r.status, 0) << command[0] << " " << command.back() << ": " << r.err;
    return r.out;
}

// Names of the NVML symbols among the dynamic symbols nm lists with the given option.
std::set<std::string> nvml_symbols(const std::string &option, const std::string &file)
{
    std::set<std::string> names;
    std::istringstream lines(output_of({NM, "-D", option, file}));
    std::string line;
    while (std::getline(lines, line)) {
        // Takes what follows the last space: "U nvmlShutdown" gives nvmlShutdown. On a line
        // without spaces npos + 1 wraps to 0 and keeps the whole line.
        std::string name = line.substr(line.find_last_of(' ') + 1);
        // Drops a symbol version, as in name@VERSION; without '@' the whole name stays.
        name = name.substr(0, name.find('@'));
        if (name.rfind("nvml", 0) == 0) {
            names.insert(name);
        }
    }
    return names;
}

TEST(BinaryInterface, ProgramNeedsTheSonameAndHasNoRunPath)
{
    std::string dynamic = output_of({READELF, "-d", GPU_METRICS});
    EXPECT_NE(dynamic.find("(NEEDED)             Shared library: [libnvidia-ml.so.1]"),
              std::string::npos)
        << dynamic;
    // The text RUNPATH does not contain RPATH, so each tag needs its own search.
    EXPECT_EQ(dynamic.find("RPATH"), std::string::npos) << dynamic;
    EXPECT_EQ(dynamic.find("RUNPATH"), std::string::npos) << dynamic;
}

TEST(BinaryInterface, ProgramUsesOnlyTheLibrarysEntryPoints)
{
    EXPECT_EQ(nvml_symbols("--undefined-only", GPU_METRICS), nvml_entry_points);
}

TEST(BinaryInterface, StandInExportsExactlyTheEntryPoints)
{
    EXPECT_EQ(nvml_symbols("--defined-only", NVML_SIM_LIB), nvml_entry_points);
    std::string dynamic = output_of({READELF, "-d", NVML_SIM_LIB});
    EXPECT_NE(dynamic.find("Library soname: [libnvidia-ml.so.1]"), std::string::npos) << dynamic;
}

} // namespace
