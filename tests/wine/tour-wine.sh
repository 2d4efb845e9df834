#!/bin/bash
# The operator tour run by the Windows program: kelvane-demo.exe (the real window, driven through
# its widgets) under Wine on Xvfb, inside a private virtual LAN of two Linux kelvane-devsim
# controllers (tests/ui/tour-in-vlan): find them, select one, program both cores, flash checked
# byte-exact, a screenshot of every stage. A crash ends the program at once (the prefix starts no
# debugger) and is named with the function it happened in; a tour that has not ended within
# KELVANE_TOUR_SECONDS (420: Wine's start is slow on a loaded machine) is stopped and fails.
# usage: tour-wine.sh LINUX_BIN_DIR WINDOWS_BIN_DIR OUTDIR
set -u
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
LBIN=$(realpath "$1")
WBIN=$(realpath "$2")
OUT=$3
. "$ROOT/scripts/wine-env"
[ -n "$WINE" ] || { echo "FAIL: no Wine launcher (package wine64)"; exit 1; }
mkdir -p "$OUT"
OUT=$(realpath "$OUT")
export WINEPREFIX=$OUT/prefix
rm -rf "$WINEPREFIX" "$OUT/tour"
# The prefix made beforehand and its server stopped, so that the tour's Wine starts with the
# virtual screen's display.
timeout 300 "$WINE" wineboot -i </dev/null >"$OUT/wineboot.log" 2>&1 || { echo "FAIL: wineboot"; exit 1; }
wine_crash_policy || { echo "FAIL: the prefix's crash policy"; exit 1; }
wine_stop
trap wine_stop EXIT

# tour-in-vlan runs its program with the X platform named for Linux; the Windows program has its own.
cat >"$OUT/kelvane-demo-wine" <<WRAP
#!/bin/sh
unset QT_QPA_PLATFORM
exec "$WINE" "$WBIN/kelvane-demo.exe" "\$@"
WRAP
chmod +x "$OUT/kelvane-demo-wine"

t0=$(date +%s)
# The output in a file, shown when the tour ends: a Wine helper keeping a pipe open would stall us.
KELVANE_TOUR_SECONDS=${KELVANE_TOUR_SECONDS:-420} \
    "$ROOT/tests/ui/tour-in-vlan" "$LBIN/kelvane-devsim" "$LBIN/kelvane-fwgen" "$OUT/kelvane-demo-wine" "$OUT/tour" \
    </dev/null >"$OUT/tour.log" 2>&1
status=$?
tr -d '\r' <"$OUT/tour.log"
wine_crash_report "$OUT/tour.log" "$WBIN/kelvane-demo.exe"
echo "tour-wine: kelvane-demo.exe under Wine: exit $status, $(($(date +%s) - t0)) s; screenshots in $OUT/tour/screenshots"
exit $status
