<?php
// Common start of every page: paths, session, database, authentication, CSRF,
// write gateway and page layout helpers.
declare(strict_types=1);

const APP_NAME = 'Cabinet dentaire du Parc';

const REMEMBER_COOKIE = 'molavestra_souvenir';
/** How long a used "rester connecté" token still opens after it was replaced. */
const REMEMBER_REUSE_SECONDS = 30;
const REMEMBER_DAYS = 30;

/**
 * The machine's time zone. PHP 8.2 defaults date.timezone to "UTC", so the
 * machine's zone is looked up as the C library finds it: TZ (a zone name, or a
 * path into the zone files), then /etc/timezone, then the /etc/localtime link.
 * A date.timezone set in php.ini wins. '' when none names a known zone.
 */
function machine_timezone(): string
{
    $configured = get_cfg_var('date.timezone');
    $candidates = is_string($configured) && $configured !== '' ? [$configured] : [];
    $tz = getenv('TZ');
    if (is_string($tz) && $tz !== '') {
        $candidates[] = ltrim($tz, ':');
    }
    $file = @file_get_contents('/etc/timezone');
    if (is_string($file)) {
        $candidates[] = trim($file);
    }
    $link = @readlink('/etc/localtime');
    if (is_string($link)) {
        $candidates[] = $link;
    }
    $known = array_flip(timezone_identifiers_list(DateTimeZone::ALL_WITH_BC));
    foreach ($candidates as $c) {
        // "/usr/share/zoneinfo/Europe/Paris" names the zone after "zoneinfo/".
        $pos = strpos($c, 'zoneinfo/');
        $name = $pos === false ? $c : substr($c, $pos + strlen('zoneinfo/'));
        if (isset($known[$name])) {
            return $name;
        }
    }
    return '';
}

// Appointments, invoices and every time stamp are in the practice's local time,
// all computed here: SQL gets them as parameters, never from SQLite's own clock.
if (($zone = machine_timezone()) !== '') {
    date_default_timezone_set($zone);
}
unset($zone);

/** Local date and time of now, as stored ("2026-12-14 09:00:00"). */
function now_local(): string
{
    return date('Y-m-d H:i:s');
}

// ---- the addresses the application answers on ------------------------------

/**
 * A page in the user's browser could reach the application through another
 * name (DNS rebinding): only the loopback names with the port the server
 * listens on (5051, or another one when started alone) are served, and, when
 * this PC shares the application on the practice network, the names the
 * practice uses for it with the network side's port.
 */
function host_allowed(string $host, string $serverPort): bool
{
    $host = strtolower($host);
    foreach (array_unique(['5051', $serverPort]) as $port) {
        if ($port !== '' && in_array($host, ['127.0.0.1:' . $port, 'localhost:' . $port], true)) {
            return true;
        }
    }
    return in_array($host, network_hosts(), true);
}

/**
 * "<name>:<port>" for each name of this PC on the practice network; none when
 * the network side is off (the server was started without its variables).
 */
function network_hosts(): array
{
    $port = getenv('MOLAVESTRA_NETWORK_PORT');
    $names = getenv('MOLAVESTRA_NETWORK_NAMES');
    if (!is_string($port) || !preg_match('/^[1-9][0-9]{0,4}$/', $port) || !is_string($names)) {
        return [];
    }
    $hosts = [];
    foreach (preg_split('/\s+/', strtolower(trim($names)), -1, PREG_SPLIT_NO_EMPTY) as $name) {
        $hosts[] = $name . ':' . $port;
    }
    return $hosts;
}

if (isset($_SERVER['REQUEST_METHOD'])
    && !host_allowed((string)($_SERVER['HTTP_HOST'] ?? ''), (string)($_SERVER['SERVER_PORT'] ?? ''))) {
    http_response_code(421);
    header('Content-Type: text/plain; charset=utf-8');
    echo "Adresse non reconnue : l'application répond seulement sur http://127.0.0.1:5051/.\n";
    exit;
}

