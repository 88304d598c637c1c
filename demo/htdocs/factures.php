<?php
declare(strict_types=1);
require __DIR__ . '/app/lib/bootstrap.php';
require __DIR__ . '/app/lib/layout.php';

$user = require_login();

// A small catalogue of common dental acts (code, label, price in cents).
const ACTES = [
    'HBQK002' => ['Radiographie intrabuccale', 1996],
    'HBJD001' => ['Detartrage et polissage', 2892],
    'HBMD038' => ['Restauration d\'une face (composite)', 2651],
    'HBMD044' => ['Restauration de deux faces (composite)', 4510],
    'HBGD018' => ['Avulsion d\'une troisieme molaire', 8360],
    'YYYY010' => ['Radiographie panoramique', 2000],
    'HBMD001' => ['Controle et ajustement de bridge', 4500],
    'CONS001' => ['Consultation', 2300],
];

$form = ['patient_id' => (string)(int)($_GET['patient'] ?? 0), 'date_facture' => date('Y-m-d'),
         'actes' => ['', '', ''], 'quantites' => ['1', '1', '1']];
$erreurs = [];
$echec = null;

if (is_post()) {
    csrf_check();
    $form['patient_id'] = trim((string)($_POST['patient_id'] ?? ''));
    $form['date_facture'] = trim((string)($_POST['date_facture'] ?? ''));
    $actes = is_array($_POST['actes'] ?? null) ? array_values($_POST['actes']) : [];
    $quantites = is_array($_POST['quantites'] ?? null) ? array_values($_POST['quantites']) : [];
    $lignes = [];
    for ($i = 0; $i < 3; $i++) {
        $form['actes'][$i] = is_string($actes[$i] ?? null) ? $actes[$i] : '';
        $form['quantites'][$i] = is_string($quantites[$i] ?? null) ? trim($quantites[$i]) : '1';
        if ($form['actes'][$i] === '') {
            continue;
        }
        if (!isset(ACTES[$form['actes'][$i]])) {
            $erreurs[] = 'Acte inconnu.';
        } elseif (!ctype_digit($form['quantites'][$i]) || (int)$form['quantites'][$i] < 1 || (int)$form['quantites'][$i] > 32) {
            $erreurs[] = 'Quantite invalide (de 1 a 32).';
        } else {
            $lignes[] = [$form['actes'][$i], (int)$form['quantites'][$i]];
        }
    }
    if (!$lignes && !$erreurs) {
        $erreurs[] = 'Ajoutez au moins un acte.';
    }
    $date = DateTimeImmutable::createFromFormat('!Y-m-d', $form['date_facture']);
    if ($date === false || $date->format('Y-m-d') !== $form['date_facture']) {
        $erreurs[] = 'Date de facture invalide.';
    }
    if (!ctype_digit($form['patient_id']) || (int)$form['patient_id'] <= 0) {
        $erreurs[] = 'Choisissez un patient.';
    }
    if (!$erreurs) {
        $r = create_invoice((int)$form['patient_id'], (int)$user['id'], $form['date_facture'], $lignes);
        if ($r['ok']) {
            flash('succes', 'Facture ' . $r['numero'] . ' creee.');
            redirect('factures.php');
        }
        $echec = $r;
    }
}

/**
 * The gateway runs one statement per call and no transaction spans calls:
 * the invoice row comes first, then its lines; if a line fails the invoice is
 * removed again (its lines go with it, ON DELETE CASCADE).
 */
function create_invoice(int $patientId, int $praticienId, string $date, array $lignes): array
{
    $annee = substr($date, 0, 4);
    // The number is computed inside the INSERT so two invoices cannot take the same one.
    $r = write_db("INSERT INTO factures (numero, patient_id, praticien_id, date_facture)
                   SELECT :annee || '-' || printf('%04d', coalesce(max(CAST(substr(numero, 6) AS INTEGER)), 0) + 1),
                          :patient, :praticien, :date
                     FROM factures WHERE numero LIKE :annee || '-%'",
        ['annee' => $annee, 'patient' => $patientId, 'praticien' => $praticienId, 'date' => $date]);
    if (!$r['ok']) {
        return $r;
    }
    $factureId = (int)$r['last_id'];
    foreach ($lignes as [$code, $quantite]) {
        $l = write_db('INSERT INTO facture_lignes (facture_id, code_acte, libelle, quantite, prix_centimes)
                       VALUES (:facture, :code, :libelle, :quantite, :prix)',
            ['facture' => $factureId, 'code' => $code, 'libelle' => ACTES[$code][0], 'quantite' => $quantite, 'prix' => ACTES[$code][1]]);
        if (!$l['ok']) {
            write_db('DELETE FROM factures WHERE id = :id', ['id' => $factureId]);
            return $l;
        }
    }
    $numero = q1('SELECT numero FROM factures WHERE id = :id', ['id' => $factureId])['numero'] ?? '';
    return ['ok' => true, 'numero' => $numero, 'id' => $factureId];
}

