// The browser's side of WebHidBackend (device/webhid_backend.cpp), linked
// into the page's program with --js-library. Everything runs on the page's
// thread; the functions that wait (open, send, wait for a report, claim) suspend
// the C++ caller (ASYNCIFY: each is marked "// @waits", from which the build
// lists the page's ASYNCIFY_IMPORTS) and resume it when the browser answers.
//
// The contract with the page's script (app/web/site/page.js):
//  - The backend makes Module.webHid when it is created (veltra_prepare).
//  - The page hands it the devices it may use: Module.webHid.add(device) for
//    each granted device that is connected (getDevices(), the chooser of
//    requestDevice(), a "connect" event), Module.webHid.remove(device) for a
//    "disconnect"; and after either calls Module._veltra_webhid_device_event
//    with 0x8000 (arrival) or 0x8004 (removal), as the desktop's device
//    notifications do.
//  - Module.webHid.errorText(error) words a browser's error as the program
//    does ("Name: message").
//  - The backend tells the page whether the browser opened a device:
//    Module.page.deviceOpened(device, null) or (device, reason), so that the
//    page says "Connected" only for a device that could be opened.
//  - Module.webHid.sampling = true (before an update) makes it keep where a
//    round trip's time goes, in Module.webHid.stats (bench/web_update.mjs);
//    off, a round trip costs nothing more.
// A device is numbered by the page's order of handing it over: the C++ side
// sees it as the path "webhid:N".
// A controller is claimed with a Web Lock (WebHidClaim), which the browser
// shares between the tabs and windows of the origin and ends with the page.
mergeInto(LibraryManager.library, {
  WebHidInstall: function () {
    if (Module.webHid)
      return;
    // The reports kept per device while nothing reads them (a hidraw node keeps
    // its reports too); the oldest goes first.
    const limit = 64;
    Module.webHid = {
      entries: [],
      nextId: 1,
      sampling: false,
      // The last 8192 samples (ms) of each step of a round trip: awaiting
      // sendReport, from its end to the answer's event, from the event to the
      // C++ code taking the report (its resumption), the C++ code's time from
      // taking a report to its next send.
      stats: { send: [], answer: [], take: [], code: [] },
      sampled: { send: 0, answer: 0, take: 0, code: 0 },
      sample(kind, ms) {
        this.stats[kind][this.sampled[kind]++ % 8192] = ms;
      },
      byId(id) { return this.entries.find((e) => e.id === id) || null; },
      wake(entry) {
        const waiter = entry.waiter;
        entry.waiter = null;
        if (waiter)
          waiter();
      },
      // A granted device that is connected; returns its number.
      add(device) {
        let entry = this.entries.find((e) => e.device === device);
        if (!entry) {
          entry = { id: this.nextId++, device: device, reports: [], waiter: null, attached: false };
          this.entries.push(entry);
          device.addEventListener("inputreport", (event) => {
            if (!entry.attached)
              return;
            const data = new Uint8Array(event.data.buffer, event.data.byteOffset, event.data.byteLength);
            const payload = new Uint8Array(64);
            payload.set(data.subarray(0, 64));
            if (this.sampling) {
              payload.arrived = performance.now();
              if (entry.sentAt) {
                this.sample("answer", payload.arrived - entry.sentAt);
                entry.sentAt = 0;
              }
            }
            entry.reports.push(payload);
            if (entry.reports.length > limit)
              entry.reports.shift();
            this.wake(entry);
          });
        }
        return entry.id;
      },
      // A device that was disconnected: its reads and writes fail from now on.
      remove(device) {
        const at = this.entries.findIndex((e) => e.device === device);
        if (at < 0)
          return;
        const entry = this.entries[at];
        this.entries.splice(at, 1);
        entry.attached = false;
        this.wake(entry);
      },
      opened(device, reason) {
        if (Module.page && Module.page.deviceOpened)
          Module.page.deviceOpened(device, reason);
      },
      // The Web Locks this page holds, by number: { release, done } (see WebHidClaim).
      locks: new Map(),
      nextLock: 1,
      // Per lock name, the request of a lock this page let go, until the browser has
      // ended it (a claim of the same name waits for that first).
      letGo: new Map(),
      errorText(error) {
        return (error && error.name ? error.name + ": " : "") + (error && error.message ? error.message : String(error));
      },
    };
  },

  // Writes (number, vendor id, product id) for each device, at most max; returns the count.
  WebHidList: function (out, max) {
    const entries = Module.webHid.entries.slice(0, max);
    entries.forEach((entry, i) => {
      HEAPU32[(out >> 2) + 3 * i] = entry.id;
      HEAPU32[(out >> 2) + 3 * i + 1] = entry.device.vendorId;
      HEAPU32[(out >> 2) + 3 * i + 2] = entry.device.productId;
    });
    return entries.length;
  },

  // Opens the device (once: it stays open while the page lives) and starts
  // keeping its reports. 0 when it is open, else the browser's reason (a heap
  // copy for the caller to free).
  // @waits for the browser to open the device
  WebHidOpen: function (id) {
    return Asyncify.handleAsync(async () => {
      const entry = Module.webHid.byId(id);
      if (!entry)
        return allocateUTF8("NotFoundError: the device is no longer connected");
      try {
        if (!entry.device.opened)
          await entry.device.open();
      } catch (error) {
        const reason = Module.webHid.errorText(error);
        Module.webHid.opened(entry.device, reason);
        return allocateUTF8(reason);
      }
      Module.webHid.opened(entry.device, null);
      entry.reports = [];
      entry.attached = true;
      return 0;
    });
  },

  // Stops keeping the device's reports (the next connection starts afresh).
  WebHidDetach: function (id) {
    const entry = Module.webHid.byId(id);
    if (!entry)
      return;
    entry.attached = false;
    entry.reports = [];
    Module.webHid.wake(entry);
  },

  // Sends the 64 payload bytes at data as report 0. 0 when the device took
  // it, -1 when it did not within limitMs, else the browser's reason (a heap
  // copy for the caller to free).
  // @waits for the browser to send the report
  WebHidSend: function (id, data, limitMs) {
    return Asyncify.handleAsync(async () => {
      const webHid = Module.webHid;
      const entry = webHid.byId(id);
      if (!entry || !entry.attached)
        return allocateUTF8("NotFoundError: the device is no longer connected");
      const payload = HEAPU8.slice(data, data + 64);
      const start = webHid.sampling ? performance.now() : 0;
      if (webHid.sampling && entry.takenAt) {
        webHid.sample("code", start - entry.takenAt);
        entry.takenAt = 0;
      }
      let timer = 0;
      const late = new Promise((resolve) => { timer = setTimeout(() => resolve("late"), limitMs); });
      try {
        const outcome = await Promise.race([entry.device.sendReport(0, payload), late]);
        clearTimeout(timer);
        if (webHid.sampling) {
          entry.sentAt = performance.now();
          webHid.sample("send", entry.sentAt - start);
        }
        return outcome === "late" ? -1 : 0;
      } catch (error) {
        clearTimeout(timer);
        return allocateUTF8(webHid.errorText(error));
      }
    });
  },

  // Takes the oldest report kept, without waiting: 1 (copied to dest), 0 (none), -1 (device gone).
  WebHidTake: function (id, dest) {
    const webHid = Module.webHid;
    const entry = webHid.byId(id);
    if (!entry || !entry.attached)
      return -1;
    if (!entry.reports.length)
      return 0;
    const report = entry.reports.shift();
    HEAPU8.set(report, dest);
    if (webHid.sampling && report.arrived) {
      entry.takenAt = performance.now();
      webHid.sample("take", entry.takenAt - report.arrived);
    }
    return 1;
  },

  // What names the device in every tab of the browser (the page's number
  // for it is its own): "VVVV:PPPP product name"; 0 when the page has no such
  // device. It names the model, not the one controller: WebHID gives a page
  // nothing that tells two identical devices apart (no serial number, no
  // path; the HIDDevice objects of two tabs are not comparable), so two
  // identical controllers share one name, and one lock.
  WebHidIdentity: function (id) {
    const entry = Module.webHid.byId(id);
    if (!entry)
      return 0;
    const hex = (n) => n.toString(16).padStart(4, "0");
    return allocateUTF8(`${hex(entry.device.vendorId)}:${hex(entry.device.productId)} ${entry.device.productName || ""}`);
  },

  // Asks for the Web Lock name and does not queue for it (ifAvailable): the
  // lock's number (> 0) when this page holds it now, 0 when another tab or
  // window holds it, -1 when no lock can be taken (its reason, a heap copy for
  // the caller to free, at reason). A held lock lasts until WebHidRelease: the
  // request's callback returns a promise that only the release settles.
  // @waits for the browser's answer to the lock request
  WebHidClaim: function (name, reason) {
    return Asyncify.handleAsync(async () => {
      const webHid = Module.webHid;
      const lockName = UTF8ToString(name);
      const refuse = (why) => {
        HEAPU32[reason >> 2] = allocateUTF8(why);
        return -1;
      };
      if (!navigator.locks)
        return refuse("the browser has no Web Locks (navigator.locks)");
      // A lock this page has just let go may not be ended in the browser yet:
      // its request settles once it is.
      const letGo = webHid.letGo.get(lockName);
      if (letGo)
        await letGo;
      const number = webHid.nextLock++;
      let release = null;
      const held = new Promise((resolve) => { release = resolve; });
      try {
        const granted = await new Promise((answer, fail) => {
          const done = navigator.locks.request(lockName, { ifAvailable: true }, (lock) => {
            answer(lock !== null);
            return lock === null ? null : held;
          });
          webHid.locks.set(number, { name: lockName, release, done });
          done.catch(fail);
        });
        if (granted)
          return number;
        webHid.locks.delete(number);
        return 0;
      } catch (error) {
        webHid.locks.delete(number);
        return refuse(webHid.errorText(error));
      }
    });
  },

  // Lets the lock go (another tab may take it at once).
  WebHidRelease: function (number) {
    const webHid = Module.webHid;
    const lock = webHid.locks.get(number);
    if (!lock)
      return;
    webHid.locks.delete(number);
    const ended = lock.done.catch(() => {}).then(() => {
      if (webHid.letGo.get(lock.name) === ended)
        webHid.letGo.delete(lock.name);
    });
    webHid.letGo.set(lock.name, ended);
    lock.release();
  },

  // Waits at most ms for a report to be kept: 1 (one is), 0 (timeout), -1 (device gone).
  // @waits for a report or the timeout
  WebHidWait: function (id, ms) {
    return Asyncify.handleAsync(async () => {
      const entry = Module.webHid.byId(id);
      if (!entry || !entry.attached)
        return -1;
      if (!entry.reports.length) {
        await new Promise((resolve) => {
          const timer = setTimeout(() => { entry.waiter = null; resolve(); }, ms);
          entry.waiter = () => { clearTimeout(timer); resolve(); };
        });
      }
      if (entry.reports.length)
        return 1;
      return Module.webHid.byId(id) && entry.attached ? 0 : -1;
    });
  },
});
