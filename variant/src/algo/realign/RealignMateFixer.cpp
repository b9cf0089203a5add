/*
 * Buffers BAM records in output order, pairs the two mates of a read pair by name, and rewrites
 * their mate position, insert size, bin, MC and MQ fields before handing each record of the shard
 * to the write callback. Pending reads sit in a multiset ordered by compareBufferedReads.
 * forMateMatching_ maps a name to the first primary mate seen. writtenAwaitingMate_ keeps already
 * written reads alive while their name still keys that map. addRead drops reads behind
 * lastMateFixLoc, flushes everything when the buffer is full, and every 1000 additions emits
 * buffer heads that lie safely behind the newest read. reset starts a shard; flushAll ends it.
 */
#include "algo/realign/RealignMateFixer.h"

#include <cstring>

#include "algo/realign/AlignedRead.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/read/Read.h"

// The pending fields copy the record's. kOwnsRecord is always set, and binAndMate starts as the
// record's bin.
BufferedRead::BufferedRead(BamRecord* record, uint8_t flags)
    : record(record),
      pos(record->pos),
      mpos(record->mpos),
      isize(record->isize),
      binAndMate(record->bin),
      flags(flags | kOwnsRecord) {}

// The BufferedRead is the record's only owner, so deleting it frees the record.
BufferedRead::~BufferedRead() { BamRecord::destroy(record); }

// The uint32_t casts of tid and mtid turn -1 into 4294967295, so unplaced reads sort after every
// contig.
bool compareBufferedReads(const BufferedRead* a, const BufferedRead* b) {
  const BamRecord* ra = a->record;
  const BamRecord* rb = b->record;
  if (ra->tid != rb->tid) return uint32_t(ra->tid) < uint32_t(rb->tid);
  if (a->pos != b->pos) return a->pos < b->pos;
  // A read without the reverse-strand bit (0x10) sorts before one with it.
  if ((ra->flag & 0x10) != (rb->flag & 0x10)) return !(ra->flag & 0x10);
  if (int c = std::strcmp(ra->qname(), rb->qname())) return c < 0;
  if (ra->flag != rb->flag) return ra->flag < rb->flag;
  if (ra->mapq != rb->mapq) return ra->mapq < rb->mapq;
  if (ra->mtid != rb->mtid) return uint32_t(ra->mtid) < uint32_t(rb->mtid);
  if (a->mpos != b->mpos) return a->mpos < b->mpos;
  if (a->isize != b->isize) return a->isize < b->isize;
  if (a->bin() != b->bin()) return a->bin() < b->bin();
  // The key is the byte count of the CIGAR (4 per op), the packed bases (two per byte) and the
  // qualities. For 3 ops and 101 bases that is 12 + 51 + 101 = 164. The memcmp below compares that
  // many bytes from the CIGAR onward.
  int32_t la = 4 * ra->n_cigar + (ra->l_qseq + 1) / 2 + ra->l_qseq;
  int32_t lb = 4 * rb->n_cigar + (rb->l_qseq + 1) / 2 + rb->l_qseq;
  if (la != lb) return la < lb;
  return std::memcmp(ra->cigarBytes(), rb->cigarBytes(), size_t(la)) < 0;
}

RealignMateFixer::RealignMateFixer(const AlgoContext& ctx, WriteFn write, int32_t maxIsize, int32_t emitMargin,
                                   int32_t maxBuffered)
    : maxIsize(maxIsize), ctx_(&ctx), write_(std::move(write)), emitMargin_(emitMargin), maxBuffered_(maxBuffered) {}

RealignMateFixer::~RealignMateFixer() { reset(0); }

// Deletes every read this fixer owns. The name map's keys view names inside those reads, so the
// map is cleared together with them. lastFlushPos -1 means no full flush has happened yet.
void RealignMateFixer::reset(int32_t windowStart) {
  for (BufferedRead* r : buffer_) delete r;
  for (BufferedRead* r : writtenAwaitingMate_) delete r;
  buffer_.clear();
  writtenAwaitingMate_.clear();
  forMateMatching_.clear();
  lastMateFixLoc = windowStart;
  added_ = 0;
  longestRead_ = 0;
  lastFlushPos = -1;
}

namespace {

void traceLine(FILE* trace, const char* label, const BufferedRead* r) {
  std::fputs(label, trace);
  printBamRecordAt(trace, r->record, false, r->pos, r->mpos, r->isize);
  std::fputc('\n', trace);
}

}  // namespace

