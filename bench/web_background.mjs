// How much longer an update takes through the page when its tab is put
// behind another one: the same update of one image on the same emulated
// controller (the umockdev bed), once with the page's tab in front and once
// in the background, in a Chromium that throttles background tabs as it does
// for its users (puppeteer's switches that turn this off are left out). Real time.
//
//   wine_hid_bed --native node bench/web_background.mjs SITE_DIR [SIZE_BYTES] [REPEAT]
//
// For each run: the wall time from the press of OK in the confirmation to the
// outcome box.
import { answerMessages, bed, grantDevices, openPage, pressUpdateWith, runScript, sendToBackground, servePage,
         within } from "../tests/web/harness.mjs";

const [siteDir, sizeArg = "65536", repeatArg = "3"] = process.argv.slice(2);
const size = Number(sizeArg);
const repeat = Number(repeatArg);
const DONE = ["Firmware upgraded!", "Firmware update failure"];
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function update(origin, background) {
  await bed("plug memory 130");
  const packagePath = await bed(`package memory ${size}`);
  const { page, browser } = await openPage(origin + "/", { asUsers: true });
  await pressUpdateWith(page, packagePath);
  let start = 0;
  // OK pressed, then (background) the user switches tabs at once.
  const boxes = await answerMessages(page, DONE, (text) => {
    if (text.startsWith("New firmware"))
      start = performance.now();
    return "ok";
  }, 0, async (text) => {
    if (background && text.startsWith("New firmware"))
      await sendToBackground(browser, page);
  });
  const ms = performance.now() - start;
  const hidden = await page.evaluate(() => document.visibilityState === "hidden");
  if (!boxes.at(-1).includes(DONE[0]) || hidden !== background)
    throw new Error(`the update failed or its tab was not where it should be: ${JSON.stringify(boxes)}, hidden ${hidden}`);
  await bed("check memory");
  await within(20000, "Chromium to close", browser.close());
  await bed("unplug memory");
  return ms;
}

async function main() {
  const origin = await servePage(siteDir);
  grantDevices(origin);
  const front = [], back = [];
  for (let i = 0; i < repeat; i++) {
    front.push(await update(origin, false));
    back.push(await update(origin, true));
  }
  const f = median(front), b = median(back);
  console.log([
    `# ${size} bytes, memory protocol, emulated controller (umockdev), median of ${repeat}`,
    `runs (ms)   tab in front ${front.map((ms) => ms.toFixed(0)).join(" ")}   in the background ${back.map((ms) => ms.toFixed(0)).join(" ")}`,
    `wall        tab in front ${f.toFixed(0)} ms   in the background ${b.toFixed(0)} ms   ratio ${(b / f).toFixed(2)}`,
  ].join("\n"));
}

await runScript("benchmark", main);
