// Finding, opening and claiming devices, and the four transfer wrappers.
#include <dlfcn.h>
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>

#include "frame/globals.h"
#include "test_support/files.h"
#include "test_support/process.h"
#include "usb/matchers.h"
#include "usb/usb_access.h"
#include "usb_sim_fixture.h"

using testing::ElementsAre;
using testing::HasSubstr;

namespace
{

// A matcher chain built from patterns, released with the test.
struct Patterns {
    // Owned by this object and freed in its destructor, so a Patterns must outlive the searches
    // that use its matcher. It stays null if a pattern does not compile.
    usb_matcher *matcher = nullptr;
    explicit Patterns(std::initializer_list<const char *> list)
    {
        // Slots beyond the list stay null, and a null pattern accepts anything. The order is
        // vendor ID, product ID, vendor, product, serial and bus, so the list may hold at most
        // USB_PATTERN_COUNT entries.
        const char *p[USB_PATTERN_COUNT] = {};
        int i = 0;
        for (const char *x : list) {
            p[i++] = x;
        }
        // A fatal assertion returns from its function and so cannot be used in a constructor; this
        // check only records the failure.
        EXPECT_EQ(0, USBNewRegexMatcher(&matcher, p, REG_ICASE | REG_EXTENDED));
    }
    ~Patterns() { free_regex_matcher(matcher); }
};

// Holds the simulated bus, the open handle and the description of the device. A test first creates
// the simulator with its scenario, then calls open, which gives 1 for an opened device and -1 for
// none. Closing happens in TearDown, before the members are destroyed, so the simulator still
// exists at that point.
class UsbAccess : public testing::Test
{
  protected:
    void TearDown() override
    {
        // Also runs after tests that opened nothing, so closing has to accept a null handle.
        usbcomm_close(handle);
        usb_device_info_clear(&info);
    }
    int open(usb_matcher *m) { return usb_subdriver.open(&handle, &info, m); }

    std::unique_ptr<UsbSim> sim;
    usb_dev_handle *handle = nullptr;
    usb_device_info info{};
};

// The device on bus 002 is written first, so taking devices in text order would give a different
// result from bus order. Device "first" has no serial and an extra space before its manufacturer.
// It is also the last block, so a line appended to this text applies to it.
const char TWO_BUSES[] = R"(buses 001 002
device second
bus 002
vendor_id 0665
product_id 5161
manufacturer MEC
product Q1 UPS
serial 0002
device first
bus 001
vendor_id 0665
product_id 5161
manufacturer  MEC
product Q1 UPS
)";

TEST(UsbStandIn, IsLoadedInsteadOfTheRealLibrary)
{
    // The symbol belongs to the simulator, so finding it shows which library the process loaded.
    EXPECT_NE(dlsym(RTLD_DEFAULT, "usbsim_version"), nullptr);
}

TEST(UsbStandIn, BadScenarioLineIsReportedWithItsPlace)
{
    UsbSim sim("device ups\nvendor_id 0665\nvoltage 12\n");
    // A bad scenario ends the process with code 2 in the child of EXPECT_EXIT, so one test can try
    // several scenarios in turn.
    EXPECT_EXIT(usb_init(), testing::ExitedWithCode(2),
                testing::ContainsRegex("usbsim: .*/scenario:3: unknown key 'voltage'"));
    UsbSim outside("vendor_id 0665\n");
    EXPECT_EXIT(usb_init(), testing::ExitedWithCode(2),
                HasSubstr("'vendor_id' outside a device block"));
    // "noack" is a string fault; as a reply effect it would do nothing.
    UsbSim effect("device ups\nfault reply noack\n");
    EXPECT_EXIT(usb_init(), testing::ExitedWithCode(2),
                HasSubstr("scenario:2: unknown reply effect 'noack'"));
}

TEST_F(UsbAccess, FirstMatchingDeviceInBusOrderIsOpenedAndDescribed)
{
    sim = std::make_unique<UsbSim>(TWO_BUSES);
    Patterns any({});
    ASSERT_EQ(1, open(any.matcher));
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(info.vendor_id, 0x0665);
    EXPECT_EQ(info.product_id, 0x5161);
    EXPECT_STREQ(info.bus, "001");
    EXPECT_STREQ(info.vendor, "MEC");
    EXPECT_STREQ(info.product, "Q1 UPS");
    // The device reports no serial, and that is kept as null, not as an empty text.
    EXPECT_EQ(info.serial, nullptr);
    EXPECT_THAT(sim->journal("claim"), ElementsAre("claim first 0 rc=0"));
    EXPECT_THAT(sim->journal("altinterface"), ElementsAre("altinterface first 0 rc=0"));

    // A pattern on the serial skips the first device; it is closed again.
    usbcomm_close(handle);
    handle = nullptr;
    // Marking after the close above keeps that close out of the journal checked below, which then
    // shows just the close made by the search itself.
    sim->mark();
    // The fifth slot is the serial. The first device has none, so it is opened, rejected and
    // closed before the second is tried.
    Patterns serial({nullptr, nullptr, nullptr, nullptr, "0002"});
    ASSERT_EQ(1, open(serial.matcher));
    EXPECT_STREQ(info.bus, "002");
    EXPECT_STREQ(info.serial, "0002");
    EXPECT_THAT(sim->journal("close"), ElementsAre("close first"));
}

