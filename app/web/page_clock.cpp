/*
 * Reads time from the monotonic steady clock, so a change of the wall clock does not stretch or
 * cut a wait, and waits through emscripten_sleep.
 */
#include "app/web/page_clock.h"

#include <emscripten.h>

#include <algorithm>
#include <chrono>

uint64_t PageClock::NowMs() const
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void PageClock::SleepMs(uint32_t ms)
{
    emscripten_sleep(ms);
}

bool PageClock::SleepUnlessWoken(uint32_t ms, const WakeSignal& wake)
{
    constexpr uint32_t kSliceMs = 50;
    const uint64_t end = NowMs() + ms;
    for (uint64_t now = NowMs(); now < end; now = NowMs()) {
        if (wake.Raised())
            return false;
        // The last slice is cut to what remains: 120 ms sleeps about 50, 50 and 20.
        emscripten_sleep(static_cast<unsigned>(std::min<uint64_t>(kSliceMs, end - now)));
    }
    return !wake.Raised();
}
