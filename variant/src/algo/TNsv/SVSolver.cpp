#include "algo/TNsv/SVSolver.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "algo/OptionParser.h"
#include "algo/assembler/Cigar.h"
#include "base/coop.h"
#include "base/error.h"
#include "base/textutil.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFWriter.h"

namespace {

const OptionSpec kSolverOptions[] = {
    {"vcf", 1, 'v', "Input VCF file\n"},
    {"min_support", 1, 0, nullptr},
    {"min_match", 1, 0, nullptr},
    {"max_insertion", 1, 0, nullptr},
    {"max_overlap", 1, 0, nullptr},
    {"dump_matches", 0, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

const TemplateAlgoBuilder<SVSolver> svSolverBuilder("SVSolver");

// The input is walked in windows of this many bases per contig, in loading
// and in writing alike, so both see the records in the same order.
constexpr uint32_t kWindow = 1000;

char complementCode(char c) { return kComplementLetters[encodeBase(uint8_t(c))]; }

bool isBreakendAllele(const std::string& allele) {
  return allele.size() >= 2 && (allele.front() == '.' || allele.back() == '.');
}

// The breakend alleles of one record with their haplotypes and support, in
// allele order; `alleles` is the whole ALT list.
struct RecordBreakends {
  std::vector<std::string> alleles;
  std::vector<SVSolver::Breakend> ends;
};

RecordBreakends readRecord(const VCFCache::Event& event, int32_t sampleCount) {
  RecordBreakends r;
  if (std::strcmp(event.column(4), ".") == 0) return r;
  splitAtSeparator(event.column(4), ",", r.alleles);
  std::vector<int32_t> endOfAllele(r.alleles.size(), -1);
  for (size_t i = 0; i < r.alleles.size(); ++i) {
    if (!isBreakendAllele(r.alleles[i])) continue;
    SVSolver::Breakend b;
    b.chrom = event.column(0);
    b.pos = int32_t(event.pos);
    b.end = int32_t(event.end);
    b.alt = r.alleles[i];
    b.allele = int32_t(i);
    b.side = r.alleles[i].front() != '.' ? 1 : 0;
    endOfAllele[i] = int32_t(r.ends.size());
    r.ends.push_back(std::move(b));
  }
  if (r.ends.empty()) return r;
  for (VCFCache::Event::FieldIter it(event, -1); it.valid(); it.next()) {
    if (it.keyLength != 6 || std::strncmp(it.key, "BNDHAP", 6) != 0 || !it.value) continue;
    std::vector<std::string> items;
    splitAtSeparator(std::string(it.value, size_t(it.valueLength)).c_str(), ",", items);
    for (size_t i = 0; i < items.size() && i < endOfAllele.size(); ++i) {
      if (endOfAllele[i] < 0) continue;
      SVSolver::Breakend& b = r.ends[size_t(endOfAllele[i])];
      const size_t bar = items[i].find('|');
      const std::string sequence = items[i].substr(0, bar);
      if (bar != std::string::npos) b.cigar = items[i].substr(bar + 1);
      const std::string ins = b.alt.substr(1, b.alt.size() - 2);
      b.hap = b.side == 1 ? reverseComplementCode(sequence + ins) : ins + sequence;
    }
  }
  for (int32_t s = 0; s < sampleCount; ++s) {
    for (VCFCache::Event::FieldIter it(event, s); it.valid(); it.next()) {
      if (it.keyLength != 2 || std::strncmp(it.key, "AD", 2) != 0 || !it.value) continue;
      std::vector<std::string> values;
      splitAtSeparator(std::string(it.value, size_t(it.valueLength)).c_str(), ",", values);
      for (size_t k = 1; k < values.size() && k - 1 < endOfAllele.size(); ++k)
        if (endOfAllele[k - 1] >= 0) r.ends[size_t(endOfAllele[k - 1])].support += std::atoi(values[k].c_str());
    }
  }
  return r;
}

// A stretch of one contig that one task walks: bases [begin, end), begin a
// multiple of kWindow.
struct Slice {
  const Contig* contig = nullptr;
  uint32_t begin = 0;
  uint32_t end = 0;
};

std::vector<Slice> slicesOf(const std::vector<Contig>& contigs, int64_t windows) {
  const uint64_t span = uint64_t(std::clamp<int64_t>(windows, 1, 1 << 20)) * kWindow;
  std::vector<Slice> slices;
  for (const Contig& contig : contigs)
    for (uint64_t b = 0; b < contig.length; b += span)
      slices.push_back({&contig, uint32_t(b), uint32_t(std::min<uint64_t>(b + span, contig.length))});
  return slices;
}

// Calls `handle` for every record starting in the slice, window by window,
// in file order: loading and writing cut the input into the same slices, so
// both see the same records in the same order.
template <class Handle>
void walkSlice(VCFCache& cache, const Slice& slice, Handle&& handle) {
  std::vector<const VCFCache::Event*> events;
  cache.setContig(slice.contig->name);
  for (uint32_t w = slice.begin; w < slice.end; w += kWindow) {
    const uint32_t e = std::min(w + kWindow, slice.contig->length);
    cache.load(w, e);
    events.clear();
    cache.get(w, e, events);
    for (const VCFCache::Event* event : events)
      if (event->pos >= w && event->pos < e) handle(*event);
  }
}

// produce(cache, i) for every slice in pool tasks, each on its own copy of
// `cache`, and consume(i, result) on this thread as the results come in: in
// slice order, or with inOrder false in the order the tasks end, so that a
// slow slice holds back only itself.  At most kSlicesAhead results wait at a
// time, which bounds the memory of formatted output.
constexpr size_t kSlicesAhead = 64;

template <class Result, class Produce, class Consume>
void forEachSlice(VCFCache& cache, const std::vector<Slice>& slices, thread_coop* pool, bool inOrder,
                  Produce&& produce, Consume&& consume) {
  if (!pool || slices.size() < 2) {
    for (size_t i = 0; i < slices.size(); ++i) {
      Result result = produce(cache, i);
      consume(i, result);
    }
    return;
  }
  // A pool thread waits by serving tasks, which only waiting for a future
  // allows.
  if (thread_coop::nestingLevel() >= 0) inOrder = true;
  std::vector<Result> results(slices.size());
  std::vector<std::future<void>> futures(slices.size());
  // The slices whose tasks have ended, in the order they ended.
  std::mutex mutex;
  std::condition_variable ended;
  std::vector<size_t> order;
  order.reserve(slices.size());
  size_t submitted = 0, taken = 0;
  auto submitUpTo = [&](size_t limit) {
    for (; submitted < std::min(limit, slices.size()); ++submitted) {
      const size_t i = submitted;
      futures[i] = pool->submit([&, i] {
        // Told however the task ends: a failure is found through the future.
        struct Told {
          std::mutex& mutex;
          std::condition_variable& ended;
          std::vector<size_t>& order;
          size_t i;
          ~Told() {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(i);
            ended.notify_one();
          }
        } told{mutex, ended, order, i};
        // The task makes its own copy: made here in turn, the copies (0.17 ms
        // each, mostly their buffers) kept this thread from taking results
        // for the first 7 ms of a 40-slice pass.  Copying only reads what
        // opening `cache` set; the copy borrows the handle of `cache`, so it
        // is deleted before the task counts as done.
        VCFCache copy(cache);
        results[i] = produce(copy, i);
      });
    }
  };
  try {
    submitUpTo(kSlicesAhead);
    for (; taken < slices.size(); ++taken) {
      size_t i = taken;
      if (!inOrder) {
        std::unique_lock<std::mutex> lock(mutex);
        ended.wait(lock, [&] { return order.size() > taken; });
        i = order[taken];
      }
      pool->wait(futures[i]);
      std::future<void> done = std::move(futures[i]);
      done.get();
      consume(i, results[i]);
      results[i] = Result();
      submitUpTo(taken + 1 + kSlicesAhead);
    }
  } catch (...) {
    // Tasks still queued or running use this frame's variables.
    for (size_t i = 0; i < submitted; ++i)
      if (futures[i].valid()) pool->wait(futures[i]);
    throw;
  }
}

int64_t integerOption(const std::string& algo, const char* option, const char* text) {
  int32_t value = 0;
  if (!parseInt32(text, value))
    throw InvalidArgument(ERROR_MESSAGE("%s: option --%s needs an integer, not '%s'", algo.c_str(), option, text));
  return value;
}

}  // namespace

std::string reverseComplementCode(const std::string& text) {
  std::string out(text.rbegin(), text.rend());
  for (char& c : out) c = complementCode(c);
  return out;
}

bool SVSolver::Breakend::operator<(const Breakend& o) const {
  if (const int c = chrom.compare(o.chrom)) return c < 0;
  if (pos != o.pos) return uint32_t(pos) < uint32_t(o.pos);
  if (end != o.end) return uint32_t(end) < uint32_t(o.end);
  return allele < o.allele;
}

int32_t SVSolver::Breakend::refOffset(int32_t a) const {
  if (a <= 0) return 0;
  const Cigar elements(cigar);
  const int32_t n = int32_t(elements.size());
  if (n < 2) return 0;
  // The clip sits at the breakpoint end of the CIGAR: first for side 0,
  // last for side 1, whose walk runs towards smaller positions.
  int32_t result = 0;
  const int32_t first = side == 0 ? 1 : n - 2, stop = side == 0 ? n : -1, step = side == 0 ? 1 : -1;
  for (int32_t i = first; i != stop; i += step) {
    const int32_t length = int32_t(Cigar::getLength(elements[size_t(i)]));
    const uint32_t op = Cigar::getOp(elements[size_t(i)]);
    const bool read = Cigar::consumesQuery(op), reference = Cigar::consumesReference(op);
    if (a < length && read) {
      if (reference) result += a;
      break;
    }
    if (read) a -= length;
    if (reference) result += length;
  }
  return side == 0 ? result : -result;
}

KmpSearcher::KmpSearcher(const char* pattern, int32_t length)
    : pattern_(pattern), length_(length), failure_(size_t(length) + 1) {
  failure_[0] = -1;
  int32_t k = -1;
  for (int32_t i = 0; i < length; ++i) {
    while (k >= 0 && pattern[k] != pattern[i]) k = failure_[size_t(k)];
    failure_[size_t(i) + 1] = ++k;
  }
}

int32_t KmpSearcher::find(const char* text, int32_t from, int32_t to) const {
  if (length_ == 0) return from <= to ? from : -1;
  int32_t i = from, j = 0;
  while (i <= to - length_) {
    if (pattern_[j] == text[i + j]) {
      if (++j == length_) return i;
    } else {
      i += j - failure_[size_t(j)];
      j = std::max(0, failure_[size_t(j)]);
    }
  }
  return -1;
}

bool SVSolver::hasLeadingRepeat(const std::string& seq, int64_t minCopies, int64_t minSpan, int64_t maxPeriod) {
  const int64_t n = int64_t(seq.size());
  if (minCopies > n || maxPeriod == 0 || minCopies <= 0) return false;
  for (int64_t unit = 1; unit <= maxPeriod && unit <= n / minCopies; ++unit) {
    int64_t copies = 1;
    const int64_t bound = std::max(unit * minCopies, minSpan);
    if (unit < n && unit < bound) {
      for (int64_t k = 1;; ++k) {
        // A last copy shorter than the unit counts when it matches.
        const int64_t length = std::min(unit, n - k * unit);
        if (seq.compare(size_t(k * unit), size_t(length), seq, 0, size_t(length)) != 0) break;
        ++copies;
        if ((k + 1) * unit >= n || (k + 1) * unit >= bound) break;
      }
    }
    if (copies >= minCopies && copies * unit >= minSpan) return true;
  }
  return false;
}

SVSolver::SVSolver(const AlgoContext& ctx, int32_t argc, char** argv) : Algo(ctx, argc, argv) {
  OptionParser parser;
  parser.addTable(kSolverOptions);
  if (printAlgoHelp(*this, parser,
                    "Usage for %s:\n  driver -r reference.fasta [driver_options] \\\n"
                    "         --algo %s [algo_options] output.vcf[.gz]\n\n"))
    return;
  optind = 1;
  int index = -1;
  for (int c; (c = parser.getopt(argc, argv, &index)) != -1;) {
    if (c == 'v') {
      input = optarg;
      continue;
    }
    if (c != 0) throw InvalidArgument(ERROR_MESSAGE("%s: unknown option", name.c_str()));
    const std::string o = kSolverOptions[index].name;
    if (o == "dump_matches") param.dump_matches = true;
    else if (o == "min_support") param.min_support = integerOption(name, "min_support", optarg);
    else if (o == "min_match") param.min_match = integerOption(name, "min_match", optarg);
    else if (o == "max_insertion") param.max_insertion = integerOption(name, "max_insertion", optarg);
    else if (o == "max_overlap") param.max_overlap = integerOption(name, "max_overlap", optarg);
  }
  // A seed of no bases matches everywhere and a negative window bound
  // reverses the search window: neither describes a junction.
  if (param.min_match <= 0)
    throw InvalidArgument(ERROR_MESSAGE("%s: --min_match must be positive", name.c_str()));
  if (param.max_insertion < 0)
    throw InvalidArgument(ERROR_MESSAGE("%s: --max_insertion must not be negative", name.c_str()));
  if (param.max_overlap < 0)
    throw InvalidArgument(ERROR_MESSAGE("%s: --max_overlap must not be negative", name.c_str()));
  if (optind >= argc) throw InvalidArgument(ERROR_MESSAGE("%s: missing output file", name.c_str()));
  output = argv[optind];
  if (!ctx.reference) throw InvalidArgument(ERROR_MESSAGE("%s: Missing reference", name.c_str()));
  if (input.empty()) throw InvalidArgument(ERROR_MESSAGE("%s: missing input vcf file (--vcf)", name.c_str()));
  checkOutputFolder(output);
}

void SVSolver::init() {
  if (modeMask & (1u << kModeHelp)) return;
  Algo::init();
}

void SVSolver::Engine::exec(int32_t, int32_t end) { lo = end; }

void SVSolver::finish() {
  if (modeMask & (1u << kModeHelp)) return;
  releaseAfterFormatting_ = true;
  loadBreakends();
  solve();
  writeOutput();
}

void SVSolver::loadBreakends() {
  VCFCache cache(input.c_str());
  VCFHeader header;
  cache.readHeader(header);
  const int32_t sampleCount = int32_t(header.getSamples().size());
  const std::vector<Contig> contigs = cache.getContigs();
  const std::vector<Slice> slices = slicesOf(contigs, param.slice_windows);
  std::vector<std::vector<BreakendMap::value_type*>> loaded(slices.size());
  forEachSlice<std::vector<Breakend>>(
      cache, slices, ctx->pool, false,
      [&](VCFCache& sliceCache, size_t s) {
        std::vector<Breakend> kept;
        int64_t record = int64_t(s) << 32;
        walkSlice(sliceCache, slices[s], [&](const VCFCache::Event& event) {
          RecordBreakends r = readRecord(event, sampleCount);
          for (Breakend& b : r.ends) {
            if (hasLeadingRepeat(b.hap, param.repeat_min_copies, param.repeat_min_span, param.repeat_max_period))
              continue;
            if (int64_t(b.hap.size()) < param.min_match || b.support < param.min_support) continue;
            b.record = record;
            kept.push_back(std::move(b));
          }
          ++record;
        });
        return kept;
      },
      [&](size_t s, std::vector<Breakend>& kept) {
        if (kept.empty()) return;
        // A key lies in the slice of its position, so the keys already
        // loaded lie wholly before or wholly after this slice's.  Its
        // records come in key order, so each key goes just before the first
        // later one loaded: hinting that place makes each insertion take
        // constant time.  An earlier record's key stays.
        const auto after = breakends.lower_bound(kept.front());
        std::vector<BreakendMap::value_type*>& entries = loaded[s];
        entries.reserve(kept.size());
        for (Breakend& b : kept) {
          const int64_t record = b.record;
          auto& entry = *breakends.emplace_hint(after, std::move(b), nullptr);
          if (entry.first.record == record) entries.push_back(&entry);
        }
      });
  // The map orders keys by contig name, then position, and a slice's keys
  // lie together in it: its entries are the slices' in that order.
  std::vector<size_t> order(slices.size());
  for (size_t s = 0; s < order.size(); ++s) order[s] = s;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::strcmp(slices[a].contig->name, slices[b].contig->name) < 0;
  });
  loadedOrder_.clear();
  loadedOrder_.reserve(breakends.size());
  for (const size_t s : order) loadedOrder_.insert(loadedOrder_.end(), loaded[s].begin(), loaded[s].end());
}

