// Debug output: one sink receives every debug line exactly as formatted (no
// newline is added). The product writes to standard error; tests capture.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// printf formats as C99 has them (%zu included) on every platform: mingw-w64
// builds with its own C99 printf (__USE_MINGW_ANSI_STDIO), checked as such.
#if defined(__MINGW32__)
#define VELTRA_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define VELTRA_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

using DebugSink = std::function<void(std::string_view)>;

// Writes text to the current sink as one line.
void DebugOutput(std::string_view text);
// Formats with printf rules and writes the result with DebugOutput.
void DebugPrintf(const char* format, ...) VELTRA_PRINTF_FORMAT(1, 2);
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
std::string StringPrintf(const char* format, ...) VELTRA_PRINTF_FORMAT(1, 2);
