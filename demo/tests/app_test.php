<?php
// Tests of the demo practice application through HTTP, without the desktop shell:
// a seed database built from demo/db/*.sql with the sqlite3 CLI, PHP's built-in
// server on a free loopback port with the demo php.ini, and the real write gateway
// loaded through FFI.
//
//   php app_test.php --htdocs DIR --sql-dir DIR --php-ini FILE --corvane-php FILE --corvane-lib FILE
declare(strict_types=1);

$opt = getopt('', ['htdocs:', 'sql-dir:', 'php-ini:', 'corvane-php:', 'corvane-lib:']);
foreach (['htdocs', 'sql-dir', 'php-ini', 'corvane-php', 'corvane-lib'] as $k) {
    if (!isset($opt[$k]) || !file_exists($opt[$k])) {
        fwrite(STDERR, "missing or not found: --$k " . ($opt[$k] ?? '') . "\n");
        exit(2);
    }
}

// ---- tiny test runner ------------------------------------------------------

$failures = 0;
$current = '';
function check(bool $ok, string $what): void
{
    global $failures, $current;
    if (!$ok) {
        $failures++;
        fwrite(STDERR, "FAIL [$current] $what\n");
    }
}
function eq(mixed $expected, mixed $actual, string $what): void
{
    check($expected === $actual, $what . ': expected ' . var_export($expected, true) . ', got ' . var_export($actual, true));
}
function contains(string $needle, string $haystack, string $what): void
{
    check(str_contains($haystack, $needle), "$what: missing " . var_export($needle, true));
}
function test(string $name, callable $body): void
{
    global $current, $failures;
    $current = $name;
    $before = $failures;
    try {
        $body();
    } catch (Throwable $e) {
        check(false, 'exception: ' . $e->getMessage() . ' at ' . $e->getFile() . ':' . $e->getLine());
    }
    echo ($failures === $before ? 'ok   ' : 'FAIL ') . $name . "\n";
}

// ---- fixture: data folders, seed database, server ----------------------------

$root = sys_get_temp_dir() . '/molavestra-demo-test-' . bin2hex(random_bytes(4));
$programData = $root . '/MolavestraViza';
foreach (['logs', 'data', 'documents', 'tmp', 'logo'] as $d) {
    mkdir("$programData/$d", 0777, true);
}
$db = "$programData/data/molavestra.db";

function build_database(string $sqlDir, string $target): array
{
    $files = glob($sqlDir . '/*.sql');
    sort($files, SORT_STRING);
    $args = ['sqlite3', '-bail', $target];
    foreach ($files as $f) {
        $args[] = '.read ' . $f;
    }
    $p = proc_open($args, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
    $out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
    return [proc_close($p), $out];
}

function sql(string $query, array $params = []): array
{
    global $db;
    $pdo = new PDO('sqlite:' . $db, null, null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION, PDO::ATTR_DEFAULT_FETCH_MODE => PDO::FETCH_ASSOC]);
    $st = $pdo->prepare($query);
    $st->execute($params);
    return $st->fetchAll();
}

function free_port(): int
{
    $s = stream_socket_server('tcp://127.0.0.1:0');
    $name = stream_socket_get_name($s, false);
    fclose($s);
    return (int)substr($name, strrpos($name, ':') + 1);
}

function rm_tree(string $dir): void
{
    if (!is_dir($dir) || is_link($dir)) {
        @unlink($dir);
        return;
    }
    foreach (scandir($dir) as $e) {
        if ($e !== '.' && $e !== '..') {
            rm_tree("$dir/$e");
        }
    }
    rmdir($dir);
}

[$rc, $out] = build_database($opt['sql-dir'], $db);
if ($rc !== 0) {
    fwrite(STDERR, "seed build failed: $out\n");
    rm_tree($root);
    exit(1);
}

$env = getenv();
$env['MOLAVESTRA_LOG_DIR'] = "$programData/logs";
$env['MOLAVESTRA_DOCUMENTS_DIR'] = "$programData/documents";
$env['MOLAVESTRA_TMP_DIR'] = "$programData/tmp";
$env['MOLAVESTRA_LOGO_DIR'] = "$programData/logo";
$env['MOLAVESTRA_CORVANE_PHP'] = realpath($opt['corvane-php']);
$env['MOLAVESTRA_CORVANE_LIB'] = realpath($opt['corvane-lib']);

