#include "app/web/web_view.h"

#include <emscripten.h>

#include <cstdlib>
#include <vector>

namespace {

// The page's script (Module.page, app/web/site/page.js) draws the window.
EM_JS(void, PageSetText, (const char* what, const char* text), {
    Module.page.setText(UTF8ToString(what), UTF8ToString(text));
});
EM_JS(void, PageSetProgressRange, (int low, int high), {
    Module.page.setProgressRange(low, high);
});
EM_JS(void, PageSetProgress, (int value), {
    Module.page.setProgress(value);
});
EM_JS(void, PageSetFlag, (const char* what, int on), {
    Module.page.setFlag(UTF8ToString(what), on !== 0);
});
EM_JS(void, PageSchedule, (), {
    Module.page.schedule();
});
// 1 for OK, 2 for Cancel.
EM_ASYNC_JS(int, PageShowMessage, (const char* text, const char* caption, int okCancel), {
    return await Module.page.showMessage(UTF8ToString(text), UTF8ToString(caption), okCancel !== 0);
});
// The path of the package picked at the last press (a heap copy to free), or 0.
EM_JS(char*, PageTakePackage, (), {
    const path = Module.page.takePackage();
    return path ? allocateUTF8(path) : 0;
});

} // namespace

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
    return answer == 1 ? MessageAnswer::Ok : MessageAnswer::Cancel;
}

std::optional<std::string> WebView::ChoosePackageFile(const std::string& /*filter*/, const std::string& /*initialFolder*/)
{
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

void WebView::PostToWindowThread(std::function<void()> task)
{
    m_Posted.push_back(std::move(task));
    PageSchedule();
}

void WebView::WatchDeviceEvents(DeviceEventSource* source)
{
    if (m_EventSource)
        m_EventSource->SetWaker({});
    m_EventSource = source;
    if (!source)
        return;
    source->SetWaker([this, source] {
        PostToWindowThread([this, source] {
            if (m_EventSource != source)
                return;
            const std::vector<uint32_t> codes = source->TakeEvents();
            if (!codes.empty() && m_Deliver)
                m_Deliver(codes);
        });
    });
}

void WebView::RunPostedTasks()
{
    std::deque<std::function<void()>> tasks;
    tasks.swap(m_Posted);
    for (auto& task : tasks)
        task();
}
