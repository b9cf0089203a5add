#!/bin/bash
# Long-read structural variants: RivaVaveZU beside sniffles on 30x HiFi-like
# reads over a 20 Mb random genome with 300 planted structural variants
# (scripts/simulate-long-reads --synthetic 20000000 300, kept in
# $VQ_LONGREADS_CACHE), at -t 1 and -t 8 each.
#   bench/run_longsv.sh [build-dir]
# (VQ_BENCH_DRIVER=path runs that driver binary instead of building one, to
# set an earlier build beside the current.)
# One table of medians: wall seconds, CPU seconds (user + system), peak
# resident MB of the largest single process (what /usr/bin/time reports),
# peak PSS MB summed over the whole process tree (sniffles -t N forks N
# workers, each a process of its own; bench/tree_mem.py), then ours over
# sniffles; and truvari's F1 (--pctseq 0 --sizemin 50 --dup-to-ins,
# multi-allelic calls split) of each run; then the goal: at -t 8 wall and
# peak memory (the tree's) at most sniffles'.  Set VQ_LONGSV_BENCH_MB and VQ_LONGSV_BENCH_SVS for a smaller
# genome (the figures scale with it).  Run it on an idle machine with at
# least 8 cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
source "$root/bench/lib.sh"
if [ -n "${VQ_BENCH_DRIVER:-}" ]; then driver=$VQ_BENCH_DRIVER; else bench_build_driver; fi
mb=${VQ_LONGSV_BENCH_MB:-20}
svs=${VQ_LONGSV_BENCH_SVS:-300}
set_dir=$("$root/scripts/simulate-long-reads" --synthetic $((mb * 1000000)) "$svs" | tail -1)
truvari=$(dirname "$("$root/scripts/setup-truvari")")/truvari
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

f1() {  # CALLS.vcf.gz -> F1
  bcftools norm --no-version -m- -Oz -o "$work/split.vcf.gz" "$1" 2>/dev/null
  tabix -f "$work/split.vcf.gz"
  rm -rf "$work/tb"
  "$truvari" bench -b "$set_dir/truth.sv.vcf.gz" -c "$work/split.vcf.gz" -f "$set_dir/ref.fa" --pctseq 0 \
    --sizemin 50 --dup-to-ins -o "$work/tb" >/dev/null 2>&1
  /usr/bin/python3 -c "import json; print('%.3f' % (json.load(open('$work/tb/summary.json'))['f1'] or 0))"
}

# Each run $VQ_BENCH_REPS times (default 3), ours and sniffles in turn so
# that the load of a shared machine falls on both alike; medians printed.
reps=${VQ_BENCH_REPS:-3}
printf '%-22s %8s %8s %8s %8s %6s\n' run wall_s cpu_s maxrss_mb tree_mb f1
declare -A wall mem pss
for t in 1 8; do
  declare -a ow=() oc=() om=() op=() sw=() sc=() sm=() sp=()
  for _ in $(seq "$reps"); do
    tree_timed_run "$work" "$driver" -r "$set_dir/ref.fa" -i "$set_dir/hifi30.bam" -t $t --algo RivaVaveZU "$work/o$t.vcf.gz"
    ow+=("$RUN_WALL") oc+=("$RUN_CPU") om+=("$RUN_MEM") op+=("$RUN_PSS")
    rm -f "$work/s$t.vcf"  # sniffles refuses to overwrite
    tree_timed_run "$work" sniffles --input "$set_dir/hifi30.bam" --vcf "$work/s$t.vcf" --reference "$set_dir/ref.fa" -t $t
    sw+=("$RUN_WALL") sc+=("$RUN_CPU") sm+=("$RUN_MEM") sp+=("$RUN_PSS")
  done
  wall[o$t]=$(median "${ow[@]}") mem[o$t]=$(median "${om[@]}") pss[o$t]=$(median "${op[@]}")
  wall[s$t]=$(median "${sw[@]}") mem[s$t]=$(median "${sm[@]}") pss[s$t]=$(median "${sp[@]}")
  bgzip -f "$work/s$t.vcf"
  printf '%-22s %8.2f %8.2f %8.0f %8.0f %6s\n' "RivaVaveZU -t $t" "${wall[o$t]}" "$(median "${oc[@]}")" "${mem[o$t]}" "${pss[o$t]}" \
    "$(f1 "$work/o$t.vcf.gz")"
  printf '%-22s %8.2f %8.2f %8.0f %8.0f %6s\n' "sniffles -t $t" "${wall[s$t]}" "$(median "${sc[@]}")" "${mem[s$t]}" "${pss[s$t]}" \
    "$(f1 "$work/s$t.vcf.gz")"
  printf '%-22s %8.2f %8s %8.2f %8.2f\n' "ratio ours/sniffles" "$(echo "${wall[o$t]} / ${wall[s$t]}" | bc -l)" "" \
    "$(echo "${mem[o$t]} / ${mem[s$t]}" | bc -l)" "$(echo "${pss[o$t]} / ${pss[s$t]}" | bc -l)"
done
verdict() { [ "$(echo "$1 <= $2" | bc -l)" = 1 ] && echo met || echo "NOT met"; }
echo "goal at -t 8: wall ${wall[o8]} s vs sniffles ${wall[s8]} s: $(verdict "${wall[o8]}" "${wall[s8]}");" \
  "peak (process tree) ${pss[o8]} MB vs ${pss[s8]} MB: $(verdict "${pss[o8]}" "${pss[s8]}")"
