<?php
declare(strict_types=1);

/*
 * One-page A4 documents through the TCPDF library, in DejaVu Sans embedded as a
 * subset: every character of a name ("Nguyễn", "Łukasz", "Ελένη") and "€" come
 * out as typed, shown and copied the same by any reader, whatever its fonts.
 *
 * TCPDF is taken beside the application when the installation carries it
 * (app/lib/tcpdf, copied in by the Windows build), else from Debian's php-tcpdf.
 */

const PDF_LIBRARY_FOLDERS = [__DIR__ . '/tcpdf', '/usr/share/php/tcpdf'];
const PDF_FONT = 'dejavusans';

/** Loads TCPDF once. '' when it is ready, else why it is not, in French. */
function pdf_library(): string
{
    if (class_exists('TCPDF', false)) {
        return '';
    }
    foreach (PDF_LIBRARY_FOLDERS as $folder) {
        // The font's files too: without them the library would still write a
        // document, in a font it names but does not carry.
        $needed = ['tcpdf.php'];
        foreach ([PDF_FONT, PDF_FONT . 'b'] as $font) {
            array_push($needed, "fonts/$font.php", "fonts/$font.z", "fonts/$font.ctg.z");
        }
        if (array_filter($needed, fn (string $file): bool => !is_file("$folder/$file")) === []) {
            pdf_library_settings();
            require_once $folder . '/tcpdf.php';
            return '';
        }
    }
    return 'la bibliothèque PDF TCPDF et sa police DejaVu Sans sont introuvables (paquet php-tcpdf)';
}

/**
 * Our settings rather than the installed library's configuration file: its
 * errors as exceptions (never printed into the answer), no font of its own
 * besides ours, its temporary files in the application's temporary folder.
 */
function pdf_library_settings(): void
{
    $tmp = env_dir('MOLAVESTRA_TMP_DIR');
    define('K_TCPDF_EXTERNAL_CONFIG', true);
    define('K_TCPDF_THROW_EXCEPTION_ERROR', true);
    define('K_TCPDF_CALLS_IN_HTML', false);
    define('PDF_FONT_NAME_MAIN', PDF_FONT);
    define('K_PATH_CACHE', ($tmp !== '' && is_real_dir($tmp) ? $tmp : sys_get_temp_dir()) . DIRECTORY_SEPARATOR);
    // The documents carry no image; this keeps the library from looking for its
    // sample pictures in folders of the system.
    define('K_PATH_IMAGES', __DIR__ . DIRECTORY_SEPARATOR);
}

/**
 * A page drawn with coordinates in points from its bottom left corner, text
 * placed by its baseline. Needs pdf_library() first.
 */
final class PdfPage
{
    private const HEIGHT = 841.89;   // A4, in points

    private TCPDF $doc;

    public function __construct(string $title, string $creator)
    {
        $this->doc = new class () extends TCPDF {
            public function __construct()
            {
                parent::__construct('P', 'pt', 'A4', true, 'UTF-8', false, false);
                // The library signs every last page with a line of its own; not on an invoice.
                $this->tcpdflink = false;
            }
        };
        $this->doc->setPrintHeader(false);
        $this->doc->setPrintFooter(false);
        $this->doc->setAutoPageBreak(false);
        $this->doc->setMargins(0, 0, 0);
        $this->doc->setCellPaddings(0, 0, 0, 0);
        $this->doc->setFontSubsetting(true);
        $this->doc->setTitle(self::clean($title));
        $this->doc->setCreator(self::clean($creator));
        $this->doc->AddPage();
    }

    public function text(float $x, float $y, float $size, string $s, bool $bold = false): void
    {
        $this->doc->setFont(PDF_FONT, $bold ? 'B' : '', $size);
        $this->doc->Text($x, self::HEIGHT - $y, self::clean($s), false, false, true, 0, 0, '', false, '', 0, false, 'L', 'M');
    }

    /** Text that ends at $right; returns where it starts. */
    public function textRight(float $right, float $y, float $size, string $s, bool $bold = false): float
    {
        $left = $right - $this->width($s, $size, $bold);
        $this->text($left, $y, $size, $s, $bold);
        return $left;
    }

    public function width(string $s, float $size, bool $bold = false): float
    {
        return $this->doc->GetStringWidth(self::clean($s), PDF_FONT, $bold ? 'B' : '', $size);
    }

    /** $s cut with "…" to fit $width points at $size points. */
    public function fit(string $s, float $size, float $width, bool $bold = false): string
    {
        if ($this->width($s, $size, $bold) <= $width) {
            return $s;
        }
        $characters = preg_split('//u', self::clean($s), -1, PREG_SPLIT_NO_EMPTY) ?: [];
        while ($characters && $this->width(implode('', $characters) . '…', $size, $bold) > $width) {
            array_pop($characters);
        }
        return rtrim(implode('', $characters)) . '…';
    }

    public function line(float $x1, float $y1, float $x2, float $y2): void
    {
        $this->doc->Line($x1, self::HEIGHT - $y1, $x2, self::HEIGHT - $y2, ['width' => 0.6, 'color' => [0, 0, 0]]);
    }

    /** The finished document. */
    public function bytes(): string
    {
        return $this->doc->Output('', 'S');
    }

    /** Control characters drawn as spaces; text that is not UTF-8 is left out. */
    private static function clean(string $s): string
    {
        return preg_replace('/[\x00-\x1F\x7F]/u', ' ', $s) ?? '';
    }
}