TEST_F(UsbAccess, DeviceThatCannotBeOpenedIsSkipped)
{
    // The added line falls into the block of device "first", so the search meets the failing
    // device before the good one.
    sim = std::make_unique<UsbSim>(std::string(TWO_BUSES) + "open_fails yes\n");
    // The skip and the device details are debug messages. The level is global, so it is set back
    // to 0 once the log is captured.
    tavo_debug_level = 2;
    testing::internal::CaptureStderr();
    Patterns any({});
    ASSERT_EQ(1, open(any.matcher));
    std::string log = testing::internal::GetCapturedStderr();
    tavo_debug_level = 0;
    EXPECT_STREQ(info.bus, "002");
    EXPECT_THAT(log, HasSubstr("Failed to open device, skipping. (failed to open "
                               "/dev/bus/usb/001/002: Permission denied)"));
    EXPECT_THAT(log, HasSubstr("Checking device (0665/5161) (001/002)"));
    EXPECT_THAT(log, HasSubstr("- Serial Number: 0002"));
}

TEST_F(UsbAccess, NoDeviceLeavesNoHandleAndDescribesTheLastOneOpened)
{
    sim = std::make_unique<UsbSim>(TWO_BUSES);
    // No device has this vendor ID, so both are opened, described and closed again, which leaves
    // the details of the one on bus 002 in info.
    Patterns none({"ffff"});
    handle = reinterpret_cast<usb_dev_handle *>(&info); // must be overwritten
    EXPECT_EQ(-1, open(none.matcher));
    EXPECT_EQ(handle, nullptr);
    EXPECT_STREQ(info.bus, "002");
    EXPECT_EQ(sim->journal("open").size(), 2u);
    EXPECT_EQ(sim->journal("close").size(), 2u);

    // With no devices at all the result is the same -1.
    UsbSim empty("");
    EXPECT_EQ(-1, open(none.matcher));
}

TEST_F(UsbAccess, KernelDriverIsDetachedAfterTheFirstFailedClaim)
{
    sim = std::make_unique<UsbSim>("device ups\nvendor_id 0665\nproduct_id 5161\n"
                                   "kernel_driver yes\n");
    Patterns any({});
    ASSERT_EQ(1, open(any.matcher));
    // The first claim gives -16, which is -EBUSY, because a kernel driver holds the interface.
    // After the detach the second claim succeeds.
    EXPECT_THAT(sim->journal("claim"), ElementsAre("claim ups 0 rc=-16", "claim ups 0 rc=0"));
    EXPECT_THAT(sim->journal("detach"), ElementsAre("detach ups 0 rc=0"));
}

TEST_F(UsbAccess, FourFailedClaimsAreFatal)
{
    sim = std::make_unique<UsbSim>("device ups\nvendor_id 0665\nproduct_id 5161\n"
                                   "claim_failures always\n");
    Patterns any({});
    // The opening runs in a child process, yet the journal read below shows its calls. Each of the
    // four failed claims is followed by a detach, the last one included.
    EXPECT_EXIT(open(any.matcher), testing::ExitedWithCode(1),
                HasSubstr("Can't claim USB device [0665:5161]: could not claim interface: "
                          "Device or resource busy"));
    EXPECT_EQ(sim->journal("claim").size(), 4u);
    EXPECT_EQ(sim->journal("detach").size(), 4u);
}

TEST_F(UsbAccess, ThreeFailedClaimsStillOpen)
{
    // Three failures is the most that still opens: the fourth and last attempt succeeds.
    sim = std::make_unique<UsbSim>("device ups\nvendor_id 0665\nproduct_id 5161\n"
                                   "claim_failures 3\n");
    Patterns any({});
    EXPECT_EQ(1, open(any.matcher));
    EXPECT_EQ(sim->journal("claim").size(), 4u);
}

