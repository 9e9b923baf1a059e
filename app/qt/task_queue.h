// Tasks for the Qt window's thread (worker calls carried over by the window
// gate), with a descriptor that the window's event loop watches.
#pragma once

#include <functional>

#include "core/task_queue.h"

// The window's task queue, woken through an eventfd: the descriptor is
// readable while tasks wait, the window's event loop watches it and calls
// RunPending.
class WindowTaskQueue {
public:
    WindowTaskQueue();
    ~WindowTaskQueue();
    WindowTaskQueue(const WindowTaskQueue&) = delete;
    WindowTaskQueue& operator=(const WindowTaskQueue&) = delete;

    int Fd() const { return m_Fd; }
    // Any thread; never waits for the window.
    void Post(std::function<void()> task) { m_Tasks.Post(std::move(task)); }
    // Window thread: runs every waiting task, in order.
    void RunPending();

private:
    int m_Fd = -1;
    TaskQueue m_Tasks;
};
