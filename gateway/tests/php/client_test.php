<?php
// The library from a real PHP client: the Corvane wrapper over FFI writes,
// PDO (pdo_sqlite) reads back what was stored.
//   php -d ffi.enable=1 client_test.php <libmolavestra_corvane.so> <molavestra_corvane.h> <corvane_preload.h>

declare(strict_types=1);

require __DIR__ . '/../../php/Corvane.php';

[$self, $library, $header, $preloadHeader] = $argv + [null, null, null, null];
if ($library === null || $header === null || $preloadHeader === null) {
    fwrite(STDERR, "usage: php -d ffi.enable=1 $self <library> <header> <preload header>\n");
    exit(2);
}

$failures = 0;
function check(string $what, $got, $want): void
{
    global $failures;
    if ($got !== $want) {
        $failures++;
        fwrite(STDERR, "FAILED: $what\n  got:  " . var_export($got, true) . "\n  want: " . var_export($want, true) . "\n");
    }
}

// The wrapper declares the same functions as the header.
$normalize = fn(string $decl): string => trim(preg_replace('/\s+/', ' ', preg_replace('/\s*([(),*])\s*/', '$1', $decl)));
preg_match_all('/^CORVANE_API\s+([^;]+;)/m', file_get_contents($header), $m);
check('FFI declarations match the header', array_map($normalize, $m[1]),
    array_map($normalize, array_map(fn($d) => $d . ';', array_filter(array_map('trim', explode(';', Corvane::CDEF))))));

// So does the header that a server preloads, under the scope the client asks for.
$preloadText = file_get_contents($preloadHeader);
preg_match_all('/^(?!#)([a-z][^;]*;)/m', preg_replace('~/\*.*?\*/~s', '', $preloadText), $m);
check('preloaded declarations match', array_map($normalize, $m[1]),
    array_map($normalize, array_map(fn($d) => $d . ';', array_filter(array_map('trim', explode(';', Corvane::CDEF))))));
check('preloaded scope', str_contains($preloadText, "#define FFI_SCOPE \"" . Corvane::SCOPE . "\"\n"), true);

check('empty parameters are an object', Corvane::encodeParams([]), '{}');
check('a list becomes an object', Corvane::encodeParams(['x']), '{"0":"x"}');
check('floats stay floats', Corvane::encodeParams([':r' => 1.0, ':s' => 'a/é']), '{":r":1.0,":s":"a/é"}');

// The quick reading of a success gives what json_decode gives, and anything that is
// not exactly the compact success shape with integers that fit goes to json_decode.
foreach ([
    '{"last_id":42,"ok":true,"rows":1}', '{"last_id":-7,"ok":true,"rows":0}',
    '{"last_id":9223372036854775807,"ok":true,"rows":1}', '{"last_id":-9223372036854775808,"ok":true,"rows":1}',
    '{"last_id":9223372036854775808,"ok":true,"rows":1}', '{"last_id":1,"ok":true,"rows":18446744073709551615}',
    '{"last_id":-0,"ok":true,"rows":1}',
    '{"last_id":1,"ok":true,"rows":1.0}', '{"last_id":1, "ok":true,"rows":1}', '{"error":"x","ok":false}',
    '{"last_id": 1,"ok":true,"rows":1}', '{"last_id":1,"ok":true,"rows":1 }', '{"last_id":1e2,"ok":true,"rows":1}',
    '{"last_id":1,"ok":true,"rows":1,"ok":true,"rows":2}',
] as $answer) {
    check("decode $answer", Corvane::decode($answer), json_decode($answer, true, 512, JSON_THROW_ON_ERROR));
}
foreach (['{"last_id":1,"ok":true,"rows":1}x', '{"last_id":1,"ok":true,"rows":', '{"last_id":01,"ok":true,"rows":1}',
    '{"last_id":+1,"ok":true,"rows":1}', '{"last_id":,"ok":true,"rows":1}', '{"last_id":1,"ok":true,"rows":}',
    '{"last_id":0x1,"ok":true,"rows":1}'] as $broken) {
    try {
        Corvane::decode($broken);
        check("decode $broken throws", false, true);
    } catch (JsonException) {
    }
}

