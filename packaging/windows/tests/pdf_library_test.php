<?php
// The PDF library staged for the Windows installer is whole: the demo's pages, as
// staged, make a document with it alone (a Windows server has no system copy to fall
// back on), and that document carries its font and gives back every character.
// Runs on the host's PHP with no php.ini (no extension beyond those built in).
//
//   php -n pdf_library_test.php <staged htdocs> <work folder>
declare(strict_types=1);

[, $htdocs, $work] = $argv + [1 => '', 2 => ''];
if (!is_dir("$htdocs/app/lib") || $work === '') {
    fwrite(STDERR, "usage: php -n pdf_library_test.php <staged htdocs> <work folder>\n");
    exit(2);
}
$htdocs = realpath($htdocs);
$failures = 0;
function check(bool $ok, string $what): void
{
    global $failures;
    if (!$ok) {
        $failures++;
        fwrite(STDERR, "FAIL $what\n");
    }
}

require "$htdocs/app/lib/bootstrap.php";
require "$htdocs/app/lib/pdf.php";
check(pdf_library() === '', 'the library loads: ' . pdf_library());
$staged = "$htdocs/app/lib/tcpdf/";
check((new ReflectionClass('TCPDF'))->getFileName() === $staged . 'tcpdf.php', 'TCPDF is the staged copy');

$text = 'Thị Ánh Nguyễn - Łódź - Ștefan - Αθήνα - 1 234,50 €';
$page = new PdfPage('Facture 2026-0001', APP_NAME);
$page->text(56, 780, 12, $text);
$page->text(56, 760, 12, $text, true);
$page->line(56, 750, 539, 750);
@mkdir($work, 0777, true);
$file = "$work/staged-library.pdf";
file_put_contents($file, $page->bytes());

foreach (get_included_files() as $included) {
    check(str_starts_with($included, $htdocs . DIRECTORY_SEPARATOR) || $included === __FILE__,
        "only staged files are loaded, not $included");
}
$read = shell_exec('pdftotext ' . escapeshellarg($file) . ' - 2>&1') ?? '';
check(str_contains($read, $text), "the text comes back as written: $read");
$fonts = array_slice(explode("\n", trim(shell_exec('pdffonts ' . escapeshellarg($file) . ' 2>&1') ?? '')), 2);
check($fonts !== [], 'fonts listed');
foreach ($fonts as $font) {
    check((bool)preg_match('/\s(yes)\s+(yes|no)\s+(yes|no)\s+\d+\s+\d+$/', $font), "font embedded: $font");
}

echo $failures === 0 ? "ok   staged PDF library\n" : "FAIL staged PDF library\n";
exit($failures === 0 ? 0 : 1);
