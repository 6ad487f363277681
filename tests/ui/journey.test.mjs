// A new player's way through the page, on the fake bridge: the game's end,
// one game a build, installing from the big button, the self-update's
// question and the build kept across it, retries only where they may help,
// Enter, the nickname's limit, the empty skin, and the workshop's fit.
// The same steps against the real commands are in journey_devserver.test.mjs.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, dockState, openPage, healthyAnswers, pageState, settle } from "./support/page.mjs";
import { advance, startedDock, SIGNED_OUT } from "./support/dock.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const NOT_INSTALLED = { launcher_status: { ok: { profile_ready: false } } };

test("the game's end: the status tells a crash from a normal exit and «Играть» returns", async () => {
  const cases = [
    {
      payload: { build: "main", pid: 10264, exit_code: 70, signal: null, crashed: true },
      status: "MINECRAFT 26.2 АВАРИЙНО ЗАВЕРШИЛСЯ (КОД 70) · ОТЧЁТ ОБ ОШИБКЕ ОТПРАВЛЕН",
      statusClass: "play-motto error",
    },
    {
      payload: { build: "main", pid: 10264, exit_code: null, signal: 9, crashed: true },
      status: "MINECRAFT 26.2 АВАРИЙНО ЗАВЕРШИЛСЯ (СИГНАЛ 9) · ОТЧЁТ ОБ ОШИБКЕ ОТПРАВЛЕН",
      statusClass: "play-motto error",
    },
    {
      payload: { build: "main", pid: 10264, exit_code: 0, signal: null, crashed: false },
      status: "MINECRAFT 26.2 ЗАКРЫТ · ГОТОВ К ИГРЕ",
      statusClass: "play-motto success",
    },
  ];
  for (const c of cases) {
    const { page, bridge, close } = await startedDock(browser, { launch_game: { ok: 10264 } });
    try {
      await page.click("#play");
      await settle(page);
      let dock = await dockState(page);
      assert.equal(dock.status, "MINECRAFT 26.2 ЗАПУЩЕН · PID 10264");
      assert.equal(dock.play, "Игра запущена");
      assert.equal(dock.playDisabled, true);

      assert.equal(await bridge.emit("game-exited", { event: "game-exited", payload: c.payload }), 1);
      await settle(page);
      dock = await dockState(page);
      assert.equal(dock.status, c.status);
      assert.equal(dock.statusClass, c.statusClass);
      assert.equal(dock.play, "Играть");
      assert.equal(dock.playDisabled, false);
    } finally {
      await close();
    }
  }
});

// The status after a normal end claims readiness only when the page has it.
const exitCases = [
  {
    name: "signed in",
    signOut: false,
    status: ["MINECRAFT 26.2 ЗАКРЫТ · ГОТОВ К ИГРЕ", "play-motto success"],
    play: ["Играть", false],
  },
  {
    name: "signed out while it ran",
    signOut: true,
    status: ["MINECRAFT 26.2 ЗАКРЫТ", "play-motto"],
    play: ["Войдите в аккаунт", true],
  },
];

for (const c of exitCases) {
  test(`the game's normal end, ${c.name}: «${c.status[0]}»`, async () => {
    const { page, bridge, close } = await startedDock(browser, { launch_game: { ok: 77 }, logout_drasl: { ok: null } });
    try {
      await page.click("#play");
      await settle(page);
      if (c.signOut) {
        await bridge.answer("account_status", SIGNED_OUT.account_status);
        await page.click("#logout");
        await advance(page, 5000);
      }
      await bridge.emit("game-exited", { build: "main", pid: 77, exit_code: 0, signal: null, crashed: false });
      await settle(page);
      const dock = await dockState(page);
      assert.deepEqual([dock.status, dock.statusClass], c.status);
      assert.deepEqual([dock.play, dock.playDisabled], c.play);
    } finally {
      await close();
    }
  });
}

// The launcher refuses to repair files under a running game; the button of
// the build whose game runs waits for its end, the other build's does not.
const runningRepairCases = [
  { name: "a game this page started", build: "main", command: "launch_game", answer: { ok: 88 } },
  { name: "a game this page started", build: "skyrend", command: "launch_skyrend", answer: { ok: 89 } },
  { name: "a game started before the page", build: "main", command: "launch_game", answer: { error: "Игра уже запущена" } },
];

