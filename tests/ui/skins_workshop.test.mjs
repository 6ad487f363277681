// The workshop screen: opening and closing with the address fragment, the
// profile's skin from skin_status, applying, the preview without a launcher,
// and the layout at three window widths.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, healthyAnswers, pageState, saveScreenshot, waitForText, waitUntil } from "./support/page.mjs";
import {
  openWorkshop,
  makePng,
  pngDataUrl,
  pngSize,
  SKIN_READY,
  workshopState,
  editorTexture,
  blankTexture,
} from "./support/skins.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

function visibility(page) {
  return page.evaluate(() => ({
    workshop: !document.getElementById("skin-workshop").classList.contains("hidden"),
    dock: !document.querySelector(".launcher-dock").classList.contains("hidden"),
    skinsButton: !document.getElementById("skins-open").classList.contains("hidden"),
    skinMode: document.body.classList.contains("skin-mode"),
    hash: location.hash,
    href: location.href,
    historyLength: history.length,
    focused: document.activeElement?.id ?? "",
  }));
}

test('"#skins" in the address opens the workshop at load; closing drops it without a history entry', async () => {
  const { page, bridge, close } = await openWorkshop(browser);
  try {
    const opened = await visibility(page);
    assert.deepEqual(
      { ...opened, href: undefined, historyLength: undefined },
      { workshop: true, dock: false, skinsButton: false, skinMode: true, hash: "#skins", href: undefined, historyLength: undefined, focused: "skins-close" },
    );
    await bridge.waitForCall("skin_status");
    await page.click("#skins-close");
    const closed = await visibility(page);
    assert.equal(closed.workshop, false);
    assert.equal(closed.dock, true);
    assert.equal(closed.skinsButton, true);
    assert.equal(closed.skinMode, false);
    assert.equal(closed.hash, "");
    assert.ok(!closed.href.includes("#"), closed.href);
    assert.equal(closed.historyLength, opened.historyLength);
    assert.equal(closed.focused, "skins-open");
  } finally {
    await close();
  }
});

test('the "Скины" button opens the workshop, keeps the editor across visits and refreshes the profile each time', async () => {
  const { page, bridge, close } = await openPage(browser, { frames: false, answers: healthyAnswers({ skin_status: { ok: SKIN_READY } }) });
  try {
    const start = await visibility(page);
    assert.equal(start.workshop, false);
    assert.equal(await bridge.count("skin_status"), 0);
    await page.click("#skins-open");
    const opened = await visibility(page);
    assert.equal(opened.workshop, true);
    assert.equal(opened.hash, "#skins");
    assert.equal(opened.focused, "skins-close");
    assert.equal(opened.historyLength, start.historyLength);
    await bridge.waitForCall("skin_status");
    await page.evaluate(() => {
      const hook = window.quilmoraTestHook;
      const pixels = hook.texture();
      pixels.fill(7, 0, 4);
      hook.loadTexture(pixels);
    });
    await page.click("#skins-close");
    await page.click("#skins-open");
    await bridge.waitForCall("skin_status", 2);
    assert.deepEqual((await editorTexture(page)).slice(0, 4), [7, 7, 7, 7]);
  } finally {
    await close();
  }
});

const CUSTOM = pngDataUrl(makePng(64, 64, (x) => (x < 32 ? [10, 20, 30, 255] : [0, 0, 0, 0])));

