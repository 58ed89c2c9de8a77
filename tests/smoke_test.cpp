/*
 * Shows that the build links by checking one plain ASCII string.
 */
#include <gtest/gtest.h>

#include "text.h"

TEST(Smoke, Builds) { EXPECT_TRUE(quorvane::is_valid_utf8("abc")); }