// The read must be paired and must not have both the unmapped and mate-unmapped bits set. Its mate
// must be unmapped or on the same contig, and its insert size must lie within ±maxIsize. Only such
// reads register and wait for a mate.
bool RealignMateFixer::mayGetMate(const BamRecord* r) const {
  return (r->flag & 0x1) && (r->flag & 0xC) != 0xC && ((r->flag & 0x8) || r->tid == r->mtid) &&
         -maxIsize <= r->isize && r->isize <= maxIsize;
}

// equal_range yields every read the ordering ties with this one. Comparing pointers picks out this
// exact object.
RealignMateFixer::Buffer::iterator RealignMateFixer::find(BufferedRead* read) {
  auto range = buffer_.equal_range(read);
  for (auto it = range.first; it != range.second; ++it)
    if (*it == read) return it;
  return buffer_.end();
}

// The entry is erased before its read is deleted because the key views that read's name. A read
// already written is freed here, since the entry was all that kept it alive.
RealignMateFixer::NameMap::iterator RealignMateFixer::eraseMate(
    RealignMateFixer::NameMap::iterator entry) {
  BufferedRead* waiting = entry->second;
  auto next = forMateMatching_.erase(entry);
  auto parked = writtenAwaitingMate_.find(waiting);
  if (parked != writtenAwaitingMate_.end()) {
    writtenAwaitingMate_.erase(parked);
    delete waiting;
  }
  return next;
}

