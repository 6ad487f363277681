// The launch dock's actions: retry spacing, launch, forced installation with its
// progress, build choice, the folder, the launcher's self-update and error capture.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, dockState, pageState, settle, waitUntil } from "./support/page.mjs";
import { advance, startedDock, SIGNED_OUT } from "./support/dock.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function signIn(page) {
  await page.fill("#username", "alex");
  await page.fill("#password", "wrong");
  await page.click("#login-submit");
}

async function forceSkyrend(page) {
  await page.selectOption("#build-select", "skyrend");
  await page.click("#force-update");
}

// Waits of withRetry after failed try i: base × 2^(i−1) plus a random 0–500 ms.
const retryCases = [
  // Sign-in tries again only after a failure that may pass (journey.test.mjs
  // shows a refusal sent once); a launch is never tried again.
  {
    what: "sign-in",
    command: "login_drasl",
    tries: 3,
    base: 1000,
    answers: SIGNED_OUT,
    act: signIn,
    error: "Сервер Drasl недоступен. Попробуйте войти ещё раз позже",
  },
  { what: "launch", command: "launch_game", tries: 1, act: (page) => page.click("#play") },
  { what: "main build update check", command: "check_update", tries: 2, base: 1200 },
  { what: "launcher update check", command: "check_launcher_update", tries: 2, base: 1200 },
  { what: "forced installation", command: "install_update", tries: 1, act: (page) => page.click("#force-update") },
  { what: "forced installation of the second build", command: "install_skyrend_update", tries: 1, act: forceSkyrend },
];

for (const scenario of retryCases) {
  for (const random of [0, 0.999]) {
    test(`retries: ${scenario.what} is tried ${scenario.tries}× (random ${random})`, async () => {
      const answers = { ...scenario.answers, [scenario.command]: { error: scenario.error ?? "сбой" } };
      const { page, bridge, close } = await startedDock(browser, answers, { random });
      try {
        if (scenario.act) {
          await scenario.act(page);
          await bridge.waitForCall(scenario.command);
          await advance(page, 10000);
        }
        const calls = await bridge.calls(scenario.command);
        assert.equal(calls.length, scenario.tries);
        calls.slice(1).forEach((call, i) => {
          const gap = call.at - calls[i].at;
          const least = scenario.base * 2 ** i;
          assert.ok(gap >= least && gap <= least + 500, `gap ${i + 1} is ${gap} ms`);
          assert.ok(Math.abs(gap - (least + 500 * random)) <= 1, `gap ${i + 1} is ${gap} ms`);
        });
      } finally {
        await close();
      }
    });
  }
}

const launchCases = [
  { build: "main", command: "launch_game", name: "MINECRAFT 26.2" },
  { build: "skyrend", command: "launch_skyrend", name: "SKYREND 11.0" },
];

for (const { build, command, name } of launchCases) {
  test(`launch of ${name}: busy while the call runs, then the process id`, async () => {
    const { page, bridge, close } = await startedDock(browser, { [command]: { pending: true } });
    try {
      await page.selectOption("#build-select", build);
      await page.click("#play");
      await bridge.waitForCall(command);
      const busy = await dockState(page);
      assert.equal(busy.play, "Запускаю");
      assert.equal(busy.status, `ЗАПУСКАЮ ${name}…`);
      assert.equal(busy.playDisabled, true);
      for (const id of ["force-update", "open-folder", "build-select"]) {
        assert.equal(await page.isDisabled(`#${id}`), true, id);
      }

      await bridge.resolve(command, 4242);
      await settle(page);
      const done = await dockState(page);
      assert.equal(done.status, `${name} ЗАПУЩЕН · PID 4242`);
      assert.equal(done.statusClass, "play-motto success");
      // The game runs: the button waits for its end (journey.test.mjs).
      assert.equal(done.play, "Игра запущена");
      assert.equal(done.playDisabled, true);
      for (const id of ["open-folder", "build-select"]) {
        assert.equal(await page.isDisabled(`#${id}`), false, id);
      }
      // No repair under a running game (the table below).
      assert.equal(await page.isDisabled("#force-update"), true);
    } finally {
      await close();
    }
  });
}

