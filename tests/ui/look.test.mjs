// The page's structure and look: element inventory, content policy, the update
// indicator, narrow windows, reduced motion and the day/night landscape.
// Screenshots are written to test-artifacts/.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, healthyAnswers, saveScreenshot } from "./support/page.mjs";
import { advance } from "./support/dock.mjs";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function openDock(options = {}) {
  const opened = await openPage(browser, { answers: healthyAnswers(), ...options });
  await advance(opened.page, 100);
  return opened;
}

test("the page loads only its three files and breaks no rule of the content policy", async () => {
  const { origin } = await import("./support/page.mjs").then((m) => m.pageServer());
  const context = await browser.newContext();
  const page = await context.newPage();
  const requested = [];
  page.on("request", (request) => requested.push(new URL(request.url()).pathname));
  const violations = [];
  await page.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (event) => {
      window.__violations = (window.__violations ?? []).concat(event.violatedDirective);
    });
  });
  try {
    await page.goto(`${origin}/index.html`);
    await page.waitForTimeout(200);
    violations.push(...(await page.evaluate(() => window.__violations ?? [])));
    assert.deepEqual(violations, []);
    const pageFiles = requested.filter((p) => p !== "/favicon.ico").sort();
    assert.deepEqual(pageFiles, ["/app.js", "/index.html", "/styles.css"]);
    assert.equal(await page.evaluate(() => document.querySelectorAll("[style], [onclick], script:not([src])").length), 0);
  } finally {
    await context.close();
  }
});

test("a page opened without the test harness's request installs no test hook", async () => {
  const { origin } = await import("./support/page.mjs").then((m) => m.pageServer());
  const context = await browser.newContext();
  const page = await context.newPage();
  try {
    await page.goto(`${origin}/index.html`);
    // The script has run to its end: the preview is shown.
    await page.waitForFunction(() => document.getElementById("status-text").textContent === "СБОРКА ГОТОВА");
    assert.equal(await page.evaluate(() => typeof window.quilmoraTestHook), "undefined");
  } finally {
    await context.close();
  }
});

// Identifiers, texts and attributes other code and the user rely on.
const inventory = [
  ["html", "lang", "ru"],
  ["title", "text", "Minecraft"],
  ["#scene", "aria-hidden", "true"],
  [".nav-area", "aria-label", "Управление"],
  ["#skins-open", "text", "Скины"],
  ["#theme-toggle", "title", "Переключить день/ночь"],
  ["#theme-toggle", "text", "☾"],
  [".launcher-dock", "aria-label", "Запуск Minecraft"],
  ["#update-state", "aria-live", "polite"],
  ["#account-summary", "class", "account-summary hidden"],
  ["#logout", "text", "Выйти"],
  ["#auth-widget", "class", "account-panel"],
  [".panel-tabs", "role", "tablist"],
  ["#login-tab", "aria-controls", "login-box"],
  ["#register-tab", "text", "Регистрация"],
  ["#username", "autocomplete", "username"],
  ["#password", "placeholder", "••••••••"],
  ["#register-password", "placeholder", "Не менее 8 символов"],
  ["#register-confirm", "placeholder", "Повторите пароль"],
  ["#register-box", "class", "panel-body hidden"],
  ["#status-text", "aria-live", "polite"],
  [".build-picker-label", "text", "Версия сборки"],
  ["#build-select", "aria-describedby", "build-meta"],
  ["#build-select option[value=main]", "text", "Minecraft 26.2 — Основная сборка"],
  ["#build-select option[value=skyrend]", "text", "Minecraft 1.20.1 — Skyrend 11.0"],
  [".build-select-arrow", "text", "▼"],
  ["#open-folder", "text", "Открыть папку с игрой"],
  ["#play kbd", "text", "▶"],
  ["#force-update", "text", "Обновить принудительно"],
  ["#launcher-update", "class", "text-button hidden"],
  ["#skin-workshop", "class", "skin-workshop hidden"],
];

test("the markup carries the identifiers, texts and attributes of the dock", async () => {
  // A launcher that never answers leaves the markup as loaded.
  const { page, close } = await openPage(browser, { answers: { launcher_status: { pending: true } }, frames: false });
  try {
    const found = await page.evaluate((rows) => {
      return rows.map(([selector, attribute]) => {
        const element = document.querySelector(selector);
        if (!element) return null;
        return attribute === "text" ? element.textContent : element.getAttribute(attribute);
      });
    }, inventory);
    inventory.forEach(([selector, attribute, expected], i) => {
      assert.equal(found[i], expected, `${selector} ${attribute}`);
    });
  } finally {
    await close();
  }
});

const indicatorColours = [
  ["checking", "rgb(239, 189, 82)", "rgb(255, 226, 138)"],
  ["available", "rgb(239, 189, 82)", "rgb(255, 226, 138)"],
  ["ready", "rgb(105, 168, 79)", "rgb(169, 220, 136)"],
  ["error", "rgb(217, 91, 79)", "rgb(240, 149, 140)"],
  ["something-new", "rgb(239, 189, 82)", "rgb(255, 226, 138)"],
];

