// The main of the device path tests: started by hand, the program runs itself
// again under umockdev-wrapper, so that the test bed takes effect.
#include <gtest/gtest.h>

#include "tests/umockdev/hid_testbed.h"

int main(int argc, char** argv)
{
    umock::ReexecUnderWrapper(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
