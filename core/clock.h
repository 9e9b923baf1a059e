// One clock for every sleep and every read timeout, so that tests run the
// protocol's waits in virtual time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// Ends the waits of one update early. Its window raises it when it closes, so
// that no protocol wait (the second an erase is given, the half second after
// every unanswered read) holds the window's close: the worker sees its waits
// end at once and returns. Raised once, for good.
class WakeSignal {
public:
    void Raise();
    bool Raised() const;
    // Blocks for at most ms milliseconds of real time; false when the signal
    // was raised (at once when it already was), true when the time passed.
    bool WaitFor(uint32_t ms) const;

private:
    mutable std::mutex m_Mutex;
    mutable std::condition_variable m_Raised;
    bool m_Up = false;
};

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic milliseconds since an arbitrary start.
    virtual uint64_t NowMs() const = 0;
    // Blocks the calling thread for ms milliseconds (virtual clocks only advance).
    virtual void SleepMs(uint32_t ms) = 0;
    // Sleeps like SleepMs, but not once wake is raised: returns false at once
    // when it already was, or as soon as it is; true when the whole time passed.
    // Here: no sleep once raised, and a look at the signal after the sleep.
    virtual bool SleepUnlessWoken(uint32_t ms, const WakeSignal& wake);
};

// Real time: std::chrono::steady_clock and std::this_thread::sleep_for.
class SystemClock final : public Clock {
public:
    uint64_t NowMs() const override;
    void SleepMs(uint32_t ms) override;
    // Wakes up the moment the signal is raised.
    bool SleepUnlessWoken(uint32_t ms, const WakeSignal& wake) override;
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
