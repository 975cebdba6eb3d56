// Takes the screenshots of the page that doc/web.md shows, in mid-jump:
// doc/web-desktop.png (a 1280x800 window), doc/web-phone.png (a phone of
// 360x640 CSS pixels, at twice the density) and doc/web-installed.png (the
// page as the app installed from its manifest shows it on a phone held
// sideways, 640x360: opened at the manifest's start URL, the whole
// viewport the page's, as full screen gives it, with no browser bar and no
// status bar; the page has no style of its own for a display mode, which
// headless Chromium could not emulate in any case).
//
//   POLEJUMP_WEB_DIR=build-web/web node tests/web/screenshots.mjs [OUTDIR]
import { resolve } from "node:path";

import { waitFor } from "./browser.mjs";
import { Browser } from "./chromium.mjs";
import { GamePage, figureInTheAir, isPlay, isTitle, serve, showsShout } from "./game_page.mjs";

const outDir = resolve(process.argv[2] ?? "doc");
const server = await serve();
const browser = await Browser.launch({ extraArgs: ["--hide-scrollbars"] });

// A pole on the screen ahead of the figure, in the row above the ground.
const poleAhead = (s) => s[18].slice(6).includes("$");

try {
  const manifest = JSON.parse(await (await fetch(`${server.url}polejump.webmanifest`)).text());
  for (const [name, device, app] of [
    ["web-desktop.png", { width: 1280, height: 800 }, false],
    ["web-phone.png", { width: 360, height: 640, mobile: true, touch: true, scale: 2 }, false],
    ["web-installed.png", { width: 640, height: 360, mobile: true, touch: true, scale: 2 }, true],
  ]) {
    const page = await GamePage.open(browser, app ? new URL(manifest.start_url, server.url).href : server.url,
      device);
    await page.waitScreen(isTitle, "the title");
    await page.tap({ touch: Boolean(device.touch) });
    await page.waitScreen((s) => isPlay(s) && poleAhead(s), "a pole on its way");
    await page.tap({ touch: Boolean(device.touch) });
    await page.waitScreen((s) => isPlay(s) && figureInTheAir(s) && showsShout(s), "a jump");
    // The font fitted to the window: the whole terminal in view.
    await waitFor(() => page.tab.evaluate(`(() => {
      const box = document.querySelector(".xterm-screen").getBoundingClientRect();
      return box.right <= innerWidth + 0.5 && box.bottom <= innerHeight + 0.5;
    })()`), "the terminal to fit the window");
    await page.tab.screenshot(resolve(outDir, name));
    console.log(`${name}: ${device.width}x${device.height}`);
    await page.close();
  }
} finally {
  await browser.close();
  await server.close();
}
