// The page against the real commands: quilmora-devserver serves the page with its
// bridge, on a fresh data root, with every network address pointing at a local
// server that refuses everything. Shows that the page's command names, argument
// keys and error reports are the ones the native side accepts.
//
// Needs a built devserver: QUILMORA_DEVSERVER, or QUILMORA_BUILD_DIR (as set by
// scripts/test.sh), or any build/*/bundle/bin/quilmora-devserver.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { launchBrowser, repoRoot, saveScreenshot, waitForText, waitUntil } from "./support/page.mjs";

function findDevserver() {
  const candidates = [];
  if (process.env.QUILMORA_DEVSERVER) candidates.push(process.env.QUILMORA_DEVSERVER);
  if (process.env.QUILMORA_BUILD_DIR) {
    candidates.push(path.resolve(repoRoot, process.env.QUILMORA_BUILD_DIR, "bundle/bin/quilmora-devserver"));
  }
  const buildRoot = path.join(repoRoot, "build");
  if (fs.existsSync(buildRoot)) {
    const found = fs
      .readdirSync(buildRoot)
      .map((dir) => path.join(buildRoot, dir, "bundle/bin/quilmora-devserver"))
      .filter((file) => fs.existsSync(file))
      .sort((a, b) => fs.statSync(b).mtimeMs - fs.statSync(a).mtimeMs);
    candidates.push(...found);
  }
  return candidates.find((file) => fs.existsSync(file)) ?? null;
}

const devserverPath = findDevserver();
const skip = devserverPath ? false : "no built quilmora-devserver (build the app first)";

let browser;
let upstream;
let upstreamRequests = [];
let host;
let home;

// Every address the launcher may reach answers 503 from here.
function startUpstream() {
  return new Promise((resolve) => {
    const server = http.createServer((request, response) => {
      upstreamRequests.push(`${request.method} ${request.url}`);
      request.resume();
      response.writeHead(503, { "Content-Type": "text/plain" }).end("unavailable");
    });
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

function writeResources(dir, base) {
  fs.mkdirSync(dir, { recursive: true });
  const write = (name, value) => fs.writeFileSync(path.join(dir, name), `${JSON.stringify(value, null, 2)}\n`);
  write("service-config.json", { auth_api: `${base}/authlib-injector`, server_address: "127.0.0.1:25565" });
  for (const channel of ["wave11", "skyrend"]) {
    write(`update-channel.${channel}.json`, {
      manifest_url: `${base}/builds/${channel}/manifest.json`,
      signature_url: `${base}/builds/${channel}/manifest.json.sig`,
      public_key_b64: Buffer.alloc(32, 7).toString("base64"),
    });
  }
}

function startHost(resources, base) {
  return new Promise((resolve, reject) => {
    const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, "data") };
    env.XDG_CONFIG_HOME = path.join(home, "config");
    env.XDG_CACHE_HOME = path.join(home, "cache");
    const child = spawn(
      devserverPath,
      ["--resources", resources, "--updater-endpoint", `${base}/launcher/feed.json`],
      { env, stdio: ["ignore", "pipe", "pipe"] },
    );
    let output = "";
    const timer = setTimeout(() => reject(new Error(`the devserver did not start:\n${output}`)), 15000);
    const onData = (chunk) => {
      output += chunk;
      const match = /listening (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)/.exec(output);
      if (match) {
        clearTimeout(timer);
        const url = new URL(match[1]);
        resolve({ child, url: match[1], origin: url.origin, token: url.searchParams.get("token") });
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the devserver ended (${code}):\n${output}`));
    });
  });
}

async function invokeOnHost(name, args) {
  const response = await fetch(`${host.origin}/invoke/${name}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Launcher-Token": host.token },
    body: JSON.stringify(args),
  });
  return { ok: response.ok, value: await response.json() };
}

before(async () => {
  if (skip) return;
  home = fs.mkdtempSync(path.join(os.tmpdir(), "quilmora-page-e2e-"));
  upstream = await startUpstream();
  const base = `http://127.0.0.1:${upstream.address().port}`;
  const resources = path.join(home, "resources");
  writeResources(resources, base);
  host = await startHost(resources, base);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (host) {
    host.child.removeAllListeners("exit");
    host.child.kill("SIGTERM");
  }
  upstream?.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test("the page runs its start sequence and sign-in on the real commands", { skip }, async () => {
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error));
  try {
    await page.goto(host.url);
    // A fresh data root: nothing installed, nobody signed in, no update server.
    await waitForText(page, "#launcher-ver", /^Лаунчер v\d+\.\d+\.\d+/, 20000);
    await waitForText(page, "#status-text", "СБОРКА НЕ УСТАНОВЛЕНА", 20000);
    await waitForText(page, "#update-status", "Проверка обновлений недоступна", 20000);
    await waitForText(page, "#play span", "Установите сборку");
    await waitUntil(async () => (await page.textContent("#build-meta")).includes("требуется установка"), "meta");
    assert.equal(await page.isHidden("#launcher-update"), true);
    assert.equal(await page.isVisible("#auth-widget"), true);

    // The sign-in reaches the configured Drasl address and shows the command's own text.
    await page.fill("#username", "alex");
    await page.fill("#password", "correct horse battery");
    await page.click("#login-submit");
    await waitUntil(async () => (await page.textContent("#account-msg")) !== "", "a sign-in message", 20000);
    const message = await page.textContent("#account-msg");
    assert.equal(await page.getAttribute("#account-msg", "class"), "status-text error");
    assert.ok(!message.includes("login_drasl"), `an argument error of the bridge: ${message}`);
    assert.ok(upstreamRequests.some((line) => line.includes("/authlib-injector")), upstreamRequests.join("\n"));
    await saveScreenshot(page, "devserver-signed-out.png");

    // Every failure the page met was stored through record_launcher_error.
    await waitUntil(async () => {
      const { value } = await invokeOnHost("recent_errors", { limit: 50 });
      return Array.isArray(value) && value.some((record) => record.phase === "auth_login");
    }, "the sign-in report", 10000);
    const { ok, value: records } = await invokeOnHost("recent_errors", { limit: 50 });
    assert.ok(ok);
    const phases = new Set(records.map((record) => record.phase));
    for (const phase of ["game_update_check", "launcher_update_check", "skyrend_status", "auth_login"]) {
      assert.ok(phases.has(phase), `${phase} in ${[...phases].join(", ")}`);
    }
    for (const record of records) {
      assert.equal(record.severity, "warning", record.phase);
      assert.equal(record.source, "launcher");
    }
    assert.deepEqual(pageErrors, []);
  } finally {
    await context.close();
  }
});
