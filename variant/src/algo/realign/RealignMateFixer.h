// The realigner's output buffer: restores position order after reads were
// moved, mends the mate fields of pairs whose mates both pass through, and
// writes the reads of its shard.
//
//   RealignMateFixer fixer(ctx, write, fail, 3000, 200, 150000);
//   fixer.reset(windowStart);                  // every shard
//   fixer.addRead(new BufferedRead(record, 0), true);
//   fixer.flushAll();                          // shard end
//
// Each BufferedRead owns its record.  Reads of the window outside the shard
// serve as mates but are written by the neighbouring shard's engine.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "algo/algo.h"

struct BamRecord;

struct BufferedRead {
  enum : uint8_t { kModified = 1, kOwnsRecord = 2 };
  enum : uint32_t { kNoMateQual = 1u << 24, kMateFixed = 1u << 25 };

  // Takes `record`; the pending fields start as the record's.
  BufferedRead(BamRecord* record, uint8_t flags);
  ~BufferedRead();
  BufferedRead(const BufferedRead&) = delete;
  BufferedRead& operator=(const BufferedRead&) = delete;

  bool isModified() const { return flags & kModified; }
  uint16_t bin() const { return uint16_t(binAndMate & 0xFFFF); }

  BamRecord* record;
  int32_t pos;
  int32_t mpos;
  int32_t isize;
  uint32_t binAndMate;  // bin | mate MAPQ << 16 | kNoMateQual | kMateFixed
  std::string mateCigar;
  uint8_t flags;
};

// Output order: contig (unplaced last), pending position, forward first,
// name, flag, MAPQ, mate contig, pending mate position, insert size, bin,
// then the CIGAR, bases and qualities.
bool compareBufferedReads(const BufferedRead* a, const BufferedRead* b);

class RealignMateFixer {
 public:
  using WriteFn = std::function<void(BamRecord*)>;

  RealignMateFixer(const AlgoContext& ctx, WriteFn write, int32_t maxIsize, int32_t emitMargin, int32_t maxBuffered);
  ~RealignMateFixer();
  RealignMateFixer(const RealignMateFixer&) = delete;
  RealignMateFixer& operator=(const RealignMateFixer&) = delete;

  void reset(int32_t windowStart);
  // Takes `read`.  canFlush is false for the reads of a target, which arrive
  // together after cleaning.
  void addRead(BufferedRead* read, bool canFlush);
  void flushAll();
  // Sets the pending mate fields of both mates from their final records.
  static void fixMatePair(BufferedRead* waiting, BufferedRead* arriving);

  int32_t lastFlushPos = -1;
  int32_t maxIsize;
  int32_t lastMateFixLoc = 0;
  FILE* trace = nullptr;

 private:
  struct Order {
    bool operator()(const BufferedRead* a, const BufferedRead* b) const { return compareBufferedReads(a, b); }
  };
  using Buffer = std::multiset<BufferedRead*, Order>;
  // Keys view the name inside the waiting read's record, which lives as
  // long as the entry (a written read is parked until its entry goes).
  using NameMap = std::unordered_map<std::string_view, BufferedRead*>;

  void writeOut(BufferedRead* read);
  NameMap::iterator eraseMate(
      NameMap::iterator entry);
  bool mayGetMate(const BamRecord* record) const;
  Buffer::iterator find(BufferedRead* read);

  const AlgoContext* ctx_;
  WriteFn write_;
  int32_t emitMargin_;
  int32_t maxBuffered_;
  Buffer buffer_;
  NameMap forMateMatching_;
  std::set<BufferedRead*> writtenAwaitingMate_;
  int32_t added_ = 0;
  int32_t longestRead_ = 0;
};
