// One clock for every sleep and every read timeout, so that tests run the
// protocol's waits in virtual time.
#pragma once

#include <atomic>
#include <cstdint>

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic milliseconds since an arbitrary start.
    virtual uint64_t NowMs() const = 0;
    // Blocks the calling thread for ms milliseconds (virtual clocks only advance).
    virtual void SleepMs(uint32_t ms) = 0;
};

// Real time: std::chrono::steady_clock and std::this_thread::sleep_for.
class SystemClock final : public Clock {
public:
    uint64_t NowMs() const override;
    void SleepMs(uint32_t ms) override;
};

// Virtual time: sleeping advances the clock at once. Safe to use from several
// threads; time never goes backwards.
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(uint64_t startMs = 0) : m_Now(startMs) {}
    uint64_t NowMs() const override { return m_Now.load(); }
    void SleepMs(uint32_t ms) override { m_Now.fetch_add(ms); }
    // Moves the clock to t when t lies in the future; otherwise does nothing.
    void AdvanceTo(uint64_t t);

private:
    std::atomic<uint64_t> m_Now;
};

// The process-wide real-time clock used by the product.
Clock& DefaultClock();
