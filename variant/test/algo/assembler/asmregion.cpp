// asmregion: assembles windows of a BAM with the read-threading assembler and
// the haplotype callers' settings, for checks against planted truth.
//
//   asmregion [options] BAM FASTA BED
//
// Each BED line (contig, start, end; further columns ignored) is an active
// region; the assembled window is that region widened by -e bases.  Reads
// overlapping the window (not unmapped, secondary, QC-failed or duplicate)
// are cut to it as read clips, given alleles inside the region become
// haplotypes, and HCLocalAssembler runs with k-mer sizes 10,25, prune factor
// 2, dangling-branch recovery and 128 paths per graph.  Per window, in BED
// order:
//
//   W <tab> contig:start-end <tab> name <tab> status <tab> haplotype count
//   H <tab> i <tab> R|A <tab> score <tab> CIGAR <tab> bases      (result order)
//   V <tab> i <tab> contig <tab> pos <tab> REF <tab> ALT        (its events)
//
// status is the assembler's: HAS_VARIATION when some graph came through its
// cleanup (also one holding the reference alone), REFERENCE_ONLY when no
// k-mer size gave a graph or cleanup lost the reference's ends, FAILED when
// the window could not be assembled (or asmregion refused its input); a
// failed window is named in a warning on standard error, after the
// assembler's own.  With --trim the result is also
// trimmed with the germline parameters:
//
//   T <tab> trimmed active <tab> trimmed extended <tab> haplotype region
//   TH / TV lines as H / V for the trimmed haplotypes
//
// Options: -e N region extension (0); -k LIST k-mer sizes; -g VCF given
// alleles (plain text); -t N pool threads (1: everything on the main
// thread); -d FLAGS assembler debug flags (4: graph text on standard error);
// --adaptive adaptive pruning; --no-retry no larger k-mer sizes; --no-dangling
// no dangling-branch recovery; --trim; --perturb SEED random-size allocations
// around every window, moving the heap under the assembler; --times FILE the
// assembly time of each window in microseconds, one per line in BED order.
//
// --assembler multikmer runs MultiKmerAssembler instead, at the smallest -k
// size with the germline callers' settings (evidence derived for ploidy 2
// and missing rate 1e-9, the window's smallest depth over the region capped
// at 1000, clips resampled to depth 1000, 16 haplotypes), or with --somatic
// the somatic ones (128 haplotypes, 500 junction vertices, the default
// evidence, no resampling, co-aligned CIGARs); --coalign 0|1 picks the
// germline CIGAR mode.
//
// --assembler feature runs FeatureGraphAssembler instead on the clips the
// germline caller cuts (bases of quality 10 and more, soft clips kept where
// the fragment end is known, overlapping mates capped), with its settings
// changed by --fg_min_base_qual, --fg_min_depth, --fg_min_indel_support,
// --fg_min_indel_ratio, --fg_min_snp_support, --fg_min_snp_ratio,
// --fg_min_scaffold_support, --fg_max_haplotype, --fg_extend_softclip and
// --fg_extend_softclip_thresh; given alleles only enter the trimming.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "algo/assembler/HCLocalAssembler.h"
#include "algo/assembler/Haplotype.h"
#include "algo/assembler/TrimAssembly.h"
#include "algo/assembler/feature/FeatureGraphAssembler.h"
#include "algo/assembler/multikmer/MultiKmerAssembler.h"
#include "base/coop.h"
#include "base/error.h"
#include "readdata/bam/BAMHandle.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/filter/ReadClip.h"
#include "readdata/read/ReadCache.h"

