// Cost of one landscape frame of the page in Debian's Chromium, against a
// baseline measured in the same run: one full-window gradient fill, the least a
// frame can do. Run by hand from the repository root:
//
//   node bench/landscape_frame_bench.mjs [frames]
//
// Prints the median and 95th percentile per frame for day and night at two
// window sizes, and the ratio to the baseline. A frame budget at 60 Hz is 16.7 ms.
import { launchBrowser, openPage } from "../tests/ui/support/page.mjs";

const frames = Number(process.argv[2] ?? 400);
const sizes = [
  { width: 1180, height: 760, deviceScaleFactor: 1 },
  { width: 1180, height: 760, deviceScaleFactor: 2 },
];

function summary(samples) {
  const sorted = [...samples].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { median: at(0.5), p95: at(0.95) };
}

const browser = await launchBrowser();
try {
  for (const size of sizes) {
    const { page, close } = await openPage(browser, {
      withoutBridge: true,
      frames: false,
      viewport: { width: size.width, height: size.height },
      deviceScaleFactor: size.deviceScaleFactor,
      clock: false,
    });
    const result = await page.evaluate((count) => {
      const canvas = document.getElementById("scene");
      const context = canvas.getContext("2d");
      // Reading one pixel forces the drawing to finish inside the timed span.
      const flush = () => context.getImageData(0, 0, 1, 1);
      const time = (draw) => {
        const samples = [];
        for (let i = 0; i < count; i += 1) {
          const start = performance.now();
          draw(i / 60);
          flush();
          samples.push(performance.now() - start);
        }
        return samples;
      };
      const baseline = time(() => {
        context.setTransform(window.devicePixelRatio, 0, 0, window.devicePixelRatio, 0, 0);
        const sky = context.createLinearGradient(0, 0, 0, window.innerHeight);
        sky.addColorStop(0, "#4a90d9");
        sky.addColorStop(1, "#28548a");
        context.fillStyle = sky;
        context.fillRect(0, 0, window.innerWidth, window.innerHeight);
      });
      const { drawScene } = window.quilmoraTestHook;
      const day = time((t) => drawScene(t));
      document.getElementById("theme-toggle").click();
      const night = time((t) => drawScene(t));
      return { baseline, day, night };
    }, frames);
    const base = summary(result.baseline);
    console.log(`${size.width}×${size.height} @${size.deviceScaleFactor}x, ${frames} frames`);
    for (const name of ["baseline", "day", "night"]) {
      const s = summary(result[name]);
      const ratio = (s.median / base.median).toFixed(1);
      console.log(`  ${name.padEnd(8)} median ${s.median.toFixed(3)} ms  p95 ${s.p95.toFixed(3)} ms  ×${ratio}`);
    }
    await close();
  }
} finally {
  await browser.close();
}
