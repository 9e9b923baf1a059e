// The browser tests' harness when its bed dies: it ends its run with a clear message,
// and takes its Chromium and its policy file with it.
//
//   node tests/web/harness_test.mjs RUNNER BED SITE_DIR
//
// Starts e2e.mjs's "bed-dies" scenario inside the bed (RUNNER BED --native, as CTest runs the
// browser tests), waits until its browser is up, kills the bed (SIGKILL: no clean-up of its
// own), then waits for the harness to end: its message said, its process, its Chromium and its
// policy file gone. Whatever is left when this fails is ended and removed here, and so is the
// killed bed's folder of emulated devices.
import { spawn } from "node:child_process";
import { existsSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";

const [runner, bedProgram, siteDir] = process.argv.slice(2);
const POLICY_DIR = "/etc/chromium/policies/managed";
// The harness's own bound for its clean-up is 60 s (harness.mjs); this one is above it.
const ENDS_WITHIN_MS = 90000;

const log = (...parts) => console.error("harness_test:", ...parts);

// A process that is gone, or left as a zombie by a parent that is gone.
function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
    return stat.slice(stat.lastIndexOf(")") + 2)[0] !== "Z";
  } catch {
    return false;
  }
}

function within(ms, what, promise) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms / 1000} s: ${what}`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

async function main() {
  const bed = spawn(runner, [bedProgram, "--native", "--timeout", "240", process.execPath,
                             join(dirname(process.argv[1]), "e2e.mjs"), siteDir, "bed-dies"],
                    { stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  let errors = "";
  bed.stdout.on("data", (data) => { output += data; });
  bed.stderr.on("data", (data) => { errors += data; });
  // The harness's standard error stays open until the harness has ended (the bed that passed
  // it on is gone by then).
  const errorsEnded = new Promise((resolve) => bed.stderr.on("end", resolve));
  let ready = null;
  try {
    ready = await within(120000, "the scenario's browser to start", new Promise((resolve, reject) => {
      bed.stdout.on("data", () => {
        const found = /bed-dies: ready node=(\d+) chromium=(\d+) dir=(\S+)/.exec(output);
        if (found)
          resolve({ node: Number(found[1]), chromium: Number(found[2]), bedDir: found[3] });
      });
      bed.on("exit", (code) => reject(new Error(`the bed ended first (${code}): ${errors}`)));
    }));
    const policy = join(POLICY_DIR, `veltra-e2e-${ready.node}.json`);
    if (!existsSync(policy))
      throw new Error(`no policy file ${policy} while the browser runs`);
    bed.kill("SIGKILL");
    await within(ENDS_WITHIN_MS, "the harness to end after its bed was killed", errorsEnded);
    const left = [];
    if (!/web: the bed ended \(its commands' pipe closed\): the run ends/.test(errors))
      left.push("the harness did not say that the bed ended");
    if (alive(ready.node))
      left.push(`the harness (pid ${ready.node}) is still running`);
    if (alive(ready.chromium))
      left.push(`its Chromium (pid ${ready.chromium}) is still running`);
    if (existsSync(policy))
      left.push(`its policy file ${policy} is still there`);
    if (left.length)
      throw new Error(`${left.join("; ")}\n${errors}`);
    log(`(bed folder ${ready.bedDir}) the harness ended, and said: ${errors.split("\n").filter((line) => line.startsWith("web: ")).join(" | ")}`);
  } finally {
    bed.kill("SIGKILL");
    if (ready) {
      for (const pid of [ready.node, ready.chromium]) {
        if (alive(pid))
          process.kill(pid, "SIGKILL");
      }
      rmSync(join(POLICY_DIR, `veltra-e2e-${ready.node}.json`), { force: true });
      // The killed bed's emulated devices (a bed removes them when it ends, this one could not).
      if (ready.bedDir.startsWith(tmpdir()))
        rmSync(ready.bedDir, { recursive: true, force: true });
    }
  }
}

try {
  await main();
  log("passed");
  process.exit(0);
} catch (error) {
  log(`FAILED: ${error.message}`);
  process.exit(1);
}