// The start sequence runs again after an installation; a launch made before
// its last answers keeps its status, and so does the game it started.
const lateStartCases = [
  { build: "main", install: "install_update", late: "account_status", command: "launch_game", name: "MINECRAFT 26.2" },
  { build: "skyrend", install: "install_skyrend_update", late: "skyrend_status", command: "launch_skyrend", name: "SKYREND 11.0" },
];

for (const { build, install, late, command, name } of lateStartCases) {
  test(`a launch of ${name} during the start sequence after an installation keeps its status`, async () => {
    const { page, bridge, close } = await startedDock(browser, {
      [install]: { ok: { version: "1", updated: true } },
      [command]: { ok: 4242 },
    });
    try {
      await page.selectOption("#build-select", build);
      await bridge.answer(late, { pending: true });
      const before = await bridge.count(late);
      await page.click("#force-update");
      await bridge.waitForCall(late, before + 1);
      await page.click("#play");
      await bridge.waitForCall(command);
      await settle(page);
      assert.equal((await dockState(page)).status, `${name} ЗАПУЩЕН · PID 4242`);

      const answer = late === "account_status" ? { authenticated: true, profile_name: "Steve" } : { ready: true, mod_count: 211 };
      await bridge.resolve(late, answer);
      await advance(page, 10000);
      const state = await dockState(page);
      assert.equal(state.status, `${name} ЗАПУЩЕН · PID 4242`);
      assert.equal(state.play, "Игра запущена");

      await bridge.emit("game-exited", { build, pid: 4242, exit_code: 0, signal: null, crashed: false });
      await settle(page);
      assert.equal((await dockState(page)).status, `${name} ЗАКРЫТ · ГОТОВ К ИГРЕ`);
    } finally {
      await close();
    }
  });
}

test("a failed launch is sent once, reported once and shows the launch error", async () => {
  const { page, bridge, close } = await startedDock(browser, { launch_game: { error: "Java не найдена" } });
  try {
    await page.click("#play");
    await bridge.waitForCall("launch_game");
    await advance(page, 5000);
    assert.equal(await bridge.count("launch_game"), 1);
    const state = await dockState(page);
    assert.equal(state.status, "ОШИБКА ЗАПУСКА MINECRAFT 26.2");
    assert.equal(state.statusClass, "play-motto error");
    assert.equal(state.playDisabled, false);
    assert.deepEqual(
      (await bridge.reports()).map((r) => [r.phase, r.severity, r.summary]),
      [["game_launch", "error", "Java не найдена"]],
    );
  } finally {
    await close();
  }
});

test("while busy a second launch, installation, self-update, sign-out or folder does nothing", async () => {
  const { page, bridge, close } = await startedDock(browser, { launch_game: { pending: true } });
  try {
    await page.click("#play");
    await bridge.waitForCall("launch_game");
    const before = (await bridge.calls()).length;
    // Their buttons are disabled or hidden now, so the handlers are called directly.
    await page.evaluate(() => {
      const { launch, forceInstall, installLauncherUpdate, signOut, openFolder } = window.quilmoraTestHook.actions;
      launch();
      forceInstall();
      installLauncherUpdate();
      signOut();
      openFolder();
    });
    await settle(page);
    assert.equal((await bridge.calls()).length, before);
    assert.equal((await pageState(page)).busy, true);
  } finally {
    await close();
  }
});

const installCases = [
  { build: "main", command: "install_update", name: "MINECRAFT 26.2" },
  { build: "skyrend", command: "install_skyrend_update", name: "SKYREND 11.0" },
];