const profileCases = [
  {
    what: "an account that must sign in again",
    status: { ok: { ...SKIN_READY, ready: false, requiresRelogin: true, profileName: "Alex" } },
    expect: { account: "Alex · Drasl", model: "Classic", status: "Для раздела скинов выйдите из аккаунта и войдите снова", statusClass: "skin-status error", applyDisabled: true, editDisabled: true },
  },
  {
    what: "nobody signed in",
    status: { ok: { ...SKIN_READY, ready: false, profileName: null } },
    expect: { account: "Нужен вход в аккаунт", model: "Classic", status: "Сначала войдите в аккаунт на главном экране", statusClass: "skin-status error", applyDisabled: true, editDisabled: true },
  },
  {
    what: "a profile with the standard skin",
    status: { ok: { ...SKIN_READY, skinModel: "slim" } },
    expect: { account: "Steve · Drasl", model: "Slim", status: "У профиля стандартный скин — выберите готовый или нарисуйте свой", statusClass: "skin-status", applyDisabled: false, editDisabled: true },
  },
  {
    what: "a profile with its own skin",
    status: { ok: { ...SKIN_READY, skinDataUrl: CUSTOM, hasCustomSkin: true } },
    expect: { account: "Steve · Drasl", model: "Classic", status: "Текущий скин загружен. Можно выбрать заготовку или редактировать его.", statusClass: "skin-status", applyDisabled: false, editDisabled: false },
    preview: [10, 20, 30, 255],
  },
  {
    what: "a failing skin_status",
    status: { error: "Drasl недоступен" },
    expect: { account: "Профиль недоступен", model: "Classic", status: "Drasl недоступен", statusClass: "skin-status error", applyDisabled: true, editDisabled: true },
    report: "Drasl недоступен",
  },
  {
    what: "a current skin of the wrong size",
    status: { ok: { ...SKIN_READY, skinDataUrl: pngDataUrl(makePng(128, 128)), hasCustomSkin: true } },
    expect: { account: "Профиль недоступен", model: "Classic", status: "Нужен PNG размером 64×64 или 64×32", statusClass: "skin-status error", applyDisabled: true, editDisabled: true },
    report: "Нужен PNG размером 64×64 или 64×32",
  },
];

for (const scenario of profileCases) {
  test(`profile refresh: ${scenario.what}`, async () => {
    const { page, bridge, close } = await openWorkshop(browser, { status: scenario.status });
    try {
      await waitForText(page, "#skin-status", scenario.expect.status);
      const state = await workshopState(page);
      for (const [key, value] of Object.entries(scenario.expect)) assert.equal(state[key], value, key);
      const reports = await bridge.reports();
      if (scenario.report) {
        assert.equal(reports.length, 1);
        assert.equal(reports[0].phase, "skin_status");
        assert.equal(reports[0].severity, "warning");
        assert.equal(reports[0].summary, scenario.report);
      } else {
        assert.deepEqual(reports, []);
      }
      if (scenario.preview) {
        // The current preview's head comes from the profile's skin (x < 32 is the head's texture).
        const centre = await page.evaluate(() => Array.from(document.getElementById("current-skin-preview").getContext("2d").getImageData(56, 40, 1, 1).data));
        assert.deepEqual(centre, scenario.preview);
        await page.click("#edit-current-skin");
        await waitForText(page, "#skin-status", "Текущий скин открыт в редакторе");
        const pixels = await editorTexture(page);
        assert.deepEqual([pixels.slice(0, 4), pixels.slice(40 * 4, 40 * 4 + 4)], [[10, 20, 30, 255], [0, 0, 0, 0]]);
      }
      if (state.applyDisabled) {
        // A disabled button cannot be clicked; the handler still refuses on its own.
        await page.evaluate(() => window.quilmoraTestHook.actions.applySkin());
        assert.equal(await bridge.count("apply_skin"), 0);
        assert.equal((await workshopState(page)).applyDisabled, true);
      }
    } finally {
      await close();
    }
  });
}

function decodeSent(dataUrl) {
  assert.ok(dataUrl.startsWith("data:image/png;base64,"), dataUrl.slice(0, 40));
  return pngSize(Buffer.from(dataUrl.slice("data:image/png;base64,".length), "base64"));
}

test("applying: the button waits, the PNG and the model are sent, and success updates the current skin", async () => {
  const applied = pngDataUrl(makePng(64, 64, () => [1, 1, 1, 255]));
  const { page, bridge, close } = await openWorkshop(browser, { answers: { apply_skin: { pending: true } } });
  try {
    await waitForText(page, "#skin-status", /стандартный скин/);
    await page.selectOption("#skin-model", "slim");
    await page.click("#apply-skin");
    const [call] = await bridge.waitForCall("apply_skin");
    const waiting = await workshopState(page);
    assert.equal(waiting.applyDisabled, true);
    assert.equal(waiting.applyLabel, "Применяю…");
    assert.equal(waiting.status, "Очищаю PNG и отправляю скин в Drasl…");
    assert.deepEqual(Object.keys(call.args), ["skinBase64", "skinModel"]);
    assert.equal(call.args.skinModel, "slim");
    assert.deepEqual(decodeSent(call.args.skinBase64), { width: 64, height: 64 });

    await bridge.resolve("apply_skin", { ...SKIN_READY, profileName: "  Steve ", skinModel: "slim", skinDataUrl: applied, hasCustomSkin: true });
    await waitForText(page, "#skin-status", "Скин применён к профилю Steve");
    const done = await workshopState(page);
    assert.equal(done.statusClass, "skin-status success");
    assert.equal(done.applyDisabled, false);
    assert.equal(done.applyLabel, "Применить скин");
    assert.equal(done.model, "Slim");
    assert.equal(done.editDisabled, false);
    assert.equal((await pageState(page)).currentSkinDataUrl, applied);
    assert.deepEqual(await bridge.reports(), []);
  } finally {
    await close();
  }
});