$servers = [];
register_shutdown_function(function () use (&$servers, $root, $programData): void {
    global $failures;
    foreach ($servers as $p) {
        proc_terminate($p, 9);
        proc_close($p);
    }
    if ($failures > 0 && is_file("$programData/logs/server.log")) {
        fwrite(STDERR, "--- server log ---\n" . file_get_contents("$programData/logs/server.log"));
    }
    rm_tree($root);
});

/** Starts PHP's built-in server on a free loopback port; returns its base URL. */
function start_server(array $env): string
{
    global $opt, $servers, $programData;
    // A port can be taken between the probe and the bind: a few attempts.
    for ($attempt = 0; $attempt < 5; $attempt++) {
        $port = free_port();
        $log = "$programData/logs/server.log";
        $p = proc_open(['php', '-c', $opt['php-ini'], '-S', "127.0.0.1:$port", '-t', $opt['htdocs']],
            [0 => ['file', '/dev/null', 'r'], 1 => ['file', $log, 'a'], 2 => ['file', $log, 'a']], $pipes, null, $env);
        for ($i = 0; $i < 200 && proc_get_status($p)['running']; $i++) {
            $c = @stream_socket_client("tcp://127.0.0.1:$port", $errno, $errstr, 1);
            if ($c) {
                fclose($c);
                $servers[] = $p;
                return "http://127.0.0.1:$port";
            }
            usleep(50000);
        }
        proc_terminate($p, 9);
        proc_close($p);
    }
    fwrite(STDERR, "the PHP server did not start\n");
    exit(1);
}

$base = start_server($env);

// ---- HTTP client with a cookie jar ---------------------------------------------

final class Client
{
    public array $cookies = [];
    public array $setCookies = [];

    public function __construct(private string $base) {}

    /** @return array{0:int,1:array<string,string>,2:string} status, headers (lower-case names), body */
    public function request(string $method, string $path, ?array $form = null): array
    {
        $headers = [];
        if ($this->cookies) {
            $headers[] = 'Cookie: ' . implode('; ', array_map(fn ($k, $v) => "$k=$v", array_keys($this->cookies), $this->cookies));
        }
        $content = '';
        if ($form !== null) {
            $content = http_build_query($form);
            $headers[] = 'Content-Type: application/x-www-form-urlencoded';
        }
        $ctx = stream_context_create(['http' => [
            'method' => $method, 'header' => implode("\r\n", $headers), 'content' => $content,
            'follow_location' => 0, 'ignore_errors' => true, 'timeout' => 30, 'protocol_version' => 1.0,
        ]]);
        $body = file_get_contents($this->base . '/' . ltrim($path, '/'), false, $ctx);
        $raw = $http_response_header ?? [];
        $status = (int)(explode(' ', $raw[0] ?? 'HTTP/1.0 0')[1] ?? 0);
        $out = [];
        $this->setCookies = [];
        foreach (array_slice($raw, 1) as $line) {
            [$k, $v] = array_map('trim', explode(':', $line, 2)) + [1 => ''];
            $k = strtolower($k);
            if ($k === 'set-cookie') {
                $this->setCookies[] = $v;
                $this->store($v);
            }
            $out[$k] = isset($out[$k]) ? $out[$k] . "\n" . $v : $v;
        }
        return [$status, $out, (string)$body];
    }

    private function store(string $header): void
    {
        $parts = array_map('trim', explode(';', $header));
        [$name, $value] = explode('=', array_shift($parts), 2) + [1 => ''];
        $expired = $value === '' || $value === 'deleted';
        foreach ($parts as $a) {
            if (stripos($a, 'max-age=') === 0 && (int)substr($a, 8) <= 0) {
                $expired = true;
            }
        }
        if ($expired) {
            unset($this->cookies[$name]);
        } else {
            $this->cookies[$name] = $value;
        }
    }

    public function get(string $path): array
    {
        return $this->request('GET', $path);
    }

