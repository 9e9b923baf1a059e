// The page's side of the window: functions of app/web/page_library.js (its
// contract with the page's script is written there). Strings are UTF-8; a
// char* returned is a heap copy for the caller to free.
#pragma once

extern "C" {
// The dialog's layout, in dialog units.
void PageLayout(int width, int height, int fontPoints);
void PageControl(const char* role, int x, int y, int width, int height);
// A controller the browser's chooser offers.
void PageAcceptDevice(int vendorId, int productId);
// The browser's first language as a locale name ("zh-CN").
char* BrowserLanguage();
// 1 when the browser says it runs on Linux (not ChromeOS).
int BrowserSaysLinux();

// ---- the site's packages (firmware/index.json) ----
// Offers the site's package of that version in one press ("": none now).
void PageOfferListed(const char* versionText);
// Waits: fetches the listed file from the page's own origin into the page's
// file system; its path there (starting with "/"), or why not.
char* PageFetchListed(const char* file);
// The page's words for a site's package that is not taken (what: "none",
// "fetch", "mismatch", "version"; listed: the version its index lists).
char* PageListedText(const char* what, const char* file, const char* reason, const char* listed);

// ---- the window (what: "title", "button", "done", "info") ----
void PageSetText(const char* what, const char* text);
void PageSetProgressRange(int low, int high);
void PageSetProgress(int value);
void PageSetFlag(const char* what, int on);
// Asks the page for a later call of veltra_run_posted.
void PageSchedule();
// Waits for the user's answer: 1 for OK, 2 for Cancel.
int PageShowMessage(const char* text, const char* caption, int okCancel);
// The path of the package picked at the last press, or nullptr.
char* PageTakePackage();
}
