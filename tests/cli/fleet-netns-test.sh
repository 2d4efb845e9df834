#!/bin/bash
# kelvane-cli on several controllers at once, inside private virtual LANs (scripts/vlan):
# --all programs every controller one package fits and skips the others with their reasons;
# a failing controller leaves the others exact; --jobs 1 and --jobs 4 leave the same flash;
# verify tells "holds" from "differs" and leaves the controllers running; --json carries it all.
# usage: fleet-netns-test.sh VLAN_SCRIPT BIN_DIR
set -u
VLAN=$(realpath "$1")
BIN=$(realpath "$2")
HERE=$(cd "$(dirname "$0")" && pwd)
export KELVANE_DEVSIM=$BIN/kelvane-devsim
export VLAN_PREFIX=kf$$
WORK=$(mktemp -d /tmp/kelvane-fleet-XXXXXX)
LAN=/tmp/$VLAN_PREFIX-vlan
status=0
trap '"$VLAN" down >/dev/null 2>&1' EXIT

fail() { echo "FAIL: $*"; status=1; }
check() { python3 "$HERE/fleet_check.py" "$@"; }
up() { "$VLAN" up "$@" >/dev/null || { echo "FAIL: vlan up $*"; exit 1; }; }
# kelvane-cli in the pc namespace, in a fresh working directory holding the given packages and
# its own history (one the computer's other runs do not reach); stopped, and failed, when it hangs.
cli_in() {
    local dir=$1; shift
    (cd "$dir" && "$VLAN" exec pc -- "$HERE/../../scripts/time-limit" 300 "kelvane-cli $*" "$BIN/kelvane-cli" "$@" \
        --history "$dir/history.sqlite")
}
workdir() {
    local dir=$WORK/$1; shift
    mkdir -p "$dir/firmware"
    for package in "$@"; do cp "$WORK/gen/firmware/$package.zip" "$dir/firmware/"; done
    echo "$dir"
}
flash() { echo "$LAN/dev$1/state/$2-flash.bin"; }
holds_package() {   # controller, package name as fwgen writes it
    local problem
    problem=$(check flash "$WORK/gen/firmware/$2-m3.hex" "$(flash "$1" m3)") || fail "dev$1 Core 2 not $2: $problem"
    problem=$(check flash "$WORK/gen/firmware/$2-c28.hex" "$(flash "$1" c28)") || fail "dev$1 Core 1 not $2: $problem"
}
running() {
    local mode
    mode=$(check mode "$LAN/dev$1/state/state.json")
    [ "$mode" = application ] || fail "dev$1 left in $mode mode"
}

"$BIN/kelvane-fwgen" --out "$WORK/gen" --layout both --size small >/dev/null || { echo "FAIL: fwgen"; exit 1; }
cp "$WORK/gen/firmware/other-device.zip" "$WORK/gen/firmware/other-device-copy.zip"

# --- --all: two controllers one package fits, one that two packages fit, one that none fits ---
up 4 --dev-args 3 "--m3-id 7:3 --c28-id 5:3" --dev-args 4 "--m3-id 9:9 --c28-id 9:9"
dir=$(workdir all kelvane-2.0 other-device other-device-copy)
cp "$(flash 3 m3)" "$WORK/dev3-m3-before.bin"; cp "$(flash 4 c28)" "$WORK/dev4-c28-before.bin"
cli_in "$dir" program --all --seconds 1 --json >"$dir/out.json" 2>"$dir/err.txt"
rc=$?
[ $rc -eq 4 ] || fail "--all with skipped controllers exits $rc, want 4: $(tail -5 "$dir/err.txt")"
check json "$dir/out.json" 'doc["command"] == "program" and len(doc["controllers"]) == 4' \
    'all(by_ip[ip]["result"] == "success" and by_ip[ip]["package"]["info"] == "Kelvane 2.0, Core 1 and Core 2" for ip in ("10.77.1.11", "10.77.1.12"))' \
    'by_ip["10.77.1.11"]["name"] == "Controller 1" and by_ip["10.77.1.11"]["serial"] == "1001"' \
    'by_ip["10.77.1.11"]["core1"] == "success" and by_ip["10.77.1.11"]["core2"] == "success"' \
    'by_ip["10.77.1.11"]["log"] == "log-10.77.1.11.txt" and by_ip["10.77.1.11"]["seconds"] > 0' \
    'by_ip["10.77.1.13"]["result"] == "skipped" and "choose one with --package N" in by_ip["10.77.1.13"]["reason"]' \
    'by_ip["10.77.1.14"]["result"] == "skipped" and by_ip["10.77.1.14"]["failure"] == "Cannot find the firmware for this device"' \
    'doc["exitCode"] == 4' || fail "--all JSON"
