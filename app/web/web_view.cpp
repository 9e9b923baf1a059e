/*
 * Hands the window logic's calls to the page's script functions and turns their answers into C++
 * values. Device events take a detour: the source's waker only posts a task, and that task, run
 * later from the queue, takes the codes and delivers them.
 */
#include "app/web/web_view.h"

#include <cstdlib>
#include <vector>

#include "app/web/page_library.h"

void WebView::SetTitle(const std::string& title)
{
    PageSetText("title", title.c_str());
}

void WebView::SetProgressRange(int low, int high)
{
    PageSetProgressRange(low, high);
}

void WebView::SetProgress(uint32_t percent)
{
    PageSetProgress(static_cast<int>(percent));
}

void WebView::EnableUpdateButton(bool enable)
{
    PageSetFlag("button", enable ? 1 : 0);
}

void WebView::SetUpdateButtonText(const std::string& text)
{
    PageSetText("button", text.c_str());
}

void WebView::ShowDoneText(bool show)
{
    PageSetFlag("done", show ? 1 : 0);
}

void WebView::SetDoneText(const std::string& text)
{
    PageSetText("done", text.c_str());
}

void WebView::SetInfoText(const std::string& text)
{
    PageSetText("info", text.c_str());
}

MessageAnswer WebView::ShowMessage(const std::string& text, const std::string& caption, MessageButtons buttons)
{
    const int answer = PageShowMessage(text.c_str(), caption.c_str(), buttons == MessageButtons::OkCancel ? 1 : 0);
    // Any answer other than 1 counts as Cancel.
    return answer == 1 ? MessageAnswer::Ok : MessageAnswer::Cancel;
}

std::optional<std::string> WebView::ChoosePackageFile(const std::string& /*filter*/,
                                                      const std::string& /*initialFolder*/)
{
    // A set chooser wins even when it returns nothing; the fixed package comes next, and the
    // page's pick is taken only without either.
    if (m_Chooser)
        return m_Chooser();
    if (!m_FixedPackage.empty())
        return m_FixedPackage;
    char* const path = PageTakePackage();
    if (!path)
        return std::nullopt;
    std::string chosen = path;
    std::free(path);
    return chosen;
}

WebView::WebView() : m_Posted([] { PageSchedule(); }) {}

void WebView::PostToWindowThread(std::function<void()> task)
{
    m_Posted.Post(std::move(task));
}

void WebView::WatchDeviceEvents(DeviceEventSource* source)
{
    // The old source's waker captures this view and would keep posting tasks for a source no
    // longer watched.
    if (m_EventSource)
        m_EventSource->SetWaker({});
    m_EventSource = source;
    if (!source)
        return;
    source->SetWaker([this, source] {
        PostToWindowThread([this, source] {
            // A task posted before a switch can run after it; comparing pointers drops it before
            // the old source is touched.
            if (m_EventSource != source)
                return;
            const std::vector<uint32_t> codes = source->TakeEvents();
            if (!codes.empty() && m_Deliver)
                m_Deliver(codes);
        });
    });
}
