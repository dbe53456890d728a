#!/usr/bin/env bash
# Runs marlune-server's OCI image under podman the way its README runs it: loads IMAGE.tar,
# starts the image's default command (configured by the image's environment) with the store on a
# named volume and the port published on a random loopback port, checks /healthz, adds a user
# inside the running container and exchanges the key for a code, checks that the server runs as
# the image's user, stops it with SIGTERM, and finds the user again on the volume. podman keeps
# all its state in a temporary directory, removed at the end with everything the test made;
# every wait has a limit.
#   tests/release/image_test.sh IMAGE.tar
# Exit status: 0 passed, 77 skipped (the reason is printed), anything else failed.
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 IMAGE.tar" >&2
  exit 2
fi
image_tar=$(realpath "$1")
project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
image_uid=10001
store=/var/lib/marlune-server

skip() { echo "image_test: SKIP: $*"; exit 77; }
# A failure shows the server's last lines when it has run (it never prints a key or a code).
fail() {
  echo "image_test: FAIL: $*" >&2
  if [ -n "${state:-}" ] && in_podman container exists marlune-server; then
    in_podman logs marlune-server 2>&1 | tail -n 20 | sed 's/^/  server: /' >&2
  fi
  exit 1
}
step() { echo "image_test: $*"; }

[ -f "$image_tar" ] || fail "no image archive at $1"
command -v podman >/dev/null || skip "podman is not installed (scripts/setup installs it)"
[ "$(id -u)" -eq 0 ] || skip "podman runs the image as root here, and this is uid $(id -u)"
# A sandbox with a user namespace of its own (tests/sandbox.sh) maps uid 0 alone: the image's
# files owned by its user cannot even be unpacked there.
awk -v uid=$image_uid '$1 <= uid && uid < $1 + $3 { found = 1 } END { exit !found }' \
  /proc/self/uid_map || skip "this user namespace has no uid $image_uid, the image's user"
[ -d /sys/fs/cgroup ] || skip "no /sys/fs/cgroup here, which podman needs"

# podman writes a few things at fixed paths whatever its options say: an OCI archive is unpacked
# under /var/tmp, and blobs are remembered in /var/lib/containers/cache. The test runs in a mount
# namespace of its own where both are empty file systems, gone with it.
if [ -z "${IMAGE_TEST_OWN_MOUNTS:-}" ]; then
  unshare --mount --propagation private true 2>/dev/null ||
    skip "cannot make a mount namespace here"
  IMAGE_TEST_OWN_MOUNTS=1 exec unshare --mount --propagation private \
    bash "${BASH_SOURCE[0]}" "$image_tar"
fi
mkdir -p /var/lib/containers
mount -t tmpfs -o mode=0700 marlune-image-test /var/lib/containers
mount -t tmpfs -o mode=1777 marlune-image-test /var/tmp

state=$(mktemp -d)
podman_flags=(--root "$state/root" --runroot "$state/run" --tmpdir "$state/libpod"
              --storage-driver vfs)
export TMPDIR=$state CONTAINERS_CONF=$project_root/packaging/oci/containers.conf
# Every podman command ends within two minutes.
in_podman() { timeout --kill-after=10 120 podman "${podman_flags[@]}" "$@"; }
cleanup() {
  in_podman rm --force --time 0 --all >/dev/null 2>&1 || true
  in_podman system reset --force >/dev/null 2>&1 || true
  rm -rf "$state"
}
trap cleanup EXIT

if ! in_podman info >/dev/null 2>"$state/info.err"; then
  skip "podman cannot run here: $(tail -n 1 "$state/info.err")"
fi

# Waits at most LIMIT seconds for the server to answer ok at /healthz, giving up at once if its
# container has ended.
wait_for_health() {
  local deadline=$((SECONDS + $1))
  until [ "$(curl --silent --max-time 5 "http://$address/healthz")" = ok ]; do
    [ "$(in_podman inspect --format '{{.State.Running}}' marlune-server)" = true ] ||
      fail "the server ended before answering /healthz"
    [ $SECONDS -lt $deadline ] || fail "no ok from /healthz at $address within $1 s"
    sleep 0.2
  done
}

step "loading $image_tar"
loaded=$(in_podman load --quiet --input "$image_tar") || fail "podman load refused the archive"
image=$(sed -n 's/^Loaded image[^:]*: //p' <<<"$loaded")
[[ $image == localhost/marlune-server:?* ]] || fail "the archive loads as '$image'"
label=$(in_podman image inspect --format '{{index .Labels "org.opencontainers.image.licenses"}}' \
  "$image")
[ "$label" = MIT ] || fail "the image's licence label is '$label'"
root=$(in_podman image mount "$image")
cmp -s "$project_root/LICENSE" "$root/usr/share/doc/marlune-server/LICENSE" ||
  fail "the image holds no copy of LICENSE"
in_podman image unmount "$image" >/dev/null

step "starting $image with its store on a volume"
in_podman volume create marlune-server-store >/dev/null
# slirp4netns publishes the port from a process of its own: no bridge, firewall rule or network
# state of this machine is touched.
in_podman run --detach --name marlune-server --pull never \
  --network slirp4netns:port_handler=slirp4netns --publish 127.0.0.1::8080 \
  --volume marlune-server-store:$store \
  "$image" >/dev/null ||
  fail "podman run failed"
address=$(in_podman port marlune-server 8080/tcp)
[[ $address == 127.0.0.1:* ]] || fail "port 8080 is published as '$address'"
wait_for_health 30

step "adding a user in the container and exchanging its key"
# The key and the code are secrets: they are checked, never printed.
key=$(in_podman exec marlune-server marlune-server user add ada) ||
  fail "user add failed in the container"
code=$(curl --silent --show-error --max-time 10 --request POST \
  --header 'Content-Type: application/json' --data @- "http://$address/verifykey" \
  <<<"{\"key\": \"$key\"}") || fail "POST /verifykey failed"
[[ $code =~ ^[A-Za-z0-9]{64}$ ]] || fail "POST /verifykey answered ${#code} characters, not a code"

pid=$(in_podman inspect --format '{{.State.Pid}}' marlune-server)
awk -v id=$image_uid '/^(Uid|Gid):/ { for (i = 2; i <= 5; i++) if ($i != id) other = 1 }
                      END { exit other }' "/proc/$pid/status" ||
  fail "the server runs as $(grep -E '^(Uid|Gid):' "/proc/$pid/status" | tr -s '\t\n' ' '), not $image_uid"

step "stopping the server with SIGTERM"
in_podman stop --time 30 marlune-server >/dev/null || fail "podman stop failed"
status=$(in_podman inspect --format '{{.State.ExitCode}}' marlune-server)
[ "$status" = 0 ] || fail "the server ended with status $status on SIGTERM"

users=$(in_podman run --rm --pull never --network none --volume marlune-server-store:$store \
  "$image" user list) || fail "user list found no store on the volume"
grep -qw ada <<<"$users" || fail "the volume's store has lost the user"
step "passed"
