<?php
// Per-request cost of one write from a PHP page: the gateway's PHP client (Corvane over
// FFI) against PDO, on PHP's built-in server with the demo's php.ini and four workers,
// as the server stand-in runs it. Run by hand, never a test:
//   php bench/gateway/php_requests.php --library build/gateway/libmolavestra_corvane.so
//       [--rounds 12] [--batch 25] [--dir /dev/shm] [--client name=Corvane.php[,library] ...]
// Each page makes one INSERT into a fresh base of the gateway benchmark's schema and
// answers its own time for the write (client built, write done, answer read). The
// client sends HTTP/1.0 GETs without keep-alive, one at a time, rotating the order of
// the pages each round, and times each request from connect to the end of the answer.
// Prints, per page, the median and minimum per request and per write, and c/d (client
// over PDO). --client adds a page using another copy of Corvane.php, and optionally
// another build of the library, under a name (e.g. an older one, side by side):
// --client before=/tmp/Corvane.php,/tmp/before/libmolavestra_corvane.so. The default
// is the one of this tree under the name "ffi". The page "preload" is that client on a
// second server that loaded the declarations once at its start, as the server stand-in
// does (ffi.preload=gateway/php/corvane_preload.h, started in the library's folder,
// MOLAVESTRA_CORVANE_PRELOADED naming the library); --no-preload 1 leaves it out. Then
// the steps of one write in a fresh request on that server, the client's and PDO's.
declare(strict_types=1);

$root = dirname(__DIR__, 2);
$options = ['library' => null, 'rounds' => 12, 'batch' => 25, 'dir' => '/dev/shm', 'php' => PHP_BINARY,
    'no-preload' => '0'];
$clients = [];
for ($i = 1; $i < $argc; $i++) {
    $name = ltrim($argv[$i], '-');
    $value = $argv[++$i] ?? null;
    if ($value === null || ($name !== 'client' && !array_key_exists($name, $options))) {
        fwrite(STDERR, "usage: php php_requests.php --library <libmolavestra_corvane.so> [--rounds N] [--batch N]"
            . " [--dir D] [--php P] [--client name=Corvane.php[,library]]...\n");
        exit(2);
    }
    if ($name === 'client') {
        [$clientName, $choice] = explode('=', $value, 2);
        [$path, $clientLibrary] = explode(',', $choice, 2) + [1 => null];
        $clients[$clientName] = [realpath($path) ?: $path,
            $clientLibrary === null ? null : (realpath($clientLibrary) ?: $clientLibrary)];
    } else {
        $options[$name] = $value;
    }
}
if ($options['library'] === null) {
    fwrite(STDERR, "--library is required\n");
    exit(2);
}
$library = realpath($options['library']) ?: $options['library'];
$clients = $clients ?: ['ffi' => ["$root/gateway/php/Corvane.php", null]];
$preload = $options['no-preload'] === '0';
if ($preload) {
    $clients['preload'] = ["$root/gateway/php/Corvane.php", null];
}
$rounds = (int) $options['rounds'];
$batch = (int) $options['batch'];

$work = $options['dir'] . '/mv-bench-requests-' . bin2hex(random_bytes(4));
mkdir("$work/htdocs", 0700, true);
$db = "$work/cabinet.db";
$pdo = new PDO("sqlite:$db", null, null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION]);
$pdo->exec(file_get_contents(__DIR__ . '/schema.sql'));
$pdo = null;

// The pages. The common part is what any page of the application does before it writes.
$common = <<<'PHP'
    <?php
    declare(strict_types=1);
    $i = (int) ($_GET['i'] ?? 0);
    $db = getenv('MV_BENCH_DB');
    $sql = 'INSERT INTO rendez_vous(patient_id, praticien_id, debut, duree_min, motif, notes) '
        . 'VALUES (:patient, :praticien, :debut, :duree, :motif, :notes)';
    $params = [':patient' => $i % 1000 + 1, ':praticien' => $i % 5 + 1,
        ':debut' => sprintf('2026-12-%02d %02d:%02d', $i % 28 + 1, 8 + $i % 10, ($i * 15) % 60),
        ':duree' => 30, ':motif' => 'Détartrage et contrôle', ':notes' => "Rendez-vous n°$i, patient prévenu par SMS"];
    PHP;
file_put_contents("$work/htdocs/common.php", $common);
file_put_contents("$work/htdocs/pdo.php", <<<'PHP'
    <?php
    require __DIR__ . '/common.php';
    $start = hrtime(true);
    $pdo = new PDO("sqlite:$db", null, null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION, PDO::ATTR_TIMEOUT => 5]);
    $pdo->exec('PRAGMA foreign_keys = ON');
    $stmt = $pdo->prepare($sql);
    $stmt->execute($params);
    $ok = $stmt->rowCount() === 1 && (int) $pdo->lastInsertId() > 0;
    $stmt = null;
    $pdo = null;
    $ns = hrtime(true) - $start;
    echo $ok ? "ok $ns" : 'failed';
    PHP);
