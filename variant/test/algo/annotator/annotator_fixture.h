// Hand-built sites for the annotator tests: reads with owned storage and a
// site that owns everything an AnnotationContext borrows.
#pragma once

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/Annotator.h"
#include "algo/vcall/AlleleCount.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/read/CigarOps.h"
#include "readdata/vcf/VCFHeader.h"

namespace annot_test {

// A read of one quality value at every base, placed by a CIGAR text.
struct TestRead : Read {
  // Storage that the Read base's bases, quals and cigar pointers are aimed at by the constructor;
  // these vectors must not be resized while those pointers are in use.
  std::string seq;
  std::vector<uint8_t> qualStore;
  std::vector<uint32_t> cigarStore;

  // Parses cigarText as runs of digits, each followed by one op letter from MIDNSHP=XB, and packs
  // each run as length << 4 | op, the BAM encoding; e.g. "30M" gives 30 << 4 | 0 = 480. Every base
  // gets the same quality qual. The text must be well formed, with each letter preceded by its
  // count.
  TestRead(int32_t start, const std::string& cigarText, const std::string& bases, int qual, int mapQ, bool reverse,
           ReadGroupInfo* group)
      : seq(bases), qualStore(bases.size(), uint8_t(qual)) {
    int32_t refLength = 0;
    size_t i = 0;
    while (i < cigarText.size()) {
      uint32_t n = 0;
      while (std::isdigit(static_cast<unsigned char>(cigarText[i]))) n = n * 10 + uint32_t(cigarText[i++] - '0');
      // The op's index in this string is its BAM op code, from M = 0 through B = 9.
      const uint32_t op = uint32_t(std::string("MIDNSHP=XB").find(cigarText[i++]));
      cigarStore.push_back(n << 4 | op);
      if (cigarConsumesReference(op)) refLength += int32_t(n);
    }
    // The pointers are taken only after the loop, since push_back can move cigarStore's buffer and
    // an earlier cigar pointer could dangle.
    this->bases = seq.data();
    quals = qualStore.data();
    len = int32_t(seq.size());
    cigar = cigarStore.data();
    nCigar = int32_t(cigarStore.size());
    pos = start;
    // end is start plus the lengths of the ops that cigarConsumesReference accepts; e.g. "30M" at
    // 101 gives 131 when it accepts M.
    end = start + refLength;
    mapq = uint8_t(mapQ);
    // The only bit ever set is 0x10, BAM's reverse-strand flag.
    flag = reverse ? 0x10 : 0;
    readGroup = group;
  }
};

// One site: alleles, samples, reads with their likelihood rows, and the
// reference window.  ctx() points a context at all of it.
struct Site {
  // refText and altTexts hold the characters the Allele objects below are built from; they are
  // filled in the member-initializer list, before ref and alts are built in the constructor body.
  std::string refText;
  std::vector<std::string> altTexts;
  Allele ref;
  std::vector<Allele> alts;
  int32_t pos = 0;
  // Defaults every test keeps unless it overwrites them: QUAL 50 and variantType 1.
  double qual = 50;
  int variantType = 1;
  // Reference bases starting at windowStart; ctx() turns them into refStart, refEnd and refBases.
  std::string window;
  int32_t windowStart = 0;
  // Per-sample vectors, all indexed by the order of the addSample calls.
  std::vector<SampleLikelihoods> genotypes;
  std::vector<std::vector<int>> alleleCounts;
  std::vector<std::string> sampleNames;
  std::vector<int> sampleIds;
  std::vector<int> sampleIndexById;
  // One read group per sample, held through unique_ptr so the ReadGroupInfo addresses handed to
  // reads stay fixed as more samples are added.
  std::vector<std::unique_ptr<ReadGroupInfo>> groups;
  std::vector<std::unique_ptr<Read>> reads;
  std::vector<ReadClip> clips;
  // Every clip's row laid end to end in clip order; with rows of two values, clip k's row starts
  // at index 2k. All rows should have the same length, since ctx() passes on only the flat data
  // pointer.
  std::vector<double> likelihoods;
  ReadList pileup;
  AlleleFrequencyResult frequency;

  Site(std::string refAllele, std::vector<std::string> altAlleles, int32_t position)
      : refText(std::move(refAllele)), altTexts(std::move(altAlleles)), pos(position) {
    ref = Allele(refText.c_str(), int32_t(refText.size()));
    for (const auto& a : altTexts) alts.push_back(Allele(a.c_str(), int32_t(a.size())));
  }

