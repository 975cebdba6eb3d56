// The page as an app, for a page served over HTTP(S) to a secure context
// (HTTPS, or this computer): its manifest, which lets a browser put it on a
// home screen, and its service worker (service-worker.js), which keeps the
// page's files for playing offline and takes each new release. Opened from
// disk (file://), neither is there and nothing is tried: a browser fetches
// no manifest from disk (Chromium reports the refusal as an error) and runs
// no service worker there. The page plays the same either way.
"use strict";

(function () {
  if (!window.isSecureContext) return;
  if (location.protocol !== "https:" && location.protocol !== "http:") return;

  const manifest = document.createElement("link");
  manifest.rel = "manifest";
  manifest.href = "polejump.webmanifest";
  document.head.appendChild(manifest);

  if (!("serviceWorker" in navigator)) return;
  function register() {
    // updateViaCache "none": the browser asks the server for the worker
    // past its HTTP cache every time, whatever Cache-Control says.
    navigator.serviceWorker.register("service-worker.js", { updateViaCache: "none" }).then(
      (registration) => {
        // A fresh registration installs by itself; one from an earlier
        // visit looks for a new release now. With no network it finds
        // none, which is no error: the kept release plays.
        if (registration.active) registration.update().catch(() => {});
      },
      (error) => console.warn(`polejump: the page will not be kept for playing offline: ${error}`),
    );
  }
  if (document.readyState === "complete") register();
  else window.addEventListener("load", register, { once: true });
})();
