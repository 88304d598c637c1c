<?php
declare(strict_types=1);
require __DIR__ . '/app/lib/bootstrap.php';

// POST with the form's token only: a link elsewhere cannot log the user out.
if (!is_post()) {
    redirect('index.php');
}
csrf_check();
forget_remembered();
$_SESSION = [];
setcookie(session_name(), '', cookie_options(time() - 3600));
session_destroy();
redirect('login.php');
