// The page's service worker: it keeps one release of the page's files, so
// that a player who has opened the page once plays with no network, and
// takes each new release whole.
//
// The build (console/web/build.mjs) puts a line before this code that
// defines `release`: the release's id, and the SHA-256 of each of its files
// by their paths in the page's folder. Any change to the page is a new id,
// hence a new worker: the browser compares the worker's bytes with the
// server's at every visit (the page registers it with updateViaCache
// "none", and asks for the check itself), so it sees a new release on the
// visit after it is put on the server.
//
// - Installing, the worker fetches every file of its release past the
//   browser's HTTP cache (which a host's Cache-Control: max-age would
//   otherwise answer with the last release's files), checks each against
//   its digest, and keeps them in a cache named by the release. A file
//   that does not match (a server caught halfway through an upload, or a
//   proxy's stale copy) fails the install: the worker is dropped, the old
//   release plays on, and the next visit tries again. A release is never
//   kept in part, nor mixed with another.
// - Installed, it takes over at once. The page open at that moment is
//   already whole; the next load is the new release's.
// - Activating, it deletes the caches of older releases, but for the one
//   just before its own: a page of that release may still be loading its
//   files (they are in the page's addresses, page.js?r=<id>), and goes on
//   taking them from it. That one is deleted in turn at the next release.
// - Answering, it gives each file from the cache of the release named in
//   the address, or its own for an address that names none (the page
//   itself, its manifest and icons), and the network only for what it
//   does not keep.
"use strict";

const prefix = "polejump-";
const ours = prefix + release.id;
const scope = new URL(self.registration.scope);

// The address of a file of the page, by its path in the page's folder.
const address = (path) => new URL(path, scope).href;

async function sha256(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

async function keep() {
  const cache = await caches.open(ours);
  for (const [path, digest] of Object.entries(release.files)) {
    const response = await fetch(address(path), { cache: "reload", credentials: "same-origin" });
    if (!response.ok) throw new Error(`${path}: HTTP ${response.status}`);
    const bytes = await response.arrayBuffer();
    const found = await sha256(bytes);
    if (found !== digest) throw new Error(`${path} is not this release's (SHA-256 ${found})`);
    const type = response.headers.get("Content-Type");
    await cache.put(address(path), new Response(bytes, { headers: type ? { "Content-Type": type } : {} }));
  }
}

self.addEventListener("install", (event) => {
  event.waitUntil((async () => {
    try {
      await keep();
    } catch (error) {
      await caches.delete(ours);
      throw error;
    }
    await self.skipWaiting();
  })());
});

self.addEventListener("activate", (event) => {
  event.waitUntil((async () => {
    // The caches in the order they were made: the last one but ours is the
    // release this worker follows.
    const older = (await caches.keys()).filter((name) => name.startsWith(prefix) && name !== ours);
    const previous = older.at(-1);
    await Promise.all(older.filter((name) => name !== previous).map((name) => caches.delete(name)));
  })());
});

self.addEventListener("fetch", (event) => {
  const request = event.request;
  if (request.method !== "GET") return;
  const url = new URL(request.url);
  if (url.origin !== scope.origin || !url.pathname.startsWith(scope.pathname)) return;
  let path = url.pathname.slice(scope.pathname.length);
  if (path === "") path = "index.html";
  if (!Object.hasOwn(release.files, path)) return;
  const tag = url.searchParams.get("r");
  const cacheName = tag && /^[0-9a-f]+$/.test(tag) ? prefix + tag : ours;
  event.respondWith((async () => {
    const kept = await caches.match(address(path), { cacheName });
    return kept ?? fetch(request);
  })());
});
