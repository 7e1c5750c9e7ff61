#!/usr/bin/env bash
# The installation, black-box: this build tree installed the way `make install` installs its
# Release tree, into temporary folders only (a prefix of its own, then /usr/local staged under a
# DESTDIR). The installed programs run from there on their own libraries, the units and the
# desktop entry name the prefix, systemd accepts the units (when systemd-analyze is here), the
# units keep nothing their daemon's sessions would inherit and refuse a passcode file others may
# read, a remote shell of the installed system daemon works as its user (as root only), the
# command root's warning prints runs as another user (as root only), and the uninstall step leaves
# no file behind and no folder the install made.
# Usage: install_test.sh <build folder> <source folder>
set -uo pipefail
build=$1
source=$2
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tw-install-XXXXXX")
# A staged tree every user can reach (the staged /usr/local below) and the home of a person the
# warning's command runs as; $tmp itself is 0700, out of other users' reach.
public=$(mktemp -d "${TMPDIR:-/tmp}/tw-public-XXXXXX")
chmod 755 "$public"
trap 'rm -rf "$tmp" "$public"' EXIT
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
  rm -rf "$tmp/install_folders"
  cp -r "$build/install_folders" "$tmp/install_folders" 2>/dev/null &&
    [ -f "$(folder_record "${2:-}")" ] || fail "the install recorded no folders it made"
}

# The record of the folders the installs into a DESTDIR made (cmake/install_record.cmake).
folder_record() {  # destdir
  echo "$tmp/install_folders/$(printf '%s' "$1" | sha256sum | cut -c1-16).txt"
}

