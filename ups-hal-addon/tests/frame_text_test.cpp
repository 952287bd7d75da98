/*
 * Checks appending formatted text to a fixed buffer, and trimming or skipping a repeated
 * character, with the limits and null inputs of each.
 */
#include <gtest/gtest.h>

#include <string>

#include "frame/text.h"
#include "frame_runtime_fixture.h"

namespace
{

class frame_text_test : public frame_runtime_test
{
};

TEST_F(frame_text_test, snprintfcat_cuts_and_reports_the_full_length)
{
    char buf[10] = "abc";
    // The result is the length the whole text would have, 3 + 9 = 12, so a caller can detect the
    // cut. Of the 10 bytes, 8 hold characters after a cut, one fewer than would fit beside the
    // terminator.
    EXPECT_EQ(snprintfcat(buf, sizeof buf, "%s", "defghijkl"), 12);
    EXPECT_STREQ(buf, "abcdefgh");

    char fits[16] = "ab";
    EXPECT_EQ(snprintfcat(fits, sizeof fits, "-%d-", 42), 6);
    EXPECT_STREQ(fits, "ab-42-");

    char full[4] = "abc";
    // A full buffer keeps its text, yet the result still counts the three characters that found no
    // room.
    EXPECT_EQ(snprintfcat(full, sizeof full, "xyz"), 6);
    EXPECT_STREQ(full, "abc");
}

TEST_F(frame_text_test, snprintfcat_refuses_unterminated_text)
{
    char buf[4] = {'a', 'b', 'c', 'd'};
    EXPECT_DEATH(snprintfcat(buf, sizeof buf, "x"), "len <= size");
}

TEST_F(frame_text_test, trimming_and_skipping)
{
    struct {
        const char *in;
        char c;
        const char *trimmed;
        const char *skipped;
    } cases[] = {
        {"ab  ", ' ', "ab", "ab  "}, {"   ", ' ', "", ""},         {"  ab", ' ', "  ab", "ab"},
        {"", ' ', "", ""},           {"xxaxx", 'x', "xxa", "axx"}, {"ab\r", '\r', "ab", "ab\r"},
    };
    for (auto &c : cases) {
        std::string copy = c.in;
        // trim_trailing shortens the text in place and returns the same pointer, so it needs a
        // writable copy. skip_leading must leave its input unchanged.
        char *s = copy.data();
        EXPECT_EQ(trim_trailing(s, c.c), s);
        EXPECT_STREQ(s, c.trimmed) << "trim '" << c.in << "'";
        std::string orig = c.in;
        EXPECT_STREQ(skip_leading(orig.c_str(), c.c), c.skipped) << "skip '" << c.in << "'";
        EXPECT_EQ(orig, c.in);
    }
    EXPECT_EQ(trim_trailing(nullptr, ' '), nullptr);
    EXPECT_EQ(skip_leading(nullptr, ' '), nullptr);
}

} // namespace
