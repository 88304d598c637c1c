<?php
declare(strict_types=1);
require __DIR__ . '/app/lib/bootstrap.php';
require __DIR__ . '/app/lib/pdf.php';

// The invoice as a PDF download. The first PDF handed out is kept in the
// database and every later download serves it as it was; a copy goes to the
// documents folder.
$user = require_login();
$id = (int)($_GET['id'] ?? 0);
$f = q1('SELECT * FROM factures WHERE id = :id', ['id' => $id]);
if ($f === null) {
    fatal_page('Facture introuvable', 'Cette facture n\'existe pas.', 404);
}

$pdf = $f['pdf_base64'] !== null ? base64_decode((string)$f['pdf_base64'], true) : false;
if ($pdf === false) {
    $lignes = q('SELECT code_acte, libelle, quantite, prix_centimes FROM facture_lignes WHERE facture_id = :id ORDER BY id',
        ['id' => $id]);
    $missing = pdf_library();
    if ($missing !== '') {
        error_log('facture ' . $f['numero'] . ' : ' . $missing);
        fatal_page('Facture indisponible', 'Le PDF de la facture ne peut pas être créé : ' . $missing
            . '. Signalez-le à la personne qui s\'occupe du poste.', 503);
    }
    try {
        $pdf = invoice_pdf($f, $lignes);
    } catch (Exception $e) {
        // The library's own errors: nothing is kept, the next download tries again.
        error_log('facture ' . $f['numero'] . ' : PDF : ' . $e->getMessage());
        fatal_page('Facture indisponible', 'Le PDF de la facture n\'a pas pu être créé (le détail est dans le journal du serveur).');
    }
    // Only the first one is kept: should two downloads race, both serve the
    // copy that won.
    $r = write_db('UPDATE factures SET pdf_base64 = :pdf WHERE id = :id AND pdf_base64 IS NULL',
        ['pdf' => base64_encode($pdf), 'id' => $id]);
    if (!$r['ok']) {
        error_log('facture ' . $f['numero'] . ' : PDF non archive : ' . $r['error']);
    } elseif ((int)$r['rows'] === 0) {
        $kept = q1('SELECT pdf_base64 FROM factures WHERE id = :id', ['id' => $id])['pdf_base64'] ?? null;
        $pdf = $kept !== null ? (base64_decode((string)$kept, true) ?: $pdf) : $pdf;
    }
}
// The number is ours (YYYY-NNNN), but only safe characters reach a file name.
$nom = 'facture-' . preg_replace('/[^A-Za-z0-9_-]/', '_', $f['numero']) . '.pdf';

$docs = env_dir('MOLAVESTRA_DOCUMENTS_DIR');
if ($docs !== '') {
    $dossier = $docs . DIRECTORY_SEPARATOR . 'facture';
    if (!is_real_dir($docs)) {
        error_log('facture : pas un dossier : ' . $docs);
    } else {
        if (!is_real_dir($dossier) && !@mkdir($dossier, 0770) && !is_real_dir($dossier)) {
            error_log('facture : creation impossible de ' . $dossier . ' : ' . (error_get_last()['message'] ?? ''));
        } elseif (!same_file_content($dossier . DIRECTORY_SEPARATOR . $nom, $pdf)
            && ($raison = replace_file($dossier, $nom, $pdf)) !== '') {
            // The download still goes out; the copy is only an archive.
            error_log('facture : copie impossible dans ' . $dossier . ' : ' . $raison);
        }
    }
}

header('Content-Type: application/pdf');
header('Content-Disposition: attachment; filename="' . $nom . '"');
header('Content-Length: ' . strlen($pdf));
header('Cache-Control: private, no-store');
header('X-Content-Type-Options: nosniff');
echo $pdf;

/** The copy at $path, a regular file itself, holds exactly $bytes. */
function same_file_content(string $path, string $bytes): bool
{
    $stream = open_regular_file($path);
    if ($stream === null) {
        return false;
    }
    $hash = hash_init('sha256');
    hash_update_stream($hash, $stream);
    fclose($stream);
    return hash_equals(hash_final($hash), hash('sha256', $bytes));
}