for (const c of runningRepairCases) {
  test(`«Обновить принудительно» waits while the ${c.build} game runs: ${c.name}`, async () => {
    const { page, bridge, close } = await startedDock(browser, { [c.command]: c.answer });
    const other = c.build === "main" ? "skyrend" : "main";
    try {
      await page.selectOption("#build-select", c.build);
      assert.equal(await page.isDisabled("#force-update"), false);
      await page.click("#play");
      await advance(page, 100);
      assert.equal(await page.isDisabled("#force-update"), true, "its own game runs");
      await page.selectOption("#build-select", other);
      assert.equal(await page.isDisabled("#force-update"), false, "the other build");
      await page.selectOption("#build-select", c.build);
      assert.equal(await page.isDisabled("#force-update"), true, "its own game again");
      await bridge.emit("game-exited", { build: c.build, pid: 88, exit_code: 0, signal: null, crashed: false });
      await settle(page);
      assert.equal(await page.isDisabled("#force-update"), false, "after the end");
    } finally {
      await close();
    }
  });
}

// Offline the second build's update check fails; only its status decides
// whether it plays, as for the main build.
const offlineSkyrendCases = [
  {
    name: "installed, its update check failing",
    answers: { check_skyrend_update: { error: "Не удалось загрузить манифест" } },
    dock: { play: "Играть", playDisabled: false, meta: "Forge 1.20.1 · 211 модов · без Prism", status: "Steve · ГОТОВ К ИГРЕ" },
    sends: "launch_skyrend",
  },
  {
    name: "its status failing",
    answers: { skyrend_status: { error: "Skyrend: нет доступа" } },
    dock: {
      play: "Установить сборку",
      playDisabled: false,
      meta: "Skyrend 11.0 · требуется загрузка с сервера",
      status: "Steve · НЕ УСТАНОВЛЕНА СБОРКА SKYREND 11.0",
    },
    sends: "install_skyrend_update",
  },
];

for (const c of offlineSkyrendCases) {
  test(`offline, the second build ${c.name}: the big button ${c.sends === "launch_skyrend" ? "plays" : "installs"}`, async () => {
    const { page, bridge, close } = await openPage(browser, {
      frames: false,
      answers: healthyAnswers({
        check_update: { error: "Не удалось загрузить манифест" },
        check_launcher_update: { error: "feed unreachable" },
        launch_skyrend: { pending: true },
        install_skyrend_update: { pending: true },
        ...c.answers,
      }),
    });
    try {
      await page.selectOption("#build-select", "skyrend");
      await advance(page, 10000);
      const dock = await dockState(page);
      assert.deepEqual(
        { play: dock.play, playDisabled: dock.playDisabled, meta: dock.meta, status: dock.status },
        c.dock,
      );
      await page.click("#play");
      await bridge.waitForCall(c.sends);
      assert.equal(await bridge.count("launch_skyrend") + (await bridge.count("install_skyrend_update")), 1);
    } finally {
      await close();
    }
  });
}

test("one game a build: the other build stays playable, and its end frees only its own button", async () => {
  const { page, bridge, close } = await startedDock(browser, { launch_game: { ok: 501 } });
  try {
    await page.click("#play");
    await settle(page);
    await page.selectOption("#build-select", "skyrend");
    let dock = await dockState(page);
    assert.equal(dock.play, "Играть");
    assert.equal(dock.playDisabled, false);

    await bridge.emit("game-exited", { event: "game-exited", payload: { build: "skyrend", pid: 7, exit_code: 0, signal: null, crashed: false } });
    await page.selectOption("#build-select", "main");
    dock = await dockState(page);
    assert.equal(dock.play, "Игра запущена");
    assert.equal(dock.playDisabled, true);
    assert.equal(await bridge.count("launch_game"), 1);
  } finally {
    await close();
  }
});

