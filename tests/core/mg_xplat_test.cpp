#include <gtest/gtest.h>

#include "core/mg_xplat.h"

TEST(Xplat, Placeholder) { EXPECT_TRUE(MgxPath_Converts("a")); }
