#!/usr/bin/env bash
# The demo's handler of kestro: links in the user's own desktop, for the time the demo runs.
#
#   scripts/demo-link-handler.sh install <state folder> <program> [NAME=value...]
#   scripts/demo-link-handler.sh restore <state folder>
#
# A browser started by the user's session (and the desktop portal it asks) looks for the
# handler in the user's own applications folder, not in the demo's HOME. `install` writes the
# entry "kestro-desktop-url-handler.desktop" there (in "${XDG_DATA_HOME:-$HOME/.local/share}/
# applications"), with an Exec line that starts <program> with the demo's variables (so that the
# link reaches the running demo, whose second launch hands it over), makes it the default for
# "x-scheme-handler/kestro" in the user's mimeapps.list, and one of its handlers there, and
# refreshes the folder's cache. (The demo's program, on the user's session bus, records the
# entry as the desktop portal's choice itself, as the user's own program does.) While
# the demo runs, kestro: links of the user's desktop go to the demo: the entry of the same name
# that the user's own program wrote is kept in the state folder and put back by `restore`,
# which also puts back the mimeapps.list it changed (unless the user changed it meanwhile).
# An `install` after a demo that ended without `restore` (killed) restores first.
set -euo pipefail

entry_name=kestro-desktop-url-handler.desktop
applications="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mimeapps="${XDG_CONFIG_HOME:-$HOME/.config}/mimeapps.list"

# One argument of an Exec line: as it is when it holds none of the reserved characters, else in
# double quotes with '"', '`', '$' and '\' escaped; then a backslash written twice (the escape
# of every string value) and '%' written twice.
exec_argument() {
  local text=$1
  if [[ -z "$text" || "$text" == *[[:space:]\"\'\\\>\<~\|\&\;\$\*\?\#\(\)\`]* ]]; then
    text=${text//\\/\\\\}
    text=${text//\"/\\\"}
    text=${text//\`/\\\`}
    text=${text//\$/\\\$}
    text="\"$text\""
  fi
  text=${text//\\/\\\\}
  text=${text//%/%%}
  printf '%s' "$text"
}

refresh_cache() {
  if command -v update-desktop-database >/dev/null; then
    update-desktop-database "$applications" 2>/dev/null || true
  fi
}

# The mimeapps.list text on standard input with the entry first for x-scheme-handler/kestro in
# the group named by $1 (the entries listed after it stay, without a repeat of it), right after
# the header of the first group of that name (made at the end when there is none); every other
# line stays.
with_first_in_group() {
  awk -v key="x-scheme-handler/kestro" -v id="$entry_name" -v wanted="$1" '
    { line[NR] = $0 }
    /^\[.*\]$/ { group = $0 }
    group == wanted && !header { header = NR }
    group == wanted && header && !old && index($0, key "=") == 1 { old = NR }
    /^\[.*\]$/ && header && header != NR { group = "" }
    END {
      others = ""
      if (old) {
        n = split(substr(line[old], length(key) + 2), parts, ";")
        for (i = 1; i <= n; i++) if (parts[i] != "" && parts[i] != id) others = others parts[i] ";"
      }
      for (i = 1; i <= NR; i++) {
        if (i == old) continue
        print line[i]
        if (i == header) print key "=" id ";" others
      }
      if (!header) { if (NR > 0) print ""; print wanted; print key "=" id ";" }
    }'
}

# The entry as the default and among the type's handlers: the desktop's readers (the portal's
# among them) list a handler only from a folder's cache or from the added associations.
with_default() {
  with_first_in_group "[Added Associations]" | with_first_in_group "[Default Applications]"
}

restore() {
  local state=$1
  [[ -e "$state/installed" ]] || return 0
  if [[ -e "$state/user-entry" || -L "$state/user-entry" ]]; then
    mv -f "$state/user-entry" "$applications/$entry_name"
  else
    rm -f "$applications/$entry_name"
  fi
  # The defaults go back only as the demo left them: a change the user made meanwhile stays.
  if [[ -f "$state/mimeapps.written" ]] && cmp -s "$state/mimeapps.written" "$mimeapps"; then
    if [[ -f "$state/user-mimeapps" ]]; then
      cat "$state/user-mimeapps" >"$mimeapps"
    else
      rm -f "$mimeapps"
    fi
  fi
  rm -f "$state/user-mimeapps" "$state/mimeapps.written" "$state/installed"
  refresh_cache
}

install() {
  local state=$1 program=$2
  shift 2
  mkdir -p "$state"
  restore "$state"
  mkdir -p "$applications" "$(dirname "$mimeapps")"
  if [[ -e "$applications/$entry_name" || -L "$applications/$entry_name" ]]; then
    cp -P --preserve=all "$applications/$entry_name" "$state/user-entry"
  fi
  if [[ -f "$mimeapps" ]]; then cp -p "$mimeapps" "$state/user-mimeapps"; fi
  touch "$state/installed"

  local exec="env" assignment
  for assignment in "$@"; do exec+=" $(exec_argument "$assignment")"; done
  exec+=" $(exec_argument "$program") %u"
  local temp="$applications/.$entry_name.demo"
  printf '[Desktop Entry]\nType=Application\nName=Kestro (demo)\nExec=%s\n%s\n%s\n%s\n' "$exec" \
    'MimeType=x-scheme-handler/kestro;' 'NoDisplay=true' 'Terminal=false' >"$temp"
  mv -f "$temp" "$applications/$entry_name"

  { [[ -f "$mimeapps" ]] && cat "$mimeapps"; true; } | with_default >"$state/mimeapps.written"
  # Written over in place: its mode stays, and a dotfile manager's link stays a link.
  cat "$state/mimeapps.written" >"$mimeapps"
  refresh_cache
}

case "${1:-}" in
  install)
    [[ $# -ge 3 ]] || { echo "usage: $0 install <state folder> <program> [NAME=value...]" >&2; exit 2; }
    shift
    install "$@"
    ;;
  restore)
    [[ $# -eq 2 ]] || { echo "usage: $0 restore <state folder>" >&2; exit 2; }
    restore "$2"
    ;;
  *)
    echo "usage: $0 install <state folder> <program> [NAME=value...] | restore <state folder>" >&2
    exit 2
    ;;
esac
