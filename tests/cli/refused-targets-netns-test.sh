#!/bin/bash
# Targets that are not one controller (this computer's own address among them), inside a private
# virtual LAN (scripts/vlan) whose two controllers sit in their loaders: a broadcast there could
# program both, and must never leave the machine. Every refused address is a usage error (exit 2) and reaches no controller; a
# discovery reply naming the limited broadcast address is ignored (and logged) by program --all,
# which programs only the controller that named itself.
# usage: refused-targets-netns-test.sh VLAN_SCRIPT BIN_DIR
set -u
VLAN=$(realpath "$1")
BIN=$(realpath "$2")
# Each run of the CLI is stopped, and fails, when it hangs.
LIMIT=$(cd "$(dirname "$0")/../../scripts" && pwd)/time-limit
export KELVANE_DEVSIM=$BIN/kelvane-devsim
export VLAN_PREFIX=kr$$
WORK=$(mktemp -d /tmp/kelvane-refused-XXXXXX)
LAN=/tmp/$VLAN_PREFIX-vlan
status=0
trap '"$VLAN" down >/dev/null 2>&1; rm -rf "$WORK"' EXIT

fail() { echo "FAIL: $*"; status=1; }
counter() {   # controller, counter name: its value in state.json (0 when absent)
    python3 -c 'import json,sys; print(int(json.load(open(sys.argv[1]))["counters"].get(sys.argv[2], 0)))' \
        "$LAN/dev$1/state/state.json" "$2"
}

"$BIN/kelvane-fwgen" --out "$WORK/gen" --layout zip --size small >/dev/null || { echo "FAIL: fwgen"; exit 1; }
mkdir -p "$WORK/run/firmware"
cp "$WORK/gen/firmware/kelvane-2.0.zip" "$WORK/run/firmware/" || { echo "FAIL: no kelvane-2.0.zip"; exit 1; }
"$VLAN" up 2 --sim-args "--start-in-loader" >/dev/null || { echo "FAIL: vlan up"; exit 1; }

cd "$WORK/run" || exit 1
for address in 255.255.255.255 10.77.1.255 10.77.1.0 10.77.1.1 0.0.0.0 224.0.0.1 239.255.255.250 240.1.2.3 ::1 ff02::1 \
    300.1.2.3 not-an-address; do
    for command in program verify; do
        "$VLAN" exec pc -- "$LIMIT" 60 "kelvane-cli $command $address" "$BIN/kelvane-cli" $command "$address" --history "$WORK/history.sqlite" >"$WORK/out.txt" 2>"$WORK/err.txt"
        rc=$?
        [ $rc -eq 2 ] || fail "$command $address exits $rc, want 2: $(cat "$WORK/err.txt")"
        grep -q "^kelvane-cli $command: $address: .*; name each controller by its own unicast IPv4 address$" \
            "$WORK/err.txt" || fail "$command $address: no refusal: $(cat "$WORK/err.txt")"
    done
done
sleep 1.5   # the simulators save their counters once a second
for i in 1 2; do
    for name in programmingModeRequests httpRequests loaderRequests; do
        value=$(counter $i $name)
        [ "$value" = 0 ] || fail "dev$i received $value $name from refused targets"
    done
done

# Running their programs, dev1 names 255.255.255.255 in its discovery reply: --all programs dev2 alone.
"$VLAN" down >/dev/null 2>&1
"$VLAN" up 2 --dev-args 1 "--announce-address 255.255.255.255" >/dev/null || { echo "FAIL: vlan up"; exit 1; }
for i in 1 2; do for core in m3 c28; do cp "$LAN/dev$i/state/$core-flash.bin" "$WORK/dev$i-$core.bin"; done; done
"$VLAN" exec pc -- "$LIMIT" 120 "kelvane-cli program --all" "$BIN/kelvane-cli" program --all --seconds 1 --json --history "$WORK/history.sqlite" >"$WORK/all.json" 2>"$WORK/all-err.txt"
rc=$?
[ $rc -eq 0 ] || fail "program --all exits $rc: $(tail -5 "$WORK/all-err.txt")"
python3 - "$WORK/all.json" <<'PY' || fail "program --all JSON: $(cat "$WORK/all.json")"
import json, sys
doc = json.load(open(sys.argv[1]))
controllers = doc["controllers"]
assert [c["ip"] for c in controllers] == ["10.77.1.12"], controllers
assert controllers[0]["result"] == "success"
PY
grep -q "Ignored a discovery reply naming 255.255.255.255: the broadcast address, not one controller$" log.txt ||
    fail "the ignored reply is not in log.txt"
sleep 1.5
for core in m3 c28; do
    cmp -s "$LAN/dev1/state/$core-flash.bin" "$WORK/dev1-$core.bin" || fail "dev1 $core flash was written"
    cmp -s "$LAN/dev2/state/$core-flash.bin" "$WORK/dev2-$core.bin" && fail "dev2 $core flash was not written"
done
[ "$(counter 1 loaderRequests)" = 0 ] || fail "dev1 received loader requests"

[ $status -eq 0 ] && echo "PASS: refused targets"
exit $status
