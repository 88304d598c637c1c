// The diagnostic page: renders the report, and its four buttons.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, ok, fail, deferred, screenshot } from './harness.mjs';

const EMPTY_LOG = "(Aucun log disponible. Soit FrankenPHP n'a jamais ete lance, soit le dossier des logs n'est pas writable.)";
const ALL_GOOD = 'Tout va bien. Le serveur repond et tous les composants critiques sont detectes.';
const GREEN = 'rgb(218, 251, 225)';
const RED = 'rgb(255, 235, 233)';

let server, browser, t;
before(async () => {
  [server, browser] = await Promise.all([startServer(), launchBrowser()]);
  // the page's timers move only when a test moves the browser's clock
  t = await openPage(browser, { fakeClock: true });
});
after(async () => { await t?.close(); await browser?.close(); await server?.close(); });

function report(fields = {}) {
  return {
    horodatage: '2025-03-07 14:05:09',
    serveur_actif: true,
    port: 5051,
    url_locale: 'http://127.0.0.1:5051/',
    verifications: [
      { libelle: 'Dossier bin', ok: true, valeur: '/opt/molavestra-viza/bin', detail: null },
      { libelle: 'Executable frankenphp', ok: true, valeur: '/opt/molavestra-viza/bin/frankenphp', detail: null },
      { libelle: 'Base de donnees', ok: true, valeur: '/var/lib/MolavestraViza/data/molavestra.db', detail: null },
      { libelle: 'Port 5051', ok: true, valeur: 'repond', detail: null },
    ],
    log_path: '/var/lib/MolavestraViza/logs/frankenphp.log',
    log_dernieres_lignes: ['{"level":"info","msg":"serving initial configuration"}', 'ligne deux', 'ligne trois'],
    erreurs: [],
    avertissements: [],
    ...fields,
  };
}

// Answers each command from `replies` (name -> reply or function returning one).
const commands = (replies) => (m) => {
  const r = replies[m.name];
  return typeof r === 'function' ? r(m) : (r ?? fail(`Commande inconnue : ${m.name}`));
};

// What the user reads on the page, zone by zone.
function readPage(page) {
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    const alerts = (id) => [...document.getElementById(id).children].map((a) => ({ cls: a.className, text: a.textContent }));
    return {
      badge: text('badge-global'),
      badgeClass: document.getElementById('badge-global').className,
      badgeBackground: getComputedStyle(document.getElementById('badge-global')).backgroundColor,
      horodatage: text('horodatage'),
      erreurs: alerts('zone-erreurs'),
      avertissements: alerts('zone-avertissements'),
      etat: [...document.getElementById('zone-etat').children].map((e) => e.textContent),
      checks: [...document.querySelectorAll('#zone-checks .check')].map((c) => ({
        icon: c.querySelector('.icone').textContent,
        iconBackground: getComputedStyle(c.querySelector('.icone')).backgroundColor,
        libelle: c.querySelector('.libelle').textContent,
        valeur: c.querySelector('.valeur').textContent,
        detail: c.querySelector('.detail')?.textContent ?? null,
      })),
      logPath: text('log-path'),
      log: document.getElementById('log-contenu').innerText,
      // the page's own markup has none of these but its one script
      elementsFromReport: document.querySelectorAll('b, i, img').length + document.querySelectorAll('script').length - 1,
    };
  });
}

// Starts a case on the shared page: loads the diagnostic page answered by `replies`;
// returns the texts of the modal alerts it shows.
async function openDiagnostic(replies) {
  t.use({ answer: commands(replies) });
  t.page.removeAllListeners('dialog');
  const dialogs = [];
  t.page.on('dialog', (d) => { dialogs.push([d.type(), d.message()]); d.dismiss(); });
  await t.page.goto(`${server.origin}/diagnostic.html`);
  return dialogs;
}