void RealignMateFixer::addRead(BufferedRead* r, bool canFlush) {
  if (trace) {
    traceLine(trace, "addRead for read:", r);
    std::fprintf(trace, " isModified:%c canFlush:%c\n", r->isModified() ? 't' : 'f', canFlush ? 't' : 'f');
  }
  // The unsigned comparison makes a negative position huge, so such reads are never dropped. A
  // read starting before lastMateFixLoc comes too late to keep the output order and is discarded.
  if (uint32_t(r->pos) < uint32_t(lastMateFixLoc)) {
    delete r;
    return;
  }
  // A bound of 0 turns mate fixing off: each read is written at once in arrival order.
  if (maxIsize == 0) {
    lastMateFixLoc = r->pos;
    writeOut(r);
    return;
  }
  // A full flush writes the whole buffer. Name entries whose waiting read was unmodified are then
  // dropped. Modified ones stay, so a later mate can still be mended.
  if (canFlush && int64_t(buffer_.size()) >= maxBuffered_) {
    BufferedRead* last = nullptr;
    int32_t lastPos = -1;
    for (BufferedRead* f : buffer_) {
      if (trace) traceLine(trace, "flush read:", f);
      last = f;
      lastPos = f->pos;
      writeOut(f);
    }
    buffer_.clear();
    if (last && lastPos != -1) lastFlushPos = lastPos;
    for (auto it = forMateMatching_.begin(); it != forMateMatching_.end();) {
      if (it->second->isModified()) {
        ++it;
        continue;
      }
      if (trace) std::fprintf(trace, "forMateMatching.erase (B): %s\n", it->second->record->qname());
      it = eraseMate(it);
    }
  }
  const BamRecord* rec = r->record;
  // Only primary, non-supplementary paired reads (0x901 masked to 0x1) take part in mate matching.
  if ((rec->flag & 0x901) == 0x1) {
    auto entry = forMateMatching_.find(rec->qname());
    if (entry != forMateMatching_.end()) {
      BufferedRead* m = entry->second;
      Buffer::iterator mAt = find(m);
      bool mBuffered = mAt != buffer_.end();
      if (trace) {
        traceLine(trace, "mate read:", m);
        std::fprintf(trace, " isModified:%c\n", m->isModified() ? 't' : 'f');
      }
      bool doNotFix = false;
      // For an unmapped read, the fix is skipped when the mate is also unmapped or has already
      // left the buffer. A written mate's fields can no longer change.
      if (rec->flag & 0x4) doNotFix = (m->record->flag & 0x4) || !mBuffered;
      // Pairs that neither realignment touched keep their mate fields as the
      // aligner wrote them: rewriting would change no position, only add
      // tags the input did not have.
      if (!m->isModified() && !r->isModified()) doNotFix = true;
      if (trace) std::fprintf(trace, "doNotFixMates:%c\n", doNotFix ? 't' : 'f');
      if (!doNotFix) {
        // An unmapped mate takes this read's position, so it moves in the
        // buffer: out before its key changes, back in after.
        bool reQueue = !(rec->flag & 0x4) && (m->record->flag & 0x4) && mBuffered;
        if (trace) std::fprintf(trace, "reQueueMate:%c\n", reQueue ? 't' : 'f');
        if (reQueue) buffer_.erase(mAt);
        fixMatePair(m, r);
        if (reQueue) {
          buffer_.insert(m);
          if (trace) traceLine(trace, "insert mate to bamOutputBuff:", m);
        }
      }
      if (trace) std::fprintf(trace, "forMateMatching.erase (C): %s\n", rec->qname());
      // Once paired, the name entry goes. If the mate was already written, it is freed here.
      eraseMate(entry);
    } else if (mayGetMate(rec)) {
      // The first mate seen registers under its name. The key views the name inside r's own
      // record.
      forMateMatching_[rec->qname()] = r;
      if (trace) std::fprintf(trace, "forMateMatching add (D): %s\n", rec->qname());
    }
  }
  buffer_.insert(r);
  if (trace) traceLine(trace, "insert read to bamOutputBuff:", r);
  ++added_;
  if (rec->l_qseq > longestRead_) longestRead_ = rec->l_qseq;
  // Every 1000 additions the buffer head is emitted. Example: emitMargin 200 and longest read 150
  // give a margin of 550. With newest pos n = 10000, heads with pos < 9450 are emitted, and a head
  // still expecting a mate also needs mpos < 9450.
  if (added_ % 1000 == 0 && !buffer_.empty()) {
    const int64_t n = rec->pos;
    // A read still to come may start up to a read length before the last
    // one added and move left by up to emitMargin when it is realigned: the
    // margin keeps everything written ahead of it, so that none arrives
    // below lastMateFixLoc and is lost.
    const int64_t margin = int64_t(2) * emitMargin_ + longestRead_;
    while (!buffer_.empty()) {
      BufferedRead* f = *buffer_.begin();
      bool emittable = !mayGetMate(f->record) || margin + f->mpos < n;
      // Stopping at the first head that must wait keeps the output in buffer order.
      if (int64_t(f->pos) + margin >= n || !emittable) {
        if (trace) traceLine(trace, "stop emit read:", f);
        break;
      }
      // Once a primary read is emitted, its name entry is dropped, and its mate will arrive
      // unmended.
      if (!(f->record->flag & 0x100)) {
        auto e = forMateMatching_.find(f->record->qname());
        if (e != forMateMatching_.end()) {
          if (trace) std::fprintf(trace, "forMateMatching.erase (E): %s\n", f->record->qname());
          // The entry may be f itself: keep f alive until it is written.
          if (e->second == f) forMateMatching_.erase(e);
          else eraseMate(e);
        }
      }
      if (trace) traceLine(trace, "emit read:", f);
      // lastMateFixLoc moves to each emitted position, which is the floor below which addRead
      // discards reads.
      lastMateFixLoc = f->pos;
      buffer_.erase(buffer_.begin());
      writeOut(f);
    }
  }
  if (trace) std::fputs("Done add Read\n", trace);
}

