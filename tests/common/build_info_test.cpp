/*
 * Checks that version and commit are not empty and the date is ten characters.
 */
#include "common/build_info.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(BuildInfo, HasVersionDateAndCommit)
{
    EXPECT_GT(std::strlen(build::kVersion), 0u);
    EXPECT_EQ(std::strlen(build::kBuildDate), 10u);  // YYYY-MM-DD
    EXPECT_GT(std::strlen(build::kCommit), 0u);
}
