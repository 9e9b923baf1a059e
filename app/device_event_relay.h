// Device-change codes handed to the window's logic in arrival order, never
// into the middle of its work. The logic's handlers (start-up, the button, a
// device event, the end of a worker) may show a message box or the file
// dialog, whose modal loop lets new device-change messages in; handled there,
// such an event would start a probe and a version query on the channel while
// the one around it is still using it. So each of them runs inside a busy
// section; codes that come in meanwhile wait and are handed over in order
// once the outermost section ends. Window thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <utility>

class DeviceEventRelay {
public:
    using Handler = std::function<void(uint32_t code)>;

    explicit DeviceEventRelay(Handler handler) : m_Handler(std::move(handler)) {}
    DeviceEventRelay(const DeviceEventRelay&) = delete;
    DeviceEventRelay& operator=(const DeviceEventRelay&) = delete;

    // Queues codes and, unless a section is open, hands every waiting one over.
    void Deliver(std::span<const uint32_t> codes)
    {
        m_Pending.insert(m_Pending.end(), codes.begin(), codes.end());
        Drain();
    }

    // While one lives, codes wait; the last one to end hands them over.
    class [[nodiscard]] Section {
    public:
        explicit Section(DeviceEventRelay& relay) : m_Relay(relay) { ++m_Relay.m_Depth; }
        ~Section()
        {
            --m_Relay.m_Depth;
            m_Relay.Drain();
        }
        Section(const Section&) = delete;
        Section& operator=(const Section&) = delete;

    private:
        DeviceEventRelay& m_Relay;
    };
    Section Busy() { return Section(*this); }

    bool IsBusy() const { return m_Depth > 0; }
    size_t Waiting() const { return m_Pending.size(); }
    // Forgets the waiting codes (the window is going).
    void Drop() { m_Pending.clear(); }

private:
    void Drain()
    {
        // The handler runs inside a section of its own: codes that arrive
        // during it (in a box it shows) wait for the next turn of this loop.
        while (m_Depth == 0 && !m_Pending.empty()) {
            const uint32_t code = m_Pending.front();
            m_Pending.pop_front();
            ++m_Depth;
            m_Handler(code);
            --m_Depth;
        }
    }

    Handler m_Handler;
    std::deque<uint32_t> m_Pending;
    int m_Depth = 0;
};
