#!/usr/bin/env bash
# The installation, black-box: this build tree installed the way `make install` installs its
# Release tree, into temporary folders only (a prefix of its own, then /usr/local staged under a
# DESTDIR). The installed programs run from there on their own libraries, the units and the
# desktop entry name the prefix, systemd accepts the units (when systemd-analyze is here), the
# units keep nothing their daemon's sessions would inherit and refuse a passcode file others may
# read, a remote shell of the installed system daemon works as its user (as root only), and the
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
  # The application answers --help and --version without starting: no display needed, nothing
  # written to its home.
  local app_home=$tmp/app-home
  rm -rf "$app_home"; mkdir "$app_home"
  version=$(env -u DISPLAY -u WAYLAND_DISPLAY HOME="$app_home" XDG_CONFIG_HOME= XDG_DATA_HOME= \
            "$root/bin/tarnwick-app" --version 2>&1) || fail "tarnwick-app --version: $version"
  [[ $version == "tarnwick-app "[0-9]* ]] || fail "tarnwick-app --version printed: $version"
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$app_home" XDG_CONFIG_HOME= XDG_DATA_HOME= \
    "$root/bin/tarnwick-app" --help >"$tmp/help" 2>&1 || fail "tarnwick-app --help: $(cat "$tmp/help")"
  grep -q -- "--minimized" "$tmp/help" || fail "tarnwick-app --help: $(cat "$tmp/help")"
  # An option it does not know is refused the same way, before any window or file: status 2.
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$app_home" XDG_CONFIG_HOME= XDG_DATA_HOME= \
    XDG_CACHE_HOME= "$root/bin/tarnwick-app" --bogus >"$tmp/bogus.out" 2>"$tmp/bogus.err"
  local bogus_status=$?
  [ "$bogus_status" -eq 2 ] || fail "tarnwick-app --bogus exited $bogus_status: $(cat "$tmp/bogus.err")"
  [ "$(head -n 1 "$tmp/bogus.err")" = "error: unexpected argument '--bogus' found" ] ||
    fail "tarnwick-app --bogus said: $(cat "$tmp/bogus.err")"
  [ -s "$tmp/bogus.out" ] && fail "tarnwick-app --bogus printed: $(cat "$tmp/bogus.out")"
  [ -z "$(ls -A "$app_home")" ] || fail "tarnwick-app --help or --bogus wrote into its home: $(find "$app_home")"
  "$root/bin/tarnwickd" --help >"$tmp/help" 2>&1 || fail "tarnwickd --help: $(cat "$tmp/help")"
  grep -q -- "--unattended-passcode-env" "$tmp/help" || fail "tarnwickd --help: $(cat "$tmp/help")"
  # Refused before anything starts, with the statuses the units do not restart on: options that
  # cannot go together (2), a data folder others can write to (78). Nothing is made.
  local open_data=$tmp/open-data out status
  rm -rf "$open_data" "$tmp/run"; mkdir "$open_data"; chmod 0777 "$open_data"
  out=$(HOME=$app_home "$root/bin/tarnwickd" --tunnel-scope lan --data-dir "$open_data" 2>&1); status=$?
  [ "$status" -eq 2 ] && [ "$out" = "Error: --tunnel-scope lan requires explicit --allow-lan-bastion confirmation" ] ||
    fail "tarnwickd --tunnel-scope lan: $status $out"
  out=$(HOME=$app_home "$root/bin/tarnwickd" --data-dir "$open_data" --ipc-path "$tmp/run/d.sock" \
        --listen-port 0 --hub-mode direct 2>&1); status=$?
  [ "$status" -eq 78 ] && [[ $out == "Error: data folder $open_data can be written by other users (mode 0777, "* ]] ||
    fail "tarnwickd on a folder anyone can write to: $status $out"
  [ -z "$(ls -A "$open_data")" ] || fail "tarnwickd wrote into a folder it refused: $(ls -A "$open_data")"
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
  # The system unit keeps no sandbox (its sessions would inherit it): report the rating it gets.
  systemd-analyze security --offline=yes "$prefix/lib/systemd/system/tarnwickd.service" 2>&1 |
    sed -n 's/.*\(Overall exposure level for .*\)/systemd-analyze security: \1/p'
else
  echo "note: no systemd-analyze here; the units were not verified"
