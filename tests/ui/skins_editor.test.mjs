// The pixel editor: pencil, eraser and flood fill by pointer and keyboard,
// undo with its limit, clearing, and PNG files chosen from disk.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, pageState, settle, waitForText } from "./support/page.mjs";
import {
  openWorkshop,
  makePng,
  texel,
  texelPoint,
  clickTexel,
  setColour,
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

// Each test gets a fresh page with a cleared editor and an empty history.
async function blankEditor(options = {}) {
  const opened = await openWorkshop(browser, options);
  await blankTexture(opened.page);
  return opened;
}

const RED = [255, 0, 0, 255];
const BLUE = [0, 0, 255, 255];
const CLEAR = [0, 0, 0, 0];

test("pencil and eraser paint the texel under the pointer and move the keyboard cursor there", async () => {
  const { page, close } = await blankEditor();
  try {
    await setColour(page, "#ff0000");
    await clickTexel(page, 10, 20);
    assert.deepEqual(await texel(page, 10, 20), RED);
    assert.deepEqual((await pageState(page)).keyboardPixel, { x: 10, y: 20 });
    await page.click("#tool-eraser");
    assert.equal(await page.getAttribute("#tool-eraser", "aria-pressed"), "true");
    assert.equal(await page.getAttribute("#tool-pencil", "class"), "tool-button");
    await clickTexel(page, 10, 20);
    assert.deepEqual(await texel(page, 10, 20), CLEAR);
    // Positions outside the texture's edge clamp to the edge texels.
    await page.click("#tool-pencil");
    const corner = await texelPoint(page, 63, 63);
    await page.mouse.move(corner.x, corner.y);
    await page.mouse.down();
    await page.mouse.move(corner.x + 200, corner.y + 200);
    await page.mouse.up();
    assert.deepEqual(await texel(page, 63, 63), RED);
  } finally {
    await close();
  }
});

test("a fast stroke paints only the texels it passes over, with one undo for the stroke", async () => {
  const { page, close } = await blankEditor();
  try {
    await setColour(page, "#0000ff");
    const from = await texelPoint(page, 5, 5);
    const to = await texelPoint(page, 15, 5);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 1 });
    await page.mouse.up();
    assert.deepEqual(await texel(page, 5, 5), BLUE);
    assert.deepEqual(await texel(page, 15, 5), BLUE);
    for (const x of [6, 10, 14]) assert.deepEqual(await texel(page, x, 5), CLEAR, `gap at ${x}`);
    // After the button is up, moving paints nothing.
    const after = await texelPoint(page, 30, 30);
    await page.mouse.move(after.x, after.y);
    assert.deepEqual(await texel(page, 30, 30), CLEAR);
    assert.equal((await pageState(page)).skinHistoryLength, 1);
    await page.click("#skin-undo");
    assert.deepEqual(await texel(page, 5, 5), CLEAR);
    assert.deepEqual(await texel(page, 15, 5), CLEAR);
    assert.equal((await workshopState(page)).status, "Последнее изменение отменено");
  } finally {
    await close();
  }
});

test("flood fill spreads to four neighbours only, never across a diagonal", async () => {
  const { page, close } = await blankEditor();
  try {
    await setColour(page, "#ff0000");
    // A red block and a red texel touching it only at a corner.
    for (const [x, y] of [[10, 10], [11, 10], [10, 11], [11, 11], [12, 12]]) await clickTexel(page, x, y);
    await page.click("#tool-fill");
    await setColour(page, "#0000ff");
    await clickTexel(page, 10, 10);
    for (const at of [[10, 10], [11, 10], [10, 11], [11, 11]]) assert.deepEqual(await texel(page, ...at), BLUE, `${at}`);
    assert.deepEqual(await texel(page, 12, 12), RED);
    assert.deepEqual(await texel(page, 12, 11), CLEAR);

    // Transparent texels are a target too: the whole connected clear area fills.
    await setColour(page, "#00ff00");
    await clickTexel(page, 0, 0);
    const counts = await page.evaluate(() => {
      const pixels = window.quilmoraTestHook.texture();
      const tally = {};
      for (let at = 0; at < pixels.length; at += 4) {
        const key = pixels.slice(at, at + 4).join();
        tally[key] = (tally[key] ?? 0) + 1;
      }
      return tally;
    });
    assert.deepEqual(counts, { "0,255,0,255": 64 * 64 - 5, "0,0,255,255": 4, "255,0,0,255": 1 });
  } finally {
    await close();
  }
});

test("filling with the colour the texel already has changes nothing but still takes an undo snapshot", async () => {
  const { page, close } = await blankEditor();
  try {
    await setColour(page, "#336699");
    await clickTexel(page, 3, 3);
    await page.click("#tool-fill");
    const before = await editorTexture(page);
    await clickTexel(page, 3, 3);
    assert.deepEqual(await editorTexture(page), before);
    assert.equal((await pageState(page)).skinHistoryLength, 2);
    // A fill stroke ends after its first texel: moving with the button down paints nothing more.
    await setColour(page, "#ffffff");
    const start = await texelPoint(page, 40, 40);
    const next = await texelPoint(page, 3, 3);
    await page.mouse.move(start.x, start.y);
    await page.mouse.down();
    await page.mouse.move(next.x, next.y);
    await page.mouse.up();
    assert.deepEqual(await texel(page, 3, 3), [0x33, 0x66, 0x99, 255]);
  } finally {
    await close();
  }
});

