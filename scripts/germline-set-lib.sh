# shellcheck shell=bash
# Shell functions shared by the scripts that make the simulated germline
# sets (make-germline-set, make-cohort-set); source it after
# `set -euo pipefail` and after setting ROOT (the checkout) and PY (Debian's
# python3, which has pysam).

say() { echo "$(basename "$0"): $*" >&2; }

CHR20_FASTA=$ROOT/../shared/realdata/nucleus/ucsc.hg19.chr20.unittest.fasta.gz

# set_begin SET_DIR TOOL...: prints SET_DIR and ends the script when the set
# is made already; otherwise checks the tools, waits for any other maker of
# the same set (so that concurrent callers make it once), and changes into a
# fresh work folder beside SET_DIR that set_finish moves into place (and
# that is removed if the script fails first).  Sets threads.
set_begin() {
  set_dir=$1
  shift
  if [[ -s $set_dir/done ]]; then
    echo "$set_dir"
    exit 0
  fi
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { say "$tool not found"; exit 1; }
  done
  mkdir -p "$(dirname "$set_dir")"
  exec 9>"$set_dir.lock"
  flock 9
  if [[ -s $set_dir/done ]]; then  # made by another caller while we waited
    echo "$set_dir"
    exit 0
  fi
  threads=$(nproc)
  work=$(mktemp -d "$set_dir.tmp.XXXXXX")
  chmod 755 "$work"
  trap 'rm -rf "$work"' EXIT
  cd "$work"
  say "making $set_dir ($threads threads)"
}

# set_finish VERSION: marks the work folder done and moves it to SET_DIR.
set_finish() {
  echo "$1" >./done
  cd /
  rm -rf "$set_dir"
  mv "$work" "$set_dir"
  trap - EXIT
  say "done"
  echo "$set_dir"
}

# cut_chr20 REGION OUT: the stretch REGION of hg19's chr20 as one contig
# "chr20" in OUT (soft-masking kept).
cut_chr20() {
  if [[ ! -s $CHR20_FASTA.fai ]]; then
    say "$CHR20_FASTA (with .fai and .gzi) not found"
    exit 1
  fi
  samtools faidx "$CHR20_FASTA" "$1" | sed '1s/.*/>chr20/' >"$2"
}

# index_truth: bgzips and indexes truth.vcf, and checks that it is
# normalised against ref.fa.
index_truth() {
  samtools faidx ref.fa
  bgzip truth.vcf
  tabix -p vcf truth.vcf.gz
  local stats
  stats=$(bcftools norm -f ref.fa -c e truth.vcf.gz -o /dev/null 2>&1 | tail -1)
  grep -qE $'\t[0-9]+/0/0/0$' <<<"$stats" || { say "truth not normalised: $stats"; exit 1; }
}

# check_haplotypes SAMPLE HAP1 HAP2: applying the sample's alleles of each
# haplotype of the truth to the reference must give back the sequences its
# reads come from.
check_haplotypes() {
  local h fasta
  for h in 1 2; do
    fasta=$2
    ((h == 2)) && fasta=$3
    bcftools consensus -s "$1" -H $h -f ref.fa truth.vcf.gz 2>/dev/null | sed "1s/.*/>hap$h/" >"consensus.$1.fa"
    sed "1s/.*/>hap$h/" "$fasta" >"expected.$1.fa"
    $PY "$ROOT/scripts/make_fixtures.py" same-fasta "consensus.$1.fa" "expected.$1.fa"
    rm "consensus.$1.fa" "expected.$1.fa"
  done
}

# simulate_reads FOLD SEED HAP1 HAP2 R1.fq R2.fq: 2x150 read pairs of each
# haplotype (art_illumina, HiSeq 2500 profile, fragments of 350 +- 35) at
# FOLD coverage each, with the seeds SEED + 1 and SEED + 2.
simulate_reads() {
  local fold=$1 seed=$2 r1=$5 r2=$6 h
  local art=${r1%.fq}.art
  for h in 1 2; do
    art_illumina -ss HS25 -p -l 150 -m 350 -s 35 -na -q -i "${@:2+h:1}" -f "$fold" -rs $((seed + h)) \
      -o "$art$h." >/dev/null 2>&1
  done
  cat "${art}1.1.fq" "${art}2.1.fq" >"$r1"
  cat "${art}1.2.fq" "${art}2.2.fq" >"$r2"
  rm -f "$art"?.?.fq
}

# align_reads SAMPLE THREADS R1.fq R2.fq OUT.bam: aligns the pairs to ref.fa
# (indexed by bwa already) in read group SAMPLE, then sorts and indexes
# them and removes the reads.
align_reads() {
  local sample=$1 threads=$2 r1=$3 r2=$4 bam=$5
  # A fixed batch size (-K) makes bwa's output independent of its threads.
  bwa mem -t "$threads" -K 10000000 -R "@RG\tID:$sample\tSM:$sample\tLB:lib\tPL:ILLUMINA" ref.fa "$r1" "$r2" \
    2>/dev/null | samtools sort --no-PG -@ "$threads" -T "${bam%.bam}.sorttmp" -o "$bam" - 2>/dev/null
  samtools index "$bam"
  rm -f "$r1" "$r2"
}
