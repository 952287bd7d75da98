/*
 * Exercises a registry of driver options held in the global list driver_vars: registering appends
 * an entry, setting fills it in, and lookups match names without regard to case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/driver_vars.h"
#include "frame_runtime_fixture.h"

namespace
{

class frame_driver_vars_test : public frame_runtime_test
{
};

TEST_F(frame_driver_vars_test, variables)
{
    var_register(VARKIND_VALUE, "subdriver", "Serial-over-USB subdriver selection");
    var_register(VARKIND_FLAG, "norating", "Skip rating");
    // A repeated name is appended, not merged. Lookups stop at the first match, so this entry
    // shows up only when the list is walked.
    var_register(VARKIND_VALUE, "SUBDRIVER", "second registration");
    EXPECT_EQ(var_get("SubDriver"), nullptr);
    ASSERT_NE(var_find("SubDriver"), nullptr);
    EXPECT_STREQ(var_find("SubDriver")->desc, "Serial-over-USB subdriver selection");
    EXPECT_EQ(var_find("SubDriver")->kind, VARKIND_VALUE);
    EXPECT_EQ(var_test("norating"), 0);
    EXPECT_EQ(var_test("missing"), 0);
    EXPECT_EQ(var_get("missing"), nullptr);

    EXPECT_EQ(var_set("SUBdriver", "krauler"), 0);
    EXPECT_STREQ(var_get("subdriver"), "krauler");
    EXPECT_EQ(var_set("NoRating", nullptr), 0);
    EXPECT_EQ(var_test("norating"), 1);
    // A flag set without a value still reads as null; only var_test tells it from an unset one.
    EXPECT_EQ(var_get("norating"), nullptr);
    EXPECT_EQ(var_set("missing", "1"), -1);

    std::vector<std::string> order;
    for (driver_var *v = driver_vars; v != nullptr; v = v->next) {
        order.push_back(v->name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"subdriver", "norating", "SUBDRIVER"}));
    var_free_all();
    EXPECT_EQ(driver_vars, nullptr);
    var_register(VARKIND_FLAG, "again", "after freeing");
    EXPECT_NE(var_find("again"), nullptr);
}

} // namespace
