// The update window as a web page: the window's logic over the page (WebView)
// and the browser's HID devices (WebHidBackend), or over a simulated
// controller with the demo package for a try without hardware
// (?simulate=memory|packet). The page's script calls the functions below, one
// at a time: each may suspend while it waits for the browser (a report, a
// timer, the user's answer), and the script starts the next only when the
// last has returned, as a window's thread handles one message after another.
#include <emscripten.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/access_hint.h"
#include "app/demo/demo_controller.h"
#include "app/local_text.h"
#include "app/update_dlg.h"
#include "app/web/page_clock.h"
#include "app/web/page_library.h"
#include "app/web/web_view.h"
#include "core/debug_log.h"
#include "core/version_word.h"
#include "device/chid.h"
#include "device/webhid_backend.h"
#include "package/package.h"
#include "resources/dialog_layout.h"
#include "simulator/sim_backend.h"
#include "update/package_index.h"

namespace {

// Where the build puts the demo package in the page's file system.
constexpr const char* kDemoPackage = VELTRA_WEB_DEMO_PACKAGE;

// The page has one thread: an update runs as a task on it, started by the
// press of the button and suspended whenever it waits, instead of on a
// worker thread. The button's handler returns when the update has ended, and
// events that came in meanwhile wait for it (the page hands over one call at
// a time), as they wait for the worker on the desktop.
class PageUpdateDlg final : public CUpdateDlg {
public:
    using CUpdateDlg::CUpdateDlg;

protected:
    bool LaunchWorkerThread(std::function<void()> body) override
    {
        body();
        return true;
    }
};

struct Page {
    PageClock clock;
    std::unique_ptr<HidBackend> backend;
    WebView view;
    std::unique_ptr<PageUpdateDlg> dlg;
    // The packages the site's index lists (the page hands them over).
    std::vector<ListedPackage> listed;
};

Page& ThePage()
{
    static Page page;
    return page;
}

bool Simulated(const Page& page)
{
    return page.backend && page.backend->Simulated();
}

// After every call of the page: what the page offers in one press now. The
// controller must be there, its version known, and no update running.
void RefreshListedOffer(Page& page)
{
    if (!page.dlg)
        return;
    CUpdateDlg& dlg = *page.dlg;
    int chosen = -1;
    if (dlg.m_Hid.m_Present.load() == 1 && !dlg.IsUpdateRunning())
        chosen = ChooseListedPackage(dlg.m_Session, page.listed, Simulated(page));
    PageOfferListed(chosen < 0 ? "" : VersionText(page.listed[chosen].version, page.listed[chosen].beta).c_str());
}

void TellListedRefusal(Page& page, const char* what, const std::string& file, const std::string& reason,
                       const std::string& listedVersion = {})
{
    char* const text = PageListedText(what, file.c_str(), reason.c_str(), listedVersion.c_str());
    page.dlg->ShowMessage(text);
    std::free(text);
}

// The package of a press that offers the site's package, chosen again at the
// offer (a packet controller has identified itself by then), fetched and
// compared with what the index says of it; nothing when there is none, when
// it cannot be fetched, when it is not the one listed or when its image for
// this controller is not of the version listed, which the button named (the
// user is told, and the offer ends with nothing sent). What is returned is
// then checked and planned like a picked file.
std::optional<std::string> FetchListedPackage(Page& page)
{
    const int chosen = ChooseListedPackage(page.dlg->m_Session, page.listed, Simulated(page));
    if (chosen < 0) {
        TellListedRefusal(page, "none", "", "");
        return std::nullopt;
    }
    const ListedPackage& listed = page.listed[chosen];
    char* const fetched = PageFetchListed(listed.file.c_str());
    const std::string answer = fetched;
    std::free(fetched);
    if (answer.empty() || answer[0] != '/') {
        TellListedRefusal(page, "fetch", listed.file, answer);
        return std::nullopt;
    }
    std::ifstream in(answer, std::ios::binary);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (bytes.size() != listed.size || crypto::Sha256Of(bytes.data(), bytes.size()) != listed.sha256) {
        DebugOutput("the site's package does not match its index\n");
        TellListedRefusal(page, "mismatch", listed.file, "");
        return std::nullopt;
    }
    std::optional<uint32_t> held;
    if (!ListedVersionHeld(listed, page.dlg->m_Session, ScanPackage(answer), &held)) {
        DebugOutput("the site's package does not hold the version its index lists\n");
        TellListedRefusal(page, "version", listed.file, held ? VersionWordText(*held) : "",
                          VersionText(listed.version, listed.beta));
        return std::nullopt;
    }
    return answer;
}

const char* ControlRole(int id)
{
    switch (id) {
    case IDC_PROGRESS:
        return "progress";
    case IDC_USB_UPDATE:
        return "button";
    case IDC_DONE_TEXT:
        return "done";
    case IDC_INFO_TEXT:
        return "info";
    }
    return "";
}

void DescribeWindow()
{
    PageLayout(DIALOG_SIZE_DU.width, DIALOG_SIZE_DU.height, DIALOG_FONT_POINTS);
    for (const DialogControlLayout& control : DIALOG_CONTROLS_DU) {
        PageControl(ControlRole(control.id), control.rect.x, control.rect.y, control.rect.width, control.rect.height);
    }
    for (const AcceptedDevice& device : AcceptedDevices())
        PageAcceptDevice(device.vendorId, device.productId);
}

} // namespace

