// Tasks for the Qt window's thread (worker calls carried over by the window
// gate), with a descriptor that the window's event loop watches.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

// Tasks for the window's thread, handed over under this queue's own lock (so
// that every hand-over is visible to ThreadSanitizer, whatever the toolkit
// does inside). Its descriptor is readable while tasks wait: the window's
// event loop watches it and calls RunPending.
class WindowTaskQueue {
public:
    WindowTaskQueue();
    ~WindowTaskQueue();
    WindowTaskQueue(const WindowTaskQueue&) = delete;
    WindowTaskQueue& operator=(const WindowTaskQueue&) = delete;

    int Fd() const { return m_Fd; }
    // Any thread; never waits for the window.
    void Post(std::function<void()> task);
    // Window thread: runs every waiting task, in order.
    void RunPending();

private:
    int m_Fd = -1;
    std::mutex m_Mutex;
    std::deque<std::function<void()>> m_Tasks;
};
