/*
 * Formats debug lines and passes them to one process-wide sink, or to standard error while the
 * sink is empty. A global mutex covers both the sink's replacement and its calls, so lines from
 * several threads arrive one at a time. A capture installs itself as the sink, stores lines under
 * its own mutex and puts the previous sink back when destroyed.
 */
#include "core/debug_log.h"

#include <cstdarg>
#include <cstdio>

namespace {

std::mutex g_SinkMutex;
DebugSink g_Sink;

std::string VStringPrintf(const char* format, va_list args)
{
    // Debug lines are short: one pass into a stack buffer, a second only when
    // the line does not fit.
    char buffer[256];
    va_list copy;
    // The first pass uses up the copy, leaving args intact for a second.
    va_copy(copy, args);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, copy);
    va_end(copy);
    if (n <= 0)
        return {};
    // n leaves out the terminator: 255 characters still fit the buffer, 256 need the second pass.
    if (static_cast<size_t>(n) < sizeof buffer)
        return std::string(buffer, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

} // namespace

void DebugOutput(std::string_view text)
{
    std::lock_guard<std::mutex> lock(g_SinkMutex);
    if (g_Sink) {
        // The sink runs with g_SinkMutex held, so it must not call DebugOutput or SetDebugSink
        // itself: the mutex is not recursive.
        g_Sink(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void DebugPrintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string line = VStringPrintf(format, args);
    va_end(args);
    DebugOutput(line);
}

std::string StringPrintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::string out = VStringPrintf(format, args);
    va_end(args);
    return out;
}

DebugSink SetDebugSink(DebugSink sink)
{
    std::lock_guard<std::mutex> lock(g_SinkMutex);
    DebugSink old = std::move(g_Sink);
    g_Sink = std::move(sink);
    return old;
}

DebugCapture::DebugCapture()
{
    m_Previous = SetDebugSink([this](std::string_view line) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Lines.emplace_back(line);
    });
}

DebugCapture::~DebugCapture()
{
    // Taking g_SinkMutex here waits for a running sink call to finish, so none still uses this
    // object afterwards. Nested captures must end in reverse order.
    SetDebugSink(std::move(m_Previous));
}

std::vector<std::string> DebugCapture::Lines() const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Lines;
}

bool DebugCapture::Contains(std::string_view line) const
{
    return Count(line) > 0;
}

size_t DebugCapture::Count(std::string_view line) const
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    size_t n = 0;
    for (const auto& l : m_Lines)
        n += (l == line);
    return n;
}

void DebugCapture::Clear()
{
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Lines.clear();
}
