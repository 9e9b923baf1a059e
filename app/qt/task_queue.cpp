#include "app/qt/task_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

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
