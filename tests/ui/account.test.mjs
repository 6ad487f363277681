// Sign-in, registration and sign-out, including the account refresh that is part
// of each guarded step, and the retry spacing of the page's calls.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, dockState, pageState, settle } from "./support/page.mjs";
import { advance, startedDock, SIGNED_OUT } from "./support/dock.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const SIGNED_IN_ALEX = { ok: { authenticated: true, profile_name: "Alex" } };

function fieldValues(page, ids) {
  return page.evaluate((list) => list.map((id) => document.getElementById(id).value), ids);
}

async function message(page, id) {
  return page.evaluate((target) => {
    const element = document.getElementById(target);
    return { text: element.textContent, className: element.className };
  }, id);
}

async function fillLogin(page) {
  await page.fill("#username", "alex");
  await page.fill("#password", "correct horse");
}

async function fillRegistration(page) {
  await page.click("#register-tab");
  await page.fill("#register-name", "alex");
  await page.fill("#register-password", "correct horse");
  await page.fill("#register-confirm", "correct horse");
}

test("sign-in: the button locks while the call runs, then the account appears", async () => {
  const { page, bridge, close } = await startedDock(browser, {
    ...SIGNED_OUT,
    login_drasl: { pending: true },
  });
  try {
    await fillLogin(page);
    await page.click("#login-submit");
    await bridge.waitForCall("login_drasl");
    assert.equal(await page.textContent("#login-submit"), "Вхожу…");
    assert.equal(await page.isDisabled("#login-submit"), true);

    await bridge.answer("account_status", SIGNED_IN_ALEX);
    await bridge.resolve("login_drasl", SIGNED_IN_ALEX.ok);
    await settle(page);

    const [call] = await bridge.calls("login_drasl");
    assert.deepEqual(call.args, { username: "alex", password: "correct horse" });
    assert.deepEqual(await fieldValues(page, ["username", "password"]), ["", ""]);
    const state = await dockState(page);
    assert.equal(state.authHidden, true);
    assert.equal(state.summaryHidden, false);
    assert.equal(state.accountName, "Alex");
    assert.equal(state.status, "Alex · ГОТОВ К ИГРЕ");
    assert.equal(state.play, "Играть");
    assert.equal(state.playDisabled, false);
    assert.equal(await page.textContent("#login-submit"), "Войти");
    assert.equal(await page.isDisabled("#login-submit"), false);
    assert.deepEqual(await bridge.reports(), []);
  } finally {
    await close();
  }
});

test("sign-in: a refused password is shown at once, sent once and reported once", async () => {
  const { page, bridge, close } = await startedDock(browser, {
    ...SIGNED_OUT,
    login_drasl: { error: "Неверный ник или пароль" },
  });
  try {
    await fillLogin(page);
    await page.click("#login-submit");
    await bridge.waitForCall("login_drasl");
    await settle(page);
    await advance(page, 5000);
    assert.equal(await bridge.count("login_drasl"), 1);

    assert.deepEqual(await message(page, "account-msg"), {
      text: "Неверный ник или пароль",
      className: "status-text error",
    });
    assert.deepEqual(await fieldValues(page, ["username", "password"]), ["alex", "correct horse"]);
    const reports = await bridge.reports();
    assert.equal(reports.length, 1);
    assert.equal(reports[0].phase, "auth_login");
    assert.equal(reports[0].severity, "warning");
    assert.equal(reports[0].summary, "Неверный ник или пароль");
    assert.equal(await page.textContent("#login-submit"), "Войти");
    assert.equal(await page.isDisabled("#login-submit"), false);
  } finally {
    await close();
  }
});

// The refresh after a successful call belongs to the guarded step of each flow.
const refreshFailures = [
  {
    flow: "sign-in",
    command: "login_drasl",
    fill: fillLogin,
    submit: "#login-submit",
    messageId: "account-msg",
    phase: "auth_login",
    label: "Войти",
  },
  {
    flow: "registration",
    command: "register_drasl",
    fill: fillRegistration,
    submit: "#register-submit",
    messageId: "register-msg",
    phase: "auth_register",
    label: "Создать и войти",
  },
];