// Stands for a matcher that failed: -1 ends the process with the text of errno, so errno must be
// set before returning.
int fatal_matcher(usb_device_info *, void *)
{
    errno = ENOMEM;
    return -1;
}
// Result -2 ends in no device being opened, without ending the process.
int unspecified_matcher(usb_device_info *, void *)
{
    return -2;
}
int odd_accept_matcher(usb_device_info *, void *)
{
    return 7;
}

TEST_F(UsbAccess, MatcherResults)
{
    sim = std::make_unique<UsbSim>(TWO_BUSES);
    // The fields are the match function, its data and the next matcher in the chain.
    usb_matcher fatal = {fatal_matcher, nullptr, nullptr};
    EXPECT_EXIT(open(&fatal), testing::ExitedWithCode(1),
                HasSubstr("matcher: Cannot allocate memory"));

    usb_matcher unspecified = {unspecified_matcher, nullptr, nullptr};
    EXPECT_EQ(-1, open(&unspecified));

    // Any other non-zero result accepts and goes on down the chain.
    Patterns second({nullptr, nullptr, nullptr, nullptr, "0002"});
    // The odd matcher accepts both devices, so the choice falls to the chained serial pattern,
    // which turns down the first device. The chain only borrows that matcher; it is still freed by
    // its Patterns object.
    usb_matcher odd = {odd_accept_matcher, nullptr, second.matcher};
    EXPECT_EQ(1, open(&odd));
    EXPECT_STREQ(info.serial, "0002");
}

TEST(UsbAccessTable, SubdriverSlots)
{
    // The functions are compared by address, so swapping two slots of the same type, such as
    // get_report and set_report, is noticed here although it would compile.
    EXPECT_STREQ(usb_subdriver.version, "0.31");
    EXPECT_STREQ(usb_subdriver.name, "USB communication driver");
    EXPECT_EQ(usb_subdriver.open, usbcomm_open);
    EXPECT_EQ(usb_subdriver.close, usbcomm_close);
    EXPECT_EQ(usb_subdriver.get_report, libusb_get_report);
    EXPECT_EQ(usb_subdriver.set_report, libusb_set_report);
    EXPECT_EQ(usb_subdriver.get_string, libusb_get_string);
    EXPECT_EQ(usb_subdriver.get_interrupt, libusb_get_interrupt);
}

// The addon exports usb_subdriver by name: a global data symbol with
// default visibility in the library.
TEST(UsbAccessTable, SubdriverIsAnExportedDataSymbol)
{
    test_support::options o;
    o.err = test_support::stream::to_stdout();
    // The -W option keeps each symbol on one line, which the line-by-line search below relies on.
    test_support::result readelf = test_support::run({"readelf", "-sW", UPS_USB_LIBRARY}, o);
    std::string found;
    for (const std::string &line : test_support::lines_of(readelf.out)) {
        // The leading space rejects longer names with the same ending, and UND marks a symbol that
        // is only referenced, not defined.
        if (line.ends_with(" usb_subdriver") && line.find(" UND ") == std::string::npos) {
            found = line;
        }
    }
    EXPECT_THAT(found, HasSubstr("OBJECT  GLOBAL DEFAULT"));
}

TEST(UsbAccessErrors, MappingTable)
{
    // Time-out, overflow and protocol errors become 0, as if no data had arrived. Errors such as
    // -ENODEV and -EIO are passed on for the caller to act on. A code without its own entry, here
    // -EINVAL and -ETIME, also gives 0.
    struct {
        int code;
        int result;
    } cases[] = {
        {-ETIMEDOUT, 0},    {-EOVERFLOW, 0},    {-EPROTO, 0},
        {-ENOSYS, -ENOSYS}, {-EPIPE, -EPIPE},   {-ENODEV, -ENODEV},
        {-EBUSY, -EBUSY},   {-EACCES, -EACCES}, {-ENXIO, -ENXIO},
        {-EIO, -EIO},       {-ENOENT, -ENOENT}, {-EPERM, -EPERM},
        {-EINVAL, 0},       {-ETIME, 0},        {0, 0},
    };
    testing::internal::CaptureStderr();
    for (auto &c : cases) {
        EXPECT_EQ(c.result, usbcomm_error(c.code, "name")) << c.code;
    }
    std::string log = testing::internal::GetCapturedStderr();
    // Time-outs are debug messages, hidden at debug level 0.
    EXPECT_THAT(log, testing::Not(HasSubstr("Connection timed out")));
    EXPECT_THAT(log, HasSubstr("name: "));

    // The same time-out is logged once the debug level is raised, so it is filtered by level and
    // not dropped.
    tavo_debug_level = 2;
    testing::internal::CaptureStderr();
    usbcomm_error(-ETIMEDOUT, "libusb_get_interrupt");
    log = testing::internal::GetCapturedStderr();
    tavo_debug_level = 0;
    EXPECT_THAT(log, HasSubstr("libusb_get_interrupt: Connection timed out"));
}

