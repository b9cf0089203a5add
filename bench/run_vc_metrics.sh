#!/bin/bash
# CollectVCMetrics at 1 and 8 threads beside picard CollectVariantCallingMetrics
# (one thread, its default, and THREAD_COUNT=8) on the same call set and dbSNP:
# wall time, CPU time (user + system) and peak memory from /usr/bin/time -v,
# medians of the repetitions, then the ratios and the goal.  The tables of
# the two are compared once (scripts/compare-metrics), so that the times are
# those of the same counting.
#
# The data set is synthetic and made once from a fixed seed (about a minute)
# into $VQ_VC_BENCH_CACHE, else /tmp/vq-vc-bench-VERSION: a reference of four
# 25 Mb contigs; a call set of three samples with about one record per 200
# bases (SNPs at a transition/transversion ratio near 2, multi-allelic SNPs,
# insertions and deletions, complex indels, MNPs, a sixth of the records
# filtered; genotypes with allele depths, some missing, at least one sample
# carrying each record); and a dbSNP-like
# sites file holding 60% of the call set's sites and about one more SNP per
# 30 bases, some 3.5 million records.
#   bench/run_vc_metrics.sh [build-dir] [reps]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/lib.sh"
build=${1:-$root/build-bench}
reps=${2:-${VQ_BENCH_REPS:-3}}
bench_build_driver

# Change VERSION whenever a change below changes the data set.
VERSION=2
SEED=20261212
cache=${VQ_VC_BENCH_CACHE:-/tmp/vq-vc-bench-$VERSION}

