#!/usr/bin/env bash
# Runs inside the clean root (see clean_root_test.sh): installs the package and uses it.
set -euo pipefail
deb=$1
say() { printf '[package-test] %s\n' "$*"; }
fail() { say "FAILED: $*"; exit 1; }
elapsed() { awk -v a="$STARTED" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }'; }
export DEBIAN_FRONTEND=noninteractive

apt-get update -qq
# Only what the package itself declares: nothing else is in the root yet.
apt-get install -y -qq --no-install-recommends "$deb" >/tmp/apt.log || { cat /tmp/apt.log; fail "apt-get install"; }
say "installed: $(dpkg-query -W -f='${Package} ${Version}, ${Installed-Size} KiB' quillora)"

v=$(quillora --version) || fail "--version exited $?"
[ "$v" = "quillora $(dpkg-query -W -f='${Version}' quillora)" ] || fail "--version said: $v"
quillora --help >/tmp/help.txt || fail "--help exited $?"
grep -q -- '--transcribe' /tmp/help.txt && grep -q 'Data folder: /root/.local/share/Sayvane' /tmp/help.txt \
  || fail "--help lacks the roles or the data folder: $(cat /tmp/help.txt)"
set +e; quillora --no-such-option 2>/tmp/usage.txt; s=$?; set -e
[ "$s" -eq 2 ] || fail "an unknown option exited $s"
set +e; quillora 2>/tmp/nodisplay.txt; s=$?; set -e
[ "$s" -eq 1 ] && grep -q 'no display' /tmp/nodisplay.txt || fail "no display: status $s, $(cat /tmp/nodisplay.txt)"
man -w quillora >/dev/null 2>&1 || [ -f /usr/share/man/man1/quillora.1.gz ] || fail "no manual page"
say "--version, --help, usage and no-display answers: ok"

if [ -d /tmp/fixture/model ]; then
  # The fixture model as the downloaded base model, in the models folder's Hub layout.
  repo=/root/.local/share/Sayvane/whisper_models/models--Systran--faster-whisper-base
  commit=0123456789abcdef0123456789abcdef01234567
  mkdir -p "$repo/snapshots/$commit" "$repo/refs"
  cp /tmp/fixture/model/* "$repo/snapshots/$commit/"
  printf '%s' "$commit" >"$repo/refs/main"
  HF_HUB_OFFLINE=1 quillora --transcribe --model base /tmp/fixture/speech.wav >/tmp/transcribe.txt 2>/tmp/transcribe.err \
    || { cat /tmp/transcribe.err; fail "--transcribe exited $?"; }
  [ -f /tmp/fixture/speech.txt ] || fail "--transcribe wrote no transcript: $(cat /tmp/transcribe.txt)"
  say "first transcription $(elapsed) s after the clean root was unpacked: $(cat /tmp/transcribe.txt)"
fi

# The tray app from its installed desktop entry, as a desktop would start it.
apt-get install -y -qq --no-install-recommends xvfb xauth desktop-file-utils libglib2.0-bin >/tmp/apt.log \
  || { cat /tmp/apt.log; fail "installing the display tools"; }
entry=/usr/share/applications/io.quillora.Quillora.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate"
[ -f /usr/share/icons/hicolor/scalable/apps/io.quillora.Quillora.svg ] && [ -f /usr/share/icons/hicolor/48x48/apps/io.quillora.Quillora.png ] \
  || fail "icons missing"
export XDG_RUNTIME_DIR=/tmp/runtime; mkdir -m 700 -p "$XDG_RUNTIME_DIR"
Xvfb :71 -screen 0 1280x800x24 -nolisten tcp >/tmp/xvfb.log 2>&1 &
for _ in $(seq 100); do [ -e /tmp/.X11-unix/X71 ] && break; sleep 0.1; done
export DISPLAY=:71
heartbeat=/root/.local/share/Sayvane/heartbeat
rm -f "$heartbeat"
gio launch "$entry" >/tmp/app.log 2>&1 || fail "gio launch: $(cat /tmp/app.log)"
# The heartbeat is written once start-up is through.
for _ in $(seq 600); do [ -f "$heartbeat" ] && break; sleep 0.1; done
[ -f "$heartbeat" ] || fail "the tray app did not get through start-up: $(cat /tmp/app.log)"
grep -qx quillora /proc/[0-9]*/comm 2>/dev/null || fail "the tray app is not running: $(cat /tmp/app.log)"
say "the tray app started from $entry under Xvfb"