test("a launch refused because the game already runs is not retried and locks the button until the end", async () => {
  const { page, bridge, close } = await startedDock(browser, { launch_game: { error: "Игра уже запущена" } });
  try {
    await page.click("#play");
    await advance(page, 10000);
    assert.equal(await bridge.count("launch_game"), 1);
    let dock = await dockState(page);
    assert.equal(dock.status, "MINECRAFT 26.2 · ИГРА УЖЕ ЗАПУЩЕНА");
    assert.equal(dock.play, "Игра запущена");
    assert.equal(dock.playDisabled, true);
    assert.deepEqual(await bridge.reports(), []);
    await bridge.emit("game-exited", { event: "game-exited", payload: { build: "main", pid: 3, exit_code: 0, signal: null, crashed: false } });
    dock = await dockState(page);
    assert.equal(dock.playDisabled, false);
  } finally {
    await close();
  }
});

test("a fresh data root: the big button installs, signed in or not, and the status names what is missing", async () => {
  const cases = [
    { name: "signed in", answers: NOT_INSTALLED, status: "Steve · НЕ УСТАНОВЛЕНА СБОРКА MINECRAFT 26.2" },
    { name: "signed out", answers: { ...NOT_INSTALLED, ...SIGNED_OUT }, status: "СБОРКА НЕ УСТАНОВЛЕНА" },
  ];
  for (const c of cases) {
    const { page, bridge, close } = await startedDock(browser, { ...c.answers, install_update: { pending: true } });
    try {
      let dock = await dockState(page);
      assert.equal(dock.play, "Установить сборку", c.name);
      assert.equal(dock.playDisabled, false, c.name);
      assert.equal(dock.status, c.status, c.name);
      await page.click("#play");
      await bridge.waitForCall("install_update");
      dock = await dockState(page);
      assert.equal(dock.playDisabled, true, c.name);
      assert.equal(dock.update, "Проверяю файлы и обновление MINECRAFT 26.2…", c.name);
      assert.equal(await bridge.count("launch_game"), 0, c.name);
      await bridge.answer("launcher_status", { ok: { profile_ready: true } });
      await bridge.resolve("install_update", { version: "26.2-7" });
      await advance(page, 10000);
      dock = await dockState(page);
      assert.equal(dock.play, c.name === "signed in" ? "Играть" : "Войдите в аккаунт", c.name);
    } finally {
      await close();
    }
  }
});

test("the second build's readiness decides the status once it is known", async () => {
  const { page, close } = await openPage(browser, {
    frames: false,
    answers: healthyAnswers({ skyrend_status: { ok: { ready: false, mod_count: 0 } } }),
  });
  try {
    await page.selectOption("#build-select", "skyrend");
    await advance(page, 10000);
    const dock = await dockState(page);
    assert.equal(dock.play, "Установить сборку");
    assert.equal(dock.status, "SKYREND 11.0 · СБОРКА НЕ УСТАНОВЛЕНА");
  } finally {
    await close();
  }
});