namespace {

// Seeds and window stretches are compared by a polynomial hash of their
// bytes, which a window slides along in constant time per base; equal
// stretches hash alike however the hash was formed, and unequal ones that
// collide are told apart by comparing the bases.
constexpr uint64_t kHashBase = 0x100000001b3ull * 2 + 1;

uint64_t seedHash(const char* text, int32_t length) {
  uint64_t h = 0;
  for (int32_t i = 0; i < length; ++i) h = h * kHashBase + uint8_t(text[i]);
  return h;
}

// Spreads a hash over its top bits, which pick its bucket of the seed table.
uint64_t spreadHash(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 33);
}

}  // namespace

// What one b1 searches for: its seed (the last clipped bases, topped up with
// anchored ones) reverse-complemented, and where the seed lies in its hap.
struct SVSolver::Seed {
  int32_t length = 0;  // seed bases
  int32_t anchored = 0;  // anchored bases in the seed (w)
  int32_t start = 0;   // seed start in b1's hap (J)
  std::string pattern;

  Seed(const Breakend& b1, const Param& param) {
    length = int32_t(std::min(param.min_match, param.max_seed));
    const int32_t clipped = b1.clipped();
    anchored = length - std::min(length, clipped);
    start = std::max(0, clipped - length);
    pattern = reverseComplementCode(b1.hap.substr(size_t(start), size_t(length)));
  }
};

