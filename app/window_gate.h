// Carries calls from any thread onto the window's thread and waits for them,
// without the deadlock of a window thread that waits for a worker that waits
// for the window: once closing has begun, every waiting or later call returns
// its fallback at once.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class WindowThreadGate {
public:
    // poster queues a task on the window's thread (e.g. a queued Qt call).
    using Poster = std::function<void(std::function<void()>)>;

    explicit WindowThreadGate(Poster poster) : m_Poster(std::move(poster)), m_WindowThread(std::this_thread::get_id())
    {
    }

    void SetWindowThread(std::thread::id id) { m_WindowThread = id; }
    bool OnWindowThread() const { return std::this_thread::get_id() == m_WindowThread; }
    bool Closing() const;

    // Wakes every waiting caller and makes later calls from other threads
    // return their fallback without running. Call it on the window's thread.
    void BeginClose();

    // Runs fn on the window's thread and returns its result; fallback when the
    // window is closing (fn then never runs).
    template <class R>
    R Call(std::function<R()> fn, R fallback)
    {
        if (OnWindowThread())
            return fn();
        auto state = std::make_shared<CallState<R>>();
        if (!Dispatch([state, fn = std::move(fn)] { state->result = fn(); }, state))
            return fallback;
        return state->abandoned ? fallback : state->result;
    }
    void Call(std::function<void()> fn)
    {
        // fn travels by value: a task still running when its caller gave up
        // (closing began inside a nested event loop) keeps its own copy.
        Call<int>(
            [fn = std::move(fn)] {
                fn();
                return 0;
            },
            0);
    }

private:
    struct CallStateBase {
        bool done = false;
        bool abandoned = false;
    };
    template <class R>
    struct CallState : CallStateBase {
        R result{};
    };

    // Posts body and waits until it ran or closing began; false when nothing ran.
    bool Dispatch(std::function<void()> body, std::shared_ptr<CallStateBase> state);

    Poster m_Poster;
    std::thread::id m_WindowThread;
    mutable std::mutex m_Mutex;
    std::condition_variable m_Done;
    bool m_Closing = false;
};