holds_package 1 kelvane-2.0
holds_package 2 kelvane-2.0
cmp -s "$(flash 3 m3)" "$WORK/dev3-m3-before.bin" || fail "skipped dev3 was written"
cmp -s "$(flash 4 c28)" "$WORK/dev4-c28-before.bin" || fail "skipped dev4 was written"
running 1; running 2
# A controller no package was chosen for waits in its loader: no core starts at an address no image gave.
for i in 3 4; do
    [ "$(check mode "$LAN/dev$i/state/state.json")" = loader ] || fail "skipped dev$i not left in its loader"
done
grep -q "^[-0-9T:.]* | \[10.77.1.12\] Writing RESETISR$" "$dir/log.txt" || fail "log.txt lacks dev2's marked lines"
grep -q "^[-0-9T:.]* | Writing RESETISR$" "$dir/log-10.77.1.12.txt" || fail "log-10.77.1.12.txt lacks its own lines"
grep -q "10.77.1.11" "$dir/log-10.77.1.12.txt" && fail "dev1's lines in dev2's log"
grep -q "Programming" "$dir/log-10.77.1.14.txt" && fail "skipped dev4 was programmed"

# Controllers restarted for the rest (the skipped ones wait in their loaders until then).
"$VLAN" down >/dev/null
up 4 --dev-args 3 "--m3-id 7:3 --c28-id 5:3" --dev-args 4 "--m3-id 9:9 --c28-id 9:9"

# find and list as JSON: the same facts as their tables.
cli_in "$dir" find --seconds 1 --json >"$dir/find.json" 2>/dev/null || fail "find --json"
check json "$dir/find.json" 'sorted(c["ip"] for c in doc["controllers"]) == ["10.77.1.1%d" % i for i in range(1, 5)]' \
    'by_ip["10.77.1.13"]["name"] == "Controller 3" and by_ip["10.77.1.13"]["serial"] == "1003"' || fail "find JSON"
cli_in "$dir" list --json >"$dir/list.json" 2>/dev/null || fail "list --json"
check json "$dir/list.json" 'len(doc["packages"]) == 3 and doc["packages"][0]["number"] == 1' \
    '[p for p in doc["packages"] if p["info"] == "Kelvane 2.0, Core 1 and Core 2"][0]["core1"]["start"] == "0013bff0"' \
    '[p for p in doc["packages"] if p["info"] == "Kelvane 2.0, Core 1 and Core 2"][0]["core2"]["id"] == 2' \
    'all(p["core2"]["flash"]["first"] >= "00204000" and p["core2"]["mod"] in (1, 3) for p in doc["packages"])' || fail "list JSON"

# --package 1 picks among several: now dev3 is programmed too, with the first of its two.
cli_in "$dir" program --all --seconds 1 --package 1 >"$dir/out2.txt" 2>"$dir/err2.txt"
rc=$?
[ $rc -eq 4 ] || fail "--all --package 1 exits $rc, want 4 (dev4 still skipped)"
grep -q "^Controller 3 (10.77.1.13) *Other controller 5.1 *success" "$dir/out2.txt" || fail "summary: $(cat "$dir/out2.txt")"
grep -q "^Controller 4 (10.77.1.14) *- *skipped .*Cannot find the firmware for this device" "$dir/out2.txt" ||
    fail "summary lacks the skipped controller: $(cat "$dir/out2.txt")"