// The part of q's hap where a seed occurrence may lie: it confines the
// homology to at least -max_insertion and at most max_overlap.
std::pair<int32_t, int32_t> SVSolver::searchWindow(const Breakend& q, int32_t anchored, int32_t seedLength) const {
  const int32_t maxInsertion = int32_t(std::min<int64_t>(param.max_insertion, INT32_MAX / 4));
  const int32_t maxOverlap = int32_t(std::min<int64_t>(param.max_overlap, INT32_MAX / 4));
  const int32_t insQ = q.clipped(), lQ = int32_t(q.hap.size());
  const int32_t start = std::max(0, std::max(0, insQ - maxInsertion) - anchored);
  const int32_t limit = std::min(lQ, insQ + maxOverlap);
  const int32_t stop = std::min(lQ, std::max(0, limit - anchored) + seedLength);
  return {start, stop};
}

bool SVSolver::examineOccurrence(const Breakend& b1, const Seed& seed, const Breakend& q, int32_t p,
                                 const int32_t (&places)[2], std::vector<Adjacency>& out) const {
  const int32_t ins1 = b1.clipped(), l1 = int32_t(b1.hap.size());
  const int32_t insQ = q.clipped(), lQ = int32_t(q.hap.size());
  const int32_t x = p - (l1 - seed.start - seed.length);
  const int32_t ak = std::max(0, x), aj = l1 + std::min(0, x);
  for (int32_t j = 0;; ++j) {
    if (complementCode(b1.hap[size_t(aj - 1 - j)]) != q.hap[size_t(ak + j)]) return true;
    if (ak + j + 1 >= lQ || j + 1 >= aj) break;
  }
  const int32_t overlap = std::min(aj, lQ - ak);
  if (overlap < param.min_match) return true;
  const int32_t homology = x + l1 - ins1 - insQ;
  const int32_t shift1 = b1.refOffset(homology), shiftQ = q.refOffset(homology);
  // Joining two neighbouring reference bases is the reference itself.
  if (b1.chrom == q.chrom && b1.side != q.side && shift1 + shiftQ == 0 && b1.pos + shift1 == q.pos + 2 * q.side - 1)
    return false;
  out.push_back(Adjacency{overlap, homology, {shift1, shiftQ}, &b1, &q, {places[0], places[1]}});
  return true;
}

