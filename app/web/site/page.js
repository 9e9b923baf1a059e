// The page around the update window: it draws what the window's logic (C++,
// veltra-update.wasm) tells it, hands the browser's HID devices and events to
// it, and asks the user for the controller (the browser's chooser) and the
// package (the file picker). Nothing leaves the machine.
"use strict";

(function () {
  const $ = (id) => document.getElementById(id);
  const params = new URLSearchParams(location.search);
  const simulate = params.get("simulate"); // "memory", "packet" or null (anything else is refused)

  // The page's own texts (the window's come from the program's string table).
  // Chinese exactly for a zh-CN browser, as the program chooses its texts.
  const language = (navigator.languages && navigator.languages[0]) || navigator.language || "en";
  const chinese = /^zh-(CN|Hans)/i.test(language);
  const TEXTS = {
    connect: ["Connect a controller…", "连接手柄…"],
    connectHint: [
      "Start the controller in its boot mode (hold Z+START while switching it on), plug it in, then connect it here.",
      "请让手柄进入 BOOT 模式（按住 Z+START 开机）并插入电脑，然后在这里连接它。"],
    granted: ["Connected: ", "已连接："],
    found: ["Found, opening: ", "已找到，正在打开："],
    notOpened: ["Found but cannot be opened: %s (%r)", "已找到但无法打开：%s（%r）"],
    notChosen: [
      "No controller was connected: %r. Press \u201cConnect a controller…\u201d to try again.",
      "未连接手柄：%r。请再次按\u201c连接手柄…\u201d。"],
    badSimulate: [
      "?simulate= takes \u201cmemory\u201d or \u201cpacket\u201d (a simulated controller of that protocol), not \u201c%s\u201d.",
      "?simulate= 的值应为\u201cmemory\u201d或\u201cpacket\u201d（该协议的模拟手柄），而不是\u201c%s\u201d。"],
    progress: ["Update progress", "升级进度"],
    simulated: [
      "A simulated controller (%s protocol) with the demo package: nothing is written to a real controller.",
      "模拟手柄（%s 协议）与演示固件包：不会写入任何真实手柄。"],
    privacy: [
      "The package you choose and everything about your controller stay on this computer: this page sends nothing anywhere.",
      "您选择的固件包和手柄的所有信息都只留在这台电脑上：本页面不会向任何地方发送数据。"],
    noHid: [
      "This browser cannot talk to USB game controllers: it has no WebHID.\n" +
        "Open this page in Chrome, Edge or Opera (version 113 or later) on Windows, macOS, Linux or ChromeOS, " +
        "or use the desktop program Veltra Update for Windows or Linux.",
      "此浏览器无法与 USB 手柄通信：它不支持 WebHID。\n" +
        "请在 Windows、macOS、Linux 或 ChromeOS 上使用 Chrome、Edge 或 Opera（113 或更高版本）打开本页面，" +
        "或使用 Windows 或 Linux 版的 Veltra Update 桌面程序。"],
    insecure: [
      "This page was not opened over a secure connection, so the browser does not let it use USB devices.\n" +
        "Open it from an https:// address (or from http://127.0.0.1 on your own computer).",
      "本页面不是通过安全连接打开的，浏览器因此不允许它使用 USB 设备。\n" +
        "请通过 https:// 地址打开它（或在本机上通过 http://127.0.0.1 打开）。"],
    failed: ["The page could not start: ", "页面无法启动："],
    stopped: [
      "The page stopped working: %s\nReload the page. If an update was running, start it again: the controller takes the whole image anew.",
      "页面已停止工作：%s\n请重新加载页面。如果正在升级，请重新开始升级：手柄会重新接收完整的固件。"],
    ok: ["OK", "确定"],
    cancel: ["Cancel", "取消"],
  };
  const text = (key) => TEXTS[key][chinese ? 1 : 0];
  document.documentElement.lang = chinese ? "zh-CN" : "en";

  // What a test (or a curious user) can read back: every message box shown.
  const shown = { messages: [], state: "loading" };
  window.veltraPage = shown;

  function showUnsupported(message) {
    const box = $("unsupported");
    box.textContent = message;
    box.hidden = false;
    // Not an empty or half-working window: the message is what is left.
    $("window").hidden = true;
    if ($("message").open)
      $("message").close();
    shown.state = "unsupported";
  }

  $("privacy").textContent = text("privacy");
  if (!window.isSecureContext) {
    showUnsupported(text("insecure"));
    return;
  }
  if (simulate !== null && simulate !== "memory" && simulate !== "packet") {
    showUnsupported(text("badSimulate").replace("%s", simulate));
    return;
  }
  if (!simulate && !("hid" in navigator)) {
    showUnsupported(text("noHid"));
    return;
  }

  // ---- one call into the program at a time ----
  // A call may suspend while it waits for the browser (a report, a timer, an
  // answer); the next starts only when it has returned, as a window's thread
  // handles one message after another.
  let chain = Promise.resolve();
  let running = 0;
  function call(name, args) {
    chain = chain.then(async () => {
      running++;
      try {
        await Module.ccall(name, null, args.map(() => "number"), args, { async: true });
      } catch (error) {
        // An exception that escapes the program leaves it in no known state
        // (a suspended call may never resume): the page says so, as for an abort.
        console.error(error);
        Module.onAbort(error);
      } finally {
        running--;
      }
      if (!running && shown.state === "starting")
        shown.state = "ready";
    });
    return chain;
  }

  // ---- the window ----
  const client = $("client");
  const controls = { progress: $("progress"), button: $("update"), done: $("done"), info: $("info") };
  controls.progress.setAttribute("aria-label", text("progress"));
  let unitX = 1.5, unitY = 1.5;

  // Dialog units of the dialog font: a quarter of its average character
  // width, an eighth of its character height.
  function measureUnits(fontPoints) {
    const family = getComputedStyle($("window")).fontFamily;
    const context = document.createElement("canvas").getContext("2d");
    context.font = `${fontPoints}pt ${family}`;
    const letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const metrics = context.measureText(letters);
    const height = (metrics.fontBoundingBoxAscent + metrics.fontBoundingBoxDescent) || fontPoints * 4 / 3 * 1.2;
    unitX = metrics.width / letters.length / 4;
    unitY = height / 8;
    $("window").style.fontSize = `${fontPoints}pt`;
  }

  let refocus = null; // what gets the focus back once it can take it (a button that was off)
  const page = {
    layout(width, height, fontPoints) {
      measureUnits(fontPoints);
      client.style.width = `${Math.round(width * unitX)}px`;
      client.style.height = `${Math.round(height * unitY)}px`;
    },
    placeControl(role, x, y, width, height) {
      const element = controls[role];
      if (!element)
        return;
      element.style.left = `${Math.round(x * unitX)}px`;
      element.style.top = `${Math.round(y * unitY)}px`;
      element.style.width = `${Math.round(width * unitX)}px`;
      element.style.height = `${Math.round(height * unitY)}px`;
    },
    accepted: [],
    acceptDevice(vendorId, productId) {
      this.accepted.push({ vendorId, productId });
    },
    setText(what, value) {
      if (what === "title") {
        $("caption").textContent = value;
        document.title = value;
      } else if (controls[what]) {
        controls[what].textContent = value;
      }
    },
    progressLow: 0,
    setProgressRange(low, high) {
      this.progressLow = low;
      controls.progress.max = Math.max(1, high - low);
    },
    setProgress(value) {
      const bar = controls.progress;
      bar.value = Math.min(Math.max(value - this.progressLow, 0), bar.max);
    },
    setFlag(what, on) {
      if (what === "button") {
        controls.button.disabled = !on;
        if (on && refocus === controls.button && [$("window"), document.body].includes(document.activeElement)) {
          refocus = null;
          controls.button.focus();
        }
      } else if (what === "done") {
        controls.done.hidden = !on;
      }
    },
    schedule() {
      call("veltra_run_posted", []);
    },
    showMessage(message, caption, okCancel) {
      shown.messages.push(message);
      const dialog = $("message");
      $("message-caption").textContent = caption;
      $("message-text").textContent = message;
      $("message-cancel").hidden = !okCancel;
      dialog.returnValue = "";
      // Focus goes into the box, and back to where it was when the box closes
      // (the window when that is gone or disabled meanwhile).
      const before = refocus || document.activeElement;
      refocus = null;
      dialog.showModal();
      $("message-ok").focus();
      return new Promise((resolve) => {
        dialog.addEventListener("close", () => {
          if (before && before !== document.body && before.isConnected && !before.disabled) {
            before.focus();
          } else {
            // The button is off while an update runs: the window holds the
            // focus until the button is back on, then the button has it again.
            $("window").focus();
            refocus = before && before !== document.body ? before : null;
          }
          // Escape closes the box: Cancel where there is one, else OK.
          resolve(dialog.returnValue === "ok" || (!okCancel && dialog.returnValue !== "cancel") ? 1 : 2);
        }, { once: true });
      });
    },
    // The package picked at the press that runs now: every offer of the run
    // gets it (a controller that identifies itself again asks anew), and
    // none once the press has ended.
    takePackage() {
      return chosenPackage;
    },
    // The browser opened a device (reason null) or refused to (its reason).
    deviceOpened(device, reason) {
      $("note").textContent = reason
        ? text("notOpened").replace("%s", describe(device)).replace("%r", reason)
        : text("granted") + describe(device);
    },
  };
  $("message-ok").textContent = text("ok");
  $("message-cancel").textContent = text("cancel");

  // ---- the package: picked at the press (the browser opens its picker only then) ----
  let chosenPackage = null;
  let packageNumber = 0;
  const PACKAGES = "/packages";

  // Removes a file or a folder with everything in it from the page's file system.
  function removeTree(path) {
    if (!Module.FS.isDir(Module.FS.stat(path).mode))
      return Module.FS.unlink(path);
    for (const name of Module.FS.readdir(path)) {
      if (name !== "." && name !== "..")
        removeTree(`${path}/${name}`);
    }
    Module.FS.rmdir(path);
  }

  // The picked file, stored in the page's own file system (only the program
  // reads it) in a folder of its own, so that its name is kept; the packages
  // of earlier presses go. Resolves to its path, or null when nothing was
  // picked or it could not be stored: a failure here must end the press, not
  // leave it waiting for ever (every later press would be ignored).
  function pickPackage() {
    const input = $("package");
    input.value = "";
    return new Promise((resolve) => {
      const store = async () => {
        const file = input.files && input.files[0];
        if (!file)
          return null;
        // Too large to hold in memory, or gone: this throws, and the offer has no package.
        const bytes = new Uint8Array(await file.arrayBuffer());
        if (Module.FS.analyzePath(PACKAGES).exists)
          removeTree(PACKAGES);
        Module.FS.mkdir(PACKAGES);
        packageNumber++;
        const folder = `${PACKAGES}/${packageNumber}`;
        Module.FS.mkdir(folder);
        const path = `${folder}/${file.name.replace(/[\/\\]/g, "_")}`;
        Module.FS.writeFile(path, bytes);
        return path;
      };
      const done = () => {
        input.removeEventListener("change", done);
        input.removeEventListener("cancel", done);
        store().then(resolve, (error) => {
          console.error(`the package could not be stored: ${error}`);
          resolve(null);
        });
      };
      input.addEventListener("change", done);
      input.addEventListener("cancel", done);
      input.click();
    });
  }

  // One press at a time: the picker, then the program's handler (queued
  // behind a call that runs now, as a press waits for a busy window).
  let pressing = false;
  controls.button.addEventListener("click", async () => {
    if (pressing || controls.button.disabled)
      return;
    pressing = true;
    try {
      if (!simulate)
        chosenPackage = await pickPackage();
      await call("veltra_update_clicked", []);
    } catch (error) {
      console.error(error);
    } finally {
      chosenPackage = null;
      pressing = false;
    }
  });

  // ---- the controller ----
  const ARRIVAL = 0x8000, REMOVAL = 0x8004;
  function describe(device) {
    return `${device.productName || "HID"} (${device.vendorId.toString(16).padStart(4, "0")}:` +
      `${device.productId.toString(16).padStart(4, "0")})`;
  }
  function accepted(device) {
    return page.accepted.some((d) => d.vendorId === device.vendorId && d.productId === device.productId);
  }
  // "Connected" only once the browser has opened it (page.deviceOpened).
  function added(device) {
    Module.webHid.add(device);
    $("note").textContent = (device.opened ? text("granted") : text("found")) + describe(device);
  }

  async function startOnDevices() {
    const connect = $("connect");
    connect.textContent = text("connect");
    connect.hidden = false;
    $("note").textContent = text("connectHint");
    connect.addEventListener("click", async () => {
      let devices = [];
      try {
        devices = await navigator.hid.requestDevice({ filters: page.accepted });
      } catch (error) {
        // Refused (no user's press, a policy) or failed: said where the user looks.
        $("note").textContent = text("notChosen").replace("%r", Module.webHid.errorText(error));
        return;
      }
      if (!devices.length)
        $("note").textContent = text("notChosen").replace("%r", chinese ? "未选择设备" : "none was chosen");
      for (const device of devices) {
        added(device);
        Module._veltra_webhid_device_event(ARRIVAL);
      }
    });
    navigator.hid.addEventListener("connect", (event) => {
      if (!accepted(event.device))
        return;
      added(event.device);
      Module._veltra_webhid_device_event(ARRIVAL);
    });
    navigator.hid.addEventListener("disconnect", (event) => {
      Module.webHid.remove(event.device);
      $("note").textContent = text("connectHint");
      Module._veltra_webhid_device_event(REMOVAL);
    });
    // Controllers granted before are there at once.
    for (const device of await navigator.hid.getDevices()) {
      if (accepted(device))
        added(device);
    }
  }

  window.addEventListener("beforeunload", (event) => {
    if (Module._veltra_update_running && Module._veltra_update_running()) {
      event.preventDefault();
      event.returnValue = "";
    }
  });

  // ---- the program ----
  let started = false;
  // Makes the window. It may wait for the browser (the keys this build
  // trusts are read through WebCrypto), so it is called as the others are.
  function prepare(simulated) {
    return Module.ccall("veltra_prepare", null, ["number"], [simulated], { async: true });
  }
  window.Module = {
    page,
    // A runtime that aborts (its .wasm not served or not valid, a fault in
    // the program) leaves no working window: the page says so.
    onAbort(what) {
      showUnsupported(started ? text("stopped").replace("%s", String(what)) : text("failed") + String(what));
    },
    // Debug lines of the program.
    print: (line) => console.log(line),
    printErr: (line) => console.debug(line),
    async onRuntimeInitialized() {
      try {
        started = true;
        $("window").hidden = false;
        shown.state = "starting";
        if (simulate === "memory" || simulate === "packet") {
          const protocol = { memory: ["memory", "内存"], packet: ["packet", "数据包"] }[simulate][chinese ? 1 : 0];
          $("note").textContent = text("simulated").replace("%s", protocol);
          await prepare(simulate === "packet" ? 2 : 1);
        } else {
          await prepare(0);
          await startOnDevices();
        }
        await call("veltra_start", []);
      } catch (error) {
        showUnsupported(text("failed") + error);
      }
    },
  };
  const script = document.createElement("script");
  script.src = "veltra-update.js";
  script.onerror = () => showUnsupported(text("failed") + "veltra-update.js");
  document.body.appendChild(script);
})();
