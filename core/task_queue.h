// Work handed to one thread (a front end's window thread) from any thread,
// run there in the order it was posted.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

// Every hand-over is under the queue's own lock, so that it is visible to
// ThreadSanitizer whatever the toolkit does inside. The waker tells the owning
// thread's loop that a task waits (an eventfd, a window message, a call
// scheduled in the page); it is called after each Post with the lock held, so
// its wake-ups come in the order of the tasks, and it must neither wait nor
// post to this queue. Tasks run without the lock: a task may post more, or
// open a nested event loop that runs later tasks first.
class TaskQueue {
public:
    using Waker = std::function<void()>;

    explicit TaskQueue(Waker waker = {}) : m_Waker(std::move(waker)) {}
    TaskQueue(const TaskQueue&) = delete;
    TaskQueue& operator=(const TaskQueue&) = delete;

    // Any thread; never waits for the owning thread.
    void Post(std::function<void()> task);
    // The owning thread: runs the oldest waiting task; false when none waits.
    bool RunOne();
    // Runs tasks until none waits, those posted meanwhile included.
    void RunAll();
    // Runs the tasks that wait now only; those posted meanwhile wait for the
    // next call (a loop that must give the thread back between rounds).
    void RunWaiting();
    size_t Size() const;

private:
    const Waker m_Waker;
    mutable std::mutex m_Mutex;
    std::deque<std::function<void()>> m_Tasks;
};
