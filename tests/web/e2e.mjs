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
//   stall            the controller stops taking reports mid-transfer: the failure text
//   chinese          a zh-CN browser gets the Chinese texts, and an update works
//   plug             a controller plugged in after the page has loaded is found (its version in
//                    the title, the button on), and its removal is seen
//   no-webhid        a browser without WebHID gets the page's explanation
//   insecure         a page that is not in a secure context says why and what to do
//   cannot-open      a controller the browser cannot open: why, and (on Linux) the rule's command
import { existsSync } from "node:fs";
import { join } from "node:path";
import { answerMessages, bed, grantDevices, openPage, pressUpdateWith, runScript, servePage, within }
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

async function main() {
  if (!existsSync(join(siteDir, "index.html")) || !existsSync(join(siteDir, "veltra-update.wasm")))
    throw new Error(`no web page in ${siteDir}: build it first (cmake --build --preset web-site)`);
  const origin = await servePage(siteDir);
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
  case "unplug-packet":
    // The packet controller pulls its cable after its 5th frame (the 2nd image piece), while the
    // page waits for its next request.
    await update(origin, "packet", { unplugAfter: 5, size: 4096 });
    break;
  case "stall": {
    // The controller stops taking reports mid-transfer: the page's write gives up at its limit
    // and the update ends with the failure text.
    await bed("plug memory 130");
    const packagePath = await bed(`package memory ${64 * 1024}`);
    const { page } = await openPage(origin + "/");
    await pressUpdateWith(page, packagePath);
    const messages = await answerMessages(page, [FAIL_TEXT.en, OK_TEXT.en], async (text) => {
      if (text.startsWith("New firmware")) {
        // Once the first pieces are in, after the box is answered.
        setTimeout(async () => {
          await page.waitForFunction(() => document.getElementById("progress").value > 0, { timeout: 0 });
          await bed("stall memory");
        }, 0);
      }
    });
    expectEqual(messages.at(-1), `${FAIL_TEXT.en}\n`, "the last message");
    await bed("check memory unfinished");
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
    break;
  }
  default:
    throw new Error(`unknown scenario ${scenario}`);
  }
}

await runScript(scenario, main);
