// Debug output: one sink receives every debug line exactly as formatted (no
// newline is added). The product writes to standard error; tests capture.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

using DebugSink = std::function<void(std::string_view)>;

// Writes text to the current sink as one line.
void DebugOutput(std::string_view text);
// Formats with printf rules and writes the result with DebugOutput.
void DebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Replaces the sink (an empty function restores standard error); returns the old one.
DebugSink SetDebugSink(DebugSink sink);

// Collects every debug line while it lives (restores the previous sink after).
class DebugCapture {
public:
    DebugCapture();
    ~DebugCapture();
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    std::vector<std::string> Lines() const;
    bool Contains(std::string_view line) const;
    size_t Count(std::string_view line) const;
    void Clear();

private:
    mutable std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
    DebugSink m_Previous;
};

// printf-style formatting into a std::string.
std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
