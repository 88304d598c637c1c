<?php
declare(strict_types=1);
require __DIR__ . '/app/lib/bootstrap.php';
require_once __DIR__ . '/app/lib/layout.php';

$user = require_login();
$vue = in_array($_GET['vue'] ?? '', ['a_venir', 'passes', 'tous'], true) ? $_GET['vue'] : 'a_venir';
$form = [
    'patient_id' => (string)(int)($_GET['patient'] ?? 0),
    'date' => date('Y-m-d', strtotime('+1 day')),
    'heure' => '09:00',
    'duree_minutes' => '30',
    'motif' => '',
];
$erreurs = [];
$echec = null;
$refus = '';
/** Appointments of the practitioner that the new one would overlap, when not yet confirmed. */
$chevauchements = [];

if (is_post()) {
    csrf_check();
    $action = (string)($_POST['action'] ?? '');
    if ($action === 'statut') {
        $statut = (string)($_POST['statut'] ?? '');
        if (!isset(STATUTS_RDV[$statut])) {
            fatal_page('Statut inconnu', 'Ce statut de rendez-vous n\'existe pas.', 400);
        }
        $rdvId = (int)($_POST['id'] ?? 0);
        // Only the changes of TRANSITIONS_RDV are made, in the statement itself.
        $depuis = array_keys(array_filter(TRANSITIONS_RDV, fn (array $vers): bool => in_array($statut, $vers, true)));
        $depuisParams = [];
        foreach ($depuis as $i => $d) {
            $depuisParams['depuis' . $i] = $d;
        }
        $r = write_db('UPDATE rendez_vous SET statut = :statut WHERE id = :id AND statut IN ('
                . ($depuisParams ? ':' . implode(', :', array_keys($depuisParams)) : 'NULL') . ')',
            ['statut' => $statut, 'id' => $rdvId] + $depuisParams);
        if ($r['ok'] && (int)$r['rows'] === 1) {
            flash('succes', ['honore' => 'Rendez-vous honoré.', 'annule' => 'Rendez-vous annulé.', 'prevu' => 'Rendez-vous rétabli.'][$statut]);
            redirect('rendez_vous.php?vue=' . $vue);
        }
        if ($r['ok']) {
            $actuel = q1('SELECT statut FROM rendez_vous WHERE id = :id', ['id' => $rdvId]);
            if ($actuel === null) {
                http_response_code(404);
                $refus = 'Ce rendez-vous n\'existe pas ou a été supprimé : son statut n\'a pas été changé.';
            } else {
                http_response_code(409);
                $refus = match (true) {
                    $actuel['statut'] === $statut => 'Ce rendez-vous est déjà ' . lcfirst(STATUTS_RDV[$statut]) . '.',
                    $actuel['statut'] === 'honore' => 'Ce rendez-vous a été honoré : son statut ne change plus.',
                    default => 'Un rendez-vous ' . lcfirst(STATUTS_RDV[$actuel['statut']] ?? $actuel['statut'])
                        . ' ne peut pas devenir ' . lcfirst(STATUTS_RDV[$statut]) . '.',
                };
            }
        } else {
            $echec = $r;
        }
    } else {
        foreach ($form as $k => $_) {
            $form[$k] = trim((string)($_POST[$k] ?? ''));
        }
        $debut = DateTimeImmutable::createFromFormat('!Y-m-d H:i', $form['date'] . ' ' . $form['heure']);
        if ($debut === false || $debut->format('Y-m-d H:i') !== $form['date'] . ' ' . $form['heure']) {
            $erreurs[] = 'Date ou heure invalide.';
        }
        if (!ctype_digit($form['patient_id']) || (int)$form['patient_id'] <= 0) {
            $erreurs[] = 'Choisissez un patient.';
        }
        if (!ctype_digit($form['duree_minutes']) || (int)$form['duree_minutes'] < 5 || (int)$form['duree_minutes'] > 480) {
            $erreurs[] = 'Durée invalide (de 5 à 480 minutes).';
        }
        if (strlen($form['motif']) > 500) {
            $erreurs[] = 'Motif trop long.';
        }
        if (!$erreurs) {
            // The statement inserts nothing for a patient that does not exist
            // (any more), nor, unless the user confirmed it, over another planned
            // appointment of the practitioner: both are said below.
            $fin = $debut->modify('+' . (int)$form['duree_minutes'] . ' minutes');
            $chevauche = ['praticien' => (int)$user['id'], 'debut' => $debut->format('Y-m-d H:i'), 'fin' => $fin->format('Y-m-d H:i')];
            $r = write_db("INSERT INTO rendez_vous (patient_id, praticien_id, debut, duree_minutes, motif)
                           SELECT id, :praticien, :debut, :duree, :motif FROM patients
                            WHERE id = :patient
                              AND (:confirme = 1 OR NOT EXISTS (
                                   SELECT 1 FROM rendez_vous o
                                    WHERE o.praticien_id = :praticien AND o.statut <> 'annule' AND o.debut < :fin
                                      AND strftime('%Y-%m-%d %H:%M', o.debut, '+' || o.duree_minutes || ' minutes') > :debut))", [
                'patient' => (int)$form['patient_id'],
                'duree' => (int)$form['duree_minutes'],
                'motif' => $form['motif'],
                'confirme' => ($_POST['confirme'] ?? '') === '1' ? 1 : 0,
            ] + $chevauche);
            if ($r['ok'] && (int)$r['rows'] === 0) {
                $chevauchements = q("SELECT o.debut, o.duree_minutes, o.motif, p.nom, p.prenom
                                       FROM rendez_vous o JOIN patients p ON p.id = o.patient_id
                                      WHERE o.praticien_id = :praticien AND o.statut <> 'annule' AND o.debut < :fin
                                        AND strftime('%Y-%m-%d %H:%M', o.debut, '+' || o.duree_minutes || ' minutes') > :debut
                                      ORDER BY o.debut", $chevauche);
                $patientExiste = q1('SELECT id FROM patients WHERE id = :id', ['id' => (int)$form['patient_id']]) !== null;
                $r = $patientExiste && $chevauchements
                    ? ['ok' => false, 'chevauchement' => true]
                    : ['ok' => false, 'error' => 'ce patient n\'existe pas ou a été supprimé'];
                if (!$patientExiste) {
                    $chevauchements = [];
                }
            }
            if ($r['ok']) {
                flash('succes', 'Rendez-vous du ' . format_datetime($debut->format('Y-m-d H:i')) . ' enregistré.');
                redirect('rendez_vous.php');
            }
            if (!isset($r['chevauchement'])) {
                $echec = $r;
            }
        }
    }
}