namespace {

struct Options {
  int32_t extension = 0;
  std::vector<int32_t> kmerSizes = {10, 25};
  std::string given;
  int threads = 1;
  int32_t debugFlags = 0;
  bool adaptive = false, noRetry = false, noDangling = false, trim = false;
  bool perturb = false;
  uint32_t perturbSeed = 0;
  std::string times;
  std::string assembler;  // empty: read-threading
  bool somatic = false;
  bool coalign = false;
  FeatureGraphParam featureGraph;
};

// Sets the feature-graph option `name` (without its leading dashes).
bool setFeatureOption(FeatureGraphParam& p, const std::string& name, const char* value) {
  if (name == "fg_min_base_qual") p.minBaseQual = std::atoi(value);
  else if (name == "fg_min_depth") p.minDepth = std::atoi(value);
  else if (name == "fg_min_indel_support") p.minIndelSupport = std::atoi(value);
  else if (name == "fg_min_indel_ratio") p.minIndelRatio = std::atof(value);
  else if (name == "fg_min_snp_support") p.minSnpSupport = std::atoi(value);
  else if (name == "fg_min_snp_ratio") p.minSnpRatio = std::atof(value);
  else if (name == "fg_min_scaffold_support") p.minScaffoldSupport = std::atoi(value);
  else if (name == "fg_max_haplotype") p.maxHaplotypes = static_cast<uint32_t>(std::atoi(value));
  else if (name == "fg_extend_softclip") p.extendSoftclip = std::atoi(value) == 1;
  else if (name == "fg_extend_softclip_thresh") p.extendSoftclipThresh = std::atoi(value);
  else return false;
  return true;
}

// Storage for a window's read copies.  A deep window's copies run to tens
// of MB; freed by another thread than the one that allocated them, blocks
// that size from malloc raise its threshold for mapping memory, and from
// then on each worker's heap kept a window's worth of freed memory: at
// 10000x and 8 threads some 100 MB that no assembler used.  Blocks of 1 MB
// and more are mapped and unmapped here instead.
template <typename T>
struct WindowAllocator {
  using value_type = T;
  static constexpr size_t kMapped = size_t(1) << 20;
  WindowAllocator() = default;
  template <typename U>
  WindowAllocator(const WindowAllocator<U>&) {}
  T* allocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapped) return static_cast<T*>(::operator new(bytes));
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapped) ::operator delete(p);
    else munmap(p, bytes);
  }
  template <typename U>
  bool operator==(const WindowAllocator<U>&) const { return true; }
};

// The reads of one window, copied with everything they point to into one
// block, so that a window's task does not depend on the read cache's window
// (one allocation per window rather than several per read).
struct WindowReads {
  std::vector<Read, WindowAllocator<Read>> reads;  // plain reads: bases and qualities already decoded
  std::vector<uint32_t, WindowAllocator<uint32_t>> block;

  size_t bytes() const { return reads.capacity() * sizeof(Read) + block.capacity() * sizeof(uint32_t); }

  void copy(const std::vector<Read*>& list) {
    auto words = [](size_t bytes) { return (bytes + 3) / 4; };
    size_t total = 0;
    for (Read* r : list)
      total += static_cast<size_t>(r->nCigar) + words(std::strlen(r->name ? r->name : "") + 1) +
               2 * words(static_cast<size_t>(r->len));
    block.assign(total, 0);
    reads.clear();
    reads.reserve(list.size());
    uint32_t* at = block.data();
    for (Read* r : list) {
      Read copy(*r);
      const char* bases = r->getBases();
      const uint8_t* quals = r->getQuals();
      const size_t n = static_cast<size_t>(r->len), nameLength = std::strlen(r->name ? r->name : "") + 1;
      for (int32_t i = 0; i < r->nCigar; ++i) at[i] = r->cigarWord(i);
      copy.cigar = at;
      at += r->nCigar;
      std::memcpy(at, r->name ? r->name : "", nameLength);
      copy.name = reinterpret_cast<const char*>(at);
      at += words(nameLength);
      std::memcpy(at, bases, n);
      copy.bases = reinterpret_cast<char*>(at);
      at += words(n);
      std::memcpy(at, quals, n);
      copy.quals = reinterpret_cast<uint8_t*>(at);
      at += words(n);
      reads.push_back(copy);
    }
  }
};

struct GivenRecord {
  std::string contig;
  int32_t pos;  // 0-based
  std::string ref, alt;
};

struct Window {
  size_t index = 0;
  std::string contig, label;
  int32_t activeStart = 0, activeEnd = 0;  // the BED region
  int32_t start = 0, end = 0;              // the assembled window
  std::string ref;
  WindowReads reads;
  std::vector<GivenRecord> given;
};