for (const { build, command, name } of installCases) {
  test(`forced installation of ${name}: success, then the start sequence runs again`, async () => {
    const { page, bridge, close } = await startedDock(browser, { [command]: { pending: true } });
    try {
      await page.selectOption("#build-select", build);
      await page.click("#force-update");
      await bridge.waitForCall(command);
      let state = await dockState(page);
      assert.equal(await page.textContent("#force-update"), "Проверяю…");
      assert.equal(state.updateKind, "checking");
      assert.equal(state.update, `Проверяю файлы и обновление ${name}…`);
      assert.equal(state.status, `ПРОВЕРЯЮ ${name}`);
      assert.equal(state.playDisabled, true);

      // Hold the start sequence that follows, to see what the installation itself shows.
      await bridge.answer("launcher_status", { pending: true });
      const statusCalls = await bridge.count("launcher_status");
      await bridge.resolve(command, { version: "9.9.9", channel: build });
      await bridge.waitForCall("launcher_status", statusCalls + 1);
      state = await dockState(page);
      assert.equal(state.updateKind, "ready");
      assert.equal(state.update, "Установлена версия 9.9.9");
      assert.equal(state.status, `${name} ПРОВЕРЕНА · ГОТОВО`);
      assert.equal(state.statusClass, "play-motto success");
      assert.equal(await page.textContent("#force-update"), "Обновить принудительно");
      assert.equal((await pageState(page)).busy, false);

      await bridge.resolve("launcher_status", { profile_ready: true });
      await advance(page, 100);
      state = await dockState(page);
      assert.equal(state.update, "Установлена актуальная версия 26.2-7");
      assert.equal(state.status, "Steve · ГОТОВ К ИГРЕ");
    } finally {
      await close();
    }
  });
}

test("a long, multi-line installation error is shown on one line of 150 characters, and the refresh keeps it", async () => {
  const lines = Array.from({ length: 20 }, (_, i) => `строка ${String(i).padStart(2, "0")}:\t  сбой`);
  const raw = lines.join("\r\n").padEnd(300, "!").slice(0, 300);
  assert.equal(raw.length, 300);
  const shown = `${Array.from({ length: 20 }, (_, i) => `строка ${String(i).padStart(2, "0")}: сбой`).join(" ")}`.slice(
    0,
    150,
  );
  const { page, bridge, close } = await startedDock(browser, { install_update: { error: raw } });
  try {
    await bridge.answer("launcher_status", { pending: true });
    await page.click("#force-update");
    await bridge.waitForCall("install_update");
    await settle(page);
    let state = await dockState(page);
    assert.equal(state.updateKind, "error");
    assert.equal(state.update, `MINECRAFT 26.2: ${shown}`);
    assert.equal(state.update.length, "MINECRAFT 26.2: ".length + 150);
    assert.equal(state.status, "ОБНОВЛЕНИЕ MINECRAFT 26.2 ОСТАНОВЛЕНО");
    assert.equal(state.statusClass, "play-motto error");
    const reports = await bridge.reports();
    assert.deepEqual(
      reports.map((r) => [r.phase, r.severity, r.summary]),
      [["game_update_install", "error", raw]],
    );

    await bridge.resolve("launcher_status", { profile_ready: true });
    await advance(page, 100);
    state = await dockState(page);
    assert.equal(state.update, `MINECRAFT 26.2: ${shown}`);
    assert.equal(await bridge.count("install_update"), 1);
  } finally {
    await close();
  }
});

// A failed installation stays on screen after the start sequence that follows
// it, which only sees that a version is active; the next good one replaces it.
const heldFailureCases = [
  {
    build: "main",
    command: "install_update",
    error: "Обновление не установлено: artifact integrity mismatch: game/mods/a.jar",
    update: "MINECRAFT 26.2: Обновление не установлено: artifact integrity mismatch: game/mods/a.jar",
    status: "ОБНОВЛЕНИЕ MINECRAFT 26.2 ОСТАНОВЛЕНО",
  },
  {
    build: "main",
    command: "install_update",
    error: "Закройте игру перед восстановлением сборки",
    update: "MINECRAFT 26.2: Закройте игру перед восстановлением сборки",
    status: "ОБНОВЛЕНИЕ MINECRAFT 26.2 ОСТАНОВЛЕНО",
  },
  {
    build: "skyrend",
    command: "install_skyrend_update",
    error: "Skyrend не установлена: В архиве нет профиля для этой платформы",
    update: "SKYREND 11.0: Skyrend не установлена: В архиве нет профиля для этой платформы",
    status: "ОБНОВЛЕНИЕ SKYREND 11.0 ОСТАНОВЛЕНО",
  },
];

