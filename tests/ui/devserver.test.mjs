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
import crypto from "node:crypto";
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
// Files the upstream serves (path → bytes); every other address answers 503.
const published = new Map();
let host;
let home;

// Every address the launcher may reach answers 503 from here, except the
// files a test publishes.
function startUpstream() {
  return new Promise((resolve) => {
    const server = http.createServer((request, response) => {
      upstreamRequests.push(`${request.method} ${request.url}`);
      request.resume();
      const file = request.method === "GET" ? published.get(request.url) : undefined;
      if (file) {
        response.writeHead(200, { "Content-Type": "application/octet-stream" }).end(file);
        return;
      }
      response.writeHead(503, { "Content-Type": "text/plain" }).end("unavailable");
    });
    server.listen(0, "127.0.0.1", () => resolve(server));
  });
}

// `builds` is the upstream folder of the channels' manifests, `publicKey` the
// channels' Ed25519 key (32 raw bytes).
function writeResources(dir, base, { builds = "builds", publicKey = Buffer.alloc(32, 7) } = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const write = (name, value) => fs.writeFileSync(path.join(dir, name), `${JSON.stringify(value, null, 2)}\n`);
  write("service-config.json", { auth_api: `${base}/authlib-injector`, server_address: "127.0.0.1:25565" });
  for (const channel of ["wave11", "skyrend"]) {
    write(`update-channel.${channel}.json`, {
      manifest_url: `${base}/${builds}/${channel}/manifest.json`,
      signature_url: `${base}/${builds}/${channel}/manifest.json.sig`,
      public_key_b64: publicKey.toString("base64"),
    });
  }
}

function startHost(resources, base, dataHome = home) {
  return new Promise((resolve, reject) => {
    const env = { ...process.env, HOME: dataHome, XDG_DATA_HOME: path.join(dataHome, "data") };
    env.XDG_CONFIG_HOME = path.join(dataHome, "config");
    env.XDG_CACHE_HOME = path.join(dataHome, "cache");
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
    await waitForText(page, "#play span", "Установить сборку");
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

// Publishes a signed manifest of the main build with one artifact and returns
// the channels' public key.
function publishMainBuild(base, folder, version) {
  const { publicKey, privateKey } = crypto.generateKeyPairSync("ed25519");
  const profile = Buffer.from("{}\n");
  const manifest = Buffer.from(
    JSON.stringify({
      schema: 1,
      channel: "stable",
      version,
      minecraft: "26.2",
      neoforge: "26.2.0.32-beta",
      java: 25,
      published_at: "2026-01-15T12:00:00Z",
      artifacts: [
        {
          path: "launch-profile.json",
          url: `${base}/${folder}/wave11/launch-profile.json`,
          size: profile.length,
          sha256: crypto.createHash("sha256").update(profile).digest("hex"),
          side: "both",
        },
      ],
    }),
  );
  published.set(`/${folder}/wave11/manifest.json`, manifest);
  published.set(`/${folder}/wave11/manifest.json.sig`, Buffer.from(crypto.sign(null, manifest, privateKey).toString("base64")));
  published.set(`/${folder}/wave11/launch-profile.json`, profile);
  // The raw key is the last 32 bytes of its SubjectPublicKeyInfo.
  return publicKey.export({ format: "der", type: "spki" }).subarray(-32);
}

test("on a fresh data root with a published main build the update line offers its installation", { skip }, async () => {
  const freshHome = fs.mkdtempSync(path.join(os.tmpdir(), "quilmora-page-fresh-"));
  const base = `http://127.0.0.1:${upstream.address().port}`;
  const resources = path.join(freshHome, "resources");
  writeResources(resources, base, { builds: "published", publicKey: publishMainBuild(base, "published", "26.2-7") });
  const freshHost = await startHost(resources, base, freshHome);
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error));
  try {
    // The real command answers with no current version and the update flag set.
    const { ok, value } = await fetch(`${freshHost.origin}/invoke/check_update`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Launcher-Token": freshHost.token },
      body: "{}",
    }).then(async (response) => ({ ok: response.ok, value: await response.json() }));
    assert.ok(ok, JSON.stringify(value));
    assert.deepEqual(value, { current_version: null, latest_version: "26.2-7", update_available: true });

    await page.goto(freshHost.url);
    await waitForText(page, "#status-text", "СБОРКА НЕ УСТАНОВЛЕНА", 20000);
    await waitForText(page, "#update-status", "Доступна установка 26.2-7", 20000);
    // The launcher's and the second build's checks that follow fail, and leave the line.
    await waitUntil(
      async () => (await page.textContent("#build-meta")).includes("требуется установка"),
      "meta",
      20000,
    );
    await page.waitForTimeout(500);
    assert.equal(await page.textContent("#update-status"), "Доступна установка 26.2-7");
    assert.equal(await page.getAttribute("#update-state", "data-state"), "available");
    assert.deepEqual(pageErrors, []);
  } finally {
    await context.close();
    freshHost.child.removeAllListeners("exit");
    freshHost.child.kill("SIGTERM");
    fs.rmSync(freshHome, { recursive: true, force: true });
  }
});
