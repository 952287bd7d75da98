/*
 * Checks how the driver's settings are registered, read and range-checked. A test stores text with
 * var_set, then q1_check_settings turns it into the globals ondelay and offdelay or ends the
 * process with a message. The variable table and both globals outlive a test, so the fixture
 * rebuilds and resets them each time. Storing a value needs the table to be registered first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/settings.h"
#include "frame/driver_vars.h"

using testing::ExitedWithCode;

namespace
{

class q1_settings_test : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Clearing comes before registering, so the table holds one set of entries whatever ran
        // earlier.
        var_free_all();
        q1_make_var_table();
        ondelay = 3;
        offdelay = 30;
    }
    void TearDown() override { var_free_all(); }
};

TEST_F(q1_settings_test, registers_the_eight_variables_in_order)
{
    struct {
        const char *name;
        int kind;
        const char *desc;
    } expected[] = {
        {"ondelay", VARKIND_VALUE, "Delay before UPS startup (minutes)"},
        {"offdelay", VARKIND_VALUE, "Delay before UPS shutdown (seconds)"},
        {"runtimecal", VARKIND_VALUE, "Parameters used for runtime calculation"},
        {"chargetime", VARKIND_VALUE, "Nominal charge time for UPS battery"},
        {"idleload", VARKIND_VALUE, "Minimum load to be used for runtime calculation"},
        {"norating", VARKIND_FLAG, "Skip reading rating information from UPS"},
        {"novendor", VARKIND_FLAG, "Skip reading vendor information from UPS"},
        {"protocol", VARKIND_VALUE, "Preselect communication protocol (skip autodetection)"},
    };
    // Walks the linked list alongside the expected rows. The null check after the loop shows that
    // there is no ninth entry.
    driver_var *v = driver_vars;
    for (auto &e : expected) {
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v->name, e.name);
        EXPECT_EQ(v->kind, e.kind);
        EXPECT_STREQ(v->desc, e.desc);
        EXPECT_EQ(v->value, nullptr);
        EXPECT_EQ(v->found, 0);
        v = v->next;
    }
    EXPECT_EQ(v, nullptr);
}

TEST_F(q1_settings_test, defaults_without_values)
{
    q1_check_settings();
    EXPECT_EQ(ondelay, 3);
    EXPECT_EQ(offdelay, 30);
}

TEST_F(q1_settings_test, offdelay_is_rounded_down)
{
    // From 60 seconds up the value is cut to whole minutes, so 599 gives 9 * 60 = 540. Below that
    // it is cut to a multiple of 6, so 59 gives 9 * 6 = 54. Text after the digits is ignored:
    // "12abc" gives 12.
    struct {
        const char *given;
        int result;
    } cases[] = {{"59", 54}, {"61", 60}, {"125", 120}, {"600", 600}, {"6", 6},
                 {"30", 30}, {"11", 6},  {"60", 60},   {"599", 540}, {"12abc", 12}};
    for (auto &c : cases) {
        // Puts the default back so that the result of the previous case cannot pass for this one.
        offdelay = 30;
        ASSERT_EQ(var_set("offdelay", c.given), 0);
        q1_check_settings();
        EXPECT_EQ(offdelay, c.result) << "offdelay " << c.given;
    }
}

TEST_F(q1_settings_test, ondelay_range)
{
    // Both ends of the range are accepted, and 17 shows that the start delay is not rounded.
    for (const char *given : {"0", "9999", "17"}) {
        ASSERT_EQ(var_set("ondelay", given), 0);
        q1_check_settings();
        EXPECT_EQ(ondelay, atoi(given));
    }
}

TEST_F(q1_settings_test, out_of_range_is_fatal)
{
    // The two large numbers are 2^32 and 2^32 + 30. Cut to 32 bits they would become 0 and 30,
    // both valid, but they are held at 2147483647 and refused.
    struct {
        const char *name, *given, *message;
    } cases[] = {
        {"offdelay", "5", "^Shutdown delay '5' out of range \\[6\\.\\.600\\]\n$"},
        {"offdelay", "601", "^Shutdown delay '601' out of range \\[6\\.\\.600\\]\n$"},
        {"offdelay", "-6", "^Shutdown delay '-6' out of range"},
        {"ondelay", "10000", "^Start delay '10000' out of range \\[0\\.\\.9999\\]\n$"},
        {"ondelay", "-1", "^Start delay '-1' out of range \\[0\\.\\.9999\\]\n$"},
        // Must not wrap around into the valid range.
        {"ondelay", "4294967296", "^Start delay '2147483647' out of range"},
        {"offdelay", "4294967326", "^Shutdown delay '2147483647' out of range"},
    };
    for (auto &c : cases) {
        ASSERT_EQ(var_set(c.name, c.given), 0);
        EXPECT_EXIT(q1_check_settings(), ExitedWithCode(1), c.message) << c.name << c.given;
        // The process exits in a child, so the bad value is still stored here. Without a fresh
        // table, a bad offdelay would also be seen by the ondelay cases.
        var_free_all();
        q1_make_var_table();
    }
}

} // namespace
