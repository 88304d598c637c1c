<?php
declare(strict_types=1);
require __DIR__ . '/app/lib/bootstrap.php';

// The practice's logo: the copy in the logo folder prepared by the desktop
// program (which the practice may replace), else the one shipped in htdocs/logo.
// The logo folder is shared by the practice's accounts: a name there that is not
// a regular file of its own (a link, a FIFO, a folder) is refused, never followed
// to whatever it points at, and hides no logo behind it.
$dossiers = array_filter([env_dir('MOLAVESTRA_LOGO_DIR'), __DIR__ . '/logo']);
foreach ($dossiers as $dossier) {
    foreach (['logo.svg' => 'image/svg+xml', 'logo.png' => 'image/png'] as $fichier => $type) {
        $chemin = $dossier . DIRECTORY_SEPARATOR . $fichier;
        if (@lstat($chemin) === false) {
            continue;
        }
        $flux = open_regular_file($chemin);
        if ($flux === null) {
            break 2;
        }
        header('Content-Type: ' . $type);
        header('Cache-Control: max-age=300');
        header('X-Content-Type-Options: nosniff');
        if ($type === 'image/svg+xml') {
            // A replaced SVG must not run scripts in the application's origin.
            header("Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'");
        }
        fpassthru($flux);
        fclose($flux);
        exit;
    }
}
http_response_code(404);
