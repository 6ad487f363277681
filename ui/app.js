"use strict";

// The launcher's page: the launch dock, the skin workshop and the landscape behind
// them. The native side does all file, network and process work; this script only
// calls its commands and shows their results.
//
// The file reads top to bottom:
//   names and settings     build names, retry settings, palettes, skin presets
//   page state             launcherState, the one object the page keeps its state in
//   helpers                errors as text, withRetry
//   the native side        the command bridge, or the preview when there is none
//   landscape              the animated scene, one function per layer
//   launch dock            start sequence, account, updates, launch, installation
//   skin textures          presets, texture and character renderers, PNG loading
//   skin workshop          editor, library, profile and applying
//   test hook              what the page tests may reach besides the page itself
//   start-up               runs last, once everything above is declared

// ---- names and settings ----

const BUILD_NAMES = Object.freeze({ main: "MINECRAFT 26.2", skyrend: "SKYREND 11.0" });

// withRetry's settings: how many tries, and the wait after the first failed one in
// ms, doubled after each further failure, plus a random 0 to RETRY_JITTER_MS.
const RETRY_JITTER_MS = 500;
// Start-up reads, sign-in and launch: three tries, 1–1.5 s and 2–2.5 s apart.
const STANDARD_RETRY = Object.freeze({ attempts: 3, baseDelay: 1000 });
// The update checks fetch signed feeds from far away: one more try after 1.2–1.7 s.
const UPDATE_CHECK_RETRY = Object.freeze({ attempts: 2, baseDelay: 1200 });
// Registration, sign-out, launching, installation, the self-update, the folder
// and the skin commands are sent once; each says why where it is sent.
// Sign-in is tried again only after a failure that may pass on a retry: a lost
// connection, a time-out or a 5xx answer. A refusal (a wrong password) or a
// local check ends at once: three refusals in a row only get an account
// rate-limited by the Drasl server.
const TRANSIENT_FAILURE = /недоступен|не отвечает|timed? ?out|timeout|couldn't connect|could not connect|connection|resolve host|returned error: 5\d\d|HTTP 5\d\d/i;

// A nickname is at most this long; the fields refuse more and say so.
const NICKNAME_LIMIT = 16;

// Where the chosen build is kept across a restart of the launcher: the
// window's storage survives a self-update's re-exec, the history entry a
// reload of the devserver's tab on a new port.
const SELECTED_BUILD_KEY = "quilmora.selectedBuild";

// An installation error is shown on one line of the update row.
const INSTALL_ERROR_LIMIT = 150;

// What the page shows when it is opened without the launcher.
const PREVIEW = Object.freeze({ modCount: 267, playerName: "Player", launcherVersion: "0.2.6" });

const SCENE_PALETTES = Object.freeze({
  day: {
    sky: ["#4a90d9", "#7caee0", "#8ab4e6"],
    clouds: "rgba(255, 255, 255, 0.5)",
    farMountains: "#3d5e3d",
    nearMountains: "#4f7045",
    water: ["#3d7ab4", "#28548a"],
    ripples: "rgba(80, 150, 210, 0.12)",
    reflection: "rgba(254, 240, 192, 0.07)",
    reeds: "#1a2515",
    fog: [
      [0, "rgba(180, 200, 220, 0.15)"],
      [0.4, "rgba(140, 180, 210, 0.05)"],
      [1, "rgba(30, 50, 70, 0)"],
    ],
  },
  night: {
    sky: ["#0a1520", "#152840", "#254560"],
    clouds: "rgba(40, 50, 65, 0.25)",
    farMountains: "#1a2535",
    nearMountains: "#222d38",
    water: ["#1a3550", "#0a1520"],
    ripples: "rgba(80, 150, 210, 0.1)",
    reflection: "rgba(216, 232, 240, 0.07)",
    reeds: "#0f1a25",
    fog: [
      [0, "rgba(10, 21, 32, 0.5)"],
      [0.5, "rgba(21, 37, 53, 0.3)"],
      [1, "rgba(21, 37, 53, 0)"],
    ],
  },
});

