/*
 * Wraps another HidBackend so that device traffic leaves a readable record while results pass
 * through unchanged. Open hands out a Connection that owns the inner connection and calls back
 * into the backend's Trace for its writes and reads, so the backend must outlive the connections
 * it opened. Trace stamps each line with the time since construction and does nothing when there
 * is no console. Enumeration and event sources are forwarded without a trace line, and a claim is
 * traced only when it is refused.
 */
#include "cli/tracing_backend.h"

#include <cstdio>

class TracingBackend::Connection final : public HidConnection {
public:
    Connection(TracingBackend& owner, std::string path, std::unique_ptr<HidConnection> inner)
        : m_Owner(owner), m_Path(std::move(path)), m_Inner(std::move(inner))
    {
    }

    bool Write(const uint8_t* report65) override
    {
        const bool written = m_Inner->Write(report65);
        // Traced after the inner call, so the line can say whether the write succeeded. Hex reads
        // 65 bytes either way, so the buffer must hold a full report.
        m_Owner.Trace(m_Path, std::string(written ? "> " : "> (write failed) ") + Hex(report65, 65));
        return written;
    }

    ChannelError LastError() const override { return m_Inner->LastError(); }

    HidReadStatus Read(uint8_t* payload64, uint32_t timeoutMs) override
    {
        const HidReadStatus status = m_Inner->Read(payload64, timeoutMs);
        switch (status) {
        case HidReadStatus::Report:
            // The payload is dumped for this status alone; the other cases never read the buffer.
            m_Owner.Trace(m_Path, "< " + Hex(payload64, 64));
            break;
        case HidReadStatus::Timeout:
            m_Owner.Trace(m_Path, "< timeout after " + std::to_string(timeoutMs) + " ms");
            break;
        case HidReadStatus::NoHandle:
            m_Owner.Trace(m_Path, "< no handle");
            break;
        case HidReadStatus::Failure:
            m_Owner.Trace(m_Path, "< read failed");
            break;
        }
        return status;
    }

private:
    TracingBackend& m_Owner;
    const std::string m_Path;
    std::unique_ptr<HidConnection> m_Inner;
};

TracingBackend::TracingBackend(HidBackend& inner, Clock& clock, Console* console)
    : m_Inner(inner), m_Clock(clock), m_Console(console), m_StartMs(clock.NowMs())
{
}

std::vector<HidInterfaceInfo> TracingBackend::Enumerate()
{
    return m_Inner.Enumerate();
}

std::unique_ptr<HidConnection> TracingBackend::Open(const std::string& path, ChannelError* whyNot)
{
    // A local reason is needed because whyNot may be null, while the trace line wants the reason
    // regardless.
    ChannelError reason;
    auto connection = m_Inner.Open(path, &reason);
    if (!connection) {
        Trace(path, "open failed: " + DescribeChannelError(reason));
        if (whyNot)
            *whyNot = reason;
        return nullptr;
    }
    Trace(path, "open");
    return std::make_unique<Connection>(*this, path, std::move(connection));
}

std::unique_ptr<DeviceEventSource> TracingBackend::CreateEventSource()
{
    return m_Inner.CreateEventSource();
}

std::unique_ptr<DeviceClaim> TracingBackend::Claim(const std::string& path, ChannelError* whyNot)
{
    ChannelError reason;
    auto claim = m_Inner.Claim(path, &reason);
    if (!claim) {
        Trace(path, "in use by another copy of the tool: " + DescribeChannelError(reason));
        if (whyNot)
            *whyNot = reason;
    }
    return claim;
}

void TracingBackend::Trace(const std::string& path, const std::string& what)
{
    if (!m_Console)
        return;
    const uint64_t elapsed = m_Clock.NowMs() - m_StartMs;
    char stamp[32];
    // 61005 ms gives 61 and 5, printed as "[  61.005] ". Even the largest 64-bit value needs 25
    // bytes with the terminator, so 32 is enough.
    std::snprintf(stamp, sizeof stamp, "[%4llu.%03llu] ", static_cast<unsigned long long>(elapsed / 1000),
                  static_cast<unsigned long long>(elapsed % 1000));
    m_Console->Err(stamp + path + " " + what + "\n");
}

std::string TracingBackend::Hex(const uint8_t* bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Two digits a byte plus a space between bytes: 65 bytes make 194 characters, within the 195
    // reserved.
    hex.reserve(count * 3);
    for (size_t i = 0; i < count; ++i) {
        if (i)
            hex += ' ';
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 0xF];
    }
    return hex;
}
