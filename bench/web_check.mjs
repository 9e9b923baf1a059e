// The page's check of a picked package (its signature and structure, in one
// pass over the file, through WebCrypto) against the update it comes before:
// a signed 64 KiB package and a signed 16 MiB one picked in the web page, on
// a memory-protocol controller of the umockdev bed. Real time.
//
//   scripts/bench-web --check [REPEAT]      (builds what it needs and runs this in the bed)
//   wine_hid_bed --native node bench/web_check.mjs SITE_DIR [REPEAT]
//
// The check's time: from the program asking the page for the picked package
// (Module.page.takePackage, the package already in the page's memory) to the
// confirmation box that follows the check and the offer's plan
// (Module.page.showMessage): the package opened, read once in 64 KiB blocks,
// its covered bytes hashed (WebCrypto has no streaming digest: the pieces
// are kept and hashed at the end), the signature verified, the entries
// walked. The update's time: from the press of OK in that box to the outcome
// box (64 KiB only; the 16 MiB package is cancelled at its confirmation).
import { answerMessages, bed, grantDevices, openPage, pressUpdateWith, runScript, servePage, within }
  from "../tests/web/harness.mjs";

const [siteDir, repeatArg = "3"] = process.argv.slice(2);
const repeat = Number(repeatArg);
const DONE = ["Firmware upgraded!", "Firmware update failure"];
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// One press with a package of size bytes signed by the test key: the check's
// time, and the update's when update is set (else Cancel at the confirmation).
async function once(page, size, update) {
  const packagePath = await bed(`package memory ${size} signed=test`);
  await page.evaluate(() => {
    const marks = (window.veltraBench = { asked: 0, confirmation: 0 });
    const take = Module.page.takePackage, show = Module.page.showMessage;
    Module.page.takePackage = function () {
      marks.asked = performance.now();
      return take.call(this);
    };
    Module.page.showMessage = function (text, ...rest) {
      if (text.startsWith("New firmware") && !marks.confirmation)
        marks.confirmation = performance.now();
      return show.call(this, text, ...rest);
    };
  });
  const before = await page.evaluate(() => window.veltraPage.messages.length);
  await pressUpdateWith(page, packagePath);
  let start = 0;
  const boxes = await answerMessages(page, update ? DONE : ["New firmware"], (text) => {
    if (!text.startsWith("New firmware"))
      return "ok";
    start = performance.now();
    return update ? "ok" : "cancel";
  }, before);
  const updateMs = performance.now() - start;
  if (update && !boxes.at(-1).includes(DONE[0]))
    throw new Error(`the update failed: ${JSON.stringify(boxes)}`);
  if (update)
    await bed("check memory");
  const marks = await page.evaluate(() => window.veltraBench);
  await within(30000, "the press to end", page.waitForFunction(() => !Module._veltra_update_running(), { timeout: 0 }));
  return { checkMs: marks.confirmation - marks.asked, updateMs: update ? updateMs : NaN };
}

async function main() {
  const origin = await servePage(siteDir);
  grantDevices(origin);
  await bed("plug memory 130");
  const { page } = await openPage(origin + "/");
  const small = [], large = [];
  for (let i = 0; i < repeat; i++) {
    small.push(await once(page, 64 * 1024, true));
    large.push(await once(page, 16 * 1024 * 1024, false));
  }
  const out = [];
  out.push(`# the page's check of a signed package (test key), memory controller of the umockdev bed, median of ${repeat}`);
  out.push(`check 64 KiB      ${median(small.map((r) => r.checkMs)).toFixed(1)} ms   (runs: ${small.map((r) => r.checkMs.toFixed(1)).join(" ")})`);
  out.push(`check 16 MiB      ${median(large.map((r) => r.checkMs)).toFixed(1)} ms   (runs: ${large.map((r) => r.checkMs.toFixed(1)).join(" ")})`);
  out.push(`update 64 KiB     ${median(small.map((r) => r.updateMs)).toFixed(0)} ms   (runs: ${small.map((r) => r.updateMs.toFixed(0)).join(" ")})`);
  out.push(`check 64 KiB / its update: ${(100 * median(small.map((r) => r.checkMs)) / median(small.map((r) => r.updateMs))).toFixed(2)} %`);
  console.log(out.join("\n"));
}

await runScript("benchmark", main);