$dir = sys_get_temp_dir() . '/corvane-php-' . bin2hex(random_bytes(6));
mkdir($dir, 0700);
try {
    $db = "$dir/cabinet.db";
    $pdo = new PDO("sqlite:$db", null, null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
    $pdo->exec('CREATE TABLE patient(id INTEGER PRIMARY KEY, nom TEXT NOT NULL, ne_le TEXT, solde, actif, notes, dossier)');
    $pdo->exec('CREATE TABLE rendez_vous(id INTEGER PRIMARY KEY, patient_id INTEGER NOT NULL REFERENCES patient(id), debut TEXT)');

    $corvane = new Corvane($library);
    // A second client of the same library loads nothing again.
    $loaded = new ReflectionProperty(Corvane::class, 'ffi');
    check('one FFI object per library', $loaded->getValue(new Corvane($library)) === $loaded->getValue($corvane), true);
    $sqliteVersion = $pdo->query('SELECT sqlite_version()')->fetchColumn();
    check('version', $corvane->version(), "molavestra_corvane 0.1.0 (sqlite $sqliteVersion)");

    $insert = 'INSERT INTO patient(nom, ne_le, solde, actif, notes, dossier) VALUES (:nom, @ne, $solde, :actif, :notes, :dossier)';
    check('insert', $corvane->execute($db, $insert, [
        ':nom' => 'Hélène "Lena" O\'Brien', '@ne' => '1984-02-29', '$solde' => 1.0, ':actif' => true, ':notes' => '',
        ':dossier' => ['radios' => [3, 1], 'allergies' => null],
    ]), ['last_id' => 1, 'ok' => true, 'rows' => 1]);
    check('stored', $pdo->query('SELECT nom, typeof(solde), solde, actif, typeof(notes), notes, dossier FROM patient')
        ->fetch(PDO::FETCH_NUM),
        ['Hélène "Lena" O\'Brien', 'real', 1.0, 1, 'text', '', '{"allergies":null,"radios":[3,1]}']);

    check('no parameters', $corvane->execute($db, "INSERT INTO patient(nom) VALUES ('Martin')", []),
        ['last_id' => 2, 'ok' => true, 'rows' => 1]);
    check('numbered parameter', $corvane->execute($db, 'INSERT INTO rendez_vous(patient_id, debut) VALUES (?1, ?2)',
        ['?1' => 2, '?2' => '2026-12-14 09:30']), ['last_id' => 1, 'ok' => true, 'rows' => 1]);
    check('update', $corvane->execute($db, 'UPDATE patient SET actif = 0 WHERE id IN (1, 2)'),
        ['last_id' => 0, 'ok' => true, 'rows' => 2]);
    check('foreign key', $corvane->execute($db, 'INSERT INTO rendez_vous(patient_id) VALUES (:p)', [':p' => 99]),
        ['error' => 'execution SQL : FOREIGN KEY constraint failed', 'ok' => false]);
    check('select refused', $corvane->execute($db, 'SELECT * FROM patient'),
        ['error' => 'execution SQL : Execute returned results - did you mean to call query?', 'ok' => false]);
    check('syntax error', $corvane->execute($db, 'UPDATE patient SET nom = "x" WHER id = 1'),
        ['error' => 'preparation SQL : near "WHER": syntax error in UPDATE patient SET nom = "x" WHER id = 1 at offset 29',
            'ok' => false]);
    check('missing folder', $corvane->execute("$dir/absent/cabinet.db", 'CREATE TABLE x(a)'),
        ['error' => "ouverture de la base : unable to open database file: $dir/absent/cabinet.db", 'ok' => false]);
    check('invalid UTF-8', $corvane->execute($db, 'UPDATE patient SET notes = :n WHERE id = 2', [':n' => "caf\xE9"]),
        ['last_id' => 0, 'ok' => true, 'rows' => 1]);
    check('row count as PDO sees it', (int) $pdo->query('SELECT count(*) FROM patient')->fetchColumn(), 2);
    check('repaired text', $pdo->query('SELECT notes FROM patient WHERE id = 2')->fetchColumn(), "caf\u{FFFD}");

    // A server that preloaded the declarations (started in the library's folder): the
    // client takes the scope only for the library the server names, else loads its own.
    $copy = "$dir/copie/libmolavestra_corvane.so";
    mkdir(dirname($copy));
    copy($library, $copy);
    $real = realpath($library);
    $cases = [
        // [what, preload, MOLAVESTRA_CORVANE_PRELOADED, library asked for, preloaded scope taken]
        ['named library', true, $real, $real, true],
        ['named through another spelling', true, $real, dirname($real) . '/./' . basename($real), true],
        ['another library asked for', true, $real, $copy, false],
        ['another library named', true, $copy, $real, false],
        ['nothing named', true, null, $real, false],
        ['named but not preloaded', false, $real, $real, false],
    ];
    $client = realpath(__DIR__ . '/../../php/Corvane.php');
    foreach ($cases as [$what, $preload, $named, $asked, $taken]) {
        $code = 'require ' . var_export($client, true) . '; $c = new Corvane(' . var_export($asked, true) . ');'
            . '$r = $c->execute(' . var_export($db, true) . ', "INSERT INTO patient(nom) VALUES (:n)", [":n" => "Scope"]);'
            . 'echo json_encode([$c->preloaded, $r["ok"], (new Corvane(' . var_export($asked, true) . '))->preloaded]);';
        $env = getenv();
        unset($env['MOLAVESTRA_CORVANE_PRELOADED']);
        if ($named !== null) {
            $env['MOLAVESTRA_CORVANE_PRELOADED'] = $named;
        }
        $command = array_merge([PHP_BINARY, '-d', 'ffi.enable=1'],
            $preload ? ['-d', 'ffi.preload=' . realpath($preloadHeader)] : [], ['-r', $code]);
        $p = proc_open($command, [0 => ['file', '/dev/null', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes,
            dirname($real), $env);
        $out = stream_get_contents($pipes[1]);
        $err = stream_get_contents($pipes[2]);
        proc_close($p);
        check("preloading: $what", [$out, $err], [json_encode([$taken, true, $taken]), '']);
    }

    // NULL for every pointer, straight through FFI.
    $ffi = FFI::cdef(Corvane::CDEF, $library);
    $out = $ffi->corvane_execute_write(null, null, null, null);
    check('NULL arguments', FFI::string($out), '{"error":"execution SQL : not an error","ok":false}');
    $ffi->corvane_free_string($out);
    $ffi->corvane_free_string(null);
} finally {
    $pdo = null;
    @unlink("$dir/copie/libmolavestra_corvane.so");
    @rmdir("$dir/copie");
    foreach (glob("$dir/*") as $f) {
        unlink($f);
    }
    rmdir($dir);
}

if ($failures > 0) {
    fwrite(STDERR, "$failures check(s) failed\n");
    exit(1);
}
echo "php client ok\n";