// Starts each test with an open device whose interrupt queue holds ten bytes. Closing is inherited
// from UsbAccess.
class UsbWrappers : public UsbAccess
{
  protected:
    void SetUp() override
    {
        sim = std::make_unique<UsbSim>("device ups\nvendor_id 0665\nproduct_id 5161\n"
                                       "product Q1 UPS\nqueue ABCDEFGHIJ\n");
        // These patterns are freed when SetUp returns, so the open device must not depend on its
        // matcher afterwards.
        Patterns any({});
        ASSERT_EQ(1, open(any.matcher));
    }
    unsigned char buf[64] = {};
};

TEST_F(UsbWrappers, WithoutAHandle)
{
    // Without a handle, report calls give 0, the same as no data, while string and interrupt calls
    // give -1.
    EXPECT_EQ(0, usb_subdriver.get_report(nullptr, 1, buf, 8));
    EXPECT_EQ(0, usb_subdriver.set_report(nullptr, 1, buf, 8));
    EXPECT_EQ(-1, usb_subdriver.get_string(nullptr, 2, (char *)buf, sizeof buf));
    EXPECT_EQ(-1, usb_subdriver.get_interrupt(nullptr, buf, 8, 100));
}

TEST_F(UsbWrappers, TransfersAndErrorMapping)
{
    // The result is the number of characters, 6 for "Q1 UPS", without the terminator.
    EXPECT_EQ(6, usb_subdriver.get_string(handle, 2, (char *)buf, sizeof buf));
    EXPECT_STREQ((char *)buf, "Q1 UPS");
    // Takes 8 of the 10 queued bytes and leaves "IJ" for the last read of this test.
    EXPECT_EQ(8, usb_subdriver.get_interrupt(handle, buf, 8, 100));
    EXPECT_EQ(0, memcmp(buf, "ABCDEFGH", 8));

    // The bridge stalls HID report requests: -EPIPE gives 0.
    EXPECT_EQ(0, usb_subdriver.get_report(handle, 1, buf, 8));
    EXPECT_EQ(0, usb_subdriver.set_report(handle, 1, buf, 8));
    auto control = sim->journal("control");
    ASSERT_EQ(control.size(), 2u);
    // The low byte of value is the report number 1 passed in, and the high byte 3 is the HID type
    // for feature reports. Result -32 is -EPIPE, which the report wrappers turn into 0.
    EXPECT_THAT(control[0], HasSubstr("type=0xa1 request=0x01 value=0x0301 index=0 size=8 "
                                      "timeout=4000 rc=-32"));
    EXPECT_THAT(control[1], HasSubstr("type=0x21 request=0x09 value=0x0301 index=0 size=8 "
                                      "timeout=4000 rc=-32"));

    // A stalled interrupt endpoint is cleared; the clearing's result counts.
    sim->control("device ups\nfault interrupt EPIPE\n");
    // The stall itself is not returned: 0 comes from the successful clear_halt. With a fault on
    // the clearing as well, the next read returns that error, -ENODEV.
    EXPECT_EQ(0, usb_subdriver.get_interrupt(handle, buf, 8, 100));
    EXPECT_THAT(sim->journal("clear_halt"), ElementsAre("clear_halt ups ep=0x81 rc=0"));
    sim->control("fault interrupt EPIPE\nfault clear_halt ENODEV\n");
    EXPECT_EQ(-ENODEV, usb_subdriver.get_interrupt(handle, buf, 8, 100));

    // One fault for each kind of transfer: the time-out gives 0, the other two errors pass
    // through. Faulted reads take nothing from the queue, and a fault is used up by one call, so
    // the final read gets the 2 bytes left of 10.
    sim->control("fault interrupt ETIMEDOUT\nfault string EIO\nfault control ENODEV\n");
    EXPECT_EQ(0, usb_subdriver.get_interrupt(handle, buf, 8, 100));
    EXPECT_EQ(-EIO, usb_subdriver.get_string(handle, 2, (char *)buf, sizeof buf));
    EXPECT_EQ(-ENODEV, usb_subdriver.set_report(handle, 1, buf, 8));
    // The queue still holds the rest.
    EXPECT_EQ(2, usb_subdriver.get_interrupt(handle, buf, 8, 100));
}

} // namespace
