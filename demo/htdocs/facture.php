<?php
declare(strict_types=1);
require __DIR__ . '/app/lib/bootstrap.php';
require __DIR__ . '/app/lib/pdf.php';

// The invoice as a PDF download; a copy is kept in the documents folder.
$user = require_login();
$id = (int)($_GET['id'] ?? 0);
$f = q1('SELECT f.*, p.nom, p.prenom, p.adresse, p.date_naissance,
                pr.nom AS pr_nom, pr.prenom AS pr_prenom, pr.specialite
           FROM factures f JOIN patients p ON p.id = f.patient_id JOIN praticiens pr ON pr.id = f.praticien_id
          WHERE f.id = :id', ['id' => $id]);
if ($f === null) {
    fatal_page('Facture introuvable', 'Cette facture n\'existe pas.', 404);
}
$lignes = q('SELECT code_acte, libelle, quantite, prix_centimes FROM facture_lignes WHERE facture_id = :id ORDER BY id',
    ['id' => $id]);

$pdf = invoice_pdf($f, $lignes);
// The number is ours (YYYY-NNNN), but only safe characters reach a file name.
$nom = 'facture-' . preg_replace('/[^A-Za-z0-9_-]/', '_', $f['numero']) . '.pdf';

$docs = env_dir('MOLAVESTRA_DOCUMENTS_DIR');
if ($docs !== '') {
    $dossier = $docs . DIRECTORY_SEPARATOR . 'facture';
    if ((!is_dir($dossier) && !@mkdir($dossier, 0775, true) && !is_dir($dossier))
        || @file_put_contents($dossier . DIRECTORY_SEPARATOR . $nom, $pdf, LOCK_EX) === false) {
        // The download still goes out; the copy is only an archive.
        error_log('facture : copie impossible dans ' . $dossier . ' : ' . (error_get_last()['message'] ?? ''));
    }
}

header('Content-Type: application/pdf');
header('Content-Disposition: attachment; filename="' . $nom . '"');
header('Content-Length: ' . strlen($pdf));
header('Cache-Control: private, no-store');
header('X-Content-Type-Options: nosniff');
echo $pdf;

function invoice_pdf(array $f, array $lignes): string
{
    $t = [];
    $traits = [];
    $g = 56.0;           // left margin
    $d = 539.0;          // right margin
    $droite = static function (float $x, float $y, float $taille, string $s, bool $gras = false) use (&$t): void {
        $t[] = [$x - pdf_largeur($s, $taille, $gras), $y, $taille, $s, $gras];
    };

    $t[] = [$g, 780, 18, APP_NAME, true];
    $t[] = [$g, 762, 10, 'Dr ' . $f['pr_prenom'] . ' ' . $f['pr_nom'] . ' - ' . $f['specialite']];
    $t[] = [$g, 748, 10, '18 rue du Parc, 69006 Lyon - 04 78 00 00 00'];
    $droite($d, 780, 16, 'FACTURE', true);
    $droite($d, 762, 10, 'N° ' . $f['numero']);
    $droite($d, 748, 10, 'Date : ' . format_datetime($f['date_facture']));
    $traits[] = [$g, 734, $d, 734];

    $t[] = [$g, 706, 9, 'Patient'];
    $t[] = [$g, 692, 12, $f['prenom'] . ' ' . $f['nom'], true];
    $y = 678;
    if (($f['date_naissance'] ?? '') !== '') {
        $t[] = [$g, $y, 10, 'Ne(e) le ' . format_datetime((string)$f['date_naissance'])];
        $y -= 14;
    }
    if (($f['adresse'] ?? '') !== '') {
        $t[] = [$g, $y, 10, (string)$f['adresse']];
    }

    $y = 620;
    $t[] = [$g, $y, 10, 'Code', true];
    $t[] = [$g + 70, $y, 10, 'Acte', true];
    $droite(380, $y, 10, 'Qte', true);
    $droite(470, $y, 10, 'Prix unitaire', true);
    $droite($d, $y, 10, 'Montant', true);
    $traits[] = [$g, $y - 6, $d, $y - 6];
    $y -= 22;
    $total = 0;
    foreach ($lignes as $l) {
        $montant = (int)$l['quantite'] * (int)$l['prix_centimes'];
        $total += $montant;
        $t[] = [$g, $y, 10, $l['code_acte']];
        $t[] = [$g + 70, $y, 10, mb_cut($l['libelle'], 48)];
        $droite(380, $y, 10, (string)(int)$l['quantite']);
        $droite(470, $y, 10, format_euros((int)$l['prix_centimes']));
        $droite($d, $y, 10, format_euros($montant));
        $y -= 16;
        if ($y < 140) {
            break;   // one page only: a demo invoice has a handful of acts
        }
    }
    $traits[] = [$g, $y + 6, $d, $y + 6];
    $y -= 14;
    $droite(470, $y, 11, 'Total TTC', true);
    $droite($d, $y, 11, format_euros($total), true);
    $y -= 30;
    $t[] = [$g, $y, 10, $f['statut'] === 'payee' ? 'Facture acquittee.' : 'Facture a regler a reception.'];
    $t[] = [$g, $y - 14, 9, 'Actes exoneres de TVA (article 261-4-1 du CGI).'];
    $traits[] = [$g, 80, $d, 80];
    $t[] = [$g, 66, 8, APP_NAME . ' - document genere le ' . date('d/m/Y H:i')];

    return pdf_document($t, $traits, 'Facture ' . $f['numero']);
}

function mb_cut(string $s, int $n): string
{
    return preg_match('/^.{' . $n . '}./us', $s) ? preg_replace('/^(.{' . ($n - 1) . '}).*$/us', '$1', $s) . '…' : $s;
}
