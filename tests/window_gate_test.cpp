#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "app/window_gate.h"

namespace {

// A window thread of its own: a queue that the test thread drains.
struct FakeWindowThread {
    std::mutex mutex;
    std::deque<std::function<void()>> tasks;
    WindowThreadGate gate{[this](std::function<void()> task) {
        std::lock_guard<std::mutex> lock(mutex);
        tasks.push_back(std::move(task));
    }};

    size_t Pending()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return tasks.size();
    }
    void RunAll()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (tasks.empty())
                    return;
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
        }
    }
    void WaitForPending()
    {
        while (Pending() == 0)
            std::this_thread::yield();
    }
};

TEST(WindowThreadGate, CallFromWorkerRunsOnWindowThreadAndReturnsItsResult)
{
    FakeWindowThread window;
    const auto windowId = std::this_thread::get_id();
    auto result = std::async(std::launch::async, [&] {
        return window.gate.Call<int>([&] { return std::this_thread::get_id() == windowId ? 42 : -1; }, 0);
    });
    window.WaitForPending();
    window.RunAll();
    EXPECT_EQ(result.get(), 42);
}

TEST(WindowThreadGate, CallOnWindowThreadRunsInline)
{
    FakeWindowThread window;
    EXPECT_EQ(window.gate.Call<int>([] { return 7; }, 0), 7);
    EXPECT_EQ(window.Pending(), 0u);
}

TEST(WindowThreadGate, ClosingReleasesAWaitingWorkerAndTheTaskNeverRuns)
{
    FakeWindowThread window;
    std::atomic<bool> ran{false};
    auto result = std::async(std::launch::async, [&] {
        return window.gate.Call<int>([&] { ran = true; return 1; }, -5);
    });
    window.WaitForPending();
    window.gate.BeginClose();  // the window thread starts closing before it runs the task
    EXPECT_EQ(result.get(), -5);
    window.RunAll();           // the late task must not touch the caller's gone frame
    EXPECT_FALSE(ran);
}

TEST(WindowThreadGate, CallsAfterClosingReturnTheFallbackAtOnce)
{
    FakeWindowThread window;
    window.gate.BeginClose();
    auto result = std::async(std::launch::async, [&] { return window.gate.Call<int>([] { return 1; }, 9); });
    EXPECT_EQ(result.get(), 9);
    EXPECT_EQ(window.Pending(), 0u);
}

} // namespace
