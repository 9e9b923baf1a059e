// Screenshots of the web page with a simulated controller, in English and in
// Chinese (scripts/screenshot-web).
//   node tests/web/screenshot.mjs SITE_DIR OUT_DIR
import { join } from "node:path";
import { serveSite } from "../../scripts/serve-web.mjs";
import { cleanUp, cleanups, log, openPage, within } from "./harness.mjs";

const [siteDir, outDir] = process.argv.slice(2);

async function main() {
  const server = await serveSite(siteDir, 0);
  cleanups.push(() => new Promise((resolve) => server.close(resolve)));
  const origin = `http://127.0.0.1:${server.address().port}`;
  for (const [language, name] of [["en-US", "web-en.png"], ["zh-CN", "web-zh.png"]]) {
    const { page, browser } = await openPage(`${origin}/?simulate=memory`, { language });
    await page.setViewport({ width: 720, height: 420 });
    await page.waitForSelector("#update:not([disabled])");
    await page.screenshot({ path: join(outDir, name) });
    log(`wrote ${join(outDir, name)}`);
    await within(20000, "Chromium to close", browser.close());
  }
}

let failed = false;
try {
  await main();
} catch (error) {
  failed = true;
  log(`screenshots failed: ${error.message}`);
} finally {
  await cleanUp();
}
process.exit(failed ? 1 : 0);
