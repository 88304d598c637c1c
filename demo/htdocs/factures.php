<?php
declare(strict_types=1);
require __DIR__ . '/app/lib/bootstrap.php';
require_once __DIR__ . '/app/lib/layout.php';

$user = require_login();

// A small catalogue of common dental acts (code, label, price in cents).
const ACTES = [
    'HBQK002' => ['Radiographie intrabuccale', 1996],
    'HBJD001' => ['Détartrage et polissage', 2892],
    'HBMD038' => ['Restauration d\'une face (composite)', 2651],
    'HBMD044' => ['Restauration de deux faces (composite)', 4510],
    'HBGD018' => ['Avulsion d\'une troisième molaire', 8360],
    'YYYY010' => ['Radiographie panoramique', 2000],
    'HBMD001' => ['Contrôle et ajustement de bridge', 4500],
    'CONS001' => ['Consultation', 2300],
];

/** Lines of the new-invoice form. */
const LIGNES_FACTURE = 8;

$form = ['patient_id' => (string)(int)($_GET['patient'] ?? 0), 'actes' => array_fill(0, LIGNES_FACTURE, ''),
         'quantites' => array_fill(0, LIGNES_FACTURE, '1')];
$erreurs = [];
$echec = null;

if (is_post() && ($_POST['action'] ?? '') === 'payer') {
    csrf_check();
    $factureId = (int)($_POST['id'] ?? 0);
    $r = write_db("UPDATE factures SET statut = 'payee', payee_le = :maintenant WHERE id = :id AND statut = 'emise'",
        ['maintenant' => now_local(), 'id' => $factureId]);
    if ($r['ok'] && (int)$r['rows'] === 1) {
        $numero = q1('SELECT numero FROM factures WHERE id = :id', ['id' => $factureId])['numero'] ?? '';
        flash('succes', 'Facture ' . $numero . ' marquée payée.');
        redirect('factures.php');
    }
    if ($r['ok']) {
        $f = q1('SELECT numero FROM factures WHERE id = :id', ['id' => $factureId]);
        http_response_code($f === null ? 404 : 409);
        $erreurs[] = $f === null ? 'Cette facture n\'existe pas.' : 'La facture ' . $f['numero'] . ' est déjà payée.';
    } else {
        $echec = $r;
    }
} elseif (is_post()) {
    csrf_check();
    $form['patient_id'] = trim((string)($_POST['patient_id'] ?? ''));
    $actes = is_array($_POST['actes'] ?? null) ? array_values($_POST['actes']) : [];
    $quantites = is_array($_POST['quantites'] ?? null) ? array_values($_POST['quantites']) : [];
    $lignes = [];
    for ($i = 0; $i < LIGNES_FACTURE; $i++) {
        $form['actes'][$i] = is_string($actes[$i] ?? null) ? $actes[$i] : '';
        $form['quantites'][$i] = is_string($quantites[$i] ?? null) ? trim($quantites[$i]) : '1';
        if ($form['actes'][$i] === '') {
            continue;
        }
        if (!isset(ACTES[$form['actes'][$i]])) {
            $erreurs[] = 'Acte inconnu.';
        } elseif (!ctype_digit($form['quantites'][$i]) || (int)$form['quantites'][$i] < 1 || (int)$form['quantites'][$i] > 32) {
            $erreurs[] = 'Quantité invalide (de 1 à 32).';
        } else {
            $lignes[] = [$form['actes'][$i], (int)$form['quantites'][$i]];
        }
    }
    if (!$lignes && !$erreurs) {
        $erreurs[] = 'Ajoutez au moins un acte.';
    }
    if (!ctype_digit($form['patient_id']) || (int)$form['patient_id'] <= 0) {
        $erreurs[] = 'Choisissez un patient.';
    }
    if (!$erreurs) {
        $r = create_invoice((int)$form['patient_id'], (int)$user['id'], $lignes);
        if ($r['ok']) {
            flash('succes', 'Facture ' . $r['numero'] . ' créée.');
            redirect('factures.php');
        }
        $echec = $r;
    }
}

/**
 * Issues an invoice today. Its number is the next one of the year of issue,
 * computed inside the INSERT so that two invoices cannot take the same one; the
 * same statement copies the patient and the practitioner as they are now, and
 * refuses to date an invoice before the last one (a clock set back would break
 * the order of the series).
 * The gateway runs one statement per call: the lines travel in that statement
 * (as JSON, unpacked by a trigger of the schema), and the total is summed from
 * them there, so an invoice exists whole or not at all.
 */
function create_invoice(int $patientId, int $praticienId, array $lignes): array
{
    $maintenant = now_local();
    $date = substr($maintenant, 0, 10);
    $json = [];
    foreach ($lignes as [$code, $quantite]) {
        $json[] = ['code' => $code, 'libelle' => ACTES[$code][0], 'quantite' => $quantite, 'prix' => ACTES[$code][1]];
    }
    $r = write_db("INSERT INTO factures (numero, patient_id, praticien_id, date_facture, emise_le,
                                         patient_nom, patient_prenom, patient_date_naissance, patient_adresse,
                                         praticien_nom, praticien_prenom, praticien_specialite, total_centimes,
                                         lignes_json)
                   SELECT :annee || '-' || printf('%04d', coalesce((SELECT max(CAST(substr(numero, 6) AS INTEGER))
                                                                      FROM factures WHERE numero LIKE :annee || '-%'), 0) + 1),
                          p.id, pr.id, :date, :maintenant,
                          p.nom, p.prenom, p.date_naissance, p.adresse, pr.nom, pr.prenom, pr.specialite,
                          (SELECT sum(json_extract(value, '$.quantite') * json_extract(value, '$.prix'))
                             FROM json_each(:lignes)),
                          :lignes
                     FROM patients p, praticiens pr
                    WHERE p.id = :patient AND pr.id = :praticien
                      AND NOT EXISTS (SELECT 1 FROM factures WHERE date_facture > :date)",
        ['annee' => substr($date, 0, 4), 'patient' => $patientId, 'praticien' => $praticienId, 'date' => $date,
         'maintenant' => $maintenant, 'lignes' => json_encode($json, JSON_UNESCAPED_UNICODE | JSON_THROW_ON_ERROR)]);
    if (!$r['ok']) {
        return $r;
    }
    if ((int)$r['rows'] === 0) {
        if (q1('SELECT id FROM patients WHERE id = :id', ['id' => $patientId]) === null) {
            return ['ok' => false, 'error' => 'ce patient n\'existe pas ou a été supprimé'];
        }
        return ['ok' => false, 'error' => 'une facture est déjà datée après aujourd\'hui ('
            . format_datetime($date) . ') : vérifiez la date de l\'ordinateur'];
    }
    $factureId = (int)$r['last_id'];
    $numero = q1('SELECT numero FROM factures WHERE id = :id', ['id' => $factureId])['numero'] ?? '';
    return ['ok' => true, 'numero' => $numero, 'id' => $factureId];
}

