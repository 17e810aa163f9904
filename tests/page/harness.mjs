// The page's tests against the real program: each panel is a fake service and a headless agent in a
// private home, and a browser context on the agent's control panel. One Chromium serves a test file.
//
//   const panels = usePanels();
//   test("...", async (t) => {
//     const panel = await panels.start(t);  // stopped when the test ends, failed or not
//     await panel.page.click(...);
//   });

import { spawn } from "node:child_process";
import { once } from "node:events";
import { chmod, mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { after, before } from "node:test";
import { fileURLToPath } from "node:url";

import { chromium } from "playwright-core";

const ROOT = resolve(fileURLToPath(import.meta.url), "../../..");
// CMake names the programs; by hand, the dev build's are used.
const AGENT = process.env.ORBIKA_AGENT_BIN || join(ROOT, "build/dev/src/orbika-agent");
const SERVICE = process.env.ORBIKA_FAKE_SERVICE_BIN || join(ROOT, "build/dev/tools/fake-service/orbika-fake-service");
const SCREENSHOTS = process.env.ORBIKA_PAGE_SCREENSHOTS || join(ROOT, "build/page-screenshots");
const CHROMIUM = process.env.ORBIKA_CHROMIUM || "/usr/bin/chromium";

const PANEL_PREFIX = "control panel: ";
// Generous for a sanitizer build on a busy machine; a healthy start takes well under a second.
const START_MS = 30000;
const STOP_MS = 10000;

// Children still running, so that a test process that dies leaves no agent behind.
const running = new Set();
process.on("exit", () => {
  for (const child of running) child.kill("SIGKILL");
});

// One Chromium for the file that calls this; `start(t, options)` gives each test a panel of its own.
export function usePanels() {
  let browser;
  before(async () => {
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ["--no-sandbox"] });
  });
  after(async () => {
    await browser?.close();
  });
  return {
    start: async (t, options = {}) => {
      const panel = new Panel();
      // Registered first, so that a start that fails half-way is undone too.
      t.after(() => panel.close());
      await panel.start(browser, options);
      return panel;
    },
  };
}

// Options of start():
//   paired   the computer is paired with the fake service before the agent starts
//   env      more variables for the agent; ORBIKA_AGENT_LANG is "en" unless given (undefined: the
//            language the locale names)
//   service  more arguments for the fake service, e.g. ["--poll-seconds", "1"]
//   open     false to leave the page unopened (the address is in `address`)
//   config   members merged into the configuration file before the agent starts
class Panel {
  home = "";
  env = {};
  service = null; // { child, url }
  agent = null; // { child, address, origin, secret }
  context = null;
  page = null;
  // Console errors, uncaught errors and CSP violations the page met, in order.
  problems = [];

  async start(browser, { paired = false, env = {}, service = [], open = true, config = null }) {
    this.home = await mkdtemp(join(tmpdir(), "orbika-page-"));
    this.env = await privateEnvironment(this.home);
    // The programs and the browser's side start together; both are settled before anything fails.
    const programs = async () => {
      this.service = await startService(this.env, paired ? ["--pair", ...service] : service);
      // Even unpaired, the agent talks only to the fake service.
      if (!paired) await this.writeConfig({ server: this.service.url });
      // Written before the agent starts: a running agent rewrites the file as it applies settings.
      if (config) await this.writeConfig({ ...JSON.parse(await readFile(this.configPath, "utf8")), ...config });
      this.agent = await startAgent({ ...this.env, ORBIKA_AGENT_LANG: "en", ...env });
    };
    const browserSide = async () => {
      this.context = await browser.newContext({ viewport: { width: 1000, height: 720 } });
      this.page = await this.context.newPage();
      await this.watch(this.page);
    };
    const failed = (await Promise.allSettled([programs(), browserSide()])).find((r) => r.status === "rejected");
    if (failed) throw failed.reason;
    if (open) await this.open();
  }

  get origin() {
    return this.agent.origin;
  }

  // The launch address, secret included, as a person's browser is given it.
  get address() {
    return this.agent.address;
  }

  get configPath() {
    return join(this.env.XDG_CONFIG_HOME, "OrbikaAgent", "config.json");
  }

  async open() {
    await this.page.goto(this.address);
  }

  async writeConfig(config) {
    await mkdir(join(this.env.XDG_CONFIG_HOME, "OrbikaAgent"), { recursive: true, mode: 0o700 });
    await writeFile(this.configPath, JSON.stringify(config), { mode: 0o600 });
  }

