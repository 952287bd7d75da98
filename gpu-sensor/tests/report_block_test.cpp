// The line protocol and the metric block, with the real program against the
// NVML stand-in.
#include "reporter_process.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace
{

using metric_list = std::vector<std::pair<std::string, std::string>>;

// A GPU with every value set and ECC enabled.
const char tesla_k80[] = R"([gpu]
name = Tesla K80
busId = 00000000:04:00.0
fanspeed = 25
clockspeed = 823
memtotal = 12884901888
memfree = 12000000000
memused = 884901888
utilgpu = 37
utilmem = 5
temperature = 41
sbitecc = 7
dbitecc = 1
)";

// In the order the program prints them, which differs from the scenario: memfree and memused come
// before memtotal. The tests compare this whole list with keys_of(), so a line out of place fails
// just as a lost one does.
const std::vector<std::string> first_report_keys = {
    "name",     "busId",   "fanspeed", "clockspeed",   "memfree",      "memused",
    "memtotal", "utilgpu", "utilmem",  "sbiteccerror", "dbiteccerror", "temperature"};

// Compares the block as one string, so order, separators and the absence of extra lines are
// checked together. The first block shows both ECC lines as 0 although the scenario sets 7 and 1,
// and the GPU with ECC disabled has no ECC lines at all.
TEST(ReportBlock, EveryLineInOrderForTwoGpus)
{
    // Declared before the reporter and so destroyed after it: the scenario and the call log of the
    // process live in this directory.
    scratch_dir dir;
    std::string scenario = std::string(tesla_k80) + R"([gpu]
name = Tesla M60
busId = 00000000:83:00.0
fanspeed = 60
clockspeed = 1177
memtotal = 8589934592
memfree = 8589869056
memused = 65536
utilgpu = 100
utilmem = 99
temperature = 77
ecc = disabled
)";
    reporter_options options;
    options.hostname = "node1";
    reporter_process reporter(dir, scenario, options);
    reporter.send("\n");
    std::string block = reporter.read_block();
    int status = reporter.finish();
    // Must come before the expectations. A child that could not get its host name exits with 77
    // before the program runs, so the block is empty and comparing it would report a failure
    // instead of a skip.
    if (status == setup_refused) {
        GTEST_SKIP() << "no UTS namespace for a host name";
    }
    EXPECT_EQ(block, "begin\n"
                     "node1:gpu.0.name:Tesla K80\n"
                     "node1:gpu.0.busId:00000000:04:00.0\n"
                     "node1:gpu.0.fanspeed:25\n"
                     "node1:gpu.0.clockspeed:823\n"
                     "node1:gpu.0.memfree:12000000000\n"
                     "node1:gpu.0.memused:884901888\n"
                     "node1:gpu.0.memtotal:12884901888\n"
                     "node1:gpu.0.utilgpu:37\n"
                     "node1:gpu.0.utilmem:5\n"
                     "node1:gpu.0.sbiteccerror:0\n"
                     "node1:gpu.0.dbiteccerror:0\n"
                     "node1:gpu.0.temperature:41\n"
                     "node1:gpu.1.name:Tesla M60\n"
                     "node1:gpu.1.busId:00000000:83:00.0\n"
                     "node1:gpu.1.fanspeed:60\n"
                     "node1:gpu.1.clockspeed:1177\n"
                     "node1:gpu.1.memfree:8589869056\n"
                     "node1:gpu.1.memused:65536\n"
                     "node1:gpu.1.memtotal:8589934592\n"
                     "node1:gpu.1.utilgpu:100\n"
                     "node1:gpu.1.utilmem:99\n"
                     "node1:gpu.1.temperature:77\n"
                     "end\n");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(reporter.errors(), "");
}

TEST(ReportBlock, LongestHostNameIsUsedWhole)
{
    scratch_dir dir;
    reporter_options options;
    // The last byte differs from the rest, so a name cut to 63 bytes cannot pass. gpu_metrics()
    // looks for the full name in front of each line and would then find no lines.
    options.hostname = std::string(63, 'h') + "z"; // 64 bytes, the kernel's limit
    reporter_process reporter(dir, tesla_k80, options);
    reporter.send("\n");
    std::string block = reporter.read_block();
    int status = reporter.finish();
    if (status == setup_refused) {
        GTEST_SKIP() << "no UTS namespace for a host name";
    }
    EXPECT_EQ(status, 0) << reporter.errors();
    EXPECT_EQ(keys_of(gpu_metrics(block, options.hostname, 0)), first_report_keys);
}

