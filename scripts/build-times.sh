#!/usr/bin/env bash
# Prints where a build's time went, from the ninja log of a build directory (default build/test):
# wall time, CPU time, compile and link seconds per target, and the slowest compiles and links.
# Most useful after a clean build (each output's last entry in the log is what is counted).
#   scripts/build-times.sh [build-dir] [rows]
set -euo pipefail
dir=${1:-build/test}
rows=${2:-15}
log="$dir/.ninja_log"
[ -f "$log" ] || { echo "build-times: no ninja log at $log" >&2; exit 1; }

awk -F'\t' -v rows="$rows" '
  /^#/ { next }
  { start[$4] = $1; end[$4] = $2 }   # the last entry of each output wins
  END {
    min = -1; max = 0; cpu = 0
    for (out in start) {
      s = start[out] / 1000; e = end[out] / 1000; d = e - s
      if (min < 0 || s < min) min = s
      if (e > max) max = e
      cpu += d
      if (out ~ /\.o$/) {
        kind = "compile"
        t = out; sub(/\.dir\/.*/, "", t); sub(/.*CMakeFiles\//, "", t)
        if (t == out) t = "(other)"
      } else if (out ~ /(\.a|\.so)$/ || out !~ /\./) {
        kind = "link"
        t = out; sub(/.*\//, "", t); sub(/^lib/, "", t); sub(/\.(a|so)$/, "", t)
      } else {
        kind = "other"; t = "(other)"
      }
      secs[t, kind] += d; targets[t] = 1
      total[kind] += d
      if (kind == "compile" || kind == "link") printf "%s\t%.1f\t%s\n", kind, d, out > "/dev/stderr"
    }
    printf "wall %.0f s, cpu %.0f s (compile %.0f s, link %.0f s, other %.0f s)\n\n",
      max - min, cpu, total["compile"], total["link"], total["other"]
    printf "%-40s %10s %8s\n", "target", "compile s", "link s"
    n = 0
    for (t in targets) line[++n] = sprintf("%-40s %10.1f %8.1f", t, secs[t, "compile"], secs[t, "link"])
    # sort by compile + link, descending (simple insertion sort: the lists are small)
    for (i = 1; i <= n; i++) key[i] = secs[substr(line[i], 1, index(line[i], " ") - 1), "compile"] \
      + secs[substr(line[i], 1, index(line[i], " ") - 1), "link"]
    for (i = 2; i <= n; i++) { l = line[i]; k = key[i]; j = i - 1
      while (j > 0 && key[j] < k) { line[j + 1] = line[j]; key[j + 1] = key[j]; j-- }
      line[j + 1] = l; key[j + 1] = k }
    for (i = 1; i <= n && i <= rows; i++) print line[i]
    if (n > rows) printf "... %d more targets\n", n - rows
  }' "$log" 2>"$dir/.build-times.tmp"
sort -t$'\t' -k2,2nr -o "$dir/.build-times.tmp" "$dir/.build-times.tmp"
for kind in compile link; do
  printf '\nslowest %ss\n' "$kind"
  grep "^$kind" "$dir/.build-times.tmp" | head -n "$rows" | awk -F'\t' '{ printf "%7.1f s  %s\n", $2, $3 }'
done
rm -f "$dir/.build-times.tmp"
