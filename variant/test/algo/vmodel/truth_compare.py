"""A two-sample comparison VCF for DNAModelTrain from `bcftools isec` of a
call set against the truth, and the rows a training run must write.

  truth_compare.py CALLS.vcf.gz ISEC_DIR OUT.vcf HOLDOUT

ISEC_DIR is `bcftools isec -p` of the calls (first) and the truth (second):
0000.vcf calls only, 0001.vcf truth only, 0002.vcf calls also in the truth,
0003.vcf their truth records.  isec pairs whole records, so it misses a call
of one allele of a two-allele truth site and never looks at genotypes; each
call is judged here by the alleles and copies the truth holds instead.

The truth that bears on a call is the truth records at its start that end
no later than it does.  A truth record is claimed when a call that it bears
on carries an allele of the record's genotype (the same change, written with
any amount of trailing reference bases).  A call is labelled with the number of copies of
each of its ALTs that the claimed truth bearing on it holds (0 for every ALT:
a false call); it gets no row when that truth holds an allele the call does
not carry, as a call of one allele of a 1|2 site, or a false call beside a
true one at the same start.

OUT.vcf gets the truth genotype (sample TRUTH) and the decision (FORMAT BD of
sample QUERY): a claimed truth record is TP when every call it bears on has
its genotype, else FP (the run then labels from the truth genotype); an
unclaimed one is FN; a false call gets a record of its own alleles with GT
./. and FP.

Prints the expected rows: "TYPE.SET N" lines, then "label L N" lines (3 for
a call of two ALTs the truth holds once each; a two-ALT diploid call has a
second row with the ALTs exchanged); then "relabelled N", the true calls
whose label is not their own genotype, and "unlabelled N", the calls left
without a row.
"""
import collections
import sys

import pysam

calls_path, isec, out_path, holdout = sys.argv[1:5]


def change(ref, alt):
    """An allele without the trailing reference bases it shares with REF."""
    while len(ref) > 1 and len(alt) > 1 and ref[-1] == alt[-1]:
        ref, alt = ref[:-1], alt[:-1]
    return ref, alt


def copies(gt):
    return collections.Counter(a for a in gt if a is not None)


calls = pysam.VariantFile(calls_path)
truth = []  # (contig, pos, ref, alts, GT, {change: copies})
for name in ("0001", "0003"):
    for r in pysam.VariantFile(f"{isec}/{name}.vcf"):
        gt = r.samples[0]["GT"]
        held = copies(gt)
        truth.append((r.chrom, r.pos, r.ref, r.alts, gt, {change(r.ref, a): held[i + 1] for i, a in enumerate(r.alts)}))
truth_at = collections.defaultdict(list)
for i, t in enumerate(truth):
    truth_at[(t[0], t[1])].append(i)


class Call:
    def __init__(self, r):
        self.rec = r
        self.alts = [a for a in r.alts or () if a != "<NON_REF>"]
        self.changes = [change(r.ref, a) for a in self.alts]
        self.gt = r.samples[0]["GT"]
        # Truth records at its start that end no later than it.
        self.bearing = [i for i in truth_at[(r.chrom, r.pos)] if len(truth[i][2]) <= len(r.ref)]
        self.claims = {i for i in self.bearing if any(truth[i][5].get(c, 0) for c in self.changes)}


found = [Call(r) for r in calls]
claimed = set().union(*(c.claims for c in found))


def judge(call):
    """Copies the claimed truth holds of each ALT, or None when it holds one the call lacks."""
    held = collections.Counter()
    for i in call.bearing:
        if i in claimed:
            for ch, n in truth[i][5].items():
                if n and ch not in call.changes:
                    return None
                held[ch] += n
    return [held[ch] for ch in call.changes]


def genotype_agrees(call):
    own = copies(call.gt)
    return judge(call) == [own[k + 1] for k in range(len(call.alts))]


# The claimed truth at a start is TP only when every call it bears on has
# the truth's genotype, so that no call takes another's confirmation for its
# own, nor counts one truth record twice.
agrees = collections.defaultdict(lambda: True)
for c in found:
    if any(i in claimed for i in c.bearing):
        agrees[(c.rec.chrom, c.rec.pos)] &= genotype_agrees(c)
decision = {i: "FN" for i in range(len(truth))}
for i in claimed:
    decision[i] = "TP" if agrees[truth[i][:2]] else "FP"

sites = [(t[0], t[1], t[2], t[3], t[4], decision[i]) for i, t in enumerate(truth)]
for c in found:
    if c.alts and not c.claims:
        sites.append((c.rec.chrom, c.rec.pos, c.rec.ref, c.rec.alts, (None, None), "FP"))
order = {name: i for i, name in enumerate(calls.header.contigs)}
sites.sort(key=lambda s: (order[s[0]], s[1], len(s[2])))

# isec's exact pairs are claims too.
paired = {(r.chrom, r.pos, r.ref, r.alts) for r in pysam.VariantFile(f"{isec}/0002.vcf")}
for c in found:
    if (c.rec.chrom, c.rec.pos, c.rec.ref, c.rec.alts) in paired:
        assert c.claims, f"isec pairs {c.rec.chrom}:{c.rec.pos} with a truth record that holds none of its alleles"

header = pysam.VariantHeader()
for c in calls.header.contigs.values():
    header.contigs.add(c.name, length=c.length)
header.add_line('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">')
header.add_line('##FORMAT=<ID=BD,Number=1,Type=String,Description="Decision">')
header.add_sample("TRUTH")
header.add_sample("QUERY")
with pysam.VariantFile(out_path, "w", header=header) as out:
    for contig, pos, ref, alts, gt, bd in sites:
        r = out.new_record(contig=contig, start=pos - 1, stop=pos - 1 + len(ref), alleles=(ref,) + tuple(alts))
        r.samples["TRUTH"]["GT"] = gt
        r.samples["QUERY"]["BD"] = bd
        out.write(r)

rows = collections.Counter()
labels = collections.Counter()
judged = collections.Counter()
for c in found:
    if not c.alts or len(c.alts) > 2:
        continue
    held = judge(c)
    if held is None:
        judged["unlabelled"] += 1
        continue
    if any(held) and not genotype_agrees(c):
        judged["relabelled"] += 1
    r = c.rec
    kind = "SNP" if len(r.ref) == 1 and all(len(a) == 1 for a in c.alts) else "INDEL"
    where = "test" if r.chrom == holdout else ("valid" if (r.pos - 1) % 100 >= 80 else "train")
    if len(c.alts) == 1:
        made = held
    elif held == [1, 1]:
        made = [3, 3] if len(c.gt) == 2 else [3]
    else:
        # A diploid two-ALT call has a second row for its exchanged ALTs.
        made = held if len(c.gt) == 2 else [sum(held)]
    for label in made:
        rows[f"{kind}.{where}"] += 1
        labels[label] += 1
for kind in ("SNP", "INDEL"):
    for where in ("train", "valid", "test"):
        print(f"{kind}.{where}", rows[f"{kind}.{where}"])
for label in sorted(labels):
    print("label", label, labels[label])
for kind in ("relabelled", "unlabelled"):
    print(kind, judged[kind])
