# shellcheck shell=bash
# Sourced by the scripts: a long step is shown as one heading with the path of its log, which
# takes its whole output; the console sees only its outcome, the notices that name a long part of
# a configure run, and, when it fails, the log's last 40 lines.

# The static-link notices of GNU ld, which glibc attaches to a few of its functions.
static_link_warning="in statically linked applications requires at runtime the shared libraries"

# logged_step TITLE LOG COMMAND...: runs COMMAND with its output in the file LOG under the heading
# "== TITLE (log: LOG)", and ends with COMMAND's status.
logged_step() {
  local title=$1 log=$2 start=$SECONDS status=0
  shift 2
  mkdir -p "$(dirname "$log")"
  echo "== $title (log: $log)"
  # The configure runs' own notices of their slow parts (fetching and building curl, the phone's
  # userland) come through, so that no long wait passes in silence. A failure is this function's
  # to report, under errexit too.
  "$@" 2>&1 | tee "$log" |
    sed -un 's/^\(-- \)\{0,1\}\(static curl\|phone userland\|phone root\): /   \2: /p' ||
    status=${PIPESTATUS[0]}
  if [ "$status" -ne 0 ]; then
    echo "   failed (status $status) after $((SECONDS - start)) s; the last 40 lines of $log," \
      "static-link warnings left out:"
    without_static_link_warnings "$log" | tail -n 40
    return "$status"
  fi
  echo "   done in $((SECONDS - start)) s"
  explain_static_link_warnings "$log"
}

# The log $1 without its static-link warnings, nor the linker's line before each that names the
# function calling them.
without_static_link_warnings() {
  awk -v warning="$static_link_warning" '
    index($0, warning) { if (held && line !~ /: in function /) print line; held = 0; next }
    held { print line }
    { line = $0; held = 1 }
    END { if (held) print line }
  ' "$1"
}

# One line on the static-link warnings of the log $1, when it holds any: they are expected.
explain_static_link_warnings() {
  local count
  count=$(grep -c -- "$static_link_warning" "$1" || true)
  [ "$count" -gt 0 ] || return 0
  echo "   (its $count warnings \"Using 'dlopen'/'getaddrinfo'/'gethostbyname' $static_link_warning\"" \
    "are expected: SQLite, OpenSSL, libcurl and GoogleTest link these glibc functions; the service" \
    "loads no library, and on a phone it asks Android's resolver daemon for names)"
}
