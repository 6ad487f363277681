// The skin textures: the code-painted presets, the character view's arm models
// and layers, and PNG loading with the old 64×32 layout.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./support/page.mjs";
import { openWorkshop, makePng, makePngHeader, texel, hex, shade, workshopState, editorTexture } from "./support/skins.mjs";

let browser;
let opened;
before(async () => {
  browser = await launchBrowser();
  opened = await openWorkshop(browser);
});
after(async () => {
  await opened?.close();
  await browser?.close();
});

const PRESETS = {
  polar: { skin: "#d4a178", hair: "#d9e8ef", suit: "#355c78", accent: "#9ed8ef", boots: "#24313b" },
  forest: { skin: "#bd835f", hair: "#4a2f20", suit: "#3e6b3b", accent: "#a4c85a", boots: "#3a2e22" },
  mechanic: { skin: "#c68e69", hair: "#25282b", suit: "#4a5962", accent: "#e49b3f", boots: "#252b31" },
  wanderer: { skin: "#9c694d", hair: "#2b1e1a", suit: "#674a7c", accent: "#c89ed7", boots: "#35273d" },
  radio: { skin: "#d39a72", hair: "#553326", suit: "#253f56", accent: "#efbd52", boots: "#18232d" },
  orbit: { skin: "#a87155", hair: "#30231e", suit: "#d7dde0", accent: "#e06755", boots: "#4b555b" },
};

const opaque = (rgb) => [...rgb, 255];
// 90 % of a colour over nothing keeps the colour with alpha round(0.9 × 255).
const translucent = (rgb) => [...rgb, 230];
// 90 % of a colour over an opaque one.
const over = (top, below) => [...top.map((channel, i) => Math.round(channel * 0.9 + below[i] * 0.1)), 255];
const CLEAR = [0, 0, 0, 0];

// Texels every preset paints the same way, from its own colours.
const commonTexels = [
  { at: [0, 0], expect: (c) => opaque(hex(c.hair)) },
  { at: [3, 12], expect: (c) => opaque(hex(c.hair)) },
  { at: [9, 12], expect: (c) => opaque(hex(c.skin)) },
  { at: [20, 11], expect: (c) => opaque(hex(c.skin)) },
  { at: [20, 10], expect: (c) => opaque(hex(c.hair)) },
  { at: [9, 15], expect: (c) => opaque(shade(c.skin, -18)) },
  { at: [10, 11], expect: () => opaque(hex("#f2f6f3")) },
  { at: [11, 11], expect: () => opaque(hex("#27394a")) },
  { at: [14, 11], expect: () => opaque(hex("#27394a")) },
  { at: [15, 11], expect: () => opaque(hex("#f2f6f3")) },
  { at: [13, 14], expect: (c) => opaque(shade(c.skin, -38)) },
  { at: [20, 20], expect: (c) => opaque(shade(c.suit, 10)) },
  { at: [18, 18], expect: (c) => opaque(hex(c.suit)) },
  { at: [24, 31], expect: (c) => opaque(hex(c.accent)) },
  { at: [25, 23], expect: (c) => opaque(shade(c.accent, 24)) },
  { at: [27, 24], expect: (c) => opaque(hex(c.suit).map((v) => v + 10)) },
  { at: [40, 16], expect: (c) => opaque(shade(c.suit, -12)) },
  { at: [33, 50], expect: (c) => opaque(shade(c.suit, -12)) },
  { at: [16, 48], expect: (c) => opaque(hex(c.suit)) },
  { at: [0, 16], expect: (c) => opaque(hex(c.boots)) },
  { at: [5, 29], expect: (c) => opaque(hex(c.boots)) },
  { at: [23, 63], expect: (c) => opaque(hex(c.boots)) },
  { at: [44, 28], expect: (c) => opaque(hex(c.accent)) },
  { at: [39, 61], expect: (c) => opaque(hex(c.accent)) },
  { at: [47, 31], expect: (c) => opaque(hex(c.boots)) },
  { at: [36, 62], expect: (c) => opaque(hex(c.boots)) },
  { at: [20, 36], expect: (c) => translucent(hex(c.accent)) },
  { at: [27, 37], expect: (c) => translucent(hex(c.accent)) },
  { at: [20, 38], expect: () => CLEAR },
  { at: [63, 63], expect: () => CLEAR },
  { at: [0, 32], expect: () => CLEAR },
];

