#include "readdata/cram/CramEncode.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string_view>

#include "readdata/bam/BamRecord.h"

namespace cram {

namespace {

// Content ids: data series s goes to block s + 1; tag t of the container to
// blocks kTagIds + 2t (lengths) and kTagIds + 2t + 1 (values).
constexpr int32_t kTagIds = 100;
constexpr int32_t kEmbeddedRefId = 99;

bool isArraySeries(int s) { return s == kRN || s == kIN || s == kSC || s == kBB; }

int rowOf(char b) {
  switch (b) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return 4;
  }
}

// Substitution code of read base q against reference base r under the
// default matrix, or -1 when q is not one of the row's letters.
int substitutionCode(char r, char q) {
  static const char* const kRows[5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};
  const char* row = kRows[rowOf(r)];
  for (int i = 0; i < 4; ++i)
    if (row[i] == q) return i;
  return -1;
}

// How many leading bytes of a and b agree, of the n both hold; eight at a
// time, the first difference found from the lowest set bit of their XOR.
size_t matchingPrefix(const char* a, const char* b, size_t n) {
  static_assert(std::endian::native == std::endian::little, "bytes of a word counted from its low end");
  size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    if (x != y) return k + size_t(std::countr_zero(x ^ y) / 8);
  }
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

// Records are copied in long before their container is encoded, and a
// container's worth no longer sits in the cache: each pass over them asks
// for the record a few steps ahead, so that its bytes are on their way
// while the records before it are coded.  `bytes` is how much of its data
// block the pass reads (all of it when larger).
inline void prefetchAhead(const std::vector<const BamRecord*>& records, size_t i, size_t last, int32_t bytes) {
  constexpr size_t kStructAhead = 16, kDataAhead = 8;
  if (i + kStructAhead < last) __builtin_prefetch(records[i + kStructAhead]);
  if (i + kDataAhead < last) {
    const BamRecord* r = records[i + kDataAhead];
    const int32_t n = std::min(r->data_len, bytes);
    for (int32_t k = 0; k < n; k += 64) __builtin_prefetch(r->data + k);
  }
}

// The same for a pass that reads only the tags at the end of the block.
inline void prefetchTagsAhead(const std::vector<const BamRecord*>& records, size_t i) {
  constexpr size_t kStructAhead = 16, kDataAhead = 8;
  if (i + kStructAhead < records.size()) __builtin_prefetch(records[i + kStructAhead]);
  if (i + kDataAhead < records.size()) {
    const BamRecord* r = records[i + kDataAhead];
    for (const uint8_t* p = r->aux(); p < r->dataEnd(); p += 64) __builtin_prefetch(p);
  }
}

// The buffers of one thread's slices, kept from slice to slice and from
// container to container: grown afresh for every slice, they cost a copy at
// each doubling and a page fault on each new page, more than the coding of
// the small blocks.  Buffers grown far beyond the usual slice are let go.
struct SliceBuffers {
  std::vector<std::vector<uint8_t>> series = std::vector<std::vector<uint8_t>>(kSeriesCount);
  std::vector<std::vector<uint8_t>> tags;  // per tag index: lengths, values, lengths, values...
  std::vector<uint8_t> blocks;             // the slice's data blocks in file form
  std::vector<uint8_t> best, trial;        // codings of one block

