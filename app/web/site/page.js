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
      "The package you choose and everything about your controller stay on this computer: this page sends nothing anywhere " +
        "(an update in one press fetches its package from this site, like the page's own files).",
      "您选择的固件包和手柄的所有信息都只留在这台电脑上：本页面不会向任何地方发送数据" +
        "（一键升级从本网站获取固件包，与页面自身的文件一样）。"],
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
    listed: ["Update to %s", "升级到 %s"],
    listedNone: [
      "No package on this site fits this controller, so nothing was sent to it.\n\nChoose a package with \u201cUSB Update\u201d instead.",
      "本网站没有适合此手柄的固件包，因此没有向它发送任何数据。\n\n请改用\u201cUSB 升级\u201d选择固件包。"],
    listedFetch: [
      "The package %s could not be fetched from this site (%r), so nothing was sent to the controller.\n\nReload the page and try again.",
      "无法从本网站获取固件包 %s（%r），因此没有向手柄发送任何数据。\n\n请重新加载页面后再试。"],
    listedMismatch: [
      "The package %s that this site sent is not the one its list of packages names (its size or SHA-256 differs), so nothing was sent to the controller.\n\nReload the page and try again; if this happens again, tell the site's maker.",
      "本网站发送的固件包 %s 与其固件包列表所列的不同（大小或 SHA-256 不一致），因此没有向手柄发送任何数据。\n\n请重新加载页面后再试；如果再次出现，请告知网站的制造商。"],
    listedVersion: [
      "The package %s that this site sent does not hold the firmware its list of packages names for this controller " +
        "(the list names %l, the package holds %r), so nothing was sent to the controller.\n\n" +
        "Reload the page and try again; if this happens again, tell the site's maker.",
      "本网站发送的固件包 %s 不含其固件包列表为此手柄所列的固件（列表为 %l，固件包中为 %r），因此没有向手柄发送任何数据。\n\n" +
        "请重新加载页面后再试；如果再次出现，请告知网站的制造商。"],
    listedVersionNone: ["none", "无"],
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
    return callWith(name, args.map(() => "number"), args);
  }
  function callWith(name, types, args) {
    chain = chain.then(async () => {
      running++;
      try {
        await Module.ccall(name, null, types, args, { async: true });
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
        $("listed").disabled = !on;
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
    // The site's package offered in one press now: its version, or "" for none.
    offerListed(versionText) {
      const button = $("listed");
      button.hidden = !versionText;
      button.textContent = versionText ? text("listed").replace("%s", versionText) : "";
      shown.listed = versionText;
    },
    // Fetches a package that the site's index lists into the page's file
    // system: its path there, or why not.
    async fetchListed(file) {
      try {
        const url = siteUrl(file);
        if (!url)
          return chinese ? "不是本网站的地址" : "not an address of this site";
        const response = await fetch(url, { cache: "no-cache", credentials: "same-origin", redirect: "error" });
        if (!response.ok)
          return `HTTP ${response.status}`;
        return storePackage(file.split("/").pop(), new Uint8Array(await response.arrayBuffer()));
      } catch (error) {
        return Module.webHid ? Module.webHid.errorText(error) : String(error);
      }
    },
    // reason: for "version", the version the package holds ("" for none); listedVersion: the one its index lists.
    listedText(what, file, reason, listedVersion) {
      const key = { none: "listedNone", fetch: "listedFetch", mismatch: "listedMismatch", version: "listedVersion" }[what];
      if (what === "version" && !reason)
        reason = text("listedVersionNone");
      return text(key).replace("%s", file).replace("%l", listedVersion).replace("%r", reason);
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

  // A package's bytes, stored in the page's own file system (only the
  // program reads it) in a folder of its own, so that its name is kept; the
  // packages of earlier presses go. Its path there.
  function storePackage(name, bytes) {
    if (Module.FS.analyzePath(PACKAGES).exists)
      removeTree(PACKAGES);
    Module.FS.mkdir(PACKAGES);
    packageNumber++;
    const folder = `${PACKAGES}/${packageNumber}`;
    Module.FS.mkdir(folder);
    const path = `${folder}/${(name || "package.dat").replace(/[\/\\]/g, "_")}`;
    Module.FS.writeFile(path, bytes);
    return path;
  }

  // ---- the site's packages: firmware/index.json beside the page ----
  // A maker may publish packages beside the page, listed in an index:
  //   { "packages": [ { "file": "pad-1.40.dat", "version": 140, "beta": 0,
  //                     "protocol": "memory", "ids": ["0x3009"], "size": 17112,
  //                     "sha256": "<64 hex digits>" }, ... ] }
  // (version: times 100, as in the package; ids: the Ids of its images that
  // the offer's entry search finds, product ids for the memory protocol,
  // product codes for the packet protocol; "demo": true only in the demo's
  // index, for simulated controllers). The program chooses among them; the
  // page only reads the list and refuses what it cannot take.
  const INDEX = "firmware/index.json";
  // The address of a file the index names, when it is one of this site's
  // (a path relative to the index); null for another origin or a whole URL.
  function siteUrl(file) {
    if (typeof file !== "string" || !file || /^[a-z][a-z0-9+.-]*:/i.test(file) || /^[\/\\]{2}/.test(file) ||
        file.includes("\\"))
      return null;
    const url = new URL(file, new URL(INDEX, location.href));
    return url.origin === location.origin ? url.href : null;
  }
  // One entry of the index as the program takes it, or why it is not taken.
  function listedEntry(entry) {
    const id = (value) => (typeof value === "number" && Number.isInteger(value) && value >= 0 && value <= 0xFFFFFFFF
      ? value : typeof value === "string" && /^0x[0-9a-f]{1,8}$/i.test(value) ? parseInt(value, 16) : null);
    const small = (value) => Number.isInteger(value) && value >= 0 && value <= 0xFFFF;
    if (!entry || typeof entry !== "object")
      return "not an object";
    if (!siteUrl(entry.file))
      return `file ${JSON.stringify(entry.file)} is not a path on this site`;
    if (!small(entry.version) || !small(entry.beta ?? 0))
      return "version or beta is not a number from 0 to 65535";
    if (entry.protocol !== "memory" && entry.protocol !== "packet")
      return "protocol is neither memory nor packet";
    const ids = Array.isArray(entry.ids) ? entry.ids.map(id) : [];
    if (!ids.length || ids.includes(null))
      return "ids is not a list of numbers";
    if (!Number.isSafeInteger(entry.size) || entry.size < 0)
      return "size is not a number of bytes";
    if (typeof entry.sha256 !== "string" || !/^[0-9a-f]{64}$/i.test(entry.sha256))
      return "sha256 is not 64 hexadecimal digits";
    return { file: entry.file, version: entry.version, beta: entry.beta ?? 0, memory: entry.protocol === "memory" ? 1 : 0,
             ids: ids.map((n) => n.toString(16)).join(","), size: entry.size, sha256: entry.sha256.toLowerCase(),
             demo: entry.demo === true ? 1 : 0 };
  }
  // Reads the index (none on the site: no offer) and hands its packages to the program.
  async function readIndex() {
    shown.index = { taken: 0, refused: [] };
    let index;
    try {
      const response = await fetch(INDEX, { cache: "no-cache", credentials: "same-origin", redirect: "error" });
      if (!response.ok)
        return;
      index = await response.json();
    } catch (error) {
      console.warn(`${INDEX}: ${error}`);
      return;
    }
    for (const entry of (index && Array.isArray(index.packages) ? index.packages : [])) {
      const listed = listedEntry(entry);
      if (typeof listed === "string") {
        console.warn(`${INDEX}: a package is left out: ${listed}`);
        shown.index.refused.push(listed);
        continue;
      }
      shown.index.taken++;
      await callWith("veltra_list_package", ["string", "number", "number", "number", "string", "number", "string", "number"],
                     [listed.file, listed.version, listed.beta, listed.memory, listed.ids, listed.size, listed.sha256, listed.demo]);
    }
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
        return storePackage(file.name, new Uint8Array(await file.arrayBuffer()));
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

  // The press that takes the site's package: no picker, the same update.
  $("listed").addEventListener("click", async () => {
    if (pressing || $("listed").disabled)
      return;
    pressing = true;
    try {
      await call("veltra_listed_update_clicked", []);
    } catch (error) {
      console.error(error);
    } finally {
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
        await Promise.all([readIndex(), call("veltra_start", [])]);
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
