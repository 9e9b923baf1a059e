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