// One way for a metric to fail on GPU 0, with the keys that must vanish from its part of the
// block. The fan has its own field because its line can also stay with a changed value, which a
// list of keys cannot show.
struct failing_call {
    const char *name;
    std::string scenario_lines; // added to GPU 0
    std::vector<std::string> missing;
    const char *fanspeed; // value of the fan line when it stays
};

// GoogleTest finds this through the argument's namespace and uses it to print the row; without it
// a failure message would show the raw bytes of the struct.
void PrintTo(const failing_call &row, std::ostream *out)
{
    *out << row.name;
}

class FailingCall : public testing::TestWithParam<failing_call>
{
};

TEST_P(FailingCall, LeavesOutExactlyItsLines)
{
    const failing_call &row = GetParam();
    scratch_dir dir;
    // The row's lines land in the first [gpu] section because the second header comes after them.
    // A key given again there, such as the long name, has to override the value already set above
    // it.
    std::string scenario = std::string(tesla_k80) + row.scenario_lines + "\n" + tesla_k80;
    reporter_process reporter(dir, scenario);
    reporter.send("\n");
    std::string block = reporter.read_block();
    EXPECT_EQ(reporter.finish(), 0);

    std::string host = local_hostname();
    std::vector<std::string> expected;
    // Filtering the full list keeps its order, so the comparison below also proves that the
    // remaining lines did not move.
    for (const std::string &key : first_report_keys) {
        if (std::find(row.missing.begin(), row.missing.end(), key) == row.missing.end()) {
            expected.push_back(key);
        }
    }
    metric_list gpu0 = gpu_metrics(block, host, 0);
    EXPECT_EQ(keys_of(gpu0), expected) << block;
    EXPECT_EQ(value_of(gpu0, "fanspeed"), row.fanspeed);
    EXPECT_EQ(keys_of(gpu_metrics(block, host, 1)), first_report_keys) << "other GPU unaffected";
    EXPECT_EQ(reporter.errors(), "") << "failed metric calls are not reported";
}

// The fan is the special case: NOT_SUPPORTED keeps its line with 0, while other errors drop it. A
// 50-character name needs 51 bytes with its terminator, one more than fits. Calls that deliver
// several values take all their lines with them, as memory does with three. A failed or disabled
// ECC mode removes both counters, but a failure of one counter removes only that one.
INSTANTIATE_TEST_SUITE_P(
    Calls, FailingCall,
    testing::Values(
        failing_call{"NameFails", "result.name = UNKNOWN", {"name"}, "25"},
        failing_call{"NameTooLong",
                     "name = " + std::string(50, 'N'),
                     {"name"},
                     "25"}, // too long for 50 bytes
        failing_call{"PciFails", "result.pci = GPU_IS_LOST", {"busId"}, "25"},
        failing_call{"FanNotSupported", "result.fan = NOT_SUPPORTED", {}, "0"},
        failing_call{"FanNoPermission", "result.fan = NO_PERMISSION", {"fanspeed"}, "<absent>"},
        failing_call{"FanUnknown", "result.fan = UNKNOWN", {"fanspeed"}, "<absent>"},
        failing_call{"ClockFails", "result.clock = NOT_SUPPORTED", {"clockspeed"}, "25"},
        failing_call{
            "MemoryFails", "result.memory = UNKNOWN", {"memfree", "memused", "memtotal"}, "25"},
        failing_call{
            "UtilizationFails", "result.utilization = NOT_SUPPORTED", {"utilgpu", "utilmem"}, "25"},
        failing_call{"EccModeFails",
                     "result.eccmode = NOT_SUPPORTED",
                     {"sbiteccerror", "dbiteccerror"},
                     "25"},
        failing_call{"EccDisabled", "ecc = disabled", {"sbiteccerror", "dbiteccerror"}, "25"},
        failing_call{"SingleBitFails", "result.sbitecc = UNKNOWN", {"sbiteccerror"}, "25"},
        failing_call{"DoubleBitFails", "result.dbitecc = GPU_IS_LOST", {"dbiteccerror"}, "25"},
        failing_call{
            "TemperatureFails", "result.temperature = NOT_SUPPORTED", {"temperature"}, "25"}),
    [](const testing::TestParamInfo<failing_call> &info) { return info.param.name; });

