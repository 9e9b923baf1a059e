#include "core/clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

// In the browser's page (no threads), a sleep gives the thread back to the browser.
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
#define VELTRA_SLEEP_AWAITS_BROWSER 1
#include <emscripten.h>
#endif

uint64_t SystemClock::NowMs() const
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

#ifdef VELTRA_SLEEP_AWAITS_BROWSER
// In the browser everything runs on the page's thread, which must never block:
// a sleep hands the thread back to the browser (ASYNCIFY) and resumes when the
// time has passed, so that HID reports, timers and the page go on meanwhile.
// Nothing else can raise a wake signal while this code runs, so a wait looks
// at it once more each slice instead of waiting on it.
void SystemClock::SleepMs(uint32_t ms)
{
    emscripten_sleep(ms);
}

bool SystemClock::SleepUnlessWoken(uint32_t ms, const WakeSignal& wake)
{
    constexpr uint32_t kSliceMs = 50;
    const uint64_t end = NowMs() + ms;
    for (uint64_t now = NowMs(); now < end; now = NowMs()) {
        if (wake.Raised())
            return false;
        emscripten_sleep(static_cast<unsigned>(std::min<uint64_t>(kSliceMs, end - now)));
    }
    return !wake.Raised();
}
#else
void SystemClock::SleepMs(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool SystemClock::SleepUnlessWoken(uint32_t ms, const WakeSignal& wake)
{
    return wake.WaitFor(ms);
}
#endif

bool Clock::SleepUnlessWoken(uint32_t ms, const WakeSignal& wake)
{
    if (wake.Raised())
        return false;
    SleepMs(ms);
    return !wake.Raised();
}

void WakeSignal::Raise()
{
    {
        std::lock_guard lock(m_Mutex);
        m_Up = true;
    }
    m_Raised.notify_all();
}

bool WakeSignal::Raised() const
{
    std::lock_guard lock(m_Mutex);
    return m_Up;
}

bool WakeSignal::WaitFor(uint32_t ms) const
{
    std::unique_lock lock(m_Mutex);
    return !m_Raised.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_Up; });
}

void VirtualClock::AdvanceTo(uint64_t t)
{
    uint64_t now = m_Now.load();
    while (now < t && !m_Now.compare_exchange_weak(now, t)) {
    }
}

Clock& DefaultClock()
{
    static SystemClock clock;
    return clock;
}
