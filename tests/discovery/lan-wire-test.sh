#!/bin/bash
# Discovery on a private virtual LAN of network namespaces; nothing reaches the root namespace.
# usage: lan-wire-test.sh BIN_DIR HELPER_DIR one-subnet|two-subnets|devsim-one-subnet|devsim-two-subnets
# Controllers are crafted by discovery-probe (exact reply bytes) or are kelvane-devsim (devsim-*);
# queries are checked as they arrive on a controller's link.
set -u
BIN=$1
HELPERS=$2
MODE=$3
P=kd$$
WORK=$(mktemp -d)
FAILURES=0
PIDS=()

ns() { echo "$P-$1"; }
in_ns() { local n=$1; shift; ip netns exec "$(ns "$n")" "$@"; }

cleanup() {
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    # The recorded pids are subshells; what they started may still run inside the namespaces.
    for n in pc br dev1 dev2 dev3; do
        pids=$(ip netns pids "$(ns "$n")" 2>/dev/null)
        # shellcheck disable=SC2086
        [ -n "$pids" ] && kill $pids 2>/dev/null
    done
    sleep 0.3
    for n in pc br dev1 dev2 dev3; do
        pids=$(ip netns pids "$(ns "$n")" 2>/dev/null)
        # shellcheck disable=SC2086
        [ -n "$pids" ] && kill -9 $pids 2>/dev/null
        ip netns del "$(ns "$n")" 2>/dev/null
    done
    rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; FAILURES=$((FAILURES + 1)); }
expect_grep() {  # file pattern description
    grep -qE "$2" "$1" || { fail "$3 (no '$2' in $1)"; sed 's/^/    /' "$1"; }
}
expect_count() {  # file pattern count description
    local got
    got=$(grep -cE "$2" "$1")
    [ "$got" -eq "$3" ] || { fail "$4: $got lines match '$2', want $3"; sed 's/^/    /' "$1"; }
}

# ns name, its interface name, bridge, address/prefix
link_to_bridge() {
    local n=$1 ifname=$2 bridge=$3 address=$4
    local peer="${n}${ifname}"
    ip link add "$ifname" netns "$(ns "$n")" type veth peer name "$peer" netns "$(ns br)"
    in_ns br ip link set "$peer" master "$bridge" up
    in_ns "$n" ip addr add "$address" dev "$ifname"
    in_ns "$n" ip link set "$ifname" up
}

setup() {
    for n in pc br dev1 dev2 dev3; do
        ip netns add "$(ns "$n")" || exit 1
        in_ns "$n" ip link set lo up
    done
    in_ns br ip link add br1 type bridge
    in_ns br ip link add br2 type bridge
    in_ns br ip link set br1 up
    in_ns br ip link set br2 up
    link_to_bridge pc eth0 br1 10.78.1.1/24
    # The ordinary broadcast leaves by the default route.
    in_ns pc ip route add default dev eth0
    if [ "${MODE#devsim-}" = one-subnet ]; then
        link_to_bridge dev1 eth0 br1 10.78.1.11/24
        link_to_bridge dev2 eth0 br1 10.78.1.12/24
        link_to_bridge dev3 eth0 br1 10.78.1.13/24
    else
        link_to_bridge pc eth1 br2 10.78.2.1/24
        link_to_bridge dev1 eth0 br1 10.78.1.11/24
        link_to_bridge dev2 eth0 br2 10.78.2.12/24
        # dev3 sits on both subnets, so it hears the query twice.
        link_to_bridge dev3 eth0 br1 10.78.1.13/24
        link_to_bridge dev3 eth1 br2 10.78.2.13/24
    fi
}

# reply SERIAL A.B.C.D NAME -> hex of a controller reply (name with its NUL)
reply_hex() {
    local serial=$1 ip=$2 name=$3
    local a b c d
    IFS=. read -r a b c d <<< "$ip"
    printf 'dadadada%02x%02x%02x%02x%02x%02x%02x%02x' \
        $((serial & 255)) $(((serial >> 8) & 255)) $(((serial >> 16) & 255)) $(((serial >> 24) & 255)) \
        "$d" "$c" "$b" "$a"
    printf '%s' "$name" | od -An -v -tx1 | tr -d ' \n'
    printf '00'
}

