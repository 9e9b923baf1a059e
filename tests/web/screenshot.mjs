// Screenshots of the web page with a simulated controller, in English and in
// Chinese (scripts/screenshot-web).
//   node tests/web/screenshot.mjs SITE_DIR OUT_DIR
import { join } from "node:path";
import { log, openPage, runScript, servePage, within } from "./harness.mjs";

const [siteDir, outDir] = process.argv.slice(2);

async function main() {
  const origin = await servePage(siteDir);
  for (const [language, name] of [["en-US", "web-en.png"], ["zh-CN", "web-zh.png"]]) {
    const { page, browser } = await openPage(`${origin}/?simulate=memory`, { language });
    await page.setViewport({ width: 720, height: 420 });
    await page.waitForSelector("#update:not([disabled])");
    await page.screenshot({ path: join(outDir, name) });
    log(`wrote ${join(outDir, name)}`);
    await within(20000, "Chromium to close", browser.close());
  }
}

await runScript("screenshots", main);