void SVSolver::solveChunk(std::vector<Adjacency>& out, BreakendMap::const_iterator begin,
                          BreakendMap::const_iterator end) const {
  int32_t place1 = int32_t(std::distance(breakends.cbegin(), begin));
  for (auto it1 = begin; it1 != end; ++it1, ++place1) {
    const Breakend& b1 = it1->first;
    const Seed seed(b1, param);
    const KmpSearcher searcher(seed.pattern.data(), int32_t(seed.pattern.size()));
    int32_t placeQ = place1;
    for (auto itQ = it1; itQ != breakends.end(); ++itQ, ++placeQ) {
      const Breakend& q = itQ->first;
      const auto [start, stop] = searchWindow(q, seed.anchored, seed.length);
      if (stop <= start) continue;
      for (int32_t p = searcher.find(q.hap.data(), start, stop); p >= 0; p = searcher.find(q.hap.data(), p + 1, stop))
        if (!examineOccurrence(b1, seed, q, p, {place1, placeQ}, out)) break;
    }
  }
}

void SVSolver::searchAdjacencies(std::vector<Adjacency>& out, thread_coop* pool) const {
  std::vector<const Breakend*> order;
  order.reserve(breakends.size());
  for (const auto& entry : breakends) order.push_back(&entry.first);
  std::vector<std::vector<Adjacency>> lists;
  searchOrdered(lists, std::move(order), pool);
  for (const auto& list : lists) out.insert(out.end(), list.begin(), list.end());
}