# make_set: made in a scratch folder and moved into place whole, so a
# stopped run leaves no partial set behind.
make_set() {
  local tmp=$cache.tmp.$$
  rm -rf "$tmp"
  mkdir -p "$tmp"
  echo "making the benchmark set in $cache (once)" >&2
  python3 - "$tmp" "$SEED" <<'PY'
import os, random, sys
out, seed = sys.argv[1], int(sys.argv[2])
rng = random.Random(seed)
contigs = [("chr%d" % i, 25_000_000) for i in range(1, 5)]
table = bytes.maketrans(bytes(range(256)), b"ACGT" * 64)
with open(out + "/ref.fa", "w") as fa:
    for name, length in contigs:
        fa.write(">%s\n" % name)
        seq = rng.randbytes(length).translate(table).decode()
        for i in range(0, length, 60):
            fa.write(seq[i:i + 60] + "\n")
head = "##fileformat=VCFv4.2\n" + "".join("##contig=<ID=%s,length=%d>\n" % c for c in contigs)
head += ('##FILTER=<ID=LowQual,Description="Low quality">\n'
         '##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">\n'
         '##INFO=<ID=AF,Number=A,Type=Float,Description="Allele frequency">\n')
calls = open(out + "/calls.vcf", "w")
calls.write(head + '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
            '##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Allele depths">\n'
            '##FORMAT=<ID=DP,Number=1,Type=Integer,Description="Depth">\n'
            '##FORMAT=<ID=GQ,Number=1,Type=Integer,Description="Genotype quality">\n'
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\tS3\n")
dbsnp = open(out + "/dbsnp.vcf", "w")
dbsnp.write(head + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
TI = {"A": "G", "G": "A", "C": "T", "T": "C"}
rs = 0
for name, length in contigs:
    pos, known = 1, 1
    while True:
        pos += rng.randint(1, 400)
        if pos > length - 100:
            break
        ref = rng.choice("ACGT")
        kind = rng.random()
        if kind < 0.80:
            alt = TI[ref] if rng.random() < 2 / 3 else rng.choice([b for b in "ACGT" if b != ref and b != TI[ref]])
        elif kind < 0.84:
            alt = ",".join(rng.sample([b for b in "ACGT" if b != ref], 2))
        elif kind < 0.89:
            alt = ref + "".join(rng.choices("ACGT", k=rng.randint(1, 8)))
        elif kind < 0.94:
            alt, ref = ref, ref + "".join(rng.choices("ACGT", k=rng.randint(1, 8)))
        elif kind < 0.98:
            alt, ref = "".join(rng.choices("ACGT", k=2)), ref + "".join(rng.choices("ACGT", k=3))
        else:
            ref += "".join(rng.choices("ACGT", k=2))
            alt = ref
            while alt == ref:
                alt = "".join(rng.choices("ACGT", k=3))
        nalt = alt.count(",") + 1
        samples = []
        for i in range(3):
            g = rng.random()
            gt = "./." if g < 0.05 else "0/0" if g < 0.35 else "0/1" if g < 0.80 else "1/1"
            if nalt == 2 and gt == "1/1" and rng.random() < 0.5:
                gt = "1/2"
            # A caller's variant records have a carrier.
            if i == 2 and not any(s[:3] in ("0/1", "1/1", "1/2") for s in samples) and gt in ("0/0", "./."):
                gt = "0/1"
            depth = rng.randint(5, 60)
            ad = [rng.randint(0, depth) for _ in range(nalt + 1)]
            samples.append("%s:%s:%d:%d" % (gt, ",".join(map(str, ad)), depth, rng.randint(0, 99)))
        qual = rng.uniform(5, 500)
        filt = "LowQual" if qual < 85 else "PASS"
        calls.write("%s\t%d\t.\t%s\t%s\t%.2f\t%s\tDP=%d;AF=%s\tGT:AD:DP:GQ\t%s\n" % (
            name, pos, ref, alt, qual, filt, rng.randint(10, 180), ",".join(["0.5"] * nalt), "\t".join(samples)))
        # dbSNP: the sites before this one, then this one three times in five.
        while known < pos:
            rs += 1
            b = rng.choice("ACGT")
            dbsnp.write("%s\t%d\trs%d\t%s\t%s\t.\t.\tRS=%d\n" % (name, known, rs, b, TI[b], rs))
            known += rng.randint(1, 60)
        if rng.random() < 0.6:
            rs += 1
            dbsnp.write("%s\t%d\trs%d\t%s\t%s\t.\t.\tRS=%d\n" % (name, pos, rs, ref, alt, rs))
            known = max(known, pos + 1)
calls.close()
dbsnp.close()
PY
  (
    cd "$tmp"
    samtools faidx ref.fa
    samtools dict -o ref.dict ref.fa
    for v in calls dbsnp; do
      bgzip -@4 "$v.vcf"
      tabix -p vcf "$v.vcf.gz"
    done
  )
  rm -rf "$cache"
  mv "$tmp" "$cache"
}
[ -s "$cache/dbsnp.vcf.gz.tbi" ] || make_set

ref=$cache/ref.fa
calls=$cache/calls.vcf.gz
dbsnp=$cache/dbsnp.vcf.gz
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

ours() { echo "$driver -t $1 -r $ref --algo CollectVCMetrics -v $calls -d $dbsnp $out/ours$1"; }
picard() {
  echo "PicardCommandLine CollectVariantCallingMetrics I=$calls DBSNP=$dbsnp O=$out/picard$1" \
    "SEQUENCE_DICTIONARY=$cache/ref.dict THREAD_COUNT=$1 QUIET=true VERBOSITY=ERROR"
}

echo "input: $(zcat "$calls" | grep -vc '^#') records of 3 samples, $(zcat "$dbsnp" | grep -vc '^#') dbSNP" \
  "records, $(awk '{ s += $2 } END { print s / 1e6 }' "$ref.fai") Mb; $(nproc) cores"
runs=(ours1 ours8 picard1 picard8)
measure_init "${runs[@]}"
for _ in $(seq "$reps"); do
  measure ours1 $(ours 1)
  measure ours8 $(ours 8)
  measure picard1 $(picard 1)
  measure picard8 $(picard 8)
done

# The same counting: both tables agree with picard's.
for t in summary detail; do
  key=()
  [ $t = detail ] && key=(--key SAMPLE_ALIAS)
  python3 "$root/scripts/compare-metrics" "${key[@]}" --rel 'PCT_*=1e-5' --rel '*_TITV=1e-5' --rel '*_RATIO=1e-5' \
    --rel 'SNP_REFERENCE_BIAS=1e-5' "$out/ours8.variant_calling_${t}_metrics" \
    "$out/picard1.variant_calling_${t}_metrics" | tail -n 1 | sed "s/^/$t table against picard: /" || true
done

printf '%-50s %8s %8s %8s\n' "medians" "wall s" "CPU s" "peak MB"
row() { printf '%-50s %8s %8s %8s\n' "$1" "$(fmt 2 "$(med "$2" WALL)")" "$(fmt 2 "$(med "$2" CPU)")" "$(fmt 0 "$(med "$2" MEM)")"; }
row "driver CollectVCMetrics, -t 1" ours1
row "driver CollectVCMetrics, -t 8" ours8
row "picard CollectVariantCallingMetrics" picard1
row "picard CollectVariantCallingMetrics THREAD_COUNT=8" picard8

echo "ratios (wall, CPU, memory) to the driver at 8 threads:"
for r in picard1 picard8 ours1; do
  printf '  %-48s %8s %8s %8s\n' "$r" "$(fmt 2 "$(quot "$(med $r WALL)" "$(med ours8 WALL)")")" \
    "$(fmt 2 "$(quot "$(med $r CPU)" "$(med ours8 CPU)")")" "$(fmt 2 "$(quot "$(med $r MEM)" "$(med ours8 MEM)")")"
done
goal "picard wall / driver wall at 8 threads" "$(quot "$(med picard1 WALL)" "$(med ours8 WALL)")" ">=" 10
goal "picard THREAD_COUNT=8 wall / driver wall at 8 threads" "$(quot "$(med picard8 WALL)" "$(med ours8 WALL)")" ">=" 10
