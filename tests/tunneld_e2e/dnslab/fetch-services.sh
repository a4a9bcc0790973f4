#!/bin/sh
# Unpacks the resolver services the DNS labs run into DEST, without
# installing them: their maintainer scripts would repoint this machine's
# /etc/resolv.conf. Each tree gets a merged /usr (as on the machine) and its
# /etc; DEST/NAME/.ready marks a finished one, DEST/NAME/.failed says why one
# could not be made (the tests then skip with that reason). Never fails
# itself: a missing service is a skip, not an error.
#
#   fetch-services.sh DEST
set -u
dest=$1
mkdir -p "$dest"

# tree NAME PACKAGE...: the packages unpacked together into DEST/NAME.
tree() {
    name=$1
    shift
    out=$dest/$name
    [ -e "$out/.ready" ] && return 0
    (
        set -e
        exec 9>"$dest/.$name.lock"
        flock 9
        [ -e "$out/.ready" ] && exit 0
        rm -rf "$out" "$out.tmp"
        mkdir -p "$out.tmp/debs" "$out.tmp/root"
        cd "$out.tmp/debs"
        # apt's download sandbox user must be able to write here.
        chmod 0777 .
        if ! apt-get download "$@" >../apt.log 2>&1; then
            mkdir -p "$out"
            echo "apt-get download $* failed: $(grep -E '^(E|W):' ../apt.log | head -1)" >"$out/.failed"
            rm -rf "$out.tmp"
            exit 0
        fi
        for deb in *.deb; do
            dpkg-deb -x "$deb" ../root
        done
        cd ../root
        for d in bin sbin lib lib64; do
            if [ -d "$d" ] && [ ! -L "$d" ]; then
                mkdir -p "usr/$d"
                cp -a "$d/." "usr/$d/"
                rm -rf "$d"
            fi
        done
        mkdir -p etc usr
        rm -rf usr/share/man usr/share/doc
        cd ../..
        mv "$out.tmp/root" "$out"
        rm -rf "$out.tmp"
        touch "$out/.ready"
    ) || { mkdir -p "$out"; echo "could not unpack $*" >"$out/.failed"; }
}

# libsystemd-shared comes along so the service matches its library whatever
# this machine has installed.
tree systemd-resolved systemd-resolved libsystemd-shared
tree resolvconf resolvconf
exit 0