std::vector<GivenRecord> readGivenAlleles(const std::string& path) {
  std::vector<GivenRecord> out;
  if (path.empty()) return out;
  std::ifstream in(path);
  if (!in) throw InvalidArgument(ERROR_MESSAGE("Cannot open the given-allele file %s", path.c_str()));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::string contig, pos, id, ref, alts, qual, filter;
    if (!(f >> contig >> pos >> id >> ref >> alts >> qual >> filter))
      throw RuntimeError(ERROR_MESSAGE("Given-allele file %s: a record with fewer than seven columns", path.c_str()));
    if (filter != "." && filter != "PASS") continue;
    std::istringstream a(alts);
    for (std::string alt; std::getline(a, alt, ',');) {
      if (alt.empty() || alt[0] == '<' || alt == "*" || alt == ".") continue;
      // Shared bases at either end carry nothing; one base of each stays.
      std::string r = ref;
      int32_t p = std::atoi(pos.c_str()) - 1;
      while (r.size() > 1 && alt.size() > 1 && r.back() == alt.back()) r.pop_back(), alt.pop_back();
      while (r.size() > 1 && alt.size() > 1 && r[0] == alt[0]) r.erase(0, 1), alt.erase(0, 1), ++p;
      out.push_back({contig, p, r, alt});
    }
  }
  return out;
}

std::string fmtScore(double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", s);
  return buf;
}

void printHaplotypes(std::string& out, const char* hTag, const char* vTag, const std::vector<Haplotype*>& haps,
                     const Haplotype& ref) {
  for (size_t i = 0; i < haps.size(); ++i) {
    const Haplotype* h = haps[i];
    out += std::string(hTag) + "\t" + std::to_string(i) + "\t" + (h->isRef ? "R" : "A") + "\t" + fmtScore(h->score) +
           "\t" + cigarToString(h->cigar) + "\t" + std::string(h->bases, h->len) + "\n";
    std::vector<HaplotypeEvent> events;
    h->getEvents(ref, events, 0);
    for (const HaplotypeEvent& e : events) {
      if (e.type == kEventSoftClip) continue;
      const std::string refAllele(ref.bases + (e.loc.start - ref.loc.start), static_cast<size_t>(e.loc.end - e.loc.start));
      out += std::string(vTag) + "\t" + std::to_string(i) + "\t" + e.loc.contigName + "\t" +
             std::to_string(e.loc.start + 1) + "\t" + refAllele + "\t" + e.allele() + "\n";
    }
  }
}

// Blocks of random sizes held while a window assembles, so that the
// assembler's objects land at addresses that differ from an unperturbed run.
struct HeapNoise {
  std::vector<std::unique_ptr<char[]>> blocks;
  HeapNoise(bool on, uint32_t seed, size_t window) {
    if (!on) return;
    std::mt19937 rng(seed * 7919u + static_cast<uint32_t>(window));
    const int n = 1 + static_cast<int>(rng() % 64);
    for (int i = 0; i < n; ++i) {
      const size_t size = 1 + rng() % 8192;
      blocks.emplace_back(new char[size]);
      blocks.back()[0] = static_cast<char>(i);
      if (rng() % 3 == 0) blocks[rng() % blocks.size()].reset();  // holes of freed blocks
    }
  }
};

// The multi-k-mer assembly of a window with a haplotype caller's settings.
GRAPH::AssemblyStatus assembleMultiKmer(const Options& o, const Window& w, const std::vector<ReadClip>& clips,
                                        const Haplotype& ref, const std::vector<Haplotype*>& given,
                                        AssemblyResultSet& result) {
  const int32_t k = *std::min_element(o.kmerSizes.begin(), o.kmerSizes.end());
  MultiKmerAssembler assembler;
  assembler.minBaseQual = 10;
  assembler.pruneFactor = 2;
  assembler.debugFlags = o.debugFlags;
  assembler.minKmerSize = assembler.maxKmerSize = k;
  std::unique_ptr<AssemblySequences> seqs;
  if (o.somatic) {
    assembler.maxHaplotypes = 128;
    assembler.maxNonPathVertices = 500;
    assembler.coalignHaplotypes = true;
    seqs = prepareAssemblySequences(clips, ref, given, nullptr, k, assembler.minBaseQual, nullptr);
    return assembler.runLocalAssembly_(*seqs, ref, result);
  }
  static constexpr int32_t kExpectedDepth = 1000;
  KmerEvidenceParam evidence;
  deriveKmerEvidenceParam(k, assembler.pruneFactor, evidence, 0.5 / 2, 1e-9, 80.0);
  // The smallest coverage of the region's positions by the clips.
  const int32_t from = w.activeStart - w.start, to = std::max(w.activeEnd - w.start, from + 1);
  std::vector<int32_t> change(static_cast<size_t>(to - from) + 1, 0);
  for (const ReadClip& c : clips) {
    const int64_t a = std::clamp<int64_t>(int64_t(c.sloc) - w.start, from, to);
    const int64_t b = std::clamp<int64_t>(int64_t(c.eloc) - w.start, from, to);
    if (a >= b) continue;
    ++change[static_cast<size_t>(a - from)];
    --change[static_cast<size_t>(b - from)];
  }
  int32_t depth = 0, minDepth = INT32_MAX;
  for (int32_t i = 0; i < to - from; ++i) minDepth = std::min(minDepth, depth += change[static_cast<size_t>(i)]);
  assembler.setKmerEvidence(evidence, std::min(minDepth, kExpectedDepth));
  assembler.coalignHaplotypes = o.coalign;
  std::vector<ReadClip> kept;
  resampleReadClips(clips, kept, static_cast<int32_t>(ref.length()), kExpectedDepth);
  seqs = assembler.prepareSequences(kept, ref, given, nullptr, k, {});
  return assembler.runLocalAssembly_(*seqs, ref, result);
}

