<?php
// Tests of the demo practice application through HTTP, without the desktop shell:
// a seed database built from demo/db/*.sql with the sqlite3 CLI, PHP's built-in
// server on a free loopback port with the demo php.ini, and the real write gateway
// loaded through FFI.
//
//   php app_test.php --htdocs DIR --sql-dir DIR --php-ini FILE --router FILE --corvane-php FILE --corvane-lib FILE
//                    [--readme FILE]
//
// The server runs with TZ=Europe/Paris, as a practice in France would, on a
// machine whose own zone may be UTC.
declare(strict_types=1);

$opt = getopt('', ['htdocs:', 'sql-dir:', 'php-ini:', 'router:', 'corvane-php:', 'corvane-lib:', 'readme:']);
foreach (['htdocs', 'sql-dir', 'php-ini', 'router', 'corvane-php', 'corvane-lib'] as $k) {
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
$env['TZ'] = 'Europe/Paris';
const ZONE = 'Europe/Paris';

/** Now in the practice's zone, formatted. */
function local_now(string $format, string $modify = 'now', string $zone = ZONE): string
{
    return (new DateTimeImmutable($modify, new DateTimeZone($zone)))->format($format);
}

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

/**
 * Starts PHP's built-in server with the router on a free loopback port, or the
 * command $command (its "{port}" replaced); returns its base URL.
 */
function start_server(array $env, ?array $command = null): string
{
    global $opt, $servers, $programData;
    // A port can be taken between the probe and the bind: a few attempts.
    for ($attempt = 0; $attempt < 5; $attempt++) {
        $port = free_port();
        $log = "$programData/logs/server.log";
        $args = $command === null
            ? ['php', '-c', $opt['php-ini'], '-S', "127.0.0.1:$port", '-t', $opt['htdocs'], $opt['router']]
            : array_map(fn (string $a): string => str_replace('{port}', (string)$port, $a), $command);
        $p = proc_open($args,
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
    public function request(string $method, string $path, ?array $form = null, array $headers = []): array
    {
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
    public function submit(string $formPage, string $action, array $fields, array $headers = []): array
    {
        [, , $page] = $this->get($formPage);
        preg_match('/name="csrf" value="([0-9a-f]+)"/', $page, $m);
        return $this->request('POST', $action, $fields + ['csrf' => $m[1] ?? ''], $headers);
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
    contains('rester connecté', $body, 'login page');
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

test('remembered login: hashed token, opens the dashboard once then is replaced, ends with logout or expiry', function () use ($base): void {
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

    // Used once, the token is replaced (same end of validity). The used one still
    // opens for a few seconds (a relaunch sends two requests at once, the first
    // cancelled with its new cookie), then a copy of it opens nothing any more.
    $rotated = $fresh->cookies['molavestra_souvenir'] ?? '';
    check((bool)preg_match('/^[0-9a-f]{64}$/', $rotated) && $rotated !== $token, 'a new token at its use');
    eq(1, count(sql('SELECT id FROM jetons_connexion WHERE jeton_sha256 = ? AND remplace_le IS NOT NULL',
        [hash('sha256', $token)])), 'used token marked replaced');
    eq([(int)$rows[0]['expire_le']], array_map('intval', array_column(
        sql('SELECT expire_le FROM jetons_connexion WHERE jeton_sha256 = ?', [hash('sha256', $rotated)]), 'expire_le')),
        'the new token ends when the first one would have');
    $cancelled = new Client($base);
    $cancelled->cookies = ['molavestra_souvenir' => $token];
    eq(200, $cancelled->get('index.php')[0], 'right after its use, the used token still opens');
    sql('UPDATE jetons_connexion SET remplace_le = ? WHERE jeton_sha256 = ?', [time() - 31, hash('sha256', $token)]);
    $replay = new Client($base);
    $replay->cookies = ['molavestra_souvenir' => $token];
    eq(303, $replay->get('index.php')[0], 'the used token does not open again once its few seconds are over');
    $token = $rotated;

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
        [['nom' => 'X', 'prenom' => '  '], 'Le prénom est obligatoire.'],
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

test('appointments: added for a patient; a missing patient is said in plain French', function (): void {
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
    contains('Enregistrement impossible : ce patient n&#039;existe pas ou a été supprimé', $body, 'message shown');
    check(!str_contains($body, 'SQL'), 'no SQL message');
    contains('alerte-erreur', $body, 'as an error alert');
    eq($before, sql('SELECT count(*) AS n FROM rendez_vous')[0]['n'], 'nothing written');

    $id = (int)sql("SELECT id FROM rendez_vous WHERE debut = '2027-01-15 10:30'")[0]['id'];
    [$status] = $c->submit('rendez_vous.php', 'rendez_vous.php', ['action' => 'statut', 'id' => (string)$id, 'statut' => 'annule']);
    eq(303, $status, 'status changed');
    eq('annule', sql('SELECT statut FROM rendez_vous WHERE id = ?', [$id])[0]['statut'], 'cancelled');
});

test('deleting a patient who has invoices is refused in plain French; one without is deleted', function (): void {
    $c = logged_in();
    [, , $page] = $c->get('patient.php?id=4');
    check(!str_contains($page, 'Supprimer le patient'), 'no delete button for a patient with invoices');
    contains('Ce patient a des factures', $page, 'why not');
    [$status, , $body] = $c->submit('patient.php?id=4', 'patient.php?id=4', ['action' => 'supprimer']);
    eq(409, $status, 'page shown again');
    contains('Ce patient ne peut pas être supprimé : il a 1 facture, que le cabinet doit conserver.', $body, 'message');
    check(!str_contains($body, 'SQL') && !str_contains($body, 'FOREIGN KEY'), 'no database message');
    eq(1, count(sql('SELECT id FROM patients WHERE id = 4')), 'patient kept');
    eq(1, count(sql('SELECT id FROM rendez_vous WHERE patient_id = 4')), 'appointments kept');

    $id = (int)sql("INSERT INTO patients (nom, prenom, cree_le) VALUES ('Sans', 'Facture', '2026-01-01 10:00:00') RETURNING id")[0]['id'];
    sql("INSERT INTO rendez_vous (patient_id, praticien_id, debut) VALUES (?, 1, '2027-03-01 10:00')", [$id]);
    [, , $page] = $c->get("patient.php?id=$id");
    contains('Supprimer le patient', $page, 'delete button');
    [$status, $h] = $c->submit("patient.php?id=$id", "patient.php?id=$id", ['action' => 'supprimer']);
    eq(303, $status, 'deleted');
    eq([], sql('SELECT id FROM patients WHERE id = ?', [$id]), 'patient gone');
    eq([], sql('SELECT id FROM rendez_vous WHERE patient_id = ?', [$id]), 'with the appointments');
    [$status, , $body] = $c->request('POST', "patient.php?id=$id", ['action' => 'supprimer', 'csrf' => csrf_of($c)]);
    eq(404, $status, 'deleting again');
    contains('Ce patient n&#039;existe pas ou a déjà été supprimé.', $body, 'message');
});

/** The text of a PDF as poppler reads it, no-break spaces as spaces, runs of spaces as one. */
function pdf_text(string $pdf): string
{
    $tmp = tempnam(sys_get_temp_dir(), 'pdf');
    file_put_contents($tmp, $pdf);
    $text = shell_exec('pdftotext -layout ' . escapeshellarg($tmp) . ' - 2>&1') ?? '';
    unlink($tmp);
    return preg_replace('/ {2,}/', ' ', str_replace("\u{A0}", ' ', $text));
}

/** The CSRF token of the client's session, as its pages carry it. */
function csrf_of(Client $c): string
{
    [, , $page] = $c->get('patients.php');
    return preg_match('/name="csrf" value="([0-9a-f]+)"/', $page, $m) ? $m[1] : '';
}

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

    // poppler reads it back: one page with the invoice's text, accents and "€"
    // mapped through the fonts' WinAnsi encoding.
    $text = pdf_text($pdf);
    foreach (['FACTURE', 'N° 2026-0001', 'Date : 09/12/2026', 'Hugo Moreau', 'Né(e) le 30/08/1990',
              'Avulsion d\'une troisième molaire', 'Qté', '103,60 €', 'Facture acquittée.', 'Actes exonérés de TVA'] as $s) {
        contains($s, $text, 'PDF text');
    }
    eq(2, substr_count($pdf, '/Encoding /WinAnsiEncoding'), 'both fonts in WinAnsi');
    contains("103,60\xA0\x80", $pdf, '"€" as its WinAnsi byte');
    $tmp = "$programData/tmp/check.pdf";
    file_put_contents($tmp, $pdf);
    $info = shell_exec('pdfinfo ' . escapeshellarg($tmp) . ' 2>&1') ?? '';
    contains('Pages:           1', $info, 'one page');
    check(!str_contains(strtolower($info), 'error'), 'pdfinfo reports no error: ' . $info);

    eq(404, $c->get('facture.php?id=999')[0], 'unknown invoice');
});

test('new invoice: numbered at issue, in sequence, accented names in the PDF, lines summed', function (): void {
    $c = logged_in();
    $pid = (int)sql("SELECT id FROM patients WHERE prenom = 'Zoé'")[0]['id'];
    // A typed date is not the invoice's: it is dated and numbered the day it is issued.
    [$status] = $c->submit('factures.php', 'factures.php', [
        'patient_id' => (string)$pid, 'date_facture' => '2099-01-01',
        'actes' => ['HBJD001', 'HBQK002', ''], 'quantites' => ['1', '2', '1'],
    ]);
    eq(303, $status, 'invoice created');
    $f = sql("SELECT id, numero, date_facture, total_centimes, patient_nom, patient_prenom FROM factures WHERE patient_id = ?", [$pid]);
    eq(1, count($f), 'one invoice');
    $year = local_now('Y');
    eq($year === '2026' ? '2026-0003' : "$year-0001", $f[0]['numero'] ?? '', 'next number of the year of issue');
    eq(local_now('Y-m-d'), $f[0]['date_facture'] ?? '', 'dated the day of issue (practice time)');
    eq(6884, $f[0]['total_centimes'] ?? null, 'total stored');
    eq(['Connor', 'Zoé'], [$f[0]['patient_nom'] ?? '', $f[0]['patient_prenom'] ?? ''], 'patient as invoiced');
    eq(2, (int)sql('SELECT count(*) AS n FROM facture_lignes WHERE facture_id = ?', [$f[0]['id']])[0]['n'], 'two lines');
    [$status, $h, $pdf] = $c->get('facture.php?id=' . $f[0]['id']);
    eq('attachment; filename="facture-2026-0003.pdf"', $h['content-disposition'] ?? '', 'file name');
    check(pdf_structure_ok($pdf), 'PDF structure');
    contains('(Zo' . "\xE9" . ' Connor)', $pdf, 'name in WinAnsi');
    contains('Total TTC 68,84 €', pdf_text($pdf), 'total of 28,92 + 2 x 19,96');

    [$status, , $body] = $c->submit('factures.php', 'factures.php', [
        'patient_id' => '9999', 'actes' => ['CONS001'], 'quantites' => ['1'],
    ]);
    contains('Enregistrement impossible : ce patient n&#039;existe pas ou a été supprimé', $body, 'missing patient');
    eq(0, (int)sql("SELECT count(*) AS n FROM factures WHERE patient_id = 9999")[0]['n'], 'no invoice left behind');
});

test('without the working database: a clear page, and no empty base is created', function () use ($db): void {
    $c = logged_in();
    rename($db, "$db.moved");
    try {
        [$status, , $body] = $c->get('patients.php');
        eq(503, $status, 'status');
        contains('Base de données absente', $body, 'message');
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

// ---- other accounts of the practice ------------------------------------------------

/** Runs $command as $user; its exit code. */
function run_as(string $user, array $command): int
{
    $p = proc_open(array_merge(['runuser', '-u', $user, '--'], $command),
        [0 => ['file', '/dev/null', 'r'], 1 => ['file', '/dev/null', 'w'], 2 => ['file', '/dev/null', 'w']], $pipes);
    return proc_close($p);
}

/**
 * A new account in a new group, like a member of the practice, for $body; both
 * are removed afterwards. Only root may make them: null is passed otherwise.
 */
function with_member(callable $body): void
{
    if (!function_exists('posix_geteuid') || posix_geteuid() !== 0) {
        echo "     (not root: no other account)\n";
        $body(null, null);
        return;
    }
    $name = 'mvdemo' . bin2hex(random_bytes(3));
    $created = false;
    // useradd waits for nobody: another test may hold the account files a moment.
    for ($i = 0; $i < 20 && !$created; $i++) {
        exec('groupadd ' . escapeshellarg($name) . ' 2>/dev/null');
        exec('useradd -M -N -s /usr/sbin/nologin -g ' . escapeshellarg($name) . ' ' . escapeshellarg($name) . ' 2>&1', $out, $rc);
        $created = $rc === 0;
        if (!$created) {
            usleep(200000);
        }
    }
    check($created, "account $name created");
    try {
        if ($created) {
            $body($name, $name);
        }
    } finally {
        exec('userdel ' . escapeshellarg($name) . ' 2>/dev/null');
        exec('groupdel ' . escapeshellarg($name) . ' 2>/dev/null');
    }
}

/** A folder shared by $group as the data root's folders are (setgid, group-writable). */
function share_with(string $dir, ?string $group): void
{
    if ($group !== null) {
        chgrp($dir, $group);
        chmod($dir, 02770);
    }
}

test('the logo is served only from a regular file of the logo folder: links, FIFOs, folders are refused', function () use ($programData, $root): void {
    $c = new Client($GLOBALS['base']);
    $logo = "$programData/logo/logo.svg";
    $secret = "$root/secret.svg";
    file_put_contents($secret, '<svg xmlns="http://www.w3.org/2000/svg" id="secret"/>');
    @unlink($logo);
    $plants = [
        'link to a file' => fn () => symlink($secret, $logo),
        'link to the shipped logo' => fn () => symlink($GLOBALS['opt']['htdocs'] . '/logo/logo.svg', $logo),
        'dangling link' => fn () => symlink("$root/absent.svg", $logo),
        'FIFO' => fn () => posix_mkfifo($logo, 0660),
        'folder' => fn () => mkdir($logo),
    ];
    foreach ($plants as $kind => $plant) {
        $plant();
        [$status, , $body] = $c->get('logo.php');
        eq(404, $status, "logo.svg as a $kind");
        check(!str_contains($body, 'secret') && !str_contains($body, '<svg'), "nothing served for a $kind");
        is_dir($logo) && !is_link($logo) ? rmdir($logo) : unlink($logo);
    }
    // A regular file is served again, and a link as logo.png changes nothing for it.
    file_put_contents($logo, '<svg xmlns="http://www.w3.org/2000/svg" id="cabinet"/>');
    symlink($secret, "$programData/logo/logo.png");
    [$status, , $body] = $c->get('logo.php');
    eq(200, $status, 'regular logo');
    contains('id="cabinet"', $body, 'the practice logo');
    unlink("$programData/logo/logo.png");
});

test('invoice copies replace what another account planted at their name, never write through it', function () use ($programData, $root): void {
    $c = logged_in();
    $f = sql("SELECT id, numero FROM factures WHERE numero = '2026-0002'")[0];
    $folder = "$programData/documents/facture";
    $copy = "$folder/facture-2026-0002.pdf";
    $victim = "$root/victime.txt";
    $plants = [
        'FIFO' => fn () => posix_mkfifo($copy, 0660),
        'link to another file' => fn () => symlink($victim, $copy),
        'dangling link' => fn () => symlink("$root/cree-par-le-lien.pdf", $copy),
        'link to an identical copy' => function () use ($c, $f, $copy, $root): void {
            file_put_contents("$root/identique.pdf", $c->get('facture.php?id=' . $f['id'])[2]);
            @unlink($copy);
            symlink("$root/identique.pdf", $copy);
        },
    ];
    foreach ($plants as $kind => $plant) {
        file_put_contents($victim, 'intact');
        @unlink($copy);
        $plant();
        [$status, , $pdf] = $c->get('facture.php?id=' . $f['id']);
        eq(200, $status, "download over a $kind");
        check(!is_link($copy) && is_file($copy), "a regular file replaces the $kind");
        eq(md5($pdf), is_file($copy) ? md5_file($copy) : '', "the copy is the served file ($kind)");
        eq('intact', file_get_contents($victim), "the link's target is untouched ($kind)");
        check(!file_exists("$root/cree-par-le-lien.pdf"), "nothing created through a $kind");
        eq(0660, fileperms($copy) & 0777, "group-readable, nothing for others ($kind)");
    }
    eq([], glob("$folder/.*.tmp") ?: [], 'no temporary file left');

    // The folder itself replaced by a link: nothing is written where it leads.
    $elsewhere = "$root/ailleurs";
    mkdir($elsewhere);
    rename($folder, "$folder.moved");
    symlink($elsewhere, $folder);
    try {
        [$status, , $pdf] = $c->get('facture.php?id=' . $f['id']);
        eq(200, $status, 'download with a linked folder');
        check(pdf_structure_ok($pdf), 'the PDF still goes out');
        eq(['.', '..'], scandir($elsewhere), 'nothing written through the linked folder');
    } finally {
        unlink($folder);
        rename("$folder.moved", $folder);
    }
});

test('sessions are kept where only the server account can read them; a planted session folder is refused', function () use ($programData, $env): void {
    with_member(function (?string $member, ?string $group) use ($programData, $env): void {
        $uid = posix_geteuid();
        $tmp = "$programData/tmp";
        share_with($tmp, $group);
        $c = logged_in();
        $id = $c->cookies['molavestra_session'] ?? '';
        $sessions = "$tmp/sessions-$uid";
        check(is_dir($sessions) && !is_link($sessions), 'a session folder of the server account');
        eq(0700, fileperms($sessions) & 07777, 'session folder mode');
        eq($uid, fileowner($sessions), 'session folder owner');
        eq(0600, @fileperms("$sessions/sess_$id") & 0777, 'session file mode');
        eq([], glob("$tmp/sess_*") ?: [], 'no session file in the shared folder');
        if ($member !== null) {
            check(run_as($member, ['ls', $sessions]) !== 0, 'a member cannot list the sessions');
            check(run_as($member, ['cat', "$sessions/sess_$id"]) !== 0, 'a member cannot read a session');
            check(run_as($member, ['touch', "$sessions/sess_" . str_repeat('a', 32)]) !== 0, 'a member cannot plant a session');
            check(run_as($member, ['touch', "$tmp/essai"]) === 0, 'while the shared folder is writable to the member');
        }

        // A session folder made by someone else beforehand, or a link in its place:
        // the server does not keep its sessions there.
        $plants = ['a folder of another account' => function (string $at) use ($member): void {
            mkdir($at, 0777);
            chmod($at, 0777);
            chown($at, $member ?? 'nobody');
        }, 'a link to a folder open to all' => function (string $at) use ($programData): void {
            $open = "$programData/ouvert-" . bin2hex(random_bytes(3));
            mkdir($open, 0777);
            chmod($open, 0777);
            symlink($open, $at);
        }];
        foreach ($plants as $kind => $plant) {
            if ($uid !== 0 && $kind === 'a folder of another account') {
                continue;   // only root gives a folder away
            }
            $other = "$programData/tmp-" . bin2hex(random_bytes(3));
            mkdir($other);
            share_with($other, $group);
            $plant("$other/sessions-$uid");
            $client = new Client(start_server(['MOLAVESTRA_TMP_DIR' => $other] + $env));
            [$status, , $body] = $client->get('login.php');
            eq(503, $status, "login page over $kind");
            contains('Sessions indisponibles', $body, "said over $kind");
            eq([], glob("$other/sessions-$uid/sess_*") ?: [], "no session written into $kind");
        }
    });
});

test('a write gateway that cannot be loaded is reported on the page; reads go on', function () use ($env): void {
    $c = new Client(start_server(['MOLAVESTRA_CORVANE_LIB' => $env['MOLAVESTRA_CORVANE_LIB'] . '.absent'] + $env));
    eq(303, $c->login()[0], 'login reads only');
    [$status, , $body] = $c->submit('patient_form.php', 'patient_form.php', ['nom' => 'Sans', 'prenom' => 'Passerelle']);
    eq(200, $status, 'form shown again');
    contains('Enregistrement impossible : passerelle d&#039;écriture indisponible', $body, 'message');
    eq([], sql("SELECT id FROM patients WHERE nom = 'Sans'"), 'nothing written');
    [$status, , $body] = $c->get('patients.php');
    eq(200, $status, 'list still shown');
});

test('the clock is the machine zone (TZ) for pages, SQL and time stamps', function () use ($env): void {
    // The server's zone as TZ gives it: a name, ":name", or a path into the zone files.
    foreach (['Europe/Paris' => 'Europe/Paris', ':America/New_York' => 'America/New_York',
              '/usr/share/zoneinfo/Asia/Tokyo' => 'Asia/Tokyo'] as $tz => $zone) {
        $c = new Client(start_server(['TZ' => $tz] + $env));
        eq(303, $c->login()[0], "login ($tz)");
        // Twenty minutes ago and in twenty minutes, in the zone: on the right
        // side of "now" only if the application's clock is the zone's.
        $passe = local_now('Y-m-d H:i', '-20 minutes', $zone);
        $avenir = local_now('Y-m-d H:i', '+20 minutes', $zone);
        foreach ([$passe, $avenir] as $debut) {
            // Confirmed: at some hours of the day the seed's appointments are near.
            [$status] = $c->submit('rendez_vous.php', 'rendez_vous.php', ['action' => 'ajouter', 'patient_id' => '3',
                'date' => substr($debut, 0, 10), 'heure' => substr($debut, 11), 'duree_minutes' => '5', 'motif' => "Horloge $zone",
                'confirme' => '1']);
            eq(303, $status, "appointment at $debut ($tz)");
        }
        [, , $avenirPage] = $c->get('rendez_vous.php?vue=a_venir');
        [, , $passesPage] = $c->get('rendez_vous.php?vue=passes');
        contains(format_dt($avenir), $avenirPage, "in twenty minutes is to come ($tz)");
        check(!str_contains($avenirPage, format_dt($passe)), "twenty minutes ago is not to come ($tz)");
        contains(format_dt($passe), $passesPage, "twenty minutes ago is past ($tz)");
        sql("DELETE FROM rendez_vous WHERE motif = ?", ["Horloge $zone"]);

        // A patient's creation and change times, stamped by the application.
        $before = local_now('Y-m-d H:i:s', 'now', $zone);
        [, $h] = $c->submit('patient_form.php', 'patient_form.php', ['nom' => 'Horloge', 'prenom' => $zone]);
        $id = (int)substr($h['location'] ?? '=0', strpos($h['location'] ?? '=0', '=') + 1);
        $c->submit("patient_form.php?id=$id", "patient_form.php?id=$id", ['nom' => 'Horloge', 'prenom' => $zone, 'notes' => 'x']);
        $after = local_now('Y-m-d H:i:s', 'now', $zone);
        $row = sql('SELECT cree_le, modifie_le FROM patients WHERE id = ?', [$id])[0] ?? ['cree_le' => '', 'modifie_le' => ''];
        check($row['cree_le'] >= $before && $row['cree_le'] <= $after, "created at {$row['cree_le']}, local time $before..$after ($tz)");
        check($row['modifie_le'] >= $before && $row['modifie_le'] <= $after, "changed at {$row['modifie_le']}, local time $before..$after ($tz)");
        sql('DELETE FROM patients WHERE id = ?', [$id]);
    }
});

function format_dt(string $ymdhi): string
{
    return substr($ymdhi, 8, 2) . '/' . substr($ymdhi, 5, 2) . '/' . substr($ymdhi, 0, 4) . ' ' . substr($ymdhi, 11, 5);
}

test('only the addresses the application is served on are answered', function () use ($base): void {
    $port = (string)parse_url($base, PHP_URL_PORT);
    foreach (["127.0.0.1:$port" => 200, "localhost:$port" => 200, "LOCALHOST:$port" => 200,
              'attaquant.example' => 421, "attaquant.example:$port" => 421, '127.0.0.1' => 421, 'localhost' => 421,
              '127.0.0.1:80' => 421, "localhost.attaquant.example:$port" => 421, "127.0.0.2:$port" => 421] as $host => $expected) {
        $c = new Client($base);
        [$status, , $body] = $c->request('GET', 'login.php', null, ["Host: $host"]);
        eq($expected, $status, "Host: $host");
        if ($expected === 421) {
            check(!str_contains($body, 'Se connecter'), "no page for Host: $host");
        }
    }
    // Refused before anything: a right login through another name opens nothing.
    $c = new Client($base);
    $c->get('login.php');
    [$status] = $c->request('POST', 'login.php', ['identifiant' => 'dr.martin', 'mot_de_passe' => 'molavestra2026',
        'csrf' => csrf_of($c)], ['Host: rebind.attaquant.example:' . $port]);
    eq(421, $status, 'login through a foreign name');
    eq([], $c->setCookies, 'no cookie set');
});

test('the practice names of this PC are answered only while it shares the application', function () use ($env): void {
    // The server as the shell starts it on the main PC: the network side's variables.
    $network = ['MOLAVESTRA_NETWORK_ADDRESS' => '127.0.0.2', 'MOLAVESTRA_NETWORK_PORT' => '5443',
        'MOLAVESTRA_NETWORK_NAMES' => 'accueil accueil.local 127.0.0.2'];
    $shared = start_server($network + $env);
    $alone = start_server($env);
    $port = (string)parse_url($shared, PHP_URL_PORT);
    foreach (['accueil:5443' => [200, 421], 'ACCUEIL.local:5443' => [200, 421], '127.0.0.2:5443' => [200, 421],
              "127.0.0.1:$port" => [200, 421], 'accueil' => [421, 421], 'accueil:5051' => [421, 421],
              'accueil:5444' => [421, 421], 'autre.local:5443' => [421, 421],
              'accueil.local.attaquant.example:5443' => [421, 421]] as $host => [$whenShared, $whenAlone]) {
        [$status] = (new Client($shared))->request('GET', 'login.php', null, ["Host: $host"]);
        eq($whenShared, $status, "shared, Host: $host");
        [$status] = (new Client($alone))->request('GET', 'login.php', null, ["Host: $host"]);
        eq($whenAlone, $status, "alone, Host: $host");
    }
    // Through the network side, a page of the application is on its HTTPS address:
    // a logout without its token is taken from there only.
    foreach (['https://accueil:5443' => 303, 'http://accueil:5443' => 400] as $origin => $expected) {
        [$status] = (new Client($shared))->request('POST', 'logout.php', [], ['Host: accueil:5443', "Origin: $origin"]);
        eq($expected, $status, "logout posted from $origin");
    }
});

test('failed logins in a row make the account wait, even for the right password', function () use ($base): void {
    sql('DELETE FROM echecs_connexion');
    $c = new Client($base);
    $refused = 0;
    for ($i = 0; $i < 30; $i++) {
        [$status, , $body] = $c->login('dr.martin', "essai-$i");
        check(in_array($status, [200, 429], true), "attempt $i answered $status");
        $refused += $status === 429 ? 1 : 0;
    }
    check($refused >= 24, "attempts after the first failures must wait ($refused of 30 refused)");
    [$status, , $body] = $c->login();
    eq(429, $status, 'the right password after 30 failures');
    contains('Trop d&#039;essais infructueux pour cet identifiant : réessayez dans', $body, 'message');
    eq(303, $c->get('index.php')[0], 'not logged in');

    // Per identifiant: another name is not held back by these failures.
    [$status, , $body] = (new Client($base))->login('autre.nom', 'x');
    eq(200, $status, 'another identifiant');
    contains('Identifiant ou mot de passe incorrect.', $body, 'plain failure');

    // Once the wait is over, the right password opens and clears the count.
    sql("UPDATE echecs_connexion SET dernier_echec = dernier_echec - 3600 WHERE identifiant = 'dr.martin'");
    eq(303, $c->login()[0], 'right password after the wait');
    eq([], sql("SELECT * FROM echecs_connexion WHERE identifiant = 'dr.martin'"), 'count cleared');

    // Unknown names are counted the same way, so a wait tells nothing either.
    for ($i = 0; $i < 6; $i++) {
        [$status] = (new Client($base))->login('personne', 'x');
    }
    eq(429, $status, 'unknown identifiant after six failures');
    sql('DELETE FROM echecs_connexion');
});

test('an unknown identifiant takes about as long as a wrong password (bcrypt for both)', function () use ($base): void {
    $times = ['dr.martin' => [], 'inconnu' => []];
    for ($i = 0; $i < 7; $i++) {
        foreach (array_keys($times) as $user) {
            $c = new Client($base);
            [, , $page] = $c->get('login.php');
            preg_match('/name="csrf" value="([0-9a-f]+)"/', $page, $m);
            $t = hrtime(true);
            $c->request('POST', 'login.php', ['identifiant' => $user, 'mot_de_passe' => 'faux', 'csrf' => $m[1] ?? '']);
            $times[$user][] = (hrtime(true) - $t) / 1e6;
        }
        sql('DELETE FROM echecs_connexion');
    }
    $median = static function (array $v): float { sort($v); return $v[intdiv(count($v), 2)]; };
    $real = $median($times['dr.martin']);
    $unknown = $median($times['inconnu']);
    // Without the dummy verification the ratio is about 1/40; a generous bound.
    check($unknown / $real > 0.4, sprintf('unknown %.1f ms, real %.1f ms', $unknown, $real));
});

test('the documented ways to start the application never serve its internal folder; odd paths are 404', function () use ($base, $env, $opt): void {
    $c = new Client($base);
    foreach (['/app/db/molavestra.db', '/app/lib/bootstrap.php', '/%00', '/%00.php', '/index.php%00.txt', '/assets/%00/x'] as $path) {
        eq(404, $c->get($path)[0], "router: $path");
    }
    if (!isset($opt['readme'])) {
        return;
    }
    // The README's command to run the application alone, on a free port.
    $readme = (string)file_get_contents($opt['readme']);
    check((bool)preg_match('/To try the application alone.*?`([^`]*\s-S\s[^`]*)`/s', $readme, $m), 'command in the README');
    $words = preg_split('/\s+/', trim($m[1] ?? ''));
    $command = [];
    foreach ($words as $w) {
        if (preg_match('/^[A-Z_]+=/', $w)) {
            continue;   // the folder variables: the test's own are used
        }
        $w = preg_replace('/^127\.0\.0\.1:\d+$/', '127.0.0.1:{port}', $w);
        $w = str_replace(['demo/bin/php.ini', 'demo/bin/router.php', 'build/demo-install/htdocs'],
            [$opt['php-ini'], $opt['router'], $opt['htdocs']], $w);
        $command[] = $w;
    }
    $alone = new Client(start_server($env, $command));
    eq(303, $alone->get('/')[0], 'README command serves the application');
    foreach (['/app/db/molavestra.db', '/app/lib/bootstrap.php', '/%00'] as $path) {
        eq(404, $alone->get($path)[0], "README command: $path");
    }
});

test('logout always ends the remembered login, even after the session expired; not from another site', function () use ($base, $programData): void {
    foreach (['Origin' => "Origin: $base", 'Referer' => "Referer: $base/index.php"] as $how => $header) {
        $c = new Client($base);
        $c->login(remember: true);
        $token = $c->cookies['molavestra_souvenir'] ?? '';
        [, , $page] = $c->get('index.php');
        preg_match('/name="csrf" value="([0-9a-f]+)"/', $page, $m);
        // The session file expires (PHP's garbage collection): the form's token goes with it.
        array_map('unlink', glob("$programData/tmp/sessions-*/sess_*"));

        $foreign = $how === 'Origin' ? 'Origin: http://attaquant.example' : 'Referer: http://attaquant.example/';
        [$status] = $c->request('POST', 'logout.php', ['csrf' => $m[1] ?? ''], [$foreign]);
        eq(400, $status, "logout posted by another site ($how)");
        eq(1, count(sql('SELECT id FROM jetons_connexion WHERE jeton_sha256 = ?', [hash('sha256', $token)])), "token kept ($how)");

        [$status, $h] = $c->request('POST', 'logout.php', ['csrf' => $m[1] ?? ''], [$header]);
        eq(303, $status, "logout with an expired session ($how)");
        eq('login.php', $h['location'] ?? '', 'to the login page');
        contains('molavestra_souvenir=deleted', $c->setCookieFor('molavestra_souvenir'), 'remember cookie cleared');
        eq([], sql('SELECT id FROM jetons_connexion WHERE jeton_sha256 = ?', [hash('sha256', $token)]), "token revoked ($how)");
        $next = new Client($base);
        $next->cookies = ['molavestra_souvenir' => $token];
        eq(303, $next->get('index.php')[0], "the next person is not logged in ($how)");
    }
    eq(400, (new Client($base))->request('POST', 'logout.php', [])[0], 'logout without token nor origin');
});

test('appointment status: only allowed changes, a missing appointment is reported', function (): void {
    $c = logged_in();
    $id = (int)sql("INSERT INTO rendez_vous (patient_id, praticien_id, debut, statut) VALUES (2, 1, '2027-02-01 09:00', 'prevu') RETURNING id")[0]['id'];
    // [from, to, expected status, message or flash]
    foreach ([
        ['prevu', 'honore', 303, 'Rendez-vous honoré.'],
        ['honore', 'prevu', 409, 'Ce rendez-vous a été honoré : son statut ne change plus.'],
        ['honore', 'annule', 409, 'Ce rendez-vous a été honoré : son statut ne change plus.'],
        ['prevu', 'annule', 303, 'Rendez-vous annulé.'],
        ['annule', 'honore', 409, 'Un rendez-vous annulé ne peut pas devenir honoré.'],
        ['annule', 'prevu', 303, 'Rendez-vous rétabli.'],
        ['prevu', 'prevu', 409, 'Ce rendez-vous est déjà prévu.'],
    ] as [$from, $to, $expected, $text]) {
        sql('UPDATE rendez_vous SET statut = ? WHERE id = ?', [$from, $id]);
        [$status, , $body] = $c->submit('rendez_vous.php', 'rendez_vous.php', ['action' => 'statut', 'id' => (string)$id, 'statut' => $to]);
        eq($expected, $status, "$from -> $to");
        if ($expected === 303) {
            [, , $body] = $c->get('rendez_vous.php');
        }
        contains($text, html_entity_decode($body, ENT_QUOTES), "$from -> $to message");
        eq($expected === 303 ? $to : $from, sql('SELECT statut FROM rendez_vous WHERE id = ?', [$id])[0]['statut'], "$from -> $to stored");
    }
    [$status, , $body] = $c->submit('rendez_vous.php', 'rendez_vous.php', ['action' => 'statut', 'id' => '99999', 'statut' => 'annule']);
    eq(404, $status, 'missing appointment');
    contains('Ce rendez-vous n&#039;existe pas ou a été supprimé : son statut n&#039;a pas été changé.', $body, 'message');
    check(!str_contains($body, 'alerte-succes'), 'no success shown');
    [, , $page] = $c->get('rendez_vous.php?vue=tous');
    foreach (['À venir', 'Passés', 'Prévu', 'Honoré', 'Durée'] as $label) {
        contains($label, $page, 'accented label');
    }
});

test('invoices stay as issued: first PDF kept, snapshot of the patient, marked paid; the seed follows its dates', function () use ($programData): void {
    $c = logged_in();
    // The seed's numbers follow their dates, as every series must.
    $rows = sql('SELECT numero, date_facture FROM factures ORDER BY numero');
    $dates = array_column($rows, 'date_facture');
    $sorted = $dates;
    sort($sorted);
    eq($sorted, $dates, 'numbers in the order of their dates');

    $id = (int)sql("INSERT INTO patients (nom, prenom, adresse, cree_le) VALUES ('Garnier', 'Élodie', '1 rue Ancienne, 69001 Lyon', '2026-01-01 09:00:00') RETURNING id")[0]['id'];
    [$status] = $c->submit('factures.php', 'factures.php', ['patient_id' => (string)$id, 'actes' => ['CONS001'], 'quantites' => ['1']]);
    eq(303, $status, 'issued');
    $f = sql('SELECT id, numero FROM factures WHERE patient_id = ?', [$id])[0];
    // The patient moves and changes name before the first download: the invoice does not.
    sql("UPDATE patients SET nom = 'Garnier-Roux', adresse = '9 rue Nouvelle, 69009 Lyon' WHERE id = ?", [$id]);
    [, , $first] = $c->get('facture.php?id=' . $f['id']);
    $text = pdf_text($first);
    contains('Élodie Garnier', $text, 'name as issued');
    contains('1 rue Ancienne, 69001 Lyon', $text, 'address as issued');
    check(!str_contains($text, 'Nouvelle'), 'not the new address');
    contains('Facture à régler à réception.', $text, 'not yet paid');
    [, , $list] = $c->get('factures.php');
    contains('Garnier Élodie', $list, 'the list shows the name as invoiced');

    [$status] = $c->submit('factures.php', 'factures.php', ['action' => 'payer', 'id' => (string)$f['id']]);
    eq(303, $status, 'marked paid');
    $row = sql('SELECT statut, payee_le FROM factures WHERE id = ?', [$f['id']])[0];
    eq('payee', $row['statut'], 'paid');
    check(str_starts_with((string)$row['payee_le'], local_now('Y-m-d')), 'paid today: ' . $row['payee_le']);
    [, , $list] = $c->get('factures.php');
    contains('Facture ' . $f['numero'] . ' marquée payée.', $list, 'said');
    [$status, , $body] = $c->submit('factures.php', 'factures.php', ['action' => 'payer', 'id' => (string)$f['id']]);
    eq(409, $status, 'paid twice');
    contains('La facture ' . $f['numero'] . ' est déjà payée.', $body, 'message');
    [$status] = $c->submit('factures.php', 'factures.php', ['action' => 'payer', 'id' => '99999']);
    eq(404, $status, 'missing invoice');

    // Later downloads serve the first PDF byte for byte, archived copy included.
    sql("UPDATE factures SET pdf_base64 = pdf_base64 WHERE id = ?", [$f['id']]);
    [, , $again] = $c->get('facture.php?id=' . $f['id']);
    eq(md5($first), md5($again), 'same PDF at the second download');
    $copy = "$programData/documents/facture/facture-{$f['numero']}.pdf";
    file_put_contents($copy, 'abime');
    $c->get('facture.php?id=' . $f['id']);
    eq(md5($first), md5_file($copy), 'the documents copy is put back as issued');
    eq(md5($first), md5((string)base64_decode(sql('SELECT pdf_base64 FROM factures WHERE id = ?', [$f['id']])[0]['pdf_base64'])),
        'kept in the database');
});

test('invoice PDF: amounts up to 99 999,99 € never touch their labels', function (): void {
    $c = logged_in();
    $id = (int)sql("INSERT INTO factures (numero, patient_id, praticien_id, date_facture, emise_le, patient_nom, patient_prenom,
                           praticien_nom, praticien_prenom, praticien_specialite, total_centimes)
                    VALUES ('1999-0001', 1, 1, '1999-01-01', '1999-01-01 10:00:00', 'Durand', 'Lucie', 'Martin', 'Claire',
                            'Chirurgien-dentiste', 9999999) RETURNING id")[0]['id'];
    sql("INSERT INTO facture_lignes (facture_id, code_acte, libelle, quantite, prix_centimes) VALUES
         (?, 'HBMD044', 'Restauration de deux faces (composite) sur une dent très abîmée', 1, 9999999)", [$id]);
    [, , $pdf] = $c->get("facture.php?id=$id");
    $text = pdf_text($pdf);
    contains('Total TTC 99 999,99 €', $text, 'label and total apart');
    // Word boxes: on each line, every word ends before the next one starts, and
    // columns keep a visible gap.
    $tmp = tempnam(sys_get_temp_dir(), 'pdf');
    file_put_contents($tmp, $pdf);
    $html = shell_exec('pdftotext -bbox ' . escapeshellarg($tmp) . ' - 2>/dev/null') ?? '';
    unlink($tmp);
    preg_match_all('/<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="[\d.]+">([^<]*)<\/word>/', $html, $w, PREG_SET_ORDER);
    check(count($w) > 20, 'words found: ' . count($w));
    $lines = [];
    foreach ($w as [, $x0, $y0, $x1, $word]) {
        $lines[(string)round((float)$y0)][] = [(float)$x0, (float)$x1, html_entity_decode($word)];
    }
    foreach ($lines as $y => $words) {
        usort($words, fn ($a, $b) => $a[0] <=> $b[0]);
        for ($i = 1; $i < count($words); $i++) {
            check($words[$i][0] >= $words[$i - 1][1] - 0.01, "line $y: '{$words[$i - 1][2]}' overlaps '{$words[$i][2]}'");
        }
    }
    $ttc = null;
    foreach ($lines as $words) {
        usort($words, fn ($a, $b) => $a[0] <=> $b[0]);
        foreach ($words as $i => $word) {
            if ($word[2] === 'TTC') {
                $ttc = [$word, $words[$i + 1] ?? null];
            }
        }
    }
    check($ttc !== null && $ttc[1] !== null && str_starts_with($ttc[1][2], '99'), 'total follows its label');
    if ($ttc !== null && $ttc[1] !== null) {
        check($ttc[1][0] - $ttc[0][1] >= 8, sprintf('gap between "Total TTC" and the amount: %.1f pt', $ttc[1][0] - $ttc[0][1]));
    }
    contains('Restauration de deux faces', $text, 'long act label');
    contains('…', $text, 'cut to its column');
    sql('DELETE FROM factures WHERE id = ?', [$id]);
});

test('the gateway library is looked for under the name of the server\'s system', function () use ($opt): void {
    // In a PHP of its own: the application's bootstrap sets that process's time zone.
    $names = shell_exec(escapeshellarg(PHP_BINARY) . ' -n -r ' . escapeshellarg(
        'require $argv[1]; echo corvane_library_file("Windows"), " ", corvane_library_file("Linux"), " ", basename(corvane_lib_path());'
    ) . ' ' . escapeshellarg($opt['htdocs'] . '/app/lib/bootstrap.php'));
    eq('molavestra_corvane.dll libmolavestra_corvane.so libmolavestra_corvane.so', $names, 'Windows, Linux, this system');
});

test('an invoice is written whole or not at all: a line that fails leaves no invoice and no number taken', function (): void {
    $c = logged_in();
    $numbers = static fn (): array => array_column(sql('SELECT numero FROM factures ORDER BY numero'), 'numero');
    $before = $numbers();
    $lastLine = (int)sql('SELECT coalesce(max(id), 0) AS n FROM facture_lignes')[0]['n'];
    // A base that fails after the invoice row (a damaged page met by its second
    // line), and whose clean-up would fail as well.
    sql("CREATE TRIGGER essai_ligne_refusee BEFORE INSERT ON facture_lignes WHEN NEW.code_acte = 'HBGD018'
         BEGIN SELECT RAISE(ABORT, 'database disk image is malformed'); END");
    sql("CREATE TRIGGER essai_suppression_refusee BEFORE DELETE ON factures
         BEGIN SELECT RAISE(ABORT, 'database disk image is malformed'); END");
    try {
        [$status, , $body] = $c->submit('factures.php', 'factures.php', [
            'patient_id' => '1', 'actes' => ['CONS001', 'HBGD018', ''], 'quantites' => ['1', '1', '1'],
        ]);
        eq(200, $status, 'the form is shown again');
        contains('Enregistrement impossible', $body, 'the failure is said');
        eq($before, $numbers(), 'no invoice left, whole or half');
        eq([], sql('SELECT id FROM facture_lignes WHERE id > ?', [$lastLine]), 'no line left');
    } finally {
        sql('DROP TRIGGER essai_ligne_refusee');
        sql('DROP TRIGGER essai_suppression_refusee');
    }
    // The number the failed invoice would have had goes to the next one, whole.
    [$status] = $c->submit('factures.php', 'factures.php', [
        'patient_id' => '1', 'actes' => ['CONS001', 'HBGD018', ''], 'quantites' => ['1', '2', '1'],
    ]);
    eq(303, $status, 'invoice created once the base is sound');
    $f = sql('SELECT id, numero, total_centimes, lignes_json FROM factures WHERE numero NOT IN ('
        . implode(',', array_fill(0, count($before), '?')) . ')', $before);
    eq(1, count($f), 'one new invoice');
    $last = end($before);
    $expected = substr($last, 0, 5) === local_now('Y') . '-'
        ? sprintf('%s-%04d', local_now('Y'), (int)substr($last, 5) + 1) : local_now('Y') . '-0001';
    eq($expected, $f[0]['numero'] ?? '', 'no gap in the series');
    eq(2300 + 2 * 8360, $f[0]['total_centimes'] ?? null, 'total summed from its lines');
    check(array_key_exists('lignes_json', $f[0] ?? []) && $f[0]['lignes_json'] === null, 'the lines are kept as lines only');
    eq([['CONS001', 1, 2300], ['HBGD018', 2, 8360]], array_map(fn ($r) => [$r['code_acte'], $r['quantite'], $r['prix_centimes']],
        sql('SELECT code_acte, quantite, prix_centimes FROM facture_lignes WHERE facture_id = ? AND id > ? ORDER BY id',
            [$f[0]['id'] ?? 0, $lastLine])),
        'its lines, in the order typed');
});

test('a remembered cookie replayed in its few seconds opens without a new token; logout ends the whole login', function () use ($base): void {
    $c = new Client($base);
    $c->login(remember: true);
    $first = $c->cookies['molavestra_souvenir'] ?? '';
    $live = static fn (): int => (int)sql('SELECT count(*) AS n FROM jetons_connexion
        WHERE praticien_id = 1 AND remplace_le IS NULL AND expire_le > ?', [time()])[0]['n'];
    $before = $live();

    // Its first use replaces it; each replay within the grace opens, issuing nothing.
    $used = new Client($base);
    $used->cookies = ['molavestra_souvenir' => $first];
    eq(200, $used->get('index.php')[0], 'first use');
    $second = $used->cookies['molavestra_souvenir'] ?? '';
    check($second !== $first && $second !== '', 'a new token at the first use');
    for ($i = 0; $i < 5; $i++) {
        $replay = new Client($base);
        $replay->cookies = ['molavestra_souvenir' => $first];
        [$status, , $body] = $replay->get('index.php');
        eq(200, $status, "replay $i opens");
        contains('Bonjour Dr Claire Martin', $body, "replay $i");
        eq('', $replay->setCookieFor('molavestra_souvenir'), "replay $i issues no token");
    }
    eq($before, $live(), 'still one valid token for this login');

    // A replayed session logs out: every token of that login goes, the newest included.
    [$status] = $replay->submit('index.php', 'logout.php', []);
    eq(303, $status, 'logout from a replayed session');
    foreach (['the replayed token' => $first, 'the token that replaced it' => $second] as $what => $token) {
        $after = new Client($base);
        $after->cookies = ['molavestra_souvenir' => $token];
        eq(303, $after->get('index.php')[0], "$what opens nothing after the logout");
    }
    eq($before - 1, $live(), 'the login has no token left');
});

/**
 * Sends the requests at once, each on its own connection, then reads every
 * answer; each request is [Client, path, form]. Returns the statuses, in order.
 */
function send_together(string $base, array $requests): array
{
    $port = (int)parse_url($base, PHP_URL_PORT);
    $sockets = [];
    foreach ($requests as [$client, $path, $form]) {
        $body = http_build_query($form);
        $cookies = implode('; ', array_map(fn ($k, $v) => "$k=$v", array_keys($client->cookies), $client->cookies));
        $s = stream_socket_client("tcp://127.0.0.1:$port", $errno, $errstr, 10);
        fwrite($s, "POST /$path HTTP/1.0\r\nHost: 127.0.0.1:$port\r\nCookie: $cookies\r\n"
            . "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " . strlen($body) . "\r\n\r\n$body");
        $sockets[] = $s;
    }
    $statuses = [];
    foreach ($sockets as $s) {
        stream_set_timeout($s, 60);
        $answer = stream_get_contents($s);
        fclose($s);
        $statuses[] = (int)(explode(' ', (string)$answer, 3)[1] ?? 0);
    }
    return $statuses;
}

test('wrong passwords sent together for a fresh identifiant: no more are checked than the free attempts', function () use ($env): void {
    // A server that answers requests in parallel, as the stand-in does.
    $base = start_server(['PHP_CLI_SERVER_WORKERS' => '12'] + $env);
    foreach (['dr.martin', 'inconnu.parallele'] as $identifiant) {
        sql('DELETE FROM echecs_connexion');
        $requests = [];
        for ($i = 0; $i < 12; $i++) {
            $c = new Client($base);
            [, , $page] = $c->get('login.php');
            preg_match('/name="csrf" value="([0-9a-f]+)"/', $page, $m);
            $requests[] = [$c, 'login.php', ['identifiant' => $identifiant, 'mot_de_passe' => "faux-$i", 'csrf' => $m[1] ?? '']];
        }
        $statuses = send_together($base, $requests);
        $counts = array_count_values($statuses);
        eq(12, ($counts[200] ?? 0) + ($counts[429] ?? 0), "$identifiant: every attempt answered, refused or waiting (" . implode(' ', $statuses) . ')');
        check(($counts[200] ?? 0) <= 5, "$identifiant: " . ($counts[200] ?? 0) . ' passwords checked, 5 allowed');
        eq([5], array_map('intval', array_column(sql('SELECT echecs FROM echecs_connexion WHERE identifiant = ?', [$identifiant]), 'echecs')),
            "$identifiant: counted");
    }
    sql('DELETE FROM echecs_connexion');
});

test('every error is a page in the layout, with its navigation, in plain French', function () use ($db): void {
    $c = logged_in();
    $navigation = ['accesskey="t"', 'accesskey="p"', 'accesskey="r"', 'accesskey="f"', 'Se déconnecter'];
    $english = ['readonly', 'read-only', 'database', 'locked', 'SQLSTATE', 'Fatal', 'Uncaught'];
    $lock = null;
    $cases = [
        // Byte 18 of an SQLite file is its write version: above 2, SQLite opens the file read-only.
        'a write on a read-only base' => [
            function () use ($db): void {
                $f = fopen($db, 'r+b');
                fseek($f, 18);
                fwrite($f, "\x03");
                fclose($f);
            },
            fn () => $c->submit('patient_form.php', 'patient_form.php', ['nom' => 'Lecture', 'prenom' => 'Seule']),
            function () use ($db): void {
                $f = fopen($db, 'r+b');
                fseek($f, 18);
                fwrite($f, "\x01");
                fclose($f);
            },
            'lecture seule',
        ],
        // Another program holds the base for longer than a page waits for it.
        'a read of a base another program holds' => [
            function () use ($db, &$lock): void {
                $lock = new PDO('sqlite:' . $db);
                // The base is in WAL mode, where a writer never holds readers back: only
                // the exclusive locking mode keeps every other connection out.
                $lock->exec('PRAGMA locking_mode=EXCLUSIVE');
                $lock->exec('BEGIN EXCLUSIVE');
            },
            fn () => $c->get('patients.php'),
            function () use (&$lock): void {
                $lock->exec('ROLLBACK');
                $lock = null;
            },
            'occupée par une autre opération',
        ],
    ];
    foreach ($cases as $case => [$break, $request, $mend, $message]) {
        $break();
        try {
            [$status, , $body] = $request();
        } finally {
            $mend();
        }
        check($status >= 200 && $status < 600, "$case: answered ($status)");
        contains('<main class="contenu">', $body, "$case: in the layout");
        foreach ($navigation as $link) {
            contains($link, $body, "$case: navigation");
        }
        contains($message, $body, "$case: said in French");
        foreach ($english as $word) {
            check(stripos(strip_tags($body), $word) === false, "$case: no \"$word\" shown");
        }
    }
    eq([], sql("SELECT id FROM patients WHERE nom = 'Lecture'"), 'nothing written on the read-only base');
    eq(200, $c->get('patients.php')[0], 'the base works again once mended');
});

test('a birth date typed as staff type it is understood, or refused clearly, never another day', function (): void {
    $c = logged_in();
    foreach ([
        '22031987' => '1987-03-22', '22/03/1987' => '1987-03-22', '22-03-1987' => '1987-03-22',
        '22.03.1987' => '1987-03-22', '2/3/1987' => '1987-03-02', '1987-03-22' => '1987-03-22',
        '29022024' => '2024-02-29', '29022023' => null, '31/04/1987' => null, '32031987' => null,
        '2203198' => null, '19870322' => null, '22/03/87' => null, '1987-3-22' => null, 'hier' => null,
    ] as $typed => $stored) {
        [$status, $h, $body] = $c->submit('patient_form.php', 'patient_form.php',
            ['nom' => 'Datesaisie', 'prenom' => (string)$typed, 'date_naissance' => (string)$typed]);
        $row = sql("SELECT id, date_naissance FROM patients WHERE nom = 'Datesaisie' AND prenom = ?", [(string)$typed]);
        if ($stored === null) {
            eq(200, $status, "$typed: form shown again");
            contains('Date de naissance invalide : écrivez-la JJ/MM/AAAA', $body, "$typed: refused clearly");
            contains('value="' . h_test((string)$typed) . '"', $body, "$typed: kept as typed");
            eq([], $row, "$typed: nothing written");
        } else {
            eq(303, $status, "$typed: accepted");
            eq($stored, $row[0]['date_naissance'] ?? null, "$typed: stored");
        }
    }
    // Shown again as it is typed, in a text field the browser does not reinterpret.
    $id = (int)(sql("SELECT id FROM patients WHERE nom = 'Datesaisie' AND prenom = '22031987'")[0]['id'] ?? 0);
    [, , $body] = $c->get("patient_form.php?id=$id");
    check((bool)preg_match('/<input type="text" name="date_naissance" value="22\/03\/1987"/', $body), 'edit form shows 22/03/1987');
    sql("DELETE FROM patients WHERE nom = 'Datesaisie'");
});

function h_test(string $s): string
{
    return htmlspecialchars($s, ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8');
}

test('an invoice takes more than three lines; "Marquer payée" asks before it marks', function (): void {
    $c = logged_in();
    $codes = ['CONS001', 'HBQK002', 'HBJD001', 'HBMD038', 'HBMD044', 'YYYY010'];
    [, , $form] = $c->get('factures.php');
    check(substr_count($form, 'name="actes[]"') >= count($codes), 'room for every line');
    [$status] = $c->submit('factures.php', 'factures.php', ['patient_id' => '2', 'actes' => $codes,
        'quantites' => array_fill(0, count($codes), '1')]);
    eq(303, $status, 'invoice of six lines');
    $f = sql("SELECT id, numero, total_centimes FROM factures ORDER BY id DESC LIMIT 1")[0];
    eq($codes, array_column(sql('SELECT code_acte FROM facture_lignes WHERE facture_id = ? ORDER BY id', [$f['id']]), 'code_acte'),
        'every line kept');
    eq(2300 + 1996 + 2892 + 2651 + 4510 + 2000, (int)$f['total_centimes'], 'total of the six');

    // The list's "Marquer payée" opens a question; only its answer marks the invoice.
    [, , $list] = $c->get('factures.php');
    contains('href="factures.php?payer=' . $f['id'] . '">Marquer payée</a>', $list, 'a link to the question, not a form that marks');
    [$status, , $question] = $c->get('factures.php?payer=' . $f['id']);
    eq(200, $status, 'question shown');
    contains('Marquer la facture ' . $f['numero'] . ' payée ?', $question, 'names the invoice');
    contains('Confirmer le paiement', $question, 'asks to confirm');
    eq('emise', sql('SELECT statut FROM factures WHERE id = ?', [$f['id']])[0]['statut'], 'not marked by the question');
    preg_match('/name="csrf" value="([0-9a-f]+)"/', $question, $m);
    [$status] = $c->request('POST', 'factures.php', ['action' => 'payer', 'id' => (string)$f['id'], 'csrf' => $m[1] ?? '']);
    eq(303, $status, 'confirmed');
    eq('payee', sql('SELECT statut FROM factures WHERE id = ?', [$f['id']])[0]['statut'], 'marked once confirmed');
    [, , $again] = $c->get('factures.php?payer=' . $f['id']);
    check(!str_contains($again, 'Confirmer le paiement'), 'no question for a paid invoice');
});

test('a slot that overlaps another appointment is warned about and taken only once confirmed', function (): void {
    $c = logged_in();
    $add = fn (string $heure, int $duree, array $more = []) => $c->submit('rendez_vous.php', 'rendez_vous.php', [
        'action' => 'ajouter', 'patient_id' => '4', 'date' => '2027-03-10', 'heure' => $heure,
        'duree_minutes' => (string)$duree, 'motif' => "Creneau $heure"] + $more);
    eq(303, $add('09:00', 30)[0], 'a free slot');
    $count = fn (): int => (int)sql("SELECT count(*) AS n FROM rendez_vous WHERE debut LIKE '2027-03-10 %'")[0]['n'];
    foreach ([
        ['09:00', 30, true], ['09:15', 30, true], ['08:45', 30, true], ['08:30', 120, true],
        ['09:30', 30, false], ['08:30', 30, false],
    ] as [$heure, $duree, $overlaps]) {
        $before = $count();
        [$status, , $body] = $add($heure, $duree);
        if ($overlaps) {
            eq(200, $status, "$heure ($duree min): form shown again");
            contains('Ce créneau chevauche', $body, "$heure: warned");
            contains('Moreau Hugo', $body, "$heure: names the other appointment");
            contains('10/03/2027 09:00', $body, "$heure: and its time");
            contains('name="confirme" value="1"', $body, "$heure: may confirm");
            eq($before, $count(), "$heure: nothing written before the confirmation");
        } else {
            eq(303, $status, "$heure ($duree min): next to it, no warning");
            sql("DELETE FROM rendez_vous WHERE motif = ?", ["Creneau $heure"]);
        }
    }
    [$status] = $add('09:00', 30, ['confirme' => '1']);
    eq(303, $status, 'double booking once confirmed');
    eq(2, (int)sql("SELECT count(*) AS n FROM rendez_vous WHERE debut = '2027-03-10 09:00'")[0]['n'], 'both kept');
    // A cancelled appointment leaves its slot free.
    sql("UPDATE rendez_vous SET statut = 'annule' WHERE debut LIKE '2027-03-10 %'");
    eq(303, $add('09:10', 30)[0], 'the slot of cancelled appointments');
    sql("DELETE FROM rendez_vous WHERE debut LIKE '2027-03-10 %'");
});

exit($failures > 0 ? 1 : 0);
