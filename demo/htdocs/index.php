<?php
declare(strict_types=1);
require __DIR__ . '/app/lib/bootstrap.php';
require_once __DIR__ . '/app/lib/layout.php';

$user = current_user();
if ($user === null) {
    redirect('login.php');
}

$today = date('Y-m-d');
$nbPatients = (int)q1('SELECT count(*) AS n FROM patients')['n'];
$rdvJour = q("SELECT r.id, r.debut, r.duree_minutes, r.motif, r.statut, p.id AS patient_id, p.nom, p.prenom
                FROM rendez_vous r JOIN patients p ON p.id = r.patient_id
               WHERE substr(r.debut, 1, 10) = ? AND r.statut <> 'annule' ORDER BY r.debut", [$today]);
$prochains = q("SELECT r.id, r.debut, r.motif, p.id AS patient_id, p.nom, p.prenom
                  FROM rendez_vous r JOIN patients p ON p.id = r.patient_id
                 WHERE r.debut > ? AND r.statut = 'prevu' ORDER BY r.debut LIMIT 5", [$today . ' 23:59']);
$impayees = q1("SELECT count(*) AS n FROM factures WHERE statut = 'emise'")['n'];

page_start('Tableau de bord', $user, 'index');
?>
<h1>Bonjour Dr <?= h($user['prenom'] . ' ' . $user['nom']) ?></h1>
<section class="tuiles">
  <a class="tuile" href="patients.php"><strong><?= $nbPatients ?></strong><span>Patients</span></a>
  <a class="tuile" href="rendez_vous.php"><strong><?= count($rdvJour) ?></strong><span>Rendez-vous aujourd'hui</span></a>
  <a class="tuile" href="factures.php"><strong><?= (int)$impayees ?></strong><span>Factures en attente</span></a>
</section>
<div class="colonnes">
  <section class="carte">
    <h2>Aujourd'hui</h2>
    <?php if (!$rdvJour): ?>
      <p class="vide">Aucun rendez-vous aujourd'hui.</p>
    <?php else: ?>
      <table><thead><tr><th>Heure</th><th>Patient</th><th>Motif</th><th>Durée</th></tr></thead><tbody>
      <?php foreach ($rdvJour as $r): ?>
        <tr><td><?= h(substr($r['debut'], 11, 5)) ?></td>
            <td><a href="patient.php?id=<?= (int)$r['patient_id'] ?>"><?= h($r['nom'] . ' ' . $r['prenom']) ?></a></td>
            <td><?= h($r['motif']) ?></td><td><?= (int)$r['duree_minutes'] ?> min</td></tr>
      <?php endforeach ?>
      </tbody></table>
    <?php endif ?>
  </section>
  <section class="carte">
    <h2>Prochains rendez-vous</h2>
    <?php if (!$prochains): ?>
      <p class="vide">Aucun rendez-vous à venir.</p>
    <?php else: ?>
      <ul class="liste">
      <?php foreach ($prochains as $r): ?>
        <li><span class="date"><?= h(format_datetime($r['debut'])) ?></span>
            <a href="patient.php?id=<?= (int)$r['patient_id'] ?>"><?= h($r['nom'] . ' ' . $r['prenom']) ?></a>
            <span class="motif"><?= h($r['motif']) ?></span></li>
      <?php endforeach ?>
      </ul>
    <?php endif ?>
    <p><a class="bouton" href="rendez_vous.php#nouveau">Nouveau rendez-vous</a></p>
  </section>
</div>
<?php
page_end();