$factures = q('SELECT f.id, f.numero, f.date_facture, f.statut, p.id AS patient_id, p.nom, p.prenom,
                      coalesce((SELECT sum(l.quantite * l.prix_centimes) FROM facture_lignes l WHERE l.facture_id = f.id), 0) AS total
                 FROM factures f JOIN patients p ON p.id = f.patient_id
                ORDER BY f.date_facture DESC, f.id DESC LIMIT 200');
$patients = q('SELECT id, nom, prenom FROM patients ORDER BY nom COLLATE NOCASE, prenom COLLATE NOCASE');

page_start('Factures', $user, 'factures');
?>
<?php if ($echec !== null): ?><?= write_error($echec) ?><?php endif ?>
<?php foreach (array_unique($erreurs) as $e): ?><div class="alerte alerte-erreur" role="alert"><?= h($e) ?></div><?php endforeach ?>
<div class="entete">
  <h1>Factures</h1>
  <?php if ($factures): ?>
    <a class="bouton secondaire" href="facture.php?id=<?= (int)$factures[0]['id'] ?>" accesskey="d">Telecharger la derniere facture</a>
  <?php endif ?>
</div>
<div class="colonnes large-gauche">
  <section class="carte">
    <?php if (!$factures): ?><p class="vide">Aucune facture.</p><?php else: ?>
    <table class="factures"><thead><tr><th>Numero</th><th>Date</th><th>Patient</th><th>Montant</th><th>Statut</th><th></th></tr></thead><tbody>
    <?php foreach ($factures as $f): ?>
      <tr>
        <td><?= h($f['numero']) ?></td>
        <td><?= h(format_datetime($f['date_facture'])) ?></td>
        <td><a href="patient.php?id=<?= (int)$f['patient_id'] ?>"><?= h($f['nom'] . ' ' . $f['prenom']) ?></a></td>
        <td class="montant"><?= h(format_euros((int)$f['total'])) ?></td>
        <td><span class="statut statut-<?= h($f['statut']) ?>"><?= $f['statut'] === 'payee' ? 'Payee' : 'Emise' ?></span></td>
        <td class="actions"><a class="telecharger" href="facture.php?id=<?= (int)$f['id'] ?>">Telecharger le PDF</a></td>
      </tr>
    <?php endforeach ?>
    </tbody></table>
    <?php endif ?>
  </section>
  <section class="carte" id="nouvelle">
    <h2>Nouvelle facture</h2>
    <form method="post" action="factures.php" class="formulaire">
      <?= csrf_field() ?>
      <?= patient_select($patients, (string)$form['patient_id']) ?>
      <label>Date <input type="date" name="date_facture" value="<?= h($form['date_facture']) ?>" required></label>
      <?php for ($i = 0; $i < 3; $i++): ?>
      <div class="grille ligne-acte">
        <label>Acte <?= $i + 1 ?>
          <select name="actes[]">
            <option value="">—</option>
            <?php foreach (ACTES as $code => [$libelle, $prix]): ?>
              <option value="<?= h($code) ?>"<?= $code === $form['actes'][$i] ? ' selected' : '' ?>><?= h($libelle . ' (' . format_euros($prix) . ')') ?></option>
            <?php endforeach ?>
          </select>
        </label>
        <label>Qte <input type="number" name="quantites[]" min="1" max="32" value="<?= h($form['quantites'][$i]) ?>"></label>
      </div>
      <?php endfor ?>
      <button type="submit" class="bouton">Creer la facture</button>
    </form>
  </section>
</div>
<?php
page_end();