  // Empties every buffer for the next slice, which has `tagBlocks` tag blocks.
  void reset(size_t tagBlocks) {
    constexpr size_t kKept = size_t(64) << 20;
    auto empty = [&](std::vector<uint8_t>& v) {
      if (v.capacity() > kKept) std::vector<uint8_t>().swap(v);
      v.clear();
    };
    for (auto& v : series) empty(v);
    for (auto& v : tags) empty(v);
    tags.resize(tagBlocks);
    empty(blocks);
    empty(best);
    empty(trial);
  }
};

void compressInto(SliceBuffers& buf, uint8_t content, int32_t id, const std::vector<uint8_t>& raw,
                  const EncodeOptions& o) {
  // The smallest coding so far is kept in buf.best (swapped, never
  // copied); the raw bytes are stored when nothing beats them.
  uint8_t method = kRaw;
  size_t bestSize = raw.size();
  // Qualities go to order-1 rANS unless methods were chosen: it packs them
  // tighter than gzip, and faster.
  static const std::vector<uint8_t> kQualityMethods = {uint8_t(kRans4x8 | 0x80)};
  const bool qualities = o.defaultMethods && id == kQS + 1 && o.version >= kVersion30;
  for (uint8_t m : qualities ? kQualityMethods : o.methods) {
    const uint8_t orders[2] = {m, uint8_t(kRans4x8 | 0x80)};
    for (int k = 0; k < (m == kRans4x8 ? 2 : 1); ++k) {
      const uint8_t mm = orders[k];
      if (!compressBytes(mm, o.level, raw, buf.trial)) continue;
      if (buf.trial.size() < bestSize) {
        method = uint8_t(mm & 0x7F);
        buf.best.swap(buf.trial);
        bestSize = buf.best.size();
      }
    }
  }
  writeBlock(buf.blocks, method, content, id, int32_t(raw.size()), method == kRaw ? raw.data() : buf.best.data(),
             bestSize, o.version);
}

// The edit distance a reader rebuilds as NM: mismatches against the
// reference (not past its end), inserted and deleted bases.
// inside(tid, p0, n) gives the reference bases at p0 when all n lie inside
// the contig, else nullptr; such stretches are compared without a lookup
// per base, in a loop the compiler vectorises.
template <typename RefAt, typename Inside>
int64_t editDistance(const BamRecord* r, const char* seq, RefAt& refAt, Inside& inside) {
  int64_t edits = 0;
  int64_t rpos = r->pos;
  int32_t qpos = 0;
  for (int32_t k = 0; k < r->n_cigar; ++k) {
    uint32_t w = r->cigarWord(k);
    int32_t n = int32_t(w >> 4);
    switch (int(w & 0xF)) {
      case 0: case 7: case 8:
        if (const char* ref = inside(r->tid, rpos, n)) {
          const char* q = seq + qpos;
          int32_t differ = 0;
          for (int32_t j = 0; j < n; ++j) differ += int32_t((ref[j] != 0) & (q[j] != ref[j]));
          edits += differ;
        } else {
          for (int32_t j = 0; j < n; ++j) {
            char rb = refAt(r->tid, rpos + j, true);
            if (rb && seq[qpos + j] != rb) ++edits;
          }
        }
        qpos += n;
        rpos += n;
        break;
      case 1: edits += n; qpos += n; break;
      case 2: edits += n; rpos += n; break;
      case 3: rpos += n; break;
      case 4: qpos += n; break;
      default: break;
    }
  }
  return edits;
}

// Whether a record's MD and NM are left to readers, which rebuild them from
// the reference as calmd computes them: for every mapped read with bases.
// Values that disagree with the reference were wrong, and are not kept.
bool rebuildsMdNm(const BamRecord* r, const std::vector<uint8_t*>& fields) {
  if ((r->flag & 4) || r->n_cigar == 0 || r->l_qseq == 0 || r->tid < 0) return false;
  for (const uint8_t* f : fields) {
    if (f[0] == 'M' && f[1] == 'D' && f[2] != 'Z') return false;
    if (f[0] == 'N' && f[1] == 'M' && !std::strchr("cCsSiI", char(f[2]))) return false;
  }
  return true;
}

// The exclusive end a reader computes for a record: its position plus the
// reference its CIGAR covers.
int32_t readerEnd(const BamRecord* r) {
  if ((r->flag & 4) || r->n_cigar == 0) return r->pos + 1;
  return BamRecord::computeEnd(r);
}

// What a reader gives a record whose mate follows in the slice, from the
// mate alone: mate fields, the mate flag bits it adds, the template length.
bool readerRebuilds(const BamRecord* r, const BamRecord* m, int32_t tlen) {
  if (r->mtid != m->tid || r->mpos != m->pos || !(r->flag & 1)) return false;
  if ((m->flag & 4) && !(r->flag & 8)) return false;
  if ((m->flag & 0x10) && !(r->flag & 0x20)) return false;
  return r->isize == tlen;
}

// For each record of records[first, last): the slice index of its mate
// when the pair can be stored linked (the reader rebuilds both records'
// mate fields exactly), else -1.  Only primary pairs of two are linked.
// ends[k - first] is the readerEnd of records[k], worked out once per record.
std::vector<int32_t> attachedMates(const std::vector<const BamRecord*>& records, size_t first, size_t last,
                                   const int32_t* ends) {
  std::vector<int32_t> mates(last - first, -1);
  // Records waiting for their mate, by name: an open-addressed table of
  // record indexes (names point into the records, which outlive it).  A
  // record that found its mate leaves its slot marked taken, so that later
  // lookups of other names still probe past it; a name met a third time
  // waits anew, as after the second its first record was no longer open.
  constexpr uint32_t kEmpty = UINT32_MAX, kTaken = UINT32_MAX - 1;
  struct Slot {
    uint32_t hash;
    uint32_t record;
  };
  thread_local std::vector<Slot> table;
  size_t size = 16;
  while (size < 2 * (last - first)) size *= 2;
  table.assign(size, Slot{0, kEmpty});
  const size_t mask = size - 1;
  for (size_t k = first; k < last; ++k) {
    const BamRecord* r = records[k];
    prefetchAhead(records, k, last, 128);
    if (!(r->flag & 1) || (r->flag & 0x900)) continue;
    const char* name = r->qname();
    const size_t length = std::strlen(name);
    const uint32_t hash = uint32_t(std::hash<std::string_view>()(std::string_view(name, length)));
    size_t at = hash & mask;
    size_t open = SIZE_MAX;
    for (;; at = (at + 1) & mask) {
      const Slot& e = table[at];
      if (e.record == kEmpty) break;
      if (e.record != kTaken && e.hash == hash) {
        const char* other = records[e.record]->qname();
        if (std::strncmp(other, name, length + 1) == 0) {
          open = e.record;
          break;
        }
      }
    }
    if (open == SIZE_MAX) {
      table[at] = Slot{hash, uint32_t(k)};
      continue;
    }
    table[at].record = kTaken;
    const size_t i = open;
    const BamRecord* a = records[i];
    const BamRecord* b = r;
    // The reader's template length: the mate without the second-of-pair
    // flag counts as the first; unmapped reads get 0.
    const bool aSecond = a->flag & 0x80;
    const BamRecord* f = aSecond ? b : a;
    const BamRecord* s = aSecond ? a : b;
    const int32_t endA = ends[i - first], endB = ends[k - first];
    const int32_t endF = aSecond ? endB : endA, endS = aSecond ? endA : endB;
    int32_t t = templateLength(f->tid, f->flag, f->pos, endF, s->tid, s->flag, s->pos, endS);
    int32_t ta = (a->flag & 4) || (b->flag & 4) ? 0 : (a == f ? t : -t);
    int32_t tb = (a->flag & 4) || (b->flag & 4) ? 0 : (b == f ? t : -t);
    // Readers differ on the template length of pairs that do not face
    // each other; those pairs stay stored whole.  For facing pairs it is
    // the span from the leftmost start to the rightmost end either way.
    if (!(a->flag & 4) && !(b->flag & 4)) {
      const int64_t span = std::max(endA, endB) - std::min(a->pos, b->pos);
      if (a->pos == b->pos || a->tid != b->tid || ta != (a->pos < b->pos ? span : -span)) continue;
    }
    if (readerRebuilds(a, b, ta) && readerRebuilds(b, a, tb)) mates[i - first] = int32_t(k - first);
  }
  return mates;
}

}  // namespace

