<?php
// PHP client of the write gateway libmolavestra_corvane, through FFI.
//
//   $corvane = new Corvane('/path/to/libmolavestra_corvane.so');
//   $result = $corvane->execute($dbPath, 'INSERT INTO patient(nom) VALUES (:nom)', [':nom' => 'Durand']);
//   // ['last_id' => 7, 'ok' => true, 'rows' => 1]  or  ['error' => '...', 'ok' => false]
//
// FFI must be allowed for the script (ffi.enable=1; the default "preload"
// only allows it in preloaded code).
//
// Parsing the declarations costs more than the client's whole work around a
// write, and a web server would pay it in every request. A server can do it once
// per process instead: PHP started in the library's folder with
// ffi.preload=corvane_preload.h (beside this file), and MOLAVESTRA_CORVANE_PRELOADED
// naming that library (its absolute path without links) in the environment. A
// client of that library then takes the preloaded scope; any other path, or a
// server without it, loads the library itself.

declare(strict_types=1);

final class Corvane
{
    // The declarations of molavestra_corvane.h, without its export macro.
    public const CDEF = <<<'CDEF'
        char *corvane_execute_write(const char *db_path, const char *reserved, const char *sql,
                                    const char *params_json);
        void corvane_free_string(char *text);
        char *corvane_version(void);
        CDEF;

    /** Name of the scope that corvane_preload.h declares. */
    public const SCOPE = 'molavestra_corvane';

    private \FFI $ffi;

    /** Whether this client uses the scope loaded at the server's start. */
    public readonly bool $preloaded;

    /** @var array<string, \FFI> one loaded library per path, shared by every instance */
    private static array $loaded = [];

    /** The scope loaded at the server's start, once this request took it. */
    private static ?\FFI $preloadedScope = null;

    public function __construct(string $libraryPath)
    {
        // Parsing the declarations and loading the library cost more than a write:
        // a second client of the same library reuses the first one's.
        $this->ffi = self::$loaded[$libraryPath] ??= self::load($libraryPath);
        $this->preloaded = self::$loaded[$libraryPath] === self::$preloadedScope;
    }

    private static function load(string $libraryPath): \FFI
    {
        $preloaded = getenv('MOLAVESTRA_CORVANE_PRELOADED');
        if (is_string($preloaded) && $preloaded !== ''
            && ($libraryPath === $preloaded || realpath($libraryPath) === $preloaded)) {
            try {
                return self::$preloadedScope = \FFI::scope(self::SCOPE);
            } catch (\FFI\Exception) {
                // Not preloaded after all (e.g. the variable came from elsewhere).
            }
        }
        return \FFI::cdef(self::CDEF, $libraryPath);
    }

    /**
     * Runs the first statement of $sql on the SQLite database $db with the
     * parameters $params, keyed by their full SQL names (':id', '@id', '$id',
     * '?1'). Returns the decoded answer of the library.
     */
    public function execute(string $db, string $sql, array $params = []): array
    {
        return self::decode($this->take($this->ffi->corvane_execute_write($db, null, $sql, self::encodeParams($params))));
    }

    /**
     * The library's answer as an array. A success always has the same compact shape,
     * {"last_id":N,"ok":true,"rows":M}: it is read without the JSON parser when the
     * text is exactly that with two integers that fit (each must read back as the
     * same digits); anything else goes through json_decode, so that both paths give
     * the same array. Cutting the text is cheaper than sscanf and than json_decode.
     */
    public static function decode(string $json): array
    {
        $ok = strpos($json, ',"ok":true,"rows":', 11);
        if ($ok !== false && str_starts_with($json, '{"last_id":') && str_ends_with($json, '}')) {
            $lastId = substr($json, 11, $ok - 11);
            $rows = substr($json, $ok + 18, -1);
            if ((string) (int) $lastId === $lastId && (string) (int) $rows === $rows) {
                return ['last_id' => (int) $lastId, 'ok' => true, 'rows' => (int) $rows];
            }
        }
        return json_decode($json, true, 512, JSON_THROW_ON_ERROR);
    }

    public function version(): string
    {
        return $this->take($this->ffi->corvane_version());
    }

    /**
     * The parameters as a JSON object, also when the array is empty or a list
     * (json_encode would write "[]"). 1.0 stays a float so that it binds as
     * REAL, and text that is not valid UTF-8 gets U+FFFD as the library would.
     */
    public static function encodeParams(array $params): string
    {
        return json_encode((object) $params, JSON_THROW_ON_ERROR | JSON_UNESCAPED_UNICODE | JSON_UNESCAPED_SLASHES
            | JSON_PRESERVE_ZERO_FRACTION | JSON_INVALID_UTF8_SUBSTITUTE);
    }

    /** Copies a string returned by the library and gives it back at once. */
    private function take($pointer): string
    {
        if ($pointer === null) {
            throw new \RuntimeException('molavestra_corvane returned no text');
        }
        try {
            return \FFI::string($pointer);
        } finally {
            $this->ffi->corvane_free_string($pointer);
        }
    }
}
