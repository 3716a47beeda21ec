/*
 * Checks that looking up an absent resource yields an empty optional.
 */
#include <gtest/gtest.h>

#include "fiscora/utils/resources.h"

TEST(Resources, UnknownNameHasNoData) {
    EXPECT_FALSE(fiscora::resources::get("no-such-file.json").has_value());
}