for (const scenario of refreshFailures) {
  test(`${scenario.flow}: an account refresh that fails after a good call fails the flow`, async () => {
    const { page, bridge, close } = await startedDock(browser, {
      ...SIGNED_OUT,
      [scenario.command]: SIGNED_IN_ALEX,
    });
    try {
      await bridge.answer("account_status", { error: "Сессия не читается" });
      await scenario.fill(page);
      await page.click(scenario.submit);
      await bridge.waitForCall(scenario.command);
      await advance(page, 5000);

      assert.equal(await bridge.count(scenario.command), 1, "the good call is not repeated");
      assert.deepEqual(await message(page, scenario.messageId), {
        text: "Сессия не читается",
        className: "status-text error",
      });
      const reports = await bridge.reports();
      assert.deepEqual(
        reports.map((r) => [r.phase, r.severity, r.summary]),
        [[scenario.phase, "warning", "Сессия не читается"]],
      );
      assert.equal(await page.textContent(scenario.submit), scenario.label);
      assert.equal(await page.isDisabled(scenario.submit), false);
      assert.equal((await pageState(page)).authLocked, false);
    } finally {
      await close();
    }
  });
}

test("registration: success sends the four keys, empties the fields and signs in", async () => {
  const { page, bridge, close } = await startedDock(browser, {
    ...SIGNED_OUT,
    register_drasl: { pending: true },
  });
  try {
    await fillRegistration(page);
    await page.click("#register-submit");
    await bridge.waitForCall("register_drasl");
    assert.equal(await page.textContent("#register-submit"), "Создаю…");
    assert.equal(await page.isDisabled("#register-submit"), true);

    await bridge.answer("account_status", SIGNED_IN_ALEX);
    await bridge.resolve("register_drasl", SIGNED_IN_ALEX.ok);
    await settle(page);

    const [call] = await bridge.calls("register_drasl");
    assert.deepEqual(call.args, {
      playerName: "alex",
      password: "correct horse",
      passwordConfirmation: "correct horse",
      inviteCode: "",
    });
    assert.deepEqual(await fieldValues(page, ["register-name", "register-password", "register-confirm"]), [
      "",
      "",
      "",
    ]);
    assert.deepEqual(await message(page, "register-msg"), {
      text: "Аккаунт создан.",
      className: "status-text success",
    });
    const state = await dockState(page);
    assert.equal(state.authHidden, true);
    assert.equal(state.status, "Alex · ГОТОВ К ИГРЕ");
    assert.equal(await page.textContent("#register-submit"), "Создать и войти");
  } finally {
    await close();
  }
});

test("registration: a refusal is shown in the panel and reported", async () => {
  const { page, bridge, close } = await startedDock(browser, {
    ...SIGNED_OUT,
    register_drasl: { error: "Ник уже занят" },
  });
  try {
    await fillRegistration(page);
    await page.click("#register-submit");
    await bridge.waitForCall("register_drasl");
    await advance(page, 5000);
    assert.equal(await bridge.count("register_drasl"), 1);
    assert.deepEqual(await message(page, "register-msg"), {
      text: "Ник уже занят",
      className: "status-text error",
    });
    assert.deepEqual(await fieldValues(page, ["register-name"]), ["alex"]);
    const reports = await bridge.reports();
    assert.deepEqual(
      reports.map((r) => [r.phase, r.severity]),
      [["auth_register", "warning"]],
    );
  } finally {
    await close();
  }
});

test("registration: an account made before the sign-in failed is not registered again", async () => {
  // A second try would be refused as a taken name and hide why the first one failed.
  const { page, bridge, close } = await startedDock(browser, {
    ...SIGNED_OUT,
    register_drasl: { error: "Этот ник уже занят" },
  });
  try {
    await bridge.enqueue("register_drasl", { error: "Неверный ник или пароль" });
    await fillRegistration(page);
    await page.click("#register-submit");
    await bridge.waitForCall("register_drasl");
    await advance(page, 10000);
    assert.equal(await bridge.count("register_drasl"), 1);
    assert.deepEqual(await message(page, "register-msg"), {
      text: "Неверный ник или пароль",
      className: "status-text error",
    });
    assert.deepEqual(
      (await bridge.reports()).map((r) => [r.phase, r.severity, r.summary]),
      [["auth_register", "warning", "Неверный ник или пароль"]],
    );
  } finally {
    await close();
  }
});