# Starts a helper in a namespace, waits for its "ready" line.
start_probe() {  # name ns args...
    local name=$1 n=$2; shift 2
    in_ns "$n" "$HELPERS/discovery-probe" "$@" > "$WORK/$name.out" 2> "$WORK/$name.err" &
    PIDS+=($!)
    for _ in $(seq 100); do
        grep -q '^ready' "$WORK/$name.out" 2>/dev/null && return 0
        sleep 0.05
    done
    fail "$name did not start"; cat "$WORK/$name.err"
}

start_sim() {  # devI serial name
    local n=$1 serial=$2 name=$3
    mkdir -p "$WORK/$n-state"
    in_ns "$n" "$BIN/kelvane-devsim" --state-dir "$WORK/$n-state" --serial "$serial" --name "$name" \
        > "$WORK/$n-sim.out" 2> "$WORK/$n-sim.err" &
    PIDS+=($!)
    for _ in $(seq 100); do
        grep -q '^kelvane-devsim ready' "$WORK/$n-sim.out" 2>/dev/null && return 0
        sleep 0.05
    done
    fail "simulator in $n did not start"; cat "$WORK/$n-sim.err"
}

stop_probes() {
    for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null; done
    PIDS=()
}

QUERY=dbdbdbdb0000000000
LONG_NAME=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuv   # 48 bytes: a 60-byte reply without NUL
CUT_NAME=${LONG_NAME:0:38}

