#!/bin/sh
# Runs the platform tests in a private network namespace, with and without CAP_NET_RAW.
# usage: platform-netns.sh TEST_BINARY
set -eu
exec unshare --net sh -eu -c '
ip link set lo up
ip link add pa type veth peer name pb
ip addr add 10.79.0.1/24 dev pa
ip link set pa up
EXPECT_RAW_RIGHTS=1 "$0"
EXPECT_RAW_RIGHTS=0 capsh --drop=cap_net_raw -- -c "exec \"\$0\"" "$0"
' "$1"