foreach ($clients as $name => [$path, $clientLibrary]) {
    file_put_contents("$work/htdocs/$name.php", '<?php' . "\n" . 'require __DIR__ . \'/common.php\';' . "\n"
        . 'require ' . var_export($path, true) . ";\n"
        . '$library = ' . var_export($clientLibrary ?? $library, true) . ";\n" . <<<'PHP'
        $start = hrtime(true);
        $corvane = new Corvane($library);
        $result = $corvane->execute($db, $sql, $params);
        $ok = $result['ok'] && $result['rows'] === 1 && (basename(__FILE__) !== 'preload.php' || $corvane->preloaded);
        $ns = hrtime(true) - $start;
        echo $ok ? "ok $ns" : 'failed ' . json_encode($result);
        PHP);
}

// The steps of one write in a fresh request, each timed (the preloading server): the
// client's (built, parameters encoded, the library's call, answer copied and freed,
// answer decoded) and PDO's (connection; pragma, prepare, execute and close).
file_put_contents("$work/htdocs/steps.php", '<?php' . "\n" . 'require __DIR__ . \'/common.php\';' . "\n"
    . 'require ' . var_export("$root/gateway/php/Corvane.php", true) . ";\n"
    . '$library = ' . var_export($library, true) . ";\n" . <<<'PHP'
    $t0 = hrtime(true);
    $corvane = new Corvane($library);
    $t1 = hrtime(true);
    $json = Corvane::encodeParams($params);
    $t2 = hrtime(true);
    $ffi = (fn () => $this->ffi)->call($corvane);
    $t3 = hrtime(true);
    $answer = $ffi->corvane_execute_write($db, null, $sql, $json);
    $t4 = hrtime(true);
    $text = FFI::string($answer);
    $ffi->corvane_free_string($answer);
    $t5 = hrtime(true);
    $result = Corvane::decode($text);
    $t6 = hrtime(true);
    $ok = $corvane->preloaded && $result['ok'] && $result['rows'] === 1;
    echo $ok ? 'ok ' . implode(' ', [$t1 - $t0, $t2 - $t1, $t4 - $t3, $t5 - $t4, $t6 - $t5]) : 'failed ' . $text;
    PHP);
file_put_contents("$work/htdocs/pdo-steps.php", <<<'PHP'
    <?php
    require __DIR__ . '/common.php';
    $t0 = hrtime(true);
    $pdo = new PDO("sqlite:$db", null, null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION, PDO::ATTR_TIMEOUT => 5]);
    $t1 = hrtime(true);
    $pdo->exec('PRAGMA foreign_keys = ON');
    $stmt = $pdo->prepare($sql);
    $stmt->execute($params);
    $ok = $stmt->rowCount() === 1;
    $stmt = null;
    $pdo = null;
    $t2 = hrtime(true);
    echo $ok ? 'ok ' . ($t1 - $t0) . ' ' . ($t2 - $t1) : 'failed';
    PHP);

/** A server on a free port other than the application's; [process, address]. */
function serve(array $options, string $root, string $work, string $db, array $ini, string $cwd, array $env): array
{
    $probe = stream_socket_server('tcp://127.0.0.1:0');
    $address = stream_socket_get_name($probe, false);
    fclose($probe);
    $env = ['PHP_CLI_SERVER_WORKERS' => '4', 'MV_BENCH_DB' => $db] + $env + getenv();
    $command = [$options['php'], '-c', "$root/demo/bin/php.ini"];
    foreach ($ini as $name => $value) {
        array_push($command, '-d', "$name=$value");
    }
    $process = proc_open(array_merge($command, ['-S', $address, '-t', "$work/htdocs"]),
        [0 => ['file', '/dev/null', 'r'], 1 => ['file', "$work/server.log", 'a'], 2 => ['file', "$work/server.log", 'a']],
        $pipes, $cwd, $env);
    return [$process, $address];
}

$servers = ['' => serve($options, $root, $work, $db, [], $work, ['MOLAVESTRA_CORVANE_PRELOADED' => ''])];
if ($preload) {
    $servers['preload'] = serve($options, $root, $work, $db, ['ffi.preload' => "$root/gateway/php/corvane_preload.h"],
        dirname($library), ['MOLAVESTRA_CORVANE_PRELOADED' => $library]);
}
/** The server of a page. */
function address(string $page): string
{
    global $servers;
    return ($servers[$page] ?? $servers[''])[1];
}