for (const c of heldFailureCases) {
  test(`a failed installation (${c.update}) outlives the refresh, until a good one`, async () => {
    const { page, bridge, close } = await startedDock(browser, { [c.command]: { ok: { version: "9.9.9" } } });
    try {
      await bridge.enqueue(c.command, { error: c.error });
      await bridge.answer("launcher_version", { ok: "0.3.2" });
      await page.selectOption("#build-select", c.build);
      const startCalls = await bridge.count("launcher_status");
      await page.click("#force-update");
      await advance(page, 10000);
      assert.equal(await bridge.count("launcher_status"), startCalls + 1, "the start sequence ran again");
      assert.equal(await bridge.count("skyrend_status"), 2, "to its end");
      let state = await dockState(page);
      assert.deepEqual(
        [state.updateKind, state.update, state.status, state.statusClass],
        ["error", c.update, c.status, "play-motto error"],
      );
      // The rest of the dock follows the refresh.
      assert.equal(state.version, "Лаунчер v0.3.2");
      assert.equal(state.play, "Играть");
      assert.equal(state.playDisabled, false);
      assert.equal(await page.isDisabled("#force-update"), false);

      await page.click("#force-update");
      await advance(page, 10000);
      state = await dockState(page);
      assert.deepEqual(
        [state.updateKind, state.update, state.status, state.statusClass],
        ["ready", "Установлена актуальная версия 26.2-7", "Steve · ГОТОВ К ИГРЕ", "play-motto success"],
      );
    } finally {
      await close();
    }
  });
}

test("cutting an installation error never splits a character outside the basic plane", async () => {
  const raw = `${"x".repeat(149)}🙂 хвост`;
  const { page, bridge, close } = await startedDock(browser, { install_update: { error: raw } });
  try {
    await bridge.answer("launcher_status", { pending: true });
    await page.click("#force-update");
    await bridge.waitForCall("install_update");
    await settle(page);
    assert.equal((await dockState(page)).update, `MINECRAFT 26.2: ${"x".repeat(149)}🙂`);
  } finally {
    await close();
  }
});

const progressCases = [
  { event: { downloaded: 50, total: 200, channel: "wave11" }, shown: "Основная сборка: скачано 25%" },
  { event: { downloaded: 1, total: 3, channel: "skyrend" }, shown: "Skyrend: скачано 33%" },
  { event: { downloaded: 999, total: 1000 }, shown: "Основная сборка: скачано 99%" },
  { event: { downloaded: 500, total: 200, channel: "skyrend" }, shown: "Skyrend: скачано 100%" },
  { event: { downloaded: 10, total: 0, channel: "skyrend" }, shown: null },
  { event: { downloaded: 10, channel: "skyrend" }, shown: null },
  { event: { downloaded: 0, total: 100 }, shown: null },
  { event: { total: 100 }, shown: null },
  // The window shell wraps payloads in an envelope; the devserver sends them bare.
  { event: { event: "download-progress", payload: { downloaded: 3, total: 4, channel: "skyrend" } }, shown: "Skyrend: скачано 75%" },
];