test('reports render state, alerts, checks and log as the report says', async () => {
  const cases = [
    {
      name: 'healthy',
      report: report(),
      expect: {
        badge: 'SERVEUR ACTIF', badgeBackground: GREEN,
        erreurs: [{ cls: 'alerte succes', text: ALL_GOOD }], avertissements: [],
        log: '{"level":"info","msg":"serving initial configuration"}\nligne deux\nligne trois',
      },
    },
    {
      name: 'active-with-warning',
      report: report({ avertissements: ['Dossier logo absent : /var/lib/MolavestraViza/logo'] }),
      expect: {
        badge: 'SERVEUR ACTIF', badgeBackground: GREEN, erreurs: [],
        avertissements: [{ cls: 'alerte avertissement', text: 'Avertissement : Dossier logo absent : /var/lib/MolavestraViza/logo' }],
      },
    },
    {
      name: 'inactive-without-alerts',
      report: report({ serveur_actif: false, log_dernieres_lignes: [] }),
      expect: { badge: 'SERVEUR INACTIF', badgeBackground: RED, erreurs: [], avertissements: [], log: EMPTY_LOG },
    },
    {
      name: 'inactive-with-errors-and-warnings',
      report: report({
        serveur_actif: false,
        erreurs: ['Executable frankenphp introuvable : /opt/bin/frankenphp', 'Port 5051 ferme'],
        avertissements: ['Aucun processus frankenphp'],
      }),
      expect: {
        badge: 'SERVEUR INACTIF', badgeBackground: RED,
        erreurs: [
          { cls: 'alerte erreur', text: 'Erreur : Executable frankenphp introuvable : /opt/bin/frankenphp' },
          { cls: 'alerte erreur', text: 'Erreur : Port 5051 ferme' },
        ],
        avertissements: [{ cls: 'alerte avertissement', text: 'Avertissement : Aucun processus frankenphp' }],
      },
    },
    {
      name: 'active-with-error-only',
      report: report({ erreurs: ['Base de donnees introuvable : /x/molavestra.db'] }),
      expect: {
        badge: 'SERVEUR ACTIF',
        erreurs: [{ cls: 'alerte erreur', text: 'Erreur : Base de donnees introuvable : /x/molavestra.db' }],
        avertissements: [],
      },
    },
    {
      name: 'log-tail-missing',
      report: (() => { const r = report(); delete r.log_dernieres_lignes; return r; })(),
      expect: { log: EMPTY_LOG },
    },
  ];
  for (const c of cases) {
    await openDiagnostic({ diagnostic_complet: ok(c.report) });
    await t.page.waitForFunction(() => document.getElementById('badge-global').textContent !== 'EN COURS');
    const seen = await readPage(t.page);
    for (const [key, value] of Object.entries(c.expect)) assert.deepEqual(seen[key], value, `${c.name}: ${key}`);
    assert.equal(seen.horodatage, 'Rapport genere le 2025-03-07 14:05:09', c.name);
    assert.deepEqual(seen.etat, ['URL locale : http://127.0.0.1:5051/', 'Port : 5051'], c.name);
    assert.equal(seen.logPath, '/var/lib/MolavestraViza/logs/frankenphp.log', c.name);
    assert.equal(seen.checks.length, c.report.verifications.length, c.name);
    await screenshot(t.page, `diagnostic-${c.name}`);
  }
});

test('check lines show the icon by ok and the detail only when it is a non-empty text', async () => {
  const verifications = [
    { libelle: 'Dossier bin', ok: true, valeur: '/opt/bin', detail: null },
    { libelle: 'Executable frankenphp', ok: false, valeur: '/opt/bin/frankenphp', detail: 'Fichier ou dossier introuvable' },
    { libelle: 'Caddyfile', ok: false, valeur: '/opt/bin/Caddyfile', detail: '' },
    { libelle: 'Port 5051', ok: false, valeur: 'ferme' },
  ];
  await openDiagnostic({ diagnostic_complet: ok(report({ serveur_actif: false, verifications })) });
  await t.page.waitForFunction(() => document.querySelectorAll('.check').length === 4);
  const { checks } = await readPage(t.page);
  assert.deepEqual(checks, [
    { icon: 'v', iconBackground: 'rgb(26, 127, 55)', libelle: 'Dossier bin', valeur: '/opt/bin', detail: null },
    { icon: 'x', iconBackground: 'rgb(207, 34, 46)', libelle: 'Executable frankenphp', valeur: '/opt/bin/frankenphp', detail: 'Fichier ou dossier introuvable' },
    { icon: 'x', iconBackground: 'rgb(207, 34, 46)', libelle: 'Caddyfile', valeur: '/opt/bin/Caddyfile', detail: null },
    { icon: 'x', iconBackground: 'rgb(207, 34, 46)', libelle: 'Port 5051', valeur: 'ferme', detail: null },
  ]);
});