holds_package 3 other-device

# verify: what was just programmed holds, and the controllers run afterwards.
cli_in "$dir" verify 10.77.1.11 10.77.1.13 --package 1 --json >"$dir/verify.json" 2>"$dir/verify-err.txt"
rc=$?
[ $rc -eq 0 ] || fail "verify after the run exits $rc: $(tail -3 "$dir/verify-err.txt")"
check json "$dir/verify.json" 'all(c["result"] == "holds" for c in doc["controllers"])' \
    'all(r["holds"] and r["blocks"] > 0 and r["differingBlocks"] == [] for c in doc["controllers"] for r in c["ranges"])' \
    '{r["core"] for r in by_ip["10.77.1.11"]["ranges"]} == {"Core 1", "Core 2"}' || fail "verify JSON after the run"
running 1; running 3
"$VLAN" down >/dev/null

# --- one controller fails: the others are exact, the exit code says so ---
up 3 --dev-args 2 "--error-on 5:9:0"
dir=$(workdir failing kelvane-2.0)
cli_in "$dir" program --all --seconds 1 >"$dir/out.txt" 2>"$dir/err.txt"
rc=$?
[ $rc -eq 1 ] || fail "a failing controller gives exit code $rc, want 1"
grep -q "^kelvane-cli: 10.77.1.12: Error programming the Core 2, error code -1: Core 2: the loader answered ERR_FLASH_ERASE" "$dir/err.txt" ||
    fail "reason of the failing controller: $(cat "$dir/err.txt")"
grep -q "^Controller 2 (10.77.1.12) .* failed .*Error programming the Core 2" "$dir/out.txt" || fail "summary: $(cat "$dir/out.txt")"
holds_package 1 kelvane-2.0
holds_package 3 kelvane-2.0
"$VLAN" down >/dev/null

# --- --jobs 1 and --jobs 4 leave the same flash ---
for jobs in 1 4; do
    up 4
    dir=$(workdir "jobs$jobs" kelvane-2.0)
    cli_in "$dir" program --all --seconds 1 --jobs $jobs >"$dir/out.txt" 2>&1 || fail "--jobs $jobs: $(tail -8 "$dir/out.txt")"
    for i in 1 2 3 4; do cat "$(flash $i m3)" "$(flash $i c28)"; done | sha256sum >"$WORK/jobs$jobs.sum"
    holds_package 4 kelvane-2.0
    "$VLAN" down >/dev/null
done
cmp -s "$WORK/jobs1.sum" "$WORK/jobs4.sum" || fail "--jobs 1 and --jobs 4 leave different flash"

# --- verify on controllers holding an older build: differs, and they still run ---
up 2 --old-firmware "$WORK/gen/old-firmware"
dir=$(workdir old kelvane-2.0)
cli_in "$dir" verify 10.77.1.11 10.77.1.12 >"$dir/out.txt" 2>"$dir/err.txt"
rc=$?
[ $rc -eq 4 ] || fail "verify of an older build exits $rc, want 4: $(cat "$dir/err.txt")"
grep -q "^10.77.1.11 *Kelvane 2.0, Core 1 and Core 2 *differs" "$dir/out.txt" || fail "verify summary: $(cat "$dir/out.txt")"
grep -q "^  Core 2 flash 00204000\.\.[0-9a-f]*: differs in [0-9]* of [0-9]* blocks: 00204000" "$dir/out.txt" ||
    fail "verify names the differing blocks: $(cat "$dir/out.txt")"
# A core whose flash does not hold the package is not started: it waits in its loader.
for i in 1 2; do
    [ "$(check mode "$LAN/dev$i/state/state.json")" = loader ] || fail "dev$i holding another build was started"
done
"$VLAN" down >/dev/null

rm -rf "$WORK"
[ $status = 0 ] && echo "fleet: ok"
exit $status
