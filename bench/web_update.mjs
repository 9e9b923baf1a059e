// The same update through the web page and through the native tool, on the
// same emulated controller: a memory-protocol controller behind an emulated
// hidraw node (the umockdev bed), the same package. Real time.
//
//   scripts/bench-web [SIZE] [REPEAT]      (builds what it needs and runs this in the bed)
//   wine_hid_bed --native node bench/web_update.mjs SITE_DIR CLI [SIZE_BYTES] [REPEAT]
//
// For each run: the wall time from the confirmation to the end of the update
// (the browser: from the press of OK in the page's box to its outcome box; the
// native tool: its whole run less that of "list", i.e. less start-up,
// discovery and the version query), the output reports the controller took in
// that time, and the time per round trip with the protocol's fixed waits (two
// erases of 1000 ms) left out. For the page also where a round trip's time
// goes (the page's own counters, Module.webHid.stats), its first paint and
// the size of what it downloads.
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { gzipSync } from "node:zlib";
import { answerMessages, bed, grantDevices, openPage, pressUpdateWith, runScript, servePage, within }
  from "../tests/web/harness.mjs";

const [siteDir, cli, sizeArg = "65536", repeatArg = "3"] = process.argv.slice(2);
const size = Number(sizeArg);
const repeat = Number(repeatArg);
const FIXED_WAITS_MS = 2 * 1000; // the memory protocol waits a second before each of its two erase answers
const DONE = ["Firmware upgraded!", "Firmware update failure"];

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const reports = async () => Number(await bed("reports memory"));

function run(command, args) {
  return new Promise((resolve, reject) => {
    const start = performance.now();
    const child = spawn(command, args, { stdio: ["ignore", "ignore", "ignore"] });
    child.on("error", reject);
    child.on("exit", (code) => resolve({ code, ms: performance.now() - start }));
  });
}

async function throughTheBrowser(origin) {
  await bed("plug memory 130");
  const packagePath = await bed(`package memory ${size}`);
  const { page, browser } = await openPage(origin + "/");
  // The page keeps where a round trip's time goes only when asked.
  await page.evaluate(() => { Module.webHid.sampling = true; });
  await pressUpdateWith(page, packagePath);
  let start = 0, before = 0;
  const boxes = await answerMessages(page, DONE, async (text) => {
    if (text.startsWith("New firmware")) {
      before = await reports();
      start = performance.now();
    }
  });
  const ms = performance.now() - start;
  const taken = (await reports()) - before;
  if (!boxes.at(-1).includes(DONE[0]))
    throw new Error(`the update through the page failed: ${JSON.stringify(boxes)}`);
  await bed("check memory");
  const stats = await page.evaluate(() => Module.webHid.stats);
  await within(20000, "Chromium to close", browser.close());
  await bed("unplug memory");
  return { ms, reports: taken, stats };
}

async function throughTheNativeTool() {
  await bed("plug memory 130");
  const packagePath = await bed(`package memory ${size}`);
  const info = await run(cli, ["list"]);
  const afterInfo = await reports();
  const update = await run(cli, ["update", packagePath, "--yes"]);
  const afterUpdate = await reports();
  if (info.code !== 0 || update.code !== 0)
    throw new Error(`the native tool failed: list ${info.code}, update ${update.code}`);
  await bed("check memory");
  await bed("unplug memory");
  // The update's run repeats what "list" does (discovery, the version query) first.
  return { ms: update.ms - info.ms, reports: afterUpdate - 2 * afterInfo };
}

async function firstPaint(origin) {
  const { page, browser } = await openPage(origin + "/?simulate=memory");
  const paint = await page.evaluate(() => {
    const entry = performance.getEntriesByName("first-contentful-paint")[0];
    return entry ? entry.startTime : NaN;
  });
  await within(20000, "Chromium to close", browser.close());
  return paint;
}

function downloadSizes() {
  const files = ["index.html", "page.js", "style.css", "veltra-update.js", "veltra-update.wasm", "icon.png"];
  return files.map((name) => {
    const bytes = readFileSync(join(siteDir, name));
    return { name, bytes: bytes.length, gzip: gzipSync(bytes, { level: 9 }).length };
  });
}

async function main() {
  const origin = await servePage(siteDir);
  grantDevices(origin);

  const browser = [], native = [];
  for (let i = 0; i < repeat; i++) {
    native.push(await throughTheNativeTool());
    browser.push(await throughTheBrowser(origin));
  }
  const perTrip = (r) => (r.ms - FIXED_WAITS_MS) / r.reports;
  const b = median(browser.map((r) => r.ms)), n = median(native.map((r) => r.ms));
  const bt = median(browser.map(perTrip)), nt = median(native.map(perTrip));
  const out = [];
  out.push(`# ${size} bytes, memory protocol, emulated controller (umockdev), median of ${repeat}`);
  out.push(`runs (ms)       browser ${browser.map((r) => r.ms.toFixed(0)).join(" ")}   native ${native.map((r) => r.ms.toFixed(0)).join(" ")}`);
  out.push(`round trips     browser ${browser[0].reports}   native ${native[0].reports}`);
  out.push(`wall            browser ${b.toFixed(0)} ms   native ${n.toFixed(0)} ms   ratio ${(b / n).toFixed(2)}`);
  out.push(`per round trip  browser ${bt.toFixed(3)} ms   native ${nt.toFixed(3)} ms   added ${(bt - nt).toFixed(3)} ms` +
           `   (fixed waits of ${FIXED_WAITS_MS} ms left out)`);
  const s = browser[browser.length - 1].stats;
  // Medians: the erase waits fall between a send and the next take.
  const m = (kind) => median(s[kind]).toFixed(3);
  out.push(`page, per round trip (medians): sendReport awaited ${m("send")} ms, its end to the answer's event ` +
           `${m("answer")} ms, the event to the C++ code taking the report ${m("take")} ms, ` +
           `the C++ code from that to its next send ${m("code")} ms`);
  out.push(`first contentful paint (?simulate=memory): ${(await firstPaint(origin)).toFixed(0)} ms`);
  const sizes = downloadSizes();
  for (const f of sizes)
    out.push(`download ${f.name.padEnd(20)} ${String(f.bytes).padStart(7)} bytes, gzip -9 ${String(f.gzip).padStart(7)}`);
  const wasmJs = sizes.filter((f) => f.name.startsWith("veltra-update.")).reduce((t, f) => t + f.gzip, 0);
  const all = sizes.reduce((t, f) => t + f.gzip, 0);
  out.push(`download .wasm + .js gzip -9: ${(wasmJs / 1024).toFixed(1)} KiB; the whole page: ${(all / 1024).toFixed(1)} KiB`);
  console.log(out.join("\n"));
}

await runScript("benchmark", main);