one_subnet() {
    local r1 r2 r3 bad short long
    r1=$(reply_hex 1001 10.78.1.11 ctl-one)
    r2=$(reply_hex 1002 10.78.1.12 ctl-two)
    bad=$(reply_hex 1099 10.78.1.99 impostor | sed 's/^dadadada/dadadadb/')
    short=$(reply_hex 1098 10.78.1.98 x | cut -c1-22)
    long=$(reply_hex 1003 10.78.1.13 "$LONG_NAME" | sed 's/00$//')
    [ $((${#long} / 2)) -eq 60 ] || fail "the long reply is not 60 bytes"

    # Three searches: two in one finder, one by the command line tool.
    start_probe capture1 dev1 capture --iface eth0 --count 3 --timeout-ms 8000
    start_probe dev1 dev1 answer --count 3 --timeout-ms 8000 --reply "$r1"
    start_probe dev2 dev2 answer --count 3 --timeout-ms 8000 --reply "$r2" --reply "$r2"
    start_probe dev3 dev3 answer --count 3 --timeout-ms 8000 --reply "$bad" --reply "$short" --reply "$long"

    (cd "$WORK" && in_ns pc "$HELPERS/finder-session" --searches 2 --ms 800) > "$WORK/session.out" 2>&1
    (cd "$WORK" && in_ns pc "$BIN/kelvane-cli" find --seconds 1) > "$WORK/find.out" 2> "$WORK/find.err"
    stop_probes

    for s in 1 2; do
        expect_grep "$WORK/session.out" "^search $s sent=1$" "search $s sent"
        expect_count "$WORK/session.out" "^found $s 1001 10\.78\.1\.11 ctl-one$" 1 "search $s: dev1 once"
        expect_count "$WORK/session.out" "^found $s 1002 10\.78\.1\.12 ctl-two$" 1 "search $s: dev2 once though it answered twice"
        expect_count "$WORK/session.out" "^found $s 1003 10\.78\.1\.13 $CUT_NAME$" 1 "search $s: 60-byte reply with the name cut to 38"
    done
    expect_count "$WORK/session.out" "^found" 6 "six reports in two searches (wrong magic and short reply ignored)"

    expect_count "$WORK/find.out" "^1001 +ctl-one +10\.78\.1\.11$" 1 "find lists dev1"
    expect_count "$WORK/find.out" "^1002 +ctl-two +10\.78\.1\.12$" 1 "find lists dev2"
    expect_count "$WORK/find.out" "^1003 +$CUT_NAME +10\.78\.1\.13$" 1 "find lists dev3"
    expect_count "$WORK/find.out" "^[0-9]" 3 "find lists three controllers"

    # Each query as it arrived on a controller's link, and as the controller's socket read it.
    expect_count "$WORK/capture1.out" "^src=10\.78\.1\.1 dst=255\.255\.255\.255 ttl=[0-9]+ sport=[0-9]+ dport=11100 ulen=17 sum=[a-z]+ payload=$QUERY$" 3 "query on the wire"
    for d in dev1 dev2 dev3; do
        expect_count "$WORK/$d.out" "^query from 10\.78\.1\.1: $QUERY$" 3 "$d received the 9-byte query"
    done
}

two_subnets() {
    local r1 r2 r3
    r1=$(reply_hex 2001 10.78.1.11 sub-one)
    r2=$(reply_hex 2002 10.78.2.12 sub-two)
    r3=$(reply_hex 2003 10.78.1.13 both)

    start_probe capture1 dev1 capture --iface eth0 --count 2 --timeout-ms 2500
    start_probe capture2 dev2 capture --iface eth0 --count 2 --timeout-ms 2500
    start_probe dev1 dev1 answer --count 1 --timeout-ms 4000 --reply "$r1"
    start_probe dev2 dev2 answer --count 1 --timeout-ms 4000 --reply "$r2"
    start_probe dev3 dev3 answer --count 2 --timeout-ms 4000 --reply "$r3"

    (cd "$WORK" && in_ns pc "$BIN/kelvane-cli" find --xb --seconds 1.5) > "$WORK/find.out" 2> "$WORK/find.err"
    stop_probes

    expect_count "$WORK/find.err" "^resend: " 2 "one resend line per interface"
    expect_count "$WORK/find.err" "^resend: 10\.78\.1\.1$" 1 "resend on subnet 1"
    expect_count "$WORK/find.err" "^resend: 10\.78\.2\.1$" 1 "resend on subnet 2"
    expect_count "$WORK/find.err" "socket error" 0 "no socket error"
    expect_count "$WORK/find.out" "^2001 +sub-one +10\.78\.1\.11$" 1 "find --xb lists the subnet 1 controller"
    expect_count "$WORK/find.out" "^2002 +sub-two +10\.78\.2\.12$" 1 "find --xb lists the subnet 2 controller"
    expect_count "$WORK/find.out" "^2003 +both +10\.78\.1\.13$" 1 "the two-homed controller is listed once"
    expect_count "$WORK/find.out" "^[0-9]" 3 "three controllers"
    expect_count "$WORK/dev3.out" "^query from " 2 "the two-homed controller heard both queries"

    local wire="dst=255\.255\.255\.255 ttl=1 sport=0 dport=11100 ulen=17 sum=ok payload=$QUERY$"
    expect_count "$WORK/capture1.out" "^src=10\.78\.1\.1 $wire" 1 "one raw datagram on subnet 1"
    expect_count "$WORK/capture1.out" "^src=" 1 "nothing else on subnet 1"
    expect_count "$WORK/capture2.out" "^src=10\.78\.2\.1 $wire" 1 "one raw datagram on subnet 2"
    expect_count "$WORK/capture2.out" "^src=" 1 "nothing else on subnet 2"

    # A raw socket refused on the first interface: logged with its label, the second still served.
    start_probe capture1 dev1 capture --iface eth0 --count 1 --timeout-ms 1500
    start_probe capture2 dev2 capture --iface eth0 --count 1 --timeout-ms 1500
    (cd "$WORK" && in_ns pc "$HELPERS/broadcaster-fault") > "$WORK/fault.out" 2> "$WORK/fault.err"
    stop_probes
    expect_count "$WORK/fault.err" "^resend: " 2 "both interfaces tried"
    expect_count "$WORK/fault.err" "socket error: WSASocketfailed with error code13Permission denied$" 1 "refused socket logged with its label"
    expect_count "$WORK/capture1.out" "^src=" 0 "nothing sent on the refused interface"
    expect_count "$WORK/capture2.out" "^src=10\.78\.2\.1 $wire" 1 "the other interface still served"

    # Without CAP_NET_RAW the extended mode is refused before anything is sent.
    (cd "$WORK" && in_ns pc capsh --drop=cap_net_raw -- -c "exec '$BIN/kelvane-cli' find --xb --seconds 0.2") \
        > "$WORK/nocap.out" 2> "$WORK/nocap.err"
    local rc=$?
    [ "$rc" -eq 1 ] || fail "find --xb without CAP_NET_RAW exits $rc, want 1"
    expect_grep "$WORK/nocap.err" "^In this mode, you must run this program as administrator$" "administrator message"
    expect_count "$WORK/nocap.err" "resend" 0 "nothing resent without the capability"
}

devsim_one_subnet() {
    start_sim dev1 3001 sim-one
    start_sim dev2 3002 sim-two
    start_sim dev3 3003 sim-three
    (cd "$WORK" && in_ns pc "$BIN/kelvane-cli" find --seconds 1) > "$WORK/find.out" 2> "$WORK/find.err"
    expect_count "$WORK/find.out" "^3001 +sim-one +10\.78\.1\.11$" 1 "find lists simulator 1"
    expect_count "$WORK/find.out" "^3002 +sim-two +10\.78\.1\.12$" 1 "find lists simulator 2"
    expect_count "$WORK/find.out" "^3003 +sim-three +10\.78\.1\.13$" 1 "find lists simulator 3"
    expect_count "$WORK/find.out" "^[0-9]" 3 "three simulators"
}

devsim_two_subnets() {
    start_sim dev1 4001 sim-one
    start_sim dev2 4002 sim-two
    start_sim dev3 4003 sim-both
    # Without the extended mode only the default route's subnet hears the query.
    (cd "$WORK" && in_ns pc "$BIN/kelvane-cli" find --seconds 1) > "$WORK/plain.out" 2> "$WORK/plain.err"
    expect_count "$WORK/plain.out" "^4001 +sim-one +10\.78\.1\.11$" 1 "plain find reaches subnet 1"
    expect_count "$WORK/plain.out" "10\.78\.2\." 0 "plain find does not reach subnet 2"

    (cd "$WORK" && in_ns pc "$BIN/kelvane-cli" find --xb --seconds 1) > "$WORK/find.out" 2> "$WORK/find.err"
    expect_count "$WORK/find.err" "^resend: 10\.78\.[12]\.1$" 2 "one resend per interface"
    expect_count "$WORK/find.out" "^4001 +sim-one +10\.78\.1\.11$" 1 "find --xb: subnet 1 simulator"
    expect_count "$WORK/find.out" "^4002 +sim-two +10\.78\.2\.12$" 1 "find --xb: subnet 2 simulator"
    # The two-homed simulator reports the address the query reached, once per address.
    expect_count "$WORK/find.out" "^4003 +sim-both +10\.78\.1\.13$" 1 "find --xb: two-homed simulator on subnet 1"
    expect_count "$WORK/find.out" "^4003 +sim-both +10\.78\.2\.13$" 1 "find --xb: two-homed simulator on subnet 2"
    expect_count "$WORK/find.out" "^[0-9]" 4 "four reports"
}

setup
case "$MODE" in
    one-subnet) one_subnet ;;
    two-subnets) two_subnets ;;
    devsim-one-subnet) devsim_one_subnet ;;
    devsim-two-subnets) devsim_two_subnets ;;
    *) echo "unknown mode $MODE"; exit 2 ;;
esac

if [ "$FAILURES" -ne 0 ]; then
    echo "$FAILURES check(s) failed"
    exit 1
fi
echo "all checks passed ($MODE)"
