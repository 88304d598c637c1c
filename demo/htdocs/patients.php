<?php
declare(strict_types=1);
require __DIR__ . '/app/lib/bootstrap.php';
require_once __DIR__ . '/app/lib/layout.php';

$user = require_login();
$recherche = trim((string)($_GET['q'] ?? ''));

$sql = 'SELECT p.id, p.nom, p.prenom, p.date_naissance, p.telephone,
               (SELECT min(r.debut) FROM rendez_vous r
                 WHERE r.patient_id = p.id AND r.statut = \'prevu\' AND r.debut >= :maintenant) AS prochain
          FROM patients p';
$params = ['maintenant' => date('Y-m-d H:i')];
if ($recherche !== '') {
    // The search text is a bound value; its own % and _ are matched literally.
    $motif = '%' . strtr($recherche, ['\\' => '\\\\', '%' => '\\%', '_' => '\\_']) . '%';
    $sql .= " WHERE p.nom LIKE :motif ESCAPE '\\' OR p.prenom LIKE :motif ESCAPE '\\'
              OR (p.prenom || ' ' || p.nom) LIKE :motif ESCAPE '\\' OR (p.nom || ' ' || p.prenom) LIKE :motif ESCAPE '\\'
              OR p.telephone LIKE :motif ESCAPE '\\'";
    $params['motif'] = $motif;
}
$sql .= ' ORDER BY p.nom COLLATE NOCASE, p.prenom COLLATE NOCASE';
$patients = q($sql, $params);

page_start('Patients', $user, 'patients');
?>
<div class="entete">
  <h1>Patients</h1>
  <a class="bouton" href="patient_form.php" accesskey="n">Nouveau patient</a>
</div>
<form class="recherche" method="get" action="patients.php" role="search">
  <input type="search" name="q" value="<?= h($recherche) ?>" placeholder="Nom, prénom ou téléphone" aria-label="Rechercher un patient">
  <button type="submit" class="bouton secondaire">Rechercher</button>
  <?php if ($recherche !== ''): ?><a href="patients.php">Effacer</a><?php endif ?>
</form>
<section class="carte">
<?php if (!$patients): ?>
  <p class="vide"><?= $recherche !== '' ? 'Aucun patient ne correspond à « ' . h($recherche) . ' ».' : 'Aucun patient enregistré.' ?></p>
<?php else: ?>
  <table class="patients">
    <thead><tr><th>Nom</th><th>Prénom</th><th>Naissance</th><th>Téléphone</th><th>Prochain rendez-vous</th><th></th></tr></thead>
    <tbody>
    <?php foreach ($patients as $p): ?>
      <tr>
        <td><a href="patient.php?id=<?= (int)$p['id'] ?>"><?= h($p['nom']) ?></a></td>
        <td><?= h($p['prenom']) ?></td>
        <td><?= h(format_datetime((string)$p['date_naissance'])) ?></td>
        <td><?= h($p['telephone']) ?></td>
        <td><?= $p['prochain'] !== null ? h(format_datetime($p['prochain'])) : '<span class="vide">—</span>' ?></td>
        <td class="actions"><a href="patient_form.php?id=<?= (int)$p['id'] ?>">Modifier</a></td>
      </tr>
    <?php endforeach ?>
    </tbody>
  </table>
  <p class="compte"><?= count($patients) ?> patient<?= count($patients) > 1 ? 's' : '' ?></p>
<?php endif ?>
</section>
<?php
page_end();