// The texture lives in a plain RGBA array so that painting, filling and undo
// work on exact values; canvases only ever show it. A canvas stores colours
// premultiplied, which would blur semi-transparent texels on every round trip.
const SKIN_SIZE = 64;
const SKIN_HISTORY_LIMIT = 24;
const SKIN_FILE_LIMIT = 1048576;
const SKIN_TOOLS = Object.freeze(["pencil", "eraser", "fill"]);
const SKIN_CURSOR_KEYS = Object.freeze({ ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] });
const SKIN_SIZE_TEXT = "Нужен PNG размером 64×64 или 64×32";
const PNG_DATA_URL_PREFIX = "data:image/png;base64,";
const PNG_SIGNATURE = Object.freeze([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

const SKIN_PRESETS = Object.freeze([
  { id: "polar", name: "Полярник", skin: "#d4a178", hair: "#d9e8ef", suit: "#355c78", accent: "#9ed8ef", boots: "#24313b" },
  { id: "forest", name: "Лесник", skin: "#bd835f", hair: "#4a2f20", suit: "#3e6b3b", accent: "#a4c85a", boots: "#3a2e22" },
  { id: "mechanic", name: "Механик", skin: "#c68e69", hair: "#25282b", suit: "#4a5962", accent: "#e49b3f", boots: "#252b31" },
  { id: "wanderer", name: "Странник", skin: "#9c694d", hair: "#2b1e1a", suit: "#674a7c", accent: "#c89ed7", boots: "#35273d" },
  { id: "radio", name: "Радиоведущий", skin: "#d39a72", hair: "#553326", suit: "#253f56", accent: "#efbd52", boots: "#18232d" },
  { id: "orbit", name: "Астронавт", skin: "#a87155", hair: "#30231e", suit: "#d7dde0", accent: "#e06755", boots: "#4b555b" },
]);

// ---- page state ----

// Everything the page remembers between events. The DOM shows it; the functions
// below change it and then bring the DOM in line.
const launcherState = {
  // The launch dock; syncControls shows these.
  profileReady: false, // the main build is installed
  authenticated: false, // a player is signed in
  skyrendReady: false, // the second build is installed
  skyrendModCount: 0,
  selectedBuild: "main", // "main" or "skyrend"
  busy: false, // a launch, forced installation or self-update runs
  // The games the launcher watches, by build: a process id, true when the
  // launcher refused a launch because one runs that this page did not start,
  // or null. Cleared by the "game-exited" event.
  runningGames: { main: null, skyrend: null },
  // The start sequence failed: whether a build is installed is unknown, so
  // the big button neither installs nor plays.
  startFailed: false,
  // The first click on "Обновить лаунчер" asks; the second installs.
  launcherUpdateArmed: false,
  // Held while a sign-in or registration runs, so a double click cannot send two.
  authLocked: false,
  // A sign-out is in flight: its button stays disabled until the answer.
  signingOut: false,
  // Whether the account panel was last laid out for a signed-in player; null
  // until the first answer. The panel goes back to "Вход" only when that
  // changes, so a refresh never wipes a registration being typed.
  accountPanelFor: null,
  // The failure of the last forced installation, kept on screen through the
  // start sequence that follows it: that sequence only asks whether a version
  // is active, and would call a build with a missing file up to date.
  heldInstallFailure: null,
  // The landscape's palette; day at load.
  nightMode: false,

  // The skin workshop's editor. Texture and history live for the whole session.
  skinPixels: createTexture(),
  skinTool: "pencil",
  skinDrawing: false, // a pointer stroke is in progress
  skinHistory: [], // undo snapshots of the whole texture, oldest first
  skinApiReady: false, // the account may change its skin
  currentSkinDataUrl: "", // the profile's current skin as a PNG data URL
  keyboardPixel: { x: 8, y: 8 }, // the keyboard cursor, also moved to every painted texel
  // Opening twice quickly must not let the older answer overwrite the newer one.
  skinProfileGeneration: 0,
  skinApplying: false, // a skin is on its way to Drasl
};

// ---- helpers ----

function byId(id) {
  return document.getElementById(id);
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Commands reject with their error text; anything else is a fault of the page.
function errorText(error) {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return safeString(error);
}

function safeString(value) {
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

function errorDetails(error) {
  if (error instanceof Error) {
    return `${error.name}: ${error.message}\n${error.stack ?? ""}`;
  }
  try {
    const json = JSON.stringify(error);
    if (typeof json === "string") return json;
  } catch {
    // Cycles and BigInts cannot be written as JSON; plain text still helps.
  }
  return safeString(error);
}

// `mayPass(error)` says whether a failure may pass on another try; the first
// that may not ends the call at once.
async function withRetry(
  operation,
  attempts = STANDARD_RETRY.attempts,
  baseDelay = STANDARD_RETRY.baseDelay,
  mayPass = () => true,
) {
  const tries = Math.max(1, attempts);
  let lastError;
  for (let attempt = 1; attempt <= tries; attempt += 1) {
    try {
      return await operation();
    } catch (error) {
      lastError = error;
      if (!mayPass(error)) break;
      if (attempt < tries) {
        await sleep(baseDelay * 2 ** (attempt - 1) + Math.random() * RETRY_JITTER_MS);
      }
    }
  }
  throw lastError;
}

function isTransientFailure(error) {
  return TRANSIENT_FAILURE.test(errorText(error));
}

// ---- the native side ----

// Everything the page asks of the launcher goes through `native`. In the
// launcher's window (or the command host) the bridge is installed before this
// script runs, and `native` forwards to it. Opened in an ordinary browser there is
// no bridge, and `native` is the preview: the dock shows fixed texts, the skin
// workshop works on local data, and the actions that need the launcher do
// nothing. This is the only place that tells the two apart; the seam touches
// no view, and the views read the preview's fixed data from `native.preview`
// (null in the launcher).
const native = window.quilmora ? launcherSide(window.quilmora) : previewSide();

// The seam: `invoke` and `listen` as the bridge offers them, `report` for the
// error history, `preview` for the preview's fixed data, and `action`, which
// wraps a control's handler that needs the launcher.
function launcherSide(bridge) {
  return Object.freeze({
    invoke: (name, args) => bridge.invoke(name, args),
    listen: (event, handler) => bridge.listen(event, handler),
    report: (record) => bridge.invoke("record_launcher_error", record),
    preview: null,
    action: (handler) => handler,
  });
}

function previewSide() {
  const ignore = () => {};
  return Object.freeze({
    // Only applying a skin has a stand-in answer; nothing else is ever sent.
    invoke: (name) =>
      name === "apply_skin"
        ? Promise.resolve({ profileName: PREVIEW.playerName, skinDataUrl: null })
        : Promise.reject(new Error(`${name}: no launcher in the preview`)),
    listen: ignore,
    report: ignore,
    preview: PREVIEW,
    action: () => ignore,
  });
}

function invoke(name, args = {}) {
  return native.invoke(name, args);
}

// Reporting must never become a second failure, so its outcome is dropped.
function reportFailure(phase, error, severity = "error") {
  try {
    const summary = error instanceof Error ? error.message : safeString(error);
    const pending = native.report({ phase, summary, details: errorDetails(error), severity });
    Promise.resolve(pending).catch(() => {});
  } catch {
    // A broken bridge cannot be reported through itself.
  }
}

function installErrorCapture() {
  window.addEventListener("error", (event) => {
    const error = event.error ?? `${event.message} @ ${event.filename}:${event.lineno}`;
    reportFailure("webview", error, "error");
  });
  window.addEventListener("unhandledrejection", (event) => {
    const reason = event.reason ?? "Необработанная ошибка Promise";
    reportFailure("webview_promise", reason, "error");
  });
}

// The preview's dock: both builds installed and a player signed in.
function showPreview(preview) {
  launcherState.profileReady = true;
  launcherState.authenticated = true;
  launcherState.skyrendReady = true;
  launcherState.skyrendModCount = preview.modCount;
  byId("account-name").textContent = preview.playerName;
  byId("account-summary").classList.remove("hidden");
  byId("auth-widget").classList.add("hidden");
  byId("launcher-ver").textContent = `Лаунчер v${preview.launcherVersion}`;
  setUpdateState("ready", "Установлена актуальная версия");
  setMainStatus("СБОРКА ГОТОВА");
  syncControls();
}

// The preview's profile: wearing the first preset, free to apply any skin.
function showPreviewSkinProfile(preview) {
  const polar = presetTextures.get("polar");
  launcherState.skinApiReady = true;
  launcherState.currentSkinDataUrl = textureDataUrl(polar);
  byId("skin-account").textContent = `${preview.playerName} · локальный предпросмотр`;
  showCurrentSkin(polar, "classic");
  byId("apply-skin").disabled = false;
  byId("edit-current-skin").disabled = false;
}

// ---- landscape ----

// The canvas and the window size it was last sized for.
const scene = {
  canvas: null,
  context: null,
  width: 0,
  height: 0,
  ratio: 1,
};

function positiveModulo(value, modulus) {
  if (modulus <= 0) return 0;
  return ((value % modulus) + modulus) % modulus;
}

// Snapping keeps the blocky look sharp at any pixel ratio.
function pixelRect(context, x, y, width, height) {
  context.fillRect(Math.floor(x), Math.floor(y), Math.ceil(width), Math.ceil(height));
}

function fillDisc(context, x, y, radius, color) {
  context.fillStyle = color;
  context.beginPath();
  context.arc(x, y, radius, 0, Math.PI * 2);
  context.fill();
}

function resizeScene() {
  const canvas = scene.canvas;
  if (!canvas) return;
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(1, window.innerWidth);
  const height = Math.max(1, window.innerHeight);
  canvas.width = Math.max(1, Math.round(width * ratio));
  canvas.height = Math.max(1, Math.round(height * ratio));
  scene.width = width;
  scene.height = height;
  scene.ratio = ratio;
}

function sceneNeedsResize() {
  const ratio = window.devicePixelRatio || 1;
  return (
    scene.ratio !== ratio || scene.width !== window.innerWidth || scene.height !== window.innerHeight
  );
}

// Each layer draws one part of one frame. A frame is
// { context, w, h, t, night, palette } with w and h in CSS pixels and t in seconds.

function drawSky({ context, w, h, palette }) {
  const sky = context.createLinearGradient(0, 0, 0, 0.55 * h);
  sky.addColorStop(0, palette.sky[0]);
  sky.addColorStop(0.5, palette.sky[1]);
  sky.addColorStop(1, palette.sky[2]);
  context.fillStyle = sky;
  context.fillRect(0, 0, w, h);
}

function drawStars({ context, w, h, t, night }) {
  if (!night) return;
  context.fillStyle = "#ffffff";
  for (let i = 0; i < 70; i += 1) {
    const x = positiveModulo(137 * i + 2 * t, w);
    const y = positiveModulo(97 * i, 0.38 * h);
    const size = i % 2 === 1 ? 2 : 1;
    context.globalAlpha = 0.55 * (0.3 + 0.7 * Math.abs(Math.sin(0.5 * t + 1.7 * i)));
    pixelRect(context, x, y, size, size);
  }
  context.globalAlpha = 1;
}

// The sun or the moon; the reflection on the water follows it.
function orbCentre(w, h) {
  return { x: 0.78 * w, y: 0.13 * h };
}

function drawOrb({ context, w, h, night, palette }) {
  const orb = orbCentre(w, h);
  if (night) {
    // A disc in the sky's colour covers most of the moon and leaves a crescent.
    fillDisc(context, orb.x, orb.y, 22, "#d8e8f0");
    fillDisc(context, orb.x + 7, orb.y - 3, 17.16, palette.sky[0]);
  } else {
    fillDisc(context, orb.x, orb.y, 22, "#fef0c0");
    fillDisc(context, orb.x, orb.y, 16.5, "#ffeb80");
  }
}

function drawClouds({ context, w, h, t, palette }) {
  context.fillStyle = palette.clouds;
  for (let c = 0; c < 8; c += 1) {
    const x = positiveModulo(190 * c + 15 * t, w + 300) - 150;
    const y = 0.25 * h + 14 * c;
    pixelRect(context, x, y, 60, 12);
    pixelRect(context, x + 12, y - 6, 40, 12);
    pixelRect(context, x + 28, y - 2, 32, 8);
  }
}

// A filled ridge standing on the horizon, through points `step` pixels apart.
function drawRidge(context, w, h, color, step, curve) {
  const horizon = 0.52 * h;
  context.fillStyle = color;
  context.beginPath();
  context.moveTo(0, horizon);
  for (let x = 0; ; x += step) {
    const px = Math.min(x, w);
    context.lineTo(px, curve(px, horizon));
    if (px >= w) break;
  }
  context.lineTo(w, horizon);
  context.closePath();
  context.fill();
}

function drawFarMountains({ context, w, h, palette }) {
  drawRidge(
    context,
    w,
    h,
    palette.farMountains,
    40,
    (x, horizon) => horizon - 70 - 50 * Math.sin(0.007 * x + 1.2) - 30 * Math.cos(0.013 * x + 0.5),
  );
}

function drawNearMountains({ context, w, h, palette }) {
  drawRidge(
    context,
    w,
    h,
    palette.nearMountains,
    35,
    (x, horizon) => horizon - 40 - 30 * Math.sin(0.01 * x + 2.1) - 18 * Math.cos(0.018 * x + 0.8),
  );
}

function drawTrees({ context, h, night }) {
  if (night) return;
  for (let i = 0; i < 30; i += 1) {
    const x = 50 * i + 10;
    const y = 0.52 * h - 25;
    context.fillStyle = "#3d2314";
    pixelRect(context, x, y, 4, 14);
    context.fillStyle = "#2d5a1e";
    pixelRect(context, x - 6, y - 10, 16, 12);
    context.fillStyle = "#3d7a2e";
    pixelRect(context, x - 4, y - 16, 12, 8);
  }
}

function drawWater({ context, w, h, palette }) {
  const water = context.createLinearGradient(0, 0.52 * h, 0, h);
  water.addColorStop(0, palette.water[0]);
  water.addColorStop(1, palette.water[1]);
  context.fillStyle = water;
  context.fillRect(0, 0.52 * h, w, 0.48 * h);
}

function drawRipples({ context, w, h, t, palette }) {
  context.strokeStyle = palette.ripples;
  context.lineWidth = 1;
  for (let i = 0; i < 18; i += 1) {
    const base = 0.62 * h + 0.018 * h * i;
    context.beginPath();
    for (let x = 0; ; x += 20) {
      const px = Math.min(x, w);
      const y = base + 3 * Math.sin(0.02 * px + 0.4 * t + 0.5 * i);
      if (px === 0) context.moveTo(px, y);
      else context.lineTo(px, y);
      if (px >= w) break;
    }
    context.stroke();
  }
}

function drawReflection({ context, w, h, t, palette }) {
  const orb = orbCentre(w, h);
  context.strokeStyle = palette.reflection;
  context.lineWidth = 2;
  for (let i = 0; i < 10; i += 1) {
    const y = 0.645 * h + 7 * i;
    const shift = Math.sin(0.5 * t + 0.6 * i) * (3 + i);
    const half = 2 + 2 * i;
    context.beginPath();
    context.moveTo(orb.x - half + shift, y);
    context.lineTo(orb.x + half + shift, y);
    context.stroke();
  }
}

function drawReeds({ context, w, h, t, palette }) {
  context.fillStyle = palette.reeds;
  for (let i = 0; i < 12; i += 1) {
    const foot = 0.565 * h + 8 * Math.sin(1.3 * i);
    const height = 30 + 5 * Math.sin(0.9 * i + 0.2 * t);
    for (const x of [16 + 8 * i, w - 16 - 8 * i]) {
      pixelRect(context, x, foot - height, 2, height);
      pixelRect(context, x - 1, foot - height - 6, 4, 6);
    }
  }
}

function drawFog({ context, w, h, palette }) {
  const fog = context.createLinearGradient(0, 0.5 * h, 0, 0.62 * h);
  for (const [offset, color] of palette.fog) fog.addColorStop(offset, color);
  context.fillStyle = fog;
  context.fillRect(0, 0.5 * h, w, 0.12 * h);
}

function drawFireflies({ context, w, h, t, night }) {
  if (!night) return;
  context.fillStyle = "#6caed4";
  for (let i = 0; i < 8; i += 1) {
    const x = positiveModulo(173 * i + 15 * t, w);
    const y = 0.48 * h + 25 * Math.sin(0.6 * t + 2.1 * i) + 8 * i;
    context.globalAlpha = 0.3 + 0.4 * Math.abs(Math.sin(0.8 * t + 1.5 * i));
    pixelRect(context, x, y, 2, 2);
  }
  context.globalAlpha = 1;
}

// Back to front.
const SCENE_LAYERS = Object.freeze([
  drawSky,
  drawStars,
  drawOrb,
  drawClouds,
  drawFarMountains,
  drawNearMountains,
  drawTrees,
  drawWater,
  drawRipples,
  drawReflection,
  drawReeds,
  drawFog,
  drawFireflies,
]);

function drawScene(t) {
  const context = scene.context;
  if (!context) return;
  const night = launcherState.nightMode;
  const frame = {
    context,
    w: scene.width,
    h: scene.height,
    t,
    night,
    palette: night ? SCENE_PALETTES.night : SCENE_PALETTES.day,
  };
  context.setTransform(scene.ratio, 0, 0, scene.ratio, 0, 0);
  context.globalAlpha = 1;
  context.imageSmoothingEnabled = false;
  for (const drawLayer of SCENE_LAYERS) drawLayer(frame);
}

function sceneFrame(timestamp) {
  if (sceneNeedsResize()) resizeScene();
  drawScene(timestamp / 1000);
  window.requestAnimationFrame(sceneFrame);
}

function startScene() {
  scene.canvas = byId("scene");
  scene.context = scene.canvas ? scene.canvas.getContext("2d") : null;
  if (!scene.context) return;
  resizeScene();
  window.addEventListener("resize", resizeScene);
  window.requestAnimationFrame(sceneFrame);
}

function applyTheme() {
  const toggle = byId("theme-toggle");
  if (toggle) toggle.textContent = launcherState.nightMode ? "☀" : "☾";
}

function toggleTheme() {
  launcherState.nightMode = !launcherState.nightMode;
  applyTheme();
}

// ---- launch dock ----

function buildName(build = launcherState.selectedBuild) {
  return BUILD_NAMES[build] ?? BUILD_NAMES.main;
}

function isBuildReady(build = launcherState.selectedBuild) {
  return build === "skyrend" ? launcherState.skyrendReady : launcherState.profileReady;
}

function modCount(value) {
  return Number.isSafeInteger(value) && value >= 0 ? value : 0;
}

function setMainStatus(text, kind) {
  const status = byId("status-text");
  status.textContent = text;
  status.className = kind ? `play-motto ${kind}` : "play-motto";
}

function setUpdateState(kind, text) {
  byId("update-state").dataset.state = kind;
  byId("update-status").textContent = text;
}

function setMessage(id, text, kind) {
  const message = byId(id);
  message.textContent = text;
  message.className = kind ? `status-text ${kind}` : "status-text";
}

function isGameRunning(build = launcherState.selectedBuild) {
  const running = launcherState.runningGames[build];
  return running !== null && running !== undefined;
}

// The big button installs a build that is missing (no account needed for
// that), and plays one that is installed, once a player is signed in and
// while no game of that build runs.
function syncControls() {
  const state = launcherState;
  const ready = isBuildReady();
  const running = isGameRunning();
  const play = byId("play");
  play.disabled = state.busy || state.startFailed || (ready && (!state.authenticated || running));
  // The launcher refuses to repair files under a running game.
  byId("force-update").disabled = state.busy || running;
  byId("open-folder").disabled = state.busy;
  byId("build-select").disabled = state.busy;
  // Their handlers ignore clicks while busy; a live-looking button would too.
  byId("logout").disabled = state.busy || state.signingOut;
  byId("launcher-update").disabled = state.busy;

  const label = play.querySelector("span");
  if (state.busy) {
    // The running action named it.
  } else if (!ready) label.textContent = "Установить сборку";
  else if (!state.authenticated) label.textContent = "Войдите в аккаунт";
  else if (running) label.textContent = "Игра запущена";
  else label.textContent = "Играть";

  let meta;
  if (state.selectedBuild === "skyrend") {
    meta = ready
      ? `Forge 1.20.1 · ${state.skyrendModCount} модов · без Prism`
      : "Skyrend 11.0 · требуется загрузка с сервера";
  } else {
    meta = ready
      ? "Основная сборка · Minecraft 26.2 · готова к запуску"
      : "Основная сборка · Minecraft 26.2 · требуется установка";
  }
  byId("build-meta").textContent = meta;
}

function showAuthTab(tab) {
  const register = tab === "register";
  byId("login-tab").setAttribute("aria-selected", String(!register));
  byId("register-tab").setAttribute("aria-selected", String(register));
  byId("login-box").classList.toggle("hidden", register);
  byId("register-box").classList.toggle("hidden", !register);
  setMessage("account-msg", "");
  setMessage("register-msg", "");
}

// The start sequence, at load and after every forced installation.
function refresh() {
  return native.preview ? showPreview(native.preview) : refreshFromLauncher();
}

async function refreshFromLauncher() {
  try {
    const status = await withRetry(() => invoke("launcher_status"), STANDARD_RETRY.attempts, STANDARD_RETRY.baseDelay);
    launcherState.startFailed = false;
    launcherState.profileReady = status?.profile_ready === true;
    if (status?.previous_run_unclean === true) showCrashNotice();
    showStartStatus(launcherState.profileReady ? "СБОРКА ГОТОВА" : "СБОРКА НЕ УСТАНОВЛЕНА");
    await refreshAccount();
    const version = await withRetry(() => invoke("launcher_version"), STANDARD_RETRY.attempts, STANDARD_RETRY.baseDelay);
    byId("launcher-ver").textContent = `Лаунчер v${version}`;
    syncControls();
  } catch (error) {
    reportFailure("startup", error, "error");
    launcherState.profileReady = false;
    launcherState.startFailed = true;
    setMainStatus("ОШИБКА ДИАГНОСТИКИ", "error");
    setUpdateState("error", "Не удалось проверить состояние сборки");
    syncControls();
    return;
  }
  await checkUpdates();
  await checkLauncherUpdates();
  await refreshSkyrend();
}

// Said once a page: the start sequence runs again after every installation,
// and the record itself waits in the error history.
function showCrashNotice() {
  const notice = byId("crash-notice");
  if (notice.textContent !== "") return;
  notice.textContent = "В прошлый раз лаунчер неожиданно закрылся. Отчёт о сбое сохранён в истории ошибок.";
  notice.classList.remove("hidden");
}

async function refreshAccount() {
  const account = await withRetry(() => invoke("account_status"), STANDARD_RETRY.attempts, STANDARD_RETRY.baseDelay);
  const signedIn = account?.authenticated === true;
  launcherState.authenticated = signedIn;
  byId("auth-widget").classList.toggle("hidden", signedIn);
  byId("account-summary").classList.toggle("hidden", !signedIn);
  const panelChanged = launcherState.accountPanelFor !== signedIn;
  launcherState.accountPanelFor = signedIn;
  if (!signedIn) {
    byId("account-name").textContent = "";
    if (panelChanged) showAuthTab("login");
    syncControls();
    return;
  }
  const profileName = account.profile_name;
  const name = typeof profileName === "string" && profileName !== "" ? profileName : "Игрок";
  byId("account-name").textContent = name;
  showPlayerReadiness();
  flushReportsInBackground();
  syncControls();
}

// The start sequence runs again after every installation, and the player may
// launch before it ends: what a launch or a running game of the chosen build
// says stays until that game ends.
function showStartStatus(text, kind) {
  if (launcherState.busy || isGameRunning() || launcherState.heldInstallFailure) return;
  setMainStatus(text, kind);
}

// The update line as the start sequence's checks see it; a failed
// installation's line stays until that sequence ends.
function showCheckedUpdate(kind, text) {
  if (launcherState.heldInstallFailure) return;
  setUpdateState(kind, text);
}

// A signed-in player's status: ready only when the chosen build is installed;
// otherwise it names what is missing.
function showPlayerReadiness() {
  if (!launcherState.authenticated) return;
  const name = byId("account-name").textContent || "Игрок";
  if (isBuildReady()) showStartStatus(`${name} · ГОТОВ К ИГРЕ`, "success");
  else showStartStatus(`${name} · НЕ УСТАНОВЛЕНА СБОРКА ${buildName()}`);
}

function flushReportsInBackground() {
  try {
    Promise.resolve(invoke("flush_error_reports")).catch(() => {});
  } catch {
    // Delivery is retried at the next refresh; nothing to show here.
  }
}

function hasVersion(value) {
  return value !== undefined && value !== null && value !== "";
}

async function checkUpdates() {
  showCheckedUpdate("checking", "Проверяю обновления…");
  try {
    const status = await withRetry(() => invoke("check_update"), UPDATE_CHECK_RETRY.attempts, UPDATE_CHECK_RETRY.baseDelay);
    const current = status.current_version;
    // Nothing installed comes first: the native side also flags an update then,
    // and the user is offered the first installation, not an update.
    if (!hasVersion(current)) {
      showCheckedUpdate("available", `Доступна установка ${status.latest_version}`);
    } else if (status.update_available === true) {
      showCheckedUpdate("available", `Доступно обновление: ${status.latest_version}`);
    } else {
      showCheckedUpdate("ready", `Установлена актуальная версия ${current}`);
    }
  } catch (error) {
    reportFailure("game_update_check", error, "warning");
    showCheckedUpdate("error", "Проверка обновлений недоступна");
  }
}

async function checkLauncherUpdates() {
  const button = byId("launcher-update");
  try {
    const status = await withRetry(
      () => invoke("check_launcher_update"),
      UPDATE_CHECK_RETRY.attempts,
      UPDATE_CHECK_RETRY.baseDelay,
    );
    const available = status.update_available === true;
    button.classList.toggle("hidden", !available);
    if (available) {
      showCheckedUpdate("available", `Новый лаунчер ${status.latest_version} готов к установке`);
    }
  } catch (error) {
    button.classList.add("hidden");
    reportFailure("launcher_update_check", error, "warning");
  }
}

async function refreshSkyrend() {
  // Sent once each: a failure is reported, and the next start sequence asks again.
  let statusKnown = false;
  try {
    const status = await invoke("skyrend_status");
    launcherState.skyrendReady = status.ready === true;
    launcherState.skyrendModCount = modCount(status.mod_count);
    statusKnown = true;
  } catch (error) {
    launcherState.skyrendReady = false;
    launcherState.skyrendModCount = 0;
    reportFailure("skyrend_status", error, "warning");
  }
  if (statusKnown) {
    try {
      await invoke("check_skyrend_update");
    } catch (error) {
      // Offline the check fails, but an installed build still plays, as the
      // main build does: only the status says whether it is ready.
      reportFailure("skyrend_status", error, "warning");
    }
  }
  // The second build's readiness is known only now.
  if (launcherState.selectedBuild === "skyrend") showPlayerReadiness();
  syncControls();
}

async function signIn() {
  if (launcherState.authLocked) return;
  const username = byId("username");
  const password = byId("password");
  if (username.value.trim() === "" || password.value === "") {
    setMessage("account-msg", "Введите имя пользователя и пароль", "error");
    return;
  }
  launcherState.authLocked = true;
  const button = byId("login-submit");
  button.disabled = true;
  button.textContent = "Вхожу…";
  setMessage("account-msg", "");
  const args = { username: username.value, password: password.value };
  try {
    await withRetry(
      () => invoke("login_drasl", args),
      STANDARD_RETRY.attempts,
      STANDARD_RETRY.baseDelay,
      isTransientFailure,
    );
    username.value = "";
    password.value = "";
    await refreshAccount();
  } catch (error) {
    reportFailure("auth_login", error, "warning");
    setMessage("account-msg", errorText(error), "error");
  } finally {
    button.disabled = false;
    button.textContent = "Войти";
    launcherState.authLocked = false;
  }
}

async function register() {
  if (launcherState.authLocked) return;
  const name = byId("register-name");
  const password = byId("register-password");
  const confirmation = byId("register-confirm");
  if (name.value.trim() === "" || password.value === "" || confirmation.value === "") {
    setMessage("register-msg", "Заполните ник, пароль и его повтор", "error");
    return;
  }
  launcherState.authLocked = true;
  const button = byId("register-submit");
  button.disabled = true;
  button.textContent = "Создаю…";
  setMessage("register-msg", "");
  const args = {
    playerName: name.value,
    password: password.value,
    passwordConfirmation: confirmation.value,
    inviteCode: "",
  };
  try {
    // Sent once: creating an account is not repeatable. When the server made
    // the account but the sign-in that follows failed, a second try could only
    // answer that the name (or the invite) is taken, hiding the real reason.
    await invoke("register_drasl", args);
    name.value = "";
    password.value = "";
    confirmation.value = "";
    setMessage("register-msg", "Аккаунт создан.", "success");
    await refreshAccount();
  } catch (error) {
    reportFailure("auth_register", error, "warning");
    setMessage("register-msg", errorText(error), "error");
  } finally {
    button.disabled = false;
    button.textContent = "Создать и войти";
    launcherState.authLocked = false;
  }
}

async function signOut() {
  if (launcherState.busy || launcherState.signingOut) return;
  launcherState.signingOut = true;
  syncControls();
  try {
    await invoke("logout_drasl");
    launcherState.authenticated = false;
    setMainStatus("ВЫ ВЫШЛИ ИЗ АККАУНТА");
    await refreshAccount();
  } catch (error) {
    reportFailure("auth_logout", error, "warning");
    setMainStatus("НЕ УДАЛОСЬ ВЫЙТИ ИЗ АККАУНТА", "error");
  } finally {
    launcherState.signingOut = false;
    syncControls();
  }
}

function chooseBuild() {
  launcherState.selectedBuild = byId("build-select").value === "skyrend" ? "skyrend" : "main";
  rememberSelectedBuild();
  const name = buildName();
  if (isBuildReady()) setMainStatus(`${name} · СБОРКА ГОТОВА`, "success");
  else setMainStatus(`${name} · СБОРКА НЕ УСТАНОВЛЕНА`);
  syncControls();
}

// The big button: installs a missing build, else plays.
function playOrInstall() {
  if (isBuildReady()) return launch();
  return forceInstall();
}

// The launcher's answer when the build's game still runs.
const ALREADY_RUNNING = "Игра уже запущена";

async function launch() {
  if (launcherState.busy || isGameRunning()) return;
  const build = launcherState.selectedBuild;
  const name = buildName(build);
  launcherState.busy = true;
  syncControls();
  byId("play").querySelector("span").textContent = "Запускаю";
  setMainStatus(`ЗАПУСКАЮ ${name}…`);
  try {
    // Sent once: every refusal is final (no build, nobody signed in, a game
    // already running), and a second try could start a second game.
    const command = build === "skyrend" ? "launch_skyrend" : "launch_game";
    const pid = await invoke(command);
    launcherState.runningGames[build] = pid;
    setMainStatus(`${name} ЗАПУЩЕН · PID ${pid}`, "success");
  } catch (error) {
    if (errorText(error) === ALREADY_RUNNING) {
      // Started before this page was loaded; its end still arrives as an event.
      launcherState.runningGames[build] = true;
      setMainStatus(`${name} · ИГРА УЖЕ ЗАПУЩЕНА`, "error");
    } else {
      reportFailure("game_launch", error, "error");
      setMainStatus(`ОШИБКА ЗАПУСКА ${name}`, "error");
    }
  } finally {
    launcherState.busy = false;
    syncControls();
  }
}

function isSmallCount(value) {
  return Number.isSafeInteger(value) && value >= 0;
}

// The "game-exited" event: the game of a build ended. A crash is shown as an
// error with its exit code or signal; its report is already on its way.
function showGameExit(message) {
  const payload = progressPayload(message);
  if (!payload || typeof payload !== "object") return;
  const build = payload.build === "skyrend" ? "skyrend" : "main";
  launcherState.runningGames[build] = null;
  const name = buildName(build);
  if (payload.crashed === true) {
    const how = isSmallCount(payload.signal)
      ? `СИГНАЛ ${payload.signal}`
      : `КОД ${isSmallCount(payload.exit_code) ? payload.exit_code : "?"}`;
    setMainStatus(`${name} АВАРИЙНО ЗАВЕРШИЛСЯ (${how}) · ОТЧЁТ ОБ ОШИБКЕ ОТПРАВЛЕН`, "error");
  } else if (launcherState.authenticated && !launcherState.startFailed && isBuildReady(build)) {
    setMainStatus(`${name} ЗАКРЫТ · ГОТОВ К ИГРЕ`, "success");
  } else {
    // Signed out or no longer installed: the play button names what is missing.
    setMainStatus(`${name} ЗАКРЫТ`);
  }
  syncControls();
}

// One line for the update row: long native texts (paths, stderr) must not
// push the dock off screen. Cut by code points so no emoji or surrogate is split.
function shortInstallError(error) {
  const flat = errorText(error).replace(/\s+/g, " ");
  return Array.from(flat).slice(0, INSTALL_ERROR_LIMIT).join("");
}

async function forceInstall() {
  if (launcherState.busy) return;
  const build = launcherState.selectedBuild;
  const name = buildName(build);
  const button = byId("force-update");
  launcherState.busy = true;
  resetInstallPace();
  button.textContent = "Проверяю…";
  setUpdateState("checking", `Проверяю файлы и обновление ${name}…`);
  setMainStatus(`ПРОВЕРЯЮ ${name}`);
  syncControls();
  let failure = null;
  try {
    // Never retried: a late failure would restart a download of gigabytes.
    const command = build === "skyrend" ? "install_skyrend_update" : "install_update";
    const result = await invoke(command);
    setUpdateState("ready", `Установлена версия ${result.version}`);
    setMainStatus(`${name} ПРОВЕРЕНА · ГОТОВО`, "success");
  } catch (error) {
    reportFailure("game_update_install", error, "error");
    setUpdateState("error", `${name}: ${shortInstallError(error)}`);
    setMainStatus(`ОБНОВЛЕНИЕ ${name} ОСТАНОВЛЕНО`, "error");
    failure = { build };
  } finally {
    launcherState.busy = false;
    button.textContent = "Обновить принудительно";
    launcherState.heldInstallFailure = failure;
    syncControls();
  }
  try {
    await refresh();
  } finally {
    // A later installation may have started meanwhile and holds its own.
    if (launcherState.heldInstallFailure === failure) launcherState.heldInstallFailure = null;
  }
}

function progressPayload(message) {
  if (message && typeof message === "object" && message.payload && typeof message.payload === "object") {
    return message.payload;
  }
  return message;
}

function isPositiveNumber(value) {
  return typeof value === "number" && Number.isFinite(value) && value > 0;
}

// The whole install's pace, from the first event of an install on: the
// time and the bytes fetched then. Each install starts it again.
const installPace = { since: 0, bytes: 0, total: 0 };

function resetInstallPace() {
  Object.assign(installPace, { since: 0, bytes: 0, total: 0 });
}

function paceText(bytes, total) {
  const now = Date.now();
  if (bytes < installPace.bytes || total !== installPace.total || installPace.since === 0) {
    Object.assign(installPace, { since: now, bytes, total });
    return "";
  }
  const seconds = (now - installPace.since) / 1000;
  const perSecond = (bytes - installPace.bytes) / seconds;
  if (!(seconds >= 1) || !(perSecond > 0)) return "";
  const speed = (perSecond / (1024 * 1024)).toFixed(1).replace(".", ",");
  // Everything is fetched: what follows (unpacking, the checks) has no pace.
  if (bytes >= total) return ` · ${speed} МБ/с`;
  const minutes = Math.max(1, Math.ceil((total - bytes) / perSecond / 60));
  const left = minutes < 60 ? `${minutes} мин` : `${Math.floor(minutes / 60)} ч ${minutes % 60} мин`;
  return ` · ${speed} МБ/с · осталось ${left}`;
}

function showDownloadProgress(message) {
  const payload = progressPayload(message);
  if (!payload || typeof payload !== "object") return;
  const { downloaded, total, channel } = payload;
  const label = channel === "skyrend" ? "Skyrend" : "Основная сборка";
  // The whole install when the launcher counts it, else the current file.
  const { build_downloaded: buildDone, build_total: buildTotal } = payload;
  if (isPositiveNumber(buildDone) && isPositiveNumber(buildTotal)) {
    const percent = Math.min(100, Math.floor((buildDone * 100) / buildTotal));
    setUpdateState("checking", `${label}: скачано ${percent}%${paceText(buildDone, buildTotal)}`);
    return;
  }
  if (!isPositiveNumber(downloaded) || !isPositiveNumber(total)) return;
  const percent = Math.min(100, Math.floor((downloaded * 100) / total));
  setUpdateState("checking", `${label}: скачано ${percent}%`);
}

function subscribeToProgress() {
  try {
    Promise.resolve(native.listen("download-progress", showDownloadProgress)).catch(() => {});
  } catch {
    // Without progress the install still finishes and reports its result.
  }
  try {
    Promise.resolve(native.listen("game-exited", showGameExit)).catch(() => {});
  } catch {
    // Without it the status keeps the launch's text; the launcher still
    // refuses a second game of the build.
  }
}

async function openFolder() {
  if (launcherState.busy) return;
  const button = byId("open-folder");
  button.disabled = true;
  try {
    await invoke("open_game_folder");
    setMainStatus("ПАПКА С ИГРОЙ ОТКРЫТА", "success");
  } catch (error) {
    reportFailure("open_game_folder", error, "warning");
    setMainStatus("НЕ УДАЛОСЬ ОТКРЫТЬ ПАПКУ", "error");
  } finally {
    button.disabled = launcherState.busy;
  }
}

async function installLauncherUpdate() {
  if (launcherState.busy) return;
  const button = byId("launcher-update");
  if (!launcherState.launcherUpdateArmed) {
    // The launcher closes and starts again: ask first.
    launcherState.launcherUpdateArmed = true;
    button.textContent = "Подтвердить обновление";
    setUpdateState("available", "Лаунчер закроется и запустится снова. Нажмите «Подтвердить обновление»");
    return;
  }
  launcherState.launcherUpdateArmed = false;
  rememberSelectedBuild();
  launcherState.busy = true;
  button.disabled = true;
  button.textContent = "Устанавливаю…";
  setUpdateState("checking", "Скачиваю подписанное обновление лаунчера…");
  syncControls();
  try {
    // On success the launcher restarts and this call is never answered.
    await invoke("install_launcher_update");
  } catch (error) {
    reportFailure("launcher_update_install", error, "error");
    setUpdateState("error", launcherUpdateFailureText(error));
    button.disabled = false;
    button.textContent = "Повторить обновление";
    launcherState.busy = false;
    syncControls();
  }
}

// The updater's own texts are English and mean nothing to the player; they go
// to the error history. The launcher's own refusals are Russian and say what
// to do, so they are shown.
function launcherUpdateFailureText(error) {
  const reason = shortInstallError(error);
  return /[А-Яа-яЁё]/.test(reason) ? `Не удалось обновить лаунчер: ${reason}` : "Не удалось обновить лаунчер";
}

function wireControls() {
  const onClick = (id, handler) => byId(id).addEventListener("click", handler);
  onClick("login-tab", () => showAuthTab("login"));
  onClick("register-tab", () => showAuthTab("register"));
  byId("build-select").addEventListener("change", chooseBuild);
  // These need the launcher; the preview leaves them inert.
  onClick("login-submit", native.action(signIn));
  onClick("register-submit", native.action(register));
  onClick("logout", native.action(signOut));
  onClick("play", native.action(playOrInstall));
  onClick("force-update", native.action(forceInstall));
  onClick("open-folder", native.action(openFolder));
  onClick("launcher-update", native.action(installLauncherUpdate));
  submitOnEnter("login-box", "login-submit");
  submitOnEnter("register-box", "register-submit");
  watchNicknameLimit("username", "account-msg");
  watchNicknameLimit("register-name", "register-msg");
}

// Enter in a field of a form presses that form's button.
function submitOnEnter(boxId, buttonId) {
  byId(boxId).addEventListener("keydown", (event) => {
    if (event.key !== "Enter" || event.isComposing || event.target.tagName !== "INPUT") return;
    event.preventDefault();
    const button = byId(buttonId);
    if (!button.disabled) button.click();
  });
}

const NICKNAME_LIMIT_TEXT = `Ник — не больше ${NICKNAME_LIMIT} символов`;

// The field refuses more than the limit; without a word a pasted or typed
// long name would be cut silently.
function watchNicknameLimit(fieldId, messageId) {
  const field = byId(fieldId);
  const message = byId(messageId);
  const show = (cut) => {
    setMessage(messageId, cut ? `${NICKNAME_LIMIT_TEXT}: лишнее отрезано` : NICKNAME_LIMIT_TEXT, "error");
    field.setAttribute("aria-invalid", "true");
  };
  const clear = () => {
    field.removeAttribute("aria-invalid");
    if (message.textContent.startsWith(NICKNAME_LIMIT_TEXT)) setMessage(messageId, "");
  };
  field.addEventListener("beforeinput", (event) => {
    const inserted = typeof event.data === "string" ? event.data : "";
    const selected = (field.selectionEnd ?? 0) - (field.selectionStart ?? 0);
    if (inserted && field.value.length - selected + inserted.length > NICKNAME_LIMIT) show(true);
  });
  field.addEventListener("paste", (event) => {
    const inserted = event.clipboardData?.getData("text") ?? "";
    const selected = (field.selectionEnd ?? 0) - (field.selectionStart ?? 0);
    if (field.value.length - selected + inserted.length > NICKNAME_LIMIT) show(true);
  });
  field.addEventListener("input", () => {
    if (field.value.length >= NICKNAME_LIMIT) {
      if (!message.textContent.startsWith(NICKNAME_LIMIT_TEXT)) show(false);
    } else {
      clear();
    }
  });
}

// The chosen build, kept where a restart of the launcher finds it again.
function rememberSelectedBuild() {
  const build = launcherState.selectedBuild;
  try {
    localStorage.setItem(SELECTED_BUILD_KEY, build);
  } catch {
    // Storage may be refused; the history entry below still holds it.
  }
  try {
    history.replaceState({ ...(history.state ?? {}), build }, "");
  } catch {
    // Nothing more to keep it in.
  }
}

function restoreSelectedBuild() {
  let saved = history.state?.build;
  if (saved !== "main" && saved !== "skyrend") {
    try {
      saved = localStorage.getItem(SELECTED_BUILD_KEY);
    } catch {
      saved = null;
    }
  }
  if (saved !== "main" && saved !== "skyrend") return;
  launcherState.selectedBuild = saved;
  byId("build-select").value = saved;
}

// ---- skin textures and renderers ----

// The presets' textures, painted by code at load (the page carries no skin images).
const presetTextures = new Map();

// Every texture shown passes through this one 64 × 64 canvas; none is kept in it.
const scratchTextureCanvas = document.createElement("canvas");
scratchTextureCanvas.width = SKIN_SIZE;
scratchTextureCanvas.height = SKIN_SIZE;

function createTexture() {
  return new Uint8ClampedArray(SKIN_SIZE * SKIN_SIZE * 4);
}

function clampChannel(value) {
  return Math.min(255, Math.max(0, Math.round(value)));
}

function hexToRgba(hex) {
  const match = /^#([0-9a-fA-F]{2})([0-9a-fA-F]{2})([0-9a-fA-F]{2})$/.exec(hex);
  if (!match) throw new Error(`Неверный цвет ${hex}`);
  return [parseInt(match[1], 16), parseInt(match[2], 16), parseInt(match[3], 16), 255];
}

function rgbToHex([red, green, blue]) {
  return `#${[red, green, blue].map((channel) => clampChannel(channel).toString(16).padStart(2, "0")).join("")}`;
}

function shadeColor(hex, amount) {
  const [red, green, blue] = hexToRgba(hex);
  return rgbToHex([red + amount, green + amount, blue + amount]);
}

// Source-over on unpremultiplied values, so a translucent stroke lands on the
// same numbers in every browser.
function fillTexels(pixels, x, y, width, height, rgba, opacity = 1) {
  const sourceAlpha = (rgba[3] / 255) * opacity;
  for (let row = Math.max(0, y); row < Math.min(SKIN_SIZE, y + height); row += 1) {
    for (let column = Math.max(0, x); column < Math.min(SKIN_SIZE, x + width); column += 1) {
      const at = (row * SKIN_SIZE + column) * 4;
      const destAlpha = pixels[at + 3] / 255;
      const outAlpha = sourceAlpha + destAlpha * (1 - sourceAlpha);
      for (let channel = 0; channel < 3; channel += 1) {
        pixels[at + channel] =
          outAlpha === 0
            ? 0
            : clampChannel((rgba[channel] * sourceAlpha + pixels[at + channel] * destAlpha * (1 - sourceAlpha)) / outAlpha);
      }
      pixels[at + 3] = clampChannel(outAlpha * 255);
    }
  }
}

function paintPreset(preset) {
  const pixels = createTexture();
  const { skin, hair, suit, accent, boots } = preset;
  let opacity = 1;
  const paint = (colour, rects) => {
    const rgba = hexToRgba(colour);
    for (const [x, y, width, height] of rects) fillTexels(pixels, x, y, width, height, rgba, opacity);
  };
  paint(skin, [[0, 0, 32, 16]]);
  paint(suit, [[16, 16, 24, 16], [16, 48, 16, 16]]);
  paint(shadeColor(suit, -12), [[40, 16, 16, 16], [32, 48, 16, 16]]);
  paint(boots, [[0, 16, 16, 16]]);
  paint(hair, [[0, 0, 32, 8], [0, 8, 8, 8], [16, 8, 16, 3]]);
  paint(shadeColor(skin, -18), [[8, 15, 8, 1]]);
  paint("#f2f6f3", [[10, 11, 2, 1], [14, 11, 2, 1]]);
  paint("#27394a", [[11, 11, 1, 1], [14, 11, 1, 1]]);
  paint(shadeColor(skin, -38), [[12, 14, 2, 1]]);
  paint(shadeColor(suit, 10), [[20, 20, 8, 12]]);
  paint(accent, [[23, 20, 2, 12]]);
  paint(shadeColor(accent, 24), [[25, 23, 2, 2]]);
  paint(boots, [[4, 28, 4, 4], [20, 60, 4, 4]]);
  paint(accent, [[44, 28, 4, 2], [36, 60, 4, 2]]);
  paint(boots, [[44, 30, 4, 2], [36, 62, 4, 2]]);
  paint(shadeColor(hair, 18), [[40, 8, 8, 3]]);
  // The outer-layer details are translucent so the base layer shows through.
  opacity = 0.9;
  paint(accent, [[20, 36, 8, 2]]);
  if (preset.id === "radio") {
    paint(accent, [[42, 9, 2, 1], [44, 8, 3, 1], [44, 36, 1, 8], [47, 36, 1, 8]]);
  } else if (preset.id === "orbit") {
    paint("#7fc6df", [[40, 8, 8, 5]]);
    paint(accent, [[21, 38, 6, 5]]);
  } else if (preset.id === "forest") {
    paint(shadeColor(suit, -22), [[40, 8, 8, 2]]);
    paint(accent, [[20, 39, 2, 6]]);
  }
  return pixels;
}

function textureCanvas(pixels) {
  const context = scratchTextureCanvas.getContext("2d");
  context.putImageData(new ImageData(new Uint8ClampedArray(pixels), SKIN_SIZE, SKIN_SIZE), 0, 0);
  return scratchTextureCanvas;
}

function textureDataUrl(pixels) {
  return textureCanvas(pixels).toDataURL("image/png");
}

// The texture view; with the grid it also outlines the keyboard cursor's texel
// (the editor's own cursor unless another is given).
function drawAtlas(target, texture, width, height, grid = false, cursor = launcherState.keyboardPixel) {
  const context = target.getContext("2d");
  context.clearRect(0, 0, width, height);
  context.imageSmoothingEnabled = false;
  context.drawImage(textureCanvas(texture), 0, 0, width, height);
  if (!grid) return;
  const cellWidth = width / SKIN_SIZE;
  const cellHeight = height / SKIN_SIZE;
  // One path for all lines: crossings are not painted twice, so the grid stays even.
  context.beginPath();
  for (let i = 0; i <= SKIN_SIZE; i += 1) {
    const x = Math.round(i * cellWidth) + 0.5;
    const y = Math.round(i * cellHeight) + 0.5;
    context.moveTo(x, 0);
    context.lineTo(x, height);
    context.moveTo(0, y);
    context.lineTo(width, y);
  }
  context.strokeStyle = "rgba(20, 25, 20, 0.16)";
  context.lineWidth = 1;
  context.stroke();
  context.strokeStyle = "rgba(239, 189, 82, 0.95)";
  context.lineWidth = 2;
  context.strokeRect(
    cursor.x * cellWidth + 1,
    cursor.y * cellHeight + 1,
    Math.max(1, cellWidth - 2),
    Math.max(1, cellHeight - 2),
  );
}

// The character from the front: 22 × 44 units, centred, base layer then outer layer.
function drawAvatar(target, texture, width, height, model = "classic") {
  const context = target.getContext("2d");
  context.clearRect(0, 0, width, height);
  context.imageSmoothingEnabled = false;
  const unit = Math.min(width / 22, height / 44);
  const left = (width - 22 * unit) / 2;
  const top = (height - 44 * unit) / 2;
  const arm = model === "slim" ? 3 : 4;
  const pieces = [
    { base: [8, 8, 8, 8], outer: [40, 8, 8, 8], at: [7, 1] },
    { base: [20, 20, 8, 12], outer: [20, 36, 8, 12], at: [7, 9] },
    { base: [44, 20, arm, 12], outer: [44, 36, arm, 12], at: [3 + 4 - arm, 9] },
    { base: [36, 52, arm, 12], outer: [52, 52, arm, 12], at: [15, 9] },
    { base: [4, 20, 4, 12], outer: [4, 36, 4, 12], at: [7, 21] },
    { base: [20, 52, 4, 12], outer: [4, 52, 4, 12], at: [11, 21] },
  ];
  const source = textureCanvas(texture);
  for (const layer of ["base", "outer"]) {
    for (const piece of pieces) {
      const [sx, sy, sw, sh] = piece[layer];
      context.drawImage(source, sx, sy, sw, sh, left + piece.at[0] * unit, top + piece.at[1] * unit, sw * unit, sh * unit);
    }
  }
}

function isSkinSize(width, height) {
  return width === SKIN_SIZE && (height === 32 || height === SKIN_SIZE);
}

// Width and height from a PNG's IHDR chunk, or null when the bytes do not
// start like a PNG.
function pngHeaderSize(bytes) {
  if (bytes.length < 24 || PNG_SIGNATURE.some((byte, index) => bytes[index] !== byte)) return null;
  if (String.fromCharCode(...bytes.subarray(12, 16)) !== "IHDR") return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return { width: view.getUint32(16), height: view.getUint32(20) };
}

// Decodes without ever loading a data: URL, which the page's content policy forbids.
async function decodePngDataUrl(dataUrl) {
  if (typeof dataUrl !== "string" || !dataUrl.startsWith(PNG_DATA_URL_PREFIX)) {
    throw new Error("Не удалось прочитать PNG");
  }
  let bytes;
  try {
    const binary = atob(dataUrl.slice(PNG_DATA_URL_PREFIX.length));
    bytes = Uint8Array.from(binary, (character) => character.charCodeAt(0));
  } catch {
    throw new Error("Не удалось прочитать PNG");
  }
  // A small file can claim a huge picture; its header is read first so that
  // nothing of the wrong size is ever decoded.
  const size = pngHeaderSize(bytes);
  if (size && !isSkinSize(size.width, size.height)) {
    throw new Error(SKIN_SIZE_TEXT);
  }
  try {
    return await createImageBitmap(new Blob([bytes], { type: "image/png" }), {
      premultiplyAlpha: "none",
      colorSpaceConversion: "none",
    });
  } catch {
    throw new Error("Не удалось прочитать PNG");
  }
}

function copyTexels(pixels, sx, sy, width, height, dx, dy) {
  for (let row = 0; row < height; row += 1) {
    const from = ((sy + row) * SKIN_SIZE + sx) * 4;
    pixels.copyWithin(((dy + row) * SKIN_SIZE + dx) * 4, from, from + width * 4);
  }
}

// The skin picture of a PNG data URL as 64×64 RGBA pixels; a 64×32 skin gets
// its left limbs. Refuses any other size. Touches nothing on the page.
async function loadSkinImage(dataUrl) {
  const bitmap = await decodePngDataUrl(dataUrl);
  try {
    if (!isSkinSize(bitmap.width, bitmap.height)) {
      throw new Error(SKIN_SIZE_TEXT);
    }
    const canvas = document.createElement("canvas");
    canvas.width = SKIN_SIZE;
    canvas.height = SKIN_SIZE;
    const context = canvas.getContext("2d", { willReadFrequently: true });
    context.drawImage(bitmap, 0, 0);
    const pixels = new Uint8ClampedArray(context.getImageData(0, 0, SKIN_SIZE, SKIN_SIZE).data);
    if (bitmap.height === 32) {
      // Old skins have right limbs only; the left ones wear the same texture.
      copyTexels(pixels, 0, 16, 16, 16, 16, 48);
      copyTexels(pixels, 40, 16, 16, 16, 32, 48);
    }
    return pixels;
  } finally {
    bitmap.close();
  }
}

// ---- skin workshop: editor ----

function selectedSkinModel() {
  return byId("skin-model").value === "slim" ? "slim" : "classic";
}

function setSkinStatus(text, kind) {
  const status = byId("skin-status");
  status.textContent = text;
  status.className = kind ? `skin-status ${kind}` : "skin-status";
}

function redrawWorkspace() {
  drawAtlas(byId("skin-editor"), launcherState.skinPixels, 512, 512, true);
  drawAvatar(byId("skin-preview"), launcherState.skinPixels, 176, 352, selectedSkinModel());
}

function syncUndoButton() {
  byId("skin-undo").disabled = launcherState.skinHistory.length === 0;
}

function replaceEditorTexture(pixels) {
  launcherState.skinPixels = new Uint8ClampedArray(pixels);
  launcherState.skinHistory = [];
  syncUndoButton();
  redrawWorkspace();
}

function pushSkinSnapshot() {
  const history = launcherState.skinHistory;
  history.push(launcherState.skinPixels.slice());
  if (history.length > SKIN_HISTORY_LIMIT) history.shift();
  syncUndoButton();
}

function undoSkinChange() {
  const snapshot = launcherState.skinHistory.pop();
  if (!snapshot) return;
  launcherState.skinPixels = snapshot;
  syncUndoButton();
  redrawWorkspace();
  setSkinStatus("Последнее изменение отменено");
}

function clearSkinTexture() {
  pushSkinSnapshot();
  launcherState.skinPixels.fill(0);
  redrawWorkspace();
  setSkinStatus("Холст очищен");
}

function chosenColour() {
  try {
    return hexToRgba(byId("skin-color").value);
  } catch {
    return [0, 0, 0, 255];
  }
}

function floodFill(pixels, x, y, replacement) {
  const start = (y * SKIN_SIZE + x) * 4;
  const target = pixels.slice(start, start + 4);
  if (target.every((value, channel) => value === replacement[channel])) return;
  const visited = new Uint8Array(SKIN_SIZE * SKIN_SIZE);
  const stack = [[x, y]];
  while (stack.length) {
    const [cx, cy] = stack.pop();
    if (cx < 0 || cy < 0 || cx >= SKIN_SIZE || cy >= SKIN_SIZE) continue;
    const index = cy * SKIN_SIZE + cx;
    if (visited[index]) continue;
    visited[index] = 1;
    const at = index * 4;
    if (pixels[at] !== target[0] || pixels[at + 1] !== target[1] || pixels[at + 2] !== target[2] || pixels[at + 3] !== target[3]) {
      continue;
    }
    pixels.set(replacement, at);
    stack.push([cx - 1, cy], [cx + 1, cy], [cx, cy - 1], [cx, cy + 1]);
  }
}

function paintTexel(x, y) {
  const pixels = launcherState.skinPixels;
  launcherState.keyboardPixel = { x, y };
  const at = (y * SKIN_SIZE + x) * 4;
  if (launcherState.skinTool === "eraser") pixels.fill(0, at, at + 4);
  else if (launcherState.skinTool === "fill") floodFill(pixels, x, y, chosenColour());
  else pixels.set(chosenColour(), at);
  redrawWorkspace();
}

function clampTexel(value) {
  return Math.min(SKIN_SIZE - 1, Math.max(0, value));
}

function texelUnderPointer(event) {
  const rect = event.currentTarget.getBoundingClientRect();
  const x = Math.floor(((event.clientX - rect.left) * SKIN_SIZE) / rect.width);
  const y = Math.floor(((event.clientY - rect.top) * SKIN_SIZE) / rect.height);
  return [clampTexel(x), clampTexel(y)];
}

function startSkinStroke(event) {
  if (event.pointerType === "mouse" && event.button !== 0) return;
  event.preventDefault();
  try {
    event.currentTarget.setPointerCapture(event.pointerId);
  } catch {
    // Without capture the stroke still ends on pointer up over the editor.
  }
  pushSkinSnapshot();
  launcherState.skinDrawing = launcherState.skinTool !== "fill";
  paintTexel(...texelUnderPointer(event));
}

function continueSkinStroke(event) {
  if (!launcherState.skinDrawing) return;
  paintTexel(...texelUnderPointer(event));
}

function endSkinStroke() {
  launcherState.skinDrawing = false;
}

function editorKey(event) {
  const move = SKIN_CURSOR_KEYS[event.key];
  if (move) {
    event.preventDefault();
    const cursor = launcherState.keyboardPixel;
    launcherState.keyboardPixel = { x: clampTexel(cursor.x + move[0]), y: clampTexel(cursor.y + move[1]) };
    redrawWorkspace();
  } else if (event.key === " " || event.key === "Enter") {
    event.preventDefault();
    pushSkinSnapshot();
    paintTexel(launcherState.keyboardPixel.x, launcherState.keyboardPixel.y);
  }
}

function chooseSkinTool(tool) {
  launcherState.skinTool = tool;
  for (const name of SKIN_TOOLS) {
    const button = byId(`tool-${name}`);
    button.classList.toggle("active", name === tool);
    button.setAttribute("aria-pressed", String(name === tool));
  }
}

// ---- skin workshop: library, profile and applying ----

function buildSkinGallery() {
  const list = byId("skin-presets");
  list.replaceChildren();
  for (const preset of SKIN_PRESETS) {
    const card = document.createElement("button");
    card.type = "button";
    card.className = "preset-card";
    card.setAttribute("role", "listitem");
    card.setAttribute("aria-pressed", "false");
    card.dataset.preset = preset.id;
    const canvas = document.createElement("canvas");
    canvas.width = 42;
    canvas.height = 84;
    canvas.setAttribute("aria-hidden", "true");
    drawAvatar(canvas, presetTextures.get(preset.id), 42, 84, "classic");
    const name = document.createElement("span");
    name.textContent = preset.name;
    card.append(canvas, name);
    card.addEventListener("click", () => choosePreset(preset));
    list.append(card);
  }
}

function choosePreset(preset) {
  replaceEditorTexture(presetTextures.get(preset.id));
  for (const card of byId("skin-presets").querySelectorAll(".preset-card")) {
    card.setAttribute("aria-pressed", String(card.dataset.preset === preset.id));
  }
  setSkinStatus(`Заготовка «${preset.name}» открыта в редакторе`);
}

function showCurrentSkin(pixels, model) {
  drawAvatar(byId("current-skin-preview"), pixels, 112, 224, model);
  byId("skin-current-model").textContent = model === "slim" ? "Slim" : "Classic";
}

// The profile's skin for the left column, at every opening of the workshop.
function refreshSkinProfile() {
  return native.preview ? showPreviewSkinProfile(native.preview) : readSkinProfile();
}

async function readSkinProfile() {
  const generation = ++launcherState.skinProfileGeneration;
  // Asked while a skin is on its way (the workshop was closed and opened
  // again meanwhile): the answer may predate that skin, so the current skin
  // and the line are the sending's; while it lasts, so is the button.
  const askedWhileApplying = launcherState.skinApplying;
  const account = byId("skin-account");
  const apply = byId("apply-skin");
  const edit = byId("edit-current-skin");
  account.textContent = "Проверяю профиль…";
  apply.disabled = true;
  try {
    // Sent once: the workshop asks again at its next opening.
    const answer = await invoke("skin_status");
    const status = answer && typeof answer === "object" ? answer : {};
    const dataUrl = typeof status.skinDataUrl === "string" ? status.skinDataUrl : "";
    const model = status.skinModel === "slim" ? "slim" : "classic";
    const pixels = dataUrl ? await loadSkinImage(dataUrl) : presetTextures.get("polar");
    if (generation !== launcherState.skinProfileGeneration) return;
    const ready = status.ready === true;
    launcherState.skinApiReady = ready;
    const name = typeof status.profileName === "string" ? status.profileName : "";
    account.textContent = name ? `${name} · Drasl` : "Нужен вход в аккаунт";
    if (launcherState.skinApplying) return;
    apply.disabled = !ready;
    if (!askedWhileApplying) {
      launcherState.currentSkinDataUrl = dataUrl;
      showCurrentSkin(pixels, model);
      edit.disabled = !dataUrl;
    }
    if (status.requiresRelogin === true) {
      setSkinStatus("Для раздела скинов выйдите из аккаунта и войдите снова", "error");
    } else if (!ready) {
      setSkinStatus("Сначала войдите в аккаунт на главном экране", "error");
    } else if (askedWhileApplying) {
      // The sending's own line stays.
    } else if (status.hasCustomSkin !== true) {
      setSkinStatus("У профиля стандартный скин — выберите готовый или нарисуйте свой");
    } else {
      setSkinStatus("Текущий скин загружен. Можно выбрать заготовку или редактировать его.");
    }
  } catch (error) {
    if (generation !== launcherState.skinProfileGeneration) return;
    launcherState.skinApiReady = false;
    reportFailure("skin_status", error, "warning");
    account.textContent = "Профиль недоступен";
    if (launcherState.skinApplying) return;
    apply.disabled = true;
    edit.disabled = true;
    setSkinStatus(errorText(error), "error");
  }
}

async function editCurrentSkin() {
  if (!launcherState.currentSkinDataUrl) return;
  try {
    replaceEditorTexture(await loadSkinImage(launcherState.currentSkinDataUrl));
    setSkinStatus("Текущий скин открыт в редакторе");
  } catch (error) {
    setSkinStatus(errorText(error), "error");
  }
}

function readFileAsDataUrl(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.addEventListener("load", () => resolve(String(reader.result)));
    reader.addEventListener("error", () => reject(reader.error));
    reader.readAsDataURL(file);
  });
}

async function uploadSkinFile(event) {
  const input = event.currentTarget;
  const file = input.files && input.files[0];
  if (!file) return;
  try {
    if (file.type !== "image/png" || file.size > SKIN_FILE_LIMIT) {
      setSkinStatus("Выберите PNG размером до 1 МБ", "error");
      return;
    }
    let dataUrl;
    try {
      dataUrl = await readFileAsDataUrl(file);
    } catch {
      setSkinStatus("Не удалось прочитать файл", "error");
      return;
    }
    try {
      replaceEditorTexture(await loadSkinImage(dataUrl));
      setSkinStatus(`Файл «${file.name}» открыт в редакторе`, "success");
    } catch (error) {
      setSkinStatus(errorText(error), "error");
    }
  } finally {
    // Emptied so that choosing the same file again fires another change.
    input.value = "";
  }
}

// The skin's inner layer, the one always drawn: head, body, arms and legs as
// [x, y, width, height] in the 64 × 64 texture. (The outer layer is optional.)
const SKIN_INNER_LAYER = Object.freeze([
  [0, 0, 32, 16],
  [0, 16, 56, 16],
  [16, 48, 16, 16],
  [32, 48, 16, 16],
]);

// True when every texel of the inner layer is fully transparent: such a skin
// makes the player invisible in the game.
function isInvisibleSkin(pixels) {
  for (const [left, top, width, height] of SKIN_INNER_LAYER) {
    for (let y = top; y < top + height; y += 1) {
      for (let x = left; x < left + width; x += 1) {
        if (pixels[(y * SKIN_SIZE + x) * 4 + 3] !== 0) return false;
      }
    }
  }
  return true;
}

async function applySkin() {
  const button = byId("apply-skin");
  // The preview's profile is always ready; only a launcher can refuse here.
  if (!launcherState.skinApiReady) {
    setSkinStatus("Сначала войдите в аккаунт на главном экране", "error");
    return;
  }
  if (isInvisibleSkin(launcherState.skinPixels)) {
    setSkinStatus("Скин пуст: все пиксели персонажа прозрачны, в игре его не будет видно. Нарисуйте его или выберите заготовку", "error");
    return;
  }
  launcherState.skinApplying = true;
  button.disabled = true;
  button.textContent = "Применяю…";
  setSkinStatus("Очищаю PNG и отправляю скин в Drasl…");
  const model = selectedSkinModel();
  // The preview afterwards shows what was sent, even if the editor changes meanwhile.
  const sent = launcherState.skinPixels.slice();
  try {
    const dataUrl = textureDataUrl(sent);
    // Sent once: a refusal is the server's answer, and the user can press again.
    const answer = await invoke("apply_skin", { skinBase64: dataUrl, skinModel: model });
    const result = answer && typeof answer === "object" ? answer : {};
    launcherState.currentSkinDataUrl =
      typeof result.skinDataUrl === "string" && result.skinDataUrl ? result.skinDataUrl : dataUrl;
    showCurrentSkin(sent, model);
    byId("edit-current-skin").disabled = false;
    const name = typeof result.profileName === "string" ? result.profileName.trim() : "";
    setSkinStatus(`Скин применён к профилю ${name}`.trim(), "success");
  } catch (error) {
    reportFailure("skin_apply", error, "error");
    setSkinStatus(errorText(error), "error");
  } finally {
    launcherState.skinApplying = false;
    button.disabled = !launcherState.skinApiReady;
    button.textContent = "Применить скин";
  }
}

function openSkinWorkshop() {
  document.querySelector(".launcher-dock").classList.add("hidden");
  byId("skins-open").classList.add("hidden");
  byId("skin-workshop").classList.remove("hidden");
  document.body.classList.add("skin-mode");
  history.replaceState(history.state, "", `${location.pathname}${location.search}#skins`);
  byId("skins-close").focus();
  refreshSkinProfile();
}

function closeSkinWorkshop() {
  byId("skin-workshop").classList.add("hidden");
  document.querySelector(".launcher-dock").classList.remove("hidden");
  byId("skins-open").classList.remove("hidden");
  document.body.classList.remove("skin-mode");
  history.replaceState(history.state, "", `${location.pathname}${location.search}`);
  byId("skins-open").focus();
}

function wireSkinWorkshop() {
  byId("skins-open").addEventListener("click", openSkinWorkshop);
  byId("skins-close").addEventListener("click", closeSkinWorkshop);
  const editor = byId("skin-editor");
  editor.addEventListener("pointerdown", startSkinStroke);
  editor.addEventListener("pointermove", continueSkinStroke);
  editor.addEventListener("pointerup", endSkinStroke);
  editor.addEventListener("pointercancel", endSkinStroke);
  editor.addEventListener("lostpointercapture", endSkinStroke);
  editor.addEventListener("keydown", editorKey);
  for (const tool of SKIN_TOOLS) {
    byId(`tool-${tool}`).addEventListener("click", () => chooseSkinTool(tool));
  }
  byId("skin-undo").addEventListener("click", undoSkinChange);
  byId("skin-clear").addEventListener("click", clearSkinTexture);
  byId("skin-model").addEventListener("change", redrawWorkspace);
  byId("edit-current-skin").addEventListener("click", editCurrentSkin);
  byId("skin-file").addEventListener("change", uploadSkinFile);
  byId("apply-skin").addEventListener("click", applySkin);
}

// Paints the presets, fills the gallery, puts the first preset into the editor,
// and opens the workshop when the address asks for it.
function prepareSkinWorkshop() {
  for (const preset of SKIN_PRESETS) presetTextures.set(preset.id, paintPreset(preset));
  buildSkinGallery();
  wireSkinWorkshop();
  replaceEditorTexture(presetTextures.get("polar"));
  if (location.hash === "#skins") openSkinWorkshop();
}

// ---- test hook ----

// The page tests work the page as a user does. For what a user cannot reach (the
// state behind the controls, an action whose button is disabled, the texture and
// drawing helpers) they set window.quilmoraTestHook to true before the page loads
// and find this object in its place. Nothing else installs it.
function installTestHook() {
  if (window.quilmoraTestHook !== true) return;
  window.quilmoraTestHook = Object.freeze({
    // A copy of launcherState; the texture and the undo history are left out
    // (see texture()), the history's length stands in for it.
    state() {
      const { skinPixels, skinHistory, ...rest } = launcherState;
      return { ...structuredClone(rest), skinHistoryLength: skinHistory.length };
    },
    // The editor's texture, or a preset's, as a plain array of RGBA values.
    texture: (presetId) => Array.from(presetId ? presetTextures.get(presetId) : launcherState.skinPixels),
    // Puts a texture into the editor as loading a file does: the history empties.
    loadTexture: (pixels) => replaceEditorTexture(Uint8ClampedArray.from(pixels)),
    actions: Object.freeze({ launch, forceInstall, installLauncherUpdate, signOut, openFolder, applySkin }),
    drawScene,
    textures: Object.freeze({
      createTexture,
      fillTexels,
      shadeColor,
      hexToRgba,
      drawAtlas,
      drawAvatar,
      loadSkinImage,
    }),
  });
}

// ---- start-up ----

// The dock's controls, the progress events, the workshop, then the start sequence.
async function startPage() {
  restoreSelectedBuild();
  wireControls();
  subscribeToProgress();
  prepareSkinWorkshop();
  await refresh();
}

installTestHook();
// What must work even if the rest of start-up fails: error capture, the theme
// and the landscape.
installErrorCapture();
byId("theme-toggle").addEventListener("click", toggleTheme);
applyTheme();
startScene();
// The script sits at the end of the body; the rest waits until the document is parsed.
if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", () => startPage());
} else {
  startPage();
}
