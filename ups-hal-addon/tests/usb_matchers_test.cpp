// Exact and regular-expression matchers.
#include <gtest/gtest.h>
#include <regex.h>
#include <stdlib.h>
#include <string.h>

#include "usb/matchers.h"

namespace
{

// Gives a heap copy that usb_device_info_clear can free, and keeps null as null because strdup
// does not accept it.
char *dup(const char *text)
{
    return text ? strdup(text) : nullptr;
}

// A device description that owns copies of its texts and frees them in its destructor. Build it in
// place, as the braced case tables do: a copied Device would hold the same pointers and free them
// a second time.
struct Device {
    usb_device_info info{};
    Device(uint16_t vendor_id, uint16_t product_id, const char *vendor, const char *product,
           const char *serial, const char *bus)
    {
        info.vendor_id = vendor_id;
        info.product_id = product_id;
        info.vendor = dup(vendor);
        info.product = dup(product);
        info.serial = dup(serial);
        info.bus = dup(bus);
    }
    ~Device() { usb_device_info_clear(&info); }
};

// One row of the matcher table: the patterns, the device they are tried on, and the expected
// result, 1 for a match and 0 for none.
struct PatternCase {
    const char *what;
    // Slots not given in a row are null and accept anything.
    const char *patterns[USB_PATTERN_COUNT];
    uint16_t vendor_id, product_id;
    const char *vendor, *product, *serial, *bus;
    int expected;
};

// IDs are matched as four hexadecimal digits, and a pattern must cover the whole text, so "51"
// does not match 5161. Surrounding white space is removed first, so " ABC123\n" matches "abc123"
// with case ignored. An absent text counts as empty: it matches "^$" but not ".+". When several
// patterns are given all must match, so the serial "x42" alone fails the last row.
const PatternCase pattern_cases[] = {
    {"no patterns accept all", {}, 0x1234, 0xabcd, nullptr, nullptr, nullptr, "001", 1},
    {"vendor ID 0665 exactly", {"0665"}, 0x0665, 0x5161, "MEC", "UPS", "1", "001", 1},
    {"vendor ID 0665 rejects 1665", {"0665"}, 0x1665, 0x5161, "MEC", "UPS", "1", "001", 0},
    {"vendor ID 0665 rejects 0666", {"0665"}, 0x0666, 0x5161, "MEC", "UPS", "1", "001", 0},
    {"06DA ignores case", {"06DA"}, 0x06da, 0x0003, nullptr, nullptr, nullptr, "001", 1},
    {"product ID must cover all four digits",
     {nullptr, "51"},
     0x0665,
     0x5161,
     "MEC",
     "UPS",
     "1",
     "001",
     0},
    {"serial trimmed of space and LF",
     {nullptr, nullptr, nullptr, nullptr, "abc123"},
     0x0665,
     0x5161,
     "MEC",
     "UPS",
     " ABC123\n",
     "001",
     1},
    {"vendor trimmed of tab", {nullptr, nullptr, "MEC"}, 1, 1, "\tmec \t", "UPS", "1", "001", 1},
    {"absent product against ^$",
     {nullptr, nullptr, nullptr, "^$"},
     1,
     1,
     "MEC",
     nullptr,
     nullptr,
     "001",
     1},
    {"absent product against .+",
     {nullptr, nullptr, nullptr, ".+"},
     1,
     1,
     "MEC",
     nullptr,
     nullptr,
     "001",
     0},
    {"bus pattern",
     {nullptr, nullptr, nullptr, nullptr, nullptr, "00[12]"},
     1,
     1,
     nullptr,
     nullptr,
     nullptr,
     "002",
     1},
    {"bus pattern rejects",
     {nullptr, nullptr, nullptr, nullptr, nullptr, "00[12]"},
     1,
     1,
     nullptr,
     nullptr,
     nullptr,
     "003",
     0},
    {"all six given",
     {"0665", "5161", "M.C", "UPS", "[0-9]+", "001"},
     0x0665,
     0x5161,
     "MEC",
     "ups",
     "42",
     "001",
     1},
    {"first failing slot decides",
     {"0665", "5161", "M.C", "UPS", "[0-9]+", "001"},
     0x0665,
     0x5161,
     "MEC",
     "ups",
     "x42",
     "001",
     0},
};

TEST(UsbMatchers, RegexMatcherTable)
{
    for (const PatternCase &c : pattern_cases) {
        // Adds the row's description to a failure, which would otherwise show just the shared line
        // in this loop.
        SCOPED_TRACE(c.what);
        Device d(c.vendor_id, c.product_id, c.vendor, c.product, c.serial, c.bus);
        usb_matcher *m = nullptr;
        ASSERT_EQ(0, USBNewRegexMatcher(&m, c.patterns, REG_ICASE | REG_EXTENDED));
        EXPECT_EQ(m->next, nullptr);
        EXPECT_EQ(c.expected, m->match(&d.info, m->data));
        free_regex_matcher(m);
    }
}

TEST(UsbMatchers, PatternThatDoesNotCompileGivesItsPosition)
{
    const char *patterns[USB_PATTERN_COUNT] = {"0665", nullptr, nullptr, "(unclosed"};
    usb_matcher *m = nullptr;
    // The position counts from 1, so the bad pattern at index 3 gives 4. On failure no matcher is
    // handed out, and there is nothing to free.
    EXPECT_EQ(4, USBNewRegexMatcher(&m, patterns, REG_ICASE | REG_EXTENDED));
    EXPECT_EQ(m, nullptr);
    // Both patterns are invalid, and the first one is reported.
    const char *first[USB_PATTERN_COUNT] = {"[", "("};
    EXPECT_EQ(1, USBNewRegexMatcher(&m, first, REG_EXTENDED));
}

TEST(UsbMatchers, MatchPatternNeedsTheWholeTrimmedText)
{
    regex_t re;
    // Compiled without REG_ICASE, and directly rather than through a matcher, so this test frees
    // the expression itself.
    ASSERT_EQ(0, regcomp(&re, "b+", REG_EXTENDED));
    EXPECT_EQ(1, match_pattern(&re, "bbb"));
    EXPECT_EQ(1, match_pattern(&re, " \tbb\n\n"));
    // "b+" does occur in "abb", but that match starts at the second character and so does not
    // cover the whole text.
    EXPECT_EQ(0, match_pattern(&re, "abb"));
    EXPECT_EQ(0, match_pattern(&re, "bba"));
    // A null text is treated as empty, which "b+" cannot match. A null expression in the next
    // check accepts any text.
    EXPECT_EQ(0, match_pattern(&re, nullptr));
    EXPECT_EQ(1, match_pattern(nullptr, "anything"));
    regfree(&re);
}

TEST(UsbMatchers, ExactMatcherRecognisesTheSameDeviceOnly)
{
    Device known(0x0665, 0x5161, "MEC", "Q1 UPS", "X", "001");
    usb_matcher *m = nullptr;
    // The matcher is built from one known device, so that the same device can be recognised again
    // later.
    ASSERT_EQ(0, USBNewExactMatcher(&m, &known.info));
    EXPECT_EQ(m->next, nullptr);

    // The bus is left out of the comparison, since a device may come back on another one. Both IDs
    // and the three texts must be equal, including case, and a text that has gone missing counts
    // as a difference.
    struct {
        const char *what;
        Device device;
        int expected;
    } cases[] = {
        {"same device", {0x0665, 0x5161, "MEC", "Q1 UPS", "X", "001"}, 1},
        {"same device on another bus", {0x0665, 0x5161, "MEC", "Q1 UPS", "X", "007"}, 1},
        {"serial changed", {0x0665, 0x5161, "MEC", "Q1 UPS", "Y", "001"}, 0},
        {"serial absent", {0x0665, 0x5161, "MEC", "Q1 UPS", nullptr, "001"}, 0},
        {"serial differs in case", {0x0665, 0x5161, "MEC", "Q1 UPS", "x", "001"}, 0},
        {"product absent", {0x0665, 0x5161, "MEC", nullptr, "X", "001"}, 0},
        {"vendor changed", {0x0665, 0x5161, "MEC2", "Q1 UPS", "X", "001"}, 0},
        {"product ID changed", {0x0665, 0x5162, "MEC", "Q1 UPS", "X", "001"}, 0},
        {"vendor ID changed", {0x0666, 0x5161, "MEC", "Q1 UPS", "X", "001"}, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.expected, m->match(&c.device.info, m->data));
    }
    // m is used again for the next matcher, so the first one has to be freed here.
    free_exact_matcher(m);

    // Absent texts are copied as absent and match absent texts.
    Device bare(0x0001, 0x0000, nullptr, nullptr, nullptr, "001");
    ASSERT_EQ(0, USBNewExactMatcher(&m, &bare.info));
    EXPECT_EQ(1, m->match(&bare.info, m->data));
    Device named(0x0001, 0x0000, "K", nullptr, nullptr, "001");
    // An absent text matches only an absent one, so a device that now has a vendor text is a
    // different device.
    EXPECT_EQ(0, m->match(&named.info, m->data));
    free_exact_matcher(m);

    // Both release functions accept null, which lets a caller free a matcher that was never made.
    free_exact_matcher(nullptr);
    free_regex_matcher(nullptr);
}

TEST(UsbMatchers, CompareText)
{
    EXPECT_EQ(0, compare_text(nullptr, nullptr));
    // An absent text sorts before any present one, and two absent texts are equal.
    EXPECT_EQ(-1, compare_text(nullptr, "a"));
    EXPECT_EQ(1, compare_text("a", nullptr));
    EXPECT_EQ(0, compare_text("abc", "abc"));
    // Case counts, and upper-case letters sort first. Only the sign is checked, because the size
    // of a strcmp-style result is not fixed.
    EXPECT_LT(compare_text("ABC", "abc"), 0);
}

} // namespace
