<?php
declare(strict_types=1);
require __DIR__ . '/app/lib/bootstrap.php';

// POST only, with the form's token or, once the session has expired and the
// token with it, from a page of the application itself: another site cannot
// log the user out, and an idle reception PC can always be logged out.
if (!is_post()) {
    redirect('index.php');
}
if (!csrf_valid() && !same_origin()) {
    csrf_check();
}
forget_remembered();
$_SESSION = [];
setcookie(session_name(), '', cookie_options(time() - 3600));
session_destroy();
redirect('login.php');
