#!/usr/bin/env bash
# Detection throughput: the flow element with detection (bench_detect)
# against the reference classifier (ndpiReader -i) on the same capture of
# FLOWS flows, made by tools/pcapgen from the captures of tests/data/pcap.
# Runs alternate (RUNS, 3 by default); the best of each side counts. Prints
# packets per second of each, our ns per packet, the ratio, and the share of
# flows that both classify on which they name the same application; ends
# with one "target:" line per target (exit 1 on a miss).
#
#   bench/detect_bench.sh [BUILD_DIR] [FLOWS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}
flows=${2:-100000}
runs=${RUNS:-3}
pcapgen=$build/tools/pcapgen/pcapgen
bench=$build/bench/bench_detect
for f in "$pcapgen" "$bench"; do
  [ -x "$f" ] || { echo "detect_bench: $f not built"; exit 1; }
done
command -v ndpiReader >/dev/null || { echo "detect_bench: ndpiReader missing (scripts/install-deps.sh)"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pcap=$work/flows.pcap
"$pcapgen" multiply "$pcap" "$flows" tests/data/pcap/{dns,http,tls,rtp}.pcap

# "nDPI throughput: 174.33 K pps / ..." and "... pps=574.705k" as packets per second.
reference_pps() {
  ndpiReader -i "$pcap" 2>&1 | awk '/nDPI throughput:/ {
    v = $3; u = $4; if (u == "K") v *= 1e3; else if (u == "M") v *= 1e6; printf "%.0f\n", v }'
}
counter() {
  awk -v name="$2" '{ for (i = 1; i <= NF; ++i) if (index($i, name "=") == 1) {
    v = substr($i, length(name) + 2); m = 1
    if (v ~ /k$/) m = 1e3; else if (v ~ /M$/) m = 1e6; else if (v ~ /G$/) m = 1e9
    sub(/[kMG]$/, "", v); printf "%.2f\n", v * m } }' <<<"$1"
}

best_ours=0 best_ns=0 best_ref=0
for ((r = 1; r <= runs; ++r)); do
  ref=$(reference_pps)
  out=$(BENCH_DETECT_PCAP=$pcap BENCH_DETECT_FLOWS=$work/ours.txt "$bench" --benchmark_color=false \
    2>"$work/bench.err") || { cat "$work/bench.err"; exit 1; }
  ours=$(counter "$out" pps)
  ns=$(counter "$out" ns_per_packet)
  [ -n "$ref" ] && [ -n "$ours" ] || { echo "detect_bench: no figure read"; echo "$out"; cat "$work/bench.err"; exit 1; }
  printf 'run %d: ours %.0f pps (%.0f ns/packet), ndpiReader %.0f pps\n' "$r" "$ours" "$ns" "$ref"
  if awk -v a="$ours" -v b="$best_ours" 'BEGIN { exit !(a > b) }'; then best_ours=$ours best_ns=$ns; fi
  if awk -v a="$ref" -v b="$best_ref" 'BEGIN { exit !(a > b) }'; then best_ref=$ref; fi
done

# The reference's flows, once more with its flow table written out.
ndpiReader -q -i "$pcap" -C "$work/reference.csv" >/dev/null 2>&1
agreement=$(awk -F'[ ,]' '
  function key(proto, a, b) { return proto " " (a < b ? a " " b : b " " a) }
  FNR == NR {  # ours: PROTO A:PORT B:PORT APP_ID
    if ($4 != 0 && $4 != 500 && $4 != 501 && $4 != 502) ours[key($1, $2, $3)] = $4
    next }
  FNR == 1 { next }  # the reference: its CSV header
  {
    proto = $2 == 6 ? "tcp" : ($2 == 17 ? "udp" : "other")
    n = split($10, ids, "."); id = ids[n]
    if (id == 0) next
    k = key(proto, $6 ":" $7, $8 ":" $9)
    if (!(k in ours)) next
    ++both; if (ours[k] == id) ++same
  }
  END { printf "%d %d\n", both, same }' "$work/ours.txt" "$work/reference.csv")
read -r both same <<<"$agreement"

ratio=$(awk -v a="$best_ours" -v b="$best_ref" 'BEGIN { printf "%.2f", a / b }')
share=$(awk -v s="$same" -v b="$both" 'BEGIN { printf "%.2f", (b > 0 ? 100 * s / b : 0) }')
printf 'flows %d, packets %s: ours %.0f pps (%.0f ns/packet), ndpiReader %.0f pps, ratio %sx\n' \
  "$flows" "$(counter "$out" packets | cut -d. -f1)" "$best_ours" "$best_ns" "$best_ref" "$ratio"
echo "application ids agree on $same of $both flows both classify ($share %)"
status=0
verdict() { if awk "BEGIN { exit !($1) }"; then echo met; else echo missed; status=1; fi; }
echo "target: detection throughput at least 0.7x ndpiReader's: ${ratio}x $(verdict "$ratio >= 0.7")"
echo "target: application id agreement at least 99 %: $share % $(verdict "$both > 0 && $share >= 99")"
exit "$status"
