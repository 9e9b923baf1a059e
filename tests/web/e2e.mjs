// The web page end to end in a real browser: headless Chromium, driven through
// the DevTools protocol, updates emulated controllers that its WebHID finds.
//
//   wine_hid_bed --native node tests/web/e2e.mjs SITE_DIR SCENARIO
//
// The bed (tests/umockdev) holds the emulated controllers behind hidraw nodes
// and answers the "@bed ..." lines this script writes (plug, package, check,
// unplug). Chromium runs inside the bed (it inherits the umockdev preload),
// is granted the devices for the page's origin by a policy file of its own
// for the run, and is started and driven with every wait bounded.
// Scenarios:
//   memory, packet   the update flashes the package byte for byte
//   unplug, unplug-packet   the controller is pulled mid-transfer: the failure text
//   stall            the controller stops taking reports mid-transfer: the failure text; pressed
//                    again without a replug while it still takes nothing, the run ends with nothing
//                    flashed and the button back; once it takes reports again, a press updates it
//   chinese          a zh-CN browser gets the Chinese texts, and an update works
//   plug             a controller plugged in after the page has loaded is found (its version in
//                    the title, the button on), and its removal is seen
//   no-webhid        a browser without WebHID gets the page's explanation
//   insecure         a page that is not in a secure context says why and what to do
//   cannot-open      a controller the browser cannot open: why, and (on Linux) the rule's command
//   again-KIND       the confirmation cancelled, a second press and pick updates (KIND: memory, packet)
//   twice-KIND       an update, then another package flashed into the same controller in the same page
//   replug-KIND      an update cut by an unplug, the same controller plugged in again with its memory
//                    half written: the next update, of another package, flashes its whole image
//   no-wasm, bad-wasm, runtime-fault   a .wasm not served, one that is none, an exception out of
//                    the program mid-update: the page says so instead of a dead window
//   bad-simulate     ?simulate= with another value than memory or packet says so
//   serve            the site's server survives a malformed address and answers HEAD
//   request-refused  a refused requestDevice is said in the page
//   reidentify       a packet controller that identifies itself again mid-update is offered the
//                    package picked at the press, and is updated
//   background       an update whose tab is put behind another one once OK is pressed (the
//                    browser's throttling on, as for its users) ends and flashes the package
//                    byte for byte
//   two-tabs         two tabs of the page in one browser, one controller: while one tab updates,
//                    the other (loaded then, or pressing) says that the controller is in use and
//                    sends it nothing; once the update has ended, the page in the other tab
//                    updates it
//   bed-dies         the browser started, then waits for the harness to end it when the bed dies
//                    (harness_test.mjs runs it and kills the bed)
//   tab-closed       the tab holding the controller (at its confirmation) is closed: a tab opened
//                    then updates the controller, never told it is in use
//   picker-cancelled the file picker dismissed, then a press with a file picked: the update runs
//   a11y             the window is no dialog, the box is labelled and described, the progress
//                    bar is named, notes are a live region, focus goes into each box and back
//   trust            packages picked by the user, signed or not (TRUST_ROWS), into a controller
//                    of the bed: a damaged one is refused in a labelled box and the controller
//                    is sent nothing; what this build (no maker keys) takes is flashed byte for byte
//   trust-keyed      the same rows on the page built with a maker's key (SITE_DIR is that
//                    build's): unsigned and unknown signers refused too, the maker's package
//                    flashed; a simulated controller takes the demo package signed by the test key
//   listed-KIND      the site lists packages (firmware/index.json): the newest that fits the
//                    controller is offered in one press ("Update to ..."), fetched and flashed
//                    byte for byte (KIND: memory, packet)
//   listed-refused   entries of another origin are not offered; a listed package whose bytes do
//                    not match the index's SHA-256 is refused in a box, and the controller is sent
//                    nothing
//   listed-version   a listed package whose image for the controller is not of the version its
//                    index lists (the version the button names) is refused in a box, in English and
//                    in Chinese, and the controller is sent nothing
//   listed-simulated the demo's list (scripts/run --web) offers the signed demo package to a
//                    simulated controller in one press
//   demo-refused     the demo package (examples/demo.dat) picked for a controller of the bed: refused
//                    in a box, and the controller is sent nothing
import { createHash } from "node:crypto";
import { copyFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, dirname, join } from "node:path";
import { answerMessages, bed, cleanups, grantDevices, openPage, openTab, pressUpdateWith, runScript,
         sendToBackground, servePage, within }
  from "./harness.mjs";

const [siteDir, scenario] = process.argv.slice(2);

function expectEqual(actual, expected, what) {
  if (JSON.stringify(actual) !== JSON.stringify(expected))
    throw new Error(`${what}: ${JSON.stringify(actual)}, expected ${JSON.stringify(expected)}`);
}

const OK_TEXT = { en: "Firmware upgraded!", zh: "升级成功。" };
const FAIL_TEXT = { en: "Firmware update failure", zh: "固件更新失败" };