test("download progress: each event's line, and events that change nothing", async () => {
  const { page, bridge, close } = await startedDock(browser, { install_update: { pending: true } });
  try {
    assert.equal(await bridge.listenerCount("download-progress"), 1);
    await page.click("#force-update");
    await bridge.waitForCall("install_update");
    const busyLine = `Проверяю файлы и обновление MINECRAFT 26.2…`;
    // The events that change nothing go first, while the line still shows the
    // installation; then each of the others replaces the line.
    const unchanged = progressCases.filter(({ shown }) => shown === null);
    const changing = progressCases.filter(({ shown }) => shown !== null);
    for (const { event, shown } of [...unchanged, ...changing]) {
      await bridge.emit("download-progress", event);
      const state = await dockState(page);
      assert.equal(state.update, shown ?? busyLine, JSON.stringify(event));
      assert.equal(state.updateKind, "checking");
    }
    // Nor do they change a progress line.
    const last = changing.at(-1).shown;
    for (const { event } of unchanged) {
      await bridge.emit("download-progress", event);
      assert.equal((await dockState(page)).update, last, JSON.stringify(event));
    }
  } finally {
    await close();
  }
});

const MIB = 1024 * 1024;

// The whole install's events, in order: the milliseconds the page's clock
// moves before each, the event, and the line it shows.
const buildProgressSteps = [
  { afterMs: 0, event: { channel: "main", downloaded: 5, total: 10, build_downloaded: 100 * MIB, build_total: 1000 * MIB },
    shown: "Основная сборка: скачано 10%" },
  { afterMs: 10000, event: { channel: "main", downloaded: 7, total: 10, build_downloaded: 223 * MIB, build_total: 1000 * MIB },
    shown: "Основная сборка: скачано 22% · 12,3 МБ/с · осталось 2 мин" },
  { afterMs: 40000, event: { channel: "main", downloaded: 10, total: 10, build_downloaded: 715 * MIB, build_total: 1000 * MIB },
    shown: "Основная сборка: скачано 71% · 12,3 МБ/с · осталось 1 мин" },
  // Without the whole install's total the current file's share is shown.
  { afterMs: 1000, event: { channel: "main", downloaded: 3, total: 4, build_downloaded: 5, build_total: 0 },
    shown: "Основная сборка: скачано 75%" },
  // A new install starts its pace again.
  { afterMs: 1000, event: { channel: "skyrend", downloaded: 1, total: 2, build_downloaded: 1 * MIB, build_total: 4 * MIB },
    shown: "Skyrend: скачано 25%" },
  { afterMs: 1000, event: { event: "download-progress", payload: { channel: "skyrend", downloaded: 2, total: 2, build_downloaded: 3 * MIB, build_total: 4 * MIB } },
    shown: "Skyrend: скачано 75% · 2,0 МБ/с · осталось 1 мин" },
  // Everything fetched: the speed stays, the time left goes.
  { afterMs: 1000, event: { channel: "skyrend", downloaded: 2, total: 2, build_downloaded: 4 * MIB, build_total: 4 * MIB },
    shown: "Skyrend: скачано 100% · 1,5 МБ/с" },
];

test("download progress of the whole install: percent, speed and time left", async () => {
  const { page, bridge, close } = await startedDock(browser, { install_update: { pending: true } });
  try {
    await page.click("#force-update");
    await bridge.waitForCall("install_update");
    for (const { afterMs, event, shown } of buildProgressSteps) {
      if (afterMs > 0) await advance(page, afterMs);
      await bridge.emit("download-progress", event);
      const state = await dockState(page);
      assert.equal(state.update, shown, JSON.stringify(event));
      assert.equal(state.updateKind, "checking");
    }
  } finally {
    await close();
  }
});

test("the next install measures its pace from its own start", async () => {
  const { page, bridge, close } = await startedDock(browser, { install_update: { pending: true } });
  const total = 1000 * MIB;
  try {
    await page.click("#force-update");
    await bridge.waitForCall("install_update");
    await bridge.emit("download-progress", { channel: "main", build_downloaded: 100 * MIB, build_total: total });
    await advance(page, 10000);
    await bridge.emit("download-progress", { channel: "main", build_downloaded: 600 * MIB, build_total: total });
    await bridge.resolve("install_update", { version: "1", artifacts: 4, activated: true });
    await settle(page);

    await page.click("#force-update");
    await bridge.waitForCall("install_update", 2);
    await advance(page, 1000);
    await bridge.emit("download-progress", { channel: "main", build_downloaded: 700 * MIB, build_total: total });
    assert.equal((await dockState(page)).update, "Основная сборка: скачано 70%");
  } finally {
    await close();
  }
});

