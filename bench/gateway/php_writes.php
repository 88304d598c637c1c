<?php
// One batch of timed writes from PHP, for the gateway benchmark:
//   php -d ffi.enable=1 php_writes.php ffi|pdo <library> <db> <sql> <count> <first>
// Prints the duration of each write in nanoseconds, one per line.
//   php -d ffi.enable=1 php_writes.php load <library> <db> <sql> <count> <first>
// A worker of the concurrent load: prints "ready", waits for its standard input
// to close, writes through the gateway, then prints "<ns>\t<error>" per call
// (the error empty for a success) and goes on after a failure.
declare(strict_types=1);

require __DIR__ . '/../../gateway/php/Corvane.php';

[, $mode, $library, $db, $sql, $count, $first] = $argv;
$count = (int) $count;
$first = (int) $first;

function visit(int $i): array
{
    return [':patient' => $i % 1000 + 1, ':praticien' => $i % 5 + 1,
        ':debut' => sprintf('2026-12-%02d %02d:%02d', $i % 28 + 1, 8 + $i % 10, ($i * 15) % 60),
        ':duree' => 30, ':motif' => 'Détartrage et contrôle', ':notes' => "Rendez-vous n°$i, patient prévenu par SMS"];
}

if ($mode === 'load') {
    $corvane = new Corvane($library);
    echo "ready\n";
    fflush(STDOUT);
    while (fgets(STDIN) !== false) {
    }
    $lines = [];
    for ($i = $first; $i < $first + $count; $i++) {
        $params = visit($i);
        $start = hrtime(true);
        $result = $corvane->execute($db, $sql, $params);
        $ns = hrtime(true) - $start;
        $error = $result['ok'] ? ($result['rows'] === 1 ? '' : 'rows ' . $result['rows']) : $result['error'];
        $lines[] = $ns . "\t" . str_replace(["\n", "\t"], ' ', $error);
    }
    echo implode("\n", $lines), "\n";
    exit(0);
}

$corvane = $mode === 'ffi' ? new Corvane($library) : null;
$times = [];
for ($i = $first; $i < $first + $count; $i++) {
    $params = visit($i);
    $start = hrtime(true);
    if ($corvane !== null) {
        $result = $corvane->execute($db, $sql, $params);
        $ok = $result['ok'] && $result['rows'] === 1;
    } else {
        // What the application would do without the gateway: a connection per write.
        $pdo = new PDO("sqlite:$db", null, null, [PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION, PDO::ATTR_TIMEOUT => 5]);
        $pdo->exec('PRAGMA foreign_keys = ON');
        $stmt = $pdo->prepare($sql);
        $stmt->execute($params);
        $ok = $stmt->rowCount() === 1 && (int) $pdo->lastInsertId() > 0;
        $stmt = null;
        $pdo = null;
    }
    $times[] = hrtime(true) - $start;
    if (!$ok) {
        fwrite(STDERR, "write $i failed: " . json_encode($result ?? null) . "\n");
        exit(1);
    }
}
echo implode("\n", $times), "\n";