async function update(origin, kind, { language = "en-US", unplugAfter = 0, size = 4096 } = {}) {
  await bed(`plug ${kind} 130${unplugAfter ? ` unplug-after=${unplugAfter}` : ""}`);
  const packagePath = await bed(`package ${kind} ${size}`);
  const { page } = await openPage(origin + "/", { language });
  const zh = language === "zh-CN";
  expectEqual(await page.$eval("#update", (e) => e.textContent), zh ? "USB 升级" : "USB Update", "the button's text");
  await pressUpdateWith(page, packagePath);
  const want = unplugAfter ? FAIL_TEXT : OK_TEXT;
  // Whether leaving the page now would ask first (the page's beforeunload
  // handler prevents the default).
  const leavingAsks = () => page.evaluate(() => {
    const event = new Event("beforeunload", { cancelable: true });
    window.dispatchEvent(event);
    return event.defaultPrevented;
  });
  // The boxes are shown by the running update: while one is open, leaving asks.
  const asked = [];
  const messages = await answerMessages(page, [want.en, want.zh], async () => asked.push(await leavingAsks()));
  // The bed's packages: 1.37 beta2 for the memory controller, 4.00 beta1 for the packet one.
  const offered = kind === "memory" ? "1.37 beta2" : "4.00 beta1";
  const confirmation = zh ? `升级新固件 ${offered} 当前版本为 1.30\n` : `New firmware ${offered} and current is 1.30\n`;
  if (unplugAfter) {
    expectEqual(messages, [confirmation, `${want[zh ? "zh" : "en"]}\n`], "the messages");
    // The controller is gone: no update runs, no done text, the button off.
    await expectAtRest(page, { done: false, button: false }, "after the unplug");
    await bed(`check ${kind} unfinished`);
  } else {
    expectEqual(messages, [confirmation, `\n ${want[zh ? "zh" : "en"]} \n`], "the messages");
    // The update goes on for a moment after its last box (the done text comes after it).
    await within(30000, "the update to end", page.waitForFunction(() => !Module._veltra_update_running(), { timeout: 0 }));
    expectEqual(await page.$eval("#done", (e) => !e.hidden), true, "the done text shown");
    asked.push(await leavingAsks());
    // Asked while the update's boxes were open, not once it had ended.
    expectEqual(asked, [true, true, false], "leaving the page asks first");
    await bed(`check ${kind}`);
  }
  return page;
}

const OFFERED = { memory: "1.37 beta2", packet: "4.00 beta1" };
const confirmationOf = (kind, current = "1.30") => `New firmware ${OFFERED[kind]} and current is ${current}\n`;
const UPDATED = `\n ${OK_TEXT.en} \n`;
const FAILED = `${FAIL_TEXT.en}\n`;

// Waits until no update runs and the page shows what it should at rest
// (no box open, the done text and the button as given); says what it shows
// when it does not get there.
async function expectAtRest(page, { done, button }, when) {
  const state = () => page.evaluate(() => ({
    running: Module._veltra_update_running() === 1,
    box: document.getElementById("message").open,
    done: !document.getElementById("done").hidden,
    button: !document.getElementById("update").disabled,
  }));
  const want = { running: false, box: false, done, button };
  try {
    await within(30000, "", page.waitForFunction((want) =>
      Module._veltra_update_running() === 0 && !document.getElementById("message").open &&
      !document.getElementById("done").hidden === want.done &&
      !document.getElementById("update").disabled === want.button, { timeout: 0 }, want));
  } catch (error) {
    throw new Error(`the page ${when}: ${JSON.stringify(await state())}, expected ${JSON.stringify(want)}`);
  }
}

// One press of the button with the package and its boxes answered (Cancel at
// the confirmation when cancel is set); the boxes' texts.
// packagePath null: a simulated page, whose press takes the demo package without a picker.
// done: the texts that end the press's boxes.
async function press(page, packagePath, { cancel = false, done = [OK_TEXT.en, FAIL_TEXT.en], onBox = () => {} } = {}) {
  const before = await page.evaluate(() => window.veltraPage.messages.length);
  if (packagePath === null) {
    await within(30000, "the USB Update button to be enabled", page.waitForSelector("#update:not([disabled])", { timeout: 0 }));
    await page.click("#update");
  } else {
    await pressUpdateWith(page, packagePath);
  }
  return answerMessages(page, cancel ? ["New firmware"] : done, async (text) => {
    await onBox(text);
    return cancel && text.startsWith("New firmware") ? "cancel" : "ok";
  }, before);
}

