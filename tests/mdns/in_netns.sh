#!/bin/sh
# Runs a program in a network namespace of its own whose only interface is loopback, up and
# multicast-capable: the mDNS tests never reach a real network. Without the right to make a
# namespace (not root) the program runs as it is, and its tests skip themselves.
if unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && ip link set lo multicast on && exec "$@"' netns "$@"
fi
exec "$@"
