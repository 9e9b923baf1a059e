#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>
#include <thread>

#include "app/window_gate.h"
#include "core/task_queue.h"

namespace {

// A window thread of its own: a queue that the test thread drains.
struct FakeWindowThread {
    TaskQueue tasks;
    WindowThreadGate gate{[this](std::function<void()> task) { tasks.Post(std::move(task)); }};

    size_t Pending() const { return tasks.Size(); }
    void RunAll() { tasks.RunAll(); }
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
        return window.gate.Call<int>(
            [&] {
                ran = true;
                return 1;
            },
            -5);
    });
    window.WaitForPending();
    window.gate.BeginClose(); // the window thread starts closing before it runs the task
    EXPECT_EQ(result.get(), -5);
    window.RunAll(); // the late task must not touch the caller's gone frame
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

// The queue every front end posts its window-thread work through.
TEST(TaskQueue, TasksFromManyThreadsRunInTheirOrderWithOneWakeEach)
{
    std::atomic<int> wakes{0};
    TaskQueue queue([&] { ++wakes; });
    std::vector<std::vector<int>> ran(4);
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < 100; ++i)
                queue.Post([&ran, t, i] { ran[t].push_back(i); });
        });
    }
    for (auto& poster : posters)
        poster.join();
    EXPECT_EQ(wakes, 400);
    EXPECT_EQ(queue.Size(), 400u);
    queue.RunAll();
    EXPECT_EQ(queue.Size(), 0u);
    for (const auto& one : ran) {
        ASSERT_EQ(one.size(), 100u);
        for (int i = 0; i < 100; ++i)
            EXPECT_EQ(one[i], i);
    }
}

// A task that posts more: RunAll runs them too; RunWaiting (the page, which
// must give its thread back between rounds) leaves them for the next round,
// so a task that posts itself again never keeps the thread.
TEST(TaskQueue, TasksPostedWhileRunningWaitOnlyForRunWaiting)
{
    TaskQueue queue;
    std::string order;
    std::function<void()> again = [&] {
        order += 'a';
        queue.Post(again);
    };
    queue.Post([&] { order += 'x'; });
    queue.Post(again);
    queue.RunWaiting();
    EXPECT_EQ(order, "xa");
    EXPECT_EQ(queue.Size(), 1u);
    queue.RunWaiting();
    EXPECT_EQ(order, "xaa");

    TaskQueue other;
    std::string ran;
    other.Post([&] {
        ran += '1';
        other.Post([&] { ran += '2'; });
    });
    EXPECT_TRUE(other.RunOne());
    EXPECT_EQ(ran, "1");
    other.RunAll();
    EXPECT_EQ(ran, "12");
    EXPECT_FALSE(other.RunOne());
}

} // namespace
