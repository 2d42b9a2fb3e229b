#!/usr/bin/env bash
# Maps the includes of src/ by folder and checks that they only run down the layers: every file
# belongs to the deepest folder of the list below that holds it, and a folder includes only from
# itself and the folders listed before it. Prints the map (each folder with the folders it
# includes and how often) and every include that runs up, with its file and line; fails when
# there is one, or when a file or an include lies in no listed folder.
#   scripts/check-includes.sh            the map and the check (CI)
#   scripts/check-includes.sh --quiet    only the upward includes and the total
set -euo pipefail
cd "$(dirname "$0")/.."

quiet=0
[[ "${1:-}" == "--quiet" ]] && quiet=1

# The layers, bottom-up. A folder that holds components of several heights is listed by its
# subfolders (platform/, commands/, sync/, jobs/). The File Provider extension is a process of its
# own: it stands below the application's state, which it never includes.
layers=$(
  cat <<'EOF'
# building blocks
core
# the lowest platform layers, the shared container's paths, the database
platform/syslog
platform/uttype
platform/objc
platform/process
platform/keychain
path
db
# the service's API, the two queues' job formats and data, the compiled-in configuration
kestro/api
kestro/connectivity
jobs/upload
jobs/mutations
config
# the platform layers above them: the desktop shell, the File Provider types, host and mount
platform/shell
platform/fileprovider
platform/fileprovider_ui
# the File Provider extension
extension
# local state and logging
authorization
state
logging
# the main application's side of the domain, the application handle
vfs
app
timers
session
bugsnag
# the sync engine, the mutation processor, the upload pipeline
sync
sync/writers
sync/lists
sync/nodes
sync/polls
sync/cycle
mutations
upload
# the frontend's commands
commands/updater
commands/interface
commands/orgs
commands/activity
commands/sync_activity
commands/mount
commands/files
commands/bugsnag
commands/lifecycle
commands/auth
commands/app_info
commands/sync
commands/dispatch
# the assembly of the application, the entry points
lib
bin/kestro-desktop
bin/KestroFileProvider
bin/KestroFileProviderUI
bin/kestro-fp
EOF
)

mapfile -t sources < <(find src -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.h.in' \) | sort)
[[ ${#sources[@]} -gt 0 ]] || { echo "check-includes: no sources under src/" >&2; exit 2; }

# Each source once (so that a file without includes is placed too), then its quoted includes
# with a folder ("<file>\t<line>\t<included path>").
{
  printf '%s\t0\t\n' "${sources[@]}"
  grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"]*/[^"]*"' "${sources[@]}" |
    sed -E 's/^([^:]*):([0-9]+):[^"]*"([^"]*)".*/\1\t\2\t\3/'
} | awk -F'\t' -v quiet="$quiet" -v layers="$layers" '
  BEGIN {
    n = split(layers, lines, "\n")
    for (i = 1; i <= n; ++i) {
      if (lines[i] ~ /^#/ || lines[i] == "") continue
      order[++count] = lines[i]
      rank[lines[i]] = count
    }
    bad = 0
  }
  # The deepest listed folder that holds `path` (a path below src/), or "".
  function folder_of(path,    candidate) {
    candidate = path
    while (sub(/\/[^\/]*$/, "", candidate)) {
      if (candidate in rank) return candidate
    }
    return ""
  }
  {
    file = $1
    sub(/^src\//, "", file)
    from = folder_of(file)
    if (from == "") {
      if (!(file in unplaced)) {
        unplaced[file] = 1
        printf "check-includes: src/%s lies in no listed folder\n", file > "/dev/stderr"
        bad = 1
      }
      next
    }
    if ($2 == 0) next
    to = folder_of($3)
    if (to == "") {
      printf "check-includes: src/%s:%s includes \"%s\", in no listed folder of src/\n", \
        file, $2, $3 > "/dev/stderr"
      bad = 1
      next
    }
    if (to == from) next
    arrows[from SUBSEP to]++
    if (rank[to] > rank[from]) {
      up[from SUBSEP to] = up[from SUBSEP to] sprintf("\n    src/%s:%s includes %s", file, $2, $3)
    }
  }
  END {
    total = 0
    upward = 0
    for (i = 1; i <= count; ++i) {
      from = order[i]
      line = ""
      for (j = 1; j <= count; ++j) {
        key = from SUBSEP order[j]
        if (!(key in arrows)) continue
        ++total
        mark = ""
        if (key in up) {
          ++upward
          mark = " UP"
        }
        line = line sprintf("%s %s (%d)%s", line == "" ? "" : ",", order[j], arrows[key], mark)
      }
      if (!quiet) printf "%-28s ->%s\n", from, line == "" ? " (none)" : line
    }
    for (i = 1; i <= count; ++i) {
      for (j = i + 1; j <= count; ++j) {
        key = order[i] SUBSEP order[j]
        if (!(key in up)) continue
        printf "check-includes: %s includes %s, a higher folder:%s\n", order[i], order[j], up[key] \
          > "/dev/stderr"
      }
    }
    printf "check-includes: %d folders, %d arrows between them, %d upward\n", count, total, upward
    if (upward > 0 || bad) exit 1
  }'