    /** Posts a form with the CSRF token taken from the page that shows it. */
    public function submit(string $formPage, string $action, array $fields): array
    {
        [, , $page] = $this->get($formPage);
        preg_match('/name="csrf" value="([0-9a-f]+)"/', $page, $m);
        return $this->request('POST', $action, $fields + ['csrf' => $m[1] ?? '']);
    }

    public function login(string $user = 'dr.martin', string $password = 'molavestra2026', bool $remember = false): array
    {
        $f = ['identifiant' => $user, 'mot_de_passe' => $password];
        if ($remember) {
            $f['rester_connecte'] = '1';
        }
        return $this->submit('login.php', 'login.php', $f);
    }

    public function setCookieFor(string $name): string
    {
        foreach ($this->setCookies as $c) {
            if (str_starts_with($c, $name . '=')) {
                return $c;
            }
        }
        return '';
    }
}

function logged_in(): Client
{
    global $base;
    $c = new Client($base);
    [$status, $h] = $c->login();
    eq(303, $status, 'demo login');
    return $c;
}

// ---- tests -----------------------------------------------------------------------

test('seed database: schema and demo rows, foreign keys consistent, password hashed', function (): void {
    eq([], sql('PRAGMA foreign_key_check'), 'foreign key check');
    eq('ok', sql('PRAGMA integrity_check')[0]['integrity_check'], 'integrity');
    $tables = array_column(sql("SELECT name FROM sqlite_schema WHERE type = 'table' ORDER BY name"), 'name');
    foreach (['praticiens', 'patients', 'rendez_vous', 'factures', 'facture_lignes', 'jetons_connexion'] as $t) {
        check(in_array($t, $tables, true), "table $t");
    }
    check((int)sql('SELECT count(*) AS n FROM patients')[0]['n'] >= 3, 'a few demo patients');
    $p = sql("SELECT mot_de_passe_hash FROM praticiens WHERE identifiant = 'dr.martin'")[0]['mot_de_passe_hash'];
    check(password_verify('molavestra2026', $p) && !str_contains($p, 'molavestra2026'), 'demo password stored as a hash');
});

test('a visitor who is not logged in is sent to login.php', function () use ($base): void {
    $c = new Client($base);
    foreach (['', 'index.php', 'patients.php', 'rendez_vous.php', 'factures.php', 'facture.php?id=1', 'patient.php?id=1'] as $path) {
        [$status, $h] = $c->get($path);
        eq(303, $status, "status of /$path");
        eq('login.php', $h['location'] ?? '', "location of /$path");
    }
    [$status, , $body] = $c->get('login.php');
    eq(200, $status, 'login page');
    contains('Se connecter', $body, 'login page');
    contains('rester connecte', $body, 'login page');
});

test('wrong credentials and forms without their token are refused', function () use ($base): void {
    foreach ([['dr.martin', 'mauvais'], ['dr.martin', ''], ['inconnu', 'molavestra2026'], ['DR.MARTIN', 'molavestra2026'],
              ["dr.martin' OR '1'='1", "x' OR '1'='1"]] as [$user, $password]) {
        $c = new Client($base);
        [$status, , $body] = $c->login($user, $password);
        eq(200, $status, "login $user/$password");
        contains('Identifiant ou mot de passe incorrect.', $body, "login $user/$password");
        eq(303, $c->get('index.php')[0], "still logged out after $user/$password");
    }
    $c = new Client($base);
    $c->get('login.php');
    [$status] = $c->request('POST', 'login.php', ['identifiant' => 'dr.martin', 'mot_de_passe' => 'molavestra2026', 'csrf' => 'faux']);
    eq(400, $status, 'login with a forged token');
    eq(303, $c->get('index.php')[0], 'no session from a forged token');
});

test('demo login opens the dashboard with a HttpOnly SameSite=Lax session', function () use ($base): void {
    $c = new Client($base);
    [$status, $h] = $c->login();
    eq(303, $status, 'login');
    eq('index.php', $h['location'] ?? '', 'goes to the dashboard');
    $session = $c->setCookieFor('molavestra_session');
    contains('HttpOnly', $session, 'session cookie');
    contains('SameSite=Lax', $session, 'session cookie');
    eq('', $c->setCookieFor('molavestra_souvenir'), 'no remembered login unless asked');
    [$status, , $body] = $c->get('index.php');
    eq(200, $status, 'dashboard');
    contains('Bonjour Dr Claire Martin', $body, 'dashboard');
    eq(303, $c->get('login.php')[0], 'login page skipped once logged in');
});