// Invoices as issued: the names are those printed on them.
$factures = q('SELECT f.id, f.numero, f.date_facture, f.statut, f.patient_id, f.patient_nom AS nom,
                      f.patient_prenom AS prenom, f.total_centimes AS total
                 FROM factures f ORDER BY f.numero DESC LIMIT 200');
$patients = q('SELECT id, nom, prenom FROM patients ORDER BY nom COLLATE NOCASE, prenom COLLATE NOCASE');
// "Marquer payée" asks first: the invoice to confirm, when still unpaid.
$aPayer = isset($_GET['payer'])
    ? q1("SELECT id, numero, patient_nom, patient_prenom, total_centimes FROM factures WHERE id = :id AND statut = 'emise'",
        ['id' => (int)$_GET['payer']])
    : null;

page_start('Factures', $user, 'factures');
?>
<?php if ($echec !== null): ?><?= write_error($echec) ?><?php endif ?>
<?php foreach (array_unique($erreurs) as $e): ?><div class="alerte alerte-erreur" role="alert"><?= h($e) ?></div><?php endforeach ?>
<?php if ($aPayer !== null): ?>
<section class="carte confirmation" role="alertdialog" aria-labelledby="confirmer-paiement">
  <h2 id="confirmer-paiement">Marquer la facture <?= h($aPayer['numero']) ?> payée ?</h2>
  <p><?= h($aPayer['patient_nom'] . ' ' . $aPayer['patient_prenom']) ?>, <?= h(format_euros((int)$aPayer['total_centimes'])) ?>.
    Une facture payée ne peut plus revenir à « Émise ».</p>
  <form method="post" action="factures.php" class="en-ligne">
    <?= csrf_field() ?><input type="hidden" name="action" value="payer"><input type="hidden" name="id" value="<?= (int)$aPayer['id'] ?>">
    <button type="submit" class="bouton" autofocus>Confirmer le paiement</button>
    <a href="factures.php">Annuler</a>
  </form>
</section>
<?php endif ?>
<div class="entete">
  <h1>Factures</h1>
  <?php if ($factures): ?>
    <a class="bouton secondaire" href="facture.php?id=<?= (int)$factures[0]['id'] ?>" accesskey="d">Télécharger la dernière facture</a>
  <?php endif ?>
</div>
<div class="colonnes large-gauche">
  <section class="carte">
    <?php if (!$factures): ?><p class="vide">Aucune facture.</p><?php else: ?>
    <table class="factures"><thead><tr><th>Numéro</th><th>Date</th><th>Patient</th><th>Montant</th><th>Statut</th><th></th></tr></thead><tbody>
    <?php foreach ($factures as $f): ?>
      <tr>
        <td><?= h($f['numero']) ?></td>
        <td><?= h(format_datetime($f['date_facture'])) ?></td>
        <td><a href="patient.php?id=<?= (int)$f['patient_id'] ?>"><?= h($f['nom'] . ' ' . $f['prenom']) ?></a></td>
        <td class="montant"><?= h(format_euros((int)$f['total'])) ?></td>
        <td><span class="statut statut-<?= h($f['statut']) ?>"><?= $f['statut'] === 'payee' ? 'Payée' : 'Émise' ?></span></td>
        <td class="actions"><a class="telecharger" href="facture.php?id=<?= (int)$f['id'] ?>">Télécharger le PDF</a>
          <?php if ($f['statut'] === 'emise'): ?>
          <a class="payer" href="factures.php?payer=<?= (int)$f['id'] ?>">Marquer payée</a>
          <?php endif ?></td>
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
      <p class="vide">Datée du jour (<?= h(format_datetime(date('Y-m-d'))) ?>) et numérotée à la création.</p>
      <?php for ($i = 0; $i < LIGNES_FACTURE; $i++): ?>
      <div class="grille ligne-acte">
        <label>Acte <?= $i + 1 ?>
          <select name="actes[]">
            <option value="">—</option>
            <?php foreach (ACTES as $code => [$libelle, $prix]): ?>
              <option value="<?= h($code) ?>"<?= $code === $form['actes'][$i] ? ' selected' : '' ?>><?= h($libelle . ' (' . format_euros($prix) . ')') ?></option>
            <?php endforeach ?>
          </select>
        </label>
        <label>Qté <input type="number" name="quantites[]" min="1" max="32" value="<?= h($form['quantites'][$i]) ?>"></label>
      </div>
      <?php endfor ?>
      <button type="submit" class="bouton">Créer la facture</button>
    </form>
  </section>
</div>
<?php
page_end();