// Both reads get kMateFixed so writeOut applies their pending fields. When one mate is unmapped,
// it takes the mapped one's position, both as pos and mpos, and the mapped one loses MC and MQ.
void RealignMateFixer::fixMatePair(BufferedRead* m, BufferedRead* r) {
  const BamRecord* mr = m->record;
  const BamRecord* rr = r->record;
  const bool mUnmapped = mr->flag & 0x4, rUnmapped = rr->flag & 0x4;
  m->binAndMate |= BufferedRead::kMateFixed;
  r->binAndMate |= BufferedRead::kMateFixed;
  // The mate MAPQ is stored in bits 16 to 23 of binAndMate.
  auto setMateQual = [](BufferedRead* b, uint8_t q) { b->binAndMate = (b->binAndMate & ~0xFF0000u) | uint32_t(q) << 16; };
  auto placeUnmapped = [](BufferedRead* u, const BamRecord* mapped) {
    const BamRecord* ur = u->record;
    u->pos = mapped->pos;
    u->mpos = mapped->pos;
    // A record without a CIGAR spans one base for the bin computation, and so does any span below
    // 1.
    int32_t span = ur->n_cigar ? BamRecord::computeEnd(ur) - ur->pos : 1;
    if (span < 1) span = 1;
    u->binAndMate = (u->binAndMate & ~0xFFFFu) | uint32_t(binOf(u->pos, u->pos + span));
  };
  if (mUnmapped && rUnmapped) {
    m->binAndMate |= BufferedRead::kNoMateQual;
    r->binAndMate |= BufferedRead::kNoMateQual;
  } else if (mUnmapped) {
    placeUnmapped(m, rr);
    r->mpos = rr->pos;
    m->mateCigar = cigarToString(rr->n_cigar, reinterpret_cast<const uint32_t*>(rr->cigarBytes()));
    setMateQual(m, rr->mapq);
    r->binAndMate |= BufferedRead::kNoMateQual;
    r->mateCigar.clear();
  } else if (rUnmapped) {
    placeUnmapped(r, mr);
    m->mpos = mr->pos;
    r->mateCigar = cigarToString(mr->n_cigar, reinterpret_cast<const uint32_t*>(mr->cigarBytes()));
    setMateQual(r, mr->mapq);
    m->binAndMate |= BufferedRead::kNoMateQual;
    m->mateCigar.clear();
  } else {
    m->mpos = rr->pos;
    r->mpos = mr->pos;
    m->mateCigar = cigarToString(rr->n_cigar, reinterpret_cast<const uint32_t*>(rr->cigarBytes()));
    r->mateCigar = cigarToString(mr->n_cigar, reinterpret_cast<const uint32_t*>(mr->cigarBytes()));
    setMateQual(m, rr->mapq);
    setMateQual(r, mr->mapq);
  }
  // The insert size runs between 5' ends, which is the last reference base for a reverse read.
  // Example: a = 100 and b = 250 give g = 151, so m gets 151 and r gets -151. If b = 90, g = -11.
  if (!mUnmapped && !rUnmapped && mr->tid == rr->tid) {
    auto fivePrime = [](const BamRecord* x) {
      return (x->flag & 0x10) && x->n_cigar ? BamRecord::computeEnd(x) - 1 : x->pos;
    };
    int32_t a = fivePrime(mr), b = fivePrime(rr);
    int32_t g = b >= a ? b - a + 1 : b - a - 1;
    m->isize = g;
    r->isize = -g;
  } else {
    m->isize = 0;
    r->isize = 0;
  }
}

// A read that is still its name entry's waiting read is parked instead of deleted, so the key's
// name stays valid. Only reads whose position falls inside the shard are written.
void RealignMateFixer::writeOut(BufferedRead* w) {
  bool parked = false;
  auto entry = forMateMatching_.find(w->record->qname());
  if (entry != forMateMatching_.end() && entry->second == w) {
    writtenAwaitingMate_.insert(w);
    parked = true;
  }
  const Shard& shard = ctx_->shard;
  if (uint32_t(w->pos) >= shard.start && uint32_t(w->pos) < shard.end) {
    if (trace) traceLine(trace, "writeOut read:", w);
    BamRecord* rec = w->record;
    if (w->binAndMate & BufferedRead::kMateFixed) {
      rec->pos = w->pos;
      rec->mpos = w->mpos;
      rec->isize = w->isize;
      rec->bin = w->bin();
      // Any existing MC and MQ are removed first, so the record never carries two copies.
      if (uint8_t* t = BamRecord::findAux(rec, "MC")) BamRecord::removeAux(rec, t);
      if (!w->mateCigar.empty())
        BamRecord::appendAux(rec, "MC", 'Z', int32_t(w->mateCigar.size() + 1), w->mateCigar.c_str());
      if (uint8_t* t = BamRecord::findAux(rec, "MQ")) BamRecord::removeAux(rec, t);
      if (!(w->binAndMate & BufferedRead::kNoMateQual)) {
        uint8_t q = uint8_t(w->binAndMate >> 16);
        BamRecord::appendAux(rec, "MQ", 'C', 1, &q);
      }
      // A later fix of the same pair must start from the written state.
      w->binAndMate &= ~BufferedRead::kMateFixed;
    }
    BamRecord::removePGTag(rec);
    write_(rec);
  }
  if (!parked) delete w;
}

// Writes the buffer as it stands. The name map and lastMateFixLoc are left for the next reset.
void RealignMateFixer::flushAll() {
  if (trace) std::fputs("flush at shard end\n", trace);
  for (BufferedRead* f : buffer_) {
    if (trace) traceLine(trace, "flush read:", f);
    writeOut(f);
  }
  buffer_.clear();
}
