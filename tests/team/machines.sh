# shellcheck shell=bash
# The team test's machines: a central and the clients as network
# namespaces, one veth link each, whose central end the faults switch off.
# Sourced by tests/team_test.sh and bench/team_rate.sh after tests/lib.sh.
#
# Reads TAG (the namespaces' prefix) and CLIENTS; sets CENTRAL_NS and
# ADDRESS[machine], the central's address as that machine reaches it.
# Every namespace made is removed at exit.

declare -A ADDRESS=()

# Skips unless this process can make network namespaces (root, iproute2).
need_namespaces() {
  ((EUID == 0)) || skip "network namespaces need root"
  need ip
  ip netns add "$TAG-probe" 2>/dev/null || skip "this machine cannot create network namespaces"
  ip netns del "$TAG-probe"
}

# add_namespace NAME: a namespace with its loopback up, removed at exit.
add_namespace() {
  ip netns add "$1"
  at_exit "ip netns del '$1' 2>/dev/null"
  ip -n "$1" link set lo up
}

# link_namespaces NS_A IF_A ADDR_A NS_B IF_B ADDR_B: a veth link between
# two namespaces, up, each end with its address in one /30.
link_namespaces() {
  ip -n "$1" link add "$2" type veth peer name "$5" netns "$4"
  ip -n "$1" addr add "$3/30" dev "$2"
  ip -n "$4" addr add "$6/30" dev "$5"
  ip -n "$1" link set "$2" up
  ip -n "$4" link set "$5" up
}

# The central and one namespace per client, client N at 10.77.N.2 and the
# central at 10.77.N.1 across its link; WORK/MACHINE/state for each client.
make_machines() {
  local m n=0 ns
  CENTRAL_NS=$TAG-central
  add_namespace "$CENTRAL_NS"
  for m in "${CLIENTS[@]}"; do
    n=$((n + 1))
    ns=$TAG-$m
    add_namespace "$ns"
    link_namespaces "$ns" eth0 "10.77.$n.2" "$CENTRAL_NS" "to-$m" "10.77.$n.1"
    ADDRESS[$m]=10.77.$n.1
    mkdir -p "$WORK/$m/state"
  done
}

# links_down|links_up MACHINE...: the central's end of their links.
links() {
  local state=$1 m
  shift
  for m in "$@"; do
    ip -n "$CENTRAL_NS" link set "to-$m" "$state"
    [[ -z ${STANDBY_NS:-} ]] || ip -n "$STANDBY_NS" link set "to-$m" "$state"  # and to the standby
  done
}
links_down() { links down "$@"; }
links_up() { links up "$@"; }
