// Shared harness for the page tests: Debian's Chromium driven by playwright-core,
// the real ui/ files served from 127.0.0.1 with the shell's content policy, and a
// fake command bridge whose answers, pending calls and events the test controls.
// Tests reach the page as a user does; what a user cannot reach they get through
// the page's test hook (window.quilmoraTestHook, see pageState), never through
// the script's own globals.
//
// Typical use:
//   const browser = await launchBrowser();
//   const { page, bridge } = await openPage(browser, {
//     answers: { launcher_status: { ok: { profile_ready: true } } },
//   });
//   await bridge.waitForCall("check_update");
//
// An answer is { ok: value }, { error: "text" } or { pending: true }. A command
// with a queue (`queue`) uses the queued answers first and its `answers` entry
// after that; a command with no answer at all stays pending until the test
// settles it with bridge.resolve()/bridge.reject().

import http from "node:http";
import fs from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../../..");
export const uiRoot = path.join(repoRoot, "ui");
export const artifactsDir = path.join(repoRoot, "test-artifacts");

// The same policy the window shell and the devserver send with the page.
export const CONTENT_POLICY = "default-src 'self'; style-src 'self'; script-src 'self'";

const CHROMIUM = process.env.QUILMORA_CHROMIUM || "/usr/bin/chromium";

// Fixed instants so Date.now() inside the page is predictable. The clock is
// installed at INSTALL_TIME and paused at START_TIME before the page loads; the
// gap covers the real time that passes between the two calls on a busy machine.
export const INSTALL_TIME = Date.UTC(2026, 0, 15, 12, 0, 0);
export const START_TIME = INSTALL_TIME + 60_000;

const MIME = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".png": "image/png",
};

let serverPromise = null;

// One static server per test process; it serves only files directly under ui/.
export function pageServer() {
  if (!serverPromise) {
    serverPromise = new Promise((resolve, reject) => {
      const server = http.createServer(async (request, response) => {
        const url = new URL(request.url, "http://127.0.0.1");
        const name = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
        if (!/^[A-Za-z0-9._-]+$/.test(name) || name.startsWith(".")) {
          response.writeHead(404).end();
          return;
        }
        try {
          const body = await fs.readFile(path.join(uiRoot, name));
          response.writeHead(200, {
            "Content-Type": MIME[path.extname(name)] ?? "application/octet-stream",
            "Content-Security-Policy": CONTENT_POLICY,
            "Cache-Control": "no-store",
          });
          response.end(body);
        } catch {
          response.writeHead(404).end();
        }
      });
      server.on("error", reject);
      server.listen(0, "127.0.0.1", () => {
        server.unref();
        resolve({ server, origin: `http://127.0.0.1:${server.address().port}` });
      });
    });
  }
  return serverPromise;
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
      "--disable-default-apps",
    ],
  });
}

// Runs inside the page before any of its scripts.
function installFakeBridge(setup) {
  const state = {
    calls: [],
    pending: [],
    answers: setup.answers ?? {},
    queues: setup.queue ?? {},
    listeners: {},
    errors: [],
    policyViolations: [],
    nextId: 1,
  };
  document.addEventListener("securitypolicyviolation", (event) => {
    state.policyViolations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  window.addEventListener("error", (event) => {
    state.errors.push(String(event.message));
  });

  function settle(entry, answer) {
    if (Object.prototype.hasOwnProperty.call(answer, "error")) entry.reject(answer.error);
    else entry.resolve(answer.ok === undefined ? null : answer.ok);
  }

  function nextAnswer(name) {
    const queue = state.queues[name];
    if (queue && queue.length) return queue.shift();
    return state.answers[name];
  }

  const control = {
    state,
    settleOldest(name, answer) {
      const index = state.pending.findIndex((entry) => entry.name === name);
      if (index < 0) return false;
      const [entry] = state.pending.splice(index, 1);
      settle(entry, answer);
      return true;
    },
    emit(event, payload) {
      for (const handler of [...(state.listeners[event] ?? [])]) handler(payload);
      return (state.listeners[event] ?? []).length;
    },
    calls() {
      return state.calls.map(({ name, args, at }) => ({ name, args, at }));
    },
  };
  Object.defineProperty(window, "__fakeBridge", { value: control });

  if (setup.withoutBridge) return;

  window.quilmora = {
    invoke(name, args) {
      return new Promise((resolve, reject) => {
        const entry = { id: state.nextId++, name, args: JSON.parse(JSON.stringify(args ?? {})), at: Date.now() };
        state.calls.push(entry);
        const answer = nextAnswer(name);
        if (!answer || answer.pending) {
          state.pending.push({ name, resolve, reject });
          return;
        }
        settle({ resolve, reject }, answer);
      });
    },
    listen(event, handler) {
      if (setup.listenFails) return Promise.reject("listen refused");
      (state.listeners[event] ??= []).push(handler);
      return Promise.resolve(() => {
        state.listeners[event] = state.listeners[event].filter((h) => h !== handler);
      });
    },
  };
}

// Answers of a healthy launcher with a signed-in player and both builds installed.
export function healthyAnswers(overrides = {}) {
  return {
    launcher_status: { ok: { profile_ready: true } },
    account_status: { ok: { authenticated: true, profile_name: "Steve" } },
    launcher_version: { ok: "0.3.1" },
    check_update: { ok: { update_available: false, current_version: "26.2-7", latest_version: "26.2-7" } },
    check_launcher_update: { ok: { update_available: false, current_version: "0.3.1", latest_version: "0.3.1" } },
    skyrend_status: { ok: { ready: true, mod_count: 211 } },
    check_skyrend_update: { ok: { update_available: false, current_version: "11.0", latest_version: "11.0" } },
    record_launcher_error: { ok: "rep-1" },
    flush_error_reports: { ok: 0 },
    ...overrides,
  };
}

// Opens the page with a fresh context.
// options: answers, queue, withoutBridge, listenFails, viewport, hash,
//          clock (default true: Playwright's clock installed and paused at START_TIME),
//          random (a fixed value for Math.random), reducedMotion,
//          frames (default true; false stops animation frames, which keeps
//          long clock runs cheap in tests that do not look at the landscape).
export async function openPage(browser, options = {}) {
  const { origin } = await pageServer();
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1180, height: 760 },
    deviceScaleFactor: options.deviceScaleFactor ?? 1,
    reducedMotion: options.reducedMotion ?? "no-preference",
  });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error));

  if (options.clock !== false) {
    await page.clock.install({ time: INSTALL_TIME });
    await page.clock.pauseAt(START_TIME);
  }
  // Asks the page for its test hook (the end of ui/app.js) in place of script globals.
  await page.addInitScript(() => {
    window.quilmoraTestHook = true;
  });
  await page.addInitScript(installFakeBridge, {
    answers: options.answers ?? {},
    queue: options.queue ?? {},
    withoutBridge: options.withoutBridge === true,
    listenFails: options.listenFails === true,
  });
  if (options.frames === false) {
    await page.addInitScript(() => {
      window.requestAnimationFrame = () => 0;
    });
  }
  if (options.random !== undefined) {
    await page.addInitScript((value) => {
      Math.random = () => value;
    }, options.random);
  }
  await page.goto(`${origin}/index.html${options.hash ?? ""}`);
  const bridge = new BridgeControl(page);
  return { page, context, bridge, pageErrors, origin, close: () => context.close() };
}