// Every b1's seed goes into a table by hash.  Each breakend q's widest
// search window (that of a seed without anchored bases) is then slid along
// once, looking up each seed-length stretch: a seed of an earlier or the
// same breakend found there, inside its own window for q, is an
// occurrence.  The occurrences of each b1 are then taken by q in map order,
// then by position, which is the order the search over every pair finds
// them in.  The table holds one entry per breakend, not one per window
// stretch, and needs no sorting.
void SVSolver::searchOrdered(std::vector<std::vector<Adjacency>>& results, std::vector<const Breakend*> order,
                             thread_coop* pool) const {
  const int32_t n = int32_t(order.size());
  // min_match is positive (the options refuse less), so a seed has bases.
  const int32_t seedLength = int32_t(std::max<int64_t>(1, std::min(param.min_match, param.max_seed)));
  const size_t L = size_t(seedLength);
  if (!pool || pool->workerCount() == 0) pool = nullptr;
  const int32_t part = std::max<int32_t>(256, (n + 63) / 64), parts = (n + part - 1) / part;

  // Each b1's pattern, its anchored bases and its hash; a seed shorter than
  // the stretches (a hap shorter than the seed) never matches one.
  std::string patterns(size_t(n) * L, '\0');
  std::vector<int32_t> anchored(size_t(n), 0);
  std::vector<uint64_t> hashes(size_t(n), 0);
  std::vector<uint8_t> usable(size_t(n), 0);
  runIndexedTasks(pool, size_t(parts), [&](size_t c) {
    for (int32_t i = int32_t(c) * part; i < std::min(n, int32_t(c + 1) * part); ++i) {
      const Seed seed(*order[size_t(i)], param);
      if (seed.pattern.size() != L) continue;
      seed.pattern.copy(&patterns[size_t(i) * L], L);
      anchored[size_t(i)] = seed.anchored;
      hashes[size_t(i)] = seedHash(seed.pattern.data(), seedLength);
      usable[size_t(i)] = 1;
    }
  });
  int bits = 10;
  while (bits < 30 && (int64_t(1) << bits) < 2 * int64_t(n)) ++bits;
  struct TableEntry {
    uint64_t hash;
    int32_t breakend;
  };
  std::vector<uint32_t> bucketStart((size_t(1) << bits) + 1, 0);
  for (int32_t i = 0; i < n; ++i)
    if (usable[size_t(i)]) ++bucketStart[(spreadHash(hashes[size_t(i)]) >> (64 - bits)) + 1];
  for (size_t k = 1; k < bucketStart.size(); ++k) bucketStart[k] += bucketStart[k - 1];
  std::vector<TableEntry> table(bucketStart.back());
  // Four filter bits per bucket, set for the seeds' hashes: most window
  // stretches hold no seed, and the filter (an eighth of the bucket
  // starts' size) tells them so from the nearer caches.
  const int filterBits = bits + 2;
  std::vector<uint64_t> filter(size_t(1) << (filterBits - 6), 0);
  {
    std::vector<uint32_t> next(bucketStart.begin(), bucketStart.end() - 1);
    for (int32_t i = 0; i < n; ++i) {
      if (!usable[size_t(i)]) continue;
      const uint64_t spread = spreadHash(hashes[size_t(i)]);
      table[next[spread >> (64 - bits)]++] = {hashes[size_t(i)], i};
      const uint64_t f = spread >> (64 - filterBits);
      filter[f >> 6] |= uint64_t(1) << (f & 63);
    }
  }

  // The occurrences each part of the breakends holds, by b1, then q, then
  // position.
  struct Occurrence {
    int32_t b1, q, pos;
  };
  std::vector<std::vector<Occurrence>> found(static_cast<size_t>(parts));
  uint64_t top = 1;  // kHashBase to the power seedLength - 1
  for (size_t k = 1; k < L; ++k) top *= kHashBase;
  runIndexedTasks(pool, size_t(parts), [&](size_t c) {
    std::vector<Occurrence>& list = found[c];
    for (int32_t k = int32_t(c) * part; k < std::min(n, int32_t(c + 1) * part); ++k) {
      const Breakend& q = *order[size_t(k)];
      const int32_t first = searchWindow(q, seedLength, seedLength).first;
      const int32_t stop = searchWindow(q, 0, seedLength).second;
      if (stop - first < seedLength) continue;
      const char* text = q.hap.data();
      uint64_t h = seedHash(text + first, seedLength);
      for (int32_t p = first;; ++p) {
        const uint64_t spread = spreadHash(h), f = spread >> (64 - filterBits);
        if (filter[f >> 6] >> (f & 63) & 1) {
          const size_t bucket = spread >> (64 - bits);
          for (uint32_t e = bucketStart[bucket]; e < bucketStart[bucket + 1]; ++e) {
            const TableEntry& entry = table[e];
            if (entry.hash != h || entry.breakend > k) continue;
            const auto [start, end] = searchWindow(q, anchored[size_t(entry.breakend)], seedLength);
            if (p < start || p + seedLength > end) continue;
            if (std::memcmp(text + p, &patterns[size_t(entry.breakend) * L], L) != 0) continue;
            list.push_back({entry.breakend, k, p});
          }
        }
        if (p + seedLength >= stop) break;
        h = (h - uint8_t(text[p]) * top) * kHashBase + uint8_t(text[p + seedLength]);
      }
    }
    std::stable_sort(list.begin(), list.end(), [](const Occurrence& a, const Occurrence& b) { return a.b1 < b.b1; });
  });

  // b1s in runs of chunk_size, each run's adjacencies in b1 order.
  const int32_t chunk = int32_t(param.chunk_size) > 0 ? int32_t(param.chunk_size) : std::max(n, 1);
  results.assign(size_t((n + chunk - 1) / chunk), {});
  runIndexedTasks(pool, results.size(), [&](size_t r) {
    const int32_t begin = int32_t(r) * chunk, end = std::min(n, begin + chunk);
    std::vector<size_t> at(found.size());
    for (size_t c = 0; c < found.size(); ++c)
      at[c] = size_t(std::lower_bound(found[c].begin(), found[c].end(), begin,
                                      [](const Occurrence& o, int32_t b1) { return o.b1 < b1; }) -
                     found[c].begin());
    for (int32_t i = begin; i < end; ++i) {
      const Breakend& b1 = *order[size_t(i)];
      std::optional<Seed> seed;
      int32_t leftQ = -1;  // a breakend whose search the reference rule ended
      for (size_t c = 0; c < found.size(); ++c) {
        for (; at[c] < found[c].size() && found[c][at[c]].b1 == i; ++at[c]) {
          const Occurrence& o = found[c][at[c]];
          if (o.q == leftQ) continue;
          if (!seed) seed.emplace(b1, param);
          if (!examineOccurrence(b1, *seed, *order[size_t(o.q)], o.pos, {i, o.q}, results[r])) leftQ = o.q;
        }
      }
    }
  });
}