test("a refused progress subscription does not stop the page", async () => {
  const { page, close, pageErrors } = await startedDock(browser, {}, { listenFails: true });
  try {
    assert.equal((await dockState(page)).status, "Steve · ГОТОВ К ИГРЕ");
    assert.deepEqual(pageErrors, []);
  } finally {
    await close();
  }
});

const buildChoiceCases = [
  {
    name: "second build installed",
    answers: {},
    choose: "skyrend",
    expect: {
      status: "SKYREND 11.0 · СБОРКА ГОТОВА",
      statusClass: "play-motto success",
      meta: "Forge 1.20.1 · 211 модов · без Prism",
      play: "Играть",
      playDisabled: false,
    },
  },
  {
    name: "second build missing",
    answers: { skyrend_status: { ok: { ready: false, mod_count: 0 } } },
    choose: "skyrend",
    expect: {
      status: "SKYREND 11.0 · СБОРКА НЕ УСТАНОВЛЕНА",
      statusClass: "play-motto",
      meta: "Skyrend 11.0 · требуется загрузка с сервера",
      play: "Установить сборку",
      playDisabled: false,
    },
  },
  {
    name: "main build installed",
    answers: {},
    choose: "main",
    expect: {
      status: "MINECRAFT 26.2 · СБОРКА ГОТОВА",
      statusClass: "play-motto success",
      meta: "Основная сборка · Minecraft 26.2 · готова к запуску",
      play: "Играть",
    },
  },
  {
    name: "main build missing",
    answers: { launcher_status: { ok: { profile_ready: false } } },
    choose: "main",
    expect: {
      status: "MINECRAFT 26.2 · СБОРКА НЕ УСТАНОВЛЕНА",
      statusClass: "play-motto",
      meta: "Основная сборка · Minecraft 26.2 · требуется установка",
      play: "Установить сборку",
      playDisabled: false,
    },
  },
];

for (const scenario of buildChoiceCases) {
  test(`build choice: ${scenario.name}`, async () => {
    const { page, close } = await startedDock(browser, scenario.answers);
    try {
      const other = scenario.choose === "main" ? "skyrend" : "main";
      await page.selectOption("#build-select", other);
      await page.selectOption("#build-select", scenario.choose);
      const state = await dockState(page);
      for (const [key, value] of Object.entries(scenario.expect)) assert.equal(state[key], value, key);
      assert.equal((await pageState(page)).selectedBuild, scenario.choose);
    } finally {
      await close();
    }
  });
}

const folderCases = [
  { answer: { ok: "/home/player/.local/share/quilmora" }, status: ["ПАПКА С ИГРОЙ ОТКРЫТА", "play-motto success"], reports: [] },
  {
    answer: { error: "Не удалось открыть папку: нет файлового менеджера" },
    status: ["НЕ УДАЛОСЬ ОТКРЫТЬ ПАПКУ", "play-motto error"],
    reports: [["open_game_folder", "warning"]],
  },
];

for (const scenario of folderCases) {
  test(`open folder: ${scenario.status[0]}`, async () => {
    const { page, bridge, close } = await startedDock(browser, { open_game_folder: scenario.answer });
    try {
      await page.click("#open-folder");
      await bridge.waitForCall("open_game_folder");
      await advance(page, 5000);
      const state = await dockState(page);
      assert.deepEqual([state.status, state.statusClass], scenario.status);
      assert.equal(await bridge.count("open_game_folder"), 1);
      assert.deepEqual(
        (await bridge.reports()).map((r) => [r.phase, r.severity]),
        scenario.reports,
      );
      assert.equal(await page.isDisabled("#open-folder"), false);
    } finally {
      await close();
    }
  });
}

