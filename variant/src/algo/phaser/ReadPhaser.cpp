#include "algo/phaser/ReadPhaser.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "readdata/bam/BamRecord.h"
#include "readdata/read/CigarWalker.h"
#include "readdata/read/Read.h"

namespace {

// Weight of a base of quality q: 10^(q/10), capped at Q40; 255 (no
// quality) weighs nothing.
struct QualityWeight {
  double w[256];
  QualityWeight() {
    for (int q = 0; q < 255; ++q) w[q] = std::pow(10.0, std::min(q, 40) / 10.0);
    w[255] = 0;
  }
};
const QualityWeight kQualityWeight;

// How far the event window runs past a read, and how far behind a read its
// start may lag before it moves.
constexpr uint32_t kWindowMargin = 1000;

// Score difference below which a read is left unassigned.
constexpr double kMinScoreGap = 100;

// Share of the weight of its scored bases above which a read's disagreement
// with the haplotype it matches best marks it as misplaced.
constexpr double kPoorShare = 0.3;

constexpr uint32_t kUnjudged = 0x4 | kFlagMalformedNcigar | kFlagBadCigar | kFlagNcigar;

}  // namespace

void parsePhasedEvent(const VCFCache::Event& record, PhasedEvent& event) {
  event.pos = record.pos;
  event.ps = -1;
  event.alleles.clear();
  event.gt.clear();
  if (!record.hasColumn(9)) return;
  bool havePs = false;
  for (VCFCache::Event::FieldIter it(record, 0); it.valid(); it.next()) {
    if (it.keyLength == 2 && std::memcmp(it.key, "PS", 2) == 0 && it.value) {
      event.ps = std::atoi(std::string(it.value, size_t(it.valueLength)).c_str());
      havePs = true;
    }
  }
  if (!havePs) return;
  const char* ref = record.column(3);
  event.alleles.push_back(char(std::toupper(static_cast<unsigned char>(ref[0]))));
  const char* alt = record.column(4);
  if (std::strcmp(alt, ".") != 0) {
    for (const char* p = alt; *p;) {
      event.alleles.push_back(char(std::toupper(static_cast<unsigned char>(*p))));
      const char* comma = std::strchr(p, ',');
      if (!comma) break;
      p = comma + 1;
    }
  }
  for (VCFCache::Event::FieldIter it(record, 0); it.valid(); it.next()) {
    if (it.keyLength != 2 || std::memcmp(it.key, "GT", 2) != 0 || !it.value) continue;
    std::string text(it.value, size_t(it.valueLength));
    size_t from = 0;
    for (;;) {
      size_t cut = text.find_first_of("|/", from);
      event.gt.push_back(std::atoi(text.substr(from, cut - from).c_str()));
      if (cut == std::string::npos) break;
      from = cut + 1;
    }
    break;
  }
}

ReadPhaser::ReadPhaser(VCFCache* vcf, uint32_t phaseSelect, const char tag[2], bool dbg)
    : vcf_(vcf), phaseSelect_(phaseSelect), tag_{tag[0], tag[1], 0}, dbg_(dbg) {}

void ReadPhaser::clearEvents() {
  events_.clear();
  positions_.clear();
  begin_ = end_ = 0;
}

void ReadPhaser::loadEvents(const Read* read) {
  const char* contig = read->contigName();
  if (!contig) return;
  if (!haveContig_ || contig_ != contig) {
    vcf_->setContig(contig);
    contig_ = contig;
    haveContig_ = true;
    clearEvents();
  }
  const uint32_t P = uint32_t(read->pos), E = uint32_t(read->end);
  const uint32_t B = begin_, F = end_;
  const uint32_t newEnd = E < F ? F : E + kWindowMargin;
  const uint32_t newBegin = P < B ? P : B + kWindowMargin < P ? P - kWindowMargin : B;
  vcf_->load(newBegin, newEnd);
  std::vector<const VCFCache::Event*> records;
  PhasedEvent event;
  if (newBegin > B) {
    while (!positions_.empty() && positions_.front() < newBegin) {
      positions_.pop_front();
      events_.pop_front();
    }
  } else if (newBegin < B) {
    vcf_->get(newBegin, B, records);
    std::vector<PhasedEvent> front;
    for (const VCFCache::Event* r : records) {
      if (r->pos < newBegin || r->pos >= B) continue;
      parsePhasedEvent(*r, event);
      if (event.ps >= 0) front.push_back(event);
    }
    for (auto it = front.rbegin(); it != front.rend(); ++it) {
      positions_.push_front(it->pos);
      events_.push_front(std::move(*it));
    }
  }
  if (F < newEnd) {
    const uint32_t from = std::max(F, newBegin);
    records.clear();
    vcf_->get(from, newEnd, records);
    for (const VCFCache::Event* r : records) {
      if (r->pos < from || r->pos >= newEnd) continue;
      parsePhasedEvent(*r, event);
      if (event.ps < 0) continue;
      positions_.push_back(event.pos);
      events_.push_back(event);
    }
  }
  begin_ = newBegin;
  end_ = newEnd;
}

