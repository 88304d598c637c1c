// The splash page: hands the window to the application or to the diagnostic page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, ok, fail, deferred, screenshot, APP_ORIGIN } from './harness.mjs';

const APP_ENTRY = `${APP_ORIGIN}/index.php`;
const STARTING = 'Demarrage de FrankenPHP…';
const CONNECTING = "Connexion a l'application…";
const NOT_STARTED = "Le serveur n'a pas demarre — ouverture du diagnostic…";

// Opens a page that records every text the splash page's status line shows, in
// order, across the page's whole life.
async function openSplash(options) {
  const t = await openPage(browser, options);
  t.statuses = [];
  const use = t.use;
  t.use = (c) => { use(c); t.statuses.length = 0; };
  await t.page.exposeFunction('__mvStatus', (text) => { t.statuses.push(text); });
  await t.page.addInitScript(() => {
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.target.id !== 'status') continue;
        for (const node of r.addedNodes) if (node.nodeType === Node.TEXT_NODE) window.__mvStatus(node.data);
      }
    }).observe(document, { subtree: true, childList: true });
  });
  return t;
}

let server, browser, t;
before(async () => {
  [server, browser] = await Promise.all([startServer(), launchBrowser()]);
  // the page's timers move only when a test moves the browser's clock
  t = await openSplash({ fakeClock: true });
});
after(async () => { await t?.close(); await browser?.close(); await server?.close(); });

const initialiser = (etat) => (m) => (m.kind === 'invoke' && m.name === 'initialiser' ? etat() : ok(null));
const active = (fields = {}) => initialiser(() => ok({ frankenphp_actif: true, hostname: 'poste', ip_locale: '10.0.0.2', port: 5051, url_locale: 'http://127.0.0.1:5051/', ...fields }));
const openSplashPage = () => t.page.goto(`${server.origin}/index.html`);

test('outside the shell the page goes straight to the application without any status change', async () => {
  const alone = await openSplash({ bridge: false });
  try {
    await alone.page.goto(`${server.origin}/index.html`);
    await alone.page.waitForURL(APP_ENTRY);
    assert.deepEqual(alone.appRequests, [APP_ENTRY]);
    assert.deepEqual(alone.statuses, ['Initialisation']);
    // the first blank page and the splash page, which the application replaced
    assert.equal(await alone.page.evaluate(() => history.length), 2);
  } finally { await alone.close(); }
});

test('an active server opens index.php under the local address, whatever its trailing slashes', async () => {
  const cases = [
    ['shell base', { url_locale: 'http://127.0.0.1:5051/' }, APP_ENTRY],
    ['no trailing slash', { url_locale: 'http://127.0.0.1:5051' }, APP_ENTRY],
    ['two trailing slashes', { url_locale: 'http://127.0.0.1:5051//' }, APP_ENTRY],
    ['sub-folder with several slashes', { url_locale: 'http://127.0.0.1:5051/cabinet///' }, `${APP_ORIGIN}/cabinet/index.php`],
    ['empty base', { url_locale: '' }, APP_ENTRY],
    ['missing base', { url_locale: undefined }, APP_ENTRY],
    ['null base', { url_locale: null }, APP_ENTRY],
  ];
  for (const [name, fields, expected] of cases) {
    t.use({ answer: active(fields) });
    await openSplashPage();
    await t.page.waitForURL(expected);
    assert.deepEqual(t.appRequests, [expected], name);
    assert.deepEqual(t.statuses, ['Initialisation', STARTING, CONNECTING], name);
    assert.deepEqual(t.sent, [{ kind: 'invoke', name: 'initialiser', args: {} }], name);
  }
});

test('a server that is not active, or no record at all, opens the diagnostic page and never the local address', async () => {
  const cases = [
    ['inactive', { frankenphp_actif: false, url_locale: 'http://127.0.0.1:5051/' }],
    ['truthy but not true', { frankenphp_actif: 'true', url_locale: 'http://127.0.0.1:5051/' }],
    ['null record', null],
  ];
  for (const [name, record] of cases) {
    t.use({ answer: initialiser(() => ok(record)) });
    await openSplashPage();
    await t.page.waitForURL(`${server.origin}/diagnostic.html`);
    assert.deepEqual(t.appRequests, [], name);
    assert.deepEqual(t.statuses.slice(0, 3), ['Initialisation', STARTING, NOT_STARTED], name);
  }
});

test('a rejected initialiser shows the warning, then opens the diagnostic page', async () => {
  const cases = [
    ['rejection reply', () => fail('Port 5051 occupe <par> un autre programme'), /^Avertissement : Port 5051 occupe <par> un autre programme$/],
    ['transport failure', () => { throw new Error('canal ferme'); }, /^Avertissement : .*canal ferme/],
  ];
  for (const [name, answer, warning] of cases) {
    t.use({ answer: initialiser(answer) });
    await openSplashPage();
    await t.page.waitForURL(`${server.origin}/diagnostic.html`);
    assert.equal(t.statuses[0], 'Initialisation', name);
    assert.equal(t.statuses[1], STARTING, name);
    assert.match(t.statuses[2], warning, name);
    assert.equal(t.statuses[3], NOT_STARTED, name);
    assert.deepEqual(t.appRequests, [], name);
  }
});

test('the page waits for initialiser as long as it takes, showing the start-up status', async () => {
  const answer = deferred();
  t.use({ answer: initialiser(() => answer.promise) });
  await openSplashPage();
  await t.page.waitForFunction(() => document.getElementById('status').textContent === 'Demarrage de FrankenPHP…');
  assert.equal(await t.page.title(), 'MolavestraViza — Demarrage…');
  await screenshot(t.page, 'splash-demarrage');
  // far beyond the safety delay: no time limit of its own for this step
  await t.page.clock.runFor(20_000);
  assert.equal(t.page.url(), `${server.origin}/index.html`);
  answer.resolve(ok({ frankenphp_actif: true, url_locale: 'http://127.0.0.1:5051/' }));
  await t.page.waitForURL(APP_ENTRY);
});

test('when no application page replaces the splash page, the diagnostic page comes 6000 ms after the redirect', async () => {
  t.use({ answer: active(), app: 'no-content' });
  await openSplashPage();
  await t.page.waitForFunction(() => document.getElementById('status').textContent === "Connexion a l'application…");
  await t.settled(1);
  assert.deepEqual(t.appRequests, [APP_ENTRY]);
  assert.deepEqual(t.statuses, ['Initialisation', STARTING, CONNECTING]);
  await t.page.clock.runFor(5999);
  assert.equal(t.page.url(), `${server.origin}/index.html`);
  await t.page.clock.runFor(1);
  await t.page.waitForURL(`${server.origin}/diagnostic.html`);
});

test('an application that answers in time keeps the window once the safety delay has passed', async () => {
  t.use({ answer: active() });
  await openSplashPage();
  await t.page.waitForURL(APP_ENTRY);
  await t.page.clock.runFor(7000);
  assert.equal(t.page.url(), APP_ENTRY);
  assert.equal(await t.page.title(), 'Application');
});
