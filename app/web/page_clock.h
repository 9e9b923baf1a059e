// The page's clock. Everything in the page runs on its one thread, which must
// never block: a sleep hands the thread back to the browser (ASYNCIFY) and
// resumes when the time has passed, so that HID reports, timers and the page
// go on meanwhile.
#pragma once

#include "core/clock.h"

class PageClock final : public Clock {
public:
    uint64_t NowMs() const override;
    void SleepMs(uint32_t ms) override;
    // Nothing else can raise the signal while this code runs (one thread), so
    // the wait looks at it once more each slice instead of waiting on it.
    bool SleepUnlessWoken(uint32_t ms, const WakeSignal& wake) override;
};
