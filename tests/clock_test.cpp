// The core's clock and version words: waits that a closing window ends, and
// version texts that keep their decimal point in every locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/debug_log.h"
#include "core/version_word.h"
#include "tests/support/comma_locale.h"

namespace {

TEST(WakeSignalTest, RealTimeSleepEndsTheMomentTheSignalIsRaised)
{
    SystemClock clock;
    WakeSignal wake;
    // Ten minutes unless woken: a sleep that does not wake holds the test
    // until CTest gives up on it.
    bool slept = true;
    std::thread sleeper([&] { slept = clock.SleepUnlessWoken(600000, wake); });
    wake.Raise();
    sleeper.join();
    EXPECT_FALSE(slept);
    EXPECT_FALSE(clock.SleepUnlessWoken(600000, wake)) << "raised for good: later sleeps do not start";

    WakeSignal quiet;
    EXPECT_TRUE(clock.SleepUnlessWoken(1, quiet)) << "a sleep that was not woken says so";
}

TEST(WakeSignalTest, VirtualTimeDoesNotPassOnceRaised)
{
    VirtualClock clock(500);
    WakeSignal wake;
    EXPECT_TRUE(clock.SleepUnlessWoken(1000, wake));
    EXPECT_EQ(clock.NowMs(), 1500u);
    wake.Raise();
    EXPECT_FALSE(clock.SleepUnlessWoken(1000, wake));
    EXPECT_EQ(clock.NowMs(), 1500u);
}

// printf's "%0.2f" in the C locale is what a version looks like.
std::string CLocaleVersion(uint16_t hundredths)
{
    char text[32];
    std::snprintf(text, sizeof text, "%0.2f", hundredths / 100.0);
    return text;
}

TEST(VersionTextTest, EveryVersionHasTwoDecimalsAfterAPoint)
{
    ASSERT_NE(std::setlocale(LC_NUMERIC, "C"), nullptr);
    for (uint32_t v = 0; v <= 0xFFFF; ++v)
        ASSERT_EQ(VersionNumberText(static_cast<uint16_t>(v)), CLocaleVersion(static_cast<uint16_t>(v))) << v;
    EXPECT_EQ(VersionText(137, 0), "1.37");
    EXPECT_EQ(VersionText(137, 2), "1.37 beta2");
    EXPECT_EQ(VersionWordText(0xFFFF0001), "0.01 beta65535");
}

// The browser build's C library knows the C locale only: no other can be put in force.
#ifndef __EMSCRIPTEN__
TEST(VersionTextTest, ACommaLocaleChangesNothing)
{
    // scripts/setup generates this locale; without it the test cannot show anything.
    ASSERT_TRUE(testlocale::UseCommaLocale()) << "no German locale is installed";
    EXPECT_EQ(StringPrintf("%0.2f", 1.37), "1,37") << "the locale writes a decimal comma";
    EXPECT_EQ(VersionWordText(0x00020089), "1.37 beta2");
    EXPECT_EQ(VersionNumberText(65535), "655.35");
    std::setlocale(LC_ALL, "C");
}
#endif

} // namespace