// The ways a user comes back to the button in the same page.
const AGAIN = {
  // Cancelled at the confirmation, then pressed and picked again.
  async again(origin, kind) {
    await bed(`plug ${kind} 130`);
    const packagePath = await bed(`package ${kind} 4096`);
    const { page } = await openPage(origin + "/");
    expectEqual(await press(page, packagePath, { cancel: true }), [confirmationOf(kind)], "the cancelled press");
    await expectAtRest(page, { done: false, button: true }, "after the cancelled confirmation");
    expectEqual(await press(page, packagePath), [confirmationOf(kind), UPDATED], "the second press");
    await expectAtRest(page, { done: true, button: true }, "after the update");
    await bed(`check ${kind}`);
  },
  // Updated, then updated again with another image.
  async twice(origin, kind) {
    await bed(`plug ${kind} 130`);
    const first = await bed(`package ${kind} 4096`);
    const { page } = await openPage(origin + "/");
    expectEqual(await press(page, first), [confirmationOf(kind), UPDATED], "the first update");
    await expectAtRest(page, { done: true, button: true }, "after the first update");
    await bed(`check ${kind}`);
    const second = await bed(`package ${kind} 6000 seed=7`);
    // The version offered against is the one the first update wrote, not the one read when
    // the controller came.
    expectEqual(await press(page, second), [confirmationOf(kind, OFFERED[kind]), UPDATED], "the second update");
    await expectAtRest(page, { done: true, button: true }, "after the second update");
    await bed(`check ${kind}`);
  },
  // Cut by an unplug mid-transfer, plugged in again half written, updated again.
  async replug(origin, kind) {
    // The memory controller pulls its cable at its 7th request (the 4th image piece), the packet
    // one after its 5th frame (the 2nd image piece).
    await bed(`plug ${kind} 130 unplug-after=${kind === "memory" ? 6 : 5}`);
    const packagePath = await bed(`package ${kind} 4096`);
    const { page } = await openPage(origin + "/");
    expectEqual(await press(page, packagePath), [confirmationOf(kind), FAILED], "the cut update");
    await expectAtRest(page, { done: false, button: false }, "after the unplug");
    await bed(`check ${kind} unfinished`);
    await bed(`replug ${kind}`);
    await within(60000, "the controller plugged in again to enable the button",
      page.waitForSelector("#update:not([disabled])", { timeout: 0 }));
    // A half-flashed controller: the version it reports is still the old one (its version word
    // is written last).
    await within(30000, "the version in the title",
      page.waitForFunction(() => document.title === "Veltra Update v2.80(GamePad V1.30)", { timeout: 0 }));
    // Another package (other bytes, another size): a transfer that went on where the cut one
    // stopped, or that took the first package's pieces, would not leave its image whole.
    const second = await bed(`package ${kind} 6000 seed=7`);
    expectEqual(await press(page, second), [confirmationOf(kind), UPDATED], "the update after the replug");
    await expectAtRest(page, { done: true, button: true }, "after the update");
    await bed(`check ${kind}`);
  },
};

// The page shows its message instead of the window; the message holds each part.
async function expectUnsupported(page, parts) {
  await within(30000, "the page's message", page.waitForFunction(
    () => !document.getElementById("unsupported").hidden, { timeout: 0 }));
  const shown = await page.evaluate(() => ({
    text: document.getElementById("unsupported").textContent,
    window: !document.getElementById("window").hidden,
  }));
  for (const part of parts) {
    if (!shown.text.includes(part))
      throw new Error(`the message does not say "${part}": ${JSON.stringify(shown.text)}`);
  }
  expectEqual(shown.window, false, "the window shown beside the message");
}