test("the update indicator follows data-state at once; unknown states stay gold", async () => {
  const { page, close } = await openPage(browser, { withoutBridge: true, frames: false });
  try {
    for (const [state, fill, border] of indicatorColours) {
      const colours = await page.evaluate((value) => {
        document.getElementById("update-state").dataset.state = value;
        const style = getComputedStyle(document.getElementById("update-indicator"));
        return [style.backgroundColor, style.borderTopColor];
      }, state);
      assert.deepEqual(colours, [fill, border], state);
    }
  } finally {
    await close();
  }
});

test("the theme button flips day and night", async () => {
  const { page, close } = await openPage(browser, { withoutBridge: true, frames: false });
  try {
    const read = () =>
      page.evaluate(() => [window.quilmoraTestHook.state().nightMode, document.getElementById("theme-toggle").textContent]);
    assert.deepEqual(await read(), [false, "☾"]);
    await page.click("#theme-toggle");
    assert.deepEqual(await read(), [true, "☀"]);
    await page.click("#theme-toggle");
    assert.deepEqual(await read(), [false, "☾"]);
  } finally {
    await close();
  }
});

test("screenshots at 1180×760 by day and by night", async () => {
  const { page, close } = await openDock();
  try {
    await saveScreenshot(page, "dock-1180x760-day.png");
    await page.click("#theme-toggle");
    await advance(page, 100);
    await saveScreenshot(page, "dock-1180x760-night.png");
    const columns = await page.evaluate(
      () => getComputedStyle(document.querySelector(".action-row")).gridTemplateColumns.split(" ").length,
    );
    assert.equal(columns, 3);
  } finally {
    await close();
  }
});

test("at 700 px the play button comes first and the utility buttons take full-width rows", async () => {
  const { page, close } = await openDock({ viewport: { width: 700, height: 760 } });
  try {
    await saveScreenshot(page, "dock-700x760.png");
    const boxes = await page.evaluate(() =>
      ["action-row", "play", "open-folder", "force-update"].map((name) => {
        const element = document.getElementById(name) ?? document.querySelector(`.${name}`);
        const box = element.getBoundingClientRect();
        return { top: box.top, bottom: box.bottom, left: box.left, width: box.width, height: box.height };
      }),
    );
    const [row, play, folder, force] = boxes;
    assert.ok(play.bottom <= folder.top, "play above the folder button");
    assert.ok(folder.bottom <= force.top, "folder above the forced-update button");
    for (const [name, box] of [["play", play], ["open-folder", folder], ["force-update", force]]) {
      assert.equal(Math.round(box.width), Math.round(row.width), `${name} spans the row`);
      assert.equal(Math.round(box.left), Math.round(row.left), `${name} starts at the row's edge`);
    }
    assert.equal(Math.round(folder.height), 42);
    const nav = await page.evaluate(() => {
      const box = document.querySelector(".nav-area").getBoundingClientRect();
      return [Math.round(box.top), Math.round(window.innerWidth - box.right)];
    });
    assert.deepEqual(nav, [8, 8]);
  } finally {
    await close();
  }
});

// The page never scrolls, so a dock taller than the window must scroll inside
// itself; otherwise its top (the update line and the tabs) is out of reach.
const shortWindows = [
  { width: 760, height: 620, tab: "login-tab" },
  { width: 760, height: 620, tab: "register-tab" },
  { width: 900, height: 620, tab: "register-tab" },
];

for (const { width, height, tab } of shortWindows) {
  test(`signed out at ${width}×${height} on ${tab}: the whole dock stays reachable inside the window`, async () => {
    const { page, close } = await openDock({
      viewport: { width, height },
      answers: healthyAnswers({ account_status: { ok: { authenticated: false } } }),
    });
    try {
      await page.click(`#${tab}`);
      const reach = await page.evaluate(() => {
        const dock = document.querySelector(".launcher-dock");
        const box = dock.getBoundingClientRect();
        const inside = (id) => {
          const element = document.getElementById(id) ?? document.querySelector(`.${id}`);
          element.scrollIntoView({ block: "nearest" });
          const own = element.getBoundingClientRect();
          return own.top >= box.top && own.bottom <= box.bottom;
        };
        const parts = {
          updateLine: inside("update-state"),
          versionRow: inside("version-row"),
          tabs: inside("panel-tabs"),
        };
        return {
          top: box.top,
          bottom: box.bottom,
          windowHeight: window.innerHeight,
          pageScroll: [document.documentElement.scrollTop, document.body.scrollTop],
          ...parts,
        };
      });
      assert.ok(reach.top >= 0, `dock top ${reach.top}`);
      assert.ok(reach.bottom <= reach.windowHeight, `dock bottom ${reach.bottom}`);
      assert.deepEqual(reach.pageScroll, [0, 0], "only the dock scrolls, never the page");
      assert.equal(reach.updateLine, true, "update line");
      assert.equal(reach.versionRow, true, "version row");
      assert.equal(reach.tabs, true, "tabs");
    } finally {
      await close();
    }
  });
}