test('remembered login: hashed token, opens the dashboard, ends with logout or expiry', function () use ($base): void {
    $c = new Client($base);
    $c->login(remember: true);
    $cookie = $c->setCookieFor('molavestra_souvenir');
    contains('HttpOnly', $cookie, 'remember cookie');
    contains('SameSite=Lax', $cookie, 'remember cookie');
    contains('Max-Age=', $cookie, 'remember cookie persists');
    $token = $c->cookies['molavestra_souvenir'] ?? '';
    check((bool)preg_match('/^[0-9a-f]{64}$/', $token), 'random token');
    $rows = sql('SELECT jeton_sha256, expire_le FROM jetons_connexion WHERE jeton_sha256 = ?', [hash('sha256', $token)]);
    eq(1, count($rows), 'only the SHA-256 of the token is stored');
    eq([], sql('SELECT id FROM jetons_connexion WHERE jeton_sha256 = ?', [$token]), 'token itself not stored');
    check(!str_contains($token, 'molavestra2026'), 'password not in the cookie');

    // A new browser session with only the remembered cookie.
    $fresh = new Client($base);
    $fresh->cookies = ['molavestra_souvenir' => $token];
    [$status, , $body] = $fresh->get('index.php');
    eq(200, $status, 'remembered login opens the dashboard');
    contains('Bonjour Dr Claire Martin', $body, 'dashboard');
    eq(303, (new Client($base))->get('index.php')[0], 'without the cookie: login');

    foreach (['tampered' => substr($token, 0, 63) . ($token[63] === 'a' ? 'b' : 'a'), 'not hex' => str_repeat('z', 64), 'empty' => ''] as $case => $bad) {
        $other = new Client($base);
        $other->cookies = ['molavestra_souvenir' => $bad];
        eq(303, $other->get('index.php')[0], "$case token refused");
    }

    sql('UPDATE jetons_connexion SET expire_le = ? WHERE jeton_sha256 = ?', [time() - 1, hash('sha256', $token)]);
    $late = new Client($base);
    $late->cookies = ['molavestra_souvenir' => $token];
    eq(303, $late->get('index.php')[0], 'expired token refused');
    sql('UPDATE jetons_connexion SET expire_le = ? WHERE jeton_sha256 = ?', [time() + 3600, hash('sha256', $token)]);

    [$status, $h] = $fresh->submit('index.php', 'logout.php', []);
    eq(303, $status, 'logout');
    eq('login.php', $h['location'] ?? '', 'logout goes to login');
    eq([], sql('SELECT id FROM jetons_connexion WHERE jeton_sha256 = ?', [hash('sha256', $token)]), 'logout deletes the token');
    $again = new Client($base);
    $again->cookies = ['molavestra_souvenir' => $token];
    eq(303, $again->get('index.php')[0], 'token no longer opens the dashboard');
});

