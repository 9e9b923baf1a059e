// Device-change codes handed to the window's logic in arrival order. A
// handler may run a nested event loop (a message box); codes that come in
// meanwhile wait and are handed over in order once it returns. Used by the
// windows of every toolkit, on the window's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <span>

#include "app/update_dlg.h"
#include "app/window_gate.h"

class DeviceEventRelay {
public:
    // Queues codes and hands every waiting one to dlg, unless a hand-over is
    // already running further up the stack (which then takes them). Once the
    // window closes (or without a dlg) the rest is dropped.
    void Deliver(std::span<const uint32_t> codes, CUpdateDlg* dlg, const WindowThreadGate& gate)
    {
        m_Pending.insert(m_Pending.end(), codes.begin(), codes.end());
        if (m_Delivering)
            return;
        m_Delivering = true;
        while (!m_Pending.empty()) {
            const uint32_t code = m_Pending.front();
            m_Pending.pop_front();
            if (!dlg || gate.Closing()) {
                m_Pending.clear();
                break;
            }
            dlg->OnDeviceChange(code);
        }
        m_Delivering = false;
    }
    // Forgets waiting codes (another source is watched now).
    void Clear() { m_Pending.clear(); }

private:
    std::deque<uint32_t> m_Pending;
    bool m_Delivering = false;
};