// The feature-graph assembly of a window, on the clips the germline caller
// would cut from its reads.
GRAPH::AssemblyStatus assembleFeatureGraph(const Options& o, Window& w, const Haplotype& ref,
                                           AssemblyResultSet& result) {
  // What collectTrimmedReadClips does, straight from the window's reads: a
  // list of them would cost a node per read, tens of thousands at depth.
  std::vector<ReadClip> clips;
  clips.reserve(w.reads.reads.size());
  ReadClip c;
  for (Read& r : w.reads.reads)
    if (ReadClip::initTrimmed(&r, static_cast<uint32_t>(w.start), static_cast<uint32_t>(w.end), 10, c,
                              kClipFragmentEnd))
      clips.push_back(c);
  sortReadClips(clips);
  ReadClip::pairMatesByName(clips, 20, 0, 255);
  FeatureGraphAssembler assembler(&o.featureGraph, o.debugFlags);
  return assembler.assemble(ref, clips, result);
}

// What reading windows needs of its own: a FASTA handle and a read cache
// that walks forward through the windows given to it.
struct Reader {
  FAHandle* fasta;
  ReadCache* cache;
};

// Reads a window into `w`: its reference bases (the end clipped to the
// contig), its reads and the given alleles inside its region.
struct WindowLoader {
  const std::string& bamPath;
  const std::vector<GivenRecord>& given;

  void operator()(Reader& reader, Window& w) const {
    ReadCache& cache = *reader.cache;
    if (!cache.setContig(w.contig.c_str()))
      throw RuntimeError(
          ERROR_MESSAGE("Contig %s of the BED file is not in %s", w.contig.c_str(), bamPath.c_str()));
    std::string bases(static_cast<size_t>(w.end - w.start), '\0');
    const uint32_t got = reader.fasta->getSequence(w.contig.c_str(), static_cast<uint32_t>(w.start),
                                                   static_cast<uint32_t>(w.end), bases.data());
    bases.resize(got);
    w.end = w.start + static_cast<int32_t>(got);
    w.ref = std::move(bases);
    cache.advance(static_cast<uint32_t>(w.start), static_cast<uint32_t>(w.end));
    // A vector, not the cache's list: at depth the list's tens of thousands
    // of nodes, freed here, were merged by malloc on the window's first
    // large request, inside the timed assembly.
    std::vector<Read*> reads;
    cache.forEachRead(static_cast<uint32_t>(w.start), static_cast<uint32_t>(w.end), 0x4 | 0x100 | 0x200 | 0x400,
                      [&reads](Read* r) { reads.push_back(r); });
    w.reads.copy(reads);
    for (const GivenRecord& g : given) {
      if (g.contig == w.contig && g.pos >= w.activeStart && g.pos < w.activeEnd &&
          g.pos + static_cast<int32_t>(g.ref.size()) <= w.end)
        w.given.push_back(g);
    }
  }
};

struct WindowResult {
  std::string text;
  int64_t micros = 0;
};

