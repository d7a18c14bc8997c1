#!/usr/bin/env bash
# install-test.sh PACKAGE_FOLDER
#
# Installs the Debian packages of PACKAGE_FOLDER with apt-get into a fresh root, starts
# zel-buildd there from the installed unit's command line with the installed configuration
# (as the unit's user), builds examples/hello against it with the installed zel, removes
# the packages and checks that no file dpkg -L named is left.
#
# The fresh root is this machine seen through an overlay in a mount namespace of its own:
# the packages change nothing the rest of the machine sees. It is entered with pivot_root,
# not chroot, so the service's sandbox can still make user namespaces. Needs root.
set -euo pipefail

packages=$(cd "$1" && pwd)
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
    echo "the install test needs root (it mounts the fresh root)" >&2
    exit 1
fi

if [ -z "${ZEL_INSTALL_TEST_ROOT:-}" ]; then
    scratch=$(mktemp -d)
    export ZEL_INSTALL_TEST_ROOT=1 packages top
    status=0
    unshare --mount --propagation private bash -c '
        set -euo pipefail
        scratch='"$scratch"'
        mount -t tmpfs tmpfs "$scratch"
        mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
        mount -t overlay overlay -o lowerdir=/,upperdir="$scratch/upper",workdir="$scratch/work" "$scratch/root"
        for folder in proc sys dev; do mount --rbind "/$folder" "$scratch/root/$folder"; done
        mkdir -p "$scratch/root/mnt/zel-packages" "$scratch/root/mnt/zel-tree" "$scratch/root/mnt/old-root"
        mount --bind "$packages" "$scratch/root/mnt/zel-packages"
        mount --bind "$top" "$scratch/root/mnt/zel-tree"
        mount -t tmpfs tmpfs "$scratch/root/tmp"
        cd "$scratch/root"
        pivot_root . mnt/old-root
        cd /
        umount -l /mnt/old-root
        exec bash /mnt/zel-tree/tests/package/install-test.sh /mnt/zel-packages
    ' || status=$?
    rmdir "$scratch"
    exit $status
fi

say() { echo "== install test: $*"; }
fail() { echo "install test FAILED: $*" >&2; exit 1; }

say "installing $(ls /mnt/zel-packages/*.deb | wc -l) packages with apt-get"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q /mnt/zel-packages/*.deb >/tmp/apt.log 2>&1 \
    || { cat /tmp/apt.log >&2; fail "apt-get install"; }
names=$(for deb in /mnt/zel-packages/*.deb; do dpkg-deb -f "$deb" Package; done)
dpkg -L $names | sort -u >/tmp/listed
for program in /usr/bin/zel /usr/bin/zel-buildd; do
    [ -x "$program" ] || fail "$program is not installed"
done

unit=/lib/systemd/system/zel-buildd.service
[ -f "$unit" ] || fail "the unit $unit is not installed"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
service_user=$(sed -n 's/^User=//p' "$unit")
# What systemd would make: the state folder.
install -d -m 0700 -o "$service_user" -g "$service_user" /var/lib/zel-buildd

say "adding a user with the installed user command"
password=$(openssl rand -hex 16)
echo "$password" | zel-buildd user add demo >/dev/null
echo "$password" >/tmp/password

# The unit's command line, on a free port instead of the configured one.
say "starting: $exec_start"
setpriv --reuid "$service_user" --regid "$service_user" --init-groups \
    $exec_start --port 0 --port-file /var/lib/zel-buildd/port 2>/tmp/service.log &
service=$!
for _ in $(seq 300); do
    [ -s /var/lib/zel-buildd/port ] && break
    kill -0 "$service" 2>/dev/null || { cat /tmp/service.log >&2; fail "zel-buildd did not start"; }
    sleep 0.1
done
[ -s /var/lib/zel-buildd/port ] || { cat /tmp/service.log >&2; fail "zel-buildd did not listen"; }
url="http://127.0.0.1:$(cat /var/lib/zel-buildd/port)"

say "zel build of examples/hello against $url"
cp -r /mnt/zel-tree/examples/hello /tmp/hello
zel build /tmp/hello --service "$url" --portal "$url/sso" --user demo --password-file /tmp/password \
    --builds /tmp/builds || { cat /tmp/service.log >&2; fail "zel build"; }
ls /tmp/builds/hello-*.zip >/dev/null || fail "no result was downloaded"
kill "$service"
wait "$service" || true

say "removing the packages"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q $names >/tmp/apt.log 2>&1 \
    || { cat /tmp/apt.log >&2; fail "apt-get purge"; }
# A file, or an emptied folder no other package holds.
left=$(while read -r path; do
    if [ -d "$path" ]; then
        [ -z "$(ls -A "$path")" ] && ! dpkg -S "$path" >/dev/null 2>&1 && echo "$path"
    elif [ -e "$path" ] || [ -L "$path" ]; then
        echo "$path"
    fi
done </tmp/listed || true)
[ -z "$left" ] || fail "files dpkg -L named are left: $left"
say "passed"
