#!/bin/sh
# Runs a program in a network namespace of its own with loopback (up, multicast) and one
# private "LAN": the veth pair lan0 (10.77.0.1/24) and lan1 (no address). The program's own
# mDNS responder, which skips loopback, announces on lan0, and nothing reaches a real network.
# Without the right to make a namespace (not root) the program runs as it is, and its tests
# skip themselves.
if unshare --net true 2>/dev/null; then
  exec unshare --net sh -c '
    ip link set lo up && ip link set lo multicast on &&
    ip link add lan0 type veth peer name lan1 &&
    ip addr add 10.77.0.1/24 dev lan0 &&
    ip link set lan1 up && ip link set lan0 up multicast on &&
    exec "$@"' netns "$@"
fi
exec "$@"
