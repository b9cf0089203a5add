#!/bin/bash
# The somatic SV call beside delly on the simulated tumour/normal pairs of
# scripts/simulate-sv (2 Mb and 20 Mb; 30x each, about 40 events per Mb),
# at -t 1 and -t 8.
#   bench/run_sv.sh [build-dir]
# Ours is the whole call: TNsv collects the evidence, then the call (the
# hidden _SvCall, as the somatic caller will run it) pairs, counts read
# pairs and writes the VCF; delly is `delly call` then `delly filter -f
# somatic` (delly has no threads option of its own here: OMP_NUM_THREADS
# follows -t).  One table of medians: wall seconds, CPU seconds (user +
# system), peak resident MB, somatic F1 of scripts/sv-score.py (PASS
# records, ends within 50 bases), then the time of each stage of ours; then
# the goals at -t 8: wall at most half delly's, peak memory at most
# delly's.  VQ_SV_BENCH_SIZES overrides the sizes (Mb, blank-separated);
# VQ_BENCH_REPS the repetitions (default 3).  Run it on an idle machine with
# at least 8 cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
source "$root/bench/lib.sh"
bench_build_driver
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
reps=${VQ_BENCH_REPS:-3}
printf 'T\ttumor\nN\tcontrol\n' >"$work/samples.tsv"

# STAGE-LINE-PREFIX ERRFILE: the elapsed seconds of a stage's last progress line.
stage_time() { grep "^$1: progress" "$2" | tail -1 | sed 's/.*elapsed \([0-9.]*\)s.*/\1/'; }

printf '%-18s %8s %8s %8s %6s   %s\n' run wall_s cpu_s peak_mb f1 "stages (s)"
for mb in ${VQ_SV_BENCH_SIZES:-2 20}; do
  set_dir=$("$root/scripts/simulate-sv" $((mb * 1000000)) 2>/dev/null | tail -1)
  declare -A wall=() mem=()
  for t in 1 8; do
    ow=() oc=() om=() dw=() dc=() dm=() s1=() s2=() s3=()
    for _ in $(seq "$reps"); do
      timed_run "$work" "$driver" -r "$set_dir/ref.fa" -t $t -i "$set_dir/tumor.bam" -i "$set_dir/normal.bam" \
        --algo TNsv --tumor_sample T --normal_sample N --data_tmp_output "$work/ev.data.vcf.gz" \
        --mate_tmp_output "$work/ev.mat.vcf.gz" "$work/ev"
      w1=$RUN_WALL c1=$RUN_CPU m1=$RUN_MEM
      timed_run "$work" "$driver" -r "$set_dir/ref.fa" -t $t -i "$set_dir/tumor.bam" -i "$set_dir/normal.bam" \
        --passthru --algo _SvCall --data "$work/ev.data.vcf.gz" --mate "$work/ev.mat.vcf.gz" --tumor_sample T \
        --normal_sample N --min_sv_size 100 --read_support 1 "$work/o$t.vcf.gz"
      "$driver" -r "$set_dir/ref.fa" -t $t -i "$set_dir/tumor.bam" -i "$set_dir/normal.bam" --passthru \
        --algo _SvCall --data "$work/ev.data.vcf.gz" --mate "$work/ev.mat.vcf.gz" --tumor_sample T \
        --normal_sample N --min_sv_size 100 --read_support 1 "$work/stages.vcf.gz" 2>"$work/stages.txt"
      ow+=("$(echo "$w1 + $RUN_WALL" | bc -l)") oc+=("$(echo "$c1 + $RUN_CPU" | bc -l)")
      om+=("$(echo "if ($m1 > $RUN_MEM) $m1 else $RUN_MEM" | bc -l)")
      s1+=("$w1") s2+=("$(stage_time 'TNsv 2nd stage' "$work/stages.txt")") s3+=("$(stage_time 'TNsv 3rd stage' "$work/stages.txt")")
      export OMP_NUM_THREADS=$t
      timed_run "$work" delly call -g "$set_dir/ref.fa" -o "$work/d.bcf" "$set_dir/tumor.bam" "$set_dir/normal.bam"
      w1=$RUN_WALL c1=$RUN_CPU m1=$RUN_MEM
      timed_run "$work" delly filter -f somatic -s "$work/samples.tsv" -o "$work/ds.bcf" "$work/d.bcf"
      dw+=("$(echo "$w1 + $RUN_WALL" | bc -l)") dc+=("$(echo "$c1 + $RUN_CPU" | bc -l)")
      dm+=("$(echo "if ($m1 > $RUN_MEM) $m1 else $RUN_MEM" | bc -l)")
      unset OMP_NUM_THREADS
    done
    bcftools view -Oz -o "$work/d$t.vcf.gz" "$work/ds.bcf"
    wall[o$t]=$(median "${ow[@]}") mem[o$t]=$(median "${om[@]}")
    wall[d$t]=$(median "${dw[@]}") mem[d$t]=$(median "${dm[@]}")
    f1() { "$root/scripts/sv-score.py" "$set_dir" "$1" --somatic | tail -1 | awk '{print $6}'; }
    printf '%-18s %8.1f %8.1f %8.0f %6s   TNsv %s, 2nd %s, 3rd %s\n' "ours ${mb}Mb -t $t" "${wall[o$t]}" \
      "$(median "${oc[@]}")" "${mem[o$t]}" "$(f1 "$work/o$t.vcf.gz")" "$(median "${s1[@]}")" \
      "$(median "${s2[@]:-0}")" "$(median "${s3[@]:-0}")"
    printf '%-18s %8.1f %8.1f %8.0f %6s\n' "delly ${mb}Mb -t $t" "${wall[d$t]}" "$(median "${dc[@]}")" \
      "${mem[d$t]}" "$(f1 "$work/d$t.vcf.gz")"
  done
  verdict() { [ "$(echo "$1 <= $2" | bc -l)" = 1 ] && echo met || echo "NOT met"; }
  echo "goal ${mb}Mb at -t 8: wall ${wall[o8]} s vs half delly's $(echo "${wall[d8]} / 2" | bc -l | cut -c1-6) s:" \
    "$(verdict "${wall[o8]}" "$(echo "${wall[d8]} / 2" | bc -l)"); peak ${mem[o8]} MB vs ${mem[d8]} MB:" \
    "$(verdict "${mem[o8]}" "${mem[d8]}")"
done
