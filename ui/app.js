"use strict";

// ---- bridge and shared helpers ----

// The window shell (or the command host) installs the bridge before this
// script runs. Without it the page is opened in an ordinary browser and shows
// a fixed preview instead of talking to a launcher.
const bridge = window.quilmora ?? null;

function invoke(name, args = {}) {
  return bridge.invoke(name, args);
}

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

async function withRetry(operation, attempts = 3, baseDelay = 1000) {
  const tries = Math.max(1, attempts);
  let lastError;
  for (let attempt = 1; attempt <= tries; attempt += 1) {
    try {
      return await operation();
    } catch (error) {
      lastError = error;
      if (attempt < tries) {
        await sleep(baseDelay * 2 ** (attempt - 1) + Math.random() * 500);
      }
    }
  }
  throw lastError;
}

// Reporting must never become a second failure, so its outcome is dropped.
function reportFailure(phase, error, severity = "error") {
  if (!bridge) return;
  try {
    const summary = error instanceof Error ? error.message : safeString(error);
    const pending = invoke("record_launcher_error", {
      phase,
      summary,
      details: errorDetails(error),
      severity,
    });
    Promise.resolve(pending).catch(() => {});
  } catch {
    // A broken bridge cannot be reported through itself.
  }
}

window.addEventListener("error", (event) => {
  const error = event.error ?? `${event.message} @ ${event.filename}:${event.lineno}`;
  reportFailure("webview", error, "error");
});

window.addEventListener("unhandledrejection", (event) => {
  const reason = event.reason ?? "Необработанная ошибка Promise";
  reportFailure("webview_promise", reason, "error");
});

// ---- landscape ----

let nightMode = false;

const SCENE_PALETTES = {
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
};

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

