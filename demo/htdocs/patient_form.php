<?php
declare(strict_types=1);
require __DIR__ . '/app/lib/bootstrap.php';
require_once __DIR__ . '/app/lib/layout.php';

$user = require_login();
$id = (int)($_GET['id'] ?? $_POST['id'] ?? 0);
$champs = ['nom', 'prenom', 'date_naissance', 'telephone', 'email', 'adresse', 'notes'];
$patient = array_fill_keys($champs, '');
if ($id > 0) {
    $existant = q1('SELECT * FROM patients WHERE id = :id', ['id' => $id]);
    if ($existant === null) {
        fatal_page('Patient introuvable', 'Ce patient n\'existe pas ou a été supprimé.', 404);
    }
    foreach ($champs as $c) {
        $patient[$c] = (string)($existant[$c] ?? '');
    }
    // Shown as staff type it.
    $patient['date_naissance'] = format_datetime($patient['date_naissance']);
}

$erreurs = [];
$echec = null;
if (is_post()) {
    csrf_check();
    foreach ($champs as $c) {
        $patient[$c] = trim((string)($_POST[$c] ?? ''));
    }
    $erreurs = validate_patient($patient);
    if (!$erreurs) {
        $valeurs = [];
        foreach ($champs as $c) {
            // Optional fields left empty are stored as NULL, not ''.
            $valeurs[$c] = ($patient[$c] === '' && !in_array($c, ['nom', 'prenom'], true)) ? null : $patient[$c];
        }
        $valeurs['date_naissance'] = $patient['date_naissance'] === '' ? null : typed_date($patient['date_naissance']);
        if ($id > 0) {
            $r = write_db('UPDATE patients SET nom = :nom, prenom = :prenom, date_naissance = :date_naissance,
                                  telephone = :telephone, email = :email, adresse = :adresse, notes = :notes,
                                  modifie_le = :modifie_le
                            WHERE id = :id', $valeurs + ['id' => $id, 'modifie_le' => now_local()]);
            if ($r['ok'] && (int)$r['rows'] === 0) {
                $r = ['ok' => false, 'error' => 'ce patient n\'existe plus'];
            }
        } else {
            $r = write_db('INSERT INTO patients (nom, prenom, date_naissance, telephone, email, adresse, notes, cree_le)
                           VALUES (:nom, :prenom, :date_naissance, :telephone, :email, :adresse, :notes, :cree_le)',
                $valeurs + ['cree_le' => now_local()]);
        }
        if ($r['ok']) {
            $nouvelId = $id > 0 ? $id : (int)$r['last_id'];
            flash('succes', $id > 0 ? 'Patient mis à jour.' : 'Patient ' . $patient['prenom'] . ' ' . $patient['nom'] . ' enregistré.');
            redirect('patient.php?id=' . $nouvelId);
        }
        $echec = $r;
    }
}

function validate_patient(array $p): array
{
    $e = [];
    if ($p['nom'] === '') {
        $e['nom'] = 'Le nom est obligatoire.';
    }
    if ($p['prenom'] === '') {
        $e['prenom'] = 'Le prénom est obligatoire.';
    }
    if ($p['date_naissance'] !== '') {
        $date = typed_date($p['date_naissance']);
        if ($date === null) {
            $e['date_naissance'] = 'Date de naissance invalide : écrivez-la JJ/MM/AAAA, par exemple 22/03/1987.';
        } elseif (new DateTimeImmutable($date) > new DateTimeImmutable('today')) {
            $e['date_naissance'] = 'La date de naissance est dans le futur.';
        }
    }
    if ($p['email'] !== '' && filter_var($p['email'], FILTER_VALIDATE_EMAIL) === false) {
        $e['email'] = 'Adresse e-mail invalide.';
    }
    if ($p['telephone'] !== '' && !preg_match('/^[0-9 +().-]{6,20}$/', $p['telephone'])) {
        $e['telephone'] = 'Numéro de téléphone invalide.';
    }
    foreach ($p as $c => $v) {
        if (strlen($v) > 2000) {
            $e[$c] = 'Texte trop long.';
        }
    }
    return $e;
}

/**
 * A date as staff type it, "22/03/1987", "22031987", "22-03-1987", "22.03.1987",
 * or as stored, "1987-03-22"; returned as stored, or null when it is not a day
 * of the calendar (never guessed into another day).
 */
function typed_date(string $typed): ?string
{
    $typed = trim($typed);
    if (preg_match('/^(\d{4})-(\d{2})-(\d{2})$/', $typed, $m)) {
        [$y, $mo, $d] = [$m[1], $m[2], $m[3]];
    } elseif (preg_match('/^(\d{1,2})([\/.\- ])(\d{1,2})\2(\d{4})$/', $typed, $m)) {
        [$y, $mo, $d] = [$m[4], $m[3], $m[1]];
    } elseif (preg_match('/^(\d{2})(\d{2})(\d{4})$/', $typed, $m)) {
        [$y, $mo, $d] = [$m[3], $m[2], $m[1]];
    } else {
        return null;
    }
    if ((int)$y < 1800 || !checkdate((int)$mo, (int)$d, (int)$y)) {
        return null;
    }
    return sprintf('%04d-%02d-%02d', (int)$y, (int)$mo, (int)$d);
}

function champ(string $nom, string $libelle, array $patient, array $erreurs, string $type = 'text', string $extra = ''): string
{
    $html = '<label' . (isset($erreurs[$nom]) ? ' class="invalide"' : '') . '>' . h($libelle)
        . ' <input type="' . h($type) . '" name="' . h($nom) . '" value="' . h($patient[$nom]) . '"' . $extra . '>';
    if (isset($erreurs[$nom])) {
        $html .= '<span class="message">' . h($erreurs[$nom]) . '</span>';
    }
    return $html . '</label>';
}

$titre = $id > 0 ? 'Modifier le patient' : 'Nouveau patient';
page_start($titre, $user, 'patients');
?>
<div class="entete"><h1><?= h($titre) ?></h1></div>
<?php if ($echec !== null): ?><?= write_error($echec) ?><?php endif ?>
<?php if ($erreurs): ?><div class="alerte alerte-erreur" role="alert">Corrigez les champs signalés.</div><?php endif ?>
<form class="carte formulaire" method="post" action="patient_form.php<?= $id > 0 ? '?id=' . $id : '' ?>">
  <?= csrf_field() ?>
  <div class="grille">
    <?= champ('nom', 'Nom', $patient, $erreurs, 'text', ' required maxlength="100" autofocus') ?>
    <?= champ('prenom', 'Prénom', $patient, $erreurs, 'text', ' required maxlength="100"') ?>
    <?php // A text field: the browser's date widget turns a typed "22031987" into another day. ?>
    <?= champ('date_naissance', 'Date de naissance', $patient, $erreurs, 'text',
        ' inputmode="numeric" placeholder="JJ/MM/AAAA" maxlength="10" autocomplete="bday"') ?>
    <?= champ('telephone', 'Téléphone', $patient, $erreurs, 'tel') ?>
    <?= champ('email', 'E-mail', $patient, $erreurs, 'email') ?>
    <?= champ('adresse', 'Adresse', $patient, $erreurs) ?>
  </div>
  <label>Notes médicales <textarea name="notes" rows="3"><?= h($patient['notes']) ?></textarea></label>
  <div class="boutons">
    <button type="submit" class="bouton">Enregistrer</button>
    <a href="<?= $id > 0 ? 'patient.php?id=' . $id : 'patients.php' ?>">Annuler</a>
  </div>
</form>
<?php
page_end();
