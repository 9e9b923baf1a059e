#include "app/window_gate.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <system_error>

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

WindowTaskQueue::WindowTaskQueue() : m_Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (m_Fd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

WindowTaskQueue::~WindowTaskQueue()
{
    close(m_Fd);
}

void WindowTaskQueue::Post(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Tasks.push_back(std::move(task));
    }
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(m_Fd, &one, sizeof one);
}

void WindowTaskQueue::RunPending()
{
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(m_Fd, &count, sizeof count);
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (m_Tasks.empty())
                return;
            task = std::move(m_Tasks.front());
            m_Tasks.pop_front();
        }
        task(); // may open a nested event loop that runs later tasks first
    }
}