export class BridgeControl {
  constructor(page) {
    this.page = page;
  }

  calls(name) {
    return this.page.evaluate(
      (wanted) => window.__fakeBridge.calls().filter((call) => !wanted || call.name === wanted),
      name ?? null,
    );
  }

  async count(name) {
    return (await this.calls(name)).length;
  }

  // Sets the answer used for every later call of a command.
  answer(name, answer) {
    return this.page.evaluate(([n, a]) => {
      window.__fakeBridge.state.answers[n] = a;
    }, [name, answer]);
  }

  // Queues one-shot answers in front of the command's standing answer.
  enqueue(name, ...answers) {
    return this.page.evaluate(([n, list]) => {
      const queues = window.__fakeBridge.state.queues;
      (queues[n] ??= []).push(...list);
    }, [name, answers]);
  }

  resolve(name, value = null) {
    return this.page.evaluate(([n, v]) => window.__fakeBridge.settleOldest(n, { ok: v }), [name, value]);
  }

  reject(name, text) {
    return this.page.evaluate(([n, t]) => window.__fakeBridge.settleOldest(n, { error: t }), [name, text]);
  }

  emit(event, payload) {
    return this.page.evaluate(([e, p]) => window.__fakeBridge.emit(e, p), [event, payload]);
  }

  listenerCount(event) {
    return this.page.evaluate((e) => (window.__fakeBridge.state.listeners[e] ?? []).length, event);
  }

  policyViolations() {
    return this.page.evaluate(() => window.__fakeBridge.state.policyViolations);
  }

  reports() {
    return this.page.evaluate(() =>
      window.__fakeBridge
        .calls()
        .filter((call) => call.name === "record_launcher_error")
        .map((call) => call.args),
    );
  }

  // Polls from Node, not from the page: the page's timers belong to the fake clock.
  async waitForCall(name, times = 1, timeoutMs = 5000) {
    await waitUntil(async () => (await this.count(name)) >= times, `${times}× ${name}`, timeoutMs);
    return this.calls(name);
  }
}

export async function waitUntil(check, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Waits until an element's text equals the expected text (or matches a RegExp).
export async function waitForText(page, selector, expected, timeoutMs = 5000) {
  let last = "";
  try {
    await waitUntil(
      async () => {
        last = await page.textContent(selector);
        return expected instanceof RegExp ? expected.test(last) : last === expected;
      },
      selector,
      timeoutMs,
    );
  } catch {
    throw new Error(`${selector}: expected ${JSON.stringify(String(expected))}, got ${JSON.stringify(last)}`);
  }
}

// Lets pending promise chains run without moving the page's clock.
export async function settle(page) {
  for (let i = 0; i < 3; i += 1) await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
}

export async function saveScreenshot(page, name) {
  await fs.mkdir(artifactsDir, { recursive: true });
  const file = path.join(artifactsDir, name);
  await page.screenshot({ path: file });
  return file;
}

// A copy of the page's state (launcherState) through its test hook: what the
// controls do not show, such as `busy` or the editor's undo history length.
export function pageState(page) {
  return page.evaluate(() => window.quilmoraTestHook.state());
}

// Snapshot of the dock's visible state, handy for table-driven assertions.
export function dockState(page) {
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    const play = document.getElementById("play");
    return {
      update: text("update-status"),
      updateKind: document.getElementById("update-state").dataset.state,
      status: text("status-text"),
      statusClass: document.getElementById("status-text").className,
      play: play.querySelector("span").textContent,
      playDisabled: play.disabled,
      meta: text("build-meta"),
      version: text("launcher-ver"),
      accountName: text("account-name"),
      summaryHidden: document.getElementById("account-summary").classList.contains("hidden"),
      authHidden: document.getElementById("auth-widget").classList.contains("hidden"),
      launcherUpdateHidden: document.getElementById("launcher-update").classList.contains("hidden"),
    };
  });
}
