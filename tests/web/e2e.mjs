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
//   unplug           the controller is pulled mid-transfer: the failure text
//   chinese          a zh-CN browser gets the Chinese texts, and an update works
//   no-webhid        a browser without WebHID gets the page's explanation
import { existsSync, mkdtempSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import puppeteer from "puppeteer-core";
import { serveSite } from "../../scripts/serve-web.mjs";

const [siteDir, scenario] = process.argv.slice(2);
const CHROMIUM = process.env.VELTRA_CHROMIUM || "/usr/bin/chromium";
const POLICY_DIR = "/etc/chromium/policies/managed";
const log = (...parts) => console.error("e2e:", ...parts);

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
async function bed(command) {
  process.stdout.write(`@bed ${command}\n`);
  const answer = await new Promise((resolve) => (answers.length ? resolve(answers.shift()) : waiting.push(resolve)));
  if (!answer.startsWith("ok"))
    throw new Error(`the bed refused "${command}": ${answer}`);
  return answer.slice(3);
}

// Fails with what was waited for when the promise does not settle in time.
function within(ms, what, promise) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms / 1000} s: ${what}`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

// ---- the browser ----
const cleanups = [];
async function cleanUp() {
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

// The page's origin may use the bed's devices without the chooser: a policy
// file read when Chromium starts, removed when the run ends.
function grantDevices(origin) {
  mkdirSync(POLICY_DIR, { recursive: true });
  const file = join(POLICY_DIR, `veltra-e2e-${process.pid}.json`);
  writeFileSync(file, JSON.stringify({ WebHidAllowAllDevicesForUrls: [origin] }));
  cleanups.push(() => rmSync(file, { force: true }));
}

async function openPage(url, { language = "en-US", withoutWebHid = false } = {}) {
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
  await within(60000, `the page ${url} to load`, page.goto(url, { waitUntil: "load" }));
  await within(60000, "the page to start",
    page.waitForFunction(() => window.veltraPage && ["ready", "unsupported"].includes(window.veltraPage.state),
                         { timeout: 0 }));
  return page;
}

// Answers the message boxes: confirms each, until one holds a text of done.
async function answerMessages(page, done) {
  const seen = [];
  for (;;) {
    await within(120000, `a message box (after ${JSON.stringify(seen)})`,
      page.waitForSelector("dialog#message[open]", { timeout: 0 }));
    const text = await page.$eval("#message-text", (e) => e.textContent);
    seen.push(text);
    await page.click("#message-ok");
    await page.waitForSelector("dialog#message:not([open])");
    if (done.some((t) => text.includes(t)))
      return seen;
  }
}

async function pressUpdateWith(page, packagePath) {
  await within(30000, "the USB Update button to be enabled", page.waitForSelector("#update:not([disabled])", { timeout: 0 }));
  const [chooser] = await within(30000, "the file picker",
    Promise.all([page.waitForFileChooser({ timeout: 0 }), page.click("#update")]));
  await chooser.accept([packagePath]);
}

function expectEqual(actual, expected, what) {
  if (JSON.stringify(actual) !== JSON.stringify(expected))
    throw new Error(`${what}: ${JSON.stringify(actual)}, expected ${JSON.stringify(expected)}`);
}

const OK_TEXT = { en: "Firmware upgraded!", zh: "升级成功。" };
const FAIL_TEXT = { en: "Firmware update failure", zh: "固件更新失败" };

async function update(origin, kind, { language = "en-US", unplugAfter = 0, size = 4096 } = {}) {
  await bed(`plug ${kind} 130${unplugAfter ? ` unplug-after=${unplugAfter}` : ""}`);
  const packagePath = await bed(`package ${kind} ${size}`);
  const page = await openPage(origin + "/", { language });
  const zh = language === "zh-CN";
  expectEqual(await page.$eval("#update", (e) => e.textContent), zh ? "USB 升级" : "USB Update", "the button's text");
  await pressUpdateWith(page, packagePath);
  const want = unplugAfter ? FAIL_TEXT : OK_TEXT;
  const messages = await answerMessages(page, [want.en, want.zh]);
  // The bed's packages: 1.37 beta2 for the memory controller, 4.00 beta1 for the packet one.
  const offered = kind === "memory" ? "1.37 beta2" : "4.00 beta1";
  const confirmation = zh ? `升级新固件 ${offered} 当前版本为 1.30\n` : `New firmware ${offered} and current is 1.30\n`;
  if (unplugAfter) {
    expectEqual(messages, [confirmation, `${want[zh ? "zh" : "en"]}\n`], "the messages");
    await bed(`check ${kind} unfinished`);
  } else {
    expectEqual(messages, [confirmation, `\n ${want[zh ? "zh" : "en"]} \n`], "the messages");
    expectEqual(await page.$eval("#done", (e) => !e.hidden), true, "the done text shown");
    await bed(`check ${kind}`);
  }
  return page;
}

async function main() {
  if (!existsSync(join(siteDir, "index.html")) || !existsSync(join(siteDir, "veltra-update.wasm")))
    throw new Error(`no web page in ${siteDir}: build it first (cmake --build --preset web-site)`);
  const server = await serveSite(siteDir, 0);
  cleanups.push(() => new Promise((resolve) => server.close(resolve)));
  const origin = `http://127.0.0.1:${server.address().port}`;
  grantDevices(origin);
  switch (scenario) {
  case "memory":
  case "packet":
    await update(origin, scenario, { size: 64 * 1024 });
    break;
  case "unplug":
    // The memory controller pulls its cable at its 7th request (the 4th image piece).
    await update(origin, "memory", { unplugAfter: 6, size: 4096 });
    break;
  case "chinese":
    await update(origin, "packet", { language: "zh-CN" });
    break;
  case "no-webhid": {
    const page = await openPage(origin + "/", { withoutWebHid: true });
    const text = await page.$eval("#unsupported", (e) => (e.hidden ? "" : e.textContent));
    if (!text.includes("WebHID") || !text.includes("Chrome"))
      throw new Error(`no explanation without WebHID: ${JSON.stringify(text)}`);
    expectEqual(await page.$eval("#window", (e) => e.hidden), true, "the window hidden");
    break;
  }
  default:
    throw new Error(`unknown scenario ${scenario}`);
  }
}

let failed = false;
try {
  await main();
  log(`${scenario}: passed`);
} catch (error) {
  failed = true;
  log(`${scenario}: FAILED: ${error.message}`);
} finally {
  await cleanUp();
}
process.exit(failed ? 1 : 0);