test("launcher self-update: asks first, then installs, and the chosen build survives the restart", async () => {
  const answers = {
    check_launcher_update: { ok: { update_available: true, current_version: "0.3.1", latest_version: "0.3.2" } },
    install_launcher_update: { pending: true },
  };
  const { page, context, bridge, close } = await startedDock(browser, answers);
  try {
    await page.selectOption("#build-select", "skyrend");
    await page.click("#launcher-update");
    await settle(page);
    assert.equal(await bridge.count("install_launcher_update"), 0);
    assert.equal(await page.textContent("#launcher-update"), "Подтвердить обновление");
    assert.equal(
      (await dockState(page)).update,
      "Лаунчер закроется и запустится снова. Нажмите «Подтвердить обновление»",
    );
    await page.click("#launcher-update");
    await bridge.waitForCall("install_launcher_update");

    // The restart loads the page afresh: the window in the same storage, the
    // devserver's tab in the same history entry.
    await page.reload();
    await advance(page, 10000);
    assert.equal(await page.inputValue("#build-select"), "skyrend");
    assert.equal((await pageState(page)).selectedBuild, "skyrend");
    assert.match((await dockState(page)).meta, /^Forge 1\.20\.1 · 211 модов/);

    const fresh = await context.newPage();
    await fresh.goto(page.url().replace(/#.*$/, ""));
    assert.equal(await fresh.inputValue("#build-select"), "skyrend");
  } finally {
    await close();
  }
});

test("launcher self-update: the launcher's refusal is shown with its text", async () => {
  const answers = {
    check_launcher_update: { ok: { update_available: true, current_version: "0.3.1", latest_version: "0.3.2" } },
    install_launcher_update: { error: "Закройте игру перед обновлением лаунчера" },
  };
  const { page, close } = await startedDock(browser, answers);
  try {
    await page.click("#launcher-update");
    await page.click("#launcher-update");
    await settle(page);
    const dock = await dockState(page);
    assert.equal(dock.update, "Не удалось обновить лаунчер: Закройте игру перед обновлением лаунчера");
    assert.equal(dock.updateKind, "error");
    assert.equal(await page.textContent("#launcher-update"), "Повторить обновление");
  } finally {
    await close();
  }
});

test("sign-in: only a failure that may pass is tried again", async () => {
  const cases = [
    { error: "Drasl отклонил вход. Проверьте имя пользователя и пароль.", tries: 1 },
    { error: "Введите имя пользователя и пароль", tries: 1 },
    { error: "Сервер Drasl недоступен. Попробуйте войти ещё раз позже", tries: 3 },
    { error: "Couldn't connect to server", tries: 3 },
    { error: "Timeout was reached", tries: 3 },
    { error: "The requested URL returned error: 503", tries: 3 },
  ];
  for (const c of cases) {
    const { page, bridge, close } = await startedDock(browser, { ...SIGNED_OUT, login_drasl: { error: c.error } });
    try {
      await page.fill("#username", "alex");
      await page.fill("#password", "secret");
      await page.click("#login-submit");
      await bridge.waitForCall("login_drasl");
      await settle(page);
      if (c.tries === 1) {
        // Shown at once, without moving the clock.
        assert.equal(await page.textContent("#account-msg"), c.error, c.error);
        assert.equal(await page.textContent("#login-submit"), "Войти", c.error);
      }
      await advance(page, 10000);
      assert.equal(await bridge.count("login_drasl"), c.tries, c.error);
      assert.equal(await page.textContent("#account-msg"), c.error, c.error);
    } finally {
      await close();
    }
  }
});

test("empty fields are refused in the page before any call", async () => {
  const cases = [
    { tab: "login", fields: { "#username": "", "#password": "x" }, message: "#account-msg", text: "Введите имя пользователя и пароль" },
    { tab: "login", fields: { "#username": "   ", "#password": "x" }, message: "#account-msg", text: "Введите имя пользователя и пароль" },
    { tab: "login", fields: { "#username": "alex", "#password": "" }, message: "#account-msg", text: "Введите имя пользователя и пароль" },
    { tab: "register", fields: { "#register-name": "", "#register-password": "12345678", "#register-confirm": "12345678" }, message: "#register-msg", text: "Заполните ник, пароль и его повтор" },
    { tab: "register", fields: { "#register-name": "alex", "#register-password": "", "#register-confirm": "12345678" }, message: "#register-msg", text: "Заполните ник, пароль и его повтор" },
    { tab: "register", fields: { "#register-name": "alex", "#register-password": "12345678", "#register-confirm": "" }, message: "#register-msg", text: "Заполните ник, пароль и его повтор" },
  ];
  const { page, bridge, close } = await startedDock(browser, SIGNED_OUT);
  try {
    for (const c of cases) {
      await page.click(`#${c.tab}-tab`);
      for (const [selector, value] of Object.entries(c.fields)) await page.fill(selector, value);
      await page.click(c.tab === "login" ? "#login-submit" : "#register-submit");
      await settle(page);
      assert.equal(await page.textContent(c.message), c.text, JSON.stringify(c.fields));
      assert.equal(await page.getAttribute(c.message, "class"), "status-text error");
    }
    assert.equal(await bridge.count("login_drasl"), 0);
    assert.equal(await bridge.count("register_drasl"), 0);
  } finally {
    await close();
  }
});

test("Enter in any field submits the visible form, and only that one", async () => {
  const cases = [
    { tab: "login", field: "#username", command: "login_drasl" },
    { tab: "login", field: "#password", command: "login_drasl" },
    { tab: "register", field: "#register-name", command: "register_drasl" },
    { tab: "register", field: "#register-confirm", command: "register_drasl" },
  ];
  for (const c of cases) {
    const answers = { ...SIGNED_OUT, login_drasl: { pending: true }, register_drasl: { pending: true } };
    const { page, bridge, close } = await startedDock(browser, answers);
    try {
      await page.fill("#username", "alex");
      await page.fill("#password", "secret");
      await page.click("#register-tab");
      await page.fill("#register-name", "alex");
      await page.fill("#register-password", "long enough");
      await page.fill("#register-confirm", "long enough");
      await page.click(`#${c.tab}-tab`);
      await page.press(c.field, "Enter");
      await bridge.waitForCall(c.command);
      // A second Enter while the call runs sends nothing more.
      await page.press(c.field, "Enter");
      await settle(page);
      assert.equal(await bridge.count(c.command), 1, c.field);
      const other = c.command === "login_drasl" ? "register_drasl" : "login_drasl";
      assert.equal(await bridge.count(other), 0, c.field);
    } finally {
      await close();
    }
  }
});

test("the nickname fields say when they reach 16 characters, typed or pasted", async () => {
  const { page, bridge, close } = await startedDock(browser, SIGNED_OUT);
  try {
    const cases = [
      { tab: "login", field: "#username", message: "#account-msg" },
      { tab: "register", field: "#register-name", message: "#register-msg" },
    ];
    for (const c of cases) {
      await page.click(`#${c.tab}-tab`);
      await page.click(c.field);
      await page.keyboard.type("SuperLongPlayerN");
      assert.equal(await page.textContent(c.message), "Ник — не больше 16 символов", c.field);
      await page.keyboard.type("ame2024");
      assert.equal(await page.inputValue(c.field), "SuperLongPlayerN");
      assert.equal(await page.textContent(c.message), "Ник — не больше 16 символов: лишнее отрезано", c.field);
      assert.equal(await page.getAttribute(c.field, "aria-invalid"), "true");
      await page.keyboard.press("Backspace");
      assert.equal(await page.textContent(c.message), "", c.field);
      assert.equal(await page.getAttribute(c.field, "aria-invalid"), null);

      // A paste that is too long is cut by the field; the page says so.
      await page.fill(c.field, "");
      await page.evaluate((selector) => {
        const field = document.querySelector(selector);
        const data = new DataTransfer();
        data.setData("text/plain", "SuperLongPlayerName2024");
        field.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
      }, c.field);
      assert.equal(await page.textContent(c.message), "Ник — не больше 16 символов: лишнее отрезано", c.field);
    }
    assert.equal(await bridge.count("login_drasl"), 0);
  } finally {
    await close();
  }
});

test("an empty skin is never uploaded, and the page says why", async () => {
  const answers = healthyAnswers({
    skin_status: { ok: { ready: true, profileName: "Steve", skinModel: "classic", skinDataUrl: "", requiresRelogin: false, hasCustomSkin: false } },
    apply_skin: { ok: { profileName: "Steve", skinDataUrl: null } },
  });
  const { page, bridge, close } = await openPage(browser, { frames: false, answers, hash: "#skins" });
  try {
    await advance(page, 10000);
    const cases = [
      { name: "cleared", prepare: () => page.click("#skin-clear"), sent: false },
      {
        name: "only the outer layer painted",
        prepare: () =>
          page.evaluate(() => {
            const { createTexture, fillTexels } = window.quilmoraTestHook.textures;
            const pixels = createTexture();
            fillTexels(pixels, 32, 0, 32, 16, [200, 30, 30, 255]);
            window.quilmoraTestHook.loadTexture(Array.from(pixels));
          }),
        sent: false,
      },
      {
        name: "one texel of the face",
        prepare: () =>
          page.evaluate(() => {
            const { createTexture, fillTexels } = window.quilmoraTestHook.textures;
            const pixels = createTexture();
            fillTexels(pixels, 9, 9, 1, 1, [200, 30, 30, 255]);
            window.quilmoraTestHook.loadTexture(Array.from(pixels));
          }),
        sent: true,
      },
    ];
    for (const c of cases) {
      const before = await bridge.count("apply_skin");
      await c.prepare();
      await page.click("#apply-skin");
      await settle(page);
      assert.equal(await bridge.count("apply_skin"), before + (c.sent ? 1 : 0), c.name);
      if (!c.sent) {
        assert.equal(
          await page.textContent("#skin-status"),
          "Скин пуст: все пиксели персонажа прозрачны, в игре его не будет видно. Нарисуйте его или выберите заготовку",
          c.name,
        );
        assert.equal(await page.getAttribute("#skin-status", "class"), "skin-status error");
        assert.equal(await page.isDisabled("#apply-skin"), false);
      }
    }
  } finally {
    await close();
  }
});

// The part of `inner` that lies inside `outer`, both DOMRects as plain objects.
function inside(inner, outer) {
  return (
    inner.left >= outer.left - 0.5 &&
    inner.right <= outer.right + 0.5 &&
    inner.top >= outer.top - 0.5 &&
    inner.bottom <= outer.bottom + 0.5
  );
}

function rects(page) {
  return page.evaluate(() => {
    const rect = (selector) => {
      const r = document.querySelector(selector).getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width, height: r.height };
    };
    return {
      window: { left: 0, top: 0, right: innerWidth, bottom: innerHeight },
      workshop: rect("#skin-workshop"),
      layout: rect(".skin-layout"),
      toolbar: rect(".editor-toolbar"),
      editor: rect("#skin-editor"),
      apply: rect("#apply-skin"),
      back: rect("#skins-close"),
    };
  });
}

for (const viewport of [{ width: 1180, height: 760 }, { width: 760, height: 620 }]) {
  test(`the workshop fits ${viewport.width}×${viewport.height} with its tools in view while painting`, async () => {
    const { page, close } = await openPage(browser, { frames: false, viewport, hash: "#skins", answers: healthyAnswers() });
    try {
      await advance(page, 10000);
      let box = await rects(page);
      assert.ok(inside(box.workshop, box.window), `workshop ${JSON.stringify(box.workshop)}`);
      assert.ok(inside(box.back, box.window));
      assert.ok(inside(box.apply, box.window), `apply ${JSON.stringify(box.apply)}`);
      assert.ok(inside(box.toolbar, box.layout), `toolbar ${JSON.stringify(box.toolbar)}`);

      // Painting the bottom of the texture: the editor scrolls into view, the
      // tools stay in view above it.
      await page.evaluate(() => document.querySelector("#skin-editor").scrollIntoView({ block: "end" }));
      box = await rects(page);
      const x = box.editor.left + box.editor.width / 2;
      const y = box.editor.bottom - 3;
      assert.ok(y < box.layout.bottom, "the editor's bottom row can be reached");
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + 20, y);
      box = await rects(page);
      assert.ok(inside(box.toolbar, box.layout), `toolbar while painting ${JSON.stringify(box.toolbar)}`);
      assert.ok(box.toolbar.bottom <= box.editor.top + 1 || box.toolbar.bottom <= y - 8, "the tools cover no texel being painted");
      await page.mouse.up();
      // The tools are reached without scrolling back.
      const scrolled = await page.evaluate(() => document.querySelector(".skin-layout").scrollTop);
      await page.click("#tool-eraser");
      assert.equal(await page.getAttribute("#tool-eraser", "aria-pressed"), "true");
      assert.equal(await page.evaluate(() => document.querySelector(".skin-layout").scrollTop), scrolled);
    } finally {
      await close();
    }
  });
}