void SVSolver::solve() {
  std::vector<BreakendMap::value_type*> entries;
  if (loadedOrder_.size() == breakends.size()) {
    entries.swap(loadedOrder_);
  } else {
    entries.reserve(breakends.size());
    for (auto& entry : breakends) entries.push_back(&entry);
  }
  loadedOrder_.clear();
  std::vector<const Breakend*> order(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) order[i] = &entries[i]->first;
  std::vector<std::vector<Adjacency>> found;
  thread_coop* pool = ctx->pool && ctx->pool->workerCount() > 0 ? ctx->pool : nullptr;
  searchOrdered(found, std::move(order), pool);
  // Longest overlap first, then b1, then b2 in map order, then search
  // order.  The search lists the adjacencies by b1, then b2, then
  // occurrence, so a stable counting sort on the overlap gives that order;
  // it reads the search's lists in turn rather than a copy of them joined.
  int32_t longest = 0;
  size_t total = 0;
  for (const auto& list : found) {
    total += list.size();
    for (const Adjacency& a : list) longest = std::max(longest, a.overlap);
  }
  std::vector<size_t> next(size_t(longest) + 2, 0);
  for (const auto& list : found)
    for (const Adjacency& a : list) ++next[size_t(longest - a.overlap) + 1];
  for (size_t k = 1; k < next.size(); ++k) next[k] += next[k - 1];
  adjacencies.resize(total);
  for (const auto& list : found)
    for (const Adjacency& a : list) adjacencies[next[size_t(longest - a.overlap)]++] = a;
  std::vector<const Adjacency*> partner(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) partner[i] = entries[i]->second;
  for (const Adjacency& a : adjacencies) {
    if (param.dump_matches)
      std::fprintf(stderr, "%d\t%d\t%s:%u:%c\t%d\t%s:%u:%c\t%d\n", a.overlap, a.homology, a.b1->chrom.c_str(),
                   uint32_t(a.b1->pos) + 1, a.b1->side ? 'R' : 'L', a.b1->support, a.b2->chrom.c_str(),
                   uint32_t(a.b2->pos) + 1, a.b2->side ? 'R' : 'L', a.b2->support);
    const Adjacency*& v1 = partner[size_t(a.place[0])];
    const Adjacency*& v2 = partner[size_t(a.place[1])];
    if (!v1 && !v2) v2 = v1 = &a;
  }
  constexpr size_t kEntriesPerTask = 16384;
  runIndexedTasks(pool, (entries.size() + kEntriesPerTask - 1) / kEntriesPerTask, [&](size_t c) {
    for (size_t i = c * kEntriesPerTask; i < std::min(entries.size(), (c + 1) * kEntriesPerTask); ++i)
      entries[i]->second = partner[i];
  });
}

