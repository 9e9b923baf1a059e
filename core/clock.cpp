/*
 * Real clocks block on the system and can be woken through a mutex-guarded flag, while the virtual
 * clock is an atomic counter.
 */
#include "core/clock.h"

#include <chrono>
#include <thread>

uint64_t SystemClock::NowMs() const
{
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void SystemClock::SleepMs(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool SystemClock::SleepUnlessWoken(uint32_t ms, const WakeSignal& wake)
{
    return wake.WaitFor(ms);
}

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
    // The predicate is tested before blocking and after each wakeup, so spurious ones don't end
    // the wait.
    return !m_Raised.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_Up; });
}

void VirtualClock::AdvanceTo(uint64_t t)
{
    uint64_t now = m_Now.load();
    // A failed exchange reloads now, so the loop ends once another thread has moved the clock to t
    // or beyond.
    while (now < t && !m_Now.compare_exchange_weak(now, t)) {
    }
}

Clock& DefaultClock()
{
    static SystemClock clock;
    return clock;
}
