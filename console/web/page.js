// The page around the game: a terminal of 60 columns by 21 lines
// (xterm.js), its font fitted to the window, and the host that the game's
// console (console_web.cpp) asks for output, keys, waits and whether the
// page is shown. Loaded after xterm.js and before the game (polejump.js),
// which finds the host as Module.polejumpHost.
"use strict";

(function () {
  const columns = 60;
  const lines = 21;
  // As many key codes as a terminal's input queue holds; more are dropped.
  const keyLimit = 4096;
  // What a tap or a click is to the game: a key, a space.
  const tapCode = 32;

  const terminal = new Terminal({
    cols: columns,
    rows: lines,
    scrollback: 0,
    // A line feed returns the carriage too, as a POSIX terminal's output
    // processing makes it do: the game's screen model counts on it.
    convertEol: true,
    cursorBlink: false,
    disableStdin: false,
    fontFamily: "ui-monospace, Menlo, Consolas, 'DejaVu Sans Mono', 'Liberation Mono', monospace",
    fontSize: 16,
    lineHeight: 1,
    theme: { background: "#000000", foreground: "#d0d0d0" },
  });
  const place = document.getElementById("terminal");
  terminal.open(place);

  // ------------------------------------------------------------ the font

  // The largest font, in half pixels, at which the whole terminal fits the
  // window, found by measuring the terminal as drawn: cell sizes differ
  // from font to font, and they do not grow in proportion to the font. A
  // cell's height is a whole number of pixels that can jump by two between
  // neighbouring sizes, so a size guessed from the last one's proportions
  // can overshoot, the next guess fall short, and so on for ever. So every
  // size tried is measured once and remembered: what a font measures does
  // not depend on the window, so the sizes known to fit and to overflow
  // bound the search for any window, the next size tried lies strictly
  // between the two, and the search ends when no half pixel is left
  // between them: a few sizes for each window size, then nothing until the
  // window changes. A window whose size follows the font (a scroll bar that
  // comes and goes, a browser's smallest window) cannot make it go round
  // for ever either, as nothing learnt is forgotten when it changes. Only a
  // new zoom (another device pixel ratio) or a newly loaded font measures
  // afresh.
  const fit = { width: 0, height: 0, ratio: window.devicePixelRatio, measured: new Map(), pending: false };
  function windowSize() {
    const view = window.visualViewport;
    return view ? { width: view.width, height: view.height } : { width: window.innerWidth, height: window.innerHeight };
  }
  function fitFont() {
    const screen = place.querySelector(".xterm-screen");
    if (!screen) return;
    const box = screen.getBoundingClientRect();
    const view = windowSize();
    if (box.width <= 0 || box.height <= 0 || view.width <= 0 || view.height <= 0) return;
    fit.width = view.width;
    fit.height = view.height;
    if (window.devicePixelRatio !== fit.ratio) {
      fit.ratio = window.devicePixelRatio;
      fit.measured.clear();
    }
    const now = terminal.options.fontSize;
    fit.measured.set(now, { width: box.width, height: box.height });
    let fits = 0;
    let overflows = Infinity;
    for (const [size, drawn] of fit.measured) {
      if (drawn.width <= view.width && drawn.height <= view.height) fits = Math.max(fits, size);
      else overflows = Math.min(overflows, size);
    }
    // The size that would fit were cells in proportion to the font, a
    // little under: widths round up as the font grows.
    const scale = Math.min(view.width / box.width, view.height / box.height);
    let next = Math.floor(now * scale * 0.98 * 2) / 2;
    const lowest = Math.max(4, fits + 0.5);
    const highest = overflows - 0.5;
    if (lowest > highest) {
      // Settled, or the smallest font overflows: the best size is known.
      next = Math.max(4, fits);
    } else if (next > highest) {
      // Ruled out already: halve the gap, or step down from what overflowed.
      next = fits > 0 ? Math.floor(lowest + highest) / 2 : highest;
    } else if (next < lowest) {
      // The proportions put the fit within a few per cent of a size that
      // fits: the next half pixel up settles it sooner than halving.
      next = lowest;
    }
    if (next !== now) {
      terminal.options.fontSize = next;
      // Measure again once the new font is laid out.
      fitSoon();
    }
  }
  function fitSoon() {
    if (fit.pending) return;
    fit.pending = true;
    requestAnimationFrame(() => {
      fit.pending = false;
      fitFont();
    });
  }
  // A newly loaded font: what the fallback font measured no longer holds.
  function refit() {
    fit.measured.clear();
    fitSoon();
  }
  function resized() {
    const view = windowSize();
    if (view.width !== fit.width || view.height !== fit.height) fitSoon();
  }
  window.addEventListener("resize", resized);
  if (window.visualViewport) window.visualViewport.addEventListener("resize", resized);
  if (document.fonts && document.fonts.ready) document.fonts.ready.then(refit);
  fitFont();

  // ------------------------------------------------------------ waking the game

  // The game's one wait at a time: resolved by its timer, a key (when it
  // wants one), the page hidden or shown, or output drawn while a flush was
  // held back.
  let waiter = null;
  function wake(why) {
    if (waiter === null) return;
    if (why === "key" && !waiter.wantKey) return;
    const done = waiter.done;
    waiter = null;
    done();
  }

  // ------------------------------------------------------------ output

  // Writes not yet drawn. A write counts as drawn once xterm.js has taken
  // it in and the next animation frame, in which xterm.js renders, has run.
  let writesInFlight = 0;
  let wakeWhenDrawn = false;
  const encoder = new TextEncoder();
  function write(bytes) {
    writesInFlight += 1;
    terminal.write(bytes, () => {
      requestAnimationFrame(() => {
        writesInFlight -= 1;
        if (writesInFlight === 0 && wakeWhenDrawn) {
          wakeWhenDrawn = false;
          wake("drawn");
        }
      });
    });
  }
  function drawing() {
    if (writesInFlight === 0) return false;
    wakeWhenDrawn = true;
    return true;
  }

  // ------------------------------------------------------------ keys

  const keys = [];
  function pushCodes(codes) {
    for (const code of codes) {
      if (keys.length >= keyLimit) break;
      keys.push(code);
    }
    wake("key");
  }
  // What a terminal sends for the keys typed: xterm.js's codes, in UTF-8.
  terminal.onData((data) => pushCodes(encoder.encode(data)));

  // The browser keeps its own shortcuts: reload, closing and opening tabs
  // and windows, full screen, zoom, the developer tools, and anything with
  // the Command key. Everything else is the terminal's.
  const browserKeys = new Set(["F5", "F11", "F12"]);
  const browserCtrlKeys = new Set(["r", "w", "t", "n", "l", "Tab", "PageUp", "PageDown",
    "+", "=", "-", "0"]);
  terminal.attachCustomKeyEventHandler((event) => {
    if (event.metaKey || browserKeys.has(event.key)) return false;
    if (event.ctrlKey && (event.shiftKey || browserCtrlKeys.has(event.key))) return false;
    return true;
  });
  // Keys that would scroll or navigate the page do neither. In the
  // terminal they are the terminal's: it turns them into codes, and its
  // keydown must keep its default, or the keypress that brings a space to
  // it never comes. Anywhere else (the focus lost to the page itself) they
  // do nothing, and the terminal takes the focus back for the next key.
  const pageKeys = new Set([" ", "ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight", "Backspace",
    "PageUp", "PageDown", "Home", "End"]);
  window.addEventListener("keydown", (event) => {
    if (event.target === terminal.textarea) return;
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    if (pageKeys.has(event.key)) event.preventDefault();
    terminal.focus();
  });

  // The terminal has the keyboard but never brings up a phone's on-screen
  // keyboard: there is nothing to type but keys.
  if (terminal.textarea) terminal.textarea.setAttribute("inputmode", "none");

  // A tap or a click anywhere is a key. The terminal takes the focus
  // without the default action, which would scroll it into view, select
  // text or open a keyboard.
  window.addEventListener("pointerdown", (event) => {
    if (event.button !== 0) return;
    event.preventDefault();
    terminal.focus();
    pushCodes([tapCode]);
  }, { passive: false });
  // A touch that moves does not scroll or zoom the page.
  window.addEventListener("touchmove", (event) => event.preventDefault(), { passive: false });
  window.addEventListener("contextmenu", (event) => event.preventDefault());

  // ------------------------------------------------------------ shown and hidden

  let shownWaiters = [];
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden) {
      const waiting = shownWaiters;
      shownWaiters = [];
      for (const resolve of waiting) resolve();
      terminal.focus();
      resized();
    }
    wake("visibility");
  });

  // ------------------------------------------------------------ the host

  window.Module = {
    polejumpHost: {
      write,
      drawing,
      keyWaiting: () => keys.length > 0,
      takeKey: () => (keys.length > 0 ? keys.shift() : -1),
      hidden: () => document.hidden,
      waitShown: () => new Promise((resolve) => {
        if (!document.hidden) resolve();
        else shownWaiters.push(resolve);
      }),
      wait: (limitMillis, wantKey) => new Promise((resolve) => {
        let timer = null;
        const done = () => {
          if (timer !== null) clearTimeout(timer);
          resolve();
        };
        waiter = { wantKey, done };
        if (limitMillis >= 0) timer = setTimeout(() => { waiter = null; done(); }, limitMillis);
      }),
    },
    // What the game writes to standard error (nothing while it plays)
    // goes to the browser's console.
    printErr: (text) => console.error(text),
    print: (text) => console.log(text),
  };

  terminal.focus();
})();
