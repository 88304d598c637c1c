<?php
declare(strict_types=1);
require __DIR__ . '/app/lib/bootstrap.php';
require __DIR__ . '/app/lib/layout.php';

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
    $p = q1('SELECT id, identifiant, mot_de_passe_hash, nom, prenom FROM praticiens WHERE identifiant = ? AND actif = 1',
        [$identifiant]);
    if ($p !== null && password_verify($motDePasse, $p['mot_de_passe_hash'])) {
        login_as($p);
        if (!empty($_POST['rester_connecte'])) {
            $r = remember((int)$p['id']);
            if (!$r['ok']) {
                flash('erreur', 'Connexion memorisee impossible : ' . $r['error']);
            }
        }
        redirect('index.php');
    }
    $error = 'Identifiant ou mot de passe incorrect.';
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
    <label class="case"><input type="checkbox" name="rester_connecte" value="1"> rester connecte</label>
    <button type="submit" class="bouton">Se connecter</button>
  </form>
</div>
<?php
page_end();