  // A sample with its genotype likelihoods (empty: no call) and copies.
  void addSample(const std::string& name, std::vector<double> gl, std::vector<int> counts, int ploidy = 2) {
    const int id = int(sampleNames.size());
    sampleNames.push_back(name);
    sampleIds.push_back(id);
    sampleIndexById.push_back(id);
    auto group = std::make_unique<ReadGroupInfo>();
    group->sampleIndex = id;
    groups.push_back(std::move(group));
    SampleLikelihoods s;
    s.ploidy = ploidy;
    s.likelihoods = std::move(gl);
    genotypes.push_back(std::move(s));
    alleleCounts.push_back(std::move(counts));
  }

  // A clip of the whole read with its log10 likelihood per allele.
  Read* addClip(std::unique_ptr<Read> read, std::vector<double> row) {
    ReadClip clip;
    clip.read = read.get();
    clip.soff = 0;
    clip.eoff = read->len;
    clip.sloc = uint32_t(read->pos);
    clip.eloc = uint32_t(read->end);
    clips.push_back(clip);
    likelihoods.insert(likelihoods.end(), row.begin(), row.end());
    reads.push_back(std::move(read));
    return reads.back().get();
  }

  // Every pointer aims at this Site's members, so the Site must outlive the context, and clips or
  // samples added after the call can move the vectors it points into. withClips false leaves clips
  // and likelihoods null. refEnd is windowStart plus the window length; e.g. 60 bases at 100 give
  // 160.
  AnnotationContext ctx(bool withClips, bool withPileup = false) {
    AnnotationContext c;
    c.contig = "chr1";
    c.pos = pos;
    c.ref = &ref;
    c.alts = &alts;
    c.qual = qual;
    c.genotypes = &genotypes;
    c.pileup = withPileup ? &pileup : nullptr;
    c.clips = withClips ? &clips : nullptr;
    c.likelihoods = withClips ? likelihoods.data() : nullptr;
    c.alleleFrequency = &frequency;
    c.refStart = windowStart;
    c.refEnd = windowStart + int32_t(window.size());
    c.refBases = window.data();
    c.sampleNames = &sampleNames;
    c.sampleIds = &sampleIds;
    c.sampleIndexById = &sampleIndexById;
    c.variantType = variantType;
    c.alleleCounts = alleleCounts;
    return c;
  }

  // A record with only its alleles, contig, position and QUAL; its INFO and sample data start
  // empty, for the annotators to fill.
  VCFRecord record() const {
    VCFRecord r;
    r.ref = ref;
    r.alts = alts;
    r.contig = "chr1";
    r.pos = pos;
    r.qual = qual;
    return r;
  }
};

// The values of one INFO key joined by ',', or "<absent>".
inline std::string info(const VCFRecord& r, const char* key) {
  // "<absent>" tells a missing key apart from a key with no values, such as the STR flag, whose
  // values join to an empty string.
  auto it = r.info.find(key);
  if (it == r.info.end()) return "<absent>";
  std::string out;
  for (size_t i = 0; i < it->second.size(); ++i) out += (i ? "," : "") + it->second[i];
  return out;
}

// Works like info() but reads one sample's FORMAT key; a missing sample and a missing key both
// give "<absent>".
inline std::string format(const VCFRecord& r, const std::string& sample, const char* key) {
  auto s = r.sampleData.find(sample);
  if (s == r.sampleData.end()) return "<absent>";
  auto it = s->second.find(key);
  if (it == s->second.end()) return "<absent>";
  std::string out;
  for (size_t i = 0; i < it->second.size(); ++i) out += (i ? "," : "") + it->second[i];
  return out;
}

// Annotators for the given keys, built the way a caller builds them.
inline std::vector<std::unique_ptr<Annotator>> annotators(std::set<std::string> infoKeys,
                                                         std::set<std::string> formatKeys = {}, bool gvcf = false) {
  // The header the builders add their lines to is thrown away. A null algorithm makes the choice
  // fall on the germline builders.
  VCFHeader header;
  return createAnnotators(nullptr, infoKeys, formatKeys, gvcf, header);
}

inline void annotate(const std::vector<std::unique_ptr<Annotator>>& list, VCFRecord& record,
                     AnnotationContext ctx) {
  // Runs in list order on one record, so each annotator sees what the earlier ones wrote.
  for (const auto& a : list) a->annotate(record, ctx);
}

}  // namespace annot_test