// The top rows of the hat, which orbit and forest paint over.
const headBand = {
  plain: (c) => opaque(shade(c.hair, 18)),
  orbit: (c) => over(hex("#7fc6df"), shade(c.hair, 18)),
  forest: (c) => over(shade(c.suit, -22), shade(c.hair, 18)),
};

// Texels of the step only some presets have; `plain` is what every other preset has there.
const stepEighteenTexels = [
  { at: [42, 9], ...headBand, radio: (c) => over(hex(c.accent), shade(c.hair, 18)) },
  { at: [46, 8], ...headBand, radio: (c) => over(hex(c.accent), shade(c.hair, 18)) },
  { at: [44, 9], ...headBand },
  { at: [44, 36], plain: () => CLEAR, radio: (c) => translucent(hex(c.accent)) },
  { at: [47, 43], plain: () => CLEAR, radio: (c) => translucent(hex(c.accent)) },
  { at: [45, 40], plain: () => CLEAR },
  { at: [40, 8], ...headBand },
  {
    at: [47, 10],
    plain: (c) => opaque(shade(c.hair, 18)),
    orbit: (c) => over(hex("#7fc6df"), shade(c.hair, 18)),
  },
  { at: [43, 12], plain: () => CLEAR, orbit: () => translucent(hex("#7fc6df")) },
  { at: [21, 38], plain: () => CLEAR, orbit: (c) => translucent(hex(c.accent)) },
  { at: [26, 42], plain: () => CLEAR, orbit: (c) => translucent(hex(c.accent)) },
  { at: [20, 39], plain: () => CLEAR, forest: (c) => translucent(hex(c.accent)) },
  { at: [21, 44], plain: () => CLEAR, forest: (c) => translucent(hex(c.accent)) },
  { at: [22, 44], plain: () => CLEAR },
];

for (const [id, colours] of Object.entries(PRESETS)) {
  test(`preset ${id}: exact RGBA at chosen texels`, async () => {
    const { page } = opened;
    for (const { at, expect } of commonTexels) {
      assert.deepEqual(await texel(page, ...at, id), expect(colours), `texel ${at}`);
    }
    for (const row of stepEighteenTexels) {
      const expected = (row[id] ?? row.plain)(colours);
      assert.deepEqual(await texel(page, ...row.at, id), expected, `texel ${row.at}`);
    }
  });
}

test("the gallery lists the six presets in order, and a card puts its preset into the editor", async () => {
  const { page } = opened;
  const cards = await page.$$eval("#skin-presets .preset-card", (list) =>
    list.map((card) => ({ text: card.textContent, role: card.getAttribute("role"), pressed: card.getAttribute("aria-pressed") })),
  );
  assert.deepEqual(
    cards.map((card) => card.text),
    ["Полярник", "Лесник", "Механик", "Странник", "Радиоведущий", "Астронавт"],
  );
  assert.ok(cards.every((card) => card.role === "listitem" && card.pressed === "false"));
  // The editor starts on the first preset.
  assert.deepEqual(await texel(page, 20, 36), translucent(hex(PRESETS.polar.accent)));

  await page.click("#skin-presets .preset-card:nth-child(6)");
  assert.deepEqual(await texel(page, 21, 38), translucent(hex(PRESETS.orbit.accent)));
  const pressed = await page.$$eval("#skin-presets .preset-card", (list) => list.map((card) => card.getAttribute("aria-pressed")));
  assert.deepEqual(pressed, ["false", "false", "false", "false", "false", "true"]);
  const state = await workshopState(page);
  assert.equal(state.status, "Заготовка «Астронавт» открыта в редакторе");
  assert.equal(state.undoDisabled, true);
});

test("shading clamps every channel to 0–255 and writes lowercase hex", async () => {
  const { page } = opened;
  const shaded = await page.evaluate(() => {
    const { shadeColor, hexToRgba } = window.quilmoraTestHook.textures;
    return [
      shadeColor("#f0e0d0", 24),
      shadeColor("#0a1420", -18),
      shadeColor("#ABCDEF", 0),
      hexToRgba("#9ed8ef"),
    ];
  });
  assert.deepEqual(shaded, ["#fff8e8", "#00020e", "#abcdef", [158, 216, 239, 255]]);
});

