// What the page's browser tests and benchmark share: the bed's commands
// (the process runs inside wine_hid_bed --native), a Chromium that the bed's
// devices are granted to, and the page's boxes and file picker. Every wait is
// bounded and says what it waited for when it times out.
import { mkdtempSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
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
});
export async function bed(command) {
  process.stdout.write(`@bed ${command}\n`);
  const answer = await new Promise((resolve) => (answers.length ? resolve(answers.shift()) : waiting.push(resolve)));
  if (!answer.startsWith("ok"))
    throw new Error(`the bed refused "${command}": ${answer}`);
  return answer.slice(3);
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
for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"])
  process.on(signal, () => cleanUp().finally(() => process.exit(128 + 2)));

// Serves the site on 127.0.0.1 until the script ends; resolves to its origin.
export async function servePage(siteDir) {
  const server = await serveSite(siteDir, 0);
  cleanups.push(() => new Promise((resolve) => server.close(resolve)));
  return `http://127.0.0.1:${server.address().port}`;
}

// The page's origin may use the bed's devices without the chooser: a policy
// file read when Chromium starts, removed when the run ends.
export function grantDevices(origin) {
  mkdirSync(POLICY_DIR, { recursive: true });
  const file = join(POLICY_DIR, `veltra-e2e-${process.pid}.json`);
  writeFileSync(file, JSON.stringify({ WebHidAllowAllDevicesForUrls: [origin] }));
  cleanups.push(() => rmSync(file, { force: true }));
}

// withoutWebHid: the browser has no navigator.hid; insecure: the page is not
// a secure context (as over plain HTTP from another host); refuseOpen: every
// device.open() is refused as the browser refuses a device it may not open.
export async function openPage(url, { language = "en-US", withoutWebHid = false, insecure = false,
                                      refuseOpen = false } = {}) {
  const profile = mkdtempSync(join(tmpdir(), "veltra-chromium-"));
  cleanups.push(() => rmSync(profile, { recursive: true, force: true }));
  const browser = await within(60000, "Chromium to start", puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: profile,
    timeout: 60000,
    protocolTimeout: 120000,
    env: { ...process.env, LANGUAGE: language.replace("-", "_") },
    // One process: a child forked under the umockdev preload may deadlock
    // on the preload's lock before it executes (about 1 start in 40).
    args: ["--no-sandbox", "--single-process", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           `--lang=${language}`, `--accept-lang=${language}`],
  }));
  cleanups.push(() => within(20000, "Chromium to close", browser.close()));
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
  await within(60000, `the page ${url} to load`, page.goto(url, { waitUntil: "load" }));
  await within(60000, "the page to start",
    // (or its start-up to show a box)
    page.waitForFunction(() => (window.veltraPage && ["ready", "unsupported"].includes(window.veltraPage.state)) ||
                               document.querySelector("dialog#message[open]"), { timeout: 0 }));
  return { page, browser };
}

// Answers the message boxes: confirms each, until one holds a text of done.
// onBox(text) runs before each box is answered (a benchmark starts its clock).
// The boxes are told apart by the page's count of them, not by the dialog
// closing: the next box may open before this script has seen the last one
// close (an update that fails at once after its confirmation is answered).
export async function answerMessages(page, done, onBox = () => {}) {
  const seen = [];
  const boxOpen = (count) => window.veltraPage.messages.length > count && document.getElementById("message").open;
  for (;;) {
    await within(120000, `a message box (after ${JSON.stringify(seen)})`,
      page.waitForFunction(boxOpen, { timeout: 0 }, seen.length));
    const text = await page.evaluate((count) => window.veltraPage.messages[count], seen.length);
    seen.push(text);
    await onBox(text);
    await page.click("#message-ok");
    await within(30000, `the box ${JSON.stringify(text)} to close`,
      page.waitForFunction((count) => window.veltraPage.messages.length > count || !document.getElementById("message").open,
                           { timeout: 0 }, seen.length));
    if (done.some((t) => text.includes(t)))
      return seen;
  }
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
