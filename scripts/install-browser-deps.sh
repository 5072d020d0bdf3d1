#!/usr/bin/env bash
# Installs what the browser tests need, only what is missing:
#   - Debian's chromium (the tests drive /usr/bin/chromium; no browser is ever downloaded)
#   - a CJK font, so that the Chinese labels render in screenshots
#   - node and npm from Debian, only when the machine has none
#   - the npm packages of tests/browser (playwright-core, pinned in package-lock.json)
#   - the npm packages of tests/openapi (@redocly/cli, ajv, ajv-formats: the
#     checks of the API's description, pinned in package-lock.json)
set -euo pipefail
cd "$(dirname "$0")/.."

pkgs=(chromium fonts-wqy-microhei)
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  pkgs+=(nodejs npm)
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
  echo "Installing missing packages: ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

cd tests/browser
export PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1
if [ -f package-lock.json ]; then
  # npm ci only when the locked playwright-core is not installed already.
  want=$(node -p 'require("./package-lock.json").packages["node_modules/playwright-core"].version')
  have=$(node -p 'try { require("./node_modules/playwright-core/package.json").version } catch { "" }')
  if [ "$want" != "$have" ]; then
    npm ci --no-audit --no-fund --loglevel=error >&2
  fi
else
  npm install --no-audit --no-fund --loglevel=error >&2
fi

# The checks of the API's description: npm ci only when a locked package is
# not installed at its locked version.
cd ../openapi
if [ -f package-lock.json ]; then
  stale=$(node -e '
    const lock = require("./package-lock.json").packages;
    for (const name of ["@redocly/cli", "ajv", "ajv-formats"]) {
      let have = "";
      try { have = require("./node_modules/" + name + "/package.json").version; } catch {}
      if (have !== lock["node_modules/" + name].version) { console.log(name); break; }
    }')
  if [ -n "$stale" ]; then
    npm ci --no-audit --no-fund --loglevel=error >&2
  fi
else
  npm install --no-audit --no-fund --loglevel=error >&2
fi
