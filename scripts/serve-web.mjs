#!/usr/bin/env node
// Serves the web page's static site on 127.0.0.1 only (a secure context for
// WebHID without HTTPS) and prints its address.
//   node scripts/serve-web.mjs SITE_DIR [PORT [FIRMWARE_DIR]]
// PORT 0: any free one (default 8580). FIRMWARE_DIR: served as the site's
// firmware/ folder (the packages a maker publishes beside the page, with
// their index.json; scripts/run --web serves the demo's).
// The tests import serveSite.
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".wasm": "application/wasm",
  ".png": "image/png",
  ".json": "application/json",
};

// Starts serving; resolves to the server once it listens (its address() has the port).
// firmwareDir: served as /firmware/ instead of the site's own folder of that name.
export function serveSite(siteDir, port = 0, { firmwareDir = null } = {}) {
  const siteRoot = resolve(siteDir);
  const server = createServer(async (request, response) => {
    if (request.method !== "GET" && request.method !== "HEAD") {
      response.writeHead(405, { Allow: "GET, HEAD" }).end();
      return;
    }
    // A malformed address (say "/%") is the asker's fault, never the server's end.
    let path;
    try {
      path = decodeURIComponent(new URL(request.url, "http://127.0.0.1").pathname);
    } catch {
      response.writeHead(400).end();
      return;
    }
    if (path.endsWith("/"))
      path += "index.html";
    let root = siteRoot;
    if (firmwareDir && path.startsWith("/firmware/")) {
      root = resolve(firmwareDir);
      path = path.slice("/firmware".length);
    }
    // Only the site's own files.
    const file = normalize(join(root, path));
    if (!file.startsWith(root + "/")) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, { "Content-Type": types[extname(file)] || "application/octet-stream",
                                "Content-Length": body.length, "Cache-Control": "no-cache" });
      response.end(request.method === "HEAD" ? undefined : body);
    } catch {
      response.writeHead(404).end();
    }
  });
  return new Promise((done, failed) => {
    server.once("error", failed);
    server.listen(port, "127.0.0.1", () => done(server));
  });
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const server = await serveSite(process.argv[2] || "build/web/site", Number(process.argv[3] ?? 8580),
                                { firmwareDir: process.argv[4] || null });
  console.log(`http://127.0.0.1:${server.address().port}/`);
}