const LAUNCHER_UPDATE = {
  check_launcher_update: { ok: { update_available: true, current_version: "0.3.1", latest_version: "0.4.0" } },
};

// The updater's own texts are English: the player sees the fixed text, the
// history keeps the cause. The launcher's own refusals are Russian and shown.
const launcherFailureCases = [
  { error: "cannot tell where the running launcher is", update: "Не удалось обновить лаунчер" },
  { error: "signature verification failed:\n  bad key", update: "Не удалось обновить лаунчер" },
  {
    error: "Закройте игру перед обновлением лаунчера",
    update: "Не удалось обновить лаунчер: Закройте игру перед обновлением лаунчера",
  },
  { error: "Новая версия лаунчера не найдена", update: "Не удалось обновить лаунчер: Новая версия лаунчера не найдена" },
];

for (const c of launcherFailureCases) {
  test(`launcher self-update failing with ${JSON.stringify(c.error)} shows «${c.update}»`, async () => {
    const { page, bridge, close } = await startedDock(browser, {
      ...LAUNCHER_UPDATE,
      install_launcher_update: { error: c.error },
    });
    try {
      await page.click("#launcher-update");
      await page.click("#launcher-update");
      await advance(page, 5000);
      const state = await dockState(page);
      assert.deepEqual([state.updateKind, state.update], ["error", c.update]);
      assert.deepEqual(
        (await bridge.reports()).map((r) => [r.phase, r.severity, r.summary]),
        [["launcher_update_install", "error", c.error]],
      );
    } finally {
      await close();
    }
  });
}

// Busy: a launch or an installation runs. Sign-out and the self-update ignore
// clicks then, so their buttons say so.
const busyCases = [
  { what: "a forced installation", command: "install_update", press: "#force-update", answer: { version: "26.2-7" } },
  { what: "a launch", command: "launch_game", press: "#play", answer: 4242 },
];

const opacities = (page) =>
  page.evaluate(() => ["logout", "launcher-update"].map((id) => getComputedStyle(document.getElementById(id)).opacity));

for (const c of busyCases) {
  test(`during ${c.what} «Выйти» and «Обновить лаунчер» are disabled, and enabled after`, async () => {
    const { page, bridge, close } = await startedDock(browser, { ...LAUNCHER_UPDATE, [c.command]: { pending: true } });
    try {
      assert.deepEqual([await page.isDisabled("#logout"), await page.isDisabled("#launcher-update")], [false, false]);
      await page.click(c.press);
      await bridge.waitForCall(c.command);
      assert.deepEqual([await page.isDisabled("#logout"), await page.isDisabled("#launcher-update")], [true, true]);
      assert.deepEqual(await opacities(page), ["0.45", "0.45"], "they look disabled too");
      await bridge.resolve(c.command, c.answer);
      await advance(page, 10000);
      assert.deepEqual([await page.isDisabled("#logout"), await page.isDisabled("#launcher-update")], [false, false]);
      assert.deepEqual(await opacities(page), ["1", "1"]);
    } finally {
      await close();
    }
  });
}

test("launcher self-update: a successful install leaves the page busy until the restart", async () => {
  const { page, bridge, close } = await startedDock(browser, {
    ...LAUNCHER_UPDATE,
    install_launcher_update: { pending: true },
  });
  try {
    // The first click asks (journey.test.mjs), the second installs.
    await page.click("#launcher-update");
    await page.click("#launcher-update");
    await bridge.waitForCall("install_launcher_update");
    await advance(page, 60000);
    const state = await dockState(page);
    assert.equal(state.updateKind, "checking");
    assert.equal(state.update, "Скачиваю подписанное обновление лаунчера…");
    assert.equal(state.playDisabled, true);
    assert.equal(await page.textContent("#launcher-update"), "Устанавливаю…");
    assert.equal(await page.isDisabled("#launcher-update"), true);
    assert.equal(await bridge.count("install_launcher_update"), 1);
  } finally {
    await close();
  }
});

