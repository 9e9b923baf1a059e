/*
 * Keeps one percentage and one note per controller and shows them as a block of text rows. Once
 * Start has drawn the block, each change moves the cursor up to the first row and rewrites all
 * rows in a single console write, leaving the cursor just below them. Without a drawn block,
 * progress and messages become plain lines. The public methods take the lock, and the helpers
 * ending in Locked expect it to be held, since the mutex is not recursive.
 */
#include "cli/progress_board.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace {

constexpr int ROW_BAR_WIDTH = 30;
// Erase the whole line the cursor is on, from its start.
constexpr const char* CLEAR_LINE = "\r\x1b[2K";

} // namespace

// The sizes come from m_Names, not from names, which has been moved from by then. This needs
// m_Names to stay declared before m_Percent and m_Notes.
ProgressBoard::ProgressBoard(Console& console, std::vector<std::string> names)
    : m_Console(console), m_Names(std::move(names)), m_Percent(m_Names.size(), 0), m_Notes(m_Names.size())
{
    for (const auto& name : m_Names)
        m_NameWidth = std::max(m_NameWidth, name.size());
}

std::string ProgressBoard::RowText(size_t row) const
{
    const uint32_t percent = m_Percent[row];
    // Rounds down: 42% gives 42 * 30 / 100 = 12 marks and 18 dashes. SetPercent caps the value at
    // 100, so the dash count cannot go negative and the number fits its buffer.
    const int filled = static_cast<int>(percent) * ROW_BAR_WIDTH / 100;
    std::string text = m_Names[row];
    text.append(m_NameWidth - m_Names[row].size() + 2, ' ');
    text += '[';
    text.append(filled, '#');
    text.append(ROW_BAR_WIDTH - filled, '-');
    char number[8];
    std::snprintf(number, sizeof number, "] %3u%%", percent);
    text += number;
    if (!m_Notes[row].empty())
        text += "  " + m_Notes[row];
    return text;
}

std::string ProgressBoard::UpToRowsLocked() const
{
    // Three rows give "\x1b[3A". An empty board must send nothing, because many terminals take a
    // count of 0 as 1.
    if (!m_Drawn || m_Names.empty())
        return {};
    return "\x1b[" + std::to_string(m_Names.size()) + "A";
}

std::string ProgressBoard::RowsLocked() const
{
    std::string rows;
    for (size_t row = 0; row < m_Names.size(); ++row)
        rows += CLEAR_LINE + RowText(row) + "\n";
    return rows;
}

void ProgressBoard::Start()
{
    std::lock_guard lock(m_Mutex);
    if (m_Started)
        return;
    m_Started = true;
    if (m_Console.ShowsProgress() && m_Console.TextIsTerminal()) {
        m_Console.Text(RowsLocked());
        m_Drawn = true;
    }
}

void ProgressBoard::Stop()
{
    std::lock_guard lock(m_Mutex);
    if (m_Drawn)
        m_Console.Text(UpToRowsLocked() + RowsLocked());
    m_Started = false;
    m_Drawn = false;
}

void ProgressBoard::SetPercent(size_t row, uint32_t percent)
{
    std::lock_guard lock(m_Mutex);
    percent = std::min<uint32_t>(percent, 100);
    if (row >= m_Names.size() || percent <= m_Percent[row])
        return;
    m_Percent[row] = percent;
    if (m_Drawn)
        m_Console.Text(UpToRowsLocked() + RowsLocked());
    else if (m_Started && m_Console.ShowsProgress())
        m_Console.Text(m_Names[row] + ": " + std::to_string(percent) + "%\n");
}

void ProgressBoard::SetNote(size_t row, const std::string& note)
{
    std::lock_guard lock(m_Mutex);
    if (row >= m_Names.size())
        return;
    m_Notes[row] = note;
    if (m_Drawn)
        m_Console.Text(UpToRowsLocked() + RowsLocked());
}

void ProgressBoard::Message(size_t row, const std::string& text)
{
    std::lock_guard lock(m_Mutex);
    if (row >= m_Names.size())
        return;
    // With two rows and one message line, the line overwrites the first row, the first row moves
    // to where the second stood, and the second goes one line lower.
    std::string lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines += (m_Drawn ? CLEAR_LINE : "") + m_Names[row] + ": " + line + "\n";
    // On a terminal the message takes the place of the rows, which are drawn
    // again below it.
    if (m_Drawn)
        m_Console.Text(UpToRowsLocked() + lines + RowsLocked());
    else
        m_Console.Text(lines);
}
