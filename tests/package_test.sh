#!/usr/bin/env bash
# Builds the Debian package of the release build in BUILD and checks it:
# what it holds, that its programs deliver an event end to end (unpacked,
# and on CI, as root on a machine thrown away afterwards, installed with
# dpkg), that lintian finds no error or warning at its pedantic level, and
# that a second build of the same commit in another folder makes the same
# package byte for byte.
#
#   package_test.sh BUILD
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$root/tests/lib.sh"

build=$(cd "$1" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
make_scratch package

# Everything the package must hold, under /.
CONTENTS=(/usr/bin/quorvane-hook /usr/bin/quorvane-listen
  /usr/share/man/man1/quorvane-hook.1.gz /usr/share/man/man1/quorvane-listen.1.gz
  /usr/lib/systemd/user/quorvane-listen.socket /usr/lib/systemd/user/quorvane-listen.service
  /usr/share/doc/quorvane-hook/examples/syslog-ng.conf /usr/share/doc/quorvane-hook/examples/socat-collector.sh
  /usr/share/doc/quorvane-hook/examples/asyncio_collector.py
  /usr/share/doc/quorvane-hook/examples/quorvane-events.logrotate
  /usr/share/doc/quorvane-hook/examples/quorvane-event.schema.json
  /usr/share/doc/quorvane-hook/examples/default-rules.toml
  /usr/share/doc/quorvane-hook/examples/team/team-certs /usr/share/doc/quorvane-hook/examples/team/client.conf
  /usr/share/doc/quorvane-hook/copyright)

# One event from the shim in $1 to the listener in $1; $2 names the run.
packaged_programs_deliver() {
  local bin=$1 name=$2
  local socket=$SCRATCH/$name.sock events=$SCRATCH/$name.events log=$SCRATCH/$name.log
  "$bin/quorvane-listen" --socket "$socket" --count 1 --output "$events" </dev/null 2>"$log" &
  local listener=$!
  stop_at_exit "$listener"
  show_on_failure "$log"
  wait_for_listener "$bin/quorvane-listen" "$socket" "$listener"
  printf '["packaged"]' | QUORVANE_SOCKET=$socket "$bin/quorvane-hook"
  wait "$listener" || fail "the $name listener ended with status $?"
  [[ $(cat "$events") == '["packaged"]' ]] || fail "the $name shim did not deliver"
}

package_holds_everything() {
  local deb=$1 path
  dpkg-deb -c "$deb" >"$SCRATCH/contents"
  for path in "${CONTENTS[@]}"; do
    grep -q " \.$path\$" "$SCRATCH/contents" || { cat "$SCRATCH/contents"; fail "the package is missing $path"; }
  done
  echo "package: $(basename "$deb") holds both programs, their man pages, the user units, the recipes, the redaction rules, the team path and the license"
}

packaged_programs_work() {
  local deb=$1
  dpkg-deb -x "$deb" "$SCRATCH/unpacked"
  packaged_programs_deliver "$SCRATCH/unpacked/usr/bin" unpacked
  if [[ ${CI:-} == true && $EUID == 0 ]]; then
    dpkg -i "$deb" >/dev/null
    at_exit "dpkg -r quorvane-hook >/dev/null"
    packaged_programs_deliver /usr/bin installed
  fi
  echo "package: its shim delivers to its listener"
}

lintian_finds_nothing() {
  local deb=$1
  lintian --pedantic --display-info --show-overrides --fail-on error,warning "$deb" 2>&1 |
    grep -v '^running with root privileges' || true
  lintian --pedantic --fail-on error,warning "$deb" >/dev/null 2>&1 || fail "lintian: errors or warnings"
  echo "lintian: no error, no warning"
}

# Built again from scratch in another folder (the two programs only), at another time.
package_is_reproducible() {
  local first=$1 again=$build/../package-again
  rm -rf "$again"
  cmake -S "$root" -B "$again" -DCMAKE_BUILD_TYPE=Release -DQUORVANE_WERROR=ON -DQUORVANE_TESTS=OFF >/dev/null
  cmake --build "$again" -j "$jobs" --target package >/dev/null
  cmp "$first" "$again/$(basename "$first")" || fail "two builds of the same commit differ"
  echo "package: two builds of the same commit are byte-identical ($(sha256sum <"$first" | cut -c1-16))"
}

cmake --build "$build" -j "$jobs" --target package
deb=$(ls "$build"/quorvane-hook_*.deb)
package_holds_everything "$deb"
packaged_programs_work "$deb"
lintian_finds_nothing "$deb"
package_is_reproducible "$deb"
