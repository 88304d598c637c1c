<?php
declare(strict_types=1);

function page_start(string $title, ?array $user, string $active = ''): void
{
    header('Content-Type: text/html; charset=utf-8');
    header('X-Content-Type-Options: nosniff');
    echo '<!doctype html><html lang="fr"><head><meta charset="utf-8">'
        . '<meta name="viewport" content="width=device-width, initial-scale=1">'
        . '<title>' . h($title) . ' — ' . h(APP_NAME) . '</title>'
        . '<link rel="icon" href="logo.php">'
        . '<link rel="stylesheet" href="assets/style.css"></head><body>';
    if ($user !== null) {
        $nav = [
            // Keyboard shortcuts (Alt+letter) for staff who keep their hands on the keyboard.
            'index' => ['index.php', 'Tableau de bord', 't'],
            'patients' => ['patients.php', 'Patients', 'p'],
            'rendez_vous' => ['rendez_vous.php', 'Rendez-vous', 'r'],
            'factures' => ['factures.php', 'Factures', 'f'],
        ];
        echo '<header class="barre"><a class="marque" href="index.php"><img src="logo.php" alt="" width="32" height="32">'
            . '<span>' . h(APP_NAME) . '</span></a><nav>';
        foreach ($nav as $key => [$href, $label, $touche]) {
            echo '<a href="' . h($href) . '" accesskey="' . $touche . '"' . ($key === $active ? ' class="actif"' : '') . '>' . h($label) . '</a>';
        }
        echo '</nav><form class="deconnexion" method="post" action="logout.php">' . csrf_field()
            . '<span>Dr ' . h($user['prenom'] . ' ' . $user['nom']) . '</span>'
            . '<button type="submit" class="lien">Se déconnecter</button></form></header>';
    }
    echo '<main class="contenu">';
    foreach (take_flashes() as [$type, $text]) {
        echo '<div class="alerte alerte-' . h($type) . '" role="alert">' . h($text) . '</div>';
    }
}

function page_end(): void
{
    echo '</main></body></html>';
}

/** The red alert that shows a failed write as the gateway reported it. */
function write_error(array $result): string
{
    return '<div class="alerte alerte-erreur" role="alert">Enregistrement impossible : '
        . h((string)($result['error'] ?? 'erreur inconnue')) . '</div>';
}

// The patient picker of the appointment and invoice forms; $selected is the
// submitted id (text), so a form shown again after an error keeps the choice.
function patient_select(array $patients, string $selected): string
{
    $html = '<label>Patient <select name="patient_id" required><option value="">— Choisir —</option>';
    foreach ($patients as $p) {
        $id = (string)(int)$p['id'];
        $html .= '<option value="' . $id . '"' . ($id === $selected ? ' selected' : '') . '>'
            . h($p['nom'] . ' ' . $p['prenom']) . '</option>';
    }
    return $html . '</select></label>';
}