// Draws the character of a texture built in the page and returns which units
// of the figure (at one screen pixel per unit) carry which colour.
async function renderAvatar(page, model) {
  return page.evaluate((armModel) => {
    const { createTexture, fillTexels, drawAvatar } = window.quilmoraTestHook.textures;
    const pixels = createTexture();
    const paint = (x, y, w, h, rgba) => fillTexels(pixels, x, y, w, h, rgba);
    paint(44, 20, 4, 12, [255, 0, 0, 255]); // right arm, base
    paint(36, 52, 4, 12, [0, 0, 255, 255]); // left arm, base
    paint(8, 8, 8, 8, [0, 255, 0, 255]); // head, base
    paint(40, 8, 1, 1, [255, 255, 0, 255]); // head, outer: one texel over the base
    const canvas = document.createElement("canvas");
    canvas.width = 44;
    canvas.height = 88;
    drawAvatar(canvas, pixels, 44, 88, armModel);
    const data = canvas.getContext("2d").getImageData(0, 0, 44, 88).data;
    // Unit (ux, uy) is the 2 × 2 block at (2ux, 2uy); sample its top-left pixel.
    const unit = (ux, uy) => Array.from(data.slice((2 * uy * 44 + 2 * ux) * 4, (2 * uy * 44 + 2 * ux) * 4 + 4));
    const row = (uy) => Array.from({ length: 22 }, (_, ux) => unit(ux, uy));
    return { armRow: row(10), headTopLeft: unit(7, 1), headNext: unit(8, 1) };
  }, model);
}

const armCases = [
  { model: "classic", right: [3, 4, 5, 6], left: [15, 16, 17, 18] },
  { model: "slim", right: [4, 5, 6], left: [15, 16, 17] },
];

for (const { model, right, left } of armCases) {
  test(`character view, ${model} arms: ${right.length} texels wide, outer layer over the base`, async () => {
    const { armRow, headTopLeft, headNext } = await renderAvatar(opened.page, model);
    const columns = (rgba) => armRow.flatMap((value, ux) => (value.join() === rgba.join() ? [ux] : []));
    assert.deepEqual(columns([255, 0, 0, 255]), right);
    assert.deepEqual(columns([0, 0, 255, 255]), left);
    assert.deepEqual(headTopLeft, [255, 255, 0, 255]);
    assert.deepEqual(headNext, [0, 255, 0, 255]);
  });
}

const RIGHT_LEG = [200, 10, 10, 255];
const RIGHT_ARM = [10, 10, 200, 255];
function oldLayout(x, y) {
  if (x < 16 && y >= 16 && y < 32) return RIGHT_LEG;
  if (x >= 40 && x < 56 && y >= 16 && y < 32) return RIGHT_ARM;
  if (y < 16) return [x * 4, y * 16, 7, 255];
  return [0, 0, 0, 0];
}

test("a 64×32 PNG fills the left leg and left arm from the right ones", async () => {
  const { page } = opened;
  const url = `data:image/png;base64,${makePng(64, 32, oldLayout).toString("base64")}`;
  const loaded = await page.evaluate(async (dataUrl) => {
    const pixels = await window.quilmoraTestHook.textures.loadSkinImage(dataUrl);
    const at = (x, y) => Array.from(pixels.slice((y * 64 + x) * 4, (y * 64 + x) * 4 + 4));
    return { leftLeg: [at(16, 48), at(31, 63)], leftArm: [at(32, 48), at(47, 63)], head: at(9, 3), below: at(0, 40) };
  }, url);
  assert.deepEqual(loaded.leftLeg, [RIGHT_LEG, RIGHT_LEG]);
  assert.deepEqual(loaded.leftArm, [RIGHT_ARM, RIGHT_ARM]);
  assert.deepEqual(loaded.head, [36, 48, 7, 255]);
  assert.deepEqual(loaded.below, [0, 0, 0, 0]);
});

