// The probe program finds a simulated UPS and asks it, as the demo does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/process.h"
#include "usb_sim_fixture.h"

using testing::HasSubstr;

namespace
{

// Runs the probe with the stand-in (this process's LD_LIBRARY_PATH) and
// gives its standard output and error; status gets the exit status.
std::string run_probe(const std::vector<std::string> &args, int *status)
{
    // The program path takes the place of argv[0], so args holds only what a user would type after
    // the program name.
    std::vector<std::string> argv = {UPS_USB_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::options o;
    // Standard error goes into the same string as standard output, so the callers can look for
    // answers and failure messages in one place.
    o.err = test_support::stream::to_stdout();
    o.timeout_seconds = 60;
    test_support::result r = test_support::run(argv, o);
    *status = r.status;
    return r.out;
}

TEST(UsbProbe, AsksTheUpsFoundThroughEachBridge)
{
    // The bridge name is used twice: it sets how the simulated device talks and it is the
    // subdriver name the probe must report.
    const struct {
        const char *ids;
        const char *bridge;
    } cases[] = {{"vendor_id 0665\nproduct_id 5161", "cypress"},
                 {"vendor_id 06da\nproduct_id 0601", "phoenix"},
                 {"vendor_id 06da\nproduct_id 0003", "ippon"},
                 {"vendor_id ffff\nproduct_id 0000", "krauler"}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.bridge);
        UsbSim sim(std::string("device ups\n") + c.ids + "\nbridge " + c.bridge +
                   "\nmanufacturer MEC\nups.load 42\n");
        int status = 0;
        // Two commands go out in one run. The load of 42 set above must show up in the Q1 answer
        // as the three-digit 042.
        std::string out = run_probe({"Q1", "S.5R0003"}, &status);
        EXPECT_EQ(status, 0);
        // The scenario names a manufacturer but no product or serial, hence the two "unknown"
        // parts.
        EXPECT_THAT(out,
                    HasSubstr(std::string("(MEC / unknown / unknown), subdriver ") + c.bridge));
        EXPECT_THAT(out, HasSubstr("Q1\\r -> 48 bytes: (230.0 230.0 230.0 042 50.0 13.60 25.0 "
                                   "00001001\\r"));
    }
}

TEST(UsbProbe, VariablesAndFailures)
{
    // The IDs 1234:0001 are not ones the driver knows, so the device can only be found when the
    // subdriver and both IDs are given.
    UsbSim sim("device ups\nvendor_id 1234\nproduct_id 0001\nbridge ippon\n");
    int status = 0;
    std::string out = run_probe(
        {"-x", "subdriver=ippon", "-x", "vendorid=1234", "-x", "productid=0001", "Q1"}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_THAT(out, HasSubstr("subdriver ippon"));
    EXPECT_THAT(out, HasSubstr("Q1\\r -> 48 bytes"));

    // The same device is still plugged in; without the -x variables it is passed over and the exit
    // status is 1.
    out = run_probe({"Q1"}, &status);
    EXPECT_EQ(status, 1);
    EXPECT_THAT(out, HasSubstr("No supported devices found."));

    // A bad argument gives status 2, which tells it apart from the status 1 of a missing device.
    out = run_probe({"-x", "nosuch=1", "Q1"}, &status);
    EXPECT_EQ(status, 2);
    EXPECT_THAT(out, HasSubstr("unknown variable in 'nosuch=1'"));
}

} // namespace
