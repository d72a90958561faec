#include <gtest/gtest.h>
#include "rcx_comm.h"
TEST(Status, Smoke) { EXPECT_STREQ(rcx_strerror(-12), "not open"); }
