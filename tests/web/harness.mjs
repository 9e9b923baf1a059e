// What the page's browser tests and benchmark share: the bed's commands
// (the process runs inside wine_hid_bed --native), a Chromium that the bed's
// devices are granted to, and the page's boxes and file picker. Every wait is
// bounded and says what it waited for when it times out.
import { mkdtempSync, readdirSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import puppeteer from "puppeteer-core";
import { serveSite } from "../../scripts/serve-web.mjs";

const CHROMIUM = process.env.VELTRA_CHROMIUM || "/usr/bin/chromium";
const POLICY_DIR = "/etc/chromium/policies/managed";
export const log = (...parts) => console.error("web:", ...parts);

// ---- the bed: one answer line per command ----
const answers = [];
const waiting = [];
createInterface({ input: process.stdin }).on("line", (line) => {
  const resolve = waiting.shift();
  if (resolve)
    resolve(line);
  else
    answers.push(line);
}).on("close", () => {
  inputClosed = true;
  if (spoken)
    bedEnded("its commands' pipe closed");
});
process.stdout.on("error", (error) => {
  if (spoken)
    bedEnded(`a command could not be written to it: ${error.code || error.message}`);
});
// A script that never speaks to a bed (screenshot.mjs, run outside one with no input) has none
// to lose: only once a command went out does the end of the input mean that the bed went.
let spoken = false;
let inputClosed = false;
// Set once the bed has gone.
let bedGone = null;
export async function bed(command) {
  spoken = true;
  if (inputClosed)
    bedEnded("its commands' pipe closed");
  if (bedGone)
    throw bedGone;
  process.stdout.write(`@bed ${command}\n`);
  const answer = await new Promise((resolve) => (answers.length ? resolve(answers.shift()) : waiting.push(resolve)));
  if (answer === null)
    throw bedGone;
  if (!answer.startsWith("ok"))
    throw new Error(`the bed refused "${command}": ${answer}`);
  return answer.slice(3);
}

// The bed has gone (killed, or ended at its deadline): the emulated controllers went with it,
// and nothing the script waits for can come any more. The run ends now, whatever it waits for,
// and takes its browser and policy file with it (within the clean-up's bound; whatever is left
// then goes with the exit).
function bedEnded(how) {
  if (bedGone)
    return;
  bedGone = new Error(`the bed ended (${how}): the run ends`);
  log(bedGone.message);
  for (const resolve of waiting.splice(0))
    resolve(null);
  within(60000, "the clean-up after the bed ended", cleanUp())
    .catch((error) => log(error.message))
    .finally(() => process.exit(1));
}

// Fails with what was waited for when the promise does not settle in time.
export function within(ms, what, promise) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms / 1000} s: ${what}`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// ---- the browser ----
export const cleanups = [];
export async function cleanUp() {
  while (cleanups.length) {
    try {
      await cleanups.pop()();
    } catch (error) {
      log(`clean-up: ${error.message}`);
    }
  }
}
// What must go even when the process ends without its clean-up (a signal
// during it, an exit from anywhere): synchronous steps, run at exit.
const atExit = [];
process.on("exit", () => {
  for (const step of atExit) {
    try {
      step();
    } catch { /* the others still run */ }
  }
});
// A signal (the bed's SIGTERM at its deadline, a ^C) cleans up, then ends:
// puppeteer's own handlers are off (openPage), so the browser closes here,
// once, and the policy file goes with the exit handler whatever happens.
const SIGNALS = { SIGHUP: 1, SIGINT: 2, SIGTERM: 15 };
for (const [signal, number] of Object.entries(SIGNALS))
  process.on(signal, () => cleanUp().finally(() => process.exit(128 + number)));

// Serves the site on 127.0.0.1 until the script ends; resolves to its origin.
// firmwareDir: served as the site's firmware/ folder.
export async function servePage(siteDir, { firmwareDir = null } = {}) {
  const server = await serveSite(siteDir, 0, { firmwareDir });
  cleanups.push(() => new Promise((resolve) => server.close(resolve)));
  return `http://127.0.0.1:${server.address().port}`;
}

