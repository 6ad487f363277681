// Helpers shared by the skin workshop tests: PNG files built byte by byte (so a
// test controls their exact size and pixels), texel reads from the page, and
// pointer positions on the editor.
import zlib from "node:zlib";
import { openPage, healthyAnswers, settle } from "./page.mjs";

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buffer) {
  let crc = 0xffffffff;
  for (const byte of buffer) crc = CRC_TABLE[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

const SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

// An RGBA PNG whose texel colours come from pixel(x, y) → [r, g, b, a].
// `padTo` adds a private ancillary chunk so the file has exactly that size.
export function makePng(width, height, pixel = () => [0, 0, 0, 0], padTo = 0) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 6;
  const raw = Buffer.alloc(height * (1 + width * 4));
  for (let y = 0; y < height; y += 1) {
    const row = y * (1 + width * 4);
    for (let x = 0; x < width; x += 1) Buffer.from(pixel(x, y)).copy(raw, row + 1 + x * 4);
  }
  const head = Buffer.concat([SIGNATURE, chunk("IHDR", header)]);
  const tail = Buffer.concat([chunk("IDAT", zlib.deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
  if (!padTo) return Buffer.concat([head, tail]);
  const padding = padTo - head.length - tail.length - 12;
  if (padding < 0) throw new Error(`a ${width}×${height} PNG does not fit in ${padTo} bytes`);
  return Buffer.concat([head, chunk("quIl", Buffer.alloc(padding, 0x2a)), tail]);
}

// A PNG that is only a header: it claims width × height and holds no pixels.
export function makePngHeader(width, height) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;
  header[9] = 6;
  return Buffer.concat([SIGNATURE, chunk("IHDR", header), chunk("IEND", Buffer.alloc(0))]);
}

export function pngDataUrl(buffer) {
  return `data:image/png;base64,${buffer.toString("base64")}`;
}

export function pngSize(buffer) {
  return { width: buffer.readUInt32BE(16), height: buffer.readUInt32BE(20) };
}

export function hex(colour) {
  return [1, 3, 5].map((at) => parseInt(colour.slice(at, at + 2), 16));
}

export function shade(colour, amount) {
  return hex(colour).map((channel) => Math.min(255, Math.max(0, channel + amount)));
}

export const SKIN_READY = {
  ready: true,
  requiresRelogin: false,
  profileName: "Steve",
  skinModel: "classic",
  skinDataUrl: null,
  hasCustomSkin: false,
};

// Opens the page straight into the workshop with a signed-in player whose
// skin_status answer is `status` (an answer object of the fake bridge).
export async function openWorkshop(browser, { status = { ok: SKIN_READY }, answers = {}, ...options } = {}) {
  const opened = await openPage(browser, {
    frames: false,
    hash: "#skins",
    ...options,
    answers: healthyAnswers({ skin_status: status, ...answers }),
  });
  await settle(opened.page);
  return opened;
}

// RGBA of one texel of the editor's texture (or of a preset's texture).
export function texel(page, x, y, preset = null) {
  return page.evaluate(
    ([tx, ty, id]) => {
      const pixels = window.quilmoraTestHook.texture(id);
      const at = (ty * 64 + tx) * 4;
      return pixels.slice(at, at + 4);
    },
    [x, y, preset],
  );
}

// The editor's whole texture as a plain array of RGBA values.
export function editorTexture(page) {
  return page.evaluate(() => window.quilmoraTestHook.texture());
}

// Puts a blank texture into the editor and empties its undo history.
export function blankTexture(page) {
  return page.evaluate(() => {
    const hook = window.quilmoraTestHook;
    hook.loadTexture(hook.textures.createTexture());
  });
}

export function setColour(page, value) {
  return page.evaluate((v) => {
    document.getElementById("skin-color").value = v;
  }, value);
}

// Client coordinates of the centre of texel (x, y) on the editor, scrolled into view.
export async function texelPoint(page, x, y) {
  const editor = page.locator("#skin-editor");
  await editor.scrollIntoViewIfNeeded();
  const box = await editor.boundingBox();
  return { x: box.x + ((x + 0.5) * box.width) / 64, y: box.y + ((y + 0.5) * box.height) / 64 };
}

export async function clickTexel(page, x, y) {
  const point = await texelPoint(page, x, y);
  await page.mouse.click(point.x, point.y);
}

export function workshopState(page) {
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    return {
      account: text("skin-account"),
      model: text("skin-current-model"),
      status: text("skin-status"),
      statusClass: document.getElementById("skin-status").className,
      applyDisabled: document.getElementById("apply-skin").disabled,
      applyLabel: text("apply-skin"),
      editDisabled: document.getElementById("edit-current-skin").disabled,
      undoDisabled: document.getElementById("skin-undo").disabled,
    };
  });
}
