// The start sequence: what the dock shows for each answer of the native side.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, healthyAnswers, dockState, pageState } from "./support/page.mjs";
import { advance, startedDock, SIGNED_OUT } from "./support/dock.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test("the dock shows the loading state until the launcher answers", async () => {
  const { page, close } = await openPage(browser, {
    frames: false,
    answers: healthyAnswers({ launcher_status: { pending: true } }),
  });
  try {
    await advance(page, 100);
    const state = await dockState(page);
    assert.equal(state.updateKind, "checking");
    assert.equal(state.update, "Проверяю обновления…");
    assert.equal(state.status, "ПРОВЕРЯЮ СБОРКУ");
    assert.equal(state.play, "Проверка");
    assert.equal(state.playDisabled, true);
    assert.equal(state.authHidden, false);
    assert.equal(state.summaryHidden, true);
    assert.equal(await page.getAttribute("#login-tab", "aria-selected"), "true");
    assert.equal(await page.isVisible("#register-box"), false);
    assert.equal(await page.isVisible("#skin-workshop"), false);
  } finally {
    await close();
  }
});

const startCases = [
  {
    name: "a signed-in player with both builds installed",
    answers: {},
    expect: {
      update: "Установлена актуальная версия 26.2-7",
      updateKind: "ready",
      status: "Steve · ГОТОВ К ИГРЕ",
      statusClass: "play-motto success",
      play: "Играть",
      playDisabled: false,
      meta: "Основная сборка · Minecraft 26.2 · готова к запуску",
      version: "Лаунчер v0.3.1",
      accountName: "Steve",
      summaryHidden: false,
      authHidden: true,
      launcherUpdateHidden: true,
    },
    flushes: 1,
  },
  {
    name: "nobody signed in",
    answers: SIGNED_OUT,
    expect: {
      status: "СБОРКА ГОТОВА",
      statusClass: "play-motto",
      play: "Войдите в аккаунт",
      playDisabled: true,
      accountName: "",
      summaryHidden: true,
      authHidden: false,
    },
    flushes: 0,
  },
  {
    name: "a signed-in account without a profile name",
    answers: { account_status: { ok: { authenticated: true } } },
    expect: { accountName: "Игрок", status: "Игрок · ГОТОВ К ИГРЕ", statusClass: "play-motto success" },
    flushes: 1,
  },
  {
    name: "a signed-in account with an empty profile name",
    answers: { account_status: { ok: { authenticated: true, profile_name: "" } } },
    expect: { accountName: "Игрок", status: "Игрок · ГОТОВ К ИГРЕ" },
    flushes: 1,
  },
  {
    // A fresh data root: the native side flags an update because nothing is
    // installed, and the line offers the installation instead.
    name: "the main build not installed yet",
    answers: {
      ...SIGNED_OUT,
      launcher_status: { ok: { profile_ready: false } },
      check_update: { ok: { update_available: true, current_version: null, latest_version: "26.2-7" } },
    },
    expect: {
      status: "СБОРКА НЕ УСТАНОВЛЕНА",
      // Installing needs no account: the big button offers it.
      play: "Установить сборку",
      playDisabled: false,
      meta: "Основная сборка · Minecraft 26.2 · требуется установка",
      update: "Доступна установка 26.2-7",
      updateKind: "available",
    },
    flushes: 0,
  },
  {
    name: "nothing installed and no update flag",
    answers: {
      launcher_status: { ok: { profile_ready: false } },
      check_update: { ok: { update_available: false, latest_version: "26.2-7" } },
    },
    expect: { update: "Доступна установка 26.2-7", updateKind: "available", play: "Установить сборку" },
    flushes: 1,
  },
  {
    name: "nothing installed, no current version at all and the update flag",
    answers: {
      launcher_status: { ok: { profile_ready: false } },
      check_update: { ok: { update_available: true, latest_version: "26.2-7" } },
    },
    expect: { update: "Доступна установка 26.2-7", updateKind: "available" },
    flushes: 1,
  },
  {
    name: "an empty current version with the update flag",
    answers: {
      launcher_status: { ok: { profile_ready: false } },
      check_update: { ok: { update_available: true, current_version: "", latest_version: "26.2-7" } },
    },
    expect: { update: "Доступна установка 26.2-7", updateKind: "available" },
    flushes: 1,
  },
  {
    name: "an update of the installed build",
    answers: {
      check_update: { ok: { update_available: true, current_version: "26.2-7", latest_version: "26.2-8" } },
    },
    expect: { update: "Доступно обновление: 26.2-8", updateKind: "available" },
    flushes: 1,
  },
  {
    name: "a launcher update, which replaces the game's update line",
    answers: {
      check_launcher_update: { ok: { update_available: true, current_version: "0.3.1", latest_version: "0.4.0" } },
    },
    expect: {
      update: "Новый лаунчер 0.4.0 готов к установке",
      updateKind: "available",
      launcherUpdateHidden: false,
    },
    flushes: 1,
  },
  {
    name: "a failing update check",
    answers: { check_update: { error: "Сервер обновлений недоступен" } },
    expect: { update: "Проверка обновлений недоступна", updateKind: "error", play: "Играть" },
    reports: [{ phase: "game_update_check", severity: "warning", summary: "Сервер обновлений недоступен" }],
    calls: { check_update: 2 },
    flushes: 1,
  },
  {
    name: "a failing launcher update check",
    answers: { check_launcher_update: { error: "feed unreachable" } },
    expect: { update: "Установлена актуальная версия 26.2-7", launcherUpdateHidden: true },
    reports: [{ phase: "launcher_update_check", severity: "warning", summary: "feed unreachable" }],
    calls: { check_launcher_update: 2 },
    flushes: 1,
  },
  {
    name: "a failing second build status",
    answers: { skyrend_status: { error: "Skyrend: нет доступа" } },
    expect: { play: "Играть" },
    reports: [{ phase: "skyrend_status", severity: "warning", summary: "Skyrend: нет доступа" }],
    calls: { skyrend_status: 1, check_skyrend_update: 0 },
    skyrend: { ready: false, mods: 0 },
    flushes: 1,
  },
  {
    name: "a failing second build update check",
    answers: { check_skyrend_update: { error: "канал Skyrend недоступен" } },
    reports: [{ phase: "skyrend_status", severity: "warning", summary: "канал Skyrend недоступен" }],
    calls: { skyrend_status: 1, check_skyrend_update: 1 },
    // Offline an installed build still plays.
    skyrend: { ready: true, mods: 211 },
    flushes: 1,
  },
  {
    name: "an installed second build",
    answers: {},
    calls: { skyrend_status: 1, check_skyrend_update: 1 },
    skyrend: { ready: true, mods: 211 },
    flushes: 1,
  },
];

