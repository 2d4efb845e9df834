#!/bin/bash
# kelvane-cli.exe under Wine against the Linux kelvane-devsim: program on a loopback address, flash
# byte-exact, log.txt in text mode (CR LF); then, inside a private virtual LAN (scripts/vlan),
# find, program --all and the extended broadcast (find --xb). Every run of kelvane-cli.exe is
# stopped, and fails, when it has not ended within KELVANE_CLI_SECONDS (300); a crash ends it at
# once and is named with its function.
# usage: cli-wine-test.sh LINUX_BIN_DIR WINDOWS_BIN_DIR
set -u
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
LBIN=$(realpath "$1")
WBIN=$(realpath "$2")
. "$ROOT/scripts/wine-env"
[ -n "$WINE" ] || { echo "FAIL: no Wine launcher (package wine64)"; exit 1; }
export KELVANE_DEVSIM=$LBIN/kelvane-devsim
export VLAN_PREFIX=kw$$
WORK=$(mktemp -d /tmp/kelvane-wine-cli-XXXXXX)
LAN=/tmp/$VLAN_PREFIX-vlan
NET=${KELVANE_TEST_NET:-77}
SIM_IP=127.$NET.250.2
status=0
sim_pid=""
cleanup() {
    [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
    "$ROOT/scripts/vlan" down >/dev/null 2>&1
    wine_stop
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; status=1; }
check() { python3 "$ROOT/tests/cli/fleet_check.py" "$@"; }
holds_package() {   # package, M3 flash file, C28 flash file
    local problem
    problem=$(check flash "$WORK/gen/firmware/$1-m3.hex" "$2") || fail "Core 2 of $2 not $1: $problem"
    problem=$(check flash "$WORK/gen/firmware/$1-c28.hex" "$3") || fail "Core 1 of $3 not $1: $problem"
}
workdir() {
    local dir=$WORK/$1
    mkdir -p "$dir/firmware"
    cp "$WORK/gen/firmware/kelvane-2.0.zip" "$dir/firmware/"
    echo "$dir"
}
# cli DIR [vlan] ARGS...: kelvane-cli.exe in DIR, its output in DIR/out.txt and DIR/err.txt with
# the line ends as the program wrote them; the exit code.
cli() {
    local dir=$1; shift
    local prefix=() rc
    if [ "$1" = vlan ]; then prefix=("$ROOT/scripts/vlan" exec pc --); shift; fi
    (cd "$dir" && "${prefix[@]}" "$ROOT/scripts/time-limit" "${KELVANE_CLI_SECONDS:-300}" "kelvane-cli.exe $*" \
        "$WINE" "$WBIN/kelvane-cli.exe" "$@" </dev/null >"$dir/out.txt" 2>"$dir/err.txt")
    rc=$?
    [ $rc -eq 124 ] && text "$dir/err.txt" | grep "^time-limit:"
    wine_crash_report "$dir/err.txt" "$WBIN/kelvane-cli.exe"
    return $rc
}
text() { tr -d '\r' <"$1"; }

wine_start "$WORK/prefix" || { echo "FAIL: Wine cannot start: $(tail -3 "$WORK/prefix.start.log")"; exit 1; }
"$LBIN/kelvane-fwgen" --out "$WORK/gen" --layout both --size small >/dev/null || { echo "FAIL: fwgen"; exit 1; }

# --- loopback: one controller, named by its address ---
mkdir -p "$WORK/sim"
"$KELVANE_DEVSIM" --bind "$SIM_IP" --state-dir "$WORK/sim/state" --loader-delay-ms 50 >"$WORK/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q "kelvane-devsim ready" "$WORK/sim.out" && break; sleep 0.1; done
grep -q "kelvane-devsim ready" "$WORK/sim.out" || { echo "FAIL: devsim did not start: $(cat "$WORK/sim.out")"; exit 1; }
dir=$(workdir loopback)
t0=$(date +%s)
cli "$dir" program "$SIM_IP"
rc=$?
echo "cli-wine-test: program $SIM_IP under Wine: exit $rc, $(($(date +%s) - t0)) s"
[ $rc -eq 0 ] || fail "program on loopback exits $rc: $(text "$dir/err.txt" | tail -5)"
holds_package kelvane-2.0 "$WORK/sim/state/m3-flash.bin" "$WORK/sim/state/c28-flash.bin"
[ -s "$dir/log.txt" ] || fail "no log.txt"
# A text-mode file on Windows: every line ends in CR LF.
lines=$(wc -l <"$dir/log.txt")
crlf=$(grep -c $'\r$' "$dir/log.txt")
[ "$lines" -gt 10 ] && [ "$crlf" -eq "$lines" ] || fail "log.txt: $crlf of $lines lines end in CR LF"
text "$dir/log.txt" | grep -q "^[-0-9T:.]* | Writing RESETISR$" || fail "log.txt lacks the RESETISR line"
kill "$sim_pid"; wait "$sim_pid" 2>/dev/null; sim_pid=""

# The run is on record in the computer's history (ProgramData), and history and inventory read it.
[ -s "$WORK/prefix/drive_c/ProgramData/Kelvane/history.sqlite" ] || fail "no ProgramData\\Kelvane\\history.sqlite"
cli "$dir" history --json || fail "history exits $?"
check json "$dir/out.txt" 'len(doc["runs"]) == 1' \
    "doc['runs'][0]['controller'] == '$SIM_IP' and doc['runs'][0]['result'] == 'success'" \
    'doc["runs"][0]["mode"] == "program" and doc["runs"][0]["verified"] and doc["runs"][0]["user"] != ""' \
    'doc["runs"][0]["package"]["info"] == "Kelvane 2.0, Core 1 and Core 2" and len(doc["runs"][0]["package"]["sha256"]) == 64' \
    'doc["store"].endswith("history.sqlite")' || fail "history --json: $(text "$dir/out.txt" | head -30)"
cli "$dir" inventory --json || fail "inventory exits $?"
text "$dir/out.txt" | grep -q "$SIM_IP" || fail "inventory lacks $SIM_IP: $(text "$dir/out.txt")"

# list on the catalogue; --help
cli "$dir" list || fail "list exits $?"
text "$dir/out.txt" | grep -q "Kelvane 2.0, Core 1 and Core 2" || fail "list: $(text "$dir/out.txt")"
cli "$dir" --help || fail "--help exits $?"
text "$dir/out.txt" | grep -q "^usage: kelvane-cli <command>" || fail "--help: $(text "$dir/out.txt" | head -3)"

# --- a private LAN of two controllers: find, program --all ---
"$ROOT/scripts/vlan" up 2 >/dev/null || { echo "FAIL: vlan up"; exit 1; }
# Wine's sockets belong to its server's namespace: the server runs inside the LAN's PC from here on,
# so the broadcasts never leave the virtual LAN.
wine_stop
timeout 120 "$WINESERVER" -w </dev/null >/dev/null 2>&1
"$ROOT/scripts/vlan" exec pc -- "$WINESERVER" -p 60 </dev/null >/dev/null 2>&1 ||
    { echo "FAIL: wineserver in the virtual LAN"; exit 1; }
server_ns=""
for pid in $(pgrep wineserver); do
    { tr '\0' '\n' <"/proc/$pid/environ"; } 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" &&
        server_ns=$(readlink "/proc/$pid/ns/net")
done
pc_ns=$("$ROOT/scripts/vlan" exec pc -- readlink /proc/self/ns/net)
[ -n "$server_ns" ] && [ "$server_ns" = "$pc_ns" ] ||
    { echo "FAIL: the wineserver is not in the virtual LAN ($server_ns, $pc_ns)"; exit 1; }
dir=$(workdir lan)
cli "$dir" vlan find --seconds 2 --json || fail "find exits $?"
check json "$dir/out.txt" 'sorted(c["ip"] for c in doc["controllers"]) == ["10.77.1.11", "10.77.1.12"]' ||
    fail "find: $(text "$dir/out.txt")"
t0=$(date +%s)
cli "$dir" vlan program --all --seconds 2
rc=$?
echo "cli-wine-test: program --all on two controllers under Wine: exit $rc, $(($(date +%s) - t0)) s"
[ $rc -eq 0 ] || fail "program --all exits $rc: $(text "$dir/err.txt" | tail -5)"
for i in 1 2; do
    holds_package kelvane-2.0 "$LAN/dev$i/state/m3-flash.bin" "$LAN/dev$i/state/c28-flash.bin"
done

# --- the extended broadcast: raw sockets through Wine's Winsock ---
# Seen with Wine 8: the raw socket opens and sends without an error, and no controller answers; the
# run must then say that nothing answered and exit 0, as on a LAN without controllers. Both found
# (as on Windows) passes too; anything else fails.
dir=$(workdir xb)
cli "$dir" vlan find --seconds 2 --xb --json
rc=$?
found=$(python3 -c 'import json,sys; print(" ".join(sorted(c["ip"] for c in json.load(open(sys.argv[1]))["controllers"])))' \
    "$dir/out.txt" 2>/dev/null)
echo "cli-wine-test: find --xb under Wine: exit $rc, found: ${found:-nothing}; $(text "$dir/err.txt" | head -3 | tr '\n' ' ')"
if [ $rc -ne 0 ]; then
    fail "find --xb under Wine exits $rc"
elif [ -z "$found" ]; then
    text "$dir/err.txt" | grep -q "no controller answered" || fail "find --xb found nothing without saying so"
    echo "cli-wine-test: find --xb: Wine's raw socket reached no controller (known Wine limitation)"
elif [ "$found" != "10.77.1.11 10.77.1.12" ]; then
    fail "find --xb under Wine found $found"
fi

"$ROOT/scripts/vlan" down >/dev/null
[ $status -eq 0 ] && echo "cli-wine-test: passed" && rm -rf "$WORK"
exit $status
