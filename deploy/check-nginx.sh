#!/usr/bin/env bash
# Checks that deploy/nginx-upstream.conf parses: `nginx -t` on a small
# wrapper config that includes it inside `http { }`, with the certificate
# paths pointed at a throwaway self-signed pair (nginx -t loads them). Installs
# Debian's nginx-light when nginx is missing. Touches nothing outside a
# temporary folder; prints nginx's verdict and exits with its status.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
  sudo=""; [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nginx-light openssl >&2
fi
nginx=$(command -v nginx || echo /usr/sbin/nginx)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=crm.example.com \
  -keyout "$tmp/privkey.pem" -out "$tmp/fullchain.pem" 2>/dev/null
sed "s|/etc/ssl/crm/|$tmp/|g" "$here/nginx-upstream.conf" >"$tmp/crm.conf"
cat >"$tmp/nginx.conf" <<CONF
pid $tmp/nginx.pid;
error_log $tmp/error.log;
events {}
http {
  access_log off;
  client_body_temp_path $tmp/body;
  proxy_temp_path $tmp/proxy;
  fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi;
  scgi_temp_path $tmp/scgi;
  include $tmp/crm.conf;
}
CONF
"$nginx" -t -p "$tmp/" -c "$tmp/nginx.conf" -e "$tmp/error.log"