for (const scenario of startCases) {
  test(`start: ${scenario.name}`, async () => {
    const { page, bridge, close, pageErrors } = await startedDock(browser, scenario.answers);
    try {
      const state = await dockState(page);
      for (const [key, value] of Object.entries(scenario.expect ?? {})) {
        assert.equal(state[key], value, key);
      }
      const reports = await bridge.reports();
      const expectedReports = scenario.reports ?? [];
      assert.equal(reports.length, expectedReports.length, JSON.stringify(reports));
      expectedReports.forEach((expected, i) => {
        for (const [key, value] of Object.entries(expected)) assert.equal(reports[i][key], value, key);
      });
      for (const [name, count] of Object.entries(scenario.calls ?? {})) {
        assert.equal(await bridge.count(name), count, name);
      }
      assert.equal(await bridge.count("flush_error_reports"), scenario.flushes, "flushes");
      if (scenario.skyrend) {
        const { skyrendReady, skyrendModCount } = await pageState(page);
        const skyrend = [skyrendReady, skyrendModCount];
        assert.deepEqual(skyrend, [scenario.skyrend.ready, scenario.skyrend.mods]);
      }
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });
}

// A start step that keeps failing stops the sequence with the diagnostic texts.
for (const failing of ["launcher_status", "account_status", "launcher_version"]) {
  test(`start: ${failing} failing three times ends in the start-failed state`, async () => {
    const { page, bridge, close } = await startedDock(browser, { [failing]: { error: `${failing} сломан` } });
    try {
      const state = await dockState(page);
      assert.equal(state.status, "ОШИБКА ДИАГНОСТИКИ");
      assert.equal(state.statusClass, "play-motto error");
      assert.equal(state.updateKind, "error");
      assert.equal(state.update, "Не удалось проверить состояние сборки");
      assert.equal(state.playDisabled, true);
      assert.equal(state.play, "Установить сборку");
      assert.equal((await pageState(page)).profileReady, false);
      assert.equal(await bridge.count(failing), 3);
      for (const later of ["check_update", "check_launcher_update", "skyrend_status"]) {
        assert.equal(await bridge.count(later), 0, later);
      }
      const reports = await bridge.reports();
      assert.equal(reports.length, 1);
      assert.deepEqual(reports[0], {
        phase: "startup",
        summary: `${failing} сломан`,
        details: JSON.stringify(`${failing} сломан`),
        severity: "error",
      });
    } finally {
      await close();
    }
  });
}

test("a start step that recovers on its third try carries on", async () => {
  const { page, bridge, close } = await openPage(browser, {
    frames: false,
    answers: healthyAnswers(),
    queue: { launcher_status: [{ error: "занято" }, { error: "занято" }] },
  });
  try {
    await advance(page, 10000);
    assert.equal(await bridge.count("launcher_status"), 3);
    assert.equal((await dockState(page)).status, "Steve · ГОТОВ К ИГРЕ");
    assert.deepEqual(await bridge.reports(), []);
  } finally {
    await close();
  }
});

test("the update checks run in order: main build, launcher, second build", async () => {
  const { bridge, close } = await startedDock(browser);
  try {
    const order = (await bridge.calls())
      .map((call) => call.name)
      .filter((name) => name !== "flush_error_reports");
    assert.deepEqual(order, [
      "launcher_status",
      "account_status",
      "launcher_version",
      "check_update",
      "check_launcher_update",
      "skyrend_status",
      "check_skyrend_update",
    ]);
  } finally {
    await close();
  }
});

test("a failing background flush is neither shown nor reported", async () => {
  const { page, bridge, close } = await startedDock(browser, {
    flush_error_reports: { error: "report endpoint down" },
  });
  try {
    assert.equal((await dockState(page)).status, "Steve · ГОТОВ К ИГРЕ");
    assert.deepEqual(await bridge.reports(), []);
  } finally {
    await close();
  }
});

test("without the bridge the page shows the fixed preview and every native button does nothing", async () => {
  const { page, close, pageErrors } = await openPage(browser, { withoutBridge: true, frames: false });
  try {
    await advance(page, 200);
    const preview = {
      update: "Установлена актуальная версия",
      updateKind: "ready",
      status: "СБОРКА ГОТОВА",
      statusClass: "play-motto",
      play: "Играть",
      playDisabled: false,
      meta: "Основная сборка · Minecraft 26.2 · готова к запуску",
      version: "Лаунчер v0.2.6",
      accountName: "Player",
      summaryHidden: false,
      authHidden: true,
      launcherUpdateHidden: true,
    };
    assert.deepEqual(await dockState(page), preview);

    for (const id of ["play", "force-update", "open-folder", "logout"]) {
      await page.click(`#${id}`);
      await advance(page, 5000);
      assert.deepEqual(await dockState(page), preview, `after ${id}`);
    }
    await page.selectOption("#build-select", "skyrend");
    const skyrend = await dockState(page);
    assert.equal(skyrend.meta, "Forge 1.20.1 · 267 модов · без Prism");
    assert.equal(skyrend.status, "SKYREND 11.0 · СБОРКА ГОТОВА");
    assert.deepEqual(pageErrors, []);
  } finally {
    await close();
  }
});

test("after an unclean end of the previous run the dock says so, and only then", async () => {
  for (const [unclean, shown] of [[true, true], [false, false], [undefined, false]]) {
    const { page, close, pageErrors } = await startedDock(browser, {
      launcher_status: { ok: { profile_ready: true, previous_run_unclean: unclean } },
    });
    try {
      assert.equal(await page.isVisible("#crash-notice"), shown, String(unclean));
      const text = await page.textContent("#crash-notice");
      assert.equal(
        text,
        shown ? "В прошлый раз лаунчер неожиданно закрылся. Отчёт о сбое сохранён в истории ошибок." : "",
      );
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  }
});
