#!/usr/bin/env bash
# Checks deploy/prometheus.yml and deploy/crm-alerts.yml with promtool (from
# Debian's prometheus package): the configuration with the rules it loads,
# then the alerts against the cases in crm-alerts.test.yml. The configuration
# names a credentials file that exists only on the monitoring host, so the
# check runs on a copy whose credentials file is a throwaway one. Touches
# nothing outside a temporary folder; exits with promtool's status.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
promtool=$(command -v promtool || echo /usr/bin/promtool)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
echo "example-metrics-token" >"$tmp/token"
sed "s|/etc/prometheus/crm-metrics-token|$tmp/token|" "$here/prometheus.yml" >"$tmp/prometheus.yml"
cp "$here/crm-alerts.yml" "$here/crm-alerts.test.yml" "$tmp/"
"$promtool" check config "$tmp/prometheus.yml"
"$promtool" check rules "$tmp/crm-alerts.yml"
cd "$tmp" && "$promtool" test rules crm-alerts.test.yml
