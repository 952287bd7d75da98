/*
 * Checks that the allocation helpers return usable memory, with old contents kept after growing
 * and zeroes from calloc_or_die, and that a request that cannot be met ends the process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include "frame/alloc.h"
#include "frame_runtime_fixture.h"

using testing::ExitedWithCode;

namespace
{

class frame_alloc_test : public frame_runtime_test
{
};

TEST_F(frame_alloc_test, allocation_calls)
{
    char *p = static_cast<char *>(alloc_or_die(16));
    strcpy(p, "hello");
    p = static_cast<char *>(realloc_or_die(p, 4096));
    EXPECT_STREQ(p, "hello");
    free(p);
    int *z = static_cast<int *>(calloc_or_die(8, sizeof(int)));
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(z[i], 0);
    }
    free(z);
    char *d = strdup_or_die("copy");
    EXPECT_STREQ(d, "copy");
    free(d);
}

#if !defined(__SANITIZE_ADDRESS__)
TEST_F(frame_alloc_test, allocation_failure_is_fatal)
{
    // Half the address range is more than malloc can give. The next product, just below SIZE_MAX,
    // does not wrap.
    EXPECT_EXIT(alloc_or_die((size_t)-1 / 2), ExitedWithCode(1), "^Out of memory");
    EXPECT_EXIT(calloc_or_die((size_t)-1 / 4, 4), ExitedWithCode(1), "^Out of memory");
}
#endif

} // namespace