$maintenant = date('Y-m-d H:i');
$where = match ($vue) {
    'a_venir' => 'WHERE r.debut >= :maintenant',
    'passes' => 'WHERE r.debut < :maintenant',
    'tous' => 'WHERE :maintenant IS NOT NULL',
};
$ordre = $vue === 'a_venir' ? 'ASC' : 'DESC';
$liste = q("SELECT r.id, r.debut, r.duree_minutes, r.motif, r.statut, p.id AS patient_id, p.nom, p.prenom
              FROM rendez_vous r JOIN patients p ON p.id = r.patient_id
             $where ORDER BY r.debut $ordre LIMIT 200", ['maintenant' => $maintenant]);
$patients = q('SELECT id, nom, prenom FROM patients ORDER BY nom COLLATE NOCASE, prenom COLLATE NOCASE');

page_start('Rendez-vous', $user, 'rendez_vous');
?>
<?php if ($echec !== null): ?><?= write_error($echec) ?><?php endif ?>
<?php if ($refus !== ''): ?><div class="alerte alerte-erreur" role="alert"><?= h($refus) ?></div><?php endif ?>
<?php foreach ($erreurs as $e): ?><div class="alerte alerte-erreur" role="alert"><?= h($e) ?></div><?php endforeach ?>
<?php if ($chevauchements): ?>
<div class="alerte alerte-erreur" role="alert">Ce créneau chevauche
  <?php foreach ($chevauchements as $i => $o): ?><?= $i > 0 ? ', ' : '' ?>le rendez-vous de <?= h($o['nom'] . ' ' . $o['prenom']) ?>
    le <?= h(format_datetime($o['debut'])) ?> (<?= (int)$o['duree_minutes'] ?> min<?= $o['motif'] !== '' ? ', ' . h($o['motif']) : '' ?>)<?php endforeach ?>.
  Rien n'est enregistré : changez l'heure, ou confirmez avec « Enregistrer quand même ».</div>
<?php endif ?>
<div class="entete">
  <h1>Rendez-vous</h1>
  <nav class="onglets">
    <?php foreach (['a_venir' => 'À venir', 'passes' => 'Passés', 'tous' => 'Tous'] as $k => $l): ?>
      <a href="rendez_vous.php?vue=<?= $k ?>"<?= $k === $vue ? ' class="actif"' : '' ?>><?= $l ?></a>
    <?php endforeach ?>
  </nav>
</div>
<div class="colonnes large-gauche">
  <section class="carte">
    <?php if (!$liste): ?><p class="vide">Aucun rendez-vous.</p><?php else: ?>
    <table class="rendez-vous"><thead><tr><th>Date</th><th>Patient</th><th>Motif</th><th>Durée</th><th>Statut</th><th></th></tr></thead><tbody>
    <?php foreach ($liste as $r): ?>
      <tr>
        <td><?= h(format_datetime($r['debut'])) ?></td>
        <td><a href="patient.php?id=<?= (int)$r['patient_id'] ?>"><?= h($r['nom'] . ' ' . $r['prenom']) ?></a></td>
        <td><?= h($r['motif']) ?></td>
        <td><?= (int)$r['duree_minutes'] ?> min</td>
        <td><span class="statut statut-<?= h($r['statut']) ?>"><?= h(STATUTS_RDV[$r['statut']] ?? $r['statut']) ?></span></td>
        <td class="actions">
          <?php if (TRANSITIONS_RDV[$r['statut']] ?? []): ?>
          <form method="post" action="rendez_vous.php?vue=<?= $vue ?>" class="en-ligne">
            <?= csrf_field() ?><input type="hidden" name="action" value="statut"><input type="hidden" name="id" value="<?= (int)$r['id'] ?>">
            <?php foreach (TRANSITIONS_RDV[$r['statut']] as $vers): ?>
            <button name="statut" value="<?= h($vers) ?>" class="lien"><?= h(ACTIONS_RDV[$vers]) ?></button>
            <?php endforeach ?>
          </form>
          <?php endif ?>
        </td>
      </tr>
    <?php endforeach ?>
    </tbody></table>
    <?php endif ?>
  </section>
  <section class="carte" id="nouveau">
    <h2>Nouveau rendez-vous</h2>
    <form method="post" action="rendez_vous.php" class="formulaire">
      <?= csrf_field() ?><input type="hidden" name="action" value="ajouter">
      <?= patient_select($patients, (string)$form['patient_id']) ?>
      <div class="grille">
        <label>Date <input type="date" name="date" value="<?= h($form['date']) ?>" required></label>
        <label>Heure <input type="time" name="heure" value="<?= h($form['heure']) ?>" step="300" required></label>
      </div>
      <label>Durée (minutes) <input type="number" name="duree_minutes" min="5" max="480" step="5" value="<?= h($form['duree_minutes']) ?>" required></label>
      <label>Motif <input name="motif" value="<?= h($form['motif']) ?>" maxlength="500" placeholder="Détartrage, contrôle, soin…"></label>
      <button type="submit" class="bouton">Enregistrer le rendez-vous</button>
      <?php if ($chevauchements): ?>
      <button type="submit" name="confirme" value="1" class="bouton secondaire">Enregistrer quand même</button>
      <?php endif ?>
    </form>
  </section>
</div>
<?php
page_end();
