// Subdriver selection, the four bridges and q1_exchange's recovery, run
// against the simulated UPS.
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "frame/driver_vars.h"
#include "frame/globals.h"
#include "usb/transport.h"
#include "usb_sim_fixture.h"

using testing::ElementsAre;
using testing::HasSubstr;

// What the transport published, as "name=value" (the link wraps
// dstate_setinfo; there is no HAL daemon in these tests).
static std::vector<std::string> published;

// The C linkage keeps the symbol name unmangled, which the linker needs to send calls of
// dstate_setinfo here. Entries are appended in call order and duplicates are kept, so a test can
// check the exact sequence.
extern "C" int __wrap_dstate_setinfo(const char *var, const char *fmt, ...)
{
    // A value longer than 255 characters is cut by vsnprintf, which still terminates it.
    char value[256];
    va_list va;
    va_start(va, fmt);
    vsnprintf(value, sizeof value, fmt, va);
    va_end(va);
    published.push_back(std::string(var) + "=" + value);
    return 1;
}

namespace
{

// 48 characters with the opening parenthesis and the CR, which is the result expected from a
// complete Q1 exchange.
const char STATUS_LINE[] = "(230.0 230.0 230.0 015 50.0 13.60 25.0 00001001\r";

// Builds one device block of a scenario. The name doubles as the label in the journal and, with
// "S-" before it, as the serial number. The lines in more join the same block; they must end in a
// line feed when another device follows, because UsbSim completes only the last line of the whole
// text.
std::string device(const char *name, int vendor_id, int product_id, const char *bridge,
                   const std::string &more = "")
{
    char buf[256];
    snprintf(buf, sizeof buf,
             "device %s\nvendor_id %04x\nproduct_id %04x\nbridge %s\nmanufacturer MEC\n"
             "product Q1 UPS\nserial S-%s\n",
             name, vendor_id, product_id, bridge, name);
    // The extra lines are added outside the fixed buffer, so a long queue or reply line is not
    // cut.
    return buf + more;
}

// The driver keeps its handle, device data and settings in globals, so the fixture sets them up
// before a test and releases them afterwards. Tests set variables first, then call start(), then
// exchange().
class Transport : public testing::Test
{
  protected:
    void SetUp() override
    {
        tavo_debug_level = 0;
        published.clear();
        udi = "/org/freedesktop/Hal/devices/usb_test_ups";
        // Builds the variable list with no values set. This has to come before a test calls
        // var_set, and start() then reads the values.
        driver_make_var_table();
    }
    void TearDown() override
    {
        // Runs while sim still exists, as members are destroyed after TearDown. Some tests open no
        // device or have already cleaned up, so driver_cleanup has to accept a closed handle.
        driver_cleanup();
        var_free_all();
        tavo_debug_level = 0;
    }
    void start(const std::string &scenario)
    {
        // The simulation must be in place before the driver looks for devices. On a second start()
        // the new UsbSim is built, and the environment points at its files, before the old one and
        // its directory go away.
        sim = std::make_unique<UsbSim>(scenario);
        driver_init_device();
    }
    // q1_exchange into reply; returns its result.
    int exchange(const char *command)
    {
        // The filler has no zero byte in it, so a reply that was left unterminated or untouched
        // cannot pass for a short or empty string.
        memset(reply, 0x55, sizeof reply);
        return q1_exchange(command, reply, sizeof reply);
    }

    std::unique_ptr<UsbSim> sim;
    char reply[512];
};

TEST_F(Transport, VariablesInOrder)
{
    const char *names[] = {"subdriver", "vendorid", "productid", "vendor",
                           "product",   "serial",   "bus",       "langid_fix"};
    // Walks the linked list in step with the names, so a missing, extra or swapped variable fails
    // at its position. After the loop v is the entry that follows the eight USB variables.
    driver_var *v = driver_vars;
    for (const char *name : names) {
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v->name, name);
        EXPECT_EQ(v->kind, VARKIND_VALUE);
        EXPECT_EQ(v->value, nullptr);
        v = v->next;
    }
    EXPECT_STREQ(driver_vars->desc, "Serial-over-USB subdriver selection");
    // The Q1 settings follow.
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->name, "ondelay");
}

TEST(TransportTables, LookupKnownDevice)
{
    // The result grades the match: 2 when vendor and product are listed, 1 when only the vendor
    // is, 0 when neither. Only the full match selects an exchange function.
    EXPECT_EQ(2, lookup_known_device(0x0665, 0x5161));
    EXPECT_EQ(exchange_function, exchange_cypress);
    // Cleared so that the next check proves a vendor-only match leaves the selection alone.
    exchange_function = nullptr;
    EXPECT_EQ(1, lookup_known_device(0x06da, 0x0099));
    EXPECT_EQ(exchange_function, nullptr);
    EXPECT_EQ(0, lookup_known_device(0x1234, 0x0000));
    EXPECT_EQ(0, lookup_known_device(-1, -1));

    usb_device_info d{};
    d.vendor_id = 0x06da;
    d.product_id = 0x0099;
    // A device whose vendor alone is listed is refused as long as no exchange function is
    // selected; the same device is accepted below once one is set.
    EXPECT_EQ(0, match_known_device(&d, nullptr));
    exchange_function = exchange_ippon;
    EXPECT_EQ(1, match_known_device(&d, nullptr)); // a subdriver was given
    // This test has no fixture to tidy up after it, and a selection left behind would change how
    // later matches turn out.
    exchange_function = nullptr;
}

