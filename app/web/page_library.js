// The page's side of the window (app/web/web_view.cpp, app/web/main_web.cpp),
// linked into the page's program with --js-library; the C++ declarations are
// in app/web/page_library.h. Everything runs on the page's thread.
//
// The contract with the page's script (app/web/site/page.js), which makes
// Module.page before the program starts:
//  - it draws the window: layout(width, height, fontPoints) and
//    placeControl(role, x, y, width, height) in dialog units; setText(what,
//    text), setFlag(what, on) for "title", "button", "done", "info";
//    setProgressRange(low, high), setProgress(value);
//  - it shows a modal box, showMessage(text, caption, okCancel), and settles
//    its promise with 1 for OK, 2 for Cancel;
//  - takePackage() gives the path (in the program's file system) of the
//    package picked at the last press, or null, once;
//  - acceptDevice(vendorId, productId) adds a controller to those the
//    browser's chooser offers;
//  - the site's packages: offerListed(versionText) offers one in one press
//    ("": none); fetchListed(file) settles with its path in the program's file
//    system (starting with "/") or why not; listedText(what, file, reason,
//    listed) words one that is not taken;
//  - schedule() asks for a later call of veltra_run_posted, after the call
//    under way has returned (never inside it).
// And the program's exports that the script calls, one at a time, each may
// suspend: veltra_prepare, veltra_start, veltra_update_clicked,
// veltra_listed_update_clicked, veltra_list_package, veltra_run_posted,
// veltra_update_running (main_web.cpp), veltra_webhid_device_event
// (device/webhid_backend.cpp).
//
// A function marked "// @waits" suspends its C++ caller until the browser
// answers (ASYNCIFY): the build takes the page's ASYNCIFY_IMPORTS from these
// marks (cmake/page_imports.cmake), and refuses a function that waits without
// one, or a mark on one that does not wait.
mergeInto(LibraryManager.library, {
  PageLayout: function (width, height, fontPoints) {
    Module.page.layout(width, height, fontPoints);
  },
  PageControl: function (role, x, y, width, height) {
    Module.page.placeControl(UTF8ToString(role), x, y, width, height);
  },
  PageAcceptDevice: function (vendorId, productId) {
    Module.page.acceptDevice(vendorId, productId);
  },
  // The browser's first language as a locale name ("zh-CN"; the script form
  // "zh-Hans-CN" or "zh-Hans" that some browsers give counts as zh-CN).
  BrowserLanguage: function () {
    let name = (navigator.languages && navigator.languages[0]) || navigator.language || "en";
    if (/^zh-Hans(-|$)/i.test(name))
      name = "zh-CN";
    return allocateUTF8(name);
  },
  // ChromeOS says "Chrome OS": there the user cannot add a rule, and the
  // system gives the browser its devices.
  BrowserSaysLinux: function () {
    const platform = (navigator.userAgentData && navigator.userAgentData.platform) || navigator.platform || "";
    return /linux/i.test(platform) && !/android|cros|chrome os/i.test(platform + navigator.userAgent) ? 1 : 0;
  },
  PageOfferListed: function (versionText) {
    Module.page.offerListed(UTF8ToString(versionText));
  },
  // @waits for the download
  PageFetchListed: function (file) {
    return Asyncify.handleAsync(async () => allocateUTF8(await Module.page.fetchListed(UTF8ToString(file))));
  },
  PageListedText: function (what, file, reason, listed) {
    return allocateUTF8(Module.page.listedText(UTF8ToString(what), UTF8ToString(file), UTF8ToString(reason),
                                               UTF8ToString(listed)));
  },
  PageSetText: function (what, text) {
    Module.page.setText(UTF8ToString(what), UTF8ToString(text));
  },
  PageSetProgressRange: function (low, high) {
    Module.page.setProgressRange(low, high);
  },
  PageSetProgress: function (value) {
    Module.page.setProgress(value);
  },
  PageSetFlag: function (what, on) {
    Module.page.setFlag(UTF8ToString(what), on !== 0);
  },
  PageSchedule: function () {
    Module.page.schedule();
  },
  // @waits for the user's answer
  PageShowMessage: function (text, caption, okCancel) {
    return Asyncify.handleAsync(() => Module.page.showMessage(UTF8ToString(text), UTF8ToString(caption), okCancel !== 0));
  },
  PageTakePackage: function () {
    const path = Module.page.takePackage();
    return path ? allocateUTF8(path) : 0;
  },
});