extern "C" {

// Makes the window: 0 on the browser's devices, 1 with a simulated memory-
// protocol controller, 2 with a simulated packet-protocol one. It tells the
// page the layout and the accepted controllers, and makes Module.webHid, to
// which the page then hands the devices granted before. It may suspend
// (the trusted keys are read through WebCrypto): the page awaits it.
EMSCRIPTEN_KEEPALIVE void veltra_prepare(int simulate)
{
    Page& page = ThePage();
    if (page.dlg)
        return;
    // The texts in the browser's language, as the desktop takes the locale's.
    char* const language = BrowserLanguage();
    SetUiLanguageOverride(LanguageIdFromLocale(language));
    std::free(language);
    DescribeWindow();
    if (simulate == 1 || simulate == 2) {
        const bool packet = simulate == 2;
        auto backend = std::make_unique<sim::SimBackend>(page.clock);
        backend->Plug(MAKER_VENDOR_ID, DemoUsbProduct(packet), MakeDemoController(packet));
        page.backend = std::move(backend);
        page.view.SetFixedPackage(kDemoPackage);
    } else {
        page.backend = std::make_unique<WebHidBackend>();
    }
    page.dlg = std::make_unique<PageUpdateDlg>(page.view, *page.backend, page.clock);
    // The page cannot look at the machine's udev rules: the fix writes the rule itself.
    page.dlg->m_RulePlaces = {};
    page.dlg->m_BrowserHost = BrowserSaysLinux() ? BrowserHost::Linux : BrowserHost::Other;
    // The page's lock keeps out the other tabs of this browser only.
    page.dlg->m_InUseScope = InUseScope::ThisBrowser;
    page.view.SetDeviceEventTarget([&page](std::span<const uint32_t> codes) { page.dlg->DeliverDeviceEvents(codes); });
}

// The window's start-up: finds the controller and asks for its version.
EMSCRIPTEN_KEEPALIVE void veltra_start()
{
    if (ThePage().dlg)
        ThePage().dlg->OnInitDialog();
    RefreshListedOffer(ThePage());
}

EMSCRIPTEN_KEEPALIVE void veltra_update_clicked()
{
    if (ThePage().dlg)
        ThePage().dlg->OnUsbUpdateClicked();
    RefreshListedOffer(ThePage());
}

// The press of the button that offers the site's package: the same update
// as "USB Update", with that package instead of a picked one.
EMSCRIPTEN_KEEPALIVE void veltra_listed_update_clicked()
{
    Page& page = ThePage();
    if (!page.dlg)
        return;
    page.view.SetChooser([&page] { return FetchListedPackage(page); });
    page.dlg->OnUsbUpdateClicked();
    page.view.SetChooser({});
    RefreshListedOffer(page);
}

// A package of the site's index (the page has read it; sha256: 64 hex
// digits, ids: hexadecimal numbers separated by commas). Never suspends.
EMSCRIPTEN_KEEPALIVE void veltra_list_package(const char* file, int version, int beta, int memoryProtocol,
                                              const char* ids, double size, const char* sha256, int demo)
{
    ListedPackage listed;
    listed.file = file;
    listed.version = static_cast<uint16_t>(version);
    listed.beta = static_cast<uint16_t>(beta);
    listed.memoryProtocol = memoryProtocol != 0;
    const std::string idList = ids;
    for (size_t from = 0; from < idList.size();) {
        size_t comma = idList.find(',', from);
        if (comma == std::string::npos)
            comma = idList.size();
        listed.ids.push_back(
            static_cast<uint32_t>(std::strtoul(idList.substr(from, comma - from).c_str(), nullptr, 16)));
        from = comma + 1;
    }
    listed.size = static_cast<uint64_t>(size);
    for (size_t i = 0; i < listed.sha256.size() && sha256[2 * i] && sha256[2 * i + 1]; ++i)
        listed.sha256[i] = static_cast<uint8_t>(std::stoul(std::string(sha256 + 2 * i, 2), nullptr, 16));
    listed.demo = demo != 0;
    ThePage().listed.push_back(std::move(listed));
    RefreshListedOffer(ThePage());
}

EMSCRIPTEN_KEEPALIVE void veltra_run_posted()
{
    ThePage().view.RunPostedTasks();
    RefreshListedOffer(ThePage());
}

// 1 while an update runs (the page then asks before it is left).
EMSCRIPTEN_KEEPALIVE int veltra_update_running()
{
    return ThePage().dlg && ThePage().dlg->IsUpdateRunning() ? 1 : 0;
}

} // extern "C"

int main()
{
    // The page's script calls veltra_start once the runtime is ready.
    return 0;
}
