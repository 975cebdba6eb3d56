// Takes the screenshots of the page that doc/web.md shows, in mid-jump:
// doc/web-desktop.png (a 1280x800 window) and doc/web-phone.png (a phone of
// 360x640 CSS pixels, at twice the density).
//
//   POLEJUMP_WEB_DIR=build-web/web node tests/web/screenshots.mjs [OUTDIR]
import { resolve } from "node:path";

import { Browser } from "./chromium.mjs";
import { GamePage, figureInTheAir, isPlay, isTitle, serve, showsShout } from "./game_page.mjs";

const outDir = resolve(process.argv[2] ?? "doc");
const server = await serve();
const browser = await Browser.launch({ extraArgs: ["--hide-scrollbars"] });

// A pole on the screen ahead of the figure, in the row above the ground.
const poleAhead = (s) => s[18].slice(6).includes("$");

try {
  for (const [name, device] of [
    ["web-desktop.png", { width: 1280, height: 800 }],
    ["web-phone.png", { width: 360, height: 640, mobile: true, touch: true, scale: 2 }],
  ]) {
    const page = await GamePage.open(browser, server.url, device);
    await page.waitScreen(isTitle, "the title");
    await page.tap({ touch: Boolean(device.touch) });
    await page.waitScreen((s) => isPlay(s) && poleAhead(s), "a pole on its way");
    await page.tap({ touch: Boolean(device.touch) });
    await page.waitScreen((s) => isPlay(s) && figureInTheAir(s) && showsShout(s), "a jump");
    await page.tab.screenshot(resolve(outDir, name));
    console.log(`${name}: ${device.width}x${device.height}`);
    await page.close();
  }
} finally {
  await browser.close();
  await server.close();
}