  // Runs operation `name` through the page's own bridge; its JSON answer.
  call(name, ...args) {
    return this.page.evaluate(async ([name, args]) => (await import("/bridge.js")).call(name, ...args), [name, args]);
  }

  // Waits until the page has no action in flight: the agent may have saved before the page has its
  // answer, and a click meanwhile would be dropped, as a person's double click is.
  async settled() {
    await this.page.evaluate(async () => {
      const { page } = await import("/ui.js");
      while (page.busy) await new Promise((resolve) => setTimeout(resolve, 20));
    });
  }

  // The agent's state once `wanted(state)` holds and the page has had its answer; the state is asked
  // again every quarter second, for a while.
  async waitForState(wanted, timeoutMs = START_MS) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const state = await this.call("State");
      if (wanted(state)) {
        await this.settled();
        return state;
      }
      if (Date.now() > deadline) throw new Error(`the state never became as wanted: ${JSON.stringify(state)}`);
      await new Promise((resolve) => setTimeout(resolve, 250));
    }
  }

  // Pairs the computer through the bridge with any code (the fake service takes every one).
  async pair(code = "123 456", name = "Front till") {
    const answer = await this.call("Pair", code, name);
    if (answer.ok !== true) throw new Error(`pairing failed: ${JSON.stringify(answer)}`);
    return answer;
  }

  // Hands the agent a print job through the fake service; the job as queued.
  queueJob(job) {
    return this.fake("/fake/jobs", job);
  }

  // Hands the agent a payment operation through the fake service; the operation as queued.
  queuePayment(operation) {
    return this.fake("/fake/operations", operation);
  }

  // The fake service's next answer to `route` ("METHOD /path"), or every one with `sticky`.
  script(route, status, body = {}, { sticky = false } = {}) {
    return this.fake("/fake/replies", { route, status, body, sticky });
  }

  // Makes `printers` the venue printers the service hands out; the agent hears of them on its next
  // heartbeat or printer refresh.
  setVenuePrinters(printers) {
    return this.fake("/fake/printers", printers);
  }

  // Stops the fake service before the test ends, as a service that went away; it must stop cleanly.
  async stopService() {
    const code = await stop(this.service.child);
    if (code !== 0) throw new Error(`orbika-fake-service ended with ${code}:\n${this.service.child.errText()}`);
  }

  async fake(route, body) {
    const res = await fetch(this.service.url + route, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
    });
    if (res.status !== 200) throw new Error(`${route}: HTTP ${res.status} ${await res.text()}`);
    return res.json();
  }

  // Stops the fake service cleanly, as a server that went away: the agent finds itself offline.
  async stopService() {
    const { child } = this.service;
    this.service = null;
    const code = await stop(child);
    if (code !== 0) throw new Error(`orbika-fake-service ended with ${code}:\n${child.errText()}`);
  }

  // Saves the page as build/page-screenshots/<name>.png; the file's path.
  async screenshot(name, options = {}) {
    await mkdir(SCREENSHOTS, { recursive: true });
    const path = join(SCREENSHOTS, `${name}.png`);
    await this.page.screenshot({ path, ...options });
    return path;
  }

  // The page's problems, as an error naming them, or nothing.
  assertNoProblems() {
    if (this.problems.length) throw new Error(`the page met problems:\n  ${this.problems.join("\n  ")}`);
  }

  async watch(page) {
    page.on("console", (message) => {
      if (message.type() !== "error") return;
      const { url } = message.location();
      // The browser asks for an icon the page never named; that answer is no fault of the page.
      if (url === `${this.origin}/favicon.ico`) return;
      this.problems.push(`console: ${message.text()}${url ? ` (${url})` : ""}`);
    });
    page.on("pageerror", (error) => this.problems.push(`uncaught: ${error.message}`));
    // The browser reports a violation to the page only; the listener hands it over.
    await page.exposeBinding("__orbikaCspViolation", (_source, what) => this.problems.push(`csp: ${what}`));
    await page.addInitScript(() => {
      document.addEventListener("securitypolicyviolation", (e) => {
        window.__orbikaCspViolation(`${e.effectiveDirective} refused ${e.blockedURI || "inline"}`);
      });
    });
  }

  // Stops everything started, whatever state the start reached; the agent must stop cleanly.
  async close() {
    const failures = [];
    const end = async (name, proc) => {
      const code = proc && (await stop(proc.child));
      if (proc && code !== 0) failures.push(`${name} ended with ${code}:\n${proc.child.errText()}`);
    };
    // The service outlives the agent, which may still talk to it while it stops.
    await Promise.all([this.context?.close(), end("orbika-agent", this.agent)]);
    await end("orbika-fake-service", this.service);
    if (this.home) await rm(this.home, { recursive: true, force: true });
    if (failures.length) throw new Error(failures.join("\n"));
  }
}