const FAULTS = {
  async "no-wasm"(origin) {
    const { page } = await openPage(origin + "/", { wasm: "missing" });
    await expectUnsupported(page, ["The page could not start: "]);
  },
  async "bad-wasm"(origin) {
    const { page } = await openPage(origin + "/", { wasm: "damaged" });
    await expectUnsupported(page, ["The page could not start: "]);
  },
  // An exception out of the program (here: the page's progress bar throws when the press
  // resets it) leaves it in no known state: the page says so and offers no dead window.
  async "runtime-fault"(origin) {
    const { page } = await openPage(origin + "/?simulate=memory");
    await page.evaluate(() => { Module.page.setProgress = () => { throw new Error("a fault of the test"); }; });
    await page.click("#update");
    await expectUnsupported(page, ["The page stopped working: ", "a fault of the test", "Reload the page"]);
  },
  async "bad-simulate"(origin) {
    const { page } = await openPage(origin + "/?simulate=flash");
    await expectUnsupported(page, ["?simulate=", "memory", "packet", "flash"]);
  },
  async serve(origin) {
    const malformed = await fetch(origin + "/%");
    expectEqual(malformed.status, 400, "the answer to a malformed address");
    const head = await fetch(origin + "/", { method: "HEAD" });
    expectEqual([head.status, (await head.text()).length, Number(head.headers.get("content-length")) > 0],
                [200, 0, true], "the answer to HEAD (status, body length, length given)");
    const post = await fetch(origin + "/", { method: "POST" });
    expectEqual(post.status, 405, "the answer to POST");
    // Still serving after all that.
    const get = await fetch(origin + "/page.js");
    expectEqual([get.status, (await get.text()).includes("veltraPage")], [200, true], "a GET afterwards");
  },
  async "request-refused"(origin) {
    const { page } = await openPage(origin + "/", { refuseRequest: true });
    await page.click("#connect");
    await within(30000, "the note to say the controller was not connected", page.waitForFunction(
      () => document.getElementById("note").textContent.startsWith("No controller was connected: SecurityError"),
      { timeout: 0 }));
  },
  async reidentify(origin) {
    // The controller restarts after the 2nd image piece and identifies itself again: it is
    // offered the package again (a second confirmation, as on the desktop).
    await bed("plug packet 130 reidentify-after=2");
    const packagePath = await bed("package packet 4096");
    const { page } = await openPage(origin + "/");
    expectEqual(await press(page, packagePath), [confirmationOf("packet"), confirmationOf("packet"), UPDATED],
                "the boxes");
    await expectAtRest(page, { done: true, button: true }, "after the update");
    await bed("check packet");
  },
  async background(origin) {
    await bed("plug memory 130");
    const packagePath = await bed("package memory 16384");
    const { page, browser } = await openPage(origin + "/", { asUsers: true });
    await pressUpdateWith(page, packagePath);
    // OK pressed, then the user switches tabs: the update runs in the background to its end.
    const messages = await answerMessages(page, [OK_TEXT.en, FAIL_TEXT.en], () => "ok", 0, async (text) => {
      if (text.startsWith("New firmware"))
        await sendToBackground(browser, page);
    });
    expectEqual(messages, [confirmationOf("memory"), UPDATED], "the boxes");
    expectEqual(await page.evaluate(() => document.visibilityState), "hidden", "the page's tab in the background");
    // The outcome box was answered in the background: the user comes back to the tab.
    await page.bringToFront();
    await expectAtRest(page, { done: true, button: true }, "after the update");
    await bed("check memory");
  },
  // One browser, two tabs of the page, one controller. Tab 1's claim lasts from its press to the
  // update's end, its confirmation included: meanwhile tab 2 sends the controller nothing, neither
  // its version query at load nor its press, and says why each time.
  async "two-tabs"(origin) {
    await bed("plug memory 130");
    const first = await bed("package memory 4096");
    const { page: tab1, browser } = await openPage(origin + "/");
    const reports = async () => Number(await bed("reports memory"));
    const inUse = (box, when) => {
      const part = "The controller webhid:1 is in use by another tab of this page in this browser";
      if (!box.startsWith(part) || !box.includes("nothing was sent to it"))
        throw new Error(`tab 2 ${when} does not say that the controller is in use: ${JSON.stringify(box)}`);
    };
    let tab2 = null;
    await tab1.bringToFront();
    await pressUpdateWith(tab1, first);
    const messages = await answerMessages(tab1, [OK_TEXT.en, FAIL_TEXT.en], async (text) => {
      if (!text.startsWith("New firmware"))
        return;
      // Tab 1 waits at its confirmation, the controller claimed.
      const before = await reports();
      tab2 = await openTab(browser, origin + "/");
      const [atLoad] = await answerMessages(tab2, ["in use"]);
      inUse(atLoad, "at load");
      expectEqual(await tab2.evaluate(() => document.title), "Veltra Update v2.80", "tab 2's title (no version)");
      await expectAtRest(tab2, { done: false, button: true }, "tab 2 after its load");
      expectEqual(await reports(), before, "the reports the controller took after tab 2's load");
      const shown = await tab2.evaluate(() => window.veltraPage.messages.length);
      await pressUpdateWith(tab2, first);
      const [atPress] = await answerMessages(tab2, ["in use"], () => {}, shown);
      inUse(atPress, "at its press");
      await expectAtRest(tab2, { done: false, button: true }, "tab 2 after its press");
      expectEqual(await reports(), before, "the reports the controller took after tab 2's press");
      // Tab 2 leaves the page before tab 1's transfer: a page keeps the device open while it
      // lives, and the bed's node is a pseudo-terminal, whose reports go to one of the opens
      // (a hidraw node gives each its own copy); tab 1 would lose answers to it.
      await within(30000, "tab 2 to leave the page", tab2.goto("about:blank"));
      await tab1.bringToFront();
    });
    expectEqual(messages, [confirmationOf("memory"), UPDATED], "tab 1's boxes");
    await expectAtRest(tab1, { done: true, button: true }, "tab 1 after its update");
    await bed("check memory");
    // The update's end let the controller go: the browser holds no lock of the page's.
    expectEqual(await tab1.evaluate(async () => (await navigator.locks.query()).held.length), 0,
                "the locks held after tab 1's update");
    // The page in tab 2 asks the controller afresh, and updates it (tab 1 leaves the page first,
    // as tab 2 did: the bed's node keeps one reader's reports).
    await within(30000, "tab 1 to leave the page", tab1.goto("about:blank"));
    await tab2.close();
    tab2 = await openTab(browser, origin + "/");
    const second = await bed("package memory 6000 seed=7");
    await tab2.bringToFront();
    expectEqual(await press(tab2, second), [confirmationOf("memory", OFFERED.memory), UPDATED], "tab 2's boxes");
    await expectAtRest(tab2, { done: true, button: true }, "tab 2 after its update");
    await bed("check memory");
  },
  // The tab that holds the controller's claim (waiting at its confirmation) is closed: the
  // browser ends the tab's lock with it, and a tab opened then updates the controller, with no
  // "in use" on its way.
  async "tab-closed"(origin) {
    await bed("plug memory 130");
    const packagePath = await bed("package memory 4096");
    const { page: holder, browser } = await openPage(origin + "/");
    await pressUpdateWith(holder, packagePath);
    await within(60000, "the holder's confirmation", holder.waitForFunction(
      () => document.getElementById("message").open && window.veltraPage.messages.length === 1,
      { timeout: 0, polling: 250 }));
    expectEqual(await holder.evaluate(() => window.veltraPage.messages[0]), confirmationOf("memory"),
                "the holder's box");
    expectEqual(await holder.evaluate(async () => (await navigator.locks.query()).held.length), 1,
                "the locks held at the holder's confirmation");
    await within(30000, "the holder's tab to close", holder.close({ runBeforeUnload: false }));
    const next = await openTab(browser, origin + "/");
    expectEqual(await press(next, packagePath, { done: [OK_TEXT.en, FAIL_TEXT.en, "in use"] }),
                [confirmationOf("memory"), UPDATED], "the boxes of the tab opened after the holder closed");
    await expectAtRest(next, { done: true, button: true }, "after the update");
    await bed("check memory");
  },
  // The file picker dismissed at the first press, then a press with a file picked (at once,
  // as a user who changes their mind): that update runs.
  async "picker-cancelled"(origin) {
    await bed("plug memory 130");
    const packagePath = await bed("package memory 4096");
    const { page } = await openPage(origin + "/");
    await within(30000, "the USB Update button to be enabled", page.waitForSelector("#update:not([disabled])", { timeout: 0 }));
    const [chooser] = await within(30000, "the file picker",
      Promise.all([page.waitForFileChooser({ timeout: 0 }), page.click("#update")]));
    await chooser.cancel();
    expectEqual(await press(page, packagePath), [confirmationOf("memory"), UPDATED], "the press after the dismissed picker");
    await expectAtRest(page, { done: true, button: true }, "after the update");
    await bed("check memory");
  },
  async a11y(origin) {
    const { page } = await openPage(origin + "/?simulate=memory");
    const roles = await page.evaluate(() => {
      const dialog = document.getElementById("message");
      const named = (id) => document.getElementById(id);
      return {
        window: named("window").getAttribute("role"),
        boxLabel: named(dialog.getAttribute("aria-labelledby"))?.id,
        boxDescription: named(dialog.getAttribute("aria-describedby"))?.id,
        progressName: named("progress").getAttribute("aria-label"),
        note: [named("note").getAttribute("role"), named("note").getAttribute("aria-live")],
        done: named("done").getAttribute("aria-live"),
      };
    });
    expectEqual(roles, { window: null, boxLabel: "message-caption", boxDescription: "message-text",
                         progressName: "Update progress", note: ["status", "polite"], done: "polite" },
                "the roles and names");
    // The accessibility tree as a screen reader gets it: the box's name and description.
    await page.focus("#update");
    await page.keyboard.press("Enter");
    await within(30000, "the confirmation", page.waitForSelector("dialog#message[open]", { timeout: 0 }));
    const focus = await page.evaluate(() => document.activeElement.id);
    expectEqual(focus, "message-ok", "the focus in the box");
    const box = await page.accessibility.snapshot({ root: await page.$("#message") });
    expectEqual([box.role, box.name, box.description?.startsWith("New firmware")], ["dialog", "Veltra Update v2.80", true],
                "the box as announced (role, name, description)");
    await page.click("#message-cancel");
    await within(30000, "the focus back on the button", page.waitForFunction(
      () => document.activeElement.id === "update", { timeout: 0 }));
  },
};