// One known ID pair. The bridge string configures the simulated side, while expected is the
// function the driver should pick by itself from the IDs.
struct KnownCase {
    int vendor_id, product_id;
    const char *bridge;
    exchange_fn expected;
};

// GoogleTest finds this overload by the argument type and uses it for the parameter in its
// messages; without it the struct would be shown as raw bytes.
void PrintTo(const KnownCase &c, std::ostream *os)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%04x:%04x %s", c.vendor_id, c.product_id, c.bridge);
    *os << buf;
}

class KnownDevices : public Transport, public testing::WithParamInterface<KnownCase>
{
};

TEST_P(KnownDevices, TakenWithItsBridgeAndAnswersQ1)
{
    const KnownCase &c = GetParam();
    // No variables are set, so the driver has only the IDs to go by when it chooses the device and
    // its exchange function.
    start(device("ups", c.vendor_id, c.product_id, c.bridge));
    EXPECT_EQ(exchange_function, c.expected);
    EXPECT_EQ(current_device.vendor_id, c.vendor_id);
    char ids[2][32];
    snprintf(ids[0], sizeof ids[0], "ups.vendorid=%04x", c.vendor_id);
    snprintf(ids[1], sizeof ids[1], "ups.productid=%04x", c.product_id);
    // Exactly these two values are published, in this order and as four lower-case hex digits, so
    // 0x0001 appears as 0001.
    EXPECT_THAT(published, ElementsAre(ids[0], ids[1]));
    EXPECT_STREQ(current_device.serial, "S-ups");
    int n = exchange("Q1\r");
    ASSERT_GT(n, 0);
    EXPECT_EQ(reply[0], '(');
    EXPECT_STREQ(reply + 1, STATUS_LINE + 1);
    EXPECT_THAT(sim->journal("command"), ElementsAre("command ups Q1\\r"));
}

INSTANTIATE_TEST_SUITE_P(Table, KnownDevices,
                         testing::Values(KnownCase{0x05b8, 0x0000, "cypress", exchange_cypress},
                                         KnownCase{0x0001, 0x0000, "krauler", exchange_krauler},
                                         KnownCase{0xffff, 0x0000, "krauler", exchange_krauler},
                                         KnownCase{0x0665, 0x5161, "cypress", exchange_cypress},
                                         KnownCase{0x06da, 0x0002, "cypress", exchange_cypress},
                                         KnownCase{0x06da, 0x0003, "ippon", exchange_ippon},
                                         KnownCase{0x06da, 0x0004, "cypress", exchange_cypress},
                                         KnownCase{0x06da, 0x0005, "cypress", exchange_cypress},
                                         KnownCase{0x06da, 0x0201, "cypress", exchange_cypress},
                                         KnownCase{0x06da, 0x0601, "phoenix", exchange_phoenix},
                                         KnownCase{0x0f03, 0x0001, "cypress", exchange_cypress},
                                         KnownCase{0x14f0, 0x00c9, "phoenix", exchange_phoenix}),
                         [](const testing::TestParamInfo<KnownCase> &info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // colon and space of PrintTo cannot be used here. An example is
                             // 0665_5161_cypress.
                             char buf[32];
                             snprintf(buf, sizeof buf, "%04x_%04x_%s", info.param.vendor_id,
                                      info.param.product_id, info.param.bridge);
                             return std::string(buf);
                         });

const char NO_DEVICE_TEXT[] =
    "No supported devices found. Please check your device availability with 'lsusb'\n"
    "and make sure you have an up-to-date version of TAVO. If this does not help,\n"
    "try running the driver with at least 'subdriver', 'vendorid' and 'productid'\n"
    "options specified. Please refer to the man page for details about these options\n"
    "(man 8 torvi).\n";

TEST_F(Transport, UnlistedProductOfAListedVendorIsNotTaken)
{
    // EXPECT_EXIT runs the statement in a child process, so the exit ends only the child and the
    // text is matched against its standard error.
    EXPECT_EXIT(start(device("ups", 0x06da, 0x0099, "cypress")), testing::ExitedWithCode(1),
                HasSubstr(NO_DEVICE_TEXT));
}

TEST_F(Transport, NoDeviceAtAll)
{
    EXPECT_EXIT(start(""), testing::ExitedWithCode(1), HasSubstr(NO_DEVICE_TEXT));
}

TEST_F(Transport, UnknownDeviceIsSkippedForAKnownOne)
{
    // The unknown device sits on the first bus listed, so the search must go on past it to reach
    // the known one.
    start("buses 001 002\n" + device("odd", 0x1234, 0x0001, "cypress", "bus 001\n") +
          device("ups", 0x0665, 0x5161, "cypress", "bus 002\n"));
    EXPECT_STREQ(current_device.bus, "002");
    EXPECT_EQ(exchange_function, exchange_cypress);
}

