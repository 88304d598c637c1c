<?php
declare(strict_types=1);
require __DIR__ . '/app/lib/bootstrap.php';
require_once __DIR__ . '/app/lib/layout.php';

db();   // a missing working base is said at once, not after typing a password
// A remembered or still open login goes straight to the dashboard.
if (current_user() !== null) {
    redirect('index.php');
}

$error = '';
$identifiant = '';
if (is_post()) {
    csrf_check();
    $identifiant = trim((string)($_POST['identifiant'] ?? ''));
    $motDePasse = (string)($_POST['mot_de_passe'] ?? '');
    // When the attempt cannot be counted (no write gateway), the last count still holds.
    $essai = login_attempt($identifiant) ?? login_wait($identifiant) === 0;
    if (!$essai) {
        // Not even a right password opens the account until the wait is over.
        http_response_code(429);
        $minutes = max(1, (int)ceil(login_wait($identifiant) / 60));
        $error = 'Trop d\'essais infructueux pour cet identifiant : réessayez dans '
            . $minutes . ' minute' . ($minutes > 1 ? 's' : '') . '.';
    } else {
        $p = q1('SELECT id, identifiant, mot_de_passe_hash, nom, prenom FROM praticiens WHERE identifiant = ? AND actif = 1',
            [$identifiant]);
        // An unknown identifiant costs a verification too, so that the time of
        // the answer does not tell which accounts exist.
        $valide = password_verify($motDePasse, $p['mot_de_passe_hash'] ?? LOGIN_DUMMY_HASH) && $p !== null;
        if ($valide) {
            login_succeeded($identifiant);
            login_as($p);
            if (!empty($_POST['rester_connecte'])) {
                $r = remember((int)$p['id']);
                if (!$r['ok']) {
                    flash('erreur', 'Connexion mémorisée impossible : ' . $r['error']);
                }
            }
            redirect('index.php');
        }
        $error = 'Identifiant ou mot de passe incorrect.';
    }
}

page_start('Connexion', null);
?>
<div class="connexion">
  <form class="carte" method="post" action="login.php">
    <div class="marque-connexion"><img src="logo.php" alt="" width="64" height="64">
      <h1><?= h(APP_NAME) ?></h1></div>
    <?php if ($error !== ''): ?><div class="alerte alerte-erreur" role="alert"><?= h($error) ?></div><?php endif ?>
    <?= csrf_field() ?>
    <label>Identifiant <input name="identifiant" autocomplete="username" required autofocus value="<?= h($identifiant) ?>"></label>
    <label>Mot de passe <input name="mot_de_passe" type="password" autocomplete="current-password" required></label>
    <label class="case"><input type="checkbox" name="rester_connecte" value="1"> rester connecté</label>
    <button type="submit" class="bouton">Se connecter</button>
  </form>
</div>
<?php
page_end();