// WCAG 2 contrast of every visible text against what lies behind it: the
// element's own colour over the background colours of it and its ancestors,
// composited, over white and over black (the landscape behind a translucent
// panel may be either); the worse of the two counts. Disabled controls are
// exempt, as WCAG exempts inactive components.
function contrastFailures(page) {
  return page.evaluate(() => {
    const parse = (text) => {
      const m = text.match(/rgba?\(([^)]+)\)/);
      if (!m) return [0, 0, 0, 0];
      const parts = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return [parts[0], parts[1], parts[2], parts.length > 3 ? parts[3] : 1];
    };
    const over = (top, bottom) => {
      const a = top[3];
      return [0, 1, 2].map((i) => top[i] * a + bottom[i] * (1 - a)).concat(1);
    };
    const luminance = (rgb) => {
      const c = rgb.slice(0, 3).map((v) => {
        const s = v / 255;
        return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
      });
      return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
    };
    const ratio = (a, b) => {
      const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    const layers = (element) => {
      const out = [];
      for (let node = element; node && node.nodeType === 1; node = node.parentElement) {
        const style = getComputedStyle(node);
        const colour = parse(style.backgroundColor);
        if (colour[3] > 0) out.push(colour);
        if (colour[3] >= 1) break;
      }
      return out;
    };
    const behind = (element, base) => layers(element).reduceRight((acc, layer) => over(layer, acc), base);
    const opacity = (element) => {
      let value = 1;
      for (let node = element; node && node.nodeType === 1; node = node.parentElement) {
        value *= Number(getComputedStyle(node).opacity);
      }
      return value;
    };
    const visible = (element) => {
      const r = element.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) return false;
      const style = getComputedStyle(element);
      return style.visibility !== "hidden" && element.closest(".hidden, .visually-hidden") === null;
    };
    const failures = [];
    const check = (element, label, colourText) => {
      const layersBehind = [[255, 255, 255, 1], [0, 0, 0, 1]].map((base) => behind(element, base));
      const colour = parse(colourText);
      const seen = layersBehind.map((bg) => over([colour[0], colour[1], colour[2], colour[3] * opacity(element)], bg));
      const worst = Math.min(...seen.map((c, i) => ratio(c, layersBehind[i])));
      if (worst < 4.5) failures.push(`${label}: ${worst.toFixed(2)} (${colourText})`);
    };
    for (const element of document.querySelectorAll("body *")) {
      if (["SCRIPT", "STYLE", "CANVAS", "OPTION"].includes(element.tagName)) continue;
      if (!visible(element)) continue;
      if (element.closest(":disabled")) continue;
      const ownText = Array.from(element.childNodes).some((n) => n.nodeType === 3 && n.textContent.trim() !== "");
      const label = `${element.tagName.toLowerCase()}${element.id ? "#" + element.id : ""}.${element.className} «${element.textContent.trim().slice(0, 30)}»`;
      if (ownText) check(element, label, getComputedStyle(element).color);
      if (element.tagName === "SELECT") {
        for (const option of element.options) {
          check(option, `${label} option «${option.text}»`, getComputedStyle(option).color);
        }
      }
      if (element.tagName === "INPUT" && element.placeholder && element.value === "") {
        check(element, `${label} placeholder`, getComputedStyle(element, "::placeholder").color);
      }
    }
    return failures;
  });
}