std::string SVSolver::bndAlt(const Adjacency& adjacency, const Breakend* self) {
  const bool selfIsFirst = adjacency.b1 == self;
  const Breakend& mate = selfIsFirst ? *adjacency.b2 : *adjacency.b1;
  const int32_t mateShift = selfIsFirst ? adjacency.shift[1] : adjacency.shift[0];
  const int32_t h = adjacency.homology, insS = self->clipped(), insM = mate.clipped();
  // Own bases in hap orientation: the first anchored base, preceded by the
  // inserted bases when the anchors do not meet; inserted bases beyond
  // this breakend's clip come from the mate's clip.
  std::string own;
  if (h >= 0) {
    own = self->hap.substr(size_t(insS), 1);
  } else if (insS + h >= 0) {
    own = self->hap.substr(size_t(insS + h), size_t(1 - h));
  } else {
    const int32_t k = std::min(-(insS + h), insM);
    own = reverseComplementCode(mate.hap.substr(size_t(insM - k), size_t(k))) + self->hap.substr(0, size_t(insS) + 1);
  }
  const char bracket = mate.side == 0 ? '[' : ']';
  const std::string matePart =
      bracket + mate.chrom + ":" + std::to_string(uint32_t(mate.pos + 1 + mateShift)) + bracket;
  return self->side == 1 ? reverseComplementCode(own) + matePart : matePart + own;
}

namespace {

// One slice's output: its lines one after another, and each record's
// position, end and line length.
struct SliceLines {
  const Contig* contig = nullptr;
  std::string text;
  struct Record {
    uint32_t pos, end, length;
  };
  std::vector<Record> records;
};

}  // namespace

