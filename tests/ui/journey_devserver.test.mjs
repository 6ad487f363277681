// The player's way through the page on the real commands (quilmora-devserver):
// a double click on «Играть» starts one game, the game's crash reaches the
// status through the "game-exited" event, and a refused sign-in is sent to
// the Drasl server once while an unreachable one is tried again.
//
// Needs a built devserver (QUILMORA_DEVSERVER or QUILMORA_BUILD_DIR) and javac.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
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
    for (const dir of fs.readdirSync(buildRoot)) candidates.push(path.join(buildRoot, dir, "bundle/bin/quilmora-devserver"));
  }
  return candidates.find((file) => fs.existsSync(file)) ?? null;
}

const devserverPath = findDevserver();
const skip = devserverPath ? false : "no built quilmora-devserver (build the app first)";
const BUNDLE_ID = "game.quilmora.launcher";

let browser;
let home;
const hosts = [];
const servers = [];

function writeJson(file, value) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, JSON.stringify(value));
}

// Resources whose every address is `base`: the service and both channels.
function writeResources(dir, base) {
  writeJson(path.join(dir, "service-config.json"), { auth_api: `${base}/authlib-injector`, server_address: "127.0.0.1:25565" });
  for (const channel of ["wave11", "skyrend"]) {
    writeJson(path.join(dir, `update-channel.${channel}.json`), {
      manifest_url: `${base}/builds/${channel}/manifest.json`,
      signature_url: `${base}/builds/${channel}/manifest.json.sig`,
      public_key_b64: Buffer.alloc(32, 7).toString("base64"),
    });
  }
}

// The main build installed with tests/fixtures/FakeGame as its game, which
// runs until a file named "quit" appears in its working folder and then exits
// with code 70.
function installFakeGame(dataRoot) {
  const root = path.join(dataRoot, "versions", "1.0.0");
  fs.mkdirSync(path.join(root, "game"), { recursive: true });
  fs.mkdirSync(path.join(root, "classes"), { recursive: true });
  execFileSync("javac", ["-d", path.join(root, "classes"), path.join(repoRoot, "tests/fixtures/FakeGame.java")]);
  writeJson(path.join(root, "launch-profile.json"), {
    java: "/usr/bin/java",
    working_directory: "${version_root}/game",
    main_class: "FakeGame",
    classpath: ["${version_root}/classes"],
    jvm_args: ["-Xshare:auto"],
    game_args: ["--wait-for=quit", "--exit=70"],
    pack_version: "26.2-journey",
    installation_id: "journey-1",
    report_url: null,
  });
  writeJson(path.join(dataRoot, "active.json"), { current: "1.0.0", previous: null, confirmed: false });
  return root;
}