// The page's origin may use the bed's devices without the chooser: a policy
// file read when Chromium starts, removed when the run ends.
// Files of earlier runs whose process is gone (killed before it could remove
// its own) are removed first: a stale grant would reach other origins' pages.
export function grantDevices(origin) {
  mkdirSync(POLICY_DIR, { recursive: true });
  for (const name of readdirSync(POLICY_DIR)) {
    const owner = /^veltra-e2e-(\d+)\.json$/.exec(name);
    if (owner && Number(owner[1]) !== process.pid && !processAlive(Number(owner[1]))) {
      rmSync(join(POLICY_DIR, name), { force: true });
      log(`removed the stale policy file ${name}`);
    }
  }
  const file = join(POLICY_DIR, `veltra-e2e-${process.pid}.json`);
  writeFileSync(file, JSON.stringify({ WebHidAllowAllDevicesForUrls: [origin] }));
  const remove = () => rmSync(file, { force: true });
  atExit.push(remove);
  cleanups.push(remove);
}

function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === "EPERM";
  }
}

// withoutWebHid: the browser has no navigator.hid; insecure: the page is not
// a secure context (as over plain HTTP from another host); refuseOpen: every
// device.open() is refused as the browser refuses a device it may not open;
// refuseRequest: requestDevice() is refused (as without a user's press);
// wasm: "missing" serves no .wasm (404), "damaged" a .wasm that is none;
// asUsers: the browser treats a tab in the background as it does for its users
// (puppeteer turns its timer throttling and renderer backgrounding off).
export async function openPage(url, { language = "en-US", withoutWebHid = false, insecure = false,
                                      refuseOpen = false, refuseRequest = false, wasm = "served",
                                      asUsers = false } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "veltra-chromium-"));
  cleanups.push(() => rmSync(profile, { recursive: true, force: true }));
  const browser = await within(60000, "Chromium to start", puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: profile,
    timeout: 60000,
    protocolTimeout: 120000,
    ignoreDefaultArgs: asUsers ? ["--disable-background-timer-throttling", "--disable-backgrounding-occluded-windows",
                                  "--disable-renderer-backgrounding"] : [],
    // This script's own handlers close the browser (and remove the policy file).
    handleSIGINT: false,
    handleSIGTERM: false,
    handleSIGHUP: false,
    env: { ...process.env, LANGUAGE: language.replace("-", "_") },
    // One process: a child forked under the umockdev preload may deadlock
    // on the preload's lock before it executes (about 1 start in 40).
    args: ["--no-sandbox", "--single-process", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           `--lang=${language}`, `--accept-lang=${language}`],
  }));
  cleanups.push(() => within(20000, "Chromium to close", browser.close()));
  // A browser still there at exit (its close timed out, or the exit came
  // first) is killed: it must not outlive the run and hold the bed's nodes.
  atExit.push(() => {
    const child = browser.process();
    if (child && child.exitCode === null && child.signalCode === null)
      child.kill("SIGKILL");
  });
  const page = await openTab(browser, url, { withoutWebHid, insecure, refuseOpen, refuseRequest, wasm });
  return { page, browser };
}

// Another tab of the browser with the page at url (the options as for openPage).
export async function openTab(browser, url, { withoutWebHid = false, insecure = false, refuseOpen = false,
                                              refuseRequest = false, wasm = "served" } = {}) {
  const page = await browser.newPage();
  page.on("console", (message) => {
    if (process.env.VELTRA_E2E_VERBOSE)
      log(`console.${message.type()}: ${message.text()}`);
  });
  page.on("pageerror", (error) => log(`page error: ${error.message}`));
  if (withoutWebHid)
    await page.evaluateOnNewDocument(() => { delete Object.getPrototypeOf(navigator).hid; });
  if (insecure)
    await page.evaluateOnNewDocument(() => { Object.defineProperty(window, "isSecureContext", { value: false }); });
  if (refuseOpen) {
    await page.evaluateOnNewDocument(() => {
      HIDDevice.prototype.open = () => Promise.reject(new DOMException("Failed to open the device.", "NotAllowedError"));
    });
  }
  if (refuseRequest) {
    await page.evaluateOnNewDocument(() => {
      HID.prototype.requestDevice = () => Promise.reject(new DOMException("Must be handling a user gesture to show a permission request.", "SecurityError"));
    });
  }
  if (wasm !== "served") {
    await page.setRequestInterception(true);
    page.on("request", (request) => {
      if (!request.url().endsWith(".wasm"))
        return request.continue();
      if (wasm === "missing")
        return request.respond({ status: 404, body: "" });
      return request.respond({ status: 200, contentType: "application/wasm", body: Buffer.from("not a module") });
    });
  }
  await within(60000, `the page ${url} to load`, page.goto(url, { waitUntil: "load" }));
  await within(60000, "the page to start",
    // (or its start-up to show a box)
    page.waitForFunction(() => (window.veltraPage && ["ready", "unsupported"].includes(window.veltraPage.state)) ||
                               document.querySelector("dialog#message[open]"), { timeout: 0 }));
  return page;
}