TEST_F(Transport, SubdriverGivenInAnyCaseTakesAnyDevicePassingThePatterns)
{
    // The subdriver name and the hex digits of the product pattern both differ in case from what
    // they must match. The first device is a listed one, yet it is passed over because its vendor
    // ID does not fit the pattern.
    var_set("subdriver", "KrAuLeR");
    var_set("vendorid", "1234");
    var_set("productid", "ABCD");
    start(device("other", 0x0665, 0x5161, "cypress") + device("ups", 0x1234, 0xabcd, "krauler"));
    EXPECT_EQ(exchange_function, exchange_krauler);
    EXPECT_EQ(current_device.vendor_id, 0x1234);
    EXPECT_GT(exchange("Q1\r"), 0);
    EXPECT_EQ(reply[0], '(');
}

TEST_F(Transport, SubdriverSelectionFailures)
{
    // Only the simulation is made here, because each driver_init_device call below must exit.
    // Those calls run in child processes, so the variables set in this process carry on from one
    // check to the next.
    sim = std::make_unique<UsbSim>(device("ups", 0x0665, 0x5161, "cypress"));
    var_set("subdriver", "cypress");
    const char *const mandatory =
        "When specifying a subdriver, 'vendorid' and 'productid' are mandatory.";
    var_set("vendorid", "0665");
    EXPECT_EXIT(driver_init_device(), testing::ExitedWithCode(1), HasSubstr(mandatory));
    // A null value unsets the variable, so this time the product ID is given and the vendor ID is
    // the one missing.
    var_set("vendorid", nullptr);
    var_set("productid", "5161");
    EXPECT_EXIT(driver_init_device(), testing::ExitedWithCode(1), HasSubstr(mandatory));
    // With both IDs present the check for mandatory variables passes, and the unknown subdriver
    // name is what stops the start.
    var_set("vendorid", "0665");
    var_set("subdriver", "serial");
    EXPECT_EXIT(driver_init_device(), testing::ExitedWithCode(1),
                HasSubstr("Subdriver \"serial\" not found!"));
}

TEST_F(Transport, PatternThatDoesNotCompile)
{
    sim = std::make_unique<UsbSim>(device("ups", 0x0665, 0x5161, "cypress"));
    // The opened group is not closed, so the pattern is invalid as an extended regular expression.
    var_set("serial", "S-(");
    EXPECT_EXIT(driver_init_device(), testing::ExitedWithCode(1),
                HasSubstr("invalid regular expression: S-("));
}

TEST_F(Transport, CypressSendsQ1AsOneZeroPaddedTransferAndReadsUntilCR)
{
    start(device("ups", 0x0665, 0x5161, "cypress"));
    // Drops the journal lines written while the device was opened, so the counts below cover this
    // exchange alone.
    sim->mark();
    ASSERT_EQ(48, exchange("Q1\r"));
    EXPECT_STREQ(reply, STATUS_LINE);
    auto control = sim->journal("control");
    ASSERT_EQ(control.size(), 1u);
    EXPECT_THAT(control[0], HasSubstr("type=0x21 request=0x09 value=0x0200 index=0 size=8 "
                                      "timeout=5000 rc=8"));
    // The three command bytes Q, 1 and CR, followed by five zeros that fill the 8-byte transfer.
    EXPECT_EQ(journal_data(control[0]), "51 31 0d 00 00 00 00 00");
    auto reads = sim->journal("interrupt");
    ASSERT_EQ(reads.size(), 6u); // 48 bytes in 8-byte reads, the last one holds the CR
    for (auto &r : reads) {
        EXPECT_THAT(r, HasSubstr("ep=0x81 size=8 timeout=1000 rc=8"));
    }
}

TEST_F(Transport, LongCommandGoesOutInSeveralTransfers)
{
    start(device("ups", 0x0665, 0x5161, "cypress", "command_reply ACK\\r\n"));
    sim->mark();
    // The command has nine bytes with its CR: eight fill the first transfer and the CR travels
    // alone in the second, padded with seven zeros. The simulated UPS still sees one command, as
    // its journal line shows.
    EXPECT_EQ(4, exchange("S.5R0003\r"));
    EXPECT_STREQ(reply, "ACK\r");
    auto control = sim->journal("control");
    ASSERT_EQ(control.size(), 2u);
    EXPECT_EQ(journal_data(control[0]), "53 2e 35 52 30 30 30 33");
    EXPECT_EQ(journal_data(control[1]), "0d 00 00 00 00 00 00 00");
    EXPECT_THAT(sim->journal("command"), ElementsAre("command ups S.5R0003\\r"));
}