test('the practice network lines have their own card, shown only when the report has them', async () => {
  const network = [
    { libelle: 'Reseau du cabinet : adresse des postes', ok: true, valeur: 'https://accueil:5443/', detail: null },
    { libelle: 'Reseau du cabinet : reponse', ok: false, valeur: 'non', detail: 'Caddy ne repond pas' },
    { libelle: 'Reseau du cabinet', ok: false, valeur: 'reglages illisibles', detail: null },
  ];
  const seeCards = () => t.page.evaluate(() => ({
    hidden: document.getElementById('carte-reseau').hidden,
    reseau: [...document.querySelectorAll('#zone-reseau .check')].map((c) => [
      c.querySelector('.libelle').textContent, c.querySelector('.valeur').textContent]),
    checks: [...document.querySelectorAll('#zone-checks .check .libelle')].map((l) => l.textContent),
  }));
  const verifications = [report().verifications[0], ...network, report().verifications[3]];
  await openDiagnostic({ diagnostic_complet: ok(report({ verifications })) });
  await t.page.waitForFunction(() => document.querySelectorAll('#zone-reseau .check').length === 3);
  assert.deepEqual(await seeCards(), {
    hidden: false,
    reseau: [['adresse des postes', 'https://accueil:5443/'], ['reponse', 'non'], ['Etat', 'reglages illisibles']],
    checks: ['Dossier bin', 'Port 5051'],
  });
  await screenshot(t.page, 'diagnostic-reseau');

  await openDiagnostic({ diagnostic_complet: ok(report()) });
  await t.page.waitForFunction(() => document.querySelectorAll('#zone-checks .check').length === 4);
  assert.deepEqual((await seeCards()).hidden, true);
});

test('markup and ampersands in every report text are shown literally', async () => {
  const evil = (what) => `<b>${what}</b> & <img src=x onerror="window.__pwned=1"> "q" 'a' &amp;`;
  const r = report({
    serveur_actif: false,
    horodatage: evil('horodatage'),
    url_locale: evil('url'),
    erreurs: [evil('erreur')],
    avertissements: [evil('avertissement')],
    verifications: [{ libelle: evil('libelle'), ok: false, valeur: evil('valeur'), detail: evil('detail') }],
    log_path: evil('chemin'),
    log_dernieres_lignes: [evil('log'), '<script>window.__pwned=2</script>'],
  });
  await openDiagnostic({ diagnostic_complet: ok(r) });
  await t.page.waitForFunction(() => document.getElementById('badge-global').textContent === 'SERVEUR INACTIF');
  const seen = await readPage(t.page);
  assert.equal(seen.elementsFromReport, 0);
  assert.equal(seen.horodatage, `Rapport genere le ${evil('horodatage')}`);
  assert.equal(seen.etat[0], `URL locale : ${evil('url')}`);
  assert.deepEqual(seen.erreurs.map((a) => a.text), [`Erreur : ${evil('erreur')}`]);
  assert.deepEqual(seen.avertissements.map((a) => a.text), [`Avertissement : ${evil('avertissement')}`]);
  assert.deepEqual(seen.checks[0], {
    icon: 'x', iconBackground: 'rgb(207, 34, 46)', libelle: evil('libelle'), valeur: evil('valeur'), detail: evil('detail'),
  });
  assert.equal(seen.logPath, evil('chemin'));
  assert.equal(seen.log, `${evil('log')}\n<script>window.__pwned=2</script>`);
  assert.equal(await t.page.evaluate(() => window.__pwned), undefined);
  await screenshot(t.page, 'diagnostic-markup');
});

test('a failed report keeps what was shown, with the failure in the error zone and the badge in progress', async () => {
  let reply = ok(report());
  await openDiagnostic({ diagnostic_complet: () => reply });
  await t.page.waitForFunction(() => document.getElementById('badge-global').textContent === 'SERVEUR ACTIF');
  const before = await readPage(t.page);
  reply = fail('Rapport <impossible> & interrompu');
  await t.page.click('#btn-refresh');
  await t.settled(2);
  const after = await readPage(t.page);
  assert.equal(after.badge, 'EN COURS');
  assert.equal(after.badgeBackground, RED);
  assert.deepEqual(after.erreurs, [{ cls: 'alerte erreur', text: 'Echec du diagnostic : Rapport <impossible> & interrompu' }]);
  assert.equal(after.elementsFromReport, 0);
  for (const zone of ['horodatage', 'etat', 'checks', 'logPath', 'log', 'avertissements']) {
    assert.deepEqual(after[zone], before[zone], zone);
  }
  await screenshot(t.page, 'diagnostic-echec');
});

