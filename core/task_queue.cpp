/*
 * Keeps tasks in a deque under one mutex; RunAll and RunWaiting both go through RunOne, which
 * removes a task before calling it unlocked.
 */
#include "core/task_queue.h"

void TaskQueue::Post(std::function<void()> task)
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Tasks.push_back(std::move(task));
    if (m_Waker)
        m_Waker();
}

bool TaskQueue::RunOne()
{
    std::function<void()> task;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Tasks.empty())
            return false;
        task = std::move(m_Tasks.front());
        m_Tasks.pop_front();
    }
    task();
    return true;
}

void TaskQueue::RunAll()
{
    while (RunOne()) {
    }
}

void TaskQueue::RunWaiting()
{
    // Size is read once; RunOne returning false ends the loop early if a task's nested loop
    // emptied the queue.
    for (size_t waiting = Size(); waiting > 0 && RunOne(); --waiting) {
    }
}

size_t TaskQueue::Size() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Tasks.size();
}
