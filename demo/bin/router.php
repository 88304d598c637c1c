<?php
// Request filter of the server stand-in: the application's internal folder (its
// libraries and the seed database) is never served, as the Caddyfile's @internal
// rule says for the real server. Everything else is served as usual.
function molavestra_is_internal(string $uri): bool
{
    $path = rawurldecode(explode('?', $uri, 2)[0]);
    // Resolve the path as a file system would: empty and "." segments vanish,
    // ".." climbs (never above the root).
    $segments = [];
    foreach (explode('/', str_replace('\\', '/', $path)) as $segment) {
        if ($segment === '' || $segment === '.') {
            continue;
        }
        if ($segment === '..') {
            array_pop($segments);
            continue;
        }
        $segments[] = $segment;
    }
    if (($segments[0] ?? '') === 'app') {
        return true;
    }
    // A link inside the site could still lead into the folder.
    $root = realpath($_SERVER['DOCUMENT_ROOT']);
    $target = realpath($_SERVER['DOCUMENT_ROOT'] . '/' . implode('/', $segments));
    $internal = $root === false ? false : realpath($root . '/app');
    return $target !== false && $internal !== false
        && ($target === $internal || str_starts_with($target, $internal . '/'));
}

// No file name holds a NUL byte: such a path is simply not found (the file
// system calls below would refuse it with an error).
$uri = $_SERVER['REQUEST_URI'] ?? '/';
if (str_contains(rawurldecode(explode('?', $uri, 2)[0]), "\0") || molavestra_is_internal($uri)) {
    http_response_code(404);
    header('Content-Type: text/plain; charset=utf-8');
    echo "Introuvable\n";
    return true;
}
return false;