test("every text on the page has a contrast of at least 4.5:1", async () => {
  const states = [
    { name: "first run, signed out", answers: { ...NOT_INSTALLED, ...SIGNED_OUT } },
    { name: "signed in, an update offered", answers: { check_launcher_update: { ok: { update_available: true, current_version: "0.3.1", latest_version: "0.3.2" } } } },
  ];
  for (const state of states) {
    const { page, close } = await startedDock(browser, state.answers);
    try {
      const failures = [];
      const look = async (what) => {
        for (const failure of await contrastFailures(page)) failures.push(`${state.name}, ${what}: ${failure}`);
      };
      await look("dock");
      for (const kind of ["success", "error"]) {
        await page.evaluate((k) => {
          document.getElementById("status-text").className = `play-motto ${k}`;
          for (const id of ["account-msg", "register-msg"]) {
            const message = document.getElementById(id);
            message.className = `status-text ${k}`;
            message.textContent = "проверка";
          }
        }, kind);
        await look(`status ${kind}`);
      }
      if (state.name.startsWith("first run")) {
        await page.click("#register-tab");
        await look("registration");
      }
      await page.click("#skins-open");
      await advance(page, 1000);
      await look("workshop");
      for (const kind of ["success", "error"]) {
        await page.evaluate((k) => {
          document.getElementById("skin-status").className = `skin-status ${k}`;
        }, kind);
        await look(`workshop status ${kind}`);
      }
      await page.click("#skin-presets .preset-card");
      await page.click("#tool-fill");
      await look("workshop, a preset and a tool chosen");
      assert.deepEqual(failures, []);
    } finally {
      await close();
    }
  }
});