// `prepare` lays out the data root before the devserver starts, as a
// launcher finds it at start (the session is read once, at setup).
function startHost(name, base, prepare = () => {}) {
  const dir = path.join(home, name);
  const resources = path.join(dir, "resources");
  writeResources(resources, base);
  const dataRoot = path.join(dir, "data", BUNDLE_ID);
  prepare(dataRoot);
  return new Promise((resolve, reject) => {
    const env = { ...process.env, HOME: dir, XDG_DATA_HOME: path.join(dir, "data") };
    const child = spawn(devserverPath, ["--resources", resources], { env, stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    const onData = (chunk) => {
      output += chunk;
      const match = /listening (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)/.exec(output);
      if (match) {
        const url = new URL(match[1]);
        const host = { child, url: match[1], origin: url.origin, token: url.searchParams.get("token"), dataRoot };
        hosts.push(host);
        resolve(host);
      }
    };
    child.stdout.on("data", onData);
    child.stderr.on("data", onData);
    child.on("exit", (code) => reject(new Error(`the devserver ended (${code}):\n${output}`)));
  });
}

async function invokeOn(host, name, args = {}) {
  const response = await fetch(`${host.origin}/invoke/${name}`, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Launcher-Token": host.token },
    body: JSON.stringify(args),
  });
  return { ok: response.ok, value: await response.json() };
}

// Java processes running this test's FakeGame under `root`.
function gamesUnder(root) {
  const out = execFileSync("ps", ["-eo", "args="], { encoding: "utf8" });
  return out.split("\n").filter((line) => line.includes("FakeGame") && line.includes(root)).length;
}

// A Drasl stand-in that answers every sign-in with `status` and counts them.
function startDrasl(status) {
  const seen = { authenticate: 0 };
  return new Promise((resolve) => {
    const server = http.createServer((request, response) => {
      request.resume();
      if (request.url.endsWith("/authserver/authenticate")) seen.authenticate += 1;
      const body = status === 403 ? { error: "ForbiddenOperationException", errorMessage: "Invalid credentials." } : { error: "down" };
      response.writeHead(status, { "Content-Type": "application/json" }).end(JSON.stringify(body));
    });
    server.listen(0, "127.0.0.1", () => {
      servers.push(server);
      resolve({ base: `http://127.0.0.1:${server.address().port}`, seen });
    });
  });
}

before(async () => {
  if (skip) return;
  home = fs.mkdtempSync(path.join(os.tmpdir(), "quilmora-journey-"));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  for (const host of hosts) {
    host.child.removeAllListeners("exit");
    host.child.kill("SIGTERM");
  }
  for (const server of servers) server.close();
  if (home) fs.rmSync(home, { recursive: true, force: true });
});

test("a double click on «Играть» starts one game, and its crash reaches the status", { skip }, async () => {
  // Nothing answers on port 1: the stored session is kept as it is.
  let root = "";
  const host = await startHost("play", "http://127.0.0.1:1", (dataRoot) => {
    root = installFakeGame(dataRoot);
    writeJson(path.join(dataRoot, "session.json"), {
      accessToken: "access-token-1234567890",
      clientToken: "client-token",
      profileId: "0123456789abcdef0123456789abcdef",
      profileName: "Steve",
      apiToken: null,
    });
  });
  const context = await browser.newContext({ viewport: { width: 1180, height: 760 } });
  const page = await context.newPage();
  try {
    await page.goto(host.url);
    await waitForText(page, "#status-text", "Steve · ГОТОВ К ИГРЕ", 30000);
    await waitUntil(async () => !(await page.isDisabled("#play")), "play enabled", 30000);

    await page.dblclick("#play");
    await waitForText(page, "#status-text", /^MINECRAFT 26\.2 ЗАПУЩЕН · PID \d+$/, 30000);
    assert.equal(await page.textContent("#play span"), "Игра запущена");
    assert.equal(await page.isDisabled("#play"), true);
    await waitUntil(async () => gamesUnder(root) === 1, "the game's process", 30000);
    // The launcher itself refuses a second copy, whoever asks.
    assert.deepEqual(await invokeOn(host, "launch_game"), { ok: false, value: "Игра уже запущена" });
    assert.equal(gamesUnder(root), 1);

    fs.writeFileSync(path.join(root, "game", "quit"), "");
    await waitForText(page, "#status-text", "MINECRAFT 26.2 АВАРИЙНО ЗАВЕРШИЛСЯ (КОД 70) · ОТЧЁТ ОБ ОШИБКЕ ОТПРАВЛЕН", 60000);
    assert.equal(await page.getAttribute("#status-text", "class"), "play-motto error");
    assert.equal(await page.textContent("#play span"), "Играть");
    assert.equal(await page.isDisabled("#play"), false);
    await saveScreenshot(page, "journey-game-crashed.png");
  } finally {
    await context.close();
  }
});

test("sign-in on the real commands: a refusal is sent once, an unreachable server three times", { skip }, async () => {
  const cases = [
    { status: 403, text: "Drasl отклонил вход. Проверьте имя пользователя и пароль.", sent: 1 },
    { status: 503, text: "Сервер Drasl недоступен. Попробуйте войти ещё раз позже", sent: 3 },
  ];
  for (const c of cases) {
    const drasl = await startDrasl(c.status);
    const host = await startHost(`sign-in-${c.status}`, drasl.base);
    const context = await browser.newContext();
    const page = await context.newPage();
    try {
      await page.goto(host.url);
      await waitForText(page, "#status-text", "СБОРКА НЕ УСТАНОВЛЕНА", 30000);
      // Empty fields never reach the server.
      await page.click("#login-submit");
      assert.equal(await page.textContent("#account-msg"), "Введите имя пользователя и пароль");
      assert.equal(drasl.seen.authenticate, 0);

      await page.fill("#username", "Steve");
      await page.fill("#password", "wrong password");
      await page.press("#password", "Enter");
      await waitForText(page, "#account-msg", c.text, 30000);
      assert.equal(drasl.seen.authenticate, c.sent, `HTTP ${c.status}`);
    } finally {
      await context.close();
    }
  }
});