test("applying: a refused skin is reported as an error and the button comes back", async () => {
  const { page, bridge, close } = await openWorkshop(browser, { answers: { apply_skin: { error: "Drasl не применил скин: HTTP 400" } } });
  try {
    await waitForText(page, "#skin-status", /стандартный скин/);
    await page.click("#apply-skin");
    await waitForText(page, "#skin-status", "Drasl не применил скин: HTTP 400");
    const state = await workshopState(page);
    assert.equal(state.statusClass, "skin-status error");
    assert.equal(state.applyDisabled, false);
    assert.equal(state.applyLabel, "Применить скин");
    assert.equal(state.model, "Classic");
    assert.equal((await bridge.calls("apply_skin"))[0].args.skinModel, "classic");
    const reports = await bridge.reports();
    assert.equal(reports.length, 1);
    assert.deepEqual([reports[0].phase, reports[0].severity, reports[0].summary], ["skin_apply", "error", "Drasl не применил скин: HTTP 400"]);
  } finally {
    await close();
  }
});

test("applying: the workshop closed and opened again meanwhile neither offers a second sending nor shows an older skin", async () => {
  const applied = pngDataUrl(makePng(64, 64, () => [1, 1, 1, 255]));
  const { page, bridge, close } = await openWorkshop(browser, { answers: { apply_skin: { pending: true } } });
  try {
    await waitForText(page, "#skin-status", /стандартный скин/);
    await page.click("#apply-skin");
    await bridge.waitForCall("apply_skin");
    // The second opening's profile answers at once; the third one's only
    // after the skin has been applied, with what Drasl held before it.
    await page.click("#skins-close");
    await page.click("#skins-open");
    await bridge.waitForCall("skin_status", 2);
    await waitForText(page, "#skin-account", "Steve · Drasl");
    const reopened = await workshopState(page);
    assert.equal(reopened.applyDisabled, true);
    assert.equal(reopened.applyLabel, "Применяю…");
    assert.equal(reopened.status, "Очищаю PNG и отправляю скин в Drasl…");

    await bridge.answer("skin_status", { pending: true });
    await page.click("#skins-close");
    await page.click("#skins-open");
    await bridge.waitForCall("skin_status", 3);
    await bridge.resolve("apply_skin", { ...SKIN_READY, skinDataUrl: applied, hasCustomSkin: true });
    await waitForText(page, "#skin-status", "Скин применён к профилю Steve");
    await bridge.resolve("skin_status", SKIN_READY);
    await waitForText(page, "#skin-account", "Steve · Drasl");
    const done = await workshopState(page);
    assert.equal(done.applyDisabled, false);
    assert.equal(done.applyLabel, "Применить скин");
    assert.equal(done.status, "Скин применён к профилю Steve");
    assert.equal(done.editDisabled, false);
    assert.equal((await pageState(page)).currentSkinDataUrl, applied);
    assert.equal(await bridge.count("apply_skin"), 1);
  } finally {
    await close();
  }
});

test("without a launcher the workshop previews locally and applying stands in", async () => {
  const { page, bridge, close } = await openPage(browser, { frames: false, withoutBridge: true, hash: "#skins" });
  try {
    await waitForText(page, "#skin-account", "Player · локальный предпросмотр");
    const state = await workshopState(page);
    assert.equal(state.model, "Classic");
    assert.equal(state.applyDisabled, false);
    assert.equal(state.editDisabled, false);
    await page.click("#apply-skin");
    await waitForText(page, "#skin-status", "Скин применён к профилю Player");
    await blankTexture(page);
    await page.click("#edit-current-skin");
    await waitForText(page, "#skin-status", "Текущий скин открыт в редакторе");
    assert.notDeepEqual((await editorTexture(page)).slice(0, 4), [0, 0, 0, 0]);
    assert.deepEqual(await bridge.policyViolations(), []);
  } finally {
    await close();
  }
});

