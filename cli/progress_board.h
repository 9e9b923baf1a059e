// The progress of several controllers updated at once, one row per
// controller named by its path. On a terminal the rows stand below all other
// output and are redrawn in place; the lines that the controllers' views print
// go above them. Elsewhere every forward step is a line of its own
// ("/dev/hidraw3: 42%") and every printed line carries its controller's path,
// so that the lines of controllers running side by side stay apart.
// Any thread: one lock, and each change reaches the console in one write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "cli/console.h"

class ProgressBoard {
public:
    ProgressBoard(Console& console, std::vector<std::string> names);

    // From here on progress shows (on a terminal: the rows are drawn).
    void Start();
    // Draws the rows a last time and leaves them standing; later lines follow below.
    void Stop();

    // Only forward steps are news (the reset to 0 after an end shows nothing).
    void SetPercent(size_t row, uint32_t percent);
    // A word after the row's bar: "updated", "failed", ...
    void SetNote(size_t row, const std::string& note);
    // Text of that controller (one or more lines), each line after its path.
    void Message(size_t row, const std::string& text);

private:
    std::string RowText(size_t row) const;
    // The escape sequence that moves the cursor back to the first row.
    std::string UpToRowsLocked() const;
    std::string RowsLocked() const;

    Console& m_Console;
    const std::vector<std::string> m_Names;
    size_t m_NameWidth = 0;
    std::mutex m_Mutex;
    std::vector<uint32_t> m_Percent;
    std::vector<std::string> m_Notes;
    bool m_Started = false;
    bool m_Drawn = false; // the rows stand on the terminal just above the cursor
};