/** The invoice as issued: every name and amount comes from its own row and lines. */
function invoice_pdf(array $f, array $lignes): string
{
    $page = new PdfPage('Facture ' . $f['numero'], APP_NAME);
    $g = 56.0;           // left margin
    $d = 539.0;          // right margin

    $page->text($g, 780, 18, APP_NAME, true);
    $page->text($g, 762, 10, 'Dr ' . $f['praticien_prenom'] . ' ' . $f['praticien_nom'] . ' - ' . $f['praticien_specialite']);
    $page->text($g, 748, 10, '18 rue du Parc, 69006 Lyon - 04 78 00 00 00');
    $page->textRight($d, 780, 16, 'FACTURE', true);
    $page->textRight($d, 762, 10, 'N° ' . $f['numero']);
    $page->textRight($d, 748, 10, 'Date : ' . format_datetime($f['date_facture']));
    $page->line($g, 734, $d, 734);

    $page->text($g, 706, 9, 'Patient');
    $page->text($g, 692, 12, $page->fit($f['patient_prenom'] . ' ' . $f['patient_nom'], 12, $d - $g, true), true);
    $y = 678;
    if (($f['patient_date_naissance'] ?? '') !== '') {
        $page->text($g, $y, 10, 'Né(e) le ' . format_datetime((string)$f['patient_date_naissance']));
        $y -= 14;
    }
    if (($f['patient_adresse'] ?? '') !== '') {
        $page->text($g, $y, 10, $page->fit((string)$f['patient_adresse'], 10, $d - $g));
    }

    // Columns, right-aligned for numbers: room for amounts up to 99 999,99 €
    // (about 60 pt at 10 pt) in the unit price and amount columns.
    $xActe = $g + 62;
    $xQte = 345.0;
    $xPrix = 445.0;
    $y = 620;
    $page->text($g, $y, 10, 'Code', true);
    $page->text($xActe, $y, 10, 'Acte', true);
    $page->textRight($xQte, $y, 10, 'Qté', true);
    $page->textRight($xPrix, $y, 10, 'Prix unitaire', true);
    $page->textRight($d, $y, 10, 'Montant', true);
    $page->line($g, $y - 6, $d, $y - 6);
    $y -= 22;
    $somme = 0;
    foreach ($lignes as $l) {
        $montant = (int)$l['quantite'] * (int)$l['prix_centimes'];
        $somme += $montant;
        $page->text($g, $y, 10, $page->fit((string)$l['code_acte'], 10, $xActe - $g - 6));
        $page->text($xActe, $y, 10, $page->fit((string)$l['libelle'], 10, $xQte - 30 - $xActe));
        $page->textRight($xQte, $y, 10, (string)(int)$l['quantite']);
        $page->textRight($xPrix, $y, 10, format_euros((int)$l['prix_centimes']));
        $page->textRight($d, $y, 10, format_euros($montant));
        $y -= 16;
        if ($y < 140) {
            break;   // one page only: a demo invoice has a handful of acts
        }
    }
    $page->line($g, $y + 6, $d, $y + 6);
    $y -= 14;
    // The total of the invoice as issued; its label stays clear of it.
    $total = (int)($f['total_centimes'] ?? $somme);
    $gaucheTotal = $page->textRight($d, $y, 11, format_euros($total), true);
    $page->textRight(min($xPrix, $gaucheTotal - 14), $y, 11, 'Total TTC', true);
    $y -= 30;
    $page->text($g, $y, 10, $f['statut'] === 'payee' ? 'Facture acquittée.' : 'Facture à régler à réception.');
    $page->text($g, $y - 14, 9, 'Actes exonérés de TVA (article 261-4-1° du CGI).');
    $page->line($g, 80, $d, 80);
    $page->text($g, 66, 8, APP_NAME . ' - document généré le ' . date('d/m/Y à H:i'));

    return $page->bytes();
}
