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
# records, ends within 50 bases, a BND record and its mate one call, as in
# the set's test), then the time of each stage of ours; then
# the goals at -t 8: wall at most half delly's, peak memory at most
# delly's.  VQ_SV_BENCH_SIZES overrides the sizes (Mb, blank-separated;
# empty skips the table); VQ_BENCH_REPS the repetitions (default 3).
# Then the second stage alone on 10^4 and 10^5 breakpoint items
# (VQ_SV_STAGE2_SIZES; empty skips it): half as many deletion junctions
# planted at even spacing on the 20 Mb genome, an 'R' and an 'L' item each,
# called without read pairs (--pairend_mode 0); the stage's seconds (its last
# progress line) at -t 1 and -t 8, their ratio (goal 5 at 10^5) and the
# junctions found; -t 1 and -t 8 run in turn, medians of the repetitions,
# with busy cores (CPU over wall) beside.  Last bench/run_svsolver.sh
# (VQ_SV_BENCH_SVSOLVER=0 skips it).  Run it on an idle machine with at
# least 8 cores.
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

sizes=${VQ_SV_BENCH_SIZES-2 20}
[ -z "$sizes" ] || printf '%-18s %8s %8s %8s %6s   %s\n' run wall_s cpu_s peak_mb f1 "stages (s)"
for mb in $sizes; do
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
    f1() { "$root/scripts/sv-score.py" "$set_dir" "$1" --somatic --junctions | tail -1 | awk '{print $6}'; }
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

plant_items() {  # N OUT.vcf.gz: N items of the TNsv data file
  /usr/bin/python3 - "$set_dir/ref.fa" "$1" "${2%.gz}" <<'PY'
import random, sys
import pysam
ref = pysam.FastaFile(sys.argv[1]); n = int(sys.argv[2]) // 2
rng = random.Random(23)
contigs = [(c, ref.get_reference_length(c)) for c in ref.references]
stride = max(300, sum(length - 2000 for _, length in contigs) // n)
with open(sys.argv[3], "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for c, length in contigs:
        f.write("##contig=<ID=%s,length=%d>\n" % (c, length))
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
    line = "%s\t%d\t*\t*\t*\t*\t*\tend=%d;rct=8;type=%s;ref=%s;alt=%s;tmapq=480;rd=30\n"
    planted = 0
    for c, length in contigs:
        for x in range(1000, length - 1000, stride):
            if planted == n:
                break
            # Bases x .. y - 1 deleted: the 'R' item at x clips into the
            # bases from y on, the 'L' item at y into those before x.
            y = x + rng.randrange(150, 250)
            anchor_r, clip_r = ref.fetch(c, x - 151, x - 1).upper(), ref.fetch(c, y - 1, y + 69).upper()
            anchor_l, clip_l = ref.fetch(c, y - 1, y + 149).upper(), ref.fetch(c, x - 71, x - 1).upper()
            if "N" in anchor_r + clip_r + anchor_l + clip_l:
                continue
            f.write(line % (c, x, x + 1, "R", anchor_r, clip_r))
            f.write(line % (c, y, y + 1, "L", anchor_l, clip_l))
            planted += 1
PY
  bgzip -f "${2%.gz}"
  tabix -f -p vcf "$2"
}

stage2_sizes=${VQ_SV_STAGE2_SIZES-10000 100000}
if [ -n "$stage2_sizes" ]; then
  set_dir=$("$root/scripts/simulate-sv" 20000000 2>/dev/null | tail -1)
  printf '\n%-24s %8s %8s %8s %6s %8s %11s\n' run stage_s wall_s cpu_s busy peak_mb junctions
  for n in $stage2_sizes; do
    plant_items "$n" "$work/items$n.vcf.gz"
    declare -A stage=() walls=() cpus=() mems=()
    # -t 1 and -t 8 in turn, so that the load of a shared machine falls on both alike.
    for _ in $(seq "$reps"); do
      for t in 1 8; do
        timed_run "$work" "$driver" -r "$set_dir/ref.fa" -t $t --algo _SvCall --data "$work/items$n.vcf.gz" \
          --tumor_sample T --pairend_mode 0 --min_sv_size 100 --read_support 1 "$work/s$n-$t.vcf.gz"
        stage[$t]+=" $(stage_time 'TNsv 2nd stage' "$work/err.txt")" walls[$t]+=" $RUN_WALL" cpus[$t]+=" $RUN_CPU"
        mems[$t]+=" $RUN_MEM"
      done
    done
    for t in 1 8; do
      # shellcheck disable=SC2086
      stage[$t]=$(median ${stage[$t]}) walls[$t]=$(median ${walls[$t]}) cpus[$t]=$(median ${cpus[$t]}) mems[$t]=$(median ${mems[$t]})
      # Busy cores: CPU over wall of the whole run (the stage is most of it
      # at 10^5 items).  Under 8 at -t 8 is serial code when the machine
      # had 8 cores free (the "free cores" line), else the machine's load.
      printf '%-24s %8.2f %8.2f %8.2f %6.2f %8.0f %5d / %d\n' "2nd stage $n -t $t" "${stage[$t]}" "${walls[$t]}" \
        "${cpus[$t]}" "$(echo "${cpus[$t]} / ${walls[$t]}" | bc -l)" "${mems[$t]}" \
        "$(($(gzip -dc "$work/s$n-$t.vcf.gz" | grep -c 'SVTYPE=BND' || true) / 2))" \
        "$(($(gzip -dc "$work/items$n.vcf.gz" | grep -vc '^#') / 2))"
    done
    cmp <(gzip -dc "$work/s$n-1.vcf.gz") <(gzip -dc "$work/s$n-8.vcf.gz") >/dev/null || echo "2nd stage $n: -t 1 and -t 8 differ"
    echo "2nd stage $n: -t 1 / -t 8 $(echo "${stage[1]} / ${stage[8]}" | bc -l | xargs printf '%.2f') (goal 5 at 100000)"
  done
  free_cores
fi

if [ "${VQ_SV_BENCH_SVSOLVER:-1}" != 0 ]; then
  echo
  "$root/bench/run_svsolver.sh" "$build"
fi
