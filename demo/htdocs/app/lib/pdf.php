<?php
declare(strict_types=1);

/**
 * A minimal one-page PDF (A4) with Helvetica text, written by hand: the
 * catalogue, the page tree, the page, its content stream, the font, then the
 * cross-reference table with the byte offset of every object.
 *
 * $lignes: list of [x, y, taille, texte, gras?] in points from the bottom left.
 * $traits: list of [x1, y1, x2, y2] lines.
 */
function pdf_document(array $lignes, array $traits = [], string $titre = ''): string
{
    $contenu = '';
    foreach ($traits as [$x1, $y1, $x2, $y2]) {
        $contenu .= sprintf("0.6 w %.2F %.2F m %.2F %.2F l S\n", $x1, $y1, $x2, $y2);
    }
    foreach ($lignes as $l) {
        [$x, $y, $taille, $texte] = $l;
        $police = !empty($l[4]) ? 'F2' : 'F1';
        $contenu .= sprintf("BT /%s %.2F Tf %.2F %.2F Td (%s) Tj ET\n", $police, $taille, $x, $y, pdf_texte($texte));
    }

    $objets = [
        1 => '<< /Type /Catalog /Pages 2 0 R >>',
        2 => '<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
        3 => '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Contents 4 0 R'
            . ' /Resources << /Font << /F1 5 0 R /F2 6 0 R >> >> >>',
        4 => '<< /Length ' . strlen($contenu) . " >>\nstream\n" . $contenu . "endstream",
        5 => '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>',
        6 => '<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>',
        7 => '<< /Title (' . pdf_texte($titre) . ') /Producer (MolavestraViza demo) >>',
    ];

    $pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    $offsets = [];
    foreach ($objets as $n => $corps) {
        $offsets[$n] = strlen($pdf);
        $pdf .= $n . " 0 obj\n" . $corps . "\nendobj\n";
    }
    $xref = strlen($pdf);
    $pdf .= "xref\n0 " . (count($objets) + 1) . "\n0000000000 65535 f \n";
    foreach ($offsets as $o) {
        $pdf .= sprintf("%010d 00000 n \n", $o);
    }
    $pdf .= 'trailer << /Size ' . (count($objets) + 1) . " /Root 1 0 R /Info 7 0 R >>\nstartxref\n" . $xref . "\n%%EOF\n";
    return $pdf;
}

/** UTF-8 text as a PDF literal string in WinAnsi, with its delimiters escaped. */
function pdf_texte(string $s): string
{
    $s = preg_replace('/[\x00-\x1F\x7F]/u', ' ', $s) ?? '';
    $ansi = @iconv('UTF-8', 'Windows-1252//TRANSLIT', $s);
    if ($ansi === false) {
        $ansi = preg_replace('/[^\x20-\x7E]/', '?', $s) ?? '';
    }
    return strtr($ansi, ['\\' => '\\\\', '(' => '\\(', ')' => '\\)']);
}

/** Width of text in Helvetica (or Helvetica-Bold), from the fonts' metrics, for right alignment. */
function pdf_largeur(string $s, float $taille, bool $gras = false): float
{
    // Advance widths of the ASCII characters 32..126 in 1/1000 em.
    static $normal = [278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,
        556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556, 1015,
        667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778, 667, 778, 722, 667,
        611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556, 333,
        556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556, 556, 556, 333, 500,
        278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584];
    static $bold = [278, 333, 474, 556, 556, 889, 722, 238, 333, 333, 389, 584, 278, 333, 278, 278,
        556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 333, 333, 584, 584, 584, 611, 975,
        722, 722, 722, 722, 667, 611, 778, 722, 278, 556, 722, 611, 833, 722, 778, 667, 778, 722, 667,
        611, 722, 667, 944, 667, 667, 611, 333, 278, 333, 584, 556, 333,
        556, 611, 556, 611, 556, 333, 611, 611, 278, 278, 556, 278, 889, 611, 611, 611, 611, 389, 556,
        333, 611, 556, 778, 556, 556, 500, 389, 280, 389, 584];
    // The WinAnsi characters of French text above 126 (byte => [normal, bold]);
    // the others count as a digit.
    static $accents = [
        0x80 => [556, 556], 0x85 => [1000, 1000], 0x8C => [1000, 1000], 0x91 => [222, 278], 0x92 => [222, 278],
        0x93 => [333, 500], 0x94 => [333, 500], 0x96 => [556, 556], 0x97 => [1000, 1000], 0x9C => [944, 944],
        0xA0 => [278, 278], 0xAB => [556, 556], 0xB0 => [400, 400], 0xBB => [556, 556],
        0xC0 => [667, 722], 0xC2 => [667, 722], 0xC7 => [722, 722], 0xC8 => [667, 667], 0xC9 => [667, 667],
        0xCA => [667, 667], 0xCE => [278, 278], 0xD4 => [778, 778], 0xD9 => [722, 722],
        0xE0 => [556, 556], 0xE2 => [556, 556], 0xE7 => [500, 556], 0xE8 => [556, 556], 0xE9 => [556, 556],
        0xEA => [556, 556], 0xEB => [556, 556], 0xEE => [278, 278], 0xEF => [278, 278], 0xF4 => [556, 611],
        0xF9 => [556, 611], 0xFB => [556, 611], 0xFC => [556, 611],
    ];
    $table = $gras ? $bold : $normal;
    $ansi = @iconv('UTF-8', 'Windows-1252//TRANSLIT', $s);
    $total = 0;
    foreach (str_split($ansi === false ? $s : $ansi) as $c) {
        $o = ord($c);
        $total += ($o >= 32 && $o <= 126) ? $table[$o - 32] : ($accents[$o][$gras ? 1 : 0] ?? 556);
    }
    return $total * $taille / 1000;
}
