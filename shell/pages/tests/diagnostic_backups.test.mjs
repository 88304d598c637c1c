// The diagnostic page's "Sauvegardes" section: checked on demand, warnings with the
// damaged working base first, and a restore behind a confirmation.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer, launchBrowser, openPage, ok, fail } from './harness.mjs';

let server, browser, t;
before(async () => {
  [server, browser] = await Promise.all([startServer(), launchBrowser()]);
  t = await openPage(browser);
});
after(async () => { await t?.close(); await browser?.close(); await server?.close(); });

const REPORT = {
  horodatage: '2026-03-10 12:00:00', serveur_actif: true, port: 5051, url_locale: 'http://127.0.0.1:5051/',
  verifications: [], log_path: '/var/lib/MolavestraViza/logs/frankenphp.log', log_dernieres_lignes: [],
  erreurs: [], avertissements: [],
};

const backup = (nom, saine, fields = {}) => ({
  nom, date: null, taille: 2.5 * 1024 * 1024, saine, etat: saine ? 'saine' : 'endommagee',
  constat: saine ? null : 'Page 12: btreeInitPage() returns error code 11', ...fields,
});

function state(fields = {}) {
  return {
    horodatage: '2026-03-10 12:00:00',
    base: { chemin: '/var/lib/MolavestraViza/data/molavestra.db', etat: 'saine', constat: null },
    locales: {
      configuree: true, dossier: '/var/lib/MolavestraViza/backups', accessible: true, raison: null,
      sauvegardes: [backup('2026-03-10_08-00-00', false), backup('2026-03-09_18-00-00', true),
        backup('2026-03-08_18-00-00', true)],
      derniere_saine: '2026-03-09_18-00-00', age_derniere_saine_secondes: 64800,
    },
    externes: { configuree: false, dossier: null, accessible: false, raison: null, sauvegardes: [],
      derniere_saine: null, age_derniere_saine_secondes: null },
    derniere_copie_externe: null,
    avertissements: [],
    ...fields,
  };
}

function readSection(page) {
  return page.evaluate(() => ({
    alerts: [...document.getElementById('sauvegardes-alertes').children]
      .map((a) => ({ cls: a.className, text: a.textContent })),
    rows: [...document.querySelectorAll('#sauvegardes-contenu .sauvegarde')].map((r) => ({
      nom: r.querySelector('.nom').textContent,
      etat: r.querySelector('.etat').textContent,
      restore: r.querySelector('button') !== null,
    })),
    text: document.getElementById('sauvegardes-contenu').textContent,
  }));
}

const restoreButton = (nom) => t.page.locator('#sauvegardes-contenu .sauvegarde', { hasText: nom }).first()
  .locator('button');

// Opens the page answered by `replies`, lets the report arrive, then clicks
// "Verifier les sauvegardes". Returns the texts of the dialogs, answered by `confirm`.
async function openSection(replies, { confirm = true } = {}) {
  t.use({ answer: (m) => {
    const r = replies[m.name];
    return typeof r === 'function' ? r(m) : (r ?? fail(`Commande inconnue : ${m.name}`));
  } });
  t.page.removeAllListeners('dialog');
  const dialogs = [];
  t.page.on('dialog', (d) => {
    dialogs.push([d.type(), d.message()]);
    if (d.type() === 'confirm' && confirm) d.accept(); else d.dismiss();
  });
  await t.page.goto(`${server.origin}/diagnostic.html`);
  await t.settled(1);
  assert.deepEqual(t.sent.map((m) => m.name), ['diagnostic_complet'], 'backups are checked only when asked');
  await t.page.click('#btn-sauvegardes');
  await t.settled(2);
  return dialogs;
}