// ---- signed packages, and the packages a site lists ----

// The refusals' texts (app/local_text.cpp), by what the page refuses.
const REFUSED = {
  damaged: "This firmware package has been changed or damaged since it was signed, so nothing was sent to the controller.",
  unsigned: "This firmware package is not signed by the controller's maker, so nothing was sent to the controller.",
  // Signed by the published test key alone: for simulated controllers only, in every build.
  demo: "This is the demo package, made for the simulated controller only. It holds no real firmware, so nothing was sent to the controller.",
  mismatch: "that this site sent is not the one its list of packages names",
};

// Packages picked by the user, by how they are signed: the bed's "package" options, and
// what the page does with each in the build without maker keys and in the one whose maker
// key is tests/data/keys/other-maker-key.pub.pem.
const TRUST_ROWS = [
  { name: "damaged since signed", options: "damaged", plain: "damaged", keyed: "damaged" },
  { name: "unsigned", options: "", plain: "update", keyed: "unsigned" },
  { name: "signed by the test key", options: "signed=test", plain: "demo", keyed: "demo" },
  // The bytes and their digest whole, the key known to the keyed build: only the signature's
  // verification (WebCrypto's) finds it.
  { name: "signed by the maker, one byte of s changed", options: "signed=other flipped-s", plain: "update",
    keyed: "damaged" },
  { name: "signed by the maker", options: "signed=other", plain: "update", keyed: "update" },
];

// Each row into one memory controller of the bed, in one page: a refused package is said
// in a labelled box and sends the controller nothing; a package taken is flashed byte for byte.
async function trustTable(origin, column) {
  await bed("plug memory 130");
  const { page, browser } = await openPage(origin + "/");
  let current = "1.30";
  for (const [i, row] of TRUST_ROWS.entries()) {
    const what = `${row.name} (${column})`;
    const packagePath = await bed(`package memory 4096 seed=${11 + i} ${row.options}`.trim());
    const before = Number(await bed("reports memory"));
    const outcome = row[column];
    // The first refusal's box is looked at as announced, while it is open.
    const onBox = () => (i === 0 && outcome !== "update" ? expectLabelledBox(page, REFUSED[outcome]) : undefined);
    const boxes = await press(page, packagePath, { done: [OK_TEXT.en, FAIL_TEXT.en, "so nothing was sent"], onBox });
    if (outcome === "update") {
      expectEqual(boxes, [confirmationOf("memory", current), UPDATED], `the boxes of ${what}`);
      await expectAtRest(page, { done: true, button: true }, `after ${what}`);
      await bed("check memory");
      current = OFFERED.memory;
      continue;
    }
    expectEqual(boxes.length, 1, `the boxes of ${what}: ${JSON.stringify(boxes)}`);
    if (!boxes[0].startsWith(REFUSED[outcome]))
      throw new Error(`${what}: the box says ${JSON.stringify(boxes[0])}, not ${JSON.stringify(REFUSED[outcome])}`);
    await expectAtRest(page, { done: false, button: true }, `after ${what}`);
    expectEqual(Number(await bed("reports memory")), before, `the reports the controller took for ${what}`);
    // (Once a row has updated the controller, its version word is the bed's package's.)
    if (current === "1.30")
      await bed("check memory unfinished");
  }
  return { page, browser };
}

// The open box as a screen reader gets it: a dialog named by the window's caption and
// described by its text.
async function expectLabelledBox(page, text) {
  const box = await page.accessibility.snapshot({ root: await page.$("#message") });
  expectEqual([box.role, box.name.startsWith("Veltra Update v2.80"), (box.description || "").startsWith(text)],
              ["dialog", true, true], `the box as announced (${JSON.stringify(box)})`);
}

