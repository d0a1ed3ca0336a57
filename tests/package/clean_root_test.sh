#!/usr/bin/env bash
# The Debian package tried as a user would install it: in a clean Debian 12 root made from the
# package sources this machine's apt uses, `apt-get install ./quillora_….deb` must bring in all
# it needs; then --version, --help, a --transcribe of a WAV with the fixture model, and the tray
# app started from its installed desktop entry under Xvfb must work.
#
#   tests/package/clean_root_test.sh DEB
#
# Needs root (chroot, mounts in a namespace of its own) and mmdebstrap. The root's tarball and
# the downloaded packages are kept in QUILLORA_ROOT_CACHE (default /var/cache/quillora-test), so
# a later run downloads only what changed; the root itself is unpacked afresh every time.
# The transcription step needs ../shared (the fixture model) and is skipped without it.
set -euo pipefail
deb=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
shared=$(realpath -m "$here/../../../shared")
cache=${QUILLORA_ROOT_CACHE:-/var/cache/quillora-test}
say() { printf '[package-test] %s\n' "$*"; }
fail() { say "FAILED: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || fail "needs root (a chroot)"
command -v mmdebstrap >/dev/null || fail "mmdebstrap is not installed (scripts/install-deps)"
mkdir -p "$cache/archives"

# The package sources this machine is configured for, read now from its apt configuration.
eval "$(apt-config shell ETC Dir::Etc/d SOURCELIST Dir::Etc::sourcelist/f SOURCEPARTS Dir::Etc::sourceparts/d)"
sources=()
[ -f "$SOURCELIST" ] && grep -qE '^[[:space:]]*deb ' "$SOURCELIST" && sources+=("$SOURCELIST")
for f in "$SOURCEPARTS"/*.list "$SOURCEPARTS"/*.sources; do [ -f "$f" ] && sources+=("$f"); done
[ ${#sources[@]} -gt 0 ] || fail "no apt sources found in $SOURCELIST or $SOURCEPARTS"
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")

# The clean root, made once per set of sources (their text names the tarball).
key=$(cat "${sources[@]}" | sha256sum | cut -c1-16)
tarball=$cache/$suite-$key.tar
if [ ! -f "$tarball" ]; then
  say "making a clean $suite root from ${sources[*]}"
  mmdebstrap --quiet --variant=apt --format=tar "$suite" "$tarball.new" "${sources[@]}"
  mv "$tarball.new" "$tarball"
fi

work=$(mktemp -d /tmp/quillora-package-test.XXXXXX)
cleanup() { rm -rf --one-file-system "$work"; }
trap cleanup EXIT
root=$work/root
mkdir "$root"
started=$(date +%s.%N)
tar -xf "$tarball" -C "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
cp "$deb" "$root/tmp/"
if [ -d "$shared/fixtures/whisper-synth/model" ]; then
  mkdir -p "$root/tmp/fixture"
  cp -r "$shared/fixtures/whisper-synth/model" "$root/tmp/fixture/model"
  cp "$shared/fixtures/whisper-synth/inputs/en_short.wav" "$root/tmp/fixture/speech.wav"
else
  say "SKIPPED the transcription: ../shared (the fixture model) is absent"
fi
cp "$here/in_root.sh" "$root/tmp/in_root.sh"

# Mounts and processes live in namespaces of their own: whatever the test leaves running or
# mounted ends with it.
status=0
unshare --mount --pid --fork --mount-proc="$root/proc" bash -c '
  set -e
  root=$1; cache=$2
  mount --rbind /dev "$root/dev"
  mount -t sysfs sysfs "$root/sys"
  mount --bind "$cache/archives" "$root/var/cache/apt/archives"
  exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    LANG=C.UTF-8 STARTED='"$started"' bash /tmp/in_root.sh "/tmp/$(basename "$3")"
' _ "$root" "$cache" "$deb" || status=$?
[ "$status" -eq 0 ] || fail "in the clean root (status $status)"
say "passed"