// A command that fits the bridge's 512-byte (ippon: 64-byte) scratch buffer
// goes out whole in 8-byte pieces; a longer one is cut to fit.
TEST_F(Transport, CommandLengthsAgainstTheScratchBuffer)
{
    // Transfers are the bytes sent divided by 8, rounded up: 511 bytes need 64 and 63 bytes need
    // 8. The longer commands are cut to the buffer, so 600 and 100 bytes need no more transfers
    // than those.
    const struct {
        const char *bridge;
        int vendor_id, product_id;
        size_t length; // including the CR
        size_t transfers;
        bool whole;
    } cases[] = {
        {"cypress", 0x0665, 0x5161, 511, 64, true},
        {"cypress", 0x0665, 0x5161, 600, 64, false},
        {"ippon", 0x06da, 0x0003, 63, 8, true},
        {"ippon", 0x06da, 0x0003, 100, 8, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.bridge) + " " + std::to_string(c.length));
        // Closes the device of the previous row, since all rows share one fixture and start()
        // replaces the simulation.
        driver_cleanup();
        start(device("ups", c.vendor_id, c.product_id, c.bridge));
        sim->mark();
        std::string command(c.length - 1, 'X');
        command += '\r';
        EXPECT_EQ(-ETIMEDOUT, exchange(command.c_str())); // the UPS knows no such command
        EXPECT_EQ(sim->journal("control").size(), c.transfers);
        if (c.whole) {
            EXPECT_THAT(sim->journal("command"),
                        ElementsAre("command ups " + command.substr(0, c.length - 1) + "\\r"));
        } else {
            // Cutting the command took its CR away, so the UPS never sees the end of a command and
            // records none.
            EXPECT_TRUE(sim->journal("command").empty());
        }
    }
}

// With nothing to send the bridge is still read.
TEST_F(Transport, EmptyCommandStillReadsTheReply)
{
    start(device("ups", 0x0665, 0x5161, "cypress", "queue (OLD\\r\n"));
    sim->mark();
    // The queued line is five bytes long with its CR and arrives although no control transfer
    // asked for it.
    EXPECT_EQ(5, exchange(""));
    EXPECT_STREQ(reply, "(OLD\r");
    EXPECT_TRUE(sim->journal("control").empty());
}

TEST_F(Transport, ReadingStopsAtTheFirstReadHoldingCR)
{
    start(
        device("ups", 0x0665, 0x5161, "cypress", "reply F #230.0 004 12.00 50.0\\rNEXT LINE\\r\n"));
    sim->mark();
    // 21 characters and CR in three reads; the third also carries "NE".
    EXPECT_EQ(24, exchange("F\r"));
    // The result counts all bytes received, not just those up to the CR, so a caller has to find
    // the end of the line itself.
    EXPECT_STREQ(reply, "#230.0 004 12.00 50.0\rNE");
    EXPECT_EQ(sim->journal("interrupt").size(), 3u);
}

TEST_F(Transport, OverlongReplyIsCutAndStaysTerminated)
{
    start(device("ups", 0x0665, 0x5161, "cypress", "fault reply overlong\n"));
    // 63 reads of 8 bytes give 504. One more read would fill all 512 bytes and leave no room for
    // the terminator.
    EXPECT_EQ(504, exchange("Q1\r"));
    EXPECT_EQ(strlen(reply), 504u);
    // exchange() had put 0x55 here, so the zero shows that the buffer was cleared beyond the bytes
    // received.
    EXPECT_EQ(reply[511], '\0');
}

TEST_F(Transport, ReplyWithoutCRFailsWhenTheBridgeRunsDry)
{
    start(device("ups", 0x0665, 0x5161, "cypress", "fault reply nocr\n"));
    // The lines for sending and reading appear only at a raised debug level. The bytes that did
    // arrive do not count: the result is the error of the read that found nothing more.
    tavo_debug_level = 3;
    testing::internal::CaptureStderr();
    EXPECT_EQ(-ETIMEDOUT, exchange("Q1\r"));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_THAT(log, HasSubstr("send: Q1\n"));
    EXPECT_THAT(log,
                HasSubstr("read: error reading from interrupt endpoint: Connection timed out"));
    EXPECT_NE(usb_handle, nullptr); // -ETIMEDOUT leaves the handle open
}

TEST_F(Transport, ShortAndGarbledRepliesArePassedOn)
{
    // The faults take effect one after the other: the first reply is cut short, and the second
    // fault lets one reply pass before it garbles the next.
    start(device("ups", 0x0665, 0x5161, "cypress",
                 "fault reply short\nfault reply garbled after 1\n"));
    // Half a status line has no CR: the reads run dry.
    EXPECT_EQ(-ETIMEDOUT, exchange("Q1\r"));
    // The garbled reply still has its full length and CR, so the exchange succeeds. Judging the
    // content is left to the caller.
    EXPECT_EQ(48, exchange("Q1\r"));
    EXPECT_NE(reply[0], '(');
}

TEST_F(Transport, ModelWithoutTheQueryGivesNoAnswer)
{
    start(device("ups", 0x0665, 0x5161, "cypress", "protocols mustek\n"));
    // A query the model does not know looks the same as a lost reply. The handle stays open after
    // it, so QS can follow without a new start.
    EXPECT_EQ(-ETIMEDOUT, exchange("Q1\r"));
    EXPECT_EQ(48, exchange("QS\r"));
}

