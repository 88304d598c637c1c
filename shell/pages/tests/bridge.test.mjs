// The script interface injected into the shell's pages (bridge.js) and the link
// interception (links.js), on a page of the same origin as the embedded pages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, ok, fail } from './harness.mjs';

const LINKS = [
  // [href, target, intercepted by the script, sent to the shell by open()]
  ['http://example.test/notice', '_blank', true, true],
  ['https://example.test/a?b=c#d', '_blank', true, true],
  ['mailto:cabinet@example.test', '_blank', true, true],
  ['tel:0102030405', '_blank', true, true],
  ['https://example.test/', '_BLANK', true, true],
  ['mailto:a', '_blank', true, false],          // one word character and nothing after it
  ['file:///etc/hosts', '_blank', false, false],
  ['ftp://example.test/fichier', '_blank', false, false],
  ['javascript:void(0)', '_blank', false, false],
  ['http://example.test/notice', '', false, false],
  ['http://example.test/notice', '_self', false, false],
];

const fixture = `<!doctype html><meta charset="utf-8"><title>liens</title><body>
${LINKS.map(([href, target], i) => `<p><a id="l${i}" href="${href}"${target ? ` target="${target}"` : ''}><span>lien ${i}</span></a></p>`).join('\n')}
<p><a id="nohref" target="_blank"><span>sans adresse</span></a></p>
<script>
  // Runs after the page's handlers: records whether the click's own navigation was
  // cancelled, then cancels it so that nothing leaves this test page.
  window.__clicks = [];
  window.addEventListener('click', (e) => {
    window.__clicks.push(e.defaultPrevented);
    e.preventDefault();
  });
</script>`;

let server, browser, t;
before(async () => {
  [server, browser] = await Promise.all([startServer({ '/fixture.html': fixture }), launchBrowser()]);
  t = await openPage(browser);
});
after(async () => { await t?.close(); await browser?.close(); await server?.close(); });

test('invoke sends the command and settles with the decoded result or the failure text', async () => {
  t.use({
    answer: (m) => {
      switch (m.name) {
        case 'objet': return ok({ frankenphp_actif: true, port: 5051, liste: ['a', 'é'], rien: null });
        case 'vide': return { ok: true };
        case 'texte-json': return JSON.stringify({ ok: true, value: '[1,2]' });
        case 'refus': return fail('Le serveur n\'a pas redemarre dans les temps.');
        case 'refus-sans-texte': return { ok: false };
        case 'illisible': return { ok: true, value: '{pas du json' };
        case 'reponse-absente': return undefined;
        case 'transport-en-panne': throw new Error('canal ferme');
        default: return fail(`Commande inconnue : ${m.name}`);
      }
    },
  });
  await t.page.goto(`${server.origin}/fixture.html`);
  const results = await t.page.evaluate(async () => {
    const settle = (p) => p.then((value) => ({ value }), (error) => ({ error, type: typeof error }));
    const names = ['objet', 'vide', 'texte-json', 'refus', 'refus-sans-texte', 'illisible', 'reponse-absente', 'transport-en-panne', 'Initialiser'];
    const out = {};
    for (const n of names) out[n] = await settle(window.molavestra.invoke(n));
    out.avecArguments = await settle(window.molavestra.invoke('objet', { cle: 1 }));
    out.sansNom = await settle(window.molavestra.invoke(''));
    out.nomNonTexte = await settle(window.molavestra.invoke(42));
    return out;
  });
  assert.deepEqual(results.objet, { value: { frankenphp_actif: true, port: 5051, liste: ['a', 'é'], rien: null } });
  assert.deepEqual(results.vide, { value: null });
  assert.deepEqual(results['texte-json'], { value: [1, 2] });
  assert.deepEqual(results.refus, { error: 'Le serveur n\'a pas redemarre dans les temps.', type: 'string' });
  assert.deepEqual(results.Initialiser, { error: 'Commande inconnue : Initialiser', type: 'string' });
  for (const name of ['refus-sans-texte', 'illisible', 'reponse-absente', 'sansNom', 'nomNonTexte']) {
    assert.equal(results[name].type, 'string', name);
    assert.ok(results[name].error.length > 0, name);
  }
  assert.equal(results['transport-en-panne'].type, 'string');
  assert.match(results['transport-en-panne'].error, /canal ferme/);
  // nothing is sent for a call refused before the transport
  assert.deepEqual(t.sent.map((m) => m.name),
    ['objet', 'vide', 'texte-json', 'refus', 'refus-sans-texte', 'illisible', 'reponse-absente', 'transport-en-panne', 'Initialiser', 'objet']);
  assert.deepEqual(t.sent[0], { kind: 'invoke', name: 'objet', args: {} });
  assert.deepEqual(t.sent.at(-1), { kind: 'invoke', name: 'objet', args: { cle: 1 } });
});

