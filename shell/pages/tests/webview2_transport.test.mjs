// The bridge over WebView2's message channel (webview2_transport.js under bridge.js),
// against a stand-in for window.chrome.webview that answers as the Windows shell does:
// later, in any order, and sometimes with messages that are not answers.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs/promises';
import path from 'node:path';
import { startServer, launchBrowser, SCRIPTS_DIR } from './harness.mjs';

let server, browser, context, page;
const posted = [];

before(async () => {
  [server, browser] = await Promise.all([
    startServer({ '/fixture.html': '<!doctype html><meta charset="utf-8"><title>pont</title><p>pont</p>' }),
    launchBrowser(),
  ]);
  context = await browser.newContext();
  page = await context.newPage();
  await page.exposeFunction('__mvNativeReceived', (message) => { posted.push(message); });
  // What WebView2 offers the page: postMessage out, "message" events in. The test
  // plays the shell through window.__mvShellPost (PostWebMessageAsJson).
  await page.addInitScript(() => {
    const channel = new EventTarget();
    channel.postMessage = (message) => { window.__mvNativeReceived(JSON.parse(JSON.stringify(message))); };
    window.chrome = { webview: channel };
    window.__mvShellPost = (data) => {
      const event = new Event('message');
      event.data = data;
      channel.dispatchEvent(event);
    };
  });
  for (const name of ['webview2_transport.js', 'bridge.js']) {
    await page.addInitScript({ content: await fs.readFile(path.join(SCRIPTS_DIR, name), 'utf8') });
  }
  await page.goto(`${server.origin}/fixture.html`);
});
after(async () => { await context?.close(); await browser?.close(); await server?.close(); });

async function waitPosted(count) {
  while (posted.length < count) await new Promise((resolve) => setTimeout(resolve, 10));
}

test('each answer settles the call with its id, whatever the order, and strays are ignored', async () => {
  await page.evaluate(() => {
    const settle = (p) => p.then((value) => ({ value }), (error) => ({ error }));
    window.__results = Promise.all([
      settle(window.molavestra.invoke('etat_serveur')),
      settle(window.molavestra.invoke('redemarrer_serveur', { vite: true })),
      settle(window.molavestra.open('mailto:cabinet@example.test')),
    ]);
  });
  await waitPosted(3);
  assert.deepEqual(posted.map((p) => p.message), [
    { kind: 'invoke', name: 'etat_serveur', args: {} },
    { kind: 'invoke', name: 'redemarrer_serveur', args: { vite: true } },
    { kind: 'open', url: 'mailto:cabinet@example.test' },
  ]);
  const ids = posted.map((p) => p.id);
  assert.equal(new Set(ids).size, 3, 'one id per message');

  await page.evaluate(([a, b, c]) => {
    window.__mvShellPost('not an answer');
    window.__mvShellPost({ id: 999, answer: { ok: true, value: '"stray"' } });
    window.__mvShellPost({ id: c, answer: { ok: true, value: 'null' } });
    window.__mvShellPost({ id: b, answer: { ok: false, error: 'Le serveur ne repond pas.' } });
    window.__mvShellPost({ id: a, answer: { ok: true, value: '{"frankenphp_actif":true}' } });
    window.__mvShellPost({ id: a, answer: { ok: true, value: '"second answer to the same id"' } });
  }, ids);
  assert.deepEqual(await page.evaluate(() => window.__results), [
    { value: { frankenphp_actif: true } },
    { error: 'Le serveur ne repond pas.' },
    { value: undefined },  // open() settles with nothing
  ]);
});

test('the transport cannot be replaced by the page', async () => {
  const replaced = await page.evaluate(() => {
    try { window.__molavestraTransport = { post: () => 'hijacked' }; } catch { /* strict mode */ }
    return window.__molavestraTransport.post.toString().includes('hijacked');
  });
  assert.equal(replaced, false);
});