function h(?string $s): string
{
    return htmlspecialchars($s ?? '', ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8');
}

/** Folder given to the server by the shell, or '' when it was not given. */
function env_dir(string $name): string
{
    $v = getenv($name);
    return ($v === false) ? '' : rtrim($v, '/\\');
}

// ---- files in the shared data root ------------------------------------------

/** S_IFMT and the kinds of entry of a stat mode. */
const MODE_TYPE = 0170000;
const MODE_REGULAR = 0100000;
const MODE_DIRECTORY = 0040000;

/**
 * Every account of the practice may plant links and FIFOs in the data root: a
 * file there is read only when the name is a regular file itself. The name is
 * looked at without following it (lstat), then the open file is checked to be
 * that very file. Returns the stream, or null.
 * @return resource|null
 */
function open_regular_file(string $path)
{
    $seen = @lstat($path);
    if ($seen === false || ($seen['mode'] & MODE_TYPE) !== MODE_REGULAR) {
        return null;
    }
    $stream = @fopen($path, 'rb');
    if ($stream === false) {
        return null;
    }
    $opened = fstat($stream);
    if ($opened === false || ($opened['mode'] & MODE_TYPE) !== MODE_REGULAR
        || $opened['dev'] !== $seen['dev'] || $opened['ino'] !== $seen['ino']) {
        fclose($stream);
        return null;
    }
    return $stream;
}

/** The name is a folder itself, not a link to one. */
function is_real_dir(string $path): bool
{
    $seen = @lstat($path);
    return $seen !== false && ($seen['mode'] & MODE_TYPE) === MODE_DIRECTORY;
}

/**
 * Puts $bytes at $folder/$name: written to a new file of that folder (created
 * exclusively, so never through a link), then renamed over the name, which
 * replaces whatever another account left there (a link, a FIFO) instead of
 * writing through it or waiting on it. Group-readable, nothing for others.
 * Returns '' on success, else the reason.
 */
function replace_file(string $folder, string $name, string $bytes): string
{
    if (!is_real_dir($folder)) {
        return 'pas un dossier : ' . $folder;
    }
    $target = $folder . DIRECTORY_SEPARATOR . $name;
    $temporary = $folder . DIRECTORY_SEPARATOR . '.' . $name . '.' . bin2hex(random_bytes(8)) . '.tmp';
    // The mode of the new file; umask is per process, which a forked worker is.
    $mask = umask(0007);
    $stream = @fopen($temporary, 'xb');
    umask($mask);
    if ($stream === false) {
        return error_get_last()['message'] ?? 'creation impossible';
    }
    $written = fwrite($stream, $bytes) === strlen($bytes) && fflush($stream);
    fclose($stream);
    if (!$written || !@rename($temporary, $target)) {
        $reason = $written ? (error_get_last()['message'] ?? 'renommage impossible') : 'ecriture incomplete';
        @unlink($temporary);
        return $reason;
    }
    return '';
}

/**
 * The working database is the one the shell prepares in its data folder, the
 * sibling of the logs folder. The seed under htdocs/app/db is never used.
 */
function database_path(): string
{
    $logs = env_dir('MOLAVESTRA_LOG_DIR');
    if ($logs === '') {
        return '';
    }
    return dirname($logs) . DIRECTORY_SEPARATOR . 'data' . DIRECTORY_SEPARATOR . 'molavestra.db';
}

/**
 * What staff read of a failure of the base: a plain-French sentence, never
 * SQLite's own English text (that goes to the server's log).
 */
function plain_db_error(string $detail): string
{
    $known = [
        'readonly' => 'la base du cabinet est en lecture seule : demandez à la personne qui s\'occupe de ce PC '
            . 'de rendre le dossier des données modifiable',
        'read-only' => 'la base du cabinet est en lecture seule : demandez à la personne qui s\'occupe de ce PC '
            . 'de rendre le dossier des données modifiable',
        'malformed' => 'la base du cabinet est endommagée : restaurez la dernière sauvegarde',
        'not a database' => 'la base du cabinet est endommagée : restaurez la dernière sauvegarde',
        'locked' => 'la base du cabinet est occupée par une autre opération : réessayez dans un instant',
        'busy' => 'la base du cabinet est occupée par une autre opération : réessayez dans un instant',
        'disk is full' => 'le disque est plein : libérez de la place puis réessayez',
        'disk i/o' => 'le disque n\'a pas pu être lu ou écrit : vérifiez-le, puis réessayez',
        'unable to open' => 'la base du cabinet n\'a pas pu être ouverte : relancez MolavestraViza',
        'unique constraint' => 'cet enregistrement existe déjà',
        'foreign key' => 'un élément lié à cet enregistrement n\'existe plus ou en dépend encore',
        'check constraint' => 'une des valeurs saisies n\'est pas acceptée',
        'not null constraint' => 'une valeur obligatoire manque',
    ];
    $lower = strtolower($detail);
    foreach ($known as $needle => $text) {
        if (str_contains($lower, $needle)) {
            return $text;
        }
    }
    return 'erreur inattendue de la base du cabinet (le détail est dans le journal du serveur)';
}

/** The user an error page shows in its bar, from the session alone (the base may be what failed). */
function error_page_user(): ?array
{
    if (session_status() !== PHP_SESSION_ACTIVE) {
        if (!isset($_COOKIE['molavestra_session'])) {
            return null;
        }
        start_session();
    }
    $name = $_SESSION['praticien_nom'] ?? null;
    if (!isset($_SESSION['praticien_id']) || !is_array($name)) {
        return null;
    }
    return ['prenom' => (string)($name[0] ?? ''), 'nom' => (string)($name[1] ?? '')];
}

/**
 * Answers the request with an error page in the application's layout: its
 * navigation and shortcuts stay, so there is always a way on. What the page
 * had written so far is dropped.
 */
function fatal_page(string $title, string $message, int $status = 500): never
{
    static $inside = false;
    while (ob_get_level() > 0) {
        ob_end_clean();
    }
    if (!headers_sent()) {
        // The cookies set so far stay (a session just opened), a download does not.
        header_remove('Content-Disposition');
        http_response_code($status);
        header('Content-Type: text/html; charset=utf-8');
    }
    if (!$inside) {
        // A failure met while drawing the layout itself falls back to the bare page below.
        $inside = true;
        ob_start();
        require_once __DIR__ . '/layout.php';
        $user = error_page_user();
        page_start($title, $user);
        echo '<section class="carte erreur" role="alert"><h1>' . h($title) . '</h1><p>' . h($message) . '</p>'
            . '<p><a class="bouton secondaire" href="' . ($user === null ? 'login.php' : 'index.php') . '">'
            . ($user === null ? 'Retour à la connexion' : 'Retour au tableau de bord') . '</a></p></section>';
        page_end();
        ob_end_flush();
        exit;
    }
    echo '<!doctype html><html lang="fr"><head><meta charset="utf-8"><title>' . h($title) . '</title>'
        . '<link rel="stylesheet" href="assets/style.css"></head><body class="page-erreur">'
        . '<main class="carte erreur"><h1>' . h($title) . '</h1><p>' . h($message) . '</p>'
        . '<p><a href="index.php">Retour au tableau de bord</a></p></main></body></html>';
    exit;
}

if (isset($_SERVER['REQUEST_METHOD'])) {
    // A page is sent once whole, so that an error met half-way answers an error page alone.
    ob_start();
    set_exception_handler(function (Throwable $e): void {
        error_log('erreur : ' . $e->getMessage() . ' (' . $e->getFile() . ':' . $e->getLine() . ')');
        fatal_page('Une erreur est survenue',
            ucfirst(plain_db_error($e->getMessage())) . '. Vos dernières saisies n\'ont peut-être pas été enregistrées.');
    });
    register_shutdown_function(function (): void {
        $e = error_get_last();
        if ($e !== null && in_array($e['type'], [E_ERROR, E_CORE_ERROR, E_COMPILE_ERROR, E_USER_ERROR], true)) {
            fatal_page('Une erreur est survenue',
                'L\'application a rencontré une erreur (le détail est dans le journal du serveur). '
                . 'Vos dernières saisies n\'ont peut-être pas été enregistrées.');
        }
    });
}

function db(): PDO
{
    static $pdo = null;
    if ($pdo instanceof PDO) {
        return $pdo;
    }
    $path = database_path();
    if ($path === '') {
        fatal_page('Base de données introuvable',
            'Le dossier des journaux (MOLAVESTRA_LOG_DIR) n\'est pas indiqué au serveur : '
            . 'impossible de situer la base du cabinet. Lancez l\'application depuis MolavestraViza.', 503);
    }
    if (!is_file($path)) {
        fatal_page('Base de données absente',
            'La base du cabinet est introuvable : ' . $path
            . '. Relancez MolavestraViza pour qu\'elle soit préparée, ou restaurez une sauvegarde.', 503);
    }
    try {
        // Read-only: every write goes through the write gateway. mode=ro also
        // keeps PDO from creating an empty file if the base vanished meanwhile.
        $pdo = new PDO('sqlite:file:' . rawurlencode_path($path) . '?mode=ro', null, null, [
            PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION,
            PDO::ATTR_DEFAULT_FETCH_MODE => PDO::FETCH_ASSOC,
        ]);
        $pdo->exec('PRAGMA busy_timeout = 3000');
    } catch (PDOException $e) {
        error_log('ouverture de la base : ' . $e->getMessage());
        fatal_page('Base de données illisible', 'Ouverture de la base impossible : ' . plain_db_error($e->getMessage()) . '.', 503);
    }
    return $pdo;
}

/** Escapes the characters that have a meaning in an SQLite file: URI path. */
function rawurlencode_path(string $path): string
{
    return strtr($path, ['%' => '%25', '?' => '%3F', '#' => '%23']);
}

function q(string $sql, array $params = []): array
{
    $st = db()->prepare($sql);
    $st->execute($params);
    return $st->fetchAll();
}

function q1(string $sql, array $params = []): ?array
{
    $rows = q($sql, $params);
    return $rows[0] ?? null;
}

// ---- write gateway ---------------------------------------------------------

function corvane_php_path(): string
{
    $p = getenv('MOLAVESTRA_CORVANE_PHP');
    return ($p !== false && $p !== '') ? $p : __DIR__ . '/Corvane.php';
}

function corvane_lib_path(): string
{
    $p = getenv('MOLAVESTRA_CORVANE_LIB');
    if ($p !== false && $p !== '') {
        return $p;
    }
    $root = $_SERVER['DOCUMENT_ROOT'] ?? dirname(__DIR__, 2);
    return dirname(rtrim($root, '/\\')) . DIRECTORY_SEPARATOR . 'bin' . DIRECTORY_SEPARATOR . corvane_library_file();
}

// The gateway's file in the server's bin folder, as each system names a shared library.
function corvane_library_file(string $osFamily = PHP_OS_FAMILY): string
{
    return $osFamily === 'Windows' ? 'molavestra_corvane.dll' : 'libmolavestra_corvane.so';
}

/**
 * The gateway creates a missing database file; the application must never do
 * that to the working base, so it is opened as an SQLite URI with mode=rw.
 */
function gateway_db_uri(string $path): string
{
    return 'file:' . rawurlencode_path($path) . '?mode=rw';
}

/**
 * One parameterised write through the gateway, e.g.
 *   write_db('UPDATE patients SET nom = :nom WHERE id = :id', ['nom' => $nom, 'id' => $id]).
 * Names are given without their colon; it is added here, since the gateway
 * silently leaves a parameter NULL when its name lacks the prefix.
 * Returns the gateway's answer; every failure comes in its failure shape.
 */
function write_db(string $sql, array $params = []): array
{
    static $gw = null;
    $path = database_path();
    if ($path === '' || !is_file($path)) {
        return ['ok' => false, 'error' => 'base de données absente : ' . $path];
    }
    $named = [];
    foreach ($params as $name => $value) {
        $name = (string)$name;
        $named[strpbrk($name[0] ?? '', ':@$?') === false ? ':' . $name : $name] = $value;
    }
    try {
        if ($gw === null) {
            $php = corvane_php_path();
            if (!is_file($php)) {
                return ['ok' => false, 'error' => 'passerelle d\'écriture introuvable : ' . $php];
            }
            require_once $php;
            $gw = new Corvane(corvane_lib_path());
        }
        $r = $gw->execute(gateway_db_uri($path), $sql, $named);
    } catch (Throwable $e) {
        error_log('passerelle d\'ecriture : ' . $e->getMessage());
        return ['ok' => false, 'error' => 'passerelle d\'écriture indisponible (le détail est dans le journal du serveur)',
                'detail' => $e->getMessage()];
    }
    if (!is_array($r) || !array_key_exists('ok', $r)) {
        return ['ok' => false, 'error' => 'réponse illisible de la passerelle d\'écriture'];
    }
    if (!$r['ok']) {
        // The gateway's text is SQLite's, in English: staff read it in French, the log keeps it.
        $detail = (string)($r['error'] ?? '');
        error_log('ecriture refusee : ' . $detail);
        $r['detail'] = $detail;
        $r['error'] = plain_db_error($detail);
    }
    return $r;
}

// ---- session, CSRF, authentication -----------------------------------------

/**
 * The temporary folder is shared by every account of the practice, and a
 * session file is a login: sessions live in a folder of their own per server
 * account (sessions-<uid>), which only that account may enter. The folder is
 * made here, or taken as it is when it is the account's own real folder (its
 * mode mended); anything else in its place is refused. Returns the folder, or ''.
 */
function private_session_dir(string $tmp): string
{
    $posix = function_exists('posix_geteuid');
    $dir = $tmp . DIRECTORY_SEPARATOR . ($posix ? 'sessions-' . posix_geteuid() : 'sessions');
    if (!is_real_dir($dir)) {
        $mask = umask(0077);
        $made = @mkdir($dir, 0700);
        umask($mask);
        if (!$made && !is_real_dir($dir)) {
            return '';
        }
    }
    if (!$posix) {
        return $dir;
    }
    $seen = @lstat($dir);
    if ($seen === false || ($seen['mode'] & MODE_TYPE) !== MODE_DIRECTORY || $seen['uid'] !== posix_geteuid()) {
        return '';
    }
    if (($seen['mode'] & 0777) !== 0700 && !@chmod($dir, 0700)) {
        return '';
    }
    return $dir;
}

function start_session(): void
{
    if (session_status() === PHP_SESSION_ACTIVE) {
        return;
    }
    $tmp = env_dir('MOLAVESTRA_TMP_DIR');
    if ($tmp !== '' && is_real_dir($tmp)) {
        $sessions = private_session_dir($tmp);
        if ($sessions === '') {
            fatal_page('Sessions indisponibles',
                'Le dossier des sessions dans ' . $tmp . ' n\'appartient pas au compte du serveur. '
                . 'Demandez à la personne qui s\'occupe de ce PC de le supprimer, puis relancez MolavestraViza.', 503);
        }
        session_save_path($sessions);
    }
    session_name('molavestra_session');
    session_set_cookie_params([
        'lifetime' => 0,
        'path' => '/',
        'httponly' => true,
        'samesite' => 'Lax',
    ]);
    ini_set('session.use_strict_mode', '1');
    session_start();
}

function csrf_token(): string
{
    start_session();
    if (empty($_SESSION['csrf'])) {
        $_SESSION['csrf'] = bin2hex(random_bytes(32));
    }
    return $_SESSION['csrf'];
}

function csrf_field(): string
{
    return '<input type="hidden" name="csrf" value="' . h(csrf_token()) . '">';
}

function csrf_valid(): bool
{
    $sent = $_POST['csrf'] ?? '';
    return is_string($sent) && hash_equals(csrf_token(), $sent);
}

function csrf_check(): void
{
    if (!csrf_valid()) {
        fatal_page('Formulaire expiré', 'Le formulaire a expiré ou ne vient pas de l\'application. Rechargez la page et recommencez.', 400);
    }
}

/**
 * The request comes from a page of the application itself: its Origin, or
 * without one its Referer, is this very address (the Host was checked above).
 */
function same_origin(): bool
{
    $host = strtolower((string)($_SERVER['HTTP_HOST'] ?? ''));
    // Through the network side, the browser's address is the HTTPS one.
    $own = (in_array($host, network_hosts(), true) ? 'https://' : 'http://') . $host;
    $origin = $_SERVER['HTTP_ORIGIN'] ?? null;
    if (is_string($origin)) {
        return strtolower($origin) === $own;
    }
    $referer = $_SERVER['HTTP_REFERER'] ?? '';
    return is_string($referer) && (strtolower($referer) === $own || str_starts_with(strtolower($referer), $own . '/'));
}

function is_post(): bool
{
    return ($_SERVER['REQUEST_METHOD'] ?? 'GET') === 'POST';
}

function redirect(string $to): never
{
    header('Location: ' . $to, true, 303);
    exit;
}

function cookie_options(int $expires): array
{
    return ['expires' => $expires, 'path' => '/', 'httponly' => true, 'samesite' => 'Lax'];
}

function login_as(array $praticien): void
{
    start_session();
    session_regenerate_id(true);
    $_SESSION['praticien_id'] = (int)$praticien['id'];
    // The name shown in the bar of an error page, which may not read the base.
    $_SESSION['praticien_nom'] = [(string)($praticien['prenom'] ?? ''), (string)($praticien['nom'] ?? '')];
    $_SESSION['csrf'] = bin2hex(random_bytes(32));
}

/**
 * Issues a "rester connecté" cookie; only the token's SHA-256 is stored. A used
 * token is replaced in its chain ($chain), keeping $expires, so that the 30 days
 * never slide and a logout ends every token of that login.
 */
function remember(int $praticienId, ?int $expires = null, ?string $chain = null): array
{
    $token = bin2hex(random_bytes(32));
    $now = time();
    $expires ??= $now + REMEMBER_DAYS * 86400;
    $chain ??= bin2hex(random_bytes(16));
    $r = write_db('INSERT INTO jetons_connexion (praticien_id, jeton_sha256, expire_le, cree_le, chaine)
                   VALUES (:praticien, :hash, :expire, :cree, :chaine)',
        ['praticien' => $praticienId, 'hash' => hash('sha256', $token), 'expire' => $expires, 'cree' => $now,
         'chaine' => $chain]);
    if ($r['ok']) {
        start_session();
        $_SESSION['chaine'] = $chain;
        setcookie(REMEMBER_COOKIE, $token, cookie_options($expires));
        // Expired and replaced tokens of this practitioner are of no use any more.
        write_db('DELETE FROM jetons_connexion WHERE praticien_id = :praticien
                   AND (expire_le < :maintenant OR remplace_le < :limite)',
            ['praticien' => $praticienId, 'maintenant' => $now, 'limite' => $now - REMEMBER_REUSE_SECONDS]);
    }
    return $r;
}

/**
 * Revokes the whole chain of the login: the one of the token named by the
 * cookie and the one this session was opened with; clears the cookie.
 */
function forget_remembered(): void
{
    $token = $_COOKIE[REMEMBER_COOKIE] ?? '';
    $hash = is_string($token) && $token !== '' ? hash('sha256', $token) : '';
    $chain = (string)($_SESSION['chaine'] ?? '');
    if ($hash !== '' || $chain !== '') {
        $r = write_db('DELETE FROM jetons_connexion
                        WHERE jeton_sha256 = :hash OR chaine = :chaine
                           OR chaine IN (SELECT chaine FROM jetons_connexion WHERE jeton_sha256 = :hash)',
            ['hash' => $hash, 'chaine' => $chain]);
        if (!$r['ok']) {
            error_log('deconnexion : jetons non revoques : ' . ($r['detail'] ?? $r['error']));
        }
    }
    setcookie(REMEMBER_COOKIE, '', cookie_options(time() - 3600));
}

/** Logged-in practitioner, restoring the session from the remembered cookie. */
function current_user(): ?array
{
    static $user = false;
    if ($user !== false) {
        return $user;
    }
    start_session();
    $user = null;
    if (isset($_SESSION['praticien_id'])) {
        $user = q1('SELECT id, identifiant, nom, prenom, specialite FROM praticiens WHERE id = ? AND actif = 1',
            [$_SESSION['praticien_id']]);
        if ($user === null) {
            unset($_SESSION['praticien_id']);
        }
    }
    if ($user === null) {
        $token = $_COOKIE[REMEMBER_COOKIE] ?? '';
        if (is_string($token) && preg_match('/^[0-9a-f]{64}$/', $token)) {
            $hash = hash('sha256', $token);
            $now = time();
            $limit = $now - REMEMBER_REUSE_SECONDS;
            $found = q1('SELECT p.id, p.identifiant, p.nom, p.prenom, p.specialite, j.expire_le, j.chaine
                           FROM jetons_connexion j JOIN praticiens p ON p.id = j.praticien_id
                          WHERE j.jeton_sha256 = ? AND j.expire_le > ? AND p.actif = 1
                            AND (j.remplace_le IS NULL OR j.remplace_le > ?)',
                [$hash, $now, $limit]);
            // A token is replaced at its first use, so a copied cookie stops working
            // soon after either copy is used. The used token still opens for a few
            // seconds (at a relaunch the window asks for two pages at once, and the
            // first, cancelled, may carry away the new cookie that the browser never
            // stores), but only its first use issues a new token: a replayed cookie
            // never multiplies the tokens of a login.
            if ($found !== null) {
                $first = write_db('UPDATE jetons_connexion SET remplace_le = :maintenant
                                    WHERE jeton_sha256 = :hash AND remplace_le IS NULL',
                    ['hash' => $hash, 'maintenant' => $now]);
                $expires = (int)$found['expire_le'];
                $chain = (string)$found['chaine'];
                unset($found['expire_le'], $found['chaine']);
                if ($first['ok']) {
                    $user = $found;
                    login_as($user);
                    if ((int)$first['rows'] === 1) {
                        remember((int)$user['id'], $expires, $chain);
                    } else {
                        $_SESSION['chaine'] = $chain;
                    }
                }
            }
        }
    }
    return $user;
}

// ---- failed logins --------------------------------------------------------

/** Failed attempts allowed before each new one has to wait. */
const LOGIN_FREE_FAILURES = 5;
const LOGIN_MAX_WAIT = 900;

/**
 * A bcrypt hash of a random password, at the cost of the real ones: an
 * identifiant that is not an account costs the same verification.
 */
const LOGIN_DUMMY_HASH = '$2y$10$wxKrsyb1/J2FhzoRxutJEOeBz3EqXGoGHMfZJcqvgUe7y0fUfI6Aq';

/** Identifiant as the failure counter keys it (bounded, as typed). */
function login_key(string $identifiant): string
{
    return substr($identifiant, 0, 100);
}

/** Wait after $echecs failures in a row: 30 s, doubling, up to LOGIN_MAX_WAIT. */
const LOGIN_WAIT_SQL = 'min(' . LOGIN_MAX_WAIT . ', 30 * (1 << min(10, echecs - ' . LOGIN_FREE_FAILURES . ')))';

/**
 * Seconds left before this identifiant may try again: after LOGIN_FREE_FAILURES
 * failures in a row, 30 s, then twice as long after each further failure, up
 * to 15 minutes. Unknown identifiants are counted as real ones are.
 */
function login_wait(string $identifiant): int
{
    $row = q1('SELECT echecs, dernier_echec FROM echecs_connexion WHERE identifiant = ?', [login_key($identifiant)]);
    if ($row === null || (int)$row['echecs'] < LOGIN_FREE_FAILURES) {
        return 0;
    }
    $delay = (int)min(LOGIN_MAX_WAIT, 30 * 2 ** min(10, (int)$row['echecs'] - LOGIN_FREE_FAILURES));
    return max(0, (int)$row['dernier_echec'] + $delay - time());
}

/**
 * Takes one attempt for this identifiant, counted as a failure before the
 * password is checked (a right one clears the count): the check of the wait and
 * the count are one write, so that attempts sent together cannot all pass the
 * check before any is counted. Returns true when the password may be checked,
 * false while the identifiant has to wait (that refusal is not counted), null
 * when the count could not be written (then no password is checked either).
 */
function login_attempt(string $identifiant): ?bool
{
    $now = time();
    $r = write_db('INSERT INTO echecs_connexion (identifiant, echecs, dernier_echec) VALUES (:identifiant, 1, :maintenant)
                   ON CONFLICT (identifiant) DO UPDATE SET echecs = echecs + 1, dernier_echec = :maintenant
                    WHERE echecs < ' . LOGIN_FREE_FAILURES . ' OR dernier_echec + ' . LOGIN_WAIT_SQL . ' <= :maintenant',
        ['identifiant' => login_key($identifiant), 'maintenant' => $now]);
    if (!$r['ok']) {
        error_log('connexion : essai non compte : ' . ($r['detail'] ?? $r['error']));
        return null;
    }
    // Counters of names nobody tried for a day are of no use any more.
    write_db('DELETE FROM echecs_connexion WHERE dernier_echec < :limite', ['limite' => $now - 86400]);
    return (int)$r['rows'] === 1;
}

function login_succeeded(string $identifiant): void
{
    write_db('DELETE FROM echecs_connexion WHERE identifiant = :identifiant', ['identifiant' => login_key($identifiant)]);
}

function require_login(): array
{
    $u = current_user();
    if ($u === null) {
        redirect('login.php');
    }
    return $u;
}

// ---- flash messages and layout ---------------------------------------------

function flash(string $type, string $text): void
{
    start_session();
    $_SESSION['flash'][] = [$type, $text];
}

function take_flashes(): array
{
    start_session();
    $f = $_SESSION['flash'] ?? [];
    unset($_SESSION['flash']);
    return $f;
}

// ---- formatting -------------------------------------------------------------

/** "2026-12-14 09:00" -> "14/12/2026 09:00"; other text is returned as is. */
function format_datetime(string $s): string
{
    if (preg_match('/^(\d{4})-(\d{2})-(\d{2})(?:[ T](\d{2}:\d{2}))?/', $s, $m)) {
        return $m[3] . '/' . $m[2] . '/' . $m[1] . (isset($m[4]) ? ' ' . $m[4] : '');
    }
    return $s;
}

/** "1 234,50 €", with no-break spaces so that an amount never wraps. */
function format_euros(int $centimes): string
{
    return number_format($centimes / 100, 2, ',', "\u{A0}") . "\u{A0}€";
}

const STATUTS_RDV = ['prevu' => 'Prévu', 'honore' => 'Honoré', 'annule' => 'Annulé'];
/**
 * The status changes allowed: a planned appointment is honoured or cancelled, a
 * cancellation made by mistake can be undone; an honoured one is final (it may
 * be invoiced).
 */
const TRANSITIONS_RDV = ['prevu' => ['honore', 'annule'], 'annule' => ['prevu'], 'honore' => []];
/** The buttons that make those changes. */
const ACTIONS_RDV = ['honore' => 'Honoré', 'annule' => 'Annuler', 'prevu' => 'Rétablir'];