test('new patient through the gateway, read back, escaped, found by search', function (): void {
    $c = logged_in();
    [$status, $h] = $c->submit('patient_form.php', 'patient_form.php', [
        'nom' => "O'Connor <script>alert(1)</script>", 'prenom' => 'Zoé', 'date_naissance' => '2001-02-03',
        'telephone' => '06 11 22 33 44', 'email' => '', 'adresse' => '1 rue du Test', 'notes' => "Ligne 1\nLigne 2",
    ]);
    eq(303, $status, 'patient saved');
    check((bool)preg_match('/^patient\.php\?id=(\d+)$/', $h['location'] ?? '', $m), 'goes to the new patient: ' . ($h['location'] ?? ''));
    $id = (int)($m[1] ?? 0);
    $row = sql('SELECT * FROM patients WHERE id = ?', [$id])[0] ?? [];
    eq("O'Connor <script>alert(1)</script>", $row['nom'] ?? null, 'name stored as typed');
    eq('Zoé', $row['prenom'] ?? null, 'UTF-8 kept');
    check(array_key_exists('email', $row) && $row['email'] === null, 'empty optional field stored as NULL');

    [, , $page] = $c->get("patient.php?id=$id");
    contains('O&#039;Connor &lt;script&gt;alert(1)&lt;/script&gt;', $page, 'escaped on the patient page');
    check(!str_contains($page, '<script>alert(1)'), 'no raw markup');
    [, , $list] = $c->get('patients.php?q=' . rawurlencode('zoé'));
    contains("patient.php?id=$id", $list, 'found by search');
    [, , $list] = $c->get('patients.php?q=' . rawurlencode('Zoé O'));
    contains("patient.php?id=$id", $list, 'found by first name and name');

    // Edit through the same form.
    [$status] = $c->submit("patient_form.php?id=$id", "patient_form.php?id=$id", [
        'nom' => 'Connor', 'prenom' => 'Zoé', 'date_naissance' => '', 'telephone' => '', 'email' => 'zoe@example.fr', 'adresse' => '', 'notes' => '',
    ]);
    eq(303, $status, 'patient edited');
    $row = sql('SELECT nom, email, date_naissance, modifie_le FROM patients WHERE id = ?', [$id])[0];
    eq('Connor', $row['nom'], 'edited name');
    eq('zoe@example.fr', $row['email'], 'edited e-mail');
    check($row['modifie_le'] !== null, 'modification time set');
});

test('search matches wildcards literally and binds its text', function (): void {
    $c = logged_in();
    $all = (int)sql('SELECT count(*) AS n FROM patients')[0]['n'];
    foreach (['%' => 0, '_' => 0, "' OR 1=1 --" => 0, 'durand' => 1, 'DUR' => 1, '06 12' => 1] as $q => $expected) {
        [$status, , $body] = $c->get('patients.php?q=' . rawurlencode((string)$q));
        eq(200, $status, "search $q");
        eq($expected, substr_count($body, '<td><a href="patient.php?id='), "rows for search " . var_export($q, true));
    }
    [, , $body] = $c->get('patients.php');
    eq($all, substr_count($body, '<td><a href="patient.php?id='), 'no search: every patient');
});

test('invalid patient input is refused before any write', function (): void {
    $c = logged_in();
    $before = sql('SELECT count(*) AS n FROM patients')[0]['n'];
    foreach ([
        [['nom' => '', 'prenom' => 'X'], 'Le nom est obligatoire.'],
        [['nom' => 'X', 'prenom' => '  '], 'Le prenom est obligatoire.'],
        [['nom' => 'X', 'prenom' => 'Y', 'date_naissance' => '2020-02-30'], 'Date de naissance invalide'],
        [['nom' => 'X', 'prenom' => 'Y', 'date_naissance' => '2999-01-01'], 'dans le futur'],
        [['nom' => 'X', 'prenom' => 'Y', 'email' => 'pas-un-mail'], 'Adresse e-mail invalide.'],
    ] as [$fields, $message]) {
        [$status, , $body] = $c->submit('patient_form.php', 'patient_form.php', $fields);
        eq(200, $status, "form shown again for $message");
        contains($message, $body, 'validation message');
    }
    eq($before, sql('SELECT count(*) AS n FROM patients')[0]['n'], 'no patient added');
    [$status] = $c->request('POST', 'patient_form.php', ['nom' => 'Sans', 'prenom' => 'Jeton']);
    eq(400, $status, 'post without the CSRF token');
    eq($before, sql('SELECT count(*) AS n FROM patients')[0]['n'], 'still no patient added');
});