// The site's firmware/ folder of this run (served for every scenario: without an index
// the page offers nothing in one press).
let firmwareDir = null;

// Publishes packages in the site's firmware/ folder with their index. Each package:
// { path (a file to copy, or none), file (as the index names it), version, beta, protocol,
// ids, sha256 (default: the file's), size (default: the file's) }.
function publish(packages) {
  const entries = packages.map((p) => {
    let bytes = Buffer.alloc(0);
    if (p.path) {
      copyFileSync(p.path, join(firmwareDir, basename(p.file)));
      bytes = readFileSync(p.path);
    }
    return { file: p.file, version: p.version, beta: p.beta ?? 0, protocol: p.protocol, ids: p.ids,
             size: p.size ?? bytes.length, sha256: p.sha256 ?? createHash("sha256").update(bytes).digest("hex") };
  });
  writeFileSync(join(firmwareDir, "index.json"), JSON.stringify({ packages: entries }, null, 2));
}

// Waits for the one press's button and its text.
async function expectListed(page, label) {
  await within(60000, `the button "${label}"`, page.waitForFunction(
    (label) => { const b = document.getElementById("listed"); return !b.hidden && !b.disabled && b.textContent === label; },
    { timeout: 0, polling: 250 }, label)).catch(async (error) => {
    const state = await page.evaluate(() => ({ listed: document.getElementById("listed").outerHTML, index: window.veltraPage.index }));
    throw new Error(`${error.message}: ${JSON.stringify(state)}`);
  });
}

async function pressListed(page, done) {
  const before = await page.evaluate(() => window.veltraPage.messages.length);
  await page.click("#listed");
  return answerMessages(page, done, () => "ok", before);
}

const LISTED = {
  // The controller's package among others that do not fit it (another protocol, another
  // product, an older one), offered in one press and flashed byte for byte.
  async memory(origin) {
    await bed("plug memory 130");
    // Signed by a maker's key (the test key's signature would make it the demo's, which no
    // controller of the bed takes).
    const packagePath = await bed(`package memory ${64 * 1024} signed=other`);
    publish([
      { path: packagePath, file: "pad-1.37b2.dat", version: 137, beta: 2, protocol: "memory", ids: ["0x1234"] },
      { path: packagePath, file: "other-product.dat", version: 900, protocol: "memory", ids: ["0x3009", 0x6009] },
      { path: packagePath, file: "packet.dat", version: 800, protocol: "packet", ids: [0x1234] },
      { path: packagePath, file: "older.dat", version: 120, protocol: "memory", ids: [0x1234] },
    ]);
    const { page } = await openPage(origin + "/");
    await expectListed(page, "Update to 1.37 beta2");
    expectEqual(await pressListed(page, [OK_TEXT.en, FAIL_TEXT.en]), [confirmationOf("memory"), UPDATED], "the boxes");
    await expectAtRest(page, { done: true, button: true }, "after the update");
    await bed("check memory");
    // It holds the newest that fits now: nothing more is offered.
    await within(30000, "the one press to go", page.waitForSelector("#listed[hidden]", { timeout: 0 }));
  },
  // A packet controller names its product code only when the run starts: the button offers the
  // newest of its protocol, and the offer takes the package for its product code.
  async packet(origin) {
    await bed("plug packet 130");
    const packagePath = await bed(`package packet ${64 * 1024}`);
    publish([
      { path: packagePath, file: "pad-4.00b1.dat", version: 400, beta: 1, protocol: "packet", ids: [0x0105, 0x0999] },
      { path: packagePath, file: "memory.dat", version: 900, protocol: "memory", ids: [0x0105] },
    ]);
    const { page } = await openPage(origin + "/");
    await expectListed(page, "Update to 4.00 beta1");
    expectEqual(await pressListed(page, [OK_TEXT.en, FAIL_TEXT.en]), [confirmationOf("packet"), UPDATED], "the boxes");
    await expectAtRest(page, { done: true, button: true }, "after the update");
    await bed("check packet");
  },
  // Entries of other origins are left out (the newest is one); the listed package whose bytes
  // are not those the index names is refused and nothing is sent.
  async refused(origin) {
    await bed("plug memory 130");
    const packagePath = await bed("package memory 4096");
    const sha256 = createHash("sha256").update(readFileSync(packagePath)).digest("hex");
    const changed = sha256.slice(0, -1) + (sha256.endsWith("0") ? "1" : "0");
    publish([
      { file: "https://example.com/pad.dat", version: 999, protocol: "memory", ids: [0x1234], size: 1, sha256 },
      { file: "//example.com/pad.dat", version: 998, protocol: "memory", ids: [0x1234], size: 1, sha256 },
      { path: packagePath, file: "pad.dat", version: 137, beta: 2, protocol: "memory", ids: [0x1234], sha256: changed },
    ]);
    const { page } = await openPage(origin + "/");
    await expectListed(page, "Update to 1.37 beta2");
    const index = await page.evaluate(() => window.veltraPage.index);
    expectEqual([index.taken, index.refused.length], [1, 2], `the index's packages taken and left out (${JSON.stringify(index)})`);
    const before = Number(await bed("reports memory"));
    const boxes = await pressListed(page, ["so nothing was sent", OK_TEXT.en, FAIL_TEXT.en]);
    expectEqual(boxes.length, 1, `the boxes: ${JSON.stringify(boxes)}`);
    if (!boxes[0].startsWith("The package pad.dat ") || !boxes[0].includes(REFUSED.mismatch))
      throw new Error(`the box does not refuse the package: ${JSON.stringify(boxes[0])}`);
    await expectAtRest(page, { done: false, button: true }, "after the refusal");
    expectEqual(Number(await bed("reports memory")), before, "the reports the controller took for the refused package");
    await bed("check memory unfinished");
  },
  // The listed file is the one the index names (its size and SHA-256), but its image for this
  // controller is 1.37 beta2, not the 1.40 that the index lists and the button names: refused in
  // a box in the browser's language, and the controller is sent nothing.
  async version(origin) {
    await bed("plug memory 130");
    const packagePath = await bed("package memory 4096");
    publish([{ path: packagePath, file: "pad-1.40.dat", version: 140, protocol: "memory", ids: [0x1234] }]);
    const rows = [
      { language: "en-US", button: "Update to 1.40", box: "The package pad-1.40.dat that this site sent ",
        says: "(the list names 1.40, the package holds 1.37 beta2), so nothing was sent to the controller." },
      { language: "zh-CN", button: "升级到 1.40", box: "本网站发送的固件包 pad-1.40.dat ",
        says: "（列表为 1.40，固件包中为 1.37 beta2），因此没有向手柄发送任何数据。" },
    ];
    for (const row of rows) {
      const { page, browser } = await openPage(origin + "/", { language: row.language });
      await expectListed(page, row.button);
      const before = Number(await bed("reports memory"));
      const boxes = await pressListed(page, [row.says, OK_TEXT.en, FAIL_TEXT.en, OK_TEXT.zh, FAIL_TEXT.zh]);
      if (boxes.length !== 1 || !boxes[0].startsWith(row.box) || !boxes[0].includes(row.says))
        throw new Error(`${row.language}: the boxes do not refuse the package: ${JSON.stringify(boxes)}`);
      await expectAtRest(page, { done: false, button: true }, `after the refusal (${row.language})`);
      expectEqual(Number(await bed("reports memory")), before, `the reports the controller took (${row.language})`);
      await bed("check memory unfinished");
      // The next browser has the controller to itself (the bed's node gives a report to one reader).
      await within(20000, "Chromium to close", browser.close());
    }
  },
  // The demo's list (as scripts/run --web serves it) and a simulated controller.
  async simulated(origin) {
    const { page } = await openPage(origin + "/?simulate=memory");
    await expectListed(page, "Update to 1.40");
    expectEqual(await pressListed(page, [OK_TEXT.en, FAIL_TEXT.en]),
                ["New firmware 1.40 and current is 1.37\n", UPDATED], "the boxes");
    await expectAtRest(page, { done: true, button: true }, "after the update");
    await within(30000, "the one press to go", page.waitForSelector("#listed[hidden]", { timeout: 0 }));
  },
};

