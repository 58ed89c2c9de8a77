# shellcheck shell=bash
# The team test's certificates, made by contrib/team/team-certs as a team
# makes them, and the checks on what it made. Sourced after tests/lib.sh.
#
# Reads TEAM (contrib/team), WORK and CLIENTS. Leaves WORK/ca (the team's
# CA, the central's and every client's certificate, and one for a machine
# the central has no role for, "stranger") and WORK/foreign (another CA and
# its certificate under alpha's name).

# Made under the umask most users have: the script makes its folders and
# files for their owner alone all the same.
make_certs() {
  (umask 022
    "$TEAM/team-certs" "$WORK/ca" ca
    "$TEAM/team-certs" "$WORK/ca" central central.team
    for name in "${CLIENTS[@]}" stranger; do "$TEAM/team-certs" "$WORK/ca" machine "$name.team"; done
    "$TEAM/team-certs" "$WORK/foreign" ca
    "$TEAM/team-certs" "$WORK/foreign" machine alpha.team) >/dev/null
}

# Private files and folders for their owner alone, each certificate under
# its own name, and the two kinds not interchangeable: a machine's
# certificate is no server's, the central's no client's.
check_certs() {
  local ca=$WORK/ca modes cert name
  modes=$(stat -c '%a %n' "$ca" "$ca/ca.key" "$ca/ca.srl" "$ca/names" "$ca/central.team" \
    "$ca/central.team/central.key" "$ca/alpha.team" "$ca/alpha.team/machine.key")
  [[ $(awk '{ print $1 }' <<<"$modes" | sort -u | tr '\n' ' ') == "600 700 " ]] ||
    { echo "$modes"; fail "team-certs left a folder or a private file open to others"; }
  for cert in "$ca/central.team/central.pem" "$ca/alpha.team/machine.pem"; do
    name=$(basename "$(dirname "$cert")")
    openssl x509 -in "$cert" -noout -ext subjectAltName | grep -q -x -F "    DNS:$name" ||
      fail "$cert does not carry subjectAltName DNS:$name"
  done
  openssl verify -purpose sslclient -CAfile "$ca/ca.pem" "$ca/alpha.team/machine.pem" >/dev/null ||
    fail "a machine's certificate does not serve as a client's"
  openssl verify -purpose sslserver -CAfile "$ca/ca.pem" "$ca/central.team/central.pem" >/dev/null ||
    fail "the central's certificate does not serve as a server's"
  if openssl verify -purpose sslserver -CAfile "$ca/ca.pem" "$ca/alpha.team/machine.pem" >/dev/null 2>&1 ||
      openssl verify -purpose sslclient -CAfile "$ca/ca.pem" "$ca/central.team/central.pem" >/dev/null 2>&1; then
    fail "a machine's certificate serves as a server's, or the central's as a client's"
  fi
  if "$TEAM/team-certs" "$ca" machine central.team >/dev/null 2>&1; then
    fail "team-certs made a machine's certificate under the central's name"
  fi
}
