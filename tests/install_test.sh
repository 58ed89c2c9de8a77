#!/usr/bin/env bash
# Installs the build in BUILD into PREFIX as `cmake --install` does for a
# user, and checks that the two programs, their man pages and the user
# units are there. The units' own test then reads them from PREFIX.
#
#   install_test.sh BUILD PREFIX
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

build=$1
prefix=$2
rm -rf "$prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
for installed in bin/quorvane-hook bin/quorvane-listen share/man/man1/quorvane-hook.1.gz \
    share/man/man1/quorvane-listen.1.gz lib/systemd/user/quorvane-listen.socket \
    lib/systemd/user/quorvane-listen.service; do
  [[ -f $prefix/$installed ]] || fail "the install is missing $installed"
done
echo "installed: quorvane-hook, quorvane-listen, their man pages and the user units"
