<?php
// The practice application's writes during a backup, for bench_backup_writes:
//   php -d ffi.enable=1 php_timed_writer.php <library> <db> <period_ms>
// Prints "ready", then inserts one row through the write gateway every period (a
// late write does not make the next ones come in a burst) until its standard input
// closes; then prints "<start_ns> <duration_ns> <error>" per write, on PHP's
// monotonic clock (hrtime), the error "-" for a success.
declare(strict_types=1);

require __DIR__ . '/../../gateway/php/Corvane.php';

[, $library, $db, $period] = $argv;
$periodNs = (int) $period * 1000000;
$corvane = new Corvane($library);
echo "ready\n";
fflush(STDOUT);

$lines = [];
$next = hrtime(true);
for ($i = 0; ; $i++) {
    // Sleep until the next write, waking at once when standard input closes.
    for (;;) {
        $wait = $next - hrtime(true);
        if ($wait <= 0) {
            break;
        }
        $read = [STDIN];
        $none = null;
        $none2 = null;
        if (stream_select($read, $none, $none2, 0, intdiv($wait, 1000)) > 0 && fgets(STDIN) === false) {
            echo implode("\n", $lines), "\n";
            exit(0);
        }
    }
    $start = hrtime(true);
    $result = $corvane->execute($db, 'INSERT INTO visites(moment, note) VALUES (:moment, :note)',
        [':moment' => $start, ':note' => "Visite n°$i, patient prévenu par SMS"]);
    $ns = hrtime(true) - $start;
    $error = $result['ok'] ? '-' : str_replace(["\n", ' '], '_', (string) $result['error']);
    $lines[] = "$start $ns $error";
    $next = max($next + $periodNs, hrtime(true));
}