uninstall_and_check_empty() {  # root, [destdir], [folders under root that were there before]
  # Never anything outside the temporary folders, whatever went wrong before.
  local file
  while read -r file; do
    [[ ${2:-}$file == "$1"/* ]] || { fail "the uninstall would remove ${2:-}$file"; return; }
  done <"$tmp/manifest"
  while read -r file; do
    [[ $file == "$1"/* || $file == "$tmp"/* ]] || { fail "the uninstall would remove the folder $file"; return; }
  done <"$(folder_record "${2:-}")"
  DESTDIR=${2:-} cmake -DMANIFEST="$tmp/manifest" -P "$source/cmake/uninstall.cmake" >"$tmp/uninstall.log" 2>&1 ||
    fail "uninstall failed: $(cat "$tmp/uninstall.log")"
  # What is left is exactly the folders that were there before: no file, no folder the install made.
  local left kept
  left=$(cd "$1" && find . -mindepth 1 | sed 's|^\./||' | sort)
  kept=$(printf '%s\n' "${@:3}" | sed '/^$/d' | sort)
  [ "$left" = "$kept" ] || fail "left after uninstall:"$'\n'"$left"$'\n'"expected:"$'\n'"$kept"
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
  # Who can write it and the command that mends it in place; neither folder is made or written.
  local group
  group=$(id -gn)
  for mode in 0777 0770; do
    chmod "$mode" "$open_data"
    out=$(HOME=$app_home "$root/bin/tarnwickd" --data-dir "$open_data" --ipc-path "$tmp/run/d.sock" \
          --listen-port 0 --hub-mode direct 2>&1); status=$?
    local who="every user"
    [ "$mode" = 0770 ] && who="the members of its group $group (gid $(id -g))"
    [ "$status" -eq 78 ] && [[ $out == "Error: data folder $open_data can be written by $who (mode $mode, owner "*"); make it writable by its owner only, which keeps what is in it: chmod 700 $open_data" ]] ||
      fail "tarnwickd on a folder of mode $mode: $status $out"
    [ -z "$(ls -A "$open_data")" ] || fail "tarnwickd wrote into a folder it refused: $(ls -A "$open_data")"
    [ -e "$tmp/run" ] && fail "tarnwickd made its socket folder before it refused the data folder"
  done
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

# Root's serve-headless with nobody at the console warns that terminals and files are refused and
# prints the command that runs the same host as a normal user, without root's data folder (the
# user could not use it). Run from a copy only root can reach ($tmp is 0700, as a checkout under
# /root is), the command names a program every user can run (the one on PATH) and keeps the
# passcode variable through sudo; run as printed, as a person of the test's own (in a mount
# namespace of its own), it starts the host with that passcode, its data in the person's home.
warning_command_check() {  # installed tree every user can reach
  local reachable=$1
  if [ "$(id -u)" -ne 0 ]; then echo "note: not root; the warning's command was not run"; return; fi
  if [ ! -u /usr/bin/sudo ]; then echo "note: no setuid sudo here; the warning's command was not run"; return; fi
  if ! unshare -m true 2>/dev/null; then echo "note: no mount namespace here; the warning's command was not run"; return; fi
  local uid=62000
  while getent passwd "$uid" >/dev/null; do uid=$((uid + 1)); done
  local name=twwarn$uid home=$public/home
  mkdir -m 700 "$home" "$tmp/root-home" && chown "$uid:100" "$home"
  { cat /etc/passwd; echo "$name:x:$uid:100::$home:/bin/sh"; } >"$tmp/passwd"
  { cat /etc/shadow; echo "$name:*:19000:0:99999:7:::"; } >"$tmp/shadow"
  cp -al "$reachable" "$tmp/private"
  cat >"$tmp/warn.sh" <<'SCRIPT'
set -u
mount --bind "$W_TMP/passwd" /etc/passwd && mount --bind "$W_TMP/shadow" /etc/shadow || exit 9
# Nobody at the console, whatever this machine's logind knows.
[ -d /run/systemd ] && mount -t tmpfs tmpfs /run/systemd
until_running() {  # output file, pid: until the banner ends or the program does
  for _ in $(seq 600); do
    grep -q '^Press Ctrl-C' "$1" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
cd "$W_TMP/root-home" || exit 9
HOME=$W_TMP/root-home TW_PASS=correct-horse-42 PATH="$W_REACHABLE/bin:$PATH" \
  "$W_TMP/private/bin/tarnwick-cli" serve-headless --hub-mode direct --data-dir "$W_TMP/root-home/data" \
  --listen-port 0 --unattended-passcode-env TW_PASS >"$W_TMP/root.out" 2>&1 &
pid=$!
until_running "$W_TMP/root.out" "$pid"
kill -TERM "$pid"; wait "$pid"
command=$(sed -n 's/.*Run it as a normal user: `\(.*\)`\.$/\1/p' "$W_TMP/root.out")
printf '%s\n' "$command" >"$W_TMP/command"
[ -n "$command" ] || exit 0
cd "$W_HOME" || exit 9
export TW_PASS=correct-horse-42
( eval "exec ${command//<user>/$W_NAME}" ) >"$W_TMP/user.out" 2>&1 &
pid=$!
until_running "$W_TMP/user.out" "$pid"
kill -TERM "$pid"; wait "$pid"
echo "exit $?" >>"$W_TMP/user.out"
SCRIPT
  W_TMP=$tmp W_REACHABLE=$reachable W_HOME=$home W_NAME=$name unshare -m bash "$tmp/warn.sh" ||
    fail "the warning's namespace failed: $?"
  local command
  command=$(cat "$tmp/command" 2>/dev/null)
  [ "$command" = "sudo -u <user> --preserve-env=TW_PASS $reachable/bin/tarnwick-cli serve-headless --hub-mode direct --listen-port 0 --unattended-passcode-env TW_PASS" ] ||
    fail "root's warning suggests: $command"$'\n'"$(cat "$tmp/root.out")"
  local ran
  ran=$(cat "$tmp/user.out" 2>/dev/null)
  [[ $ran == *"Tarnwick Headless Host Running"* && $ran == *"Unattended Access : active (configured via env)"* && $ran == *"shut down cleanly"* ]] ||
    fail "the warning's command, run as printed:"$'\n'"$ran"
  [[ $ran == *"Warning: Running as root"* ]] && fail "the warning's command ran as root"
  [ "$(stat -c %u "$home/.local/share/Tarnwick" 2>/dev/null)" = "$uid" ] ||
    fail "the warning's command did not keep its data in the person's home"
  [[ $ran == *"exit 0" ]] || fail "the warning's command did not end cleanly: $ran"
  rm -rf "$home" "$tmp/private"
}

# The system service as its installed unit starts it (in a mount and network namespace of the
# test's own: /run and /var/lib are fresh, no hub is asked), and root's tarnwick-cli without
# --ipc-path: status and diagnose reach the service while it runs and root's own socket once it
# has stopped; diagnose then names the service's folder with the id it holds and shows no id as
# the host's. An ordinary user's diagnose of the service's socket says the socket is root's.
service_socket_check() {  # installed tree every user can reach, the prefix its unit names
  local reachable=$1 named=$2
  if [ "$(id -u)" -ne 0 ]; then echo "note: not root; the system service was not started"; return; fi
  if ! unshare -mn true 2>/dev/null; then echo "note: no namespaces here; the system service was not started"; return; fi
  mkdir -m 700 "$tmp/service-home"
  local exec_line
  exec_line=$(sed -n 's/^ExecStart=//p' "$reachable/lib/systemd/system/tarnwickd.service" |
              sed "s|^$named/bin/|$reachable/bin/|")
  cat >"$tmp/service.sh" <<'SCRIPT'
set -u
ip link set lo up
mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -m 0700 /run/tarnwick || exit 9
mount -t tmpfs -o mode=0755 tmpfs /var/lib && mkdir -m 0700 /var/lib/tarnwick || exit 9
cli=$S_REACHABLE/bin/tarnwick-cli
cd /
export HOME=$S_TMP/service-home
unset XDG_DATA_HOME XDG_RUNTIME_DIR
TARNWICK_UNATTENDED_PASSCODE=correct-horse-42 $S_EXEC --listen-port 0 --hub-mode direct \
  >"$S_TMP/service.out" 2>&1 &
pid=$!
for _ in $(seq 600); do [ -S /run/tarnwick/tarnwickd.sock ] && break; kill -0 $pid || break; sleep 0.1; done
"$cli" status >"$S_TMP/status-running" 2>&1; echo "exit $?" >>"$S_TMP/status-running"
"$cli" diagnose >"$S_TMP/diagnose-running" 2>&1
HOME=/nonexistent setpriv --reuid=65534 --regid=65534 --clear-groups -- \
  "$cli" diagnose --ipc-path /run/tarnwick/tarnwickd.sock >"$S_TMP/diagnose-nobody" 2>&1
kill -TERM $pid; wait $pid
"$cli" status >"$S_TMP/status-stopped" 2>&1; echo "exit $?" >>"$S_TMP/status-stopped"
"$cli" diagnose >"$S_TMP/diagnose-stopped" 2>&1
"$cli" diagnose --ipc-path /run/tarnwick/tarnwickd.sock >"$S_TMP/diagnose-service-folder" 2>&1
SCRIPT
  S_TMP=$tmp S_REACHABLE=$reachable S_EXEC=$exec_line unshare -mn bash "$tmp/service.sh" ||
    fail "the service's namespace failed: $?"
  local running id own=$tmp/service-home/.local/share/Tarnwick
  running=$(cat "$tmp/status-running")
  id=$(sed -n 's/^  Device ID    : //p' "$tmp/status-running")
  [[ $running == *"Runtime Mode : system daemon"* && $running == *"exit 0" && -n $id ]] ||
    fail "root's status with the service running:"$'\n'"$running"$'\n'"$(cat "$tmp/service.out")"
  grep -qxF "  Device ID         : $id (running_daemon)" "$tmp/diagnose-running" &&
    grep -qxF "  IPC Endpoint      : /run/tarnwick/tarnwickd.sock (reachable=true)" "$tmp/diagnose-running" ||
    fail "root's diagnose with the service running:"$'\n'"$(cat "$tmp/diagnose-running")"
  grep -qxF "  Device ID         : - (daemon_of_another_user)" "$tmp/diagnose-nobody" &&
    grep -qF "  IPC Refused       : cannot use the control socket at '/run/tarnwick/tarnwickd.sock': its folder /run/tarnwick belongs to another user, root (uid 0); run the command as root (sudo)" "$tmp/diagnose-nobody" ||
    fail "an ordinary user's diagnose of the service:"$'\n'"$(cat "$tmp/diagnose-nobody")"
  grep -qxF "Error: unable to reach tarnwickd at '$own/tarnwickd.sock' (is tarnwickd running?)" "$tmp/status-stopped" ||
    fail "root's status with the service stopped:"$'\n'"$(cat "$tmp/status-stopped")"
  grep -qxF "  Device ID         : - (no_stored_identity_daemon_offline)" "$tmp/diagnose-stopped" &&
    grep -qxF "  Data Folder       : $own (no identity stored yet)" "$tmp/diagnose-stopped" ||
    fail "root's diagnose with the service stopped:"$'\n'"$(cat "$tmp/diagnose-stopped")"
  grep -qxF "  Device ID         : - (stored_identity_not_served)" "$tmp/diagnose-service-folder" &&
    grep -qxF "  Data Folder       : /var/lib/tarnwick (holds device id $id, which no host answers to: no program serves this folder)" "$tmp/diagnose-service-folder" ||
    fail "diagnose of the stopped service's folder:"$'\n'"$(cat "$tmp/diagnose-service-folder")"
  echo "system service: status and diagnose as root and as nobody checked (device id $id)"
}

# A prefix of its own: the units' ExecStart names a program that really is there, so systemd's
# own check can look at it. Two of its folders are there before, empty: the uninstall keeps them.
prefix=$tmp/prefix
mkdir -p "$prefix/lib/systemd/system" "$prefix/share"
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

uninstall_and_check_empty "$prefix" "" lib lib/systemd lib/systemd/system share

# /usr/local staged under a DESTDIR into an empty folder, as packaging does: the texts name
# /usr/local, and the staged programs run where they lie.
stage=$public/stage
mkdir -m 755 "$stage"
install_into /usr/local "$stage"
check_tree "$stage/usr/local" /usr/local
# The manifest names the files under the prefix; each of them lies under the DESTDIR.
grep -v "^/usr/local/" "$tmp/manifest" && fail "manifest names files outside the prefix"
while read -r file; do
  [ -e "$stage$file" ] || fail "listed but not staged: $file"
done <"$tmp/manifest"
warning_command_check "$stage/usr/local"
service_socket_check "$stage/usr/local" /usr/local
uninstall_and_check_empty "$stage" "$stage"

# Two DESTDIRs installed in turn, A, B, then A again: each keeps its own record of the folders it
# made. The uninstall of A removes A's files and exactly the folders A's installs made (not its
# folder that was there before), and leaves B whole; B's own uninstall then empties B.
dest_a=$tmp/dest-a dest_b=$tmp/dest-b
mkdir -p "$dest_a/usr/local/share" "$dest_b"
install_into /usr/local "$dest_a"
install_into /usr/local "$dest_b"
install_into /usr/local "$dest_a"
uninstall_and_check_empty "$dest_a" "$dest_a" usr usr/local usr/local/share
while read -r file; do
  [ -e "$dest_b$file" ] || fail "the uninstall of another DESTDIR removed $dest_b$file"
done <"$tmp/manifest"
uninstall_and_check_empty "$dest_b" "$dest_b"

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "install and uninstall: passed"