fi
# Both units keep only directives that reach neither the daemon's remote shells nor its file
# service: whatever else the [Service] section sets, every shell would inherit. A directive that
# is not on this list fails here, so whoever adds one says why it binds no session.
for unit in system user; do
  file=$prefix/lib/systemd/$unit/tarnwickd.service
  extra=$(sed -n '/^\[Service\]/,/^\[/p' "$file" | grep -E '^[A-Za-z]+=' | cut -d= -f1 | sort -u |
          grep -vxE 'Type|EnvironmentFile|ExecStartPre|ExecStart|StateDirectory|StateDirectoryMode|RuntimeDirectory|RuntimeDirectoryMode|Restart|RestartSec|RestartPreventExitStatus|TimeoutStopSec')
  [ -z "$extra" ] || fail "$unit unit sets directives its sessions would inherit: $extra"
  grep -qx 'RestartPreventExitStatus=2 78' "$file" || fail "$unit unit restarts on a configuration error"
  grep -qx 'StartLimitBurst=5' "$file" || fail "$unit unit has no start limit"
done
grep -q -- '--data-dir %S/tarnwick' "$prefix/lib/systemd/user/tarnwickd.service" ||
  fail "the user unit shares the application's data folder"

# The passcode file check each unit runs before the daemon, as systemd would run it: a file others
# may read (or that is another user's, or a link) is refused with 78 and a line naming it; a
# private file or none passes.
env_check() {  # unit, passcode file to check
  local line
  line=$(sed -n 's/^ExecStartPre=//p' "$prefix/lib/systemd/$1/tarnwickd.service" |
         sed -e 's/\$\$/$/g' -e "s|%E/tarnwick/tarnwickd.env|$2|g" -e "s|/etc/tarnwick/tarnwickd.env|$2|g")
  eval "$line"
}
for unit in system user; do
  envfile=$tmp/$unit.env
  printf 'TARNWICK_UNATTENDED_PASSCODE=correct-horse-42\n' >"$envfile"
  for mode in 644 640 604; do
    chmod "$mode" "$envfile"
    out=$(env_check "$unit" "$envfile" 2>&1); status=$?
    [ "$status" -eq 78 ] || fail "$unit unit: a passcode file of mode $mode passed ($status)"
    [[ $out == "$envfile must belong to "*"(chmod 600 $envfile)" ]] || fail "$unit unit: $out"
  done
  chmod 600 "$envfile"
  out=$(env_check "$unit" "$envfile" 2>&1) || fail "$unit unit refused a private passcode file: $out"
  # A link, even to a private file: no chmod of a link mends it, so the line says what does.
  ln -sfn "$envfile" "$tmp/$unit-link.env"
  out=$(env_check "$unit" "$tmp/$unit-link.env" 2>&1); status=$?
  [ "$status" -eq 78 ] || fail "$unit unit: a passcode file that is a link passed ($status)"
  [[ $out == "$tmp/$unit-link.env must be a regular file, not a symbolic link"*"mode 600)" ]] ||
    fail "$unit unit: $out"
  out=$(env_check "$unit" "$tmp/none.env" 2>&1) || fail "$unit unit refused a missing file: $out"
  if [ "$(id -u)" -eq 0 ]; then
    chown 65534 "$envfile"
    out=$(env_check "$unit" "$envfile" 2>&1); status=$?
    [ "$status" -eq 78 ] || fail "$unit unit: another user's passcode file passed ($status)"
    chown 0 "$envfile"
  fi
  [ "$(cat "$envfile")" = "TARNWICK_UNATTENDED_PASSCODE=correct-horse-42" ] || fail "the check changed the file"
done

# The daemon of the system unit, its remote shell and sudo (daemon/service_sessions_test.cpp, run
# on this installed tree).
sessions_test=
for candidate in "$build/daemon/daemon_service_sessions_test" "$build/daemon/daemon_tests"; do
  [ -x "$candidate" ] && { sessions_test=$candidate; break; }
done
if [ -z "$sessions_test" ]; then
  fail "no daemon test program in $build/daemon"
else
  TW_INSTALLED_PREFIX=$prefix "$sessions_test" --gtest_filter='InstalledServiceTerminal.*' \
    >"$tmp/sessions.log" 2>&1 || fail "the installed daemon's terminal:"$'\n'"$(cat "$tmp/sessions.log")"
  grep -E '^\[  (SKIPPED|PASSED|FAILED) |^\[       OK ' "$tmp/sessions.log"
  grep -A3 'SKIPPED \]' "$tmp/sessions.log" | grep -v '^\[' | head -3
fi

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
