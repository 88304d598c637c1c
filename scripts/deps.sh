#!/usr/bin/env bash
# Installs what building, testing and running MolavestraViza needs on Debian 12,
# only when something is missing, so that a second run costs a few dpkg queries.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  build-essential cmake pkg-config
  # write gateway and its tests
  libsqlite3-dev sqlite3 nlohmann-json3-dev libgtest-dev libgmock-dev
  clang libclang-rt-14-dev clang-format
  php8.2-cli php8.2-sqlite3
  # demo application: its invoice PDFs (TCPDF with DejaVu Sans; also copied into the Windows installer)
  php-tcpdf
  # demo application tests: reading the invoice PDF back
  poppler-utils
  # desktop shell
  libasio-dev libglib2.0-dev libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # certificates and TLS of a workstation (GnuTLS); the main PC's network side (Caddy);
  # the trust tests' certificates (openssl)
  libgnutls28-dev gnutls-bin caddy openssl
  # end-to-end runs without a display: X server, tray host, input, screenshots
  curl xvfb xauth trayer xdotool x11-utils imagemagick dbus-x11 python3 libx11-dev dbus python3-gi
  # browser tests of the embedded pages
  chromium
  # benchmarks
  hyperfine
  # Debian packages: dependencies from the binaries, checks of the packages and of the desktop entry
  dpkg-dev lintian desktop-file-utils
  # Windows cross-build (scripts/build-windows.sh): compilers, GoogleTest's source, Wine for its tests,
  # the installer (NSIS) and its optional signing
  mingw-w64 googletest wine wine64 nsis osslsigncode
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "[deps] installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Node.js and npm: any install that provides both commands will do (some machines carry
# a newer Node.js whose package already bundles npm and conflicts with Debian's npm).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "[deps] installing: nodejs npm"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends nodejs npm >/dev/null
fi

# npm packages of the browser tests (playwright-core drives Debian's Chromium).
for dir in shell/pages/tests; do
  if [[ -f "$dir/package.json" && ! -d "$dir/node_modules" ]]; then
    echo "[deps] npm install in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