// The GPU whose handle fails leaves a gap and the later one is not renumbered: the third GPU still
// reports as gpu.2. The single error line has NVML's code for a lost GPU, 15.
TEST(ReportBlock, FailingHandleSkipsOnlyThatGpu)
{
    scratch_dir dir;
    std::string scenario =
        std::string(tesla_k80) + tesla_k80 + "result.handle = GPU_IS_LOST\n" + tesla_k80;
    reporter_process reporter(dir, scenario);
    reporter.send("\n");
    std::string block = reporter.read_block();
    EXPECT_EQ(reporter.finish(), 0);
    std::string host = local_hostname();
    EXPECT_EQ(keys_of(gpu_metrics(block, host, 0)), first_report_keys);
    EXPECT_TRUE(gpu_metrics(block, host, 1).empty()) << block;
    EXPECT_EQ(keys_of(gpu_metrics(block, host, 2)), first_report_keys);
    EXPECT_EQ(reporter.errors(), "nvmlDeviceGetHandleByIndex err: 15\n");
}

// One way in which NVML cannot give a device count. In the expected errors a failed start appears
// once, but the count error appears once for each of the two requests.
struct nvml_start {
    const char *name;
    std::string scenario;
    bool scenario_given;
    std::string errors; // standard error after two requests
};

void PrintTo(const nvml_start &row, std::ostream *out)
{
    *out << row.name;
}

class NvmlUnavailable : public testing::TestWithParam<nvml_start>
{
};

TEST_P(NvmlUnavailable, EveryRequestGivesAnEmptyBlockAndTheCountError)
{
    const nvml_start &row = GetParam();
    scratch_dir dir;
    reporter_options options;
    options.sim_scenario = row.scenario_given;
    reporter_process reporter(dir, row.scenario, options);
    // Both requests go out in one write, so both replies may arrive together; read_block() still
    // hands them back one at a time.
    reporter.send("\n\n");
    EXPECT_EQ(reporter.read_block(), "begin\nend\n");
    EXPECT_EQ(reporter.read_block(), "begin\nend\n");
    EXPECT_EQ(reporter.finish(), 0);
    std::string errors = reporter.errors();
    // The stand-in's own complaint about a bad scenario comes first.
    if (errors.rfind("nvml-sim: ", 0) == 0) {
        // Drops just the first line. If the text had no line feed, npos + 1 would wrap to 0 and
        // nothing would be erased.
        errors.erase(0, errors.find('\n') + 1);
    }
    EXPECT_EQ(errors, row.errors);
}

// The result lines stand before the first [gpu] header, so they belong to no single GPU. A failed
// count gives 999, NVML's unknown error; after a failed start the count call gives 1, its code for
// an uninitialized library.
INSTANTIATE_TEST_SUITE_P(
    Start, NvmlUnavailable,
    testing::Values(
        nvml_start{"CountFails", "result.count = UNKNOWN\n" + std::string(tesla_k80), true,
                   "nvmlDeviceGetCount err: 999\nnvmlDeviceGetCount err: 999\n"},
        nvml_start{"InitFails", "result.init = DRIVER_NOT_LOADED\n" + std::string(tesla_k80), true,
                   "init_gpuapi error\nnvmlDeviceGetCount err: 1\nnvmlDeviceGetCount err: 1\n"},
        nvml_start{"NoDriver", "", false,
                   "init_gpuapi error\nnvmlDeviceGetCount err: 1\nnvmlDeviceGetCount err: 1\n"},
        nvml_start{"BadScenario", "[gpu]\ncolour = green\n", true,
                   "init_gpuapi error\nnvmlDeviceGetCount err: 1\nnvmlDeviceGetCount err: 1\n"}),
    [](const testing::TestParamInfo<nvml_start> &info) { return info.param.name; });

