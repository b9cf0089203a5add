/*
 * Realigns reads around indel targets shard by shard. The Realigner parses options, loads
 * known-site VCFs and an optional interval list, and notes which read-group platforms are never
 * cleaned. Each Engine copies the VCF caches and owns a RealignMateFixer that restores output
 * order and mends mates. begin widens the shard into a window [lo, hi). Each exec call detects
 * events up to its end, hands reads that end before each event straight to the fixer, cleans each
 * target's reads, and keeps the last event pending when it may still grow. lo then advances only
 * as far as the pending target, the last handed-on read and the fixer all allow.
 */
#include "algo/realign/Realigner.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "algo/OptionParser.h"
#include "algo/realign/AlignedRead.h"
#include "algo/realign/Consensus.h"
#include "base/error.h"
#include "base/timer.h"
#include "base/textutil.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/bam/MergedBamHeader.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/interval/IntervalList.h"
#include "readdata/read/CigarWalker.h"
#include "readdata/read/Read.h"
#include "readdata/read/ReadCache.h"
#include "readdata/vcf/VCFCache.h"

namespace {

// Rows must stay in the order of RealignerOption: the long-option index returned by getopt is used
// directly as that enum.
const OptionSpec kRealignerOptions[] = {
    {"known_sites", 1, 'k', "VCF file of known indel"},
    {"chunk_size", 1, 0, nullptr},
    {"bam_compression", 1, 0, "BAM compression: 0-9, 0-faster, 9-better (default: 6)"},
    {"output_format", 1, 0, nullptr},
    {"cram_write_options", 1, 0, "CRAM output options"},
    {"interval_list", 1, 0, "Interval list to create realign targets"},
    {"max_isize_for_matefix", 1, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The short option 'k' is mapped onto kKnownSites by hand, since getopt reports it by character
// and not by index.
enum RealignerOption {
  kKnownSites,
  kChunkSize,
  kBamCompression,
  kOutputFormat,
  kCramWriteOptions,
  kIntervalList,
  kMaxIsizeForMatefix,
};

// kEmitMargin and kMaxBuffered configure the fixer. kMaxTargetReads caps the reads gathered for
// one target. kMaxCleanIsize bounds the insert size of a read that can be cleaned.
constexpr int32_t kEmitMargin = 200;
constexpr int32_t kMaxBuffered = 150000;
constexpr int32_t kMaxTargetReads = 20000;
constexpr int32_t kMaxCleanIsize = 3000;
// Reads the target search never cleans: bad mate, unmapped, secondary, QC
// failure, malformed or N CIGARs and zero mapping quality.
constexpr uint32_t kNotCleanedMask = 0x10000 | 0x4 | 0x100 | 0x200 | 0x20000 | 0x80000 | 0x100000 | 0x200000;

}  // namespace

// Names must match exactly, including case. A null platform counts as cleanable.
bool isNoCleanPlatform(const char* platform) {
  return platform && (!std::strcmp(platform, "454") || !std::strcmp(platform, "LS454") ||
                      !std::strcmp(platform, "IONTORRENT"));
}

// In help mode the constructor prints usage and option help, then returns without parsing or
// checking anything.
Realigner::Realigner(const AlgoContext& ctx, int32_t argc, char** argv) : ReadWriterAlgo(ctx, argv[0]) {
  fillBaseCodeTable();
  setCommandLine(argc, argv);
  OptionParser parser;
  parser.addTable(kRealignerOptions);
  if (ctx.mode == kModeHelp) {
    modeMask |= 1u << kModeHelp;
    std::fprintf(stderr,
                 "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                 "         --algo %s [algo_options] output.bam\n\n",
                 argv[0], argv[0]);
    parser.printHelp(stderr, "Options for %s:\n", argv[0]);
    return;
  }
  std::string intervalPath;
  int index = -1;
  // getopt returns 0 for a long option and sets index. Any other character except 'k' is rejected.
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    if (c == 'k') index = kKnownSites;
    else if (c != 0) throw InvalidArgument("Realigner: unknown option");
    switch (index) {
      case kKnownSites:
        knownSitePaths.emplace_back(optarg);
        if (!checkVcfAgainstReference(ctx.reference, optarg, 0))
          throw InvalidArgument(name + ": Contigs in vcf " + optarg + " are not compatible with reference");
        break;
      case kChunkSize:
        if (!parseInt32(optarg, chunkSize))
          throw InvalidArgument(ERROR_MESSAGE("%s: invalid chunk_size %s", name.c_str(), optarg));
        break;
      case kMaxIsizeForMatefix:
        // A negative bound would wrap the read window's margin.
        if (!parseInt32(optarg, maxIsizeForMatefix) || maxIsizeForMatefix < 0 ||
            maxIsizeForMatefix > INT32_MAX / 4)
          throw InvalidArgument(ERROR_MESSAGE("%s: invalid max_isize_for_matefix %s", name.c_str(), optarg));
        break;
      case kBamCompression: writerOptions["bam_compression"] = optarg; break;
      case kOutputFormat: outputFormat = optarg; break;
      case kCramWriteOptions: parseKeyValueMap(optarg, ",", "=", writerOptions); break;
      case kIntervalList: intervalPath = optarg; break;
      default: throw InvalidArgument("Realigner: unknown option");
    }
  }
  // Exactly one positional argument, the output path, must remain after the options.
  if (optind >= argc) throw InvalidArgument("Realigner: missing output file");
  if (optind + 1 < argc) throw InvalidArgument(name + ": extra argument after output");
  if (!ctx.reference) {
    if (ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", name.c_str()));
    throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference and bam input", name.c_str()));
  }
  if (!ctx.reads) throw InvalidArgument(ERROR_MESSAGE("%s: Missing bam input", name.c_str()));
  outputPath = argv[optind];
  checkOutputFolder(outputPath);
  modeMask |= 1u << kModeSharded;

  // The interval list is merged and checked against the reference contigs, then stored per contig
  // in regionMap for detectEvents.
  if (!intervalPath.empty()) {
    IntervalList list;
    if (!list.load(intervalPath)) throw RuntimeError(name + ": Failed to load interval list " + intervalPath);
    list.sortAndMerge();
    std::vector<Contig> contigs;
    std::map<std::string, int32_t> names;
    ctx.reference->getContigs(contigs, names);
    if (list.checkContigs(contigs) < 1)
      throw RuntimeError(name + ": the contigs in target list don't match the reference");
    hasIntervalList = true;
    list.toRegionMap(regionMap);
  }
  for (const std::string& path : knownSitePaths) knownSites.push_back(new VCFCache(path.c_str()));

  // Driver intervals are accepted only when the dbglevel environment variable is set. That
  // variable also sets the debug mask.
  if (const char* level = std::getenv("dbglevel")) setRealignDebugLevel(std::atoi(level));
  else if (ctx.intervals) throw InvalidArgument(name + ": interval is not supported");

  // Each read group clears onlyNoCleanPlatforms or sets hasNoCleanPlatforms, depending on its
  // platform.
  for (const ReadGroupInfo& group : ctx.reads->header->readGroups) {
    if (isNoCleanPlatform(group.platform)) hasNoCleanPlatforms = true;
    else onlyNoCleanPlatforms = false;
  }
}

Realigner::~Realigner() {
  for (VCFCache* cache : knownSites) delete cache;
}

Algo::Engine* Realigner::createEngine(const AlgoContext& walkerContext) { return new Engine(walkerContext, this); }

// ---- engine

Realigner::Engine::Engine(const AlgoContext& ctx, Realigner* algo)
    : ReadWriterAlgo::Engine(ctx, algo,
                             ReadWriter::create(algo->outputPath, ctx.reference, algo->writerOptions, algo->outputFormat)),
      fixer(ctx, [this](BamRecord* record) {
              // A negative return from write counts as a failed write.
              if (write(record) < 0) failWrite();
            },
            algo->maxIsizeForMatefix, kEmitMargin, kMaxBuffered) {
  // Each engine gets its own cache copies, so its setContig and load calls do not touch another
  // engine's state.
  for (VCFCache* cache : algo->knownSites) knownSites.push_back(new VCFCache(*cache));
}

Realigner::Engine::~Engine() {
  for (VCFCache* cache : knownSites) delete cache;
}

void Realigner::Engine::begin() {
  if (ctx->mode == kModeHelp) return;
  ReadWriterAlgo::Engine::begin();
  // The window reaches past the shard by the mate-fix bound plus 500 on each side. Example: a
  // bound of 3000 and a shard starting at 2000 give lo = 0, since 2000 < 3500. hi is clamped to
  // the contig length, and the unsigned and 64-bit arithmetic keeps the sums from overflowing.
  const uint32_t margin = uint32_t(realigner()->maxIsizeForMatefix) + 500;
  lo = uint32_t(lo) < margin ? 0 : int32_t(uint32_t(lo) - margin);
  uint32_t length = ctx->contig ? ctx->contig->length : 0;
  hi = int32_t(std::min<uint64_t>(length, uint64_t(uint32_t(hi)) + margin));
  detectedUpTo = uint32_t(lo);
  lastOutputRead_ = nullptr;
  events.clear();
  for (VCFCache* cache : knownSites) cache->setContig(ctx->shard.contig);
  fixer.trace = realignDebugLevel() & kDebugMateFix ? stderr : nullptr;
  fixer.reset(lo);
  if (realigner()->hasIntervalList) {
    regionCursor_ = 0;
    auto it = realigner()->regionMap.find(ctx->shard.contig);
    contigRegions_ = it == realigner()->regionMap.end() ? nullptr : &it->second;
  }
}

// Each call covers [pos, end). The call that reaches the shard's end stretches end to hi, so the
// window tail beyond the shard is handled too.
void Realigner::Engine::exec(int32_t pos, int32_t end) {
  // Records placed past the contig's end get a step of their own after the
  // shard's last one: nothing there to realign, they are written as read.
  if (ctx->contig && uint32_t(pos) >= ctx->contig->length) {
    ReadList past;
    ctx->reads->getReads(uint32_t(pos), uint32_t(end), 0, past);
    writeReads(past, uint32_t(pos));
    return;
  }
  const int32_t debug = realignDebugLevel();
  if (uint32_t(end) == ctx->shard.end) end = hi;
  for (VCFCache* cache : knownSites) cache->load(uint32_t(lo), uint32_t(end));
  detectEvents(detectedUpTo, uint32_t(end));
  detectedUpTo = uint32_t(end);
  // Reads before the last handed-on one are already out. The fetch restarts at that read, which
  // emitReadsBefore and processTarget treat as the list's sentinel.
  int32_t readStart = lastOutputRead_ ? std::max(lo, lastOutputRead_->pos) : lo;
  if (debug & kDebugStep) std::fprintf(stderr, "s = %d e = %d s_ = %d \n", pos, end, readStart);
  ReadList reads;
  ctx->reads->getReads(uint32_t(readStart), uint32_t(end), 0, reads);
  const size_t fetched = reads.size();

  if (events.empty()) {
    emitReadsBefore(uint32_t(end), reads);
  } else {
    // The last event is held back because its reach (farestPos) may run past this step's end.
    TargetEvent last = std::move(events.back());
    events.pop_back();
    for (const TargetEvent& ev : events) {
      emitReadsBefore(uint32_t(ev.bound()), reads);
      processTarget(ev, reads);
    }
    events.clear();
    emitReadsBefore(uint32_t(last.bound()), reads);
    // The last event is handled now at the window end, when it has no reach, or when its reach
    // ends within this step.
    if (end == hi || last.farestPos <= 0 || last.farestPos <= end) {
      processTarget(last, reads);
      emitReadsBefore(uint32_t(end), reads);
    } else {
      // It may still grow: its reads wait in the cache for the next step.
      bool cleanable = last.isTarget();
      events.push_back(std::move(last));
      // A non-target event holds no reads back, so they are emitted up to end.
      if (!cleanable) emitReadsBefore(uint32_t(end), reads);
    }
  }
  // At the window end every remaining read goes to the fixer, and the fixer's buffer is flushed.
  if (end == hi) {
    emitReadsBefore(UINT32_MAX, reads);
    fixer.flushAll();
  }

  // lo moves to the smallest of end, the pending target's bound, the last handed-on read's
  // position and the fixer's lastMateFixLoc, but never backward. Example: 5000, 4800, 4700 and
  // 4500 give lo = 4500, so the next fetch still finds reads the fixer could accept.
  const int32_t oldLo = lo;
  int64_t c = end;
  if (!events.empty() && events.back().bound() > 0 && events.back().isTarget()) c = events.back().bound();
  if (lastOutputRead_) c = std::max<int64_t>(oldLo, std::min<int64_t>(c, lastOutputRead_->pos));
  c = std::max<int64_t>(oldLo, std::min<int64_t>(c, fixer.lastMateFixLoc));
  lo = int32_t(c);
  if (debug & kDebugAfterStep) {
    std::fprintf(stderr,
                 "after exec %d, last_output_readpos=%d, lastMateFixLoc=%d, newstart=%d read_cnt=%lu curr_mem=%d "
                 "peak_mem=%d ",
                 pos, lastOutputRead_ ? lastOutputRead_->pos : -1, fixer.lastMateFixLoc, lo,
                 static_cast<unsigned long>(fetched), int32_t(residentMemoryBytes() >> 20),
                 int32_t(peakMemoryBytes() >> 20));
    if (!events.empty()) std::fprintf(stderr, "remaining ev : %d-%d\n", events.back().eventStart + 1,
                                      events.back().farestPos + 1);
    else std::fputc('\n', stderr);
  }
}

// The Read is converted into a new BAM record that the BufferedRead will own. canFlush is true
// because such reads are not part of a target batch.
void Realigner::Engine::handOn(Read* read) {
  BamRecord* record = BamRecord::create();
  read->toBam(*record);
  if (realignDebugLevel() & kDebugEmit) {
    std::fputs("emit ", stderr);
    printBamRecord(stderr, record, false);
    std::fputc('\n', stderr);
  }
  fixer.addRead(new BufferedRead(record, 0), true);
}

// The list always keeps the last handed-on read at its front as a sentinel. Entries before it are
// dropped. Reads are handed on in list order until the first one that ends past bound; later reads
// are not examined, even if they end sooner.
void Realigner::Engine::emitReadsBefore(uint32_t bound, ReadList& reads) {
  auto it = reads.begin();
  if (lastOutputRead_) {
    while (!reads.empty() && reads.front() != lastOutputRead_) reads.pop_front();
    if (reads.empty()) return;
    it = std::next(reads.begin());
  }
  while (it != reads.end()) {
    Read* r = *it;
    if (uint32_t(r->end) > bound) break;
    if (it != reads.begin()) reads.pop_front();
    lastOutputRead_ = r;
    handOn(r);
    it = std::next(reads.begin());
  }
}

// A read is eligible only if no mask bit is set, its insert size is within ±3000, and its platform
// is not a no-clean one. A paired read must also pass the mate-fix limits.
bool Realigner::Engine::eligible(const Read* r) const {
  const Realigner* a = realigner();
  if (a->onlyNoCleanPlatforms) return false;
  if (r->flagWord() & kNotCleanedMask) return false;
  if (r->isize < -kMaxCleanIsize || r->isize > kMaxCleanIsize) return false;
  if (a->hasNoCleanPlatforms && r->readGroup && isNoCleanPlatform(r->readGroup->platform)) return false;
  if (r->flag & 0x1) {
    // A moved read needs its mate mended, and only mates that both pass
    // through this engine's buffer are: not one on another contig (the read
    // cache marks those badmate as well), nor one past the buffer's
    // insert-size bound.
    if (a->maxIsizeForMatefix == 0) return false;
    if (!(r->flag & 0x8) && r->mtid != r->tid) return false;
    if (r->isize < -a->maxIsizeForMatefix || r->isize > a->maxIsizeForMatefix) return false;
  }
  return true;
}

// Consumes reads with pos ≤ eventStop using the same front-sentinel scheme as emitReadsBefore.
// Reads ending at or before eventStart join notToClean.
void Realigner::Engine::processTarget(const TargetEvent& event, ReadList& reads) {
  const int32_t a = event.eventStart, b = event.eventStop;
  if (!event.isTarget()) return;
  const int32_t debug = realignDebugLevel();
  if ((debug & kDebugTarget) && uint32_t(a) >= ctx->shard.start && uint32_t(a) < ctx->shard.end) {
    std::fprintf(stderr, "%s:%d", event.contig, a + 1);
    if (b > a) std::fprintf(stderr, "-%d", b + 1);
    std::fputc('\n', stderr);
  }
  std::vector<Read*> toClean, notToClean;
  auto it = reads.begin();
  if (lastOutputRead_ && it != reads.end()) ++it;
  std::unordered_map<Read*, AlignedRead*> realigned;
  while (it != reads.end()) {
    Read* r = *it;
    if (r->pos > b) break;
    if (it != reads.begin()) reads.pop_front();
    lastOutputRead_ = r;
    it = std::next(reads.begin());
    if (r->end <= a) {
      notToClean.push_back(r);
      continue;
    }
    (eligible(r) ? toClean : notToClean).push_back(r);
    // At 20000 reads the target is written uncleaned. Reads not yet consumed stay in the list for
    // later steps.
    if (int64_t(toClean.size() + notToClean.size()) >= kMaxTargetReads) {
      // Too deep to clean in reasonable time: written as they are.
      emitTargetReads(toClean, notToClean, realigned);
      return;
    }
  }
  if (!toClean.empty()) {
    CleanSettings s;
    s.contig = ctx->shard.contig;
    s.reference = ctx->reference;
    s.pool = ctx->pool;
    s.knownSites = knownSites;
    s.chunkSize = realigner()->chunkSize;
    s.lastFlushPos = fixer.lastFlushPos;
    s.maxIsize = fixer.maxIsize;
    try {
      // cleanReads fills realigned with new AlignedReads. On an exception they are freed and the
      // error is rethrown.
      cleanReads(s, event, toClean, realigned);
    } catch (...) {
      for (auto& entry : realigned) delete entry.second;
      throw;
    }
  }
  if (!toClean.empty() || !notToClean.empty()) emitTargetReads(toClean, notToClean, realigned);
  for (auto& entry : realigned) delete entry.second;
}

// Target reads are merged into one batch. Realigned reads get flags 0xFF, which includes
// kModified, and the others are copied unchanged. The batch is stable-sorted into output order
// before each read reaches the fixer.
void Realigner::Engine::emitTargetReads(const std::vector<Read*>& toClean, const std::vector<Read*>& notToClean,
                                        std::unordered_map<Read*, AlignedRead*>& realigned) {
  const int32_t debug = realignDebugLevel();
  if (debug & kDebugClean) {
    std::fputs("readsNotToClean:\n", stderr);
    for (Read* r : notToClean) {
      BamRecord* rec = BamRecord::create();
      r->toBam(*rec);
      printBamRecord(stderr, rec, false);
      std::fputc('\n', stderr);
      BamRecord::destroy(rec);
    }
    std::fputs("readsToClean:\n", stderr);
    for (Read* r : toClean) {
      auto found = realigned.find(r);
      BamRecord* rec = nullptr;
      if (found != realigned.end()) {
        printBamRecord(stderr, found->second->toBamRecord(false), false);
      } else {
        rec = BamRecord::create();
        r->toBam(*rec);
        printBamRecord(stderr, rec, false);
      }
      std::fputc('\n', stderr);
      BamRecord::destroy(rec);
    }
    std::fputs("-----\n", stderr);
  }
  std::vector<BufferedRead*> batch;
  batch.reserve(toClean.size() + notToClean.size());
  auto own = [](Read* r) {
    BamRecord* rec = BamRecord::create();
    r->toBam(*rec);
    return rec;
  };
  for (Read* r : notToClean) batch.push_back(new BufferedRead(own(r), 0));
  for (Read* r : toClean) {
    auto found = realigned.find(r);
    if (found != realigned.end()) batch.push_back(new BufferedRead(found->second->toBamRecord(true), 0xFF));
    else batch.push_back(new BufferedRead(own(r), 0));
  }
  std::stable_sort(batch.begin(), batch.end(), compareBufferedReads);
  for (BufferedRead* b : batch) {
    if (debug & kDebugEmit) {
      std::fputs("emit ", stderr);
      printBamRecord(stderr, b->record, false);
      std::fputc('\n', stderr);
    }
    fixer.addRead(b, false);
  }
}

// Index is relative to from. With keepMax, farestPos only grows; without it, the new value
// replaces the old.
void Realigner::Engine::markLocus(uint32_t from, uint32_t locus, uint32_t flags, int32_t farestPos, bool keepMax) {
  LocusMark& m = loci[locus - from];
  m.flags |= flags;
  if (!keepMax || farestPos > m.farestPos) m.farestPos = farestPos;
}

// Builds per-locus marks over [from, to), first from known sites and then from read CIGARs. It
// then turns each marked locus into a TargetEvent, merging it into the previous event while that
// event's reach passes the locus. With an interval list, a range that overlaps no region is
// skipped entirely.
void Realigner::Engine::detectEvents(uint32_t from, uint32_t to) {
  if (to <= from) return;
  const Realigner* a = realigner();
  if (a->hasIntervalList) {
    if (!contigRegions_) return;
    const std::vector<Region>& regions = *contigRegions_;
    while (size_t(regionCursor_) < regions.size() && regions[size_t(regionCursor_)].end <= from) ++regionCursor_;
    if (size_t(regionCursor_) >= regions.size() || regions[size_t(regionCursor_)].start >= to) return;
  }
  const int32_t debug = realignDebugLevel();
  auto inShard = [&](uint32_t locus) { return locus >= ctx->shard.start && locus < ctx->shard.end; };
  // Every call starts from fresh marks. A locus whose farestPos stays -1 yields no event.
  loci.assign(to - from, LocusMark());

  // Known sites.
  std::vector<const VCFCache::Event*> records;
  for (VCFCache* cache : knownSites) cache->get(from, to, records);
  for (const VCFCache::Event* e : records) {
    if (!(e->end > from && e->pos < to)) continue;
    const char* id = e->column(2);
    const char* ref = e->column(3);
    const char* alt = e->column(4);
    const int32_t n = int32_t(std::strlen(ref));
    auto markPoint = [&](uint32_t p) {
      if (p < from || p >= to) return;
      LocusMark& m = loci[p - from];
      m.flags |= LocusMark::kPoint;
      if (m.flags & LocusMark::kIndel) m.farestPos = int32_t(p) + 1;
      if ((debug & kDebugLocus) && inShard(p)) std::fprintf(stderr, "locus:%d set point event by event %s\n", p + 1, id);
    };
    // A record with a one-base ref and a one-base alt is a point event and needs no
    // classification.
    if (n == 1 && std::strlen(alt) == 1) {
      markPoint(e->pos);
      continue;
    }
    // All alt alleles must share one class, or the record counts as mixed.
    int32_t cls = 0;
    std::vector<std::string> alleles;
    splitAtSeparator(alt, ",", alleles);
    for (const std::string& allele : alleles) {
      int32_t c = classifyAllele(n, allele.c_str());
      if (cls == 0) cls = c;
      else if (c != cls) cls = kAlleleMixed;
    }
    const uint32_t refEnd = e->pos + uint32_t(n);
    const int32_t far = int32_t(refEnd);
    switch (cls) {
      case kAlleleIgnored: break;
      // An MNP marks nothing new. It only sets the reach of loci already marked indel to the
      // record's ref end.
      case kAlleleMnp:
        for (uint32_t p = std::max(e->pos, from); p < std::min(refEnd, to); ++p) {
          LocusMark& m = loci[p - from];
          if (m.flags & LocusMark::kIndel) {
            m.farestPos = far;
            if ((debug & kDebugLocus) && inShard(p))
              std::fprintf(stderr, "locus:%d set by event %s farestPos=%d\n", p + 1, id, far);
          }
        }
        break;
      case kAlleleSnp: markPoint(e->pos); break;
      case kAlleleIndel:
        // A single insertion-class allele with a one-base ref marks one insertion locus, reaching
        // pos + 1. Every other indel record falls through and marks its whole ref span.
        if (n == 1 && alleles.size() == 1 && e->pos >= from) {
          if (e->pos < to) {
            LocusMark& m = loci[e->pos - from];
            m.flags |= LocusMark::kIndel | LocusMark::kInsertion;
            m.farestPos = int32_t(e->pos) + 1;
            if ((debug & kDebugLocus) && inShard(e->pos))
              std::fprintf(stderr, "locus:%d set insert by event %s farestPos=%d\n", e->pos + 1, id, m.farestPos);
          }
          break;
        }
        [[fallthrough]];
      case kAlleleMixed:
        for (uint32_t p = std::max(e->pos, from); p < std::min(refEnd, to); ++p) {
          LocusMark& m = loci[p - from];
          m.flags |= LocusMark::kIndel | (cls == kAlleleMixed ? uint32_t(LocusMark::kPoint) : 0u);
          m.farestPos = far;
          if ((debug & kDebugLocus) && inShard(p))
            std::fprintf(stderr, "locus:%d set indel by event %s farestPos=%d\n", p + 1, id, far);
        }
        break;
      default: break;
    }
  }

  // Reads: indels mark loci; every covered locus learns how far its reads reach.
  ReadList reads;
  // Only reads passing targetReadMask feed detection.
  ctx->reads->getReads(from, to, int32_t(a->targetReadMask), reads);
  for (Read* r : reads) {
    int32_t winBegin = std::max<int32_t>(int32_t(from), r->pos);
    int32_t winEnd = std::min<int32_t>(int32_t(to), r->end);
    // Past a short insert the read runs into adapter, whose bases say
    // nothing about indels.
    if (r->isize != 0 && r->isize <= 100 && (r->flag & 0xD) == 0x1 && bool(r->flag & 0x10) != bool(r->flag & 0x20)) {
      if (!(r->flag & 0x10)) {
        if (int64_t(r->mpos) + r->isize >= r->pos)
          winEnd = int32_t(std::min<int64_t>(winEnd, int64_t(r->pos) + std::abs(int64_t(r->isize))));
      } else if (r->end > r->mpos + 1) {
        winBegin = std::max(winBegin, r->mpos);
      }
    }
    if (winBegin >= winEnd) continue;
    CigarWalker w;
    CigarWalker::init(*r, w, winBegin, winEnd, kCigarKindMatch | kCigarKindInsertion | kCigarKindDeletion);
    while (CigarWalker::next(*r, w)) {
      if (!(w.refBegin < int32_t(to) && w.refEnd > int32_t(from))) continue;
      if (w.kind == kCigarKindMatch) {
        for (int32_t p = std::max(w.refBegin, int32_t(from)); p < w.refEnd; ++p) {
          LocusMark& m = loci[uint32_t(p) - from];
          if (r->end > m.farestPos) m.farestPos = r->end;
          if ((debug & kDebugLocus) && inShard(uint32_t(p)))
            std::fprintf(stderr, "locus:%d update farestPos by read %s farestPos=%d\n", p + 1, r->name, r->end);
        }
      } else if (w.kind == kCigarKindDeletion && w.refBegin < w.refEnd) {
        for (int32_t p = std::max(w.refBegin, int32_t(from)); p < w.refEnd; ++p) {
          LocusMark& m = loci[uint32_t(p) - from];
          m.flags |= LocusMark::kIndel;
          if (r->end > m.farestPos) m.farestPos = r->end;
          if ((debug & kDebugLocus) && inShard(uint32_t(p)))
            std::fprintf(stderr, "locus:%d set del by read %s farestPos=%d\n", p + 1, r->name, r->end);
        }
      }
      // An insertion is marked on the reference base before it. When the current element runs on
      // past the window edge (next piece of the same kind at winEnd), no insertion is marked.
      bool cutAtEnd = w.nextKind == w.kind && w.refEnd == w.winEnd;
      if (w.nextKind == kCigarKindInsertion && !cutAtEnd && w.refEnd <= int32_t(to) && w.refEnd > int32_t(from)) {
        uint32_t p = uint32_t(w.refEnd - 1);
        LocusMark& m = loci[p - from];
        m.flags |= LocusMark::kIndel | LocusMark::kInsertion;
        if (r->end > m.farestPos) m.farestPos = r->end;
        if ((debug & kDebugLocus) && inShard(p))
          std::fprintf(stderr, "locus:%d set insertion by read %s farestPos=%d\n", p + 1, r->name, r->end);
      }
    }
  }

  // Events.
  for (uint32_t e = from; e < to; ++e) {
    // regionCursor_ only moves forward, so loci and calls must come in increasing order.
    if (a->hasIntervalList) {
      const std::vector<Region>& regions = *contigRegions_;
      while (size_t(regionCursor_) < regions.size() && regions[size_t(regionCursor_)].end <= e) ++regionCursor_;
      if (size_t(regionCursor_) >= regions.size() || e < regions[size_t(regionCursor_)].start) continue;
    }
    const LocusMark& m = loci[e - from];
    if (!(m.flags & (LocusMark::kIndel | LocusMark::kPoint)) || m.farestPos == -1) continue;
    int32_t type = TargetEvent::kPoint;
    // An indel locus that is also a point becomes kIndel | kPoint. A locus with neither mark was
    // skipped above.
    if (m.flags & LocusMark::kIndel) type = m.flags & LocusMark::kPoint ? TargetEvent::kIndel | TargetEvent::kPoint : int32_t(TargetEvent::kIndel);
    // An insertion event stops one base after its locus. Other events stop at the locus itself.
    TargetEvent ev(ctx->shard.contig, e, m.flags & LocusMark::kInsertion ? e + 1 : e, m.farestPos, type);
    if ((debug & kDebugEvent) && inShard(e)) {
      std::fprintf(stderr, "locus:%s:%d-%d indel:%c point:%c insertion:%c farestPos:%d\n", ev.contig, e + 1,
                   ev.locStop + 1, m.flags & LocusMark::kIndel ? 't' : 'f', m.flags & LocusMark::kPoint ? 't' : 'f',
                   m.flags & LocusMark::kInsertion ? 't' : 'f', m.farestPos);
      std::fprintf(stderr, "Event: start=%d stop=%d farestPos:%d\n", ev.eventStart == -1 ? -1 : ev.eventStart + 1,
                   ev.eventStop == -1 ? -1 : ev.eventStop + 1, ev.farestPos);
    }
    // A new event is merged into the previous one when that event's reach extends past this locus.
    if (!events.empty() && events.back().farestPos > 0 && events.back().farestPos > int32_t(e)) events.back().merge(ev);
    else events.push_back(std::move(ev));
  }
}

namespace {
// Registers the Realigner under the name "Realigner" with the algorithm builder.
const TemplateAlgoBuilder<Realigner> realignerBuilder("Realigner");
}  // namespace