test('the restart button stays disabled from the click until 1500 ms after the answer, then the report is reloaded', async () => {
  for (const outcome of [ok(null), fail('Le serveur n\'a pas redemarre dans les temps.')]) {
    const restart = deferred();
    const dialogs = await openDiagnostic({ diagnostic_complet: ok(report()), redemarrer_serveur: () => restart.promise });
    await t.settled(1);
    await t.page.click('#btn-restart');
    assert.equal(await t.page.isDisabled('#btn-restart'), true);
    // a second click during the restart does nothing
    const box = await t.page.locator('#btn-restart').boundingBox();
    await t.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await t.page.clock.runFor(10_000);  // the restart may take long; the button waits for its answer
    assert.equal(await t.page.isDisabled('#btn-restart'), true);
    assert.deepEqual(t.sent.map((m) => m.name), ['diagnostic_complet', 'redemarrer_serveur']);

    restart.resolve(outcome);
    await t.settled(2);
    await t.page.clock.runFor(1499);
    assert.equal(await t.page.isDisabled('#btn-restart'), true);
    assert.equal(t.sent.length, 2);
    await t.page.clock.runFor(1);
    assert.equal(await t.page.isDisabled('#btn-restart'), false);
    await t.settled(3);
    assert.deepEqual(t.sent.map((m) => m.name), ['diagnostic_complet', 'redemarrer_serveur', 'diagnostic_complet']);
    // a failed restart is not reported by itself: the reloaded report says it
    assert.deepEqual(dialogs, []);
    assert.deepEqual((await readPage(t.page)).erreurs, [{ cls: 'alerte succes', text: ALL_GOOD }]);
  }
});

test('opening the logs folder sends the command and shows a refusal in a modal alert', async () => {
  let reply = ok(null);
  const dialogs = await openDiagnostic({ diagnostic_complet: ok(report()), ouvrir_dossier_logs: () => reply });
  await t.settled(1);
  await t.page.click('#btn-open-logs');
  await t.settled(2);
  reply = fail('Dossier des logs <inaccessible>');
  await t.page.click('#btn-open-logs');
  await t.settled(3);
  assert.deepEqual(t.sent, [
    { kind: 'invoke', name: 'diagnostic_complet', args: {} },
    { kind: 'invoke', name: 'ouvrir_dossier_logs', args: {} },
    { kind: 'invoke', name: 'ouvrir_dossier_logs', args: {} },
  ]);
  while (dialogs.length === 0) await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(dialogs, [['alert', 'Erreur : Dossier des logs <inaccessible>']]);
});

test('"Ouvrir l\'application" replaces the page with the splash page, which starts over', async () => {
  const initialiser = deferred();
  await openDiagnostic({ diagnostic_complet: ok(report()), initialiser: () => initialiser.promise });
  await t.settled(1);
  const historyBefore = await t.page.evaluate(() => history.length);
  await t.page.click('#btn-open-app');
  await t.page.waitForURL(`${server.origin}/index.html`);
  while (!t.sent.some((m) => m.name === 'initialiser')) await new Promise((r) => setTimeout(r, 10));
  assert.equal(await t.page.evaluate(() => history.length), historyBefore);
  initialiser.resolve(ok({ frankenphp_actif: false }));
});

test('outside the shell only the bridge alert and the placeholders show, and the command buttons do nothing', async () => {
  const alone = await openPage(browser, { bridge: false });
  const dialogs = [];
  alone.page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
  try {
    await alone.page.goto(`${server.origin}/diagnostic.html`);
    assert.equal(await alone.page.title(), 'MolavestraViza - Diagnostic');
    const initial = await readPage(alone.page);
    await alone.page.click('#btn-restart');
    await alone.page.click('#btn-open-logs');
    await alone.page.click('#btn-refresh');
    const seen = await readPage(alone.page);
    for (const s of [initial, seen]) {
      assert.equal(s.badge, 'EN COURS');
      assert.equal(s.badgeBackground, RED);
      assert.equal(s.horodatage, 'Collecte du rapport...');
      assert.equal(s.erreurs.length, 1);
      assert.equal(s.erreurs[0].cls, 'alerte erreur');
      assert.match(s.erreurs[0].text, /interface de commandes.*indisponible.*en dehors/i);
      assert.doesNotMatch(s.erreurs[0].text, /[^\x20-\x7e]/, 'French without accents');
      assert.deepEqual([s.avertissements, s.etat, s.checks, s.logPath, s.log], [[], [], [], '', '']);
    }
    assert.equal(await alone.page.isDisabled('#btn-restart'), false);
    assert.deepEqual(dialogs, []);
    await screenshot(alone.page, 'diagnostic-sans-pont');
  } finally { await alone.close(); }
});