WindowResult assembleWindow(const Options& o, Window& w) {
  WindowResult r;
  const std::string where = w.contig + ":" + std::to_string(w.start + 1) + "-" + std::to_string(w.end);
  HeapNoise noise(o.perturb, o.perturbSeed, w.index);
  std::string body;
  const char* status = "FAILED";
  size_t count = 0;
  const auto t0 = std::chrono::steady_clock::now();
  try {
    Haplotype ref(w.ref.data(), w.ref.size(), GenomeLoc{w.start, w.end, w.contig.c_str()}, true);
    ref.cigar = {Cigar::element(static_cast<uint32_t>(w.ref.size()), CIGAR_M)};

    // Given alleles: one haplotype over the window per allele, and its event.
    std::vector<std::unique_ptr<Haplotype>> givenOwned;
    std::vector<std::string> givenBases;
    std::vector<Haplotype*> givenHaps;
    std::vector<HaplotypeEvent> givenEvents;
    givenBases.reserve(w.given.size());
    for (const GivenRecord& g : w.given) {
      const int32_t p = g.pos - w.start, rl = static_cast<int32_t>(g.ref.size()), al = static_cast<int32_t>(g.alt.size());
      if (w.ref.compare(static_cast<size_t>(p), g.ref.size(), g.ref) != 0)
        throw RuntimeError(ERROR_MESSAGE("Given allele at %s:%d: REF %s differs from the reference", g.contig.c_str(),
                                         g.pos + 1, g.ref.c_str()));
      givenBases.push_back(w.ref.substr(0, static_cast<size_t>(p)) + g.alt + w.ref.substr(static_cast<size_t>(p + rl)));
      auto h = std::make_unique<Haplotype>(givenBases.back().data(), givenBases.back().size(), ref.loc, false);
      const int32_t tail = static_cast<int32_t>(w.ref.size()) - p - rl;
      int32_t type = kEventSubstitution;
      if (al > rl) {
        h->cigar = {Cigar::element(static_cast<uint32_t>(p + rl), CIGAR_M),
                    Cigar::element(static_cast<uint32_t>(al - rl), CIGAR_I)};
        type = kEventInsertion;
      } else if (al < rl) {
        h->cigar = {Cigar::element(static_cast<uint32_t>(p + al), CIGAR_M),
                    Cigar::element(static_cast<uint32_t>(rl - al), CIGAR_D)};
        type = kEventDeletion;
      } else {
        h->cigar = {Cigar::element(static_cast<uint32_t>(p + rl), CIGAR_M)};
      }
      h->cigar.pushMerge(static_cast<uint32_t>(tail), CIGAR_M);
      HaplotypeEvent e;
      e.type = type;
      e.loc = {g.pos, g.pos + rl, w.contig.c_str()};
      e.haplotype = h.get();
      e.alleleOffset = p;
      e.alleleLength = al;
      givenEvents.push_back(e);
      givenHaps.push_back(h.get());
      givenOwned.push_back(std::move(h));
    }

    // The feature-graph assembler cuts its own trimmed clips: the window
    // clips would be a wasted pass over every read.
    std::vector<ReadClip> clips;
    if (o.assembler != "feature") {
      // Cutting reads little more than each read's CIGAR, which lies apart
      // from the next one's by the read's bases and qualities: at depth
      // nearly every CIGAR missed the cache, so they are fetched ahead.
      constexpr size_t kCigarAhead = 16;
      std::vector<Read, WindowAllocator<Read>>& reads = w.reads.reads;
      clips.reserve(reads.size());
      for (size_t i = 0; i < reads.size(); ++i) {
        if (i + kCigarAhead < reads.size()) __builtin_prefetch(reads[i + kCigarAhead].cigar);
        ReadClip c;
        if (ReadClip::initWindow(&reads[i], static_cast<uint32_t>(w.start), static_cast<uint32_t>(w.end), c))
          clips.push_back(c);
      }
    }

    AssemblyResultSet result;
    GRAPH::AssemblyStatus assembled;
    if (o.assembler == "multikmer") {
      assembled = assembleMultiKmer(o, w, clips, ref, givenHaps, result);
    } else if (o.assembler == "feature") {
      assembled = assembleFeatureGraph(o, w, ref, result);
    } else {
      HCLocalAssembler assembler;
      assembler.minBaseQual = 10;
      assembler.pruneFactor = 2;
      assembler.maxPathsPerGraph = 128;
      assembler.recoverDanglingBranches = !o.noDangling;
      assembler.kmerSizes = &o.kmerSizes;
      assembler.noKmerSizeRetry = o.noRetry;
      assembler.adaptivePruning = o.adaptive;
      assembler.debugFlags = o.debugFlags;
      const int32_t minK = *std::min_element(o.kmerSizes.begin(), o.kmerSizes.end());
      std::unique_ptr<AssemblySequences> seqs(assembler.prepareSequences(clips, ref, givenHaps, nullptr, minK));
      assembled = assembler.runLocalAssembly_(*seqs, ref, result);
    }
    count = result.haplotypes.size();
    status = assembled == GRAPH::FAILED           ? "FAILED"
             : assembled == GRAPH::REFERENCE_ONLY ? "REFERENCE_ONLY"
                                                  : "HAS_VARIATION";
    if (assembled == GRAPH::FAILED)
      std::fprintf(stderr,
                   "asmregion: warning: window %s failed in the assembler: no k-mer size gave a usable graph, "
                   "or its warning above names a broken invariant\n",
                   where.c_str());
    printHaplotypes(body, "H", "V", result.haplotypes, ref);

    if (o.trim) {
      TrimParam param;
      if (!givenEvents.empty()) param.maxExtension = 300;
      const GenomeLoc active{w.activeStart, w.activeEnd, w.contig.c_str()};
      GenomeLoc trimmedActive{}, trimmedExtended{};
      std::vector<Haplotype*> cut;
      struct Free {
        std::vector<Haplotype*>& v;
        ~Free() {
          for (Haplotype* h : v) delete h;
        }
      } freeCut{cut};
      trimAssembly(param, active, o.extension, result.referenceHaplotype, result.haplotypes, givenEvents,
                   trimmedActive, trimmedExtended, cut, nullptr);
      if (!cut.empty()) {
        body += "T\t" + trimmedActive.toString() + "\t" + trimmedExtended.toString() + "\t" + cut[0]->loc.toString() +
                "\n";
        printHaplotypes(body, "TH", "TV", cut, ref);
      } else {
        body += "T\tnone\n";
      }
    }
  } catch (const std::exception& e) {
    status = "FAILED";
    count = 0;
    body.clear();
    std::fprintf(stderr, "asmregion: warning: window %s failed: %s\n", where.c_str(), e.what());
  }
  r.micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  r.text = "W\t" + where + "\t" + w.label + "\t" + status + "\t" + std::to_string(count) + "\n" + body;
  return r;
}

