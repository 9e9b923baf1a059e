/*
 * Ties a task queue to an eventfd: posting a task can make the descriptor readable, and RunPending
 * resets it before running the tasks.
 */
#include "app/qt/task_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

WindowTaskQueue::WindowTaskQueue()
    : m_Fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), m_Tasks([this] {
          const uint64_t one = 1;
          [[maybe_unused]] const ssize_t written = write(m_Fd, &one, sizeof one);
      })
{
    if (m_Fd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
}

WindowTaskQueue::~WindowTaskQueue()
{
    close(m_Fd);
}

void WindowTaskQueue::RunPending()
{
    uint64_t count = 0;
    // Read before the tasks run, so a wake-up written meanwhile stays for the next turn.
    [[maybe_unused]] const ssize_t read = ::read(m_Fd, &count, sizeof count);
    m_Tasks.RunAll(); // a task may open a nested event loop that runs later tasks first
}
