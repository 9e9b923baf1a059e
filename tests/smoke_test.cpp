/*
 * Compiles against the memory protocol header and pins CMD_ERASE to 4.
 */
#include <gtest/gtest.h>

#include "memory_protocol/memory_protocol.h"

TEST(Smoke, Builds)
{
    EXPECT_EQ(CMD_ERASE, 4);
}