std::vector<int32_t> parseSizes(const char* text) {
  std::vector<int32_t> out;
  std::istringstream in(text);
  for (std::string s; std::getline(in, s, ',');) {
    const int v = std::atoi(s.c_str());
    if (v < 1 || v > 200) throw InvalidArgument(ERROR_MESSAGE("-k takes sizes from 1 to 200: %s", text));
    out.push_back(v);
  }
  if (out.empty()) throw InvalidArgument(ERROR_MESSAGE("-k takes a list of k-mer sizes"));
  return out;
}

int usage() {
  std::fprintf(stderr,
               "usage: asmregion [-e N] [-k LIST] [-g VCF] [-t N] [-d FLAGS] [--adaptive] [--no-retry] "
               "[--no-dangling] [--trim] [--perturb SEED] [--times FILE] [--assembler multikmer [--somatic] "
               "[--coalign 0|1]] [--assembler feature [--fg_OPTION VALUE]...] BAM FASTA BED\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::vector<std::string> positional;
  try {
    for (int k = 1; k < argc; ++k) {
      const std::string arg = argv[k];
      auto value = [&]() -> const char* {
        if (k + 1 >= argc) throw InvalidArgument(ERROR_MESSAGE("asmregion: %s needs a value", argv[k]));
        return argv[++k];
      };
      if (arg == "-e") o.extension = std::atoi(value());
      else if (arg == "-k") o.kmerSizes = parseSizes(value());
      else if (arg == "-g") o.given = value();
      else if (arg == "-t") o.threads = std::max(1, std::atoi(value()));
      else if (arg == "-d") o.debugFlags = static_cast<int32_t>(std::strtol(value(), nullptr, 0));
      else if (arg == "--adaptive") o.adaptive = true;
      else if (arg == "--no-retry") o.noRetry = true;
      else if (arg == "--no-dangling") o.noDangling = true;
      else if (arg == "--trim") o.trim = true;
      else if (arg == "--perturb") o.perturb = true, o.perturbSeed = static_cast<uint32_t>(std::atoi(value()));
      else if (arg == "--times") o.times = value();
      else if (arg == "--assembler") o.assembler = value();
      else if (arg == "--somatic") o.somatic = true;
      else if (arg == "--coalign") o.coalign = std::atoi(value()) != 0;
      else if (arg.rfind("--fg_", 0) == 0) {
        if (!setFeatureOption(o.featureGraph, arg.substr(2), value())) return usage();
      }
      else if (!arg.empty() && arg[0] == '-') return usage();
      else positional.push_back(arg);
    }
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 2;
  }
  if (positional.size() != 3) return usage();
  if (!o.assembler.empty() && o.assembler != "multikmer" && o.assembler != "feature") {
    std::fprintf(stderr, "asmregion: unknown assembler %s\n", o.assembler.c_str());
    return 2;
  }

  try {
    FAHandle fasta(positional[1].c_str());
    std::unique_ptr<BAMHandle> bam(openAlignmentFile(positional[0].c_str(), &fasta, true));
    ReadCache cache(std::vector<BAMHandle*>{bam.get()});
    const std::vector<GivenRecord> given = readGivenAlleles(o.given);

    std::ifstream bed(positional[2]);
    if (!bed) throw InvalidArgument(ERROR_MESSAGE("Cannot open the BED file %s", positional[2].c_str()));
    std::vector<Window> windows;
    for (std::string line; std::getline(bed, line);) {
      if (line.empty() || line[0] == '#' || line.rfind("track", 0) == 0) continue;
      std::istringstream f(line);
      Window w;
      if (!(f >> w.contig >> w.activeStart >> w.activeEnd) || w.activeEnd < w.activeStart || w.activeStart < 0)
        throw RuntimeError(ERROR_MESSAGE("BED file %s: malformed line '%s'", positional[2].c_str(), line.c_str()));
      f >> w.label;
      w.index = windows.size();
      w.start = std::max(0, w.activeStart - o.extension);
      w.end = w.activeEnd + o.extension;
      windows.push_back(std::move(w));
    }
    const WindowLoader load{positional[0], given};
    std::vector<int64_t> micros(windows.size(), 0);

    if (o.threads <= 1) {
      // Everything on this thread: a window is read, assembled and printed
      // before the next is read.
      Reader reader{&fasta, &cache};
      for (Window& source : windows) {
        Window w = std::move(source);  // gone, with its reads, once printed
        load(reader, w);
        const WindowResult r = assembleWindow(o, w);
        std::fputs(r.text.c_str(), stdout);
        micros[w.index] = r.micros;
      }
    } else {
      // The pool reads as well as assembles.  At 100x, reading a window
      // (inflating its BGZF blocks above all) takes a tenth of assembling
      // it: one reading thread beside eight assembling ones became the
      // run's critical path.  Windows go to the readers in runs of
      // consecutive windows, each run read by one task through one of
      // `kReaders` caches of its own; a run starts where the BAM index
      // starts a new 16 kb span, so the index query that begins it decodes
      // few records before its first window, or where the windows go back
      // (a cache reads again from there anyway).  The first runs are shorter
      // (1, 2, 4, 8 windows), so that the workers start assembling after a
      // window's reading rather than a whole run's.
      constexpr size_t kRunWindows = 16;
      constexpr size_t kReaders = 3;
      std::vector<size_t> runs;  // first window of each run, then the end
      for (size_t i = 0; i < windows.size(); ++i) {
        const Window& w = windows[i];
        if (runs.empty()) {
          runs.push_back(i);
          continue;
        }
        const Window& previous = windows[i - 1];
        const size_t want = std::min(kRunWindows, size_t(1) << std::min<size_t>(runs.size() - 1, 8));
        if (i - runs.back() >= want && (want < kRunWindows || w.contig != previous.contig ||
                                        (w.start >> 14) != (previous.start >> 14) || w.start < previous.start))
          runs.push_back(i);
      }
      runs.push_back(windows.size());
      const size_t runCount = runs.size() - 1;

      // Declared before the pool, whose destruction (joining it) may still
      // run queued tasks that use them when an error ends the run early.
      std::vector<std::unique_ptr<FAHandle>> readerFasta;
      std::vector<std::unique_ptr<ReadCache>> readerCaches;
      std::vector<Reader> readers;
      for (size_t k = 0; k < std::min(kReaders, runCount); ++k) {
        readerFasta.push_back(std::make_unique<FAHandle>(fasta));
        readerCaches.emplace_back(cache.clone(readerFasta.back().get()));
        readers.push_back(Reader{readerFasta.back().get(), readerCaches.back().get()});
      }
      std::vector<std::future<void>> runRead(runCount), assembled(windows.size());
      std::vector<std::exception_ptr> runError(runCount);
      std::vector<WindowResult> results(windows.size());
      // Bytes of window reads read and not yet assembled.  Readers outpace
      // the assembly of deep windows (at 10000x a window holds some 20 MB of
      // reads), and without a bound a run's windows all waited in memory:
      // a reader above it assembles queued windows itself until it is below.
      constexpr size_t kHeldBytes = size_t(64) << 20;
      std::atomic<size_t> held{0};
      size_t firstWindowBytes = 0;  // written by run 0's task, read once it is got

      thread_coop pool;
      for (int i = 0; i < o.threads; ++i) pool.spawn([](int32_t) {});
      // Reading comes before assembling: queued behind the windows in
      // flight, a run was read only just before its windows were due, and
      // the workers ran dry while it was.  The pool serves deeper levels
      // first; this thread queues the runs two levels down, and a run's task
      // queues its windows' assembly one level down.
      prioritize();
      prioritize();
      // Run r is read by reader k, whose previous run has been waited for
      // before this one is queued.
      auto readRun = [&](size_t r, size_t k) {
        Reader* reader = &readers[k];
        const size_t first = runs[r], last = runs[r + 1];
        runRead[r] = pool.submit([&, r, reader, first, last] {
          // A failure (a contig the BAM lacks, a damaged record) goes to
          // the thread printing the output, which ends the run with it: an
          // exception leaving a task would stop its worker.
          for (size_t i = first; i < last; ++i) {
            Window* w = &windows[i];
            try {
              load(*reader, *w);
            } catch (...) {
              runError[r] = std::current_exception();
              return;
            }
            // A window (its reads above all) goes as soon as it is
            // assembled, not when its output leaves: deep windows held until
            // their turn in BED order made the run's peak memory grow with
            // depth.
            WindowResult* result = &results[i];
            const size_t bytes = w->reads.bytes();
            if (i == 0) firstWindowBytes = bytes;
            held += bytes;
            assembled[i] = pool.submit([&o, &held, w, result, bytes] {
              *result = assembleWindow(o, *w);
              *w = Window{};
              held -= bytes;
            });
            // Windows above the bound are queued, or being assembled by
            // other workers; either way the bytes fall.
            while (i + 1 < last && held.load() > kHeldBytes)
              if (!pool.serveOne()) std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        });
      };
      // Windows in flight: output leaves in BED order, so a slow window at
      // the head holds the rest back; with only a few per thread the pool
      // ran dry behind it.  A run is queued for reading once the output has
      // come within `limit` windows of its first.
      const size_t limit = static_cast<size_t>(8 * o.threads);
      // Deep windows keep one reader: each cache holds a window's span of
      // decoded reads (some 40 MB at 10000x), and there reading, not
      // assembling, bounds the run anyway.  The first run (one window) is
      // read alone to tell.
      constexpr size_t kDeepWindowBytes = size_t(4) << 20;
      size_t readersInUse = readers.size();
      std::vector<size_t> lastRun(readers.size(), runCount);  // runCount: none yet
      size_t queued = 0;  // runs queued for reading
      auto queueNext = [&] {
        const size_t k = queued % readersInUse;
        // Its reader's previous run must be over (once got, it is).
        if (lastRun[k] < runCount && runRead[lastRun[k]].valid()) runRead[lastRun[k]].wait();
        readRun(queued, k);
        lastRun[k] = queued++;
      };
      auto readUpTo = [&](size_t window) {
        while (queued < runCount && runs[queued] <= window + limit) queueNext();
      };
      for (size_t r = 0; r < runCount; ++r) {
        if (r == 0) queueNext();
        else readUpTo(runs[r]);
        runRead[r].get();
        if (runError[r]) std::rethrow_exception(runError[r]);
        if (r == 0 && firstWindowBytes > kDeepWindowBytes) readersInUse = 1;
        for (size_t i = runs[r]; i < runs[r + 1]; ++i) {
          readUpTo(i);
          assembled[i].get();
          std::fputs(results[i].text.c_str(), stdout);
          micros[i] = results[i].micros;
          results[i] = WindowResult{};
        }
      }
      pool.join();
    }
    if (!o.times.empty()) {
      std::ofstream t(o.times);
      for (int64_t m : micros) t << m << "\n";
    }
  } catch (const Exception& e) {
    std::fprintf(stderr, "asmregion: %s\n", e.what());
    return 1;
  }
  return 0;
}
