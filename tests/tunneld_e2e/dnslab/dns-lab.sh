#!/bin/sh
# Starts the resolver service of a DNS lab in a mount namespace of its own
# and keeps it running until killed. Run as
#   unshare --mount --propagation private --fork sh dns-lab.sh KIND TREE SCRATCH
# inside the network namespace the service is for. KIND is "resolved"
# (a private system bus and systemd-resolved) or "resolvconf"; TREE is the
# unpacked package (a merged /usr and /etc); SCRATCH a directory of the test
# (the log goes there). Nothing outside this mount namespace changes: /etc
# and /usr are overlays whose changes stay in memory, /run is a fresh tmpfs.
# Prints "ready" once the service answers, or "skip: REASON". Ends, and
# ends the service, when its parent (unshare) is gone. No pid namespace:
# the services ask the bus for their callers' pids, which a bus inside one
# cannot see.
set -u
kind=$1 tree=$2 scratch=$3

children=""
skip() {
    echo "skip: $*"
    kill $children 2>/dev/null
    exit 0
}

[ -d "$tree/usr" ] || skip "$tree is not unpacked"
mem=$scratch/mem
mkdir -p "$mem"
mount -t tmpfs tovi-dns-lab "$mem" || skip "cannot mount a tmpfs (no CAP_SYS_ADMIN?)"
mkdir -p "$mem/etc-up" "$mem/etc-work"
mount -t overlay tovi-dns-lab-etc -o "lowerdir=$tree/etc:/etc,upperdir=$mem/etc-up,workdir=$mem/etc-work" /etc ||
    skip "no overlayfs for /etc"
mount -t overlay tovi-dns-lab-usr -o "lowerdir=$tree/usr:/usr" /usr || skip "no overlayfs for /usr"
mount -t tmpfs tovi-dns-lab-run /run || skip "cannot mount a tmpfs over /run"
mkdir -p /run/lock
trap 'kill $children 2>/dev/null; exit 0' TERM INT HUP

case "$kind" in
resolved)
    [ -x /usr/lib/systemd/systemd-resolved ] || skip "systemd-resolved is not in $tree"
    command -v dbus-daemon >/dev/null || skip "no dbus-daemon"
    getent passwd systemd-resolve >/dev/null ||
        echo "systemd-resolve:x:60953:60953:systemd Resolver:/:/usr/sbin/nologin" >>/etc/passwd
    getent group systemd-resolve >/dev/null || echo "systemd-resolve:x:60953:" >>/etc/group
    # What the package's set-up does on a real machine.
    ln -sfn ../run/systemd/resolve/stub-resolv.conf /etc/resolv.conf
    mkdir -p /run/dbus /run/systemd/resolve /run/systemd/resolved.conf.d
    chown systemd-resolve:systemd-resolve /run/systemd/resolve
    # Nothing but the lab's servers: no built-in fallback servers, no
    # multicast name resolution.
    printf '[Resolve]\nFallbackDNS=\nLLMNR=no\nMulticastDNS=no\nDNSSEC=no\nDNSOverTLS=no\nCache=no\n' \
        >/run/systemd/resolved.conf.d/lab.conf
    cat >"$mem/bus.conf" <<'BUS'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
BUS
    dbus-daemon --config-file="$mem/bus.conf" --nofork --nopidfile >"$scratch/dbus.log" 2>&1 &
    children="$children $!"
    i=0
    while [ ! -S /run/dbus/system_bus_socket ]; do
        i=$((i + 1)); [ $i -gt 100 ] && skip "the private bus did not start: $(cat "$scratch/dbus.log")"
        sleep 0.1
    done
    SYSTEMD_LOG_TARGET=console SYSTEMD_LOG_LEVEL=debug /usr/lib/systemd/systemd-resolved \
        >"$scratch/resolved.log" 2>&1 &
    children="$children $!"
    i=0
    while ! resolvectl status >/dev/null 2>&1 || [ ! -e /run/systemd/resolve/stub-resolv.conf ]; do
        i=$((i + 1)); [ $i -gt 150 ] && skip "systemd-resolved did not start: $(tail -5 "$scratch/resolved.log")"
        sleep 0.1
    done
    ;;
resolvconf)
    [ -x /usr/sbin/resolvconf ] && [ -x /usr/lib/resolvconf/list-records ] || skip "resolvconf is not in $tree"
    # What the package's set-up does on a real machine.
    mkdir -p /run/resolvconf/interface
    : >/run/resolvconf/resolv.conf
    ln -sfn ../run/resolvconf/resolv.conf /etc/resolv.conf
    resolvconf --enable-updates || skip "resolvconf --enable-updates failed"
    ;;
*)
    skip "unknown lab $kind"
    ;;
esac

echo ready
parent=$PPID
while [ "$(cut -d' ' -f4 /proc/$$/stat)" = "$parent" ]; do
    sleep 0.3
done
kill $children 2>/dev/null
exit 0
