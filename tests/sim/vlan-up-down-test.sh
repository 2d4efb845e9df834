#!/bin/bash
# scripts/vlan up 3 then down leaves the machine's links and namespaces as they were,
# and the controllers answer a broadcast query inside the private LAN meanwhile.
# usage: vlan-up-down-test.sh VLAN_SCRIPT BIN_DIR
set -u
VLAN=$1
export KELVANE_DEVSIM=$2/kelvane-devsim
export VLAN_PREFIX=kt$$
snapshot() { ip -o link show | sed 's/ state .*//' ; echo ---; ip netns list | awk '{print $1}' | sort; }
before=$(snapshot)
status=0
"$VLAN" up 3 || status=1
if [ $status = 0 ]; then
    # One broadcast query from the pc: all three controllers answer on 11101.
    replies=$("$VLAN" exec pc -- python3 -c '
import socket
r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); r.bind(("0.0.0.0", 11101)); r.settimeout(1.0)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.sendto(bytes([0xDB] * 4 + [0] * 5), ("255.255.255.255", 11100))
seen = set()
try:
    while True:
        data, peer = r.recvfrom(100)
        if data[:4] == bytes([0xDA] * 4): seen.add(".".join(str(b) for b in reversed(data[8:12])))
except socket.timeout:
    pass
print(" ".join(sorted(seen)))
')
    [ "$replies" = "10.77.1.11 10.77.1.12 10.77.1.13" ] || { echo "FAIL: discovery replies: '$replies'"; status=1; }
fi
"$VLAN" down || status=1
"$VLAN" down || { echo "FAIL: second down"; status=1; }
if pgrep -f "/tmp/$VLAN_PREFIX-vlan/" >/dev/null; then
    echo "FAIL: simulators still running after down:"; pgrep -af "/tmp/$VLAN_PREFIX-vlan/"; status=1
fi
after=$(snapshot)
if [ "$before" != "$after" ]; then
    echo "FAIL: network differs after down"; diff <(echo "$before") <(echo "$after"); status=1
fi
[ $status = 0 ] && echo "vlan up/down: ok"
exit $status
