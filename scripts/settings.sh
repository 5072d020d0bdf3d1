# Sourced by ./run (bash). Makes a fresh checkout start without manual setup:
# when JWT_SECRET or ADMIN_PASSWORD is not set in the environment, the values
# come from a local settings file, created on first use with fresh random
# values (mode 0600, git-ignored). Values already set in the environment win.
#
# The file uses systemd's EnvironmentFile format (KEY=value lines, "#"
# comments), so the same file can serve the systemd unit in deploy/.
# CRM_ENV_FILE names another file (the tests use it).

crm_settings_file=${CRM_ENV_FILE:-"$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/crm.env"}

# Creates the file only when it does not exist: an existing file is never
# overwritten, and two runs starting at once cannot both create it (the
# final link fails when the name is taken).
crm_create_settings_file() {
  local file=$1 dir tmp key password
  dir=$(dirname "$file")
  # 256-bit signing key as 64 hex digits; 20-character password from 15
  # random bytes in base64url (120 bits), both from the kernel's CSPRNG.
  key=$(od -An -tx1 -v -N32 /dev/urandom | tr -d ' \n')
  password=$(head -c 15 /dev/urandom | base64 | tr '+/' '-_')
  if [ ${#key} -ne 64 ] || [ ${#password} -ne 20 ]; then
    echo "settings: could not read the system's random source" >&2
    return 1
  fi
  tmp=$(umask 077 && mktemp "$dir/.crm.env.XXXXXX") || return 1
  {
    echo "# Settings of the CRM server, created by ./run on $(date -u +%Y-%m-%dT%H:%M:%SZ)."
    echo "# Keep this file private (mode 0600). Values set in the environment win over it."
    echo "# Changing JWT_SECRET signs everyone out: tokens issued under the old key stop working."
    echo "JWT_SECRET=$key"
    echo "ADMIN_PASSWORD=$password"
    echo "# ADMIN_USERNAME=admin"
    echo "# PORT=8081"
    echo "# FEISHU_WEBHOOK_URL="
  } >"$tmp" || { rm -f -- "$tmp"; return 1; }
  chmod 600 -- "$tmp"
  if ln -- "$tmp" "$file" 2>/dev/null ||
    { [ ! -e "$file" ] && (umask 077 && set -C && cat -- "$tmp" >"$file") 2>/dev/null; }; then
    # The second form (an exclusive create) serves file systems without hard links.
    rm -f -- "$tmp"
    echo "Created $file with a new signing key and administrator password." >&2
  else
    rm -f -- "$tmp"
    [ -e "$file" ] || { echo "settings: cannot create $file" >&2; return 1; }
  fi
}

# Exports each KEY=value of the file whose variable is unset or empty here.
# Lines are read as data, never run as shell code.
crm_load_settings_file() {
  local file=$1 line key value
  while IFS= read -r line || [ -n "$line" ]; do
    line=${line#"${line%%[![:space:]]*}"}
    case $line in '' | '#'* | ';'*) continue ;; esac
    [[ $line == *=* ]] || continue
    key=${line%%=*}
    key=${key%"${key##*[![:space:]]}"}
    value=${line#*=}
    value=${value#"${value%%[![:space:]]*}"}
    value=${value%"${value##*[![:space:]]}"}
    [[ $key =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || continue
    if [[ ${#value} -ge 2 && ( ($value == \"*\" && $value == *\") || ($value == \'*\' && $value == *\') ) ]]; then
      value=${value:1:${#value}-2}
    fi
    if [ -z "${!key:-}" ]; then
      export "$key=$value"
    fi
  done <"$file"
}

crm_settings() {
  local file=$crm_settings_file from_file=no
  if [ -n "${JWT_SECRET:-}" ] && [ -n "${ADMIN_PASSWORD:-}" ]; then
    # Everything needed is set; the file still supplies what it names and
    # the environment does not (PORT, say), when it exists.
    [ -f "$file" ] && crm_load_settings_file "$file"
    return 0
  fi
  if [ ! -e "$file" ]; then
    crm_create_settings_file "$file" || return 1
  fi
  if [ -n "$(find "$file" -maxdepth 0 -perm /077 2>/dev/null)" ]; then
    echo "Warning: $file can be read by other users; run: chmod 600 $file" >&2
  fi
  [ -z "${ADMIN_PASSWORD:-}" ] && from_file=yes
  crm_load_settings_file "$file"
  if [ "$from_file" = yes ] && [ -n "${ADMIN_PASSWORD:-}" ]; then
    echo "Log in as \"${ADMIN_USERNAME:-admin}\"; the password is ADMIN_PASSWORD in $file" >&2
  fi
}

crm_settings