test('open sends only addresses that pass the rule', async () => {
  const cases = [
    ['mailto:ab', true], ['mailto:_x', true], ['tel:12', true], ['tel:+33', false],
    ['http://a/', true], ['https://example.test', true], ['http://a\nb', true],
    ['mailto:a', false], ['tel:1', false], ['http://a', false], ['http://', false],
    ['http:///etc/passwd', false], ['https://-x.test', false], ['HTTP://example.test', false],
    [' http://example.test', false], ['ftp://example.test', false], ['file:///etc/hosts', false],
    ['javascript:alert(1)', false], ['', false], [null, false], [42, false],
  ];
  t.use({ answer: (m) => (m.url === 'https://example.test' ? fail('Aucun navigateur') : ok(null)) });
  await t.page.goto(`${server.origin}/fixture.html`);
  const outcomes = await t.page.evaluate(async (urls) => {
    const out = [];
    for (const u of urls) {
      out.push(await window.molavestra.open(u).then(() => 'ouvert', (e) => `refus:${typeof e}`));
    }
    return out;
  }, cases.map(([u]) => u));
  const sent = t.sent.map((m) => m.url);
  for (const [i, [url, accepted]] of cases.entries()) {
    assert.equal(sent.includes(url), accepted, JSON.stringify(url));
    if (!accepted) assert.equal(outcomes[i], 'refus:string', JSON.stringify(url));
  }
  assert.equal(outcomes[cases.findIndex(([u]) => u === 'https://example.test')], 'refus:string', 'the shell\'s refusal comes back');
  assert.equal(outcomes[cases.findIndex(([u]) => u === 'mailto:ab')], 'ouvert');
  assert.ok(t.sent.every((m) => m.kind === 'open' && Object.keys(m).length === 2));
});

test('links with target _blank to the web, mail or phone go to open() instead of navigating', async () => {
  t.use();
  const popups = [];
  t.context.on('page', (p) => popups.push(p.url()));
  await t.page.goto(`${server.origin}/fixture.html`);
  for (const [i, [href, target, intercepted, sent]] of LINKS.entries()) {
    const name = `${href} target=${target}`;
    t.reset();
    const replies = await t.page.evaluate(() => window.__mvSettled);
    await t.page.click(`#l${i} span`);
    const cancelled = await t.page.evaluate(() => window.__clicks.at(-1));
    assert.equal(cancelled, intercepted, `${name}: navigation cancelled`);
    if (sent) {
      await t.settled(replies + 1);
      assert.deepEqual(t.sent, [{ kind: 'open', url: await t.page.evaluate((id) => document.getElementById(id).href, `l${i}`) }], name);
    } else {
      assert.deepEqual(t.sent, [], name);
    }
  }
  await t.page.click('#nohref span');
  assert.equal(await t.page.evaluate(() => window.__clicks.at(-1)), false);
  assert.deepEqual(popups, []);
  assert.equal(t.page.url(), `${server.origin}/fixture.html`);
});

test('the platform channel is preferred to the test transport, and the interface cannot be replaced', async () => {
  const own = await openPage(browser);
  await own.page.addInitScript(() => {
    window.__viaWebkit = [];
    window.webkit = { messageHandlers: { molavestra: {
      postMessage: (m) => { window.__viaWebkit.push(m); return Promise.resolve('{"ok":true,"value":"\\"webkit\\""}'); },
    } } };
  });
  try {
    await own.page.goto(`${server.origin}/fixture.html`);
    const seen = await own.page.evaluate(async () => {
      const value = await window.molavestra.invoke('diagnostic_complet');
      const original = window.molavestra;
      try { window.molavestra = { invoke: () => Promise.resolve('faux') }; } catch {}
      try { window.molavestra.invoke = () => Promise.resolve('faux'); } catch {}
      return { value, messages: window.__viaWebkit, same: window.molavestra === original,
        after: await window.molavestra.invoke('diagnostic_complet') };
    });
    assert.deepEqual(seen, {
      value: 'webkit', same: true, after: 'webkit',
      messages: [{ kind: 'invoke', name: 'diagnostic_complet', args: {} }, { kind: 'invoke', name: 'diagnostic_complet', args: {} }],
    });
    assert.deepEqual(own.sent, []);
  } finally { await own.close(); }
});

test('a call made before the shell has added its native handler waits for it', async () => {
  // The shell adds the handler once an embedded page has committed, which can be
  // after the page's first scripts ran.
  const own = await openPage(browser, { bridge: false });
  await own.page.addInitScript({ path: new URL('../../webview/scripts/bridge.js', import.meta.url).pathname });
  try {
    await own.page.goto(`${server.origin}/fixture.html`);
    await own.page.evaluate(() => {
      window.__early = window.molavestra.invoke('initialiser').then((v) => ({ v }), (e) => ({ e }));
    });
    await new Promise((resolve) => setTimeout(resolve, 300));
    const result = await own.page.evaluate(() => {
      window.webkit = { messageHandlers: { molavestra: {
        postMessage: (m) => Promise.resolve({ ok: true, value: JSON.stringify(m.name) }),
      } } };
      return window.__early;
    });
    assert.deepEqual(result, { v: 'initialiser' });
  } finally { await own.close(); }
});

test('without the bridge, links navigate as usual', async () => {
  const alone = await openPage(browser, { bridge: false });
  await alone.page.addInitScript({ path: new URL('../../webview/scripts/links.js', import.meta.url).pathname });
  try {
    await alone.page.goto(`${server.origin}/fixture.html`);
    await alone.page.click('#l0 span');
    assert.equal(await alone.page.evaluate(() => window.__clicks.at(-1)), false);
  } finally { await alone.close(); }
});
