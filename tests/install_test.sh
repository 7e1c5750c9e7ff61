#!/usr/bin/env bash
# The installation, black-box: this build tree installed the way `make install` installs its
# Release tree, into temporary folders only (a prefix of its own, then /usr/local staged under a
# DESTDIR). The installed programs run from there on their own libraries, the units and the
# desktop entry name the prefix, systemd accepts the units (when systemd-analyze is here), and the
# uninstall step leaves no file behind.
# Usage: install_test.sh <build folder> <source folder>
set -uo pipefail
build=$1
source=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tw-install-XXXXXX")
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect_line() {  # file, exact line
  grep -qxF -- "$2" "$1" || fail "$1 has no line: $2"$'\n'"$(cat "$1")"
}

install_into() {  # prefix, [destdir]
  if ! DESTDIR=${2:-} cmake --install "$build" --prefix "$1" >"$tmp/install.log" 2>&1; then
    fail "cmake --install --prefix $1 failed"; cat "$tmp/install.log"; exit 1
  fi
  cp "$build/install_manifest.txt" "$tmp/manifest"
}

uninstall_and_check_empty() {  # root that must hold no file afterwards, [destdir]
  # Never anything outside the temporary folder, whatever went wrong before.
  local file
  while read -r file; do
    [[ ${2:-}$file == "$1"/* ]] || { fail "the uninstall would remove ${2:-}$file"; return; }
  done <"$tmp/manifest"
  DESTDIR=${2:-} cmake -DMANIFEST="$tmp/manifest" -P "$source/cmake/uninstall.cmake" >"$tmp/uninstall.log" 2>&1 ||
    fail "uninstall failed: $(cat "$tmp/uninstall.log")"
  local left
  left=$(find "$1" \( -type f -o -type l \) -print)
  [ -z "$left" ] || fail "files left after uninstall:"$'\n'"$left"
}

check_tree() {  # installed root (destdir + prefix), prefix the texts must name
  local root=$1 prefix=$2
  for f in bin/tarnwickd bin/tarnwick-cli bin/tarnwick-app lib/systemd/system/tarnwickd.service \
           lib/systemd/user/tarnwickd.service share/applications/io.tarnwick.Tarnwick.desktop \
           share/icons/hicolor/scalable/apps/io.tarnwick.Tarnwick.svg \
           share/icons/hicolor/48x48/apps/io.tarnwick.Tarnwick.png \
           share/icons/hicolor/256x256/apps/io.tarnwick.Tarnwick.png; do
    [ -e "$root/$f" ] || fail "not installed: $f"
  done
  local png_size
  png_size=$(file -b "$root/share/icons/hicolor/48x48/apps/io.tarnwick.Tarnwick.png" 2>/dev/null)
  case $png_size in *"PNG image data, 48 x 48"*|"") ;; *) fail "the 48x48 icon is $png_size" ;; esac
  # The programs run from the installed tree, on the libraries installed beside them.
  local version
  version=$("$root/bin/tarnwick-cli" --version 2>&1) || fail "tarnwick-cli --version: $version"
  [[ $version == "tarnwick-cli "* ]] || fail "tarnwick-cli --version printed: $version"
  "$root/bin/tarnwickd" --help >"$tmp/help" 2>&1 || fail "tarnwickd --help: $(cat "$tmp/help")"
  grep -q -- "--unattended-passcode-env" "$tmp/help" || fail "tarnwickd --help: $(cat "$tmp/help")"
  for program in tarnwickd tarnwick-cli tarnwick-app; do
    local ours
    ours=$(ldd "$root/bin/$program" | grep -o 'libtarnwick_[^ ]* => [^ ]*' || true)
    while read -r _ _ where; do
      [ -z "$where" ] && continue
      where=$(realpath -m "$where")
      [[ $where == "$(realpath -m "$root")/lib/tarnwick/"* ]] || fail "$program loads $where from outside $root"
    done <<<"$ours"
    if readelf -d "$root/bin/$program" | grep -F "$build" >/dev/null; then
      fail "$program still names the build tree in its run path"
    fi
  done
  # Every ExecStart names the installed daemon; nothing generates a passcode at a start.
  for unit in system user; do
    local file=$root/lib/systemd/$unit/tarnwickd.service
    grep '^ExecStart=' "$file" | grep -qv "^ExecStart=$prefix/bin/tarnwickd " &&
      fail "$unit unit runs something else: $(grep '^ExecStart=' "$file")"
    grep -q "^ExecStart=$prefix/bin/tarnwickd .*--unattended-passcode-env TARNWICK_UNATTENDED_PASSCODE" "$file" ||
      fail "$unit unit: $(grep '^ExecStart=' "$file")"
    grep -q -- '--generate-unattended' "$file" && fail "$unit unit generates a passcode at each start"
  done
  expect_line "$root/share/applications/io.tarnwick.Tarnwick.desktop" "Exec=$prefix/bin/tarnwick-app %u"
  expect_line "$root/share/applications/io.tarnwick.Tarnwick.desktop" "Icon=io.tarnwick.Tarnwick"
  if [ -x /usr/bin/desktop-file-validate ]; then
    /usr/bin/desktop-file-validate "$root/share/applications/io.tarnwick.Tarnwick.desktop" ||
      fail "desktop-file-validate refused the entry"
  fi
}

# A prefix of its own: the units' ExecStart names a program that really is there, so systemd's
# own check can look at it.
prefix=$tmp/prefix
install_into "$prefix"
grep -v "^$prefix/" "$tmp/manifest" && fail "installed outside the prefix"
check_tree "$prefix" "$prefix"
if command -v systemd-analyze >/dev/null; then
  for unit in system user; do
    if ! out=$(systemd-analyze verify --man=no "$prefix/lib/systemd/$unit/tarnwickd.service" 2>&1); then
      fail "systemd-analyze verify $unit unit: $out"
    elif [ -n "$out" ]; then
      fail "systemd-analyze verify $unit unit warns: $out"
    fi
  done
  # The system unit's sandbox stays what it is: a regression shows as a higher exposure.
  exposure=$(systemd-analyze security --offline=yes "$prefix/lib/systemd/system/tarnwickd.service" 2>&1 |
             sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
  echo "systemd-analyze security exposure of the system unit: ${exposure:-unknown}"
  awk -v e="${exposure:-99}" 'BEGIN { exit !(e <= 3.0) }' || fail "system unit exposure ${exposure:-unknown} > 3.0"
else
  echo "note: no systemd-analyze here; the units were not verified"
fi
# The system unit's sandbox as far as it can be had without systemd as the service manager (here
# PID 1 often is not): the unit's own ExecStart in a read-only root with only its state and runtime
# folders writable, a private /tmp and /dev, no network but loopback, no new privileges and the
# capabilities the unit drops dropped, the passcode from a root-only environment file. The daemon
# must start, serve `status` and stop on SIGTERM; the passcode must not reach its output. (The
# unit's system-call filter and address-family list need systemd itself.)
sandboxed_service() {
  local unit=$prefix/lib/systemd/system/tarnwickd.service
  if [ "$(id -u)" -ne 0 ] || ! command -v bwrap >/dev/null ||
     ! bwrap --ro-bind / / --unshare-net --dev /dev --proc /proc true 2>/dev/null; then
    echo "note: no root or no working bwrap here; the sandboxed start was not tried"
    return
  fi
  local exec caps=() cap
  exec=$(sed -n 's/^ExecStart=//p' "$unit")
  for cap in $(sed -n 's/^CapabilityBoundingSet=~//p' "$unit"); do caps+=(--cap-drop "$cap"); done
  local passcode=sandbox-passcode-4711
  (umask 077; printf 'TARNWICK_UNATTENDED_PASSCODE=%s\n' "$passcode" >"$tmp/tarnwickd.env")
  mkdir -m 700 "$tmp/state" "$tmp/run"
  # shellcheck disable=SC2086  # the unit's ExecStart, word by word, as systemd splits it
  bwrap --die-with-parent --ro-bind / / --tmpfs /tmp --ro-bind "$prefix" "$prefix" --dev /dev --proc /proc --unshare-net --unshare-ipc \
    --tmpfs /var/lib --bind "$tmp/state" /var/lib/tarnwick --tmpfs /run --bind "$tmp/run" /run/tarnwick \
    --setenv TARNWICK_UNATTENDED_PASSCODE "$(sed -n 's/^TARNWICK_UNATTENDED_PASSCODE=//p' "$tmp/tarnwickd.env")" \
    --setenv HOME /root --unsetenv XDG_RUNTIME_DIR --unsetenv XDG_DATA_HOME "${caps[@]}" \
    -- setpriv --no-new-privs -- $exec --hub-mode direct --listen-port 0 \
    >"$tmp/service.out" 2>&1 &
  local sandbox=$! served=
  # Up to 90 s on the clock since boot (a loaded machine may be slow; the wall clock may step).
  local deadline=$(( $(cut -d. -f1 /proc/uptime) + 90 ))
  while [ "$(cut -d. -f1 /proc/uptime)" -lt "$deadline" ]; do
    if "$prefix/bin/tarnwick-cli" status --json --ipc-path "$tmp/run/tarnwickd.sock" >"$tmp/status" 2>&1; then
      served=yes; break
    fi
    kill -0 "$sandbox" 2>/dev/null || break
    sleep 0.1
  done
  if [ -z "$served" ]; then
    fail "the sandboxed daemon did not serve status:"$'\n'"$(cat "$tmp/service.out" "$tmp/status")"
  fi
  grep -q '"unattended_enabled":true' "$tmp/status" 2>/dev/null ||
    grep -q 'unattended_enabled=true' "$tmp/service.out" || fail "unattended access is not on: $(cat "$tmp/status")"
  local daemon
  daemon=$(cat "/proc/$sandbox/task/$sandbox/children" 2>/dev/null)
  for pid in $daemon; do kill -TERM "$pid" 2>/dev/null; done
  deadline=$(( $(cut -d. -f1 /proc/uptime) + 60 ))
  while kill -0 "$sandbox" 2>/dev/null && [ "$(cut -d. -f1 /proc/uptime)" -lt "$deadline" ]; do
    sleep 0.1
  done
  kill -0 "$sandbox" 2>/dev/null && { fail "the sandboxed daemon did not stop within 60 s"; kill -KILL "$sandbox"; }
  wait "$sandbox"
  local status=$?
  [ "$status" -eq 0 ] || fail "the sandboxed daemon ended with $status:"$'\n'"$(cat "$tmp/service.out")"
  grep -qF "$passcode" "$tmp/service.out" "$tmp/status" && fail "the passcode reached the output"
  echo "sandboxed start of the system unit's ExecStart: served status, stopped with $status"
}
sandboxed_service
uninstall_and_check_empty "$prefix"

# /usr/local staged under a DESTDIR, as packaging does: the texts name /usr/local, and the
# staged programs run where they lie.
stage=$tmp/stage
install_into /usr/local "$stage"
check_tree "$stage/usr/local" /usr/local
# The manifest names the files under the prefix; each of them lies under the DESTDIR.
grep -v "^/usr/local/" "$tmp/manifest" && fail "manifest names files outside the prefix"
while read -r file; do
  [ -e "$stage$file" ] || fail "listed but not staged: $file"
done <"$tmp/manifest"
uninstall_and_check_empty "$stage" "$stage"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "install and uninstall: passed"
