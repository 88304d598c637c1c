<?php
declare(strict_types=1);
require __DIR__ . '/app/lib/bootstrap.php';
require_once __DIR__ . '/app/lib/layout.php';

$user = require_login();
$id = (int)($_GET['id'] ?? $_POST['id'] ?? 0);
$echec = null;
$refus = '';

if (is_post() && ($_POST['action'] ?? '') === 'supprimer') {
    csrf_check();
    // Invoices are kept, and so is their patient: the statement deletes nothing
    // when the patient has one, and the reason is told in plain words.
    $r = write_db('DELETE FROM patients WHERE id = :id AND NOT EXISTS (SELECT 1 FROM factures WHERE patient_id = :id)',
        ['id' => $id]);
    if ($r['ok'] && (int)$r['rows'] === 1) {
        flash('succes', 'Patient supprimé.');
        redirect('patients.php');
    }
    if ($r['ok']) {
        $n = (int)q1('SELECT count(*) AS n FROM factures WHERE patient_id = :id', ['id' => $id])['n'];
        if ($n === 0) {
            fatal_page('Patient introuvable', 'Ce patient n\'existe pas ou a déjà été supprimé.', 404);
        }
        http_response_code(409);
        $refus = 'Ce patient ne peut pas être supprimé : il a ' . $n . ' facture' . ($n > 1 ? 's' : '')
            . ', que le cabinet doit conserver. Sa fiche reste enregistrée.';
    } else {
        $echec = $r;
    }
}

$p = q1('SELECT * FROM patients WHERE id = :id', ['id' => $id]);
if ($p === null) {
    fatal_page('Patient introuvable', 'Ce patient n\'existe pas ou a été supprimé.', 404);
}
$rdv = q('SELECT r.*, pr.nom AS praticien FROM rendez_vous r JOIN praticiens pr ON pr.id = r.praticien_id
           WHERE r.patient_id = :id ORDER BY r.debut DESC', ['id' => $id]);
$factures = q('SELECT f.id, f.numero, f.date_facture, f.statut, f.total_centimes AS total
                 FROM factures f WHERE f.patient_id = :id ORDER BY f.date_facture DESC, f.id DESC', ['id' => $id]);

page_start($p['prenom'] . ' ' . $p['nom'], $user, 'patients');
?>
<?php if ($echec !== null): ?><?= write_error($echec) ?><?php endif ?>
<?php if ($refus !== ''): ?><div class="alerte alerte-erreur" role="alert"><?= h($refus) ?></div><?php endif ?>
<div class="entete">
  <h1><?= h($p['prenom'] . ' ' . $p['nom']) ?></h1>
  <div class="boutons">
    <a class="bouton" href="rendez_vous.php?patient=<?= $id ?>#nouveau">Nouveau rendez-vous</a>
    <a class="bouton secondaire" href="factures.php?patient=<?= $id ?>#nouvelle">Nouvelle facture</a>
    <a class="bouton secondaire" href="patient_form.php?id=<?= $id ?>">Modifier</a>
  </div>
</div>
<div class="colonnes">
  <section class="carte">
    <h2>Fiche</h2>
    <dl class="fiche">
      <dt>Date de naissance</dt><dd><?= h(format_datetime((string)$p['date_naissance'])) ?: '—' ?></dd>
      <dt>Téléphone</dt><dd><?= h($p['telephone']) ?: '—' ?></dd>
      <dt>E-mail</dt><dd><?= h($p['email']) ?: '—' ?></dd>
      <dt>Adresse</dt><dd><?= h($p['adresse']) ?: '—' ?></dd>
      <dt>Notes</dt><dd><?= nl2br(h($p['notes'])) ?: '—' ?></dd>
      <dt>Dossier créé le</dt><dd><?= h(format_datetime($p['cree_le'])) ?></dd>
    </dl>
    <?php if ($factures): ?>
    <p class="vide">Ce patient a des factures : sa fiche est conservée avec elles.</p>
    <?php else: ?>
    <form method="post" action="patient.php?id=<?= $id ?>" onsubmit="return confirm('Supprimer ce patient et ses rendez-vous ?')">
      <?= csrf_field() ?><input type="hidden" name="action" value="supprimer">
      <button type="submit" class="bouton danger">Supprimer le patient</button>
    </form>
    <?php endif ?>
  </section>
  <section class="carte">
    <h2>Rendez-vous</h2>
    <?php if (!$rdv): ?><p class="vide">Aucun rendez-vous.</p><?php else: ?>
    <table><thead><tr><th>Date</th><th>Motif</th><th>Statut</th></tr></thead><tbody>
    <?php foreach ($rdv as $r): ?>
      <tr><td><?= h(format_datetime($r['debut'])) ?></td><td><?= h($r['motif']) ?></td>
          <td><span class="statut statut-<?= h($r['statut']) ?>"><?= h(STATUTS_RDV[$r['statut']] ?? $r['statut']) ?></span></td></tr>
    <?php endforeach ?>
    </tbody></table>
    <?php endif ?>
    <h2>Factures</h2>
    <?php if (!$factures): ?><p class="vide">Aucune facture.</p><?php else: ?>
    <table><thead><tr><th>Numéro</th><th>Date</th><th>Montant</th><th></th></tr></thead><tbody>
    <?php foreach ($factures as $f): ?>
      <tr><td><?= h($f['numero']) ?></td><td><?= h(format_datetime($f['date_facture'])) ?></td>
          <td class="montant"><?= h(format_euros((int)$f['total'])) ?></td>
          <td><a href="facture.php?id=<?= (int)$f['id'] ?>">Télécharger le PDF</a></td></tr>
    <?php endforeach ?>
    </tbody></table>
    <?php endif ?>
  </section>
</div>
<?php
page_end();
