#include <gtest/gtest.h>

#include "fiscora/utils/json_text.h"

using fiscora::json_text::format_double;

TEST(JsonText, FloatForms) {
    EXPECT_EQ(format_double(1.005), "1.005");
}
