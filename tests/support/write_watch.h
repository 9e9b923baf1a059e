// A device set that lets a test wait until the channel is inside a write:
// the writes of every connection it opens are counted as they begin, so that
// a test that has stopped the device from taking reports can wait for the
// next write (which then waits in the system) instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/hid_backend.h"

class WriteWatch final : public HidBackend {
public:
    explicit WriteWatch(HidBackend& inner) : m_Inner(inner) {}

    // Called on the writing thread after each write has returned, with the
    // report written (the writer waits meanwhile). Set it before the
    // connections are opened.
    std::function<void(const uint8_t* report65)> afterWrite;

    // From now on, WaitForWrite waits for a write that begins after this call.
    void Mark()
    {
        std::lock_guard<std::mutex> lock(m_State->mutex);
        m_State->mark = m_State->begun;
        m_State->marked = true;
    }
    // Waits until the channel is inside a write that began, or was still
    // going on, after the last Mark (nothing counts before the first Mark);
    // false when none is within the bound (which only ends a wait that would
    // never end). A write still going on at the Mark counts: once the device
    // takes no more reports, the worker may already be inside the write that
    // it does not take, and no other write would begin.
    bool WaitForWrite(std::chrono::milliseconds bound = std::chrono::seconds(60))
    {
        std::unique_lock<std::mutex> lock(m_State->mutex);
        return m_State->changed.wait_for(
            lock, bound, [&] { return m_State->marked && (m_State->begun > m_State->mark || m_State->inFlight > 0); });
    }
    // The writes begun so far, on every connection.
    uint64_t Begun() const
    {
        std::lock_guard<std::mutex> lock(m_State->mutex);
        return m_State->begun;
    }

    std::vector<HidInterfaceInfo> Enumerate() override { return m_Inner.Enumerate(); }
    std::unique_ptr<HidConnection> Open(const std::string& path, ChannelError* whyNot = nullptr) override
    {
        std::unique_ptr<HidConnection> inner = m_Inner.Open(path, whyNot);
        if (!inner)
            return nullptr;
        return std::make_unique<Connection>(std::move(inner), m_State, afterWrite);
    }
    std::unique_ptr<DeviceEventSource> CreateEventSource() override { return m_Inner.CreateEventSource(); }
    std::unique_ptr<DeviceClaim> Claim(const std::string& path, ChannelError* whyNot = nullptr) override
    {
        return m_Inner.Claim(path, whyNot);
    }
    std::vector<NodeHolder> OtherHolders(const std::string& path) override { return m_Inner.OtherHolders(path); }
    bool Simulated() const override { return m_Inner.Simulated(); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        uint64_t begun = 0;
        uint64_t mark = 0;
        uint32_t inFlight = 0; // writes begun and not yet returned
        bool marked = false;
    };
    // Connections may outlive the set: they share its state.
    class Connection final : public HidConnection {
    public:
        Connection(std::unique_ptr<HidConnection> inner, std::shared_ptr<State> state,
                   std::function<void(const uint8_t*)> afterWrite)
            : m_Inner(std::move(inner)), m_State(std::move(state)), m_AfterWrite(std::move(afterWrite))
        {
        }
        bool Write(const uint8_t* report65) override
        {
            {
                std::lock_guard<std::mutex> lock(m_State->mutex);
                ++m_State->begun;
                ++m_State->inFlight;
            }
            m_State->changed.notify_all();
            const bool written = m_Inner->Write(report65);
            {
                std::lock_guard<std::mutex> lock(m_State->mutex);
                --m_State->inFlight;
            }
            if (m_AfterWrite)
                m_AfterWrite(report65);
            return written;
        }
        HidReadStatus Read(uint8_t* payload64, uint32_t timeoutMs) override
        {
            return m_Inner->Read(payload64, timeoutMs);
        }
        ChannelError LastError() const override { return m_Inner->LastError(); }

    private:
        std::unique_ptr<HidConnection> m_Inner;
        std::shared_ptr<State> m_State;
        const std::function<void(const uint8_t*)> m_AfterWrite;
    };

    HidBackend& m_Inner;
    std::shared_ptr<State> m_State = std::make_shared<State>();
};