test('appointments: added for a patient; a missing patient shows the gateway message', function (): void {
    $c = logged_in();
    [$status, $h] = $c->submit('rendez_vous.php', 'rendez_vous.php', [
        'action' => 'ajouter', 'patient_id' => '2', 'date' => '2027-01-15', 'heure' => '10:30', 'duree_minutes' => '45', 'motif' => 'Controle',
    ]);
    eq(303, $status, 'appointment saved');
    $row = sql("SELECT patient_id, praticien_id, duree_minutes, motif FROM rendez_vous WHERE debut = '2027-01-15 10:30'");
    eq([['patient_id' => 2, 'praticien_id' => 1, 'duree_minutes' => 45, 'motif' => 'Controle']], $row, 'stored appointment');
    [, , $list] = $c->get('rendez_vous.php?vue=a_venir');
    contains('15/01/2027 10:30', $list, 'listed');

    $before = sql('SELECT count(*) AS n FROM rendez_vous')[0]['n'];
    [$status, , $body] = $c->submit('rendez_vous.php', 'rendez_vous.php', [
        'action' => 'ajouter', 'patient_id' => '9999', 'date' => '2027-01-16', 'heure' => '09:00', 'duree_minutes' => '30', 'motif' => 'x',
    ]);
    eq(200, $status, 'page shown again');
    contains('execution SQL : FOREIGN KEY constraint failed', $body, 'gateway message shown');
    contains('alerte-erreur', $body, 'as an error alert');
    eq($before, sql('SELECT count(*) AS n FROM rendez_vous')[0]['n'], 'nothing written');

    $id = (int)sql("SELECT id FROM rendez_vous WHERE debut = '2027-01-15 10:30'")[0]['id'];
    [$status] = $c->submit('rendez_vous.php', 'rendez_vous.php', ['action' => 'statut', 'id' => (string)$id, 'statut' => 'annule']);
    eq(303, $status, 'status changed');
    eq('annule', sql('SELECT statut FROM rendez_vous WHERE id = ?', [$id])[0]['statut'], 'cancelled');
});

test('deleting a patient who has invoices is refused by the foreign key', function (): void {
    $c = logged_in();
    [$status, , $body] = $c->submit('patient.php?id=4', 'patient.php?id=4', ['action' => 'supprimer']);
    eq(200, $status, 'page shown again');
    contains('execution SQL : FOREIGN KEY constraint failed', $body, 'gateway message');
    eq(1, count(sql('SELECT id FROM patients WHERE id = 4')), 'patient kept');
});

/** Checks the xref table: every entry points at its "N 0 obj", startxref at "xref". */
function pdf_structure_ok(string $pdf): bool
{
    if (!str_starts_with($pdf, '%PDF-1.') || !str_ends_with(rtrim($pdf), '%%EOF')) {
        return false;
    }
    if (!preg_match('/startxref\s+(\d+)\s+%%EOF\s*$/', $pdf, $m) || substr($pdf, (int)$m[1], 4) !== 'xref') {
        return false;
    }
    if (!preg_match('/^xref\n0 (\d+)\n((?:\d{10} \d{5} [fn] \n)+)/', substr($pdf, (int)$m[1]), $x)) {
        return false;
    }
    $entries = explode("\n", trim($x[2]));
    if (count($entries) !== (int)$x[1]) {
        return false;
    }
    foreach ($entries as $n => $e) {
        if ($n > 0 && substr($pdf, (int)substr($e, 0, 10), strlen("$n 0 obj")) !== "$n 0 obj") {
            return false;
        }
    }
    return true;
}

test('invoice: a valid PDF as an attachment, with a copy in the documents folder', function () use ($programData): void {
    $c = logged_in();
    [$status, $h, $pdf] = $c->get('facture.php?id=1');
    eq(200, $status, 'download');
    eq('application/pdf', $h['content-type'] ?? '', 'content type');
    eq('attachment; filename="facture-2026-0001.pdf"', $h['content-disposition'] ?? '', 'content disposition');
    eq((string)strlen($pdf), $h['content-length'] ?? '', 'content length');
    check(pdf_structure_ok($pdf), 'PDF header, xref offsets and trailer');
    $copy = "$programData/documents/facture/facture-2026-0001.pdf";
    check(is_file($copy), 'copy written');
    eq(md5($pdf), is_file($copy) ? md5_file($copy) : '', 'copy is the served file');

    // poppler reads it back: one page with the invoice's text.
    $tmp = "$programData/tmp/check.pdf";
    file_put_contents($tmp, $pdf);
    $text = shell_exec('pdftotext -layout ' . escapeshellarg($tmp) . ' - 2>&1') ?? '';
    foreach (['FACTURE', '2026-0001', 'Hugo Moreau', 'Avulsion d\'une troisieme molaire', '103,60 EUR'] as $s) {
        contains($s, $text, 'PDF text');
    }
    $info = shell_exec('pdfinfo ' . escapeshellarg($tmp) . ' 2>&1') ?? '';
    contains('Pages:           1', $info, 'one page');
    check(!str_contains(strtolower($info), 'error'), 'pdfinfo reports no error: ' . $info);

    eq(404, $c->get('facture.php?id=999')[0], 'unknown invoice');
});