async function main() {
  if (!existsSync(join(siteDir, "index.html")) || !existsSync(join(siteDir, "veltra-update.wasm")))
    throw new Error(`no web page in ${siteDir}: build it first (cmake --build --preset web-site)`);
  // The demo's list of packages beside the site's build (app/web/CMakeLists.txt), else
  // a folder of this run.
  if (scenario === "listed-simulated") {
    firmwareDir = join(siteDir, "../demo-firmware");
  } else {
    firmwareDir = mkdtempSync(join(tmpdir(), "veltra-firmware-"));
    cleanups.push(() => rmSync(firmwareDir, { recursive: true, force: true }));
  }
  const origin = await servePage(siteDir, { firmwareDir });
  grantDevices(origin);
  switch (scenario) {
  case "trust":
    await trustTable(origin, "plain");
    break;
  case "demo-refused": {
    await bed("plug memory 130");
    const { page } = await openPage(origin + "/");
    const before = Number(await bed("reports memory"));
    const boxes = await press(page, join(dirname(process.argv[1]), "../../examples/demo.dat"),
                              { done: [OK_TEXT.en, FAIL_TEXT.en, "so nothing was sent"],
                                onBox: () => expectLabelledBox(page, REFUSED.demo) });
    expectEqual(boxes.length, 1, `the boxes of the demo package: ${JSON.stringify(boxes)}`);
    if (!boxes[0].startsWith(REFUSED.demo))
      throw new Error(`the demo package: the box says ${JSON.stringify(boxes[0])}, not ${JSON.stringify(REFUSED.demo)}`);
    await expectAtRest(page, { done: false, button: true }, "after the demo package");
    expectEqual(Number(await bed("reports memory")), before, "the reports the controller took for the demo package");
    await bed("check memory unfinished");
    break;
  }
  case "trust-keyed": {
    const { browser } = await trustTable(origin, "keyed");
    // The test key is trusted for a simulated controller, in any build.
    const simulated = await openTab(browser, origin + "/?simulate=memory");
    expectEqual(await press(simulated, null), ["New firmware 1.40 and current is 1.37\n", UPDATED],
                "the simulated controller's boxes");
    break;
  }
  case "memory":
  case "packet":
    await update(origin, scenario, { size: 64 * 1024 });
    break;
  case "unplug":
    // The memory controller pulls its cable at its 7th request (the 4th image piece).
    await update(origin, "memory", { unplugAfter: 6, size: 4096 });
    break;
  case "unplug-packet":
    // The packet controller pulls its cable after its 5th frame (the 2nd image piece), while the
    // page waits for its next request.
    await update(origin, "packet", { unplugAfter: 5, size: 4096 });
    break;
  case "stall": {
    // The controller stops taking reports mid-transfer (after its 12th: the version query, the
    // erase and the first image pieces are in): the page's write gives up at its limit and the
    // update ends with the failure text.
    await bed("plug memory 130 stall-after=12");
    const packagePath = await bed(`package memory ${64 * 1024}`);
    const { page } = await openPage(origin + "/");
    expectEqual(await press(page, packagePath), [confirmationOf("memory"), FAILED], "the messages");
    // Still plugged in: the button is there for another try.
    await expectAtRest(page, { done: false, button: true }, "after the failure");
    await bed("check memory unfinished");
    // Pressed again without a replug, the controller still taking nothing: the first run is over
    // (no "in use" from its claim, no box of it), and this one runs as any whose erase is not
    // acknowledged: confirmed, then ended with no further box, nothing flashed, the button back.
    expectEqual(await press(page, packagePath, { done: ["New firmware", FAIL_TEXT.en, "in use"] }),
                [confirmationOf("memory")], "the boxes of the second press");
    await expectAtRest(page, { done: false, button: true }, "after the second press");
    expectEqual(await page.evaluate(() => window.veltraPage.messages.length), 3, "the boxes shown in all");
    await bed("check memory unfinished");
    // It takes reports again (what the browser still held of the two runs reaches it now): the
    // next press updates it whole.
    await bed("resume memory");
    expectEqual(await press(page, packagePath), [confirmationOf("memory"), UPDATED], "the boxes once it takes reports");
    await expectAtRest(page, { done: true, button: true }, "after the update");
    await bed("check memory");
    break;
  }
  case "bed-dies": {
    // Run by harness_test.mjs, which kills the bed once this line is out: then the run waits as a
    // scenario waits for what the bed would bring, and only the bed's end may end it.
    await bed("plug memory 130");
    const { browser } = await openPage(origin + "/");
    console.log(`bed-dies: ready node=${process.pid} chromium=${browser.process().pid} dir=${process.env.UMOCKDEV_DIR}`);
    await within(600000, "the end of the run after the bed's (harness_test.mjs kills the bed)", new Promise(() => {}));
    break;
  }
  case "plug": {
    // Granted before (the policy), plugged in while the page is open: the browser's connect event.
    const { page } = await openPage(origin + "/");
    expectEqual(await page.$eval("#update", (e) => e.disabled), true, "the button before the controller");
    await bed("plug packet 130");
    await within(60000, "the arrival to enable the button",
      page.waitForSelector("#update:not([disabled])", { timeout: 0 }));
    await within(30000, "the version in the title",
      page.waitForFunction(() => document.title === "Veltra Update v2.80(GamePad V1.30)", { timeout: 0 }));
    await bed("unplug packet");
    await within(60000, "the removal to disable the button", page.waitForSelector("#update[disabled]", { timeout: 0 }));
    await within(30000, "the title without a version after the removal",
      page.waitForFunction(() => document.title === "Veltra Update v2.80", { timeout: 0 }));
    break;
  }
  case "chinese":
    await update(origin, "packet", { language: "zh-CN" });
    break;
  case "no-webhid": {
    const { page } = await openPage(origin + "/", { withoutWebHid: true });
    const text = await page.$eval("#unsupported", (e) => (e.hidden ? "" : e.textContent));
    if (!text.includes("WebHID") || !text.includes("Chrome"))
      throw new Error(`no explanation without WebHID: ${JSON.stringify(text)}`);
    expectEqual(await page.$eval("#window", (e) => e.hidden), true, "the window hidden");
    break;
  }
  case "insecure": {
    const { page } = await openPage(origin + "/", { insecure: true });
    const text = await page.$eval("#unsupported", (e) => (e.hidden ? "" : e.textContent));
    if (!text.includes("secure connection") || !text.includes("https://"))
      throw new Error(`no explanation outside a secure context: ${JSON.stringify(text)}`);
    expectEqual(await page.$eval("#window", (e) => e.hidden), true, "the window hidden");
    break;
  }
  case "cannot-open": {
    await bed("plug memory 130");
    const { page } = await openPage(origin + "/", { refuseOpen: true });
    const [box] = await answerMessages(page, ["cannot be opened"]);
    for (const part of ["webhid:1 (3f1a:3208) is connected but cannot be opened: NotAllowedError: Failed to open the device. (browser)",
                        "| sudo tee /etc/udev/rules.d/70-veltra-update.rules",
                        "sudo udevadm control --reload-rules"]) {
      if (!box.includes(part))
        throw new Error(`the box does not say "${part}": ${JSON.stringify(box)}`);
    }
    expectEqual(await page.$eval("#update", (e) => e.disabled), true, "the button disabled");
    // The note never says "Connected" for it.
    expectEqual(await page.$eval("#note", (e) => e.textContent),
                "Found but cannot be opened: Emulated HID device (3f1a:3208) (NotAllowedError: Failed to open the device.)", "the note");
    break;
  }
  default: {
    if (FAULTS[scenario]) {
      await FAULTS[scenario](origin);
      break;
    }
    const [way, kind] = scenario.split("-");
    if (way === "listed" && LISTED[kind]) {
      await LISTED[kind](origin);
      break;
    }
    if (!AGAIN[way] || !OFFERED[kind])
      throw new Error(`unknown scenario ${scenario}`);
    await AGAIN[way](origin, kind);
  }
  }
}

await runScript(scenario, main);