// Answers the message boxes: confirms each, until one holds a text of done.
// onBox(text) runs before each box is answered (a benchmark starts its clock);
// when it returns "cancel", the box is answered with Cancel instead.
// The boxes are told apart by the page's count of them, not by the dialog
// closing: the next box may open before this script has seen the last one
// close (an update that fails at once after its confirmation is answered).
// from: the page's count of boxes before the press whose boxes these are (a
// page that has shown boxes before).
// onAnswered(text) runs once the box is closed (a benchmark puts the tab in the
// background after its confirmation, as a user who presses OK and switches tabs).
export async function answerMessages(page, done, onBox = () => {}, from = 0, onAnswered = () => {}) {
  const seen = [];
  const boxOpen = (count) => window.veltraPage.messages.length > count && document.getElementById("message").open;
  for (;;) {
    await within(120000, `a message box (after ${JSON.stringify(seen)})`,
      // Polled by a timer: animation frames stop in a tab in the background.
      page.waitForFunction(boxOpen, { timeout: 0, polling: 250 }, from + seen.length));
    const text = await page.evaluate((count) => window.veltraPage.messages[count], from + seen.length);
    seen.push(text);
    const answer = await onBox(text);
    await pressButton(page, answer === "cancel" ? "#message-cancel" : "#message-ok");
    await within(30000, `the box ${JSON.stringify(text)} to close`,
      page.waitForFunction((count) => window.veltraPage.messages.length > count || !document.getElementById("message").open,
                           { timeout: 0, polling: 250 }, from + seen.length));
    await onAnswered(text);
    if (done.some((t) => text.includes(t)))
      return seen;
  }
}

// Presses a button of the page. A page in a tab in the background is not
// rendered: puppeteer's click first waits for the element to be in view
// through an IntersectionObserver, which calls back only when the page is
// rendered, and so never returned there ("Runtime.callFunctionOn timed out").
// Such a page gets the button's own click instead. (The box's close event,
// which the page awaits, also comes only with rendering: a box answered in
// the background lets the program go on once the tab is in front again, as
// for a user, who cannot press a button of a tab in the background anyway.)
export async function pressButton(page, selector) {
  if (await page.evaluate(() => document.visibilityState === "hidden"))
    await page.$eval(selector, (button) => button.click());
  else
    await page.click(selector);
}

// Puts the page's tab behind another one, as a user who switches tabs does;
// resolves once the page itself sees that it is hidden.
export async function sendToBackground(browser, page) {
  const other = await browser.newPage();
  await other.goto("about:blank");
  await other.bringToFront();
  await within(30000, "the page to be hidden", page.waitForFunction(() => document.visibilityState === "hidden",
                                                                    { timeout: 0, polling: 200 }));
  return other;
}

export async function pressUpdateWith(page, packagePath) {
  await within(30000, "the USB Update button to be enabled", page.waitForSelector("#update:not([disabled])", { timeout: 0 }));
  const [chooser] = await within(30000, "the file picker",
    Promise.all([page.waitForFileChooser({ timeout: 0 }), page.click("#update")]));
  await chooser.accept([packagePath]);
}

// Runs a script's main, cleans up whatever happened (the browser, the policy
// file, the server) and ends the process: 0 when main succeeded.
export async function runScript(what, main) {
  let failed = false;
  try {
    await main();
    log(`${what}: passed`);
  } catch (error) {
    failed = true;
    log(`${what}: FAILED: ${error.message}`);
  } finally {
    await cleanUp();
  }
  process.exit(failed ? 1 : 0);
}