TEST_F(Transport, ReplyMayShareTheCommandsBuffer)
{
    const struct {
        const char *bridge;
        int vendor_id, product_id;
    } bridges[] = {{"cypress", 0x0665, 0x5161},
                   {"phoenix", 0x06da, 0x0601},
                   {"ippon", 0x06da, 0x0003},
                   {"krauler", 0x0001, 0x0000}};
    for (const auto &b : bridges) {
        SCOPED_TRACE(b.bridge);
        driver_cleanup();
        start(device("ups", b.vendor_id, b.product_id, b.bridge, "command_reply ACK\\r\n"));
        char buf[512] = "Q1\r";
        // Command and reply are the same array, so each bridge must be done with the command, or
        // have its own copy, before it clears or fills the reply.
        EXPECT_EQ(48, q1_exchange(buf, buf, sizeof buf));
        EXPECT_STREQ(buf + 1, STATUS_LINE + 1);
        strcpy(buf, "S.5R0003\r");
        int n = q1_exchange(buf, buf, sizeof buf);
        if (strcmp(b.bridge, "krauler") == 0) {
            // Not a krauler query: the command comes back.
            EXPECT_EQ(9, n);
            EXPECT_STREQ(buf, "S.5R0003\r");
        } else {
            EXPECT_EQ(4, n);
            EXPECT_STREQ(buf, "ACK\r");
            // The journal was not marked in this test, so it also holds the Q1 command; the last
            // entry is the one of interest.
            EXPECT_EQ(sim->journal("command").back(), "command ups S.5R0003\\r");
        }
    }
}

TEST_F(Transport, IpponUsesValue2AndOneRead)
{
    start(device("ups", 0x06da, 0x0003, "ippon"));
    sim->mark();
    EXPECT_EQ(48, exchange("Q1\r"));
    EXPECT_STREQ(reply, STATUS_LINE);
    auto control = sim->journal("control");
    ASSERT_EQ(control.size(), 1u);
    EXPECT_THAT(control[0], HasSubstr("type=0x21 request=0x09 value=0x0002 index=0 size=8 "
                                      "timeout=1000 rc=8"));
    // A single 64-byte read brings the whole 48-byte line, where cypress needs six reads of 8
    // bytes.
    EXPECT_THAT(sim->journal("interrupt"),
                ElementsAre(HasSubstr("ep=0x81 size=64 timeout=1000 rc=48")));

    // A short reply buffer bounds the copy; the result is the read's size.
    char small[10];
    // Nine characters and the terminator fill the ten bytes, yet the result is 48. It can
    // therefore exceed the buffer size and must not be used as an index into the buffer.
    EXPECT_EQ(48, q1_exchange("Q1\r", small, sizeof small));
    EXPECT_STREQ(small, "(230.0 23");

    tavo_debug_level = 3;
    testing::internal::CaptureStderr();
    EXPECT_EQ(-ETIMEDOUT, exchange("X\r"));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("read: Connection timed out"));
}

TEST_F(Transport, PhoenixFlushesWhatWasLeftBeforeSending)
{
    // The left-over line has 21 bytes, so the flush reads it in three pieces and ends at the
    // timeout of the next read. Only then is Q1 sent, and the reply holds nothing of the old line.
    start(device("ups", 0x06da, 0x0601, "phoenix", "queue (OLD REPLY LEFT OVER\\r\n"));
    sim->mark();
    tavo_debug_level = 4;
    testing::internal::CaptureStderr();
    EXPECT_EQ(48, exchange("Q1\r"));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_STREQ(reply, STATUS_LINE);
    EXPECT_THAT(log, HasSubstr("dump: (8 bytes) => 28 4f 4c 44 20 52 45 50"));
    EXPECT_THAT(log, HasSubstr("flush: error reading from interrupt endpoint: Connection timed "
                               "out"));
    auto control = sim->journal("control");
    ASSERT_EQ(control.size(), 1u);
    EXPECT_THAT(control[0], HasSubstr("value=0x0200 index=0 size=8 timeout=1000"));

    // A stalled endpoint ends the flush after clearing it; the command works.
    sim->control("device ups\nfault interrupt EPIPE\n");
    sim->mark();
    EXPECT_EQ(48, exchange("Q1\r"));
    EXPECT_THAT(sim->journal("clear_halt"), ElementsAre("clear_halt ups ep=0x81 rc=0"));

    // The flush gives up after 8 reads; what is left comes before the answer.
    sim->control("queue " + std::string(80, 'z') + "\n");
    sim->mark();
    // Eight flush reads take 64 of the 80 queued characters. The 16 left over plus the 48 of the
    // answer make 64.
    EXPECT_EQ(64, exchange("Q1\r"));
    EXPECT_EQ(std::string(reply), std::string(16, 'z') + STATUS_LINE);
    auto wire = sim->journal();
    auto first_control = std::find_if(wire.begin(), wire.end(), [](const std::string &line) {
        return line.rfind("control ", 0) == 0;
    });
    // Only reads ahead of the first control transfer belong to the flush; the later ones fetch the
    // reply.
    EXPECT_EQ(
        std::count_if(wire.begin(), first_control,
                      [](const std::string &line) { return line.rfind("interrupt ", 0) == 0; }),
        8);
}

