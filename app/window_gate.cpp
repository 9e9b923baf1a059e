#include "app/window_gate.h"

bool WindowThreadGate::Closing() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Closing;
}

void WindowThreadGate::BeginClose()
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Closing = true;
    }
    m_Done.notify_all();
}

bool WindowThreadGate::Dispatch(std::function<void()> body, std::shared_ptr<CallStateBase> state)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Closing)
            return false;
    }
    // The task may outlive this call (the caller gives up when closing
    // begins), so it holds only shared state and checks it before running.
    m_Poster([this, body = std::move(body), state] {
        {
            // Closing begins on the window's thread, so a task that starts
            // after it must not run: its caller no longer waits for it.
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (state->abandoned || m_Closing) {
                state->abandoned = true;
                return;
            }
        }
        body();
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            state->done = true;
        }
        m_Done.notify_all();
    });
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Done.wait(lock, [&] { return state->done || m_Closing; });
    if (!state->done) {
        state->abandoned = true;
        return false;
    }
    return true;
}