EncodedContainer encodeContainer(const std::vector<const BamRecord*>& records, int32_t recordsPerSlice,
                                 const EncodeOptions& o, const std::vector<std::string>& readGroups,
                                 ReferenceSource* reference) {
  EncodedContainer c;
  if (recordsPerSlice < 1) recordsPerSlice = 1;
  // Tag keys and dictionary lines of the whole container.
  std::map<int32_t, int32_t> tagIndex;
  std::map<std::vector<int32_t>, int32_t> lineIndex;
  std::vector<std::vector<int32_t>> lines;
  std::map<std::string, int32_t> rgIndex;
  for (size_t i = 0; i < readGroups.size(); ++i) rgIndex.emplace(readGroups[i], int32_t(i));
  std::vector<uint8_t*> fields;

  int64_t heldTid = -2;
  const char* bases = nullptr;
  int64_t basesLen = 0;
  // The base at p0, 'N' outside the contig, or 0 there with insideOnly.
  auto refAt = [&](int32_t tid, int64_t p0, bool insideOnly = false) -> char {
    if (tid != heldTid) {
      bases = nullptr;
      basesLen = 0;
      if (reference && tid >= 0) bases = reference->contigBases(tid, basesLen);
      heldTid = tid;
    }
    return bases && p0 >= 0 && p0 < basesLen ? bases[p0] : (insideOnly ? 0 : 'N');
  };
  auto inside = [&](int32_t tid, int64_t p0, int32_t n) -> const char* {
    refAt(tid, p0);  // holds the contig
    return bases && p0 >= 0 && p0 + n <= basesLen ? bases + p0 : nullptr;
  };

  // Per record: its tag line and RG index, found once, and its tag fields,
  // allFields[firstField, firstField + fieldCount), listed once for both
  // passes.
  struct Plan {
    int32_t line;
    int32_t rg;
    bool dropMdNm;
    size_t firstField;
    size_t fieldCount;
  };
  // Kept by the thread from container to container, as the slice buffers.
  thread_local std::vector<Plan> plans;
  thread_local std::vector<uint8_t*> allFields;
  // Beside each field, the tag block it goes to, or -1 for a field stored
  // otherwise (the RG series) or not at all (an MD the reader rebuilds).
  thread_local std::vector<int32_t> allTags;
  if (plans.capacity() > (size_t(1) << 20)) {
    std::vector<Plan>().swap(plans);
    std::vector<uint8_t*>().swap(allFields);
    std::vector<int32_t>().swap(allTags);
  }
  plans.clear();
  allFields.clear();
  allTags.clear();
  plans.reserve(records.size());
  // Lookups before insertions: an emplace into a map builds its node (and
  // copies the key) even when the key is there already.
  std::vector<int32_t> keys;
  for (size_t i = 0; i < records.size(); ++i) {
    const BamRecord* r = records[i];
    prefetchTagsAhead(records, i);
    BamRecord::listAux(r, fields);
    keys.clear();
    int32_t rg = -1;
    const bool dropMdNm = !o.noRef && !o.embedRef && rebuildsMdNm(r, fields);
    for (uint8_t* f : fields) {
      if (f[0] == 'R' && f[1] == 'G' && f[2] == 'Z' && rg < 0 && f == fields.back()) {
        // A read group the header names becomes the RG series, which
        // decodes after the other tags, so only a last RG tag goes there;
        // any other stays an ordinary tag, neither lost nor moved.
        auto it = rgIndex.find(reinterpret_cast<const char*>(f + 3));
        if (it != rgIndex.end()) {
          rg = it->second;
          allTags.push_back(-1);
          continue;
        }
      }
      int32_t key = int32_t(f[0]) << 16 | int32_t(f[1]) << 8 | f[2];
      if (dropMdNm && f[0] == 'M' && f[1] == 'D') {
        allTags.push_back(-1);
        continue;
      }
      if (dropMdNm && f[0] == 'N' && f[1] == 'M') key = int32_t('N') << 16 | int32_t('M') << 8 | 'i';
      keys.push_back(key);
      allTags.push_back(tagIndex.try_emplace(key, int32_t(tagIndex.size())).first->second);
    }
    auto [it, fresh] = lineIndex.try_emplace(keys, int32_t(lines.size()));
    if (fresh) lines.push_back(keys);
    plans.push_back({it->second, rg, dropMdNm, allFields.size(), fields.size()});
    allFields.insert(allFields.end(), fields.begin(), fields.end());
  }

  std::vector<char> seq;
  // Read features of one record; kept with nBases from record to record.
  struct Feature {
    char code;
    int32_t pos;
    int32_t a;        // length, or substitution code
    const char* p;    // bases of S, I
    int32_t n;
  };
  std::vector<Feature> fs;
  std::string nBases;
  for (size_t first = 0; first < records.size(); first += size_t(recordsPerSlice)) {
    const size_t last = std::min(records.size(), first + size_t(recordsPerSlice));
    thread_local SliceBuffers buf;
    buf.reset(2 * tagIndex.size());
    EncodedSlice slice;
    SliceHeader& sh = slice.header;
    // The slice's contig and stretch.
    // Each record's end as a reader computes it, walked from its CIGAR once
    // for the stretch and the mate links.
    int32_t tid = records[first]->tid;
    int64_t lo = INT64_MAX, hi = -1;
    thread_local std::vector<int32_t> ends;
    ends.resize(last - first);
    for (size_t i = first; i < last; ++i) {
      const BamRecord* r = records[i];
      prefetchAhead(records, i, last, 64);
      ends[i - first] = readerEnd(r);
      if (r->tid != tid) tid = -2;
      if (r->tid >= 0 && r->pos >= 0) {
        lo = std::min<int64_t>(lo, r->pos);
        // The end an index gives it: at least one base.
        hi = std::max<int64_t>(hi, std::max(ends[i - first], r->pos + 1));
      }
    }
    if (tid == -2 || tid < 0 || hi < 0) {
      sh.refId = tid == -2 ? -2 : -1;
      sh.refStart = tid == -2 && hi >= 0 ? int32_t(lo + 1) : 0;
      sh.refSpan = tid == -2 && hi >= 0 ? int32_t(hi - lo) : 0;
    } else {
      sh.refId = tid;
      sh.refStart = int32_t(lo + 1);
      sh.refSpan = int32_t(hi - lo);
    }
    sh.records = int32_t(last - first);
    std::string embedded;
    if (sh.refId >= 0 && !o.noRef) {
      std::string stretch;
      stretch.reserve(size_t(sh.refSpan));
      for (int64_t p = lo; p < hi; ++p) {
        char b = refAt(sh.refId, p);
        if (p >= basesLen) break;  // the checksum covers what the contig has
        stretch += b;
      }
      md5Of(stretch.data(), stretch.size(), sh.md5.data());
      if (o.embedRef) embedded = stretch;
    }

    int64_t lastPos = sh.refStart;
    const std::vector<int32_t> mates = attachedMates(records, first, last, ends.data());
    std::vector<char> isSecond(last - first, 0);
    for (size_t k = 0; k < mates.size(); ++k)
      if (mates[k] >= 0) isSecond[size_t(mates[k])] = 1;
    // Most values take one byte, stored here without the call.
    auto put = [&](int s, int64_t v) {
      auto& out = buf.series[size_t(s)];
      if (uint32_t(v) < 0x80)
        out.push_back(uint8_t(v));
      else
        putItf8(out, int32_t(v));
    };
    auto putByte = [&](int s, uint8_t v) { buf.series[size_t(s)].push_back(v); };
    auto putArray = [&](int s, const char* p, size_t n) {
      auto& b = buf.series[size_t(s)];
      b.insert(b.end(), p, p + n);
      b.push_back(0);
    };
    for (size_t i = first; i < last; ++i) {
      const BamRecord* r = records[i];
      prefetchAhead(records, i, last, INT32_MAX);
      const Plan& plan = plans[i];
      const bool mapped = !(r->flag & 4) && r->n_cigar > 0 && r->tid >= 0;
      const bool noSeq = r->l_qseq == 0;
      const bool haveQual = r->l_qseq > 0 && r->qual()[0] != 0xFF;
      int32_t len = r->l_qseq;
      if (noSeq && mapped) {
        len = 0;
        for (int32_t k = 0; k < r->n_cigar; ++k) {
          uint32_t w = r->cigarWord(k);
          int op = int(w & 0xF);
          if (op == 0 || op == 1 || op == 4 || op == 7 || op == 8) len += int32_t(w >> 4);
        }
      }
      const int32_t mate = mates[i - first];
      int32_t cf = (haveQual ? 1 : 0) | (noSeq ? 8 : 0);
      if (mate >= 0) cf |= 4;
      else if (!isSecond[i - first]) cf |= 2;
      put(kBF, r->flag);
      put(kCF, cf);
      if (sh.refId == -2) put(kRI, r->tid);
      put(kRL, len);
      const int64_t pos1 = int64_t(r->pos) + 1;
      put(kAP, pos1 - lastPos);
      lastPos = pos1;
      put(kRG, plan.rg);
      putArray(kRN, r->qname(), std::strlen(r->qname()));
      if (cf & 2) {
        put(kMF, ((r->flag & 0x20) ? 1 : 0) | ((r->flag & 0x8) ? 2 : 0));
        put(kNS, r->mtid);
        put(kNP, int64_t(r->mpos) + 1);
        put(kTS, r->isize);
      } else if (cf & 4) {
        put(kNF, mate - int32_t(i - first) - 1);
      }
      put(kTL, plan.line);
      // The bases as letters, for the edit distance and the features.
      seq.resize(size_t(r->l_qseq));
      if (r->l_qseq) decodeSequence(r->l_qseq, r->seq(), seq.data(), false);
      uint8_t* const* const firstField = allFields.data() + plan.firstField;
      uint8_t* const* const lastField = firstField + plan.fieldCount;
      const int32_t* tagOf = allTags.data() + plan.firstField;
      for (uint8_t* const* at = firstField; at != lastField; ++at) {
        uint8_t* f = *at;
        const int32_t t = tagOf[at - firstField];
        if (t < 0) continue;
        if (plan.dropMdNm && f[0] == 'N' && f[1] == 'M') {
          // NM stays for readers that do not rebuild it, with the value
          // the reference gives.
          putItf8(buf.tags[size_t(2 * t)], 4);
          uint8_t v[4];
          storeU32(v, uint32_t(editDistance(r, seq.data(), refAt, inside)));
          auto& vb = buf.tags[size_t(2 * t + 1)];
          vb.insert(vb.end(), v, v + 4);
          continue;
        }
        int64_t n = auxValueSize(f + 2, r->dataEnd());
        putItf8(buf.tags[size_t(2 * t)], int32_t(n));
        auto& v = buf.tags[size_t(2 * t + 1)];
        v.insert(v.end(), f + 3, f + 3 + n);
      }
      if (mapped) {
        // Read features against the reference, positions 1-based in the read.
        int32_t prev = 0;
        fs.clear();
        int64_t rpos = r->pos;
        int32_t qpos = 0;
        if (noSeq) nBases.assign(size_t(std::max(len, 1)), 'N');
        for (int32_t k = 0; k < r->n_cigar; ++k) {
          uint32_t w = r->cigarWord(k);
          int op = int(w & 0xF);
          int32_t n = int32_t(w >> 4);
          const char* here = noSeq ? nBases.data() : seq.data() + qpos;
          switch (op) {
            case 0: case 7: case 8:  // M, =, X
              if (!noSeq) {
                // Where the whole stretch lies inside the contig, its bases
                // are read straight.
                const char* run = o.noRef ? nullptr : inside(r->tid, rpos, n);
                const char* q = seq.data() + qpos;
                auto differs = [&](int32_t j, char rb) {
                  int code = o.noRef ? -1 : substitutionCode(rb, q[j]);
                  if (code >= 0) {
                    fs.push_back({'X', qpos + j + 1, code, nullptr, 0});
                  } else if (!fs.empty() && fs.back().code == 'b' && fs.back().pos + fs.back().n == qpos + j + 1) {
                    ++fs.back().n;  // bases the matrix cannot express join one stretch
                  } else {
                    fs.push_back({'b', qpos + j + 1, 0, q + j, 1});
                  }
                };
                if (run) {
                  // Most bases match: a tight scan to the next mismatch.
                  for (int32_t j = 0; j < n; ++j) {
                    j += int32_t(matchingPrefix(q + j, run + j, size_t(n - j)));
                    if (j < n) differs(j, run[j]);
                  }
                } else {
                  for (int32_t j = 0; j < n; ++j) {
                    char rb = o.noRef ? 0 : refAt(r->tid, rpos + j);
                    if (q[j] != rb) differs(j, rb);
                  }
                }
              }
              qpos += n;
              rpos += n;
              break;
            case 1:
              fs.push_back({'I', qpos + 1, n, here, n});
              qpos += n;
              break;
            case 4:
              fs.push_back({'S', qpos + 1, n, here, n});
              qpos += n;
              break;
            case 2:
              fs.push_back({'D', qpos + 1, n, nullptr, 0});
              rpos += n;
              break;
            case 3:
              fs.push_back({'N', qpos + 1, n, nullptr, 0});
              rpos += n;
              break;
            case 5:
              fs.push_back({'H', qpos + 1, n, nullptr, 0});
              break;
            case 6:
              fs.push_back({'P', qpos + 1, n, nullptr, 0});
              break;
            default:
              break;
          }
        }
        put(kFN, int32_t(fs.size()));
        for (const Feature& f : fs) {
          putByte(kFC, uint8_t(f.code));
          put(kFP, f.pos - prev);
          prev = f.pos;
          switch (f.code) {
            case 'X': putByte(kBS, uint8_t(f.a)); break;
            case 'b': putArray(kBB, f.p, size_t(f.n)); break;
            case 'I': putArray(kIN, f.p, size_t(f.n)); break;
            case 'S': putArray(kSC, f.p, size_t(f.n)); break;
            case 'D': put(kDL, f.a); break;
            case 'N': put(kRS, f.a); break;
            case 'H': put(kHC, f.a); break;
            case 'P': put(kPD, f.a); break;
          }
        }
        put(kMQ, r->mapq);
      } else if (!noSeq) {
        auto& ba = buf.series[kBA];
        ba.insert(ba.end(), seq.begin(), seq.end());
      }
      if (haveQual) {
        auto& qs = buf.series[kQS];
        qs.insert(qs.end(), r->qual(), r->qual() + r->l_qseq);
      }
      c.bases += len;
    }

    // The slice's blocks: an empty CORE block (every series is EXTERNAL),
    // then one block per series and tag block that holds anything.
    CramBlock core;
    core.content = kCoreBlock;
    core.contentId = 0;
    writeBlock(buf.blocks, core, o.version);
    int32_t numBlocks = 1;
    for (int s = 0; s < kSeriesCount; ++s) {
      if (buf.series[size_t(s)].empty()) continue;
      compressInto(buf, kExternalBlock, s + 1, buf.series[size_t(s)], o);
      sh.contentIds.push_back(s + 1);
      ++numBlocks;
    }
    for (size_t t = 0; t < buf.tags.size(); ++t) {
      if (buf.tags[t].empty()) continue;
      compressInto(buf, kExternalBlock, kTagIds + int32_t(t), buf.tags[t], o);
      sh.contentIds.push_back(kTagIds + int32_t(t));
      ++numBlocks;
    }
    if (!embedded.empty()) {
      std::vector<uint8_t> e(embedded.begin(), embedded.end());
      compressInto(buf, kExternalBlock, kEmbeddedRefId, e, o);
      sh.contentIds.push_back(kEmbeddedRefId);
      sh.embeddedRefId = kEmbeddedRefId;
      ++numBlocks;
    }
    sh.numBlocks = numBlocks;
    // The slice keeps its blocks in one allocation of their exact size.
    slice.blocks.assign(buf.blocks.begin(), buf.blocks.end());
    c.records += sh.records;
    c.slices.push_back(std::move(slice));
  }

  // The container's stretch: its slices' stretches joined.
  if (!c.slices.empty()) {
    const SliceHeader& f = c.slices.front().header;
    c.refId = f.refId;
    c.refStart = f.refStart;
    int64_t end = int64_t(f.refStart) + f.refSpan;
    for (const auto& s : c.slices) {
      if (s.header.refId != c.refId) c.refId = -2;
      if (s.header.refId >= 0 || s.header.refId == -2) end = std::max(end, int64_t(s.header.refStart) + s.header.refSpan);
    }
    c.refSpan = int32_t(end - c.refStart);
    if (c.refId == -1) c.refStart = c.refSpan = 0;
  }

  // The compression header.
  std::vector<uint8_t> h;
  auto map = [&](const std::vector<uint8_t>& entries, int32_t n) {
    std::vector<uint8_t> counted;
    putItf8(counted, n);
    counted.insert(counted.end(), entries.begin(), entries.end());
    putItf8(h, int32_t(counted.size()));
    h.insert(h.end(), counted.begin(), counted.end());
  };
  std::vector<uint8_t> pres = {'R', 'N', 1, 'A', 'P', 1, 'R', 'R', uint8_t(o.noRef ? 0 : 1),
                               'S', 'M', 0x1B, 0x1B, 0x1B, 0x1B, 0x1B, 'T', 'D'};
  std::vector<uint8_t> td;
  for (const auto& line : lines) {
    for (int32_t key : line) {
      td.push_back(uint8_t(key >> 16));
      td.push_back(uint8_t(key >> 8));
      td.push_back(uint8_t(key));
    }
    td.push_back(0);
  }
  putItf8(pres, int32_t(td.size()));
  pres.insert(pres.end(), td.begin(), td.end());
  map(pres, 5);
  std::vector<uint8_t> ds;
  int32_t nds = 0;
  for (int s = 0; s < kSeriesCount; ++s) {
    if (s == kTC || s == kTN || s == kQQ) continue;
    ds.push_back(uint8_t(kSeriesNames[s][0]));
    ds.push_back(uint8_t(kSeriesNames[s][1]));
    std::vector<uint8_t> p;
    if (isArraySeries(s)) {
      putItf8(ds, kEncByteArrayStop);
      p.push_back(0);
      putItf8(p, s + 1);
    } else {
      putItf8(ds, kEncExternal);
      putItf8(p, s + 1);
    }
    putItf8(ds, int32_t(p.size()));
    ds.insert(ds.end(), p.begin(), p.end());
    ++nds;
  }
  map(ds, nds);
  std::vector<uint8_t> tm;
  for (const auto& [key, t] : tagIndex) {
    putItf8(tm, key);
    std::vector<uint8_t> lenP, valP, p;
    putItf8(lenP, kTagIds + 2 * t);
    putItf8(valP, kTagIds + 2 * t + 1);
    putItf8(p, kEncExternal);
    putItf8(p, int32_t(lenP.size()));
    p.insert(p.end(), lenP.begin(), lenP.end());
    putItf8(p, kEncExternal);
    putItf8(p, int32_t(valP.size()));
    p.insert(p.end(), valP.begin(), valP.end());
    putItf8(tm, kEncByteArrayLen);
    putItf8(tm, int32_t(p.size()));
    tm.insert(tm.end(), p.begin(), p.end());
  }
  map(tm, int32_t(tagIndex.size()));
  CramBlock hb;
  hb.content = kCompressionHeaderBlock;
  hb.rawSize = int32_t(h.size());
  hb.data = h;
  writeBlock(c.compressionHeader, hb, o.version);
  return c;
}