void ReadPhaser::assign(Read* read, int32_t* phaseId, int32_t* phaseResult) {
  *phaseId = -1;
  *phaseResult = 0;
  if (read->flagWord() & kUnjudged) return;
  const uint32_t P = uint32_t(read->pos), E = uint32_t(read->end);
  const size_t first = size_t(std::lower_bound(positions_.begin(), positions_.end(), P) - positions_.begin());
  const size_t last = size_t(std::upper_bound(positions_.begin(), positions_.end(), E - 1) - positions_.begin());
  if (first >= last) return;

  // One base per event: the read's base where a match covers the site, an
  // N of quality 10 (too low to count) where a deletion or skip does.
  baseQuals_.clear();
  const char* bases = read->getBases();
  CigarWalker w;
  CigarWalker::init(*read, w, read->pos, read->end, kCigarKindMatch);
  size_t k = first;
  while (CigarWalker::next(*read, w)) {
    for (; k < last && positions_[k] < uint32_t(w.refBegin); ++k) baseQuals_.emplace_back('N', 10);
    for (; k < last && positions_[k] < uint32_t(w.refEnd); ++k) {
      const int32_t q = w.queryBegin + int32_t(positions_[k]) - w.refBegin;
      baseQuals_.emplace_back(bases[q], read->quals[q]);
    }
  }
  for (; k < last; ++k) baseQuals_.emplace_back('N', 10);

  // The phase set of the longest run of consecutive events, the earliest
  // winning ties.
  int32_t best = -1, validEvents = 0;
  for (size_t i = first; i < last;) {
    size_t j = i;
    while (j < last && events_[j].ps == events_[i].ps) ++j;
    if (int32_t(j - i) > validEvents) {
      validEvents = int32_t(j - i);
      best = events_[i].ps;
    }
    i = j;
  }
  *phaseId = best;

  double s1 = 0, s2 = 0, scored = 0;
  for (size_t i = first; i < last; ++i) {
    const PhasedEvent& e = events_[i];
    const auto [b, q] = baseQuals_[i - first];
    if (e.ps != best || q < 10 || e.gt.size() < 2) continue;
    const int32_t n = int32_t(e.alleles.size());
    int32_t g1 = e.gt[0], g2 = e.gt[1];
    const bool miss1 = g1 < 0 || g1 >= n, miss2 = g2 < 0 || g2 >= n;
    if (miss1 && miss2) g1 = g2 = 0;
    else if (miss1) g1 = g2;
    else if (miss2) g2 = g1;
    const char h1 = e.alleles[size_t(g1)], h2 = e.alleles[size_t(g2)];
    if (b != h1) s1 += kQualityWeight.w[q];
    if (b != h2) s2 += kQualityWeight.w[q];
    scored += kQualityWeight.w[q];
    if (dbg_)
      std::fprintf(stderr, "%d/%u/%c%s/%c%s ", int(i), e.pos, h1, b == h1 ? "*" : "", h2, b == h2 ? "*" : "");
  }
  int32_t result = std::fabs(s1 - s2) < kMinScoreGap ? 0 : s1 < s2 ? 1 : 2;
  // A read that disagrees with both haplotypes at many of its sites is
  // more likely misplaced than phased: a piece of an inserted copy aligned
  // to its source, say, carries the source's reference letters.  The share
  // is taken of the weight of the bases actually scored, so that it holds
  // for bases of any quality and reads of any length: measured against a
  // Q40 weight per site and twice the read length instead, a read of Q20
  // bases could never be poor, nor a 15 kb read with fewer than three
  // disagreeing Q40 bases.
  const double m = std::min(s1, s2);
  const bool poor = m > 0 && m >= kPoorShare * scored;
  if (dbg_)
    std::fprintf(stderr, "Read %s validEvt %d, mismatch %f %f, phaseId %d phase_ret %d poor_read %c\n", read->name,
                 validEvents, s1, s2, best, result, poor ? 't' : 'f');
  *phaseResult = poor ? 0 : result;
}

Read* ReadPhaser::phaseRead(Read* read) {
  loadEvents(read);
  int32_t phaseId, phaseResult;
  assign(read, &phaseId, &phaseResult);
  if (phaseSelect_) return (phaseSelect_ >> phaseResult) & 1 ? read : nullptr;

  auto* in = dynamic_cast<BAMRead*>(read);
  if (!in) return read;
  if (phaseResult == 0 && !(BamRecord::findAux(&in->bam, "PS") && BamRecord::findAux(&in->bam, tag_))) return read;
  std::unique_ptr<BamRecord, decltype(&BamRecord::destroy)> copy(BamRecord::create(), &BamRecord::destroy);
  read->toBam(*copy);
  if (phaseResult != 0) {
    BamRecord::updateAux(copy.get(), "PS", 'i', 4, &phaseId);
    BamRecord::updateAux(copy.get(), tag_, 'i', 4, &phaseResult);
  } else {
    // A stale assignment from an earlier run would contradict this one.
    for (const char* t : {"PS", static_cast<const char*>(tag_)}) {
      if (uint8_t* field = BamRecord::findAux(copy.get(), t)) BamRecord::removeAux(copy.get(), field);
    }
  }
  // Filters after this one append tags into the room they reserved on the
  // input read: the replacement keeps what is left of it.
  const int64_t spare = int64_t(in->bam.m_data) - in->bam.data_len - in->len;
  auto* out = new BAMRead(*copy, in->readGroup, int32_t(std::max<int64_t>(spare, 0)));
  out->extraFlags = in->extraFlags;
  return out;
}