test("the sign-in lock stops a registration while a sign-in runs", async () => {
  const { page, bridge, close } = await startedDock(browser, {
    ...SIGNED_OUT,
    login_drasl: { pending: true },
    register_drasl: SIGNED_IN_ALEX,
  });
  try {
    await fillLogin(page);
    await page.click("#login-submit");
    await bridge.waitForCall("login_drasl");
    await fillRegistration(page);
    await page.click("#register-submit");
    await settle(page);
    assert.equal(await bridge.count("register_drasl"), 0);

    await bridge.reject("login_drasl", "нет связи");
    await advance(page, 5000);
    await bridge.reject("login_drasl", "нет связи");
    await advance(page, 5000);
    await bridge.reject("login_drasl", "нет связи");
    await settle(page);
    await page.click("#register-submit");
    await bridge.waitForCall("register_drasl");
  } finally {
    await close();
  }
});

test("the tabs switch the panel and clear both messages", async () => {
  const { page, close } = await startedDock(browser, {
    ...SIGNED_OUT,
    login_drasl: { error: "Неверный ник или пароль" },
  });
  try {
    await fillLogin(page);
    await page.click("#login-submit");
    await advance(page, 5000);
    assert.equal((await message(page, "account-msg")).text, "Неверный ник или пароль");

    await page.click("#register-tab");
    const tabs = () =>
      page.evaluate(() => ({
        login: document.getElementById("login-tab").getAttribute("aria-selected"),
        register: document.getElementById("register-tab").getAttribute("aria-selected"),
        loginShown: !document.getElementById("login-box").classList.contains("hidden"),
        registerShown: !document.getElementById("register-box").classList.contains("hidden"),
        messages: [
          document.getElementById("account-msg").textContent,
          document.getElementById("register-msg").textContent,
        ],
      }));
    assert.deepEqual(await tabs(), {
      login: "false",
      register: "true",
      loginShown: false,
      registerShown: true,
      messages: ["", ""],
    });
    await page.click("#login-tab");
    assert.deepEqual(await tabs(), {
      login: "true",
      register: "false",
      loginShown: true,
      registerShown: false,
      messages: ["", ""],
    });
  } finally {
    await close();
  }
});

// The start sequence runs again after every installation; a player who is
// still signed out keeps the form and the message in front of them.
const keptPanelCases = [
  {
    form: "registration",
    fill: fillRegistration,
    submit: "#register-submit",
    answers: { register_drasl: { error: "Этот ник уже занят" } },
    tab: "register",
    message: ["register-msg", "Этот ник уже занят"],
    fields: ["register-name", "register-password", "register-confirm"],
  },
  {
    form: "sign-in",
    fill: fillLogin,
    submit: "#login-submit",
    answers: { login_drasl: { error: "Неверный ник или пароль" } },
    tab: "login",
    message: ["account-msg", "Неверный ник или пароль"],
    fields: ["username", "password"],
  },
];

for (const c of keptPanelCases) {
  test(`a refresh after an installation keeps the ${c.form} form, its fields and its message`, async () => {
    const { page, bridge, close } = await startedDock(browser, {
      ...SIGNED_OUT,
      ...c.answers,
      install_update: { pending: true },
    });
    try {
      await page.click("#force-update");
      await bridge.waitForCall("install_update");
      await c.fill(page);
      await page.click(c.submit);
      await advance(page, 5000);
      const before = {
        selected: await page.getAttribute(`#${c.tab}-tab`, "aria-selected"),
        shown: !(await page.evaluate((id) => document.getElementById(`${id}-box`).classList.contains("hidden"), c.tab)),
        message: await message(page, c.message[0]),
        values: await fieldValues(page, c.fields.slice(0, 1)),
      };
      assert.deepEqual(before.message, { text: c.message[1], className: "status-text error" });

      const accountCalls = await bridge.count("account_status");
      await bridge.resolve("install_update", { version: "26.2-7" });
      await advance(page, 10000);
      assert.equal(await bridge.count("account_status"), accountCalls + 1, "the account was asked again");
      const after = {
        selected: await page.getAttribute(`#${c.tab}-tab`, "aria-selected"),
        shown: !(await page.evaluate((id) => document.getElementById(`${id}-box`).classList.contains("hidden"), c.tab)),
        message: await message(page, c.message[0]),
        values: await fieldValues(page, c.fields.slice(0, 1)),
      };
      assert.deepEqual(after, { ...before, selected: "true", shown: true, values: ["alex"] });
    } finally {
      await close();
    }
  });
}