TEST_F(Transport, CypressWithoutFlushReadsTheLeftOver)
{
    start(device("ups", 0x0665, 0x5161, "cypress", "queue (OLD\\r\n"));
    // The first read brings the old line and the start of the new one.
    EXPECT_EQ(8, exchange("Q1\r"));
    EXPECT_STREQ(reply, "(OLD\r(23");
}

// One krauler query: the string descriptor index it must read and the character expected at the
// start of the reply. That character replaces the first one of the descriptor, so the X in
// "X230.0" becomes an opening parenthesis.
struct KraulerRow {
    const char *command;
    int index;
    char start;
};

TEST_F(Transport, KraulerAnswersFromStringDescriptors)
{
    start(device("ups", 0x0001, 0x0000, "krauler",
                 "string 3 X230.0 230.0 230.0 015 50.0 13.60 25.0 00001001\\r\n"
                 "string 13 X230.0 004 12.00 50.0\\r\nstring 12 XMEGATEC\n"
                 "string 4 OK\nstring 5 OK\nstring 7 OK\nstring 11 OK\n"));
    // For the last five rows the descriptor is "OK" and the start is CR, so the reply is CR
    // followed by K. C and CT read the same descriptor.
    const KraulerRow rows[] = {{"Q1\r", 3, '('},  {"F\r", 13, '#'},  {"I\r", 12, '#'},
                               {"T\r", 4, '\r'},  {"TL\r", 5, '\r'}, {"Q\r", 7, '\r'},
                               {"C\r", 11, '\r'}, {"CT\r", 11, '\r'}};
    for (const KraulerRow &row : rows) {
        SCOPED_TRACE(row.command);
        sim->mark();
        int n = exchange(row.command);
        ASSERT_GT(n, 0);
        EXPECT_EQ(reply[0], row.start);
        // The result counts the characters without the terminator.
        EXPECT_EQ((int)strlen(reply), n);
        auto reads = sim->journal("string");
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(journal_field(reads[0], "index"), std::to_string(row.index));
        EXPECT_THAT(reads[0], HasSubstr(" simple "));
        // This bridge sends no command bytes; asking for the descriptor is itself the query.
        EXPECT_TRUE(sim->journal("control").empty());
    }
    EXPECT_EQ(exchange("Q1\r"), 48);
    EXPECT_STREQ(reply, STATUS_LINE);
}

TEST_F(Transport, KraulerEchoesACommandNotInItsTable)
{
    start(device("ups", 0xffff, 0x0000, "krauler"));
    sim->mark();
    // The command is copied back with its length of nine, and no descriptor is read. A positive
    // result is thus no proof that the UPS answered.
    EXPECT_EQ(9, exchange("S.5R0003\r"));
    EXPECT_STREQ(reply, "S.5R0003\r");
    EXPECT_TRUE(sim->journal("string").empty());
    // The lookup is case-sensitive and exact.
    EXPECT_EQ(3, exchange("q1\r"));
    EXPECT_EQ(2, exchange("Q1"));
}

TEST_F(Transport, KraulerNoAckTenTimesGivesNothing)
{
    start(device("ups", 0x0001, 0x0000, "krauler"));
    // There are ten attempts in all. Ten refusals use them up and give 0, which is no error code;
    // with nine, the tenth attempt brings the answer.
    sim->control("device ups\nfault string noack count 10\n");
    sim->mark();
    EXPECT_EQ(0, exchange("Q1\r"));
    EXPECT_EQ(sim->journal("string").size(), 10u);

    sim->control("device ups\nfault string noack count 9\n");
    sim->mark();
    EXPECT_EQ(48, exchange("Q1\r"));
    EXPECT_EQ(sim->journal("string").size(), 10u);

    // An empty descriptor is no answer; an error ends the attempts.
    sim->control("string 7\n");
    EXPECT_EQ(0, exchange("Q\r"));
    sim->control("fault string EIO\n");
    sim->mark();
    EXPECT_EQ(-EIO, exchange("Q1\r"));
    EXPECT_EQ(sim->journal("string").size(), 1u);
}

TEST_F(Transport, KraulerLanguageIdWorkaround)
{
    var_set("langid_fix", "0x409");
    tavo_debug_level = 2;
    testing::internal::CaptureStderr();
    // The string literal is split before B because a hex escape takes in all hex digits that
    // follow, and B would be read as part of it. The three escaped bytes are the UTF-8 form of one
    // character, U+20AC.
    start(device("ups", 0x0001, 0x0000, "krauler",
                 "string 3 AB\nstring 13 A\xe2\x82\xac"
                 "B\n"));
    std::string log = testing::internal::GetCapturedStderr();
    tavo_debug_level = 0;
    EXPECT_EQ(language_id, 0x409);
    EXPECT_THAT(log, HasSubstr("language ID workaround enabled (using '0x409')"));
    EXPECT_THAT(log, HasSubstr("First supported language ID: 0x409 (please report to the TAVO "
                               "maintainer!)"));

    sim->mark();
    EXPECT_EQ(2, exchange("Q1\r"));
    EXPECT_STREQ(reply, "(B");
    auto reads = sim->journal("string");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_THAT(reads[0], HasSubstr("index=3 langid=0x0409"));
    // The raw descriptor: its length 6, the string descriptor type 3, then A and B as two-byte
    // characters, low byte first. A gives way to the opening parenthesis, which leaves "(B".
    EXPECT_EQ(journal_data(reads[0]), "06 03 41 00 42 00");

    // A character with a non-zero high byte becomes '?'.
    EXPECT_EQ(3, exchange("F\r"));
    EXPECT_STREQ(reply, "#?B");

    // A descriptor whose length byte disagrees with what came is read again.
    sim->control("device ups\nfault string truncated\n");
    sim->mark();
    EXPECT_EQ(2, exchange("Q1\r"));
    EXPECT_EQ(sim->journal("string").size(), 2u);
}