test('new invoice: numbered in sequence, accented names in the PDF, lines summed', function (): void {
    $c = logged_in();
    $pid = (int)sql("SELECT id FROM patients WHERE prenom = 'Zoé'")[0]['id'];
    [$status] = $c->submit('factures.php', 'factures.php', [
        'patient_id' => (string)$pid, 'date_facture' => '2026-12-13',
        'actes' => ['HBJD001', 'HBQK002', ''], 'quantites' => ['1', '2', '1'],
    ]);
    eq(303, $status, 'invoice created');
    $f = sql("SELECT id, numero FROM factures WHERE patient_id = ?", [$pid]);
    eq(1, count($f), 'one invoice');
    eq('2026-0003', $f[0]['numero'] ?? '', 'next number of the year');
    eq(2, (int)sql('SELECT count(*) AS n FROM facture_lignes WHERE facture_id = ?', [$f[0]['id']])[0]['n'], 'two lines');
    [$status, $h, $pdf] = $c->get('facture.php?id=' . $f[0]['id']);
    eq('attachment; filename="facture-2026-0003.pdf"', $h['content-disposition'] ?? '', 'file name');
    check(pdf_structure_ok($pdf), 'PDF structure');
    contains('(Zo' . "\xE9" . ' Connor)', $pdf, 'name in WinAnsi');
    contains('68,84 EUR', $pdf, 'total of 28,92 + 2 x 19,96');

    [$status, , $body] = $c->submit('factures.php', 'factures.php', [
        'patient_id' => '9999', 'date_facture' => '2026-12-13', 'actes' => ['CONS001'], 'quantites' => ['1'],
    ]);
    contains('execution SQL : FOREIGN KEY constraint failed', $body, 'missing patient');
    eq(0, (int)sql("SELECT count(*) AS n FROM factures WHERE patient_id = 9999")[0]['n'], 'no invoice left behind');
});

test('without the working database: a clear page, and no empty base is created', function () use ($db): void {
    $c = logged_in();
    rename($db, "$db.moved");
    try {
        [$status, , $body] = $c->get('patients.php');
        eq(503, $status, 'status');
        contains('Base de donnees absente', $body, 'message');
        [$status, , $body] = (new Client($GLOBALS['base']))->get('login.php');
        eq(503, $status, 'login page too');
        check(!file_exists($db), 'no database created by the application');
    } finally {
        rename("$db.moved", $db);
    }
    eq(200, $c->get('patients.php')[0], 'works again once the base is back');
});

test('the logo comes from the logo folder, else from htdocs/logo', function () use ($programData): void {
    $c = new Client($GLOBALS['base']);
    [$status, $h, $body] = $c->get('logo.php');
    eq(200, $status, 'shipped logo');
    eq('image/svg+xml', $h['content-type'] ?? '', 'svg');
    file_put_contents("$programData/logo/logo.svg", '<svg xmlns="http://www.w3.org/2000/svg" id="cabinet"/>');
    [, , $body] = $c->get('logo.php');
    contains('id="cabinet"', $body, "the practice's own logo wins");
});

test('a write gateway that cannot be loaded is reported on the page; reads go on', function () use ($env): void {
    $c = new Client(start_server(['MOLAVESTRA_CORVANE_LIB' => $env['MOLAVESTRA_CORVANE_LIB'] . '.absent'] + $env));
    eq(303, $c->login()[0], 'login reads only');
    [$status, , $body] = $c->submit('patient_form.php', 'patient_form.php', ['nom' => 'Sans', 'prenom' => 'Passerelle']);
    eq(200, $status, 'form shown again');
    contains('Enregistrement impossible : passerelle d&#039;ecriture indisponible', $body, 'message');
    eq([], sql("SELECT id FROM patients WHERE nom = 'Sans'"), 'nothing written');
    [$status, , $body] = $c->get('patients.php');
    eq(200, $status, 'list still shown');
});

exit($failures > 0 ? 1 : 0);