test("launcher self-update: a failure is reported and offers a retry", async () => {
  const { page, bridge, close } = await startedDock(browser, {
    ...LAUNCHER_UPDATE,
    install_launcher_update: { error: "подпись не совпадает" },
  });
  try {
    await page.click("#launcher-update");
    await page.click("#launcher-update");
    await bridge.waitForCall("install_launcher_update");
    await advance(page, 5000);
    const state = await dockState(page);
    assert.equal(state.updateKind, "error");
    assert.equal(state.update, "Не удалось обновить лаунчер: подпись не совпадает");
    assert.equal(state.playDisabled, false);
    assert.equal(await page.textContent("#launcher-update"), "Повторить обновление");
    assert.equal(await page.isDisabled("#launcher-update"), false);
    assert.equal(await bridge.count("install_launcher_update"), 1);
    assert.deepEqual(
      (await bridge.reports()).map((r) => [r.phase, r.severity, r.summary]),
      [["launcher_update_install", "error", "подпись не совпадает"]],
    );
  } finally {
    await close();
  }
});

// Each case makes the page fail in its own way; the report that follows is checked.
const captureCases = [
  {
    what: "an uncaught error",
    // A throwing listener is reported by the browser, not thrown back to the caller.
    cause: () => {
      const target = document.createElement("button");
      target.addEventListener("click", () => {
        throw new TypeError("boom");
      });
      target.click();
    },
    phase: "webview",
    summary: "boom",
    details: /^TypeError: boom\n.+/s,
  },
  {
    what: "an error event without an error object",
    cause: () =>
      window.dispatchEvent(new ErrorEvent("error", { message: "сбой скрипта", filename: "app.js", lineno: 12 })),
    phase: "webview",
    summary: "сбой скрипта @ app.js:12",
    details: /^"сбой скрипта @ app\.js:12"$/,
  },
  {
    what: "a rejection without a reason",
    cause: () => {
      Promise.reject();
    },
    phase: "webview_promise",
    summary: "Необработанная ошибка Promise",
    details: /^"Необработанная ошибка Promise"$/,
  },
  {
    what: "a rejection with a plain object",
    cause: () => {
      Promise.reject({ code: 5 });
    },
    phase: "webview_promise",
    summary: "[object Object]",
    details: /^\{"code":5\}$/,
  },
  {
    what: "a rejection with an object that cannot be written as JSON",
    cause: () => {
      const loop = {};
      loop.self = loop;
      Promise.reject(loop);
    },
    phase: "webview_promise",
    summary: "[object Object]",
    details: /^\[object Object\]$/,
  },
];

for (const scenario of captureCases) {
  test(`error capture: ${scenario.what}`, async () => {
    const { page, bridge, close } = await startedDock(browser);
    try {
      await page.evaluate(scenario.cause);
      await advance(page, 10);
      await waitUntil(async () => (await bridge.reports()).length > 0, "a report");
      const [report] = await bridge.reports();
      assert.equal(report.phase, scenario.phase);
      assert.equal(report.severity, "error");
      assert.equal(report.summary, scenario.summary);
      assert.match(report.details, scenario.details);
    } finally {
      await close();
    }
  });
}

test("a failing error report is itself ignored", async () => {
  const { page, bridge, close, pageErrors } = await startedDock(browser, {
    record_launcher_error: { error: "history locked" },
    launch_game: { error: "нет java" },
  });
  try {
    await page.click("#play");
    await advance(page, 5000);
    assert.equal((await dockState(page)).status, "ОШИБКА ЗАПУСКА MINECRAFT 26.2");
    assert.equal((await bridge.reports()).length, 1, "no report about the report");
    assert.deepEqual(pageErrors, []);
  } finally {
    await close();
  }
});
