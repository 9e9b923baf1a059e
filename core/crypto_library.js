// The browser's side of the cryptography seam (core/crypto_webcrypto.cpp),
// linked with --js-library: WebCrypto (crypto.subtle), which answers with
// promises. The C++ caller waits for the answer and looks synchronous:
//  - in the page (one thread, ASYNCIFY) each function below suspends its
//    caller until the promise settles: each is marked "// @waits", from
//    which the build lists the page's ASYNCIFY_IMPORTS;
//  - in the unit suite under node (with threads, where ASYNCIFY cannot
//    suspend a thread), the caller runs on a worker: the work is handed to
//    the runtime's main thread, whose event loop is free, and the worker
//    sleeps on a word of the shared memory until the main thread has
//    written the answer there.
// WebCrypto copies what it is given: every buffer handed to it is a copy of
// the heap's bytes (it refuses views of shared memory), and answers are
// written to the heap after the await, through the heap's current view.
// Without WebCrypto (a page outside a secure context, which cannot use
// WebHID either) every function answers "no": a digest is then missing and
// no signature verifies, so no signed package is trusted.
mergeInto(LibraryManager.library, {
  $VeltraCrypto: {
    subtle: function () {
      if (globalThis.crypto && globalThis.crypto.subtle)
        return globalThis.crypto.subtle;
      // node 18 has WebCrypto only as a module (global from node 19 on).
      if (typeof require === "function")
        return require("crypto").webcrypto.subtle;
      throw new Error("no WebCrypto (crypto.subtle) here");
    },
    p256: { name: "ECDSA", namedCurve: "P-256" },
    // The SHA-256 of count bytes at data, written to out (32 bytes): 1, or 0 on failure.
    sha256: async function (data, count, out) {
      const digest = await VeltraCrypto.subtle().digest("SHA-256", HEAPU8.slice(data, data + count));
      HEAPU8.set(new Uint8Array(digest), out);
      return 1;
    },
    // 1 when the 64 bytes r||s at signature are an ECDSA P-256 / SHA-256
    // signature of count bytes at message by the uncompressed point (65 bytes) at point.
    verify: async function (point, message, count, signature) {
      const subtle = VeltraCrypto.subtle();
      // importKey refuses a point that is not on the curve.
      const key = await subtle.importKey("raw", HEAPU8.slice(point, point + 65), VeltraCrypto.p256, false, ["verify"]);
      const valid = await subtle.verify({ name: "ECDSA", hash: "SHA-256" }, key,
                                        HEAPU8.slice(signature, signature + 64), HEAPU8.slice(message, message + count));
      return valid ? 1 : 0;
    },
    // The point (65 bytes, to out) of the P-256 public key whose
    // SubjectPublicKeyInfo is base64 text (NUL-terminated) at base64: 1, or 0
    // when it is no P-256 public key.
    spkiPoint: async function (base64, out) {
      const text = UTF8ToString(base64).replace(/\s+/g, "");
      const der = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
      const subtle = VeltraCrypto.subtle();
      const key = await subtle.importKey("spki", der, VeltraCrypto.p256, true, ["verify"]);
      const raw = new Uint8Array(await subtle.exportKey("raw", key));
      if (raw.length !== 65 || raw[0] !== 4)
        return 0;
      HEAPU8.set(raw, out);
      return 1;
    },
    // Runs one of the above to its end: its answer, or 0 when it threw (a
    // key that is no point of the curve, text that is no key: answers, not faults).
    settle: function (work) {
      return Promise.resolve().then(work).then((answer) => answer, () => 0);
    },
  },

#if USE_PTHREADS
  // Runs on the runtime's main thread (proxied, without waiting for it):
  // starts the work, and when it has settled writes its answer at flag + 4,
  // then 1 at flag, and wakes the thread waiting there.
  VeltraCryptoStart__deps: ["$VeltraCrypto"],
  VeltraCryptoStart__proxy: "async",
  VeltraCryptoStart: function (operation, a, b, c, d, flag) {
    const work = [
      () => VeltraCrypto.sha256(a, b, c),
      () => VeltraCrypto.verify(a, b, c, d),
      () => VeltraCrypto.spkiPoint(a, b),
    ][operation];
    VeltraCrypto.settle(work).then((answer) => {
      HEAP32[(flag >> 2) + 1] = answer;
      Atomics.store(HEAP32, flag >> 2, 1);
      Atomics.notify(HEAP32, flag >> 2);
    });
  },
  // On the calling worker: hands the work over and sleeps until it is done.
  $VeltraCryptoAwait__deps: ["VeltraCryptoStart", "malloc", "free"],
  $VeltraCryptoAwait: function (operation, a, b, c, d) {
    const flag = _malloc(8);
    HEAP32[flag >> 2] = 0;
    _VeltraCryptoStart(operation, a, b, c, d, flag);
    while (Atomics.load(HEAP32, flag >> 2) === 0)
      Atomics.wait(HEAP32, flag >> 2, 0);
    const answer = HEAP32[(flag >> 2) + 1];
    _free(flag);
    return answer;
  },
  VeltraSha256__deps: ["$VeltraCryptoAwait"],
  VeltraSha256: function (data, count, out) {
    return VeltraCryptoAwait(0, data, count, out, 0);
  },
  VeltraVerifyP256__deps: ["$VeltraCryptoAwait"],
  VeltraVerifyP256: function (point, message, count, signature) {
    return VeltraCryptoAwait(1, point, message, count, signature);
  },
  VeltraSpkiPoint__deps: ["$VeltraCryptoAwait"],
  VeltraSpkiPoint: function (base64, out) {
    return VeltraCryptoAwait(2, base64, out, 0, 0);
  },
#else
  VeltraSha256__deps: ["$VeltraCrypto"],
  // @waits for WebCrypto
  VeltraSha256: function (data, count, out) {
    return Asyncify.handleAsync(() => VeltraCrypto.settle(() => VeltraCrypto.sha256(data, count, out)));
  },
  VeltraVerifyP256__deps: ["$VeltraCrypto"],
  // @waits for WebCrypto
  VeltraVerifyP256: function (point, message, count, signature) {
    return Asyncify.handleAsync(() => VeltraCrypto.settle(() => VeltraCrypto.verify(point, message, count, signature)));
  },
  VeltraSpkiPoint__deps: ["$VeltraCrypto"],
  // @waits for WebCrypto
  VeltraSpkiPoint: function (base64, out) {
    return Asyncify.handleAsync(() => VeltraCrypto.settle(() => VeltraCrypto.spkiPoint(base64, out)));
  },
#endif
});