/** One GET without keep-alive; [nanoseconds, body]. */
function get(string $address, string $page, int $i): array
{
    $start = hrtime(true);
    $socket = @stream_socket_client("tcp://$address", $errno, $error, 5);
    if ($socket === false) {
        return [0, "connect: $error"];
    }
    fwrite($socket, "GET /$page.php?i=$i HTTP/1.0\r\nHost: $address\r\nConnection: close\r\n\r\n");
    $answer = stream_get_contents($socket);
    fclose($socket);
    $ns = hrtime(true) - $start;
    $body = substr($answer, strpos($answer, "\r\n\r\n") + 4);
    return [$ns, str_starts_with($answer, 'HTTP/1.0 200') ? $body : "status: " . strtok($answer, "\r\n")];
}

function median(array $v): float
{
    sort($v);
    $n = count($v);
    return $n % 2 ? $v[intdiv($n, 2)] : ($v[$n / 2 - 1] + $v[$n / 2]) / 2;
}

$status = 0;
try {
    foreach (array_keys($servers) as $page) {
        for ($t = 0; $t < 100 && get(address($page), 'pdo', 0)[0] === 0; $t++) {
            usleep(50000);
        }
    }
    $pages = array_merge(['pdo'], array_keys($clients));
    $request = $write = array_fill_keys($pages, []);
    $n = 1;
    // Warm-up: every worker serves each page a few times.
    foreach ($pages as $page) {
        for ($k = 0; $k < 8; $k++) {
            get(address($page), $page, $n++);
        }
    }
    for ($r = 0; $r < $rounds; $r++) {
        $order = $pages;
        for ($k = 0; $k < $r % count($pages); $k++) {
            $order[] = array_shift($order);
        }
        foreach ($order as $page) {
            for ($k = 0; $k < $batch; $k++) {
                [$ns, $body] = get(address($page), $page, $n++);
                if (!str_starts_with($body, 'ok ')) {
                    throw new RuntimeException("$page: $body");
                }
                $request[$page][] = $ns / 1000;
                $write[$page][] = (int) substr($body, 3) / 1000;
            }
        }
    }
    printf("%d rounds x %d requests per page, base in %s, PHP %s, 4 workers; µs\n", $rounds, $batch, $options['dir'],
        PHP_VERSION);
    printf("%-8s %24s %24s\n", 'page', 'request median / min', 'write median / min');
    foreach ($pages as $page) {
        printf("%-8s %15.1f / %6.1f %15.1f / %6.1f\n", $page, median($request[$page]), min($request[$page]),
            median($write[$page]), min($write[$page]));
    }
    foreach (array_keys($clients) as $name) {
        printf("c/d %-6s request %.3f (median) / %.3f (min)   write %.3f (median) / %.3f (min)\n", $name,
            median($request[$name]) / median($request['pdo']), min($request[$name]) / min($request['pdo']),
            median($write[$name]) / median($write['pdo']), min($write[$name]) / min($write['pdo']));
    }
    if ($preload) {
        // The steps, timed in their own requests after the rounds above.
        $steps = ['steps' => [], 'pdo-steps' => []];
        for ($r = 0; $r < $rounds; $r++) {
            foreach (array_keys($steps) as $page) {
                for ($k = 0; $k < $batch; $k++) {
                    [, $body] = get(address('preload'), $page, $n++);
                    if (!str_starts_with($body, 'ok ')) {
                        throw new RuntimeException("$page: $body");
                    }
                    $steps[$page][] = array_map(fn (string $ns): float => (int) $ns / 1000, explode(' ', substr($body, 3)));
                }
            }
        }
        $show = function (string $page, array $names) use ($steps): void {
            $parts = [];
            foreach ($names as $k => $name) {
                $parts[] = sprintf('%s %.1f', $name, median(array_column($steps[$page], $k)));
            }
            $total = median(array_map('array_sum', $steps[$page]));
            printf("steps %-9s %s; sum %.1f (median of the sums)\n", $page === 'steps' ? 'preload' : 'pdo',
                implode(', ', $parts), $total);
        };
        $show('steps', ['new', 'encode', 'call', 'string+free', 'decode']);
        $show('pdo-steps', ['connect', 'pragma+prepare+execute+close']);
    }
} catch (Throwable $e) {
    fwrite(STDERR, $e->getMessage() . "\n" . @file_get_contents("$work/server.log"));
    $status = 1;
} finally {
    foreach ($servers as [$server]) {
        // The workers outlive their parent: stop them first.
        $master = proc_get_status($server)['pid'];
        foreach (glob('/proc/[0-9]*/stat') ?: [] as $stat) {
            $line = (string) @file_get_contents($stat);
            $fields = explode(' ', substr($line, (int) strrpos($line, ')') + 2));
            if ((int) ($fields[1] ?? 0) === $master) {
                posix_kill((int) basename(dirname($stat)), SIGTERM);
            }
        }
        proc_terminate($server);
        proc_close($server);
    }
    foreach (glob("$work/htdocs/*") ?: [] as $f) {
        unlink($f);
    }
    rmdir("$work/htdocs");
    foreach (glob("$work/*") ?: [] as $f) {
        unlink($f);
    }
    rmdir($work);
}
exit($status);