const refusedImages = [
  { what: "64×48", url: () => `data:image/png;base64,${makePng(64, 48).toString("base64")}`, text: "Нужен PNG размером 64×64 или 64×32" },
  { what: "128×128", url: () => `data:image/png;base64,${makePng(128, 128).toString("base64")}`, text: "Нужен PNG размером 64×64 или 64×32" },
  { what: "32×64", url: () => `data:image/png;base64,${makePng(32, 64).toString("base64")}`, text: "Нужен PNG размером 64×64 или 64×32" },
  // Refused from its header alone: decoding it would need 3.6 GB.
  { what: "a header claiming 30000×30000", url: () => `data:image/png;base64,${makePngHeader(30000, 30000).toString("base64")}`, text: "Нужен PNG размером 64×64 или 64×32" },
  // A right-sized header with no pixels still fails as unreadable.
  { what: "a 64×64 header without pixels", url: () => `data:image/png;base64,${makePngHeader(64, 64).toString("base64")}`, text: "Не удалось прочитать PNG" },
  { what: "not a PNG", url: () => `data:image/png;base64,${Buffer.from("not a picture").toString("base64")}`, text: "Не удалось прочитать PNG" },
  { what: "broken Base64", url: () => "data:image/png;base64,%%%", text: "Не удалось прочитать PNG" },
  { what: "another data type", url: () => "data:text/html;base64,PGI+", text: "Не удалось прочитать PNG" },
];

for (const { what, url, text } of refusedImages) {
  test(`loading ${what} is refused and leaves the editor as it was`, async () => {
    const { page, bridge } = opened;
    const before = await editorTexture(page);
    const message = await page.evaluate(async (dataUrl) => {
      try {
        await window.quilmoraTestHook.textures.loadSkinImage(dataUrl);
        return "loaded";
      } catch (error) {
        return error.message;
      }
    }, url());
    assert.equal(message, text);
    assert.deepEqual(await editorTexture(page), before);
    assert.deepEqual(await bridge.policyViolations(), []);
  });
}

test("texture view: sharp texels, the grid lines and the keyboard cursor's outline", async () => {
  const pixelsAt = await opened.page.evaluate(() => {
    const { createTexture, fillTexels, drawAtlas } = window.quilmoraTestHook.textures;
    const pixels = createTexture();
    fillTexels(pixels, 1, 0, 1, 1, [255, 0, 0, 255]);
    const canvas = document.createElement("canvas");
    canvas.width = 512;
    canvas.height = 512;
    // The cursor is given, not taken from the editor.
    const cursor = { x: 8, y: 8 };
    const read = (x, y) => Array.from(canvas.getContext("2d").getImageData(x, y, 1, 1).data);
    drawAtlas(canvas, pixels, 512, 512, false);
    const plain = { inside: read(9, 1), edge: read(15, 7), next: read(16, 7), gridSpot: read(24, 3) };
    drawAtlas(canvas, pixels, 512, 512, true, cursor);
    const grid = {
      vertical: read(24, 3),
      horizontal: read(3, 24),
      between: read(28, 28),
      cursorLeft: read(65, 68),
      cursorInside: read(68, 68),
      cursorTop: read(68, 65),
      lastLine: read(504, 3),
    };
    return { plain, grid };
  });
  const RED = [255, 0, 0, 255];
  assert.deepEqual(pixelsAt.plain, { inside: RED, edge: RED, next: [0, 0, 0, 0], gridSpot: [0, 0, 0, 0] });
  const { grid } = pixelsAt;
  // Translucent strokes come back from a canvas with premultiplication rounding.
  const near = (actual, expected, what) =>
    assert.ok(actual.every((value, i) => Math.abs(value - expected[i]) <= 2), `${what}: ${actual} is not ${expected}`);
  near(grid.vertical, [20, 25, 20, 41], "vertical grid line");
  near(grid.horizontal, [20, 25, 20, 41], "horizontal grid line");
  near(grid.lastLine, [20, 25, 20, 41], "last grid line inside the canvas");
  assert.deepEqual(grid.between, [0, 0, 0, 0]);
  near(grid.cursorLeft, [239, 189, 82, 242], "cursor's left edge");
  near(grid.cursorTop, [239, 189, 82, 242], "cursor's top edge");
  assert.deepEqual(grid.cursorInside, [0, 0, 0, 0]);
});
