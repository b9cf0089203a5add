#!/bin/bash
# SVSolver at 10^4 and 10^5 single breakends (half as many deletion
# junctions planted at even spacing on the 20 Mb simulated SV genome of
# scripts/simulate-sv, 60 anchored and 15 clipped bases an end), at -t 1 and
# -t 8 in turn (medians of VQ_BENCH_REPS runs, default 5): wall seconds,
# CPU seconds, busy cores (CPU over wall), peak resident MB, the share of
# planted ends joined with their own mate, and the -t 1 / -t 8 wall ratio
# (goal: 5); the output files must be the same bytes.  Then the cores the
# machine gave (free_cores), to tell its load from serial code.
#   bench/run_svsolver.sh [build-dir]
# VQ_SVSOLVER_BENCH_SIZES overrides the sizes ("10000 100000").  Run it on
# an idle machine with at least 8 cores.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
source "$root/bench/lib.sh"
bench_build_driver
set_dir=$("$root/scripts/simulate-sv" 20000000 | tail -1)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

plant() {  # N OUT.vcf.gz: N breakends, mates named m<i>a / m<i>b
  /usr/bin/python3 - "$set_dir/ref.fa" "$1" "${2%.gz}" <<'PY'
import random, sys
import pysam
ref = pysam.FastaFile(sys.argv[1]); n = int(sys.argv[2]) // 2
rng = random.Random(17)
comp = str.maketrans("ACGT", "TGCA")
rc = lambda s: s.translate(comp)[::-1]
recs = []
contigs = [(c, ref.get_reference_length(c)) for c in ref.references]
# Evenly spaced sites so that every size fits: X, then Y 150-250 bases on.
total = sum(length - 30000 for _, length in contigs)
stride = max(600, total // n)
for c, length in contigs:
    for x in range(1000, length - 20000, stride):
        if len(recs) >= 2 * n:
            break
        y = x + rng.randrange(150, 250)
        ax = ref.fetch(c, x - 60, x).upper(); ay = ref.fetch(c, y - 1, y + 59).upper()
        if "N" in ax + ay:
            continue
        i = len(recs) // 2
        recs.append((c, x, "m%da" % i, ax[-1], ax[-1] + ay[:15] + ".", "%s|60M15S" % ax))
        recs.append((c, y, "m%db" % i, ay[0], "." + ax[-15:] + ay[0], "%s|15S60M" % ay))
order = {c: i for i, c in enumerate(ref.references)}
recs.sort(key=lambda r: (order[r[0]], r[1]))
with open(sys.argv[3], "w") as f:
    f.write("##fileformat=VCFv4.2\n")
    for c, length in contigs:
        f.write("##contig=<ID=%s,length=%d>\n" % (c, length))
    f.write('##INFO=<ID=BNDHAP,Number=A,Type=String,Description="Breakend haplotype">\n')
    f.write('##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allelic depths">\n')
    f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n")
    for c, p, i, b, a, h in recs:
        f.write("%s\t%d\t%s\t%s\t%s\t50\tPASS\tBNDHAP=%s\tAD\t10,8\n" % (c, p, i, b, a, h))
PY
  bgzip -f "${2%.gz}"
  tabix -f -p vcf "$2"
}

joined() {  # OUT.vcf.gz: share of ends whose ALT names their planted mate's position
  /usr/bin/python3 - "$1" <<'PY'
import gzip, re, sys
pos = {}; rows = []
for line in gzip.open(sys.argv[1], "rt"):
    if line.startswith("#"):
        continue
    f = line.split("\t"); pos[f[2]] = (f[0], f[1]); rows.append(f)
ok = 0
for f in rows:
    m = re.search(r"[\[\]]([^:]+):(\d+)[\[\]]", f[4])
    mate = f[2][:-1] + ("b" if f[2].endswith("a") else "a")
    ok += bool(m) and (m.group(1), m.group(2)) == pos[mate]
print("%.3f" % (ok / max(1, len(rows))))
PY
}

reps=${VQ_BENCH_REPS:-5}
printf '%-24s %8s %8s %6s %8s %7s\n' run wall_s cpu_s busy peak_mb joined
for n in ${VQ_SVSOLVER_BENCH_SIZES:-10000 100000}; do
  plant "$n" "$work/b$n.vcf.gz"
  declare -A walls=() cpus=() mems=()
  # -t 1 and -t 8 in turn, so that the load of a shared machine falls on both alike.
  for _ in $(seq "$reps"); do
    for t in 1 8; do
      args=(-r "$set_dir/ref.fa" -t $t --algo SVSolver -v "$work/b$n.vcf.gz" "$work/o$n-$t.vcf.gz")
      timed_run "$work" "$driver" "${args[@]}"
      cpus[$t]+=" $RUN_CPU" mems[$t]+=" $RUN_MEM"
      # A -t 8 run at 10^4 breakends takes about 0.05 s: its wall comes from
      # a plain run between two readings of the shell's nanosecond clock,
      # not from the time program's 10 ms steps.
      t0=$(date +%s%N)
      "$driver" "${args[@]}" 2>/dev/null
      t1=$(date +%s%N)
      walls[$t]+=" $(echo "($t1 - $t0) / 10^9" | bc -l)"
    done
  done
  for t in 1 8; do
    # shellcheck disable=SC2086
    walls[$t]=$(median ${walls[$t]}) cpus[$t]=$(median ${cpus[$t]}) mems[$t]=$(median ${mems[$t]})
    printf '%-24s %8.3f %8.2f %6.2f %8.0f %7s\n' "SVSolver $n -t $t" "${walls[$t]}" "${cpus[$t]}" \
      "$(echo "${cpus[$t]} / ${walls[$t]}" | bc -l)" "${mems[$t]}" "$(joined "$work/o$n-$t.vcf.gz")"
  done
  cmp "$work/o$n-1.vcf.gz" "$work/o$n-8.vcf.gz" >/dev/null || echo "SVSolver $n: -t 1 and -t 8 differ"
  echo "SVSolver $n: -t 1 / -t 8 wall $(echo "${walls[1]} / ${walls[8]}" | bc -l | xargs printf '%.2f') (goal 5)"
done
# Busy cores well under the free ones at -t 8 would be serial code.
free_cores