const viewports = [
  { width: 1180, height: 760, columns: 2, stage: 2, preview: 176, apply: "beside" },
  { width: 800, height: 760, columns: 2, stage: 1, preview: 110, apply: "beside" },
  { width: 540, height: 760, columns: 1, stage: 1, preview: 110, apply: "below" },
];

for (const viewport of viewports) {
  test(`layout at ${viewport.width}×${viewport.height}, with a screenshot`, async () => {
    const { page, pageErrors, close } = await openWorkshop(browser, { viewport: { width: viewport.width, height: viewport.height } });
    try {
      await waitForText(page, "#skin-status", /стандартный скин/);
      const layout = await page.evaluate(() => {
        const box = (selector) => document.querySelector(selector).getBoundingClientRect();
        const columns = (selector) => getComputedStyle(document.querySelector(selector)).gridTemplateColumns.split(" ").length;
        const workshop = document.getElementById("skin-workshop");
        return {
          columns: columns(".skin-layout"),
          stage: columns(".editor-stage"),
          preview: [document.getElementById("skin-preview").clientWidth, document.getElementById("skin-preview").clientHeight],
          workshopHeight: Math.round(box("#skin-workshop").height),
          overflowX: workshop.scrollWidth - workshop.clientWidth,
          layoutOverflowX: document.querySelector(".skin-layout").scrollWidth - document.querySelector(".skin-layout").clientWidth,
          withinWindow: box("#skin-workshop").right <= window.innerWidth && box("#skin-workshop").bottom <= window.innerHeight,
          applyTop: Math.round(box("#apply-skin").top),
          statusTop: Math.round(box("#skin-status").top),
        };
      });
      assert.equal(layout.columns, viewport.columns);
      assert.equal(layout.stage, viewport.stage);
      assert.deepEqual(layout.preview, [viewport.preview, viewport.preview * 2]);
      assert.equal(layout.overflowX, 0);
      assert.equal(layout.layoutOverflowX, 0);
      assert.ok(layout.withinWindow);
      const margin = viewport.width <= 560 ? 16 : viewport.width <= 820 ? 64 : 88;
      assert.equal(layout.workshopHeight, viewport.height - margin);
      assert.equal(layout.applyTop > layout.statusTop, viewport.apply === "below");
      await saveScreenshot(page, `skin-workshop-${viewport.width}x${viewport.height}.png`);
      assert.deepEqual(pageErrors, []);
    } finally {
      await close();
    }
  });
}

test("the workshop's controls carry their texts and labels", async () => {
  const { page, close } = await openWorkshop(browser);
  try {
    const texts = await page.evaluate(() => {
      const text = (selector) => document.querySelector(selector).textContent.replace(/\s+/g, " ").trim();
      const attr = (selector, name) => document.querySelector(selector).getAttribute(name);
      return {
        back: text("#skins-close"),
        backLabel: attr("#skins-close", "aria-label"),
        eyebrow: text(".skin-header .eyebrow"),
        title: text("#skin-title"),
        labelledBy: attr("#skin-workshop", "aria-labelledby"),
        tools: ["#tool-pencil", "#tool-eraser", "#tool-fill", "#skin-undo", "#skin-clear"].map(text),
        colour: document.getElementById("skin-color").value,
        models: Array.from(document.querySelectorAll("#skin-model option")).map((option) => [option.value, option.textContent]),
        accept: attr("#skin-file", "accept"),
        editor: [document.getElementById("skin-editor").width, document.getElementById("skin-editor").height, attr("#skin-editor", "tabindex")],
        live: attr("#skin-status", "aria-live"),
      };
    });
    assert.deepEqual(texts, {
      back: "← К игре",
      backLabel: "Вернуться к запуску Minecraft",
      eyebrow: "Мастерская персонажа",
      title: "Скины",
      labelledBy: "skin-title",
      tools: ["Карандаш", "Ластик", "Заливка", "Отменить", "Очистить"],
      colour: "#5ea85a",
      models: [["classic", "Classic — широкие"], ["slim", "Slim — тонкие"]],
      accept: "image/png,.png",
      editor: [512, 512, "0"],
      live: "polite",
    });
  } finally {
    await close();
  }
});