// A raw descriptor that holds no character leaves an empty, terminated
// reply: there is no first character to replace.
TEST_F(Transport, KraulerEmptyRawDescriptorIsNoAnswer)
{
    var_set("langid_fix", "0x409");
    start(device("ups", 0x0001, 0x0000, "krauler", "string 3\n"));
    sim->mark();
    EXPECT_EQ(0, exchange("Q1\r"));
    EXPECT_STREQ(reply, "");
    // Length 2 and type 3 are the whole descriptor: a header with no characters behind it.
    EXPECT_EQ(journal_data(sim->journal("string").at(0)), "02 03");
}

TEST_F(Transport, LanguageIdThatCannotBeRead)
{
    for (const char *value : {"4", "0xZZ", ""}) {
        SCOPED_TRACE(value);
        driver_cleanup();
        var_set("langid_fix", value);
        testing::internal::CaptureStderr();
        // A value that is not accepted does not stop the driver. It logs the error and starts with
        // language_id at -1, that is, without the workaround.
        start(device("ups", 0x0001, 0x0000, "krauler"));
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
                    HasSubstr("Error enabling language ID workaround"));
        EXPECT_EQ(language_id, -1);
    }
}

// One fault and what q1_exchange does about it. A null message or journal means that nothing is
// checked there, not that nothing appears.
struct Recovery {
    const char *fault;
    int rc;
    bool stays_open;
    const char *message; // at debug level 1
    const char *journal; // recovery call expected in the journal
};

TEST_F(Transport, RecoveryTable)
{
    // A stall is first cleared at the endpoint, which keeps the handle open. If clearing fails, or
    // on ETIME, the device is reset, and the handle is closed even when the reset works. The
    // caller gets the error of the transfer and not that of the recovery: with "fault reset EIO"
    // the result is still -ETIME.
    const Recovery table[] = {
        {"fault control EPIPE", -EPIPE, true, "Stall condition cleared",
         "clear_halt ups ep=0x81 rc=0"},
        {"fault control EPIPE\nfault clear_halt EIO", -EPIPE, false, "Device reset handled",
         "reset ups rc=0"},
        {"fault control ETIME", -ETIME, false, "Device reset handled", "reset ups rc=0"},
        {"fault control ETIME\nfault reset EIO", -ETIME, false, nullptr, "reset ups rc=-5"},
        {"fault control ENODEV", -ENODEV, false, nullptr, nullptr},
        {"fault interrupt EACCES", -EACCES, false, nullptr, nullptr},
        {"fault control ENXIO", -ENXIO, false, nullptr, nullptr},
        {"fault interrupt EIO", -EIO, false, nullptr, nullptr},
        {"fault control ENOENT", -ENOENT, false, nullptr, nullptr},
        {"fault interrupt ETIMEDOUT", -ETIMEDOUT, true, nullptr, nullptr},
        {"fault control EOVERFLOW", -EOVERFLOW, true, nullptr, nullptr},
    };
    start(device("ups", 0x0665, 0x5161, "cypress"));
    tavo_debug_level = 1;
    for (const Recovery &r : table) {
        SCOPED_TRACE(r.fault);
        sim->control(std::string("device ups\n") + r.fault + "\n");
        sim->mark();
        testing::internal::CaptureStderr();
        EXPECT_EQ(r.rc, exchange("Q1\r"));
        std::string log = testing::internal::GetCapturedStderr();
        if (r.message != nullptr) {
            EXPECT_THAT(log, HasSubstr(r.message));
        }
        if (r.journal != nullptr) {
            EXPECT_THAT(sim->journal(), testing::Contains(r.journal));
        }
        // The handle and the journal must agree: a kept handle means no close call, a dropped one
        // exactly one.
        EXPECT_EQ(usb_handle != nullptr, r.stays_open);
        EXPECT_EQ(sim->journal("close").size(), r.stays_open ? 0u : 1u);

        // The next call reopens the same device when needed and works.
        sim->mark();
        EXPECT_EQ(48, exchange("Q1\r"));
        EXPECT_EQ(sim->journal("open").size(), r.stays_open ? 0u : 1u);
        // Keeps a fault of this row from reaching the next one.
        sim->control("clear_faults\n");
    }
}