test('backups are listed newest first; only sound local ones can be restored', async () => {
  const external = { configuree: true, dossier: '/mnt/nas', accessible: true, raison: null,
    sauvegardes: [backup('2026-03-09_18-00-00', true)], derniere_saine: '2026-03-09_18-00-00',
    age_derniere_saine_secondes: 64800 };
  await openSection({ diagnostic_complet: ok(REPORT), etat_sauvegardes: ok(state({ externes: external })) });
  const seen = await readSection(t.page);
  assert.deepEqual(seen.alerts, [{ cls: 'alerte succes', text: 'Sauvegardes a jour.' }]);
  assert.deepEqual(seen.rows.map((r) => [r.nom, r.restore]), [
    ['2026-03-10_08-00-00', false], ['2026-03-09_18-00-00', true], ['2026-03-08_18-00-00', true],
    ['2026-03-09_18-00-00', false],
  ]);
  assert.match(seen.rows[0].etat, /^endommagee : Page 12/);
  assert.match(seen.text, /\/mnt\/nas/);
});

test('the damaged working base is said first, as an error, before the other warnings', async () => {
  await openSection({
    diagnostic_complet: ok(REPORT),
    etat_sauvegardes: ok(state({
      base: { chemin: '/x/molavestra.db', etat: 'endommagee', constat: 'database disk image is malformed' },
      avertissements: ['La base de donnees en service est endommagee (malformed). Restaurez <b>2026-03-09</b>',
        'Aucune copie externe saine depuis 9 jours (/mnt/nas).'],
    })),
  });
  const seen = await readSection(t.page);
  assert.deepEqual(seen.alerts.map((a) => a.cls), ['alerte erreur', 'alerte avertissement']);
  assert.match(seen.alerts[0].text, /^Erreur : La base de donnees en service est endommagee/);
  assert.match(seen.alerts[0].text, /<b>2026-03-09<\/b>/, 'markup from the shell is shown as text');
  assert.equal(await t.page.evaluate(() => document.querySelectorAll('#carte-sauvegardes b').length), 0);
});

test('a restore asks first, sends the folder name only, says what became of the old base', async () => {
  const dialogs = await openSection({
    diagnostic_complet: ok(REPORT),
    etat_sauvegardes: ok(state()),
    restaurer: ok({ source: '/b/2026-03-08_18-00-00', base_precedente: '/d/avant-restauration-2026-03-10_12-00-00',
      serveur_relance: true, lignes: [] }),
  });
  await restoreButton('2026-03-08_18-00-00').click();
  await t.settled(4);
  assert.deepEqual(t.sent.slice(2), [
    { kind: 'invoke', name: 'restaurer', args: { dossier: '2026-03-08_18-00-00' } },
    { kind: 'invoke', name: 'etat_sauvegardes', args: {} },
  ]);
  assert.equal(dialogs[0][0], 'confirm');
  assert.match(dialogs[0][1], /Restaurer la sauvegarde 2026-03-08_18-00-00 \?/);
  assert.match(dialogs[0][1], /base actuelle n'est pas supprimee.*gardee de cote/s);
  assert.deepEqual(dialogs[1], ['alert', 'Sauvegarde 2026-03-08_18-00-00 restauree. '
    + 'Base precedente gardee dans /d/avant-restauration-2026-03-10_12-00-00.']);
});

test('a restore not confirmed sends nothing; a refused one says why', async () => {
  const dialogs = await openSection({ diagnostic_complet: ok(REPORT), etat_sauvegardes: ok(state()) },
    { confirm: false });
  await restoreButton('2026-03-09_18-00-00').click();
  while (dialogs.length === 0) await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(t.sent.map((m) => m.name), ['diagnostic_complet', 'etat_sauvegardes']);

  const refused = await openSection({
    diagnostic_complet: ok(REPORT), etat_sauvegardes: ok(state()),
    restaurer: fail('Sauvegarde endommagee (Page 3) : restauration refusee, rien n\'a ete modifie.'),
  });
  await restoreButton('2026-03-09_18-00-00').click();
  await t.settled(4);
  assert.deepEqual(refused[1], ['alert',
    'Restauration impossible : Sauvegarde endommagee (Page 3) : restauration refusee, rien n\'a ete modifie.']);
});

test('a failed check of the backups is said in the section', async () => {
  await openSection({ diagnostic_complet: ok(REPORT), etat_sauvegardes: fail('Erreur interne : disque') });
  const seen = await readSection(t.page);
  assert.deepEqual(seen.alerts, [{ cls: 'alerte erreur',
    text: 'Echec de la verification des sauvegardes : Erreur interne : disque' }]);
});
