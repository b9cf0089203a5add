// prepareAssemblySequences: the assemblers' input sequences from read clips,
// kept apart from the assembly, which never sees a read.
#include <algorithm>
#include <string>
#include <vector>

#include "algo/assembler/HCLocalAssembler.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/filter/ReadClip.h"

namespace {

constexpr size_t kReadAhead = 16, kBasesAhead = 8;

// Asks for the cache lines of p[from, to) (nothing for a null p).
template <typename T>
void prefetchSpan(const T* p, int32_t from, int32_t to) {
  if (!p || to <= from) return;
  const char* a = reinterpret_cast<const char*>(p + from);
  const char* b = reinterpret_cast<const char*>(p + to);
  for (const char* at = a; at < b; at += 64) __builtin_prefetch(at);
  __builtin_prefetch(b - 1);
}

}  // namespace

std::unique_ptr<AssemblySequences> prepareAssemblySequences(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                                            const std::vector<Haplotype*>& givenAlleles, FILE* trace,
                                                            int32_t minStretchLength, int32_t minBaseQual,
                                                            const ClipQualityEdit* edit, bool copyBases) {
  static constexpr char kAnonymousSample[] = "XXX_UNNAMED_XXX";
  auto seqs = std::make_unique<AssemblySequences>();
  seqs->minStretchLength = minStretchLength;
  seqs->minBaseQual = static_cast<uint8_t>(minBaseQual);
  seqs->add("ref", kAnonymousSample, ref.bases, 0, static_cast<int32_t>(ref.length()), 1, true);
  for (const Haplotype* allele : givenAlleles)
    seqs->add("activeAllele", kAnonymousSample, allele->bases, 0, static_cast<int32_t>(allele->length()), 1000,
              false);
  if (trace) {
    std::fputs("sorted read clips : \n", trace);
    if (edit) edit->traceHeader(trace);
  }
  if (copyBases) {
    // Reserved whole, so that no entry's pointer moves.
    size_t total = 0;
    for (const ReadClip& clip : clips) total += static_cast<size_t>(std::max(clip.eoff - clip.soff, 0));
    seqs->ownedBases.reserve(total);
  }
  std::vector<uint8_t> capped;
  for (size_t i = 0; i < clips.size(); ++i) {
    // Deep windows' reads lie scattered over many MB: the read a few clips
    // ahead, and the bases and qualities of a nearer one, are fetched while
    // this clip is cut into stretches.
    if (i + kReadAhead < clips.size()) __builtin_prefetch(clips[i + kReadAhead].read);
    if (i + kBasesAhead < clips.size()) {
      const ReadClip& ahead = clips[i + kBasesAhead];
      prefetchSpan(ahead.read->bases, ahead.soff, ahead.eoff);
      prefetchSpan(ahead.read->quals, ahead.soff, ahead.eoff);
    }
    const ReadClip& clip = clips[i];
    Read* read = clip.read;
    const char* bases = read->getBases();
    const uint8_t* quals = read->getQuals() + clip.soff;
    if (clip.mate || edit) {
      capped.resize(static_cast<size_t>(std::max(clip.eoff - clip.soff, 0)));
      if (clip.mate) {
        quals = ReadClip::getQuals(capped.data(), clip);  // fills the copy
      } else {
        std::copy(quals, quals + capped.size(), capped.begin());
      }
      if (edit) {
        edit->edit(clip, capped.data());
        quals = capped.data();
      }
    }
    const char* sample = read->readGroup && read->readGroup->sample ? read->readGroup->sample : "";
    if (trace) {
      std::string line = std::string(sample) + " " + std::to_string(i) + ":" + std::to_string(clip.sloc + 1u) + ":" +
                         (read->name ? read->name : "") + "\n";
      line.append(bases + clip.soff, bases + clip.eoff);
      line += " Q:";
      for (int32_t j = 0; j < clip.eoff - clip.soff; ++j) line += static_cast<char>(quals[j] + 33);
      line += "\n";
      std::fwrite(line.data(), 1, line.size(), trace);
    }
    if (copyBases && clip.eoff > clip.soff) {
      // Stretches are kept relative to the clip's start, so the copy of the
      // clip's bases stands for them unchanged.
      std::vector<char>& owned = seqs->ownedBases;
      const size_t at = owned.size();
      owned.insert(owned.end(), bases + clip.soff, bases + clip.eoff);
      seqs->addReadStretches(sample, read->name, owned.data() + at, 0, clip.eoff - clip.soff,
                             reinterpret_cast<const int8_t*>(quals));
      continue;
    }
    seqs->addReadStretches(sample, read->name, bases, clip.soff, clip.eoff, reinterpret_cast<const int8_t*>(quals));
  }
  return seqs;
}