TEST_F(Transport, FatalExchangeCodes)
{
    start(device("ups", 0x0665, 0x5161, "cypress"));
    sim->control("device ups\nfault control EBUSY\n");
    // The exchange runs in a child process, so the device stays open here and this process has not
    // used up the fault.
    EXPECT_EXIT(exchange("Q1\r"), testing::ExitedWithCode(1),
                HasSubstr("Got disconnected by another driver: Device or resource busy"));
    // The control file is only appended to, and the next child still finds the EBUSY line in it.
    // Clearing the faults first lets the EPERM fault be the one that counts.
    sim->control("clear_faults\nfault interrupt EPERM\n");
    EXPECT_EXIT(exchange("Q1\r"), testing::ExitedWithCode(1),
                HasSubstr("Permissions problem: Operation not permitted"));
}

TEST_F(Transport, UnpluggedDeviceIsReopenedOnAnotherBus)
{
    start("buses 001 002 003\n" + device("ups", 0x0665, 0x5161, "cypress", "bus 001\n"));
    EXPECT_EQ(48, exchange("Q1\r"));
    sim->control("device ups\nunplug\n");
    // The first exchange after the unplugging meets the error itself and closes the handle. Later
    // ones fail already at reopening, which is why they give -1 instead of -ENODEV.
    EXPECT_EQ(-ENODEV, exchange("Q1\r"));
    EXPECT_EQ(usb_handle, nullptr);
    // Gone: every poll fails with -1 and sends nothing.
    sim->mark();
    EXPECT_EQ(-1, exchange("Q1\r"));
    EXPECT_EQ(-1, exchange("Q1\r"));
    EXPECT_TRUE(sim->journal("control").empty());

    // A different UPS with the same IDs is not taken.
    sim->control(device("intruder", 0x0665, 0x5161, "cypress", "bus 002\n"));
    EXPECT_EQ(-1, exchange("Q1\r"));

    // The intruder's block made it the device that control lines refer to, so the UPS has to be
    // named again. The intruder stays plugged in on bus 002.
    sim->control("device ups\nplug 003\n");
    sim->mark();
    EXPECT_EQ(48, exchange("Q1\r"));
    // Reopening must refresh the stored bus while the device is still recognised by its serial.
    EXPECT_STREQ(current_device.bus, "003");
    EXPECT_STREQ(current_device.serial, "S-ups");
    EXPECT_THAT(sim->journal("open"), testing::Contains(HasSubstr("open ups 003/")));
    EXPECT_THAT(sim->journal("command"), ElementsAre("command ups Q1\\r"));
}

TEST_F(Transport, FaultWindowInTime)
{
    start(device("ups", 0x0665, 0x5161, "cypress"));
    // Given with a time span, the fault hits repeated exchanges instead of a single one.
    sim->control("device ups\nfault interrupt ETIMEDOUT ms 60000\n");
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(-ETIMEDOUT, exchange("Q1\r"));
    }
    sim->control("fault interrupt ETIMEDOUT ms 0\nclear_faults\n");
    EXPECT_EQ(48, exchange("Q1\r"));
}

TEST_F(Transport, BeeperBitToggledByQ)
{
    start(device("ups", 0x0665, 0x5161, "cypress"));
    // Without a command_reply the UPS answers control commands with nothing.
    EXPECT_EQ(-ETIMEDOUT, exchange("Q\r"));
    EXPECT_EQ(48, exchange("Q1\r"));
    EXPECT_STREQ(reply, "(230.0 230.0 230.0 015 50.0 13.60 25.0 00001000\r");
    sim->control("device ups\ninput.voltage 198.5\nbattery.voltage 12.05\nbits 10000000\n");
    EXPECT_EQ(48, exchange("Q1\r"));
    EXPECT_STREQ(reply, "(198.5 230.0 230.0 015 50.0 12.05 25.0 10000000\r");
}

// Before the device was opened there is nothing to talk to, and a reply
// buffer without room is refused before anything goes out.
TEST_F(Transport, ExchangeBeforeStartOrWithoutRoom)
{
    char buf[8];
    // No device has been opened yet, so the result is -ENODEV. A device that was opened and then
    // lost gives -1 instead.
    EXPECT_EQ(-ENODEV, q1_exchange("Q1\r", buf, sizeof buf));
    start(device("ups", 0x0665, 0x5161, "cypress"));
    sim->mark();
    // Even a terminator would not fit. The refusal is not treated as a USB error, so the handle
    // stays open.
    EXPECT_EQ(-EINVAL, q1_exchange("Q1\r", buf, 0));
    EXPECT_TRUE(sim->journal("control").empty());
    EXPECT_NE(usb_handle, nullptr);
}

TEST_F(Transport, CleanupClosesAndForgets)
{
    start(device("ups", 0x0665, 0x5161, "cypress"));
    driver_cleanup();
    EXPECT_EQ(usb_handle, nullptr);
    EXPECT_EQ(current_device.vendor, nullptr);
    EXPECT_THAT(sim->journal("close"), ElementsAre("close ups"));
    // Cleanup also forgot which device was in use, so the exchange has nothing to reopen and fails
    // with -ENODEV, although the UPS is still plugged in.
    EXPECT_EQ(-ENODEV, exchange("Q1\r"));
}

} // namespace