void writeContainer(std::vector<uint8_t>& out, const EncodedContainer& c, int64_t& counter, int32_t version,
                    std::vector<WrittenSlice>* written) {
  ContainerHeader h;
  h.refId = c.refId;
  h.refStart = c.refStart;
  h.refSpan = c.refSpan;
  h.records = c.records;
  h.recordCounter = counter;
  h.bases = c.bases;
  h.blocks = 1;
  // The slice header blocks first, which fix the landmarks and the length
  // that the container header names; then everything is appended to out
  // once, in file order.
  std::vector<uint8_t> headers;
  std::vector<size_t> headerEnds;
  int64_t length = int64_t(c.compressionHeader.size());
  int64_t sliceCounter = counter;
  for (const EncodedSlice& s : c.slices) {
    const size_t at = headers.size();
    std::vector<uint8_t> sb;
    const SliceHeader& sh = s.header;
    putItf8(sb, sh.refId);
    putItf8(sb, sh.refStart);
    putItf8(sb, sh.refSpan);
    putItf8(sb, sh.records);
    if (version >= kVersion30)
      putLtf8(sb, sliceCounter);
    else
      putItf8(sb, int32_t(sliceCounter));
    putItf8(sb, sh.numBlocks);
    putItf8(sb, int32_t(sh.contentIds.size()));
    for (int32_t id : sh.contentIds) putItf8(sb, id);
    putItf8(sb, sh.embeddedRefId);
    sb.insert(sb.end(), sh.md5.begin(), sh.md5.end());
    writeBlock(headers, kRaw, kSliceHeaderBlock, 0, int32_t(sb.size()), sb.data(), sb.size(), version);
    headerEnds.push_back(headers.size());
    const int32_t landmark = int32_t(length);
    h.landmarks.push_back(landmark);
    length += int64_t(headers.size() - at) + int64_t(s.blocks.size());
    h.blocks += 1 + sh.numBlocks;
    sliceCounter += sh.records;
    if (written)
      written->push_back({sh.refId, sh.refStart, sh.refSpan, landmark, int32_t(length) - landmark});
  }
  h.length = int32_t(length);
  counter = sliceCounter;
  writeContainerHeader(out, h, version);
  out.reserve(out.size() + size_t(length));
  out.insert(out.end(), c.compressionHeader.begin(), c.compressionHeader.end());
  size_t from = 0;
  for (size_t k = 0; k < c.slices.size(); ++k) {
    out.insert(out.end(), headers.begin() + std::ptrdiff_t(from), headers.begin() + std::ptrdiff_t(headerEnds[k]));
    from = headerEnds[k];
    out.insert(out.end(), c.slices[k].blocks.begin(), c.slices[k].blocks.end());
  }
}

std::vector<uint8_t> fileStart(const std::string& samText, int32_t version, const std::string& fileId) {
  std::vector<uint8_t> out = {'C', 'R', 'A', 'M', uint8_t(version >> 8), uint8_t(version & 0xFF)};
  for (size_t i = 0; i < 20; ++i) out.push_back(i < fileId.size() ? uint8_t(fileId[i]) : 0);
  std::vector<uint8_t> text;
  putU32(text, uint32_t(samText.size()));
  text.insert(text.end(), samText.begin(), samText.end());
  CramBlock b;
  b.content = kFileHeaderBlock;
  b.rawSize = int32_t(text.size());
  b.data = text;
  std::vector<uint8_t> body;
  writeBlock(body, b, version);
  ContainerHeader h;
  h.length = int32_t(body.size());
  h.blocks = 1;
  h.landmarks = {0};
  writeContainerHeader(out, h, version);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

}  // namespace cram