test("signing out after a registration brings back the «Вход» tab", async () => {
  const { page, bridge, close } = await startedDock(browser, {
    ...SIGNED_OUT,
    register_drasl: { ok: null },
    logout_drasl: { ok: null },
  });
  try {
    await fillRegistration(page);
    await bridge.answer("account_status", SIGNED_IN_ALEX);
    await page.click("#register-submit");
    await advance(page, 100);
    assert.equal((await dockState(page)).authHidden, true);
    await bridge.answer("account_status", SIGNED_OUT.account_status);
    await page.click("#logout");
    await advance(page, 100);
    assert.equal((await dockState(page)).authHidden, false);
    assert.equal(await page.getAttribute("#login-tab", "aria-selected"), "true");
    assert.equal(await page.isHidden("#login-box"), false);
    assert.equal(await page.isHidden("#register-box"), true);
    assert.deepEqual(await message(page, "register-msg"), { text: "", className: "status-text" });
  } finally {
    await close();
  }
});

test("the name and password fields refuse input beyond their limits", async () => {
  const { page, close } = await startedDock(browser, SIGNED_OUT);
  try {
    await page.click("#username");
    await page.keyboard.type("abcdefghijklmnopqrstuvwxyz");
    assert.equal((await fieldValues(page, ["username"]))[0], "abcdefghijklmnop");
    const limits = await page.evaluate(() =>
      ["username", "password", "register-name", "register-password", "register-confirm"].map(
        (id) => document.getElementById(id).maxLength,
      ),
    );
    assert.deepEqual(limits, [16, 1024, 16, 1024, 1024]);
  } finally {
    await close();
  }
});

const signOutCases = [
  {
    name: "success",
    logout: { ok: null },
    accountAfter: SIGNED_OUT.account_status,
    status: ["ВЫ ВЫШЛИ ИЗ АККАУНТА", "play-motto"],
    reports: [],
    signedIn: false,
  },
  {
    name: "a refused sign-out",
    logout: { error: "Сервер недоступен" },
    accountAfter: SIGNED_IN_ALEX,
    status: ["НЕ УДАЛОСЬ ВЫЙТИ ИЗ АККАУНТА", "play-motto error"],
    reports: [["auth_logout", "warning", "Сервер недоступен"]],
    signedIn: true,
  },
  {
    name: "a good sign-out whose account refresh fails",
    logout: { ok: null },
    accountAfter: { error: "Сессия не читается" },
    status: ["НЕ УДАЛОСЬ ВЫЙТИ ИЗ АККАУНТА", "play-motto error"],
    reports: [["auth_logout", "warning", "Сессия не читается"]],
    signedIn: false,
  },
];

for (const scenario of signOutCases) {
  test(`sign-out: ${scenario.name}`, async () => {
    const { page, bridge, close } = await startedDock(browser, { logout_drasl: scenario.logout });
    try {
      await bridge.answer("account_status", scenario.accountAfter);
      await page.click("#logout");
      await bridge.waitForCall("logout_drasl");
      await advance(page, 5000);
      assert.equal(await bridge.count("logout_drasl"), 1, "never retried");
      const state = await dockState(page);
      assert.deepEqual([state.status, state.statusClass], scenario.status);
      assert.deepEqual(
        (await bridge.reports()).map((r) => [r.phase, r.severity, r.summary]),
        scenario.reports,
      );
      assert.equal(await page.isDisabled("#logout"), false);
      assert.equal((await pageState(page)).authenticated, scenario.signedIn);
      if (!scenario.signedIn) {
        assert.equal(state.play, "Войдите в аккаунт");
        assert.equal(state.playDisabled, true);
      }
      if (scenario.name === "success") {
        assert.equal(state.authHidden, false);
        assert.equal(state.summaryHidden, true);
        assert.equal(await page.getAttribute("#login-tab", "aria-selected"), "true");
      }
    } finally {
      await close();
    }
  });
}