// Waits for each block before sending the next request. A program that held its output back until
// exit would leave read_block() waiting until its timeout, and the missing "begin" would fail the
// test. The empty rest at the end shows that "quit" itself produces no block.
TEST(LineProtocol, BlocksArriveWhileTheProgramKeepsRunning)
{
    scratch_dir dir;
    reporter_process reporter(dir, tesla_k80);
    for (int i = 0; i < 3; ++i) {
        reporter.send("next\n");
        std::string block = reporter.read_block();
        EXPECT_EQ(block.rfind("begin\n", 0), 0u) << block;
        EXPECT_EQ(count_lines(block, "end"), 1) << block;
    }
    reporter.send("quit\n");
    EXPECT_EQ(reporter.finish(), 0);
    EXPECT_EQ(reporter.rest(), "");
}

// Input sent in one piece, the number of blocks it must produce, and whether the call log must
// show a successful NVML shutdown.
struct protocol_case {
    const char *name;
    std::string input;
    int blocks;
    bool shutdown;
};

void PrintTo(const protocol_case &row, std::ostream *out)
{
    *out << row.name;
}

class LineProtocol : public testing::TestWithParam<protocol_case>
{
};

TEST_P(LineProtocol, RequestsAndEnd)
{
    const protocol_case &row = GetParam();
    scratch_dir dir;
    reporter_process reporter(dir, tesla_k80);
    reporter.send(row.input);
    // finish() has to come first: it closes the input and moves the remaining output to where
    // rest() reads it. No block is taken out before, so rest() holds the complete output.
    EXPECT_EQ(reporter.finish(), 0);
    EXPECT_EQ(count_lines(reporter.rest(), "begin"), row.blocks);
    EXPECT_EQ(count_lines(reporter.rest(), "end"), row.blocks);
    EXPECT_EQ(count_lines(reporter.calls(), "nvmlShutdown -> 0"), row.shutdown ? 1 : 0);
}

// A line that begins with "quit" ends the program, whatever follows, while "qui" is an ordinary
// request. Long lines are split: 255 bytes fit in one request, 300 do not, and 510 make two pieces
// of 255 whose closing line feed does not count as a third. Shutdown is expected after "quit" but
// not when the input simply ends.
INSTANTIATE_TEST_SUITE_P(
    Input, LineProtocol,
    testing::Values(protocol_case{"Quit", "quit\n", 0, true},
                    protocol_case{"QuitWithoutLineFeed", "quit", 0, true},
                    protocol_case{"Quitting", "quitting\n", 0, true},
                    protocol_case{"QuitEndsBeforeLaterLines", "a\nb\nquit\nc\n", 2, true},
                    protocol_case{"Qui", "qui\n", 1, false},
                    protocol_case{"EmptyLine", "\n", 1, false},
                    protocol_case{"LastLineWithoutLineFeed", "a\nb", 2, false},
                    protocol_case{"Line255IsOneRequest", std::string(255, 'x') + "\n", 1, false},
                    protocol_case{"Line300IsTwoRequests", std::string(300, 'x') + "\n", 2, false},
                    protocol_case{"Line510IsTwoRequests", std::string(510, 'x') + "\n", 2, false},
                    protocol_case{"NoInput", "", 0, false}),
    [](const testing::TestParamInfo<protocol_case> &info) { return info.param.name; });

TEST(LineProtocol, ArgumentPrintsUsageAndExitsZero)
{
    scratch_dir dir;
    reporter_options options;
    options.args = {"--help"};
    reporter_process reporter(dir, tesla_k80, options);
    EXPECT_EQ(reporter.finish(), 0);
    EXPECT_EQ(reporter.errors(), "usage\n");
    EXPECT_EQ(reporter.rest(), "");
    // The log is created empty before the start, so an empty text here means that no NVML call was
    // recorded.
    EXPECT_EQ(reporter.calls(), "") << "NVML is not started";
}

TEST(LineProtocol, FailedWriteIsNotSuccess)
{
    scratch_dir dir;
    reporter_options options;
    // Writes to this Linux device fail as if the disk were full. With standard output sent there,
    // no block can be read back, so the test relies on the exit status and the error text.
    options.stdout_file = "/dev/full";
    reporter_process reporter(dir, tesla_k80, options);
    reporter.send("\n\n");
    EXPECT_EQ(reporter.finish(), 1);
    EXPECT_NE(reporter.errors().find("cannot write standard output"), std::string::npos)
        << reporter.errors();
}

} // namespace