void SVSolver::writeOutput() {
  VCFCache cache(input.c_str());
  VCFHeader header;
  cache.readHeader(header);
  const int32_t sampleCount = int32_t(header.getSamples().size());
  const std::vector<Contig> contigs = cache.getContigs();
  GenomeIndex::Param indexParam;
  indexParam.format = "vcf";
  VCFWriter writer(name.c_str(), indexParam);
  writer.open(output.c_str());
  if (writer.index) writer.index->setContigs(contigs);
  if (ctx->pool) {
    // Blocks are handed back in file order, so with one slot per worker a
    // block still compressing holds back the next one's start while other
    // workers idle; three per worker keep them busy (10^5 breakends at -t 8:
    // writing 50 -> 41 ms).  Slots only bound the blocks in flight.
    writer.setAsync(ctx->pool, std::clamp<int32_t>(3 * ctx->pool->workerCount(), 8, 64));
  }
  header.addInfo("CIPOS", "2", "Integer", "\"Confidence interval around POS for imprecise variants\"");
  header.addInfo("BNDOVL", "A", "Integer", "\"Overlapped bases between breakend mates\"");
  writer.writeHeader(header);
  const std::vector<Slice> slices = slicesOf(contigs, param.slice_windows);
  const bool release = releaseAfterFormatting_ && ctx->pool && ctx->pool->workerCount() > 0 && slices.size() >= 2;
  std::atomic<size_t> formatted{0};
  // Waited for however this function ends: the task uses this object.
  struct Waited {
    thread_coop* pool;
    std::future<void> f;
    ~Waited() {
      if (f.valid()) pool->wait(f);
    }
  } released{ctx->pool, {}};
  auto format = [&](VCFCache& sliceCache, size_t s) {
    SliceLines out;
    out.contig = slices[s].contig;
    int64_t record = int64_t(s) << 32;
    std::string& line = out.text;
    walkSlice(sliceCache, slices[s], [&](const VCFCache::Event& event) {
      const size_t lineStart = line.size();
      // Only the record that loaded a key takes its solution: a later record
      // with the same CHROM, POS and end (a split multi-allelic site) is not
      // the one the solution was found for.
      std::vector<const Adjacency*> solved;
      std::vector<const Breakend*> keys;
      const RecordBreakends r = readRecord(event, sampleCount);
      solved.assign(r.alleles.size(), nullptr);
      keys.assign(r.alleles.size(), nullptr);
      bool any = false;
      for (const Breakend& b : r.ends) {
        const auto found = breakends.find(b);
        if (found == breakends.end() || !found->second || found->first.record != record) continue;
        solved[size_t(b.allele)] = found->second;
        keys[size_t(b.allele)] = &found->first;
        any = true;
      }
      ++record;
      line += event.column(0);
      line += "\t" + std::to_string(event.pos + 1);
      for (int i = 2; i <= 9 && event.hasColumn(i); ++i) {
        line += '\t';
        if (i == 4 && any) {
          for (size_t k = 0; k < r.alleles.size(); ++k) {
            if (k) line += ',';
            line += solved[k] ? bndAlt(*solved[k], keys[k]) : r.alleles[k];
          }
        } else {
          line += event.column(i);
        }
        if (i == 7 && any) {
          int32_t lo = 0, hi = 0;
          for (size_t k = 0; k < r.alleles.size(); ++k) {
            if (!solved[k] || solved[k]->homology <= 0) continue;
            const int32_t shift = solved[k]->b1 == keys[k] ? solved[k]->shift[0] : solved[k]->shift[1];
            lo = std::min(lo, shift);
            hi = std::max(hi, shift);
          }
          if (lo != 0 || hi != 0) line += ";CIPOS=" + std::to_string(lo) + "," + std::to_string(hi);
          line += ";BNDOVL";
          for (size_t k = 0; k < r.alleles.size(); ++k)
            line += (k ? "," : "=") + std::to_string(solved[k] ? solved[k]->overlap : 0);
        }
      }
      line += '\n';
      out.records.push_back({event.pos, event.end, uint32_t(line.size() - lineStart)});
    });
    // Once every slice is formatted the solution is no longer needed:
    // freeing it (5 ms at 10^5 breakends) overlaps the compression still
    // to come instead of following the run.
    if (release && ++formatted == slices.size()) released.f = ctx->pool->submit([this] { releaseSolution(); });
    return out;
  };
  const char* currentContig = nullptr;
  forEachSlice<SliceLines>(cache, slices, ctx->pool, true, format, [&](size_t, SliceLines& lines) {
    if (lines.records.empty()) return;
    if (lines.contig->name != currentContig) {
      writer.beginContig(lines.contig->name);
      currentContig = lines.contig->name;
    }
    // The lines are ready: each is copied as it is, then indexed.
    const char* text = lines.text.data();
    for (const SliceLines::Record& r : lines.records) {
      writer.out->write(text, r.length);
      writer.queue.add(r.pos, r.end);
      text += r.length;
    }
  });
  writer.close();
  if (released.f.valid()) {
    ctx->pool->wait(released.f);
    released.f.get();
  }
}

void SVSolver::releaseSolution() {
  breakends.clear();
  nodeMemory.release();
  std::vector<Adjacency>().swap(adjacencies);
}