test("with reduced motion no transition runs", async () => {
  for (const [reducedMotion, expected] of [
    ["no-preference", "0.08s"],
    ["reduce", "0s"],
  ]) {
    const { page, close } = await openPage(browser, { withoutBridge: true, frames: false, reducedMotion });
    try {
      const duration = await page.evaluate(() =>
        getComputedStyle(document.getElementById("play")).transitionDuration.split(",")[0].trim(),
      );
      assert.equal(duration, expected, reducedMotion);
    } finally {
      await close();
    }
  }
});

const TREE_COLOURS = [
  [0x3d, 0x23, 0x14],
  [0x2d, 0x5a, 0x1e],
  [0x3d, 0x7a, 0x2e],
];

// Draws one frame at page time t and reads the pixels the checks need.
async function landscapeSample(page, night, t) {
  return page.evaluate(
    ([wantNight, time, treeColours]) => {
      const hook = window.quilmoraTestHook;
      if (hook.state().nightMode !== wantNight) document.getElementById("theme-toggle").click();
      hook.drawScene(time);
      const canvas = document.getElementById("scene");
      const context = canvas.getContext("2d");
      const w = window.innerWidth;
      const h = window.innerHeight;
      const pixels = context.getImageData(0, 0, canvas.width, canvas.height).data;
      const at = (x, y) => {
        const i = (Math.floor(y) * canvas.width + Math.floor(x)) * 4;
        return [pixels[i], pixels[i + 1], pixels[i + 2]];
      };

      let treePixels = 0;
      for (let y = Math.floor(0.52 * h - 45); y < Math.floor(0.52 * h - 8); y += 1) {
        for (let x = 0; x < w; x += 1) {
          const [r, g, b] = at(x, y);
          if (treeColours.some(([tr, tg, tb]) => tr === r && tg === g && tb === b)) treePixels += 1;
        }
      }

      let brightStars = 0;
      for (let i = 0; i < 70; i += 1) {
        const x = (((137 * i + 2 * time) % w) + w) % w;
        const y = (97 * i) % (0.38 * h);
        const [r] = at(x, y);
        const [skyR] = at(x, y + 4 < 0.38 * h ? y + 4 : y - 4);
        if (r >= skyR + 15) brightStars += 1;
      }

      let glowingFireflies = 0;
      for (let i = 0; i < 8; i += 1) {
        const x = (((173 * i + 15 * time) % w) + w) % w;
        const y = 0.48 * h + 25 * Math.sin(0.6 * time + 2.1 * i) + 8 * i;
        const [, , b] = at(x, y);
        const [, , above] = at(x, y - 3);
        const [, , below] = at(x, y + 4);
        if (b >= Math.max(above, below) + 15) glowingFireflies += 1;
      }
      return { treePixels, brightStars, glowingFireflies };
    },
    [night, t, TREE_COLOURS],
  );
}

test("night draws stars and fireflies and no trees; day draws trees again", async () => {
  const { page, close } = await openPage(browser, { withoutBridge: true, frames: false });
  try {
    for (const t of [3.25, 41.5]) {
      const day = await landscapeSample(page, false, t);
      assert.ok(day.treePixels > 1000, `day trees at t=${t}: ${day.treePixels}`);
      assert.equal(day.glowingFireflies, 0, `day fireflies at t=${t}`);

      const night = await landscapeSample(page, true, t);
      assert.equal(night.treePixels, 0, `night trees at t=${t}`);
      assert.ok(night.brightStars >= 60, `night stars at t=${t}: ${night.brightStars}`);
      assert.equal(night.glowingFireflies, 8, `night fireflies at t=${t}`);

      const dayAgain = await landscapeSample(page, false, t);
      assert.equal(dayAgain.treePixels, day.treePixels);
    }
  } finally {
    await close();
  }
});

test("the landscape's backing store follows the window size times the pixel ratio", async () => {
  const { page, close } = await openPage(browser, {
    withoutBridge: true,
    deviceScaleFactor: 2,
    viewport: { width: 1180, height: 760 },
  });
  try {
    await advance(page, 50);
    const size = () =>
      page.evaluate(() => {
        const canvas = document.getElementById("scene");
        const context = canvas.getContext("2d");
        // The bottom-right device pixel is painted only if drawing covers the whole store.
        const corner = context.getImageData(canvas.width - 1, canvas.height - 1, 1, 1).data[3];
        return [canvas.width, canvas.height, corner];
      });
    assert.deepEqual(await size(), [2360, 1520, 255]);
    await page.setViewportSize({ width: 900, height: 600 });
    await advance(page, 50);
    assert.deepEqual(await size(), [1800, 1200, 255]);
    await saveScreenshot(page, "dock-900x600-ratio2.png");
  } finally {
    await close();
  }
});