test("the keyboard moves the cursor, paints with Space and Enter, and never scrolls the work area", async () => {
  const { page, close } = await blankEditor({ viewport: { width: 1180, height: 560 } });
  try {
    await setColour(page, "#ff0000");
    // Start at the top of a work area that can scroll, and watch what each key does.
    await page.evaluate(() => {
      window.__keys = [];
      document.addEventListener("keydown", (event) => window.__keys.push([event.key, event.defaultPrevented]));
      document.querySelector(".skin-layout").scrollTop = 0;
      document.getElementById("skin-editor").focus({ preventScroll: true });
    });
    const scroll = () => page.evaluate(() => [document.querySelector(".skin-layout").scrollTop, window.scrollY]);
    assert.ok(await page.evaluate(() => document.querySelector(".skin-layout").scrollHeight > document.querySelector(".skin-layout").clientHeight));
    const keys = ["ArrowRight", "ArrowDown", "Space", ...Array(12).fill("ArrowUp"), "ArrowLeft", "Enter"];
    for (const key of keys) {
      await page.keyboard.press(key);
      assert.deepEqual(await scroll(), [0, 0], key);
    }
    assert.deepEqual(await texel(page, 9, 9), RED);
    assert.deepEqual(await texel(page, 8, 0), RED);
    assert.deepEqual((await pageState(page)).keyboardPixel, { x: 8, y: 0 });
    assert.equal((await pageState(page)).skinHistoryLength, 2);
    assert.ok((await page.evaluate(() => window.__keys)).every(([, prevented]) => prevented));
    // Other keys are left to the page.
    await page.keyboard.press("Tab");
    assert.deepEqual((await page.evaluate(() => window.__keys)).at(-1), ["Tab", false]);
  } finally {
    await close();
  }
});

test("after 25 strokes only 24 can be undone; clearing is undoable", async () => {
  const { page, close } = await blankEditor();
  try {
    await setColour(page, "#ff0000");
    for (let x = 0; x < 25; x += 1) await clickTexel(page, x, 30);
    for (let i = 0; i < 24; i += 1) {
      assert.equal(await page.isDisabled("#skin-undo"), false, `undo ${i + 1}`);
      await page.click("#skin-undo");
    }
    assert.equal(await page.isDisabled("#skin-undo"), true);
    assert.deepEqual(await texel(page, 0, 30), RED);
    assert.deepEqual(await texel(page, 1, 30), CLEAR);

    await page.click("#skin-clear");
    assert.deepEqual(await texel(page, 0, 30), CLEAR);
    assert.equal((await workshopState(page)).status, "Холст очищен");
    await page.click("#skin-undo");
    assert.deepEqual(await texel(page, 0, 30), RED);
  } finally {
    await close();
  }
});

const LIMIT = 1048576;
const uploads = [
  { what: "exactly 1,048,576 bytes", file: () => makePng(64, 64, () => [1, 2, 3, 255], LIMIT), type: "image/png", status: "Файл «skin.png» открыт в редакторе", kind: "success", pixel: [1, 2, 3, 255] },
  { what: "one byte more", file: () => makePng(64, 64, () => [1, 2, 3, 255], LIMIT + 1), type: "image/png", status: "Выберите PNG размером до 1 МБ", kind: "error" },
  { what: "a text file", file: () => Buffer.from("hello"), type: "text/plain", status: "Выберите PNG размером до 1 МБ", kind: "error" },
  { what: "a 64×48 PNG", file: () => makePng(64, 48), type: "image/png", status: "Нужен PNG размером 64×64 или 64×32", kind: "error" },
  { what: "a 128×128 PNG", file: () => makePng(128, 128), type: "image/png", status: "Нужен PNG размером 64×64 или 64×32", kind: "error" },
  { what: "a broken PNG", file: () => makePng(64, 64).subarray(0, 60), type: "image/png", status: "Не удалось прочитать PNG", kind: "error" },
];

test("file upload: type and size limits, decoding, and the input emptied every time", async () => {
  const { page, bridge, close } = await blankEditor();
  try {
    for (const upload of uploads) {
      await blankTexture(page);
      await page.setInputFiles("#skin-file", { name: "skin.png", mimeType: upload.type, buffer: upload.file() });
      await waitForText(page, "#skin-status", upload.status);
      const state = await workshopState(page);
      assert.equal(state.statusClass, `skin-status ${upload.kind}`, upload.what);
      assert.equal(await page.inputValue("#skin-file"), "", upload.what);
      assert.deepEqual(await texel(page, 20, 20), upload.pixel ?? CLEAR, upload.what);
    }
    // Local failures are not reported, and nothing broke the content policy.
    assert.deepEqual(await bridge.reports(), []);
    assert.deepEqual(await bridge.policyViolations(), []);
    await settle(page);
  } finally {
    await close();
  }
});
