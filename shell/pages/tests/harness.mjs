// Shared set-up of the browser tests: a static server for the embedded files on
// loopback, Debian's Chromium driven by playwright-core, and a page whose bridge
// transport is answered by the test.
import { chromium } from 'playwright-core';
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';

const here = import.meta.dirname;
export const PAGES_DIR = path.resolve(here, '..');
export const SCRIPTS_DIR = path.resolve(here, '../../webview/scripts');
export const APP_ORIGIN = 'http://127.0.0.1:5051';

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
];

const MIME = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8' };

// Serves the files the page store embeds, under the same keys, plus `extra`
// in-memory documents ({"/fixture.html": "<html>…"}).
export async function startServer(extra = {}) {
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://localhost');
    let file = null;
    if (/^\/[A-Za-z0-9_-]+\.html$/.test(url.pathname)) file = path.join(PAGES_DIR, url.pathname);
    const script = /^\/scripts\/([A-Za-z0-9_-]+\.js)$/.exec(url.pathname);
    if (script) file = path.join(SCRIPTS_DIR, script[1]);
    try {
      let body;
      if (Object.hasOwn(extra, url.pathname)) body = extra[url.pathname];
      else if (file) body = await fs.readFile(file);
      else throw new Error('not found');
      res.writeHead(200, { 'content-type': MIME[path.extname(url.pathname)] ?? 'application/octet-stream',
        'cache-control': 'no-store' });
      res.end(body);
    } catch {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('absent');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// Debian's Chromium, never a browser download. playwright's launch gives it a fresh
// temporary profile and removes it on close.
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.MOLAVESTRA_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

export const ok = (value) => ({ ok: true, value: value === undefined ? undefined : JSON.stringify(value) });
export const fail = (error) => ({ ok: false, error });

export function deferred() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}

const bridgeSource = fs.readFile(path.join(SCRIPTS_DIR, 'bridge.js'), 'utf8');
const linksSource = fs.readFile(path.join(SCRIPTS_DIR, 'links.js'), 'utf8');

// Opens a fresh context and page.
//   bridge: inject bridge.js and links.js as the shell does;
//   answer(message): the transport's reply for each message the page posts
//     (may return a Promise; a throw rejects the transport's own Promise);
//   fakeClock: install the browser clock's fake timers before any page script;
//   app: how requests to the local application are met: 'serve' answers with a
//     small page, 'no-content' with 204, which leaves the current page in place
//     (a request held open would do the same, but the driver cannot reach a
//     page whose navigation is pending).
// Every message sent is kept in `t.sent`, every request to the application in
// `t.appRequests`. Tests of one file share a page where they can (a new page
// costs a renderer process): `t.use({answer, app})` starts a new case on it.
// The browser context keeps the bridge and clock set-up across navigations.
export async function openPage(browser, { bridge = true, answer = () => ok(null), fakeClock = false, app = 'serve' } = {}) {
  const context = await browser.newContext({ viewport: { width: 960, height: 720 } });
  const page = await context.newPage();
  const sent = [];
  const appRequests = [];
  const t = { context, page, sent, appRequests, answer, app };

  // Nothing real answers on the application's port in these tests.
  await context.route(`${APP_ORIGIN}/**`, (route) => {
    // the browser's own icon request is not the page's doing
    if (new URL(route.request().url()).pathname === '/favicon.ico') return route.fulfill({ status: 404 });
    appRequests.push(route.request().url());
    if (t.app === 'no-content') return route.fulfill({ status: 204 });
    return route.fulfill({ status: 200, contentType: 'text/html',
      body: '<!doctype html><title>Application</title><p>Application du cabinet</p>' });
  });

  // Paused: the page's timers move only when a test moves the clock.
  if (fakeClock) {
    await page.clock.install({ time: new Date('2026-03-02T08:00:00Z') });
    await page.clock.pauseAt(new Date('2026-03-02T08:00:01Z'));
  }

  if (bridge) {
    await page.exposeFunction('__mvPost', async (message) => {
      sent.push(message);
      return t.answer(message);
    });
    await page.addInitScript(() => {
      window.__mvSettled = 0;
      window.__molavestraTransport = {
        post: (message) => window.__mvPost(message).finally(() => { window.__mvSettled += 1; }),
      };
    });
    await page.addInitScript({ content: await bridgeSource });
    await page.addInitScript({ content: await linksSource });
  }

  return Object.assign(t, {
    reset() {
      sent.length = 0;
      appRequests.length = 0;
    },
    use({ answer: nextAnswer = () => ok(null), app: nextApp = 'serve' } = {}) {
      t.reset();
      t.answer = nextAnswer;
      t.app = nextApp;
    },
    // Waits until the page has received `count` transport replies and run what
    // follows them.
    async settled(count) {
      // Polled from here: the page's own timers may be fake.
      while (!(await page.evaluate((n) => window.__mvSettled >= n, count))) {
        await new Promise((resolve) => setTimeout(resolve, 10));
      }
    },
    async close() {
      await context.close();
    },
  });
}

export async function screenshot(page, name) {
  const dir = process.env.MOLAVESTRA_SCREENSHOT_DIR;
  if (!dir) return;
  await fs.mkdir(dir, { recursive: true });
  await page.screenshot({ path: path.join(dir, `${name}.png`), fullPage: true, animations: 'disabled' });
}