function drawMountains(context, w, h, color, step, curve) {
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

function drawScene(t) {
  const context = scene.context;
  if (!context) return;
  const w = scene.width;
  const h = scene.height;
  const night = nightMode;
  const palette = night ? SCENE_PALETTES.night : SCENE_PALETTES.day;

  context.setTransform(scene.ratio, 0, 0, scene.ratio, 0, 0);
  context.globalAlpha = 1;
  context.imageSmoothingEnabled = false;

  const sky = context.createLinearGradient(0, 0, 0, 0.55 * h);
  sky.addColorStop(0, palette.sky[0]);
  sky.addColorStop(0.5, palette.sky[1]);
  sky.addColorStop(1, palette.sky[2]);
  context.fillStyle = sky;
  context.fillRect(0, 0, w, h);

  if (night) {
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

  const orbX = 0.78 * w;
  const orbY = 0.13 * h;
  if (night) {
    fillDisc(context, orbX, orbY, 22, "#d8e8f0");
    fillDisc(context, orbX + 7, orbY - 3, 17.16, palette.sky[0]);
  } else {
    fillDisc(context, orbX, orbY, 22, "#fef0c0");
    fillDisc(context, orbX, orbY, 16.5, "#ffeb80");
  }

  context.fillStyle = palette.clouds;
  for (let c = 0; c < 8; c += 1) {
    const x = positiveModulo(190 * c + 15 * t, w + 300) - 150;
    const y = 0.25 * h + 14 * c;
    pixelRect(context, x, y, 60, 12);
    pixelRect(context, x + 12, y - 6, 40, 12);
    pixelRect(context, x + 28, y - 2, 32, 8);
  }

  drawMountains(
    context,
    w,
    h,
    palette.farMountains,
    40,
    (x, horizon) => horizon - 70 - 50 * Math.sin(0.007 * x + 1.2) - 30 * Math.cos(0.013 * x + 0.5),
  );
  drawMountains(
    context,
    w,
    h,
    palette.nearMountains,
    35,
    (x, horizon) => horizon - 40 - 30 * Math.sin(0.01 * x + 2.1) - 18 * Math.cos(0.018 * x + 0.8),
  );

  if (!night) {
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

  const water = context.createLinearGradient(0, 0.52 * h, 0, h);
  water.addColorStop(0, palette.water[0]);
  water.addColorStop(1, palette.water[1]);
  context.fillStyle = water;
  context.fillRect(0, 0.52 * h, w, 0.48 * h);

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

  context.strokeStyle = palette.reflection;
  context.lineWidth = 2;
  for (let i = 0; i < 10; i += 1) {
    const y = 0.645 * h + 7 * i;
    const shift = Math.sin(0.5 * t + 0.6 * i) * (3 + i);
    const half = 2 + 2 * i;
    context.beginPath();
    context.moveTo(orbX - half + shift, y);
    context.lineTo(orbX + half + shift, y);
    context.stroke();
  }

  context.fillStyle = palette.reeds;
  for (let i = 0; i < 12; i += 1) {
    const foot = 0.565 * h + 8 * Math.sin(1.3 * i);
    const height = 30 + 5 * Math.sin(0.9 * i + 0.2 * t);
    for (const x of [16 + 8 * i, w - 16 - 8 * i]) {
      pixelRect(context, x, foot - height, 2, height);
      pixelRect(context, x - 1, foot - height - 6, 4, 6);
    }
  }

  const fog = context.createLinearGradient(0, 0.5 * h, 0, 0.62 * h);
  for (const [offset, color] of palette.fog) fog.addColorStop(offset, color);
  context.fillStyle = fog;
  context.fillRect(0, 0.5 * h, w, 0.12 * h);

  if (night) {
    context.fillStyle = "#6caed4";
    for (let i = 0; i < 8; i += 1) {
      const x = positiveModulo(173 * i + 15 * t, w);
      const y = 0.48 * h + 25 * Math.sin(0.6 * t + 2.1 * i) + 8 * i;
      context.globalAlpha = 0.3 + 0.4 * Math.abs(Math.sin(0.8 * t + 1.5 * i));
      pixelRect(context, x, y, 2, 2);
    }
    context.globalAlpha = 1;
  }
}

function fillDisc(context, x, y, radius, color) {
  context.fillStyle = color;
  context.beginPath();
  context.arc(x, y, radius, 0, Math.PI * 2);
  context.fill();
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
  if (toggle) toggle.textContent = nightMode ? "☀" : "☾";
}

function toggleTheme() {
  nightMode = !nightMode;
  applyTheme();
}

// ---- launch dock ----

const launcherState = {
  profileReady: false,
  authenticated: false,
  skyrendReady: false,
  skyrendModCount: 0,
  selectedBuild: "main",
  busy: false,
};

// Held while a sign-in or registration runs, so a double click cannot send two.
let authLocked = false;

const BUILD_NAMES = { main: "MINECRAFT 26.2", skyrend: "SKYREND 11.0" };
const PREVIEW_MOD_COUNT = 267;
const INSTALL_ERROR_LIMIT = 150;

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

function syncControls() {
  const state = launcherState;
  const ready = isBuildReady();
  const play = byId("play");
  play.disabled = state.busy || !ready || !state.authenticated;
  byId("force-update").disabled = state.busy;
  byId("open-folder").disabled = state.busy;
  byId("build-select").disabled = state.busy;

  const label = play.querySelector("span");
  if (!ready) label.textContent = "Установите сборку";
  else if (!state.authenticated) label.textContent = "Войдите в аккаунт";
  else if (!state.busy) label.textContent = "Играть";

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

function showPreview() {
  launcherState.profileReady = true;
  launcherState.authenticated = true;
  launcherState.skyrendReady = true;
  launcherState.skyrendModCount = PREVIEW_MOD_COUNT;
  byId("account-name").textContent = "Player";
  byId("account-summary").classList.remove("hidden");
  byId("auth-widget").classList.add("hidden");
  byId("launcher-ver").textContent = "Лаунчер v0.2.6";
  setUpdateState("ready", "Установлена актуальная версия");
  setMainStatus("СБОРКА ГОТОВА");
  syncControls();
}

async function refresh() {
  if (!bridge) {
    showPreview();
    return;
  }
  try {
    const status = await withRetry(() => invoke("launcher_status"));
    launcherState.profileReady = status?.profile_ready === true;
    setMainStatus(launcherState.profileReady ? "СБОРКА ГОТОВА" : "СБОРКА НЕ УСТАНОВЛЕНА");
    await refreshAccount();
    const version = await withRetry(() => invoke("launcher_version"));
    byId("launcher-ver").textContent = `Лаунчер v${version}`;
    syncControls();
  } catch (error) {
    reportFailure("startup", error, "error");
    launcherState.profileReady = false;
    setMainStatus("ОШИБКА ДИАГНОСТИКИ", "error");
    setUpdateState("error", "Не удалось проверить состояние сборки");
    syncControls();
    return;
  }
  await checkUpdates();
  await checkLauncherUpdates();
  await refreshSkyrend();
}

async function refreshAccount() {
  if (!bridge) return;
  const account = await withRetry(() => invoke("account_status"));
  const signedIn = account?.authenticated === true;
  launcherState.authenticated = signedIn;
  byId("auth-widget").classList.toggle("hidden", signedIn);
  byId("account-summary").classList.toggle("hidden", !signedIn);
  if (!signedIn) {
    byId("account-name").textContent = "";
    showAuthTab("login");
    syncControls();
    return;
  }
  const profileName = account.profile_name;
  const name = typeof profileName === "string" && profileName !== "" ? profileName : "Игрок";
  byId("account-name").textContent = name;
  setMainStatus(`${name} · ГОТОВ К ИГРЕ`, "success");
  flushReportsInBackground();
  syncControls();
}

function flushReportsInBackground() {
  try {
    Promise.resolve(invoke("flush_error_reports")).catch(() => {});
  } catch {
    // Delivery is retried at the next refresh; nothing to show here.
  }
}

async function checkUpdates() {
  setUpdateState("checking", "Проверяю обновления…");
  try {
    const status = await withRetry(() => invoke("check_update"), 2, 1200);
    const current = status.current_version;
    if (status.update_available === true) {
      setUpdateState("available", `Доступно обновление: ${status.latest_version}`);
    } else if (current !== undefined && current !== null && current !== "") {
      setUpdateState("ready", `Установлена актуальная версия ${current}`);
    } else {
      setUpdateState("available", `Доступна установка ${status.latest_version}`);
    }
  } catch (error) {
    reportFailure("game_update_check", error, "warning");
    setUpdateState("error", "Проверка обновлений недоступна");
  }
}

async function checkLauncherUpdates() {
  const button = byId("launcher-update");
  try {
    const status = await withRetry(() => invoke("check_launcher_update"), 2, 1200);
    const available = status.update_available === true;
    button.classList.toggle("hidden", !available);
    if (available) {
      setUpdateState("available", `Новый лаунчер ${status.latest_version} готов к установке`);
    }
  } catch (error) {
    button.classList.add("hidden");
    reportFailure("launcher_update_check", error, "warning");
  }
}

async function refreshSkyrend() {
  if (!bridge) {
    launcherState.skyrendReady = true;
    launcherState.skyrendModCount = PREVIEW_MOD_COUNT;
    syncControls();
    return;
  }
  try {
    const status = await invoke("skyrend_status");
    launcherState.skyrendReady = status.ready === true;
    launcherState.skyrendModCount = modCount(status.mod_count);
    await invoke("check_skyrend_update");
  } catch (error) {
    launcherState.skyrendReady = false;
    launcherState.skyrendModCount = 0;
    reportFailure("skyrend_status", error, "warning");
  }
  syncControls();
}

async function signIn() {
  if (!bridge || authLocked) return;
  authLocked = true;
  const button = byId("login-submit");
  button.disabled = true;
  button.textContent = "Вхожу…";
  const username = byId("username");
  const password = byId("password");
  const args = { username: username.value, password: password.value };
  try {
    await withRetry(() => invoke("login_drasl", args));
    username.value = "";
    password.value = "";
    await refreshAccount();
  } catch (error) {
    reportFailure("auth_login", error, "warning");
    setMessage("account-msg", errorText(error), "error");
  } finally {
    button.disabled = false;
    button.textContent = "Войти";
    authLocked = false;
  }
}

async function register() {
  if (!bridge || authLocked) return;
  authLocked = true;
  const button = byId("register-submit");
  button.disabled = true;
  button.textContent = "Создаю…";
  setMessage("register-msg", "");
  const name = byId("register-name");
  const password = byId("register-password");
  const confirmation = byId("register-confirm");
  const args = {
    playerName: name.value,
    password: password.value,
    passwordConfirmation: confirmation.value,
    inviteCode: "",
  };
  try {
    await withRetry(() => invoke("register_drasl", args));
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
    authLocked = false;
  }
}

async function signOut() {
  if (!bridge || launcherState.busy) return;
  const button = byId("logout");
  button.disabled = true;
  try {
    await invoke("logout_drasl");
    launcherState.authenticated = false;
    setMainStatus("ВЫ ВЫШЛИ ИЗ АККАУНТА");
    await refreshAccount();
  } catch (error) {
    reportFailure("auth_logout", error, "warning");
    setMainStatus("НЕ УДАЛОСЬ ВЫЙТИ ИЗ АККАУНТА", "error");
  } finally {
    button.disabled = false;
    syncControls();
  }
}

function chooseBuild() {
  launcherState.selectedBuild = byId("build-select").value === "skyrend" ? "skyrend" : "main";
  const name = buildName();
  if (isBuildReady()) setMainStatus(`${name} · СБОРКА ГОТОВА`, "success");
  else setMainStatus(`${name} · СБОРКА НЕ УСТАНОВЛЕНА`);
  syncControls();
}

async function launch() {
  if (!bridge || launcherState.busy) return;
  const build = launcherState.selectedBuild;
  const name = buildName(build);
  launcherState.busy = true;
  syncControls();
  byId("play").querySelector("span").textContent = "Запускаю";
  setMainStatus(`ЗАПУСКАЮ ${name}…`);
  try {
    const command = build === "skyrend" ? "launch_skyrend" : "launch_game";
    const pid = await withRetry(() => invoke(command));
    setMainStatus(`${name} ЗАПУЩЕН · PID ${pid}`, "success");
  } catch (error) {
    reportFailure("game_launch", error, "error");
    setMainStatus(`ОШИБКА ЗАПУСКА ${name}`, "error");
  } finally {
    launcherState.busy = false;
    syncControls();
  }
}

// One line for the update row: long native texts (paths, stderr) must not
// push the dock off screen. Cut by code points so no emoji or surrogate is split.
function shortInstallError(error) {
  const flat = errorText(error).replace(/\s+/g, " ");
  return Array.from(flat).slice(0, INSTALL_ERROR_LIMIT).join("");
}

async function forceInstall() {
  if (!bridge || launcherState.busy) return;
  const build = launcherState.selectedBuild;
  const name = buildName(build);
  const button = byId("force-update");
  launcherState.busy = true;
  button.textContent = "Проверяю…";
  setUpdateState("checking", `Проверяю файлы и обновление ${name}…`);
  setMainStatus(`ПРОВЕРЯЮ ${name}`);
  syncControls();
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
  } finally {
    launcherState.busy = false;
    button.textContent = "Обновить принудительно";
    syncControls();
  }
  await refresh();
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

function showDownloadProgress(message) {
  const payload = progressPayload(message);
  if (!payload || typeof payload !== "object") return;
  const { downloaded, total, channel } = payload;
  if (!isPositiveNumber(downloaded) || !isPositiveNumber(total)) return;
  const percent = Math.min(100, Math.floor((downloaded * 100) / total));
  const label = channel === "skyrend" ? "Skyrend" : "Основная сборка";
  setUpdateState("checking", `${label}: скачано ${percent}%`);
}

function subscribeToProgress() {
  if (!bridge) return;
  try {
    Promise.resolve(bridge.listen("download-progress", showDownloadProgress)).catch(() => {});
  } catch {
    // Without progress the install still finishes and reports its result.
  }
}

async function openFolder() {
  if (!bridge || launcherState.busy) return;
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
  if (!bridge || launcherState.busy) return;
  const button = byId("launcher-update");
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
    setUpdateState("error", "Не удалось обновить лаунчер");
    button.disabled = false;
    button.textContent = "Повторить обновление";
    launcherState.busy = false;
    syncControls();
  }
}

function wireControls() {
  byId("login-tab").addEventListener("click", () => showAuthTab("login"));
  byId("register-tab").addEventListener("click", () => showAuthTab("register"));
  byId("login-submit").addEventListener("click", signIn);
  byId("register-submit").addEventListener("click", register);
  byId("logout").addEventListener("click", signOut);
  byId("build-select").addEventListener("change", chooseBuild);
  byId("play").addEventListener("click", launch);
  byId("force-update").addEventListener("click", forceInstall);
  byId("open-folder").addEventListener("click", openFolder);
  byId("launcher-update").addEventListener("click", installLauncherUpdate);
}

async function startPage() {
  wireControls();
  subscribeToProgress();
  prepareSkinWorkshop();
  await refresh();
}

// Things that must work even if the rest of start-up fails: the theme and the landscape.
byId("theme-toggle").addEventListener("click", toggleTheme);
applyTheme();
startScene();

// Start after the whole script has run, so the workshop's declarations below exist.
if (document.readyState === "loading") {
  document.addEventListener("DOMContentLoaded", () => startPage());
} else {
  queueMicrotask(() => startPage());
}

// ---- skin workshop ----
// Owned by the skin workshop. startPage() calls prepareSkinWorkshop() after the
// launch dock is wired and before the start sequence runs.

function prepareSkinWorkshop() {}