// The variables of a computer nobody has used, none of them the real user's.
async function privateEnvironment(home) {
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, "config"),
    XDG_STATE_HOME: join(home, "state"),
    XDG_RUNTIME_DIR: join(home, "run"),
    CUPS_SERVER: join(home, "no-cupsd.sock"),
  };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  await mkdir(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  // The browser the agent opens is a script that notes what it was asked to open.
  const bin = join(home, "bin");
  await mkdir(bin);
  await writeFile(join(bin, "xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >>\"$0.log\"\n");
  await chmod(join(bin, "xdg-open"), 0o700);
  env.PATH = `${bin}:${env.PATH}`;
  return env;
}

async function startService(env, args) {
  // A port that was free a moment ago may be taken by then: another one is tried.
  for (let attempt = 1; ; ++attempt) {
    const port = await freePort();
    const child = launch(SERVICE, ["--port", String(port), ...args], env);
    try {
      const line = await nextLine(child, (l) => l.startsWith("listening "));
      return { child, url: line.slice("listening ".length) };
    } catch (err) {
      await stop(child);
      if (attempt === 3) throw err;
    }
  }
}

async function startAgent(env) {
  const child = launch(AGENT, ["--headless", "--no-autostart"], env);
  try {
    const line = await nextLine(child, (l) => l.startsWith(PANEL_PREFIX));
    const address = line.slice(PANEL_PREFIX.length);
    const hash = address.indexOf("/#");
    if (hash < 0) throw new Error(`no secret in the panel's address: ${address}`);
    return { child, address, origin: address.slice(0, hash), secret: address.slice(hash + 2) };
  } catch (err) {
    await stop(child);
    throw err;
  }
}

// Starts `program` with its output read line by line; `errText()` gives its standard error so far.
function launch(program, args, env) {
  const child = spawn(program, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  running.add(child);
  child.once("exit", () => running.delete(child));
  child.lines = [];
  child.waiters = [];
  // Spawning fails without a spawn event: the waiters hear of it as an end.
  child.once("error", (err) => {
    child.spawnError = err;
    for (const waiter of child.waiters) waiter.ended();
  });
  createInterface({ input: child.stdout }).on("line", (line) => {
    child.lines.push(line);
    for (const waiter of child.waiters) waiter.saw(line);
  });
  let errText = "";
  child.stderr.setEncoding("utf8").on("data", (chunk) => (errText += chunk));
  child.errText = () => errText;
  child.stdout.once("close", () => {
    for (const waiter of child.waiters) waiter.ended();
  });
  return child;
}

// The first line of the child's output for which `wanted` holds.
function nextLine(child, wanted) {
  const found = child.lines.find(wanted);
  if (found !== undefined) return Promise.resolve(found);
  return new Promise((resolvePromise, reject) => {
    const waiter = {
      saw: (line) => wanted(line) && finish(null, line),
      ended: () =>
        finish(new Error(`${child.spawnfile} ended before it was ready: ${child.spawnError?.message || child.errText()}`)),
    };
    const timer = setTimeout(
      () => finish(new Error(`${child.spawnfile} was not ready in ${START_MS} ms: ${child.errText()}`)),
      START_MS,
    );
    function finish(err, line) {
      clearTimeout(timer);
      child.waiters = child.waiters.filter((w) => w !== waiter);
      if (err) reject(err);
      else resolvePromise(line);
    }
    child.waiters.push(waiter);
  });
}

// Asks the child to stop, then makes it; its exit code, or the signal that ended it.
async function stop(child) {
  if (child.exitCode === null && child.signalCode === null && !child.spawnError) {
    const ended = once(child, "exit");
    child.kill("SIGTERM");
    const timer = setTimeout(() => child.kill("SIGKILL"), STOP_MS);
    await ended;
    clearTimeout(timer);
  }
  return child.spawnError ? child.spawnError.message : (child.exitCode ?? child.signalCode);
}

// A printer on 127.0.0.1 that takes whatever it is sent, closed when the test ends; its "host:port".
export async function printerSink(t) {
  const server = createServer((socket) => socket.resume());
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  t.after(() => server.close());
  return `127.0.0.1:${server.address().port}`;
}

// A loopback port nothing listens on (a moment ago).
export async function freePort() {
  const server = createServer();
  server.listen(0, "127.0.0.1");
  await once(server, "listening");
  const { port } = server.address();
  server.close();
  await once(server, "close");
  return port;
}
