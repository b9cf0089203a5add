// The distinct k-mers of one assembly attempt, each with a dense id.
//
//   KmerTable table;
//   uint64_t h = KmerTable::hashOf(bases, k);
//   int32_t id = table.intern(bases, k, h);       // same bytes, same id
//   const Kmer* kmer = table.kmer(id);            // a view into `bases`
//
// Who owns what: a `Kmer` is a view; its bytes belong to the sequence in
// which it was first interned (or to an extension string the table keeps),
// so every interned sequence must outlive the table.  `Kmer` records never
// move, so graphs may point at them for the table's life.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct Kmer {
  uint64_t length = 0;
  const char* bases = nullptr;  // not owned
  uint64_t hash = 0;

  std::string_view view() const { return {bases, static_cast<size_t>(length)}; }
};

// Per id: the k-mer and a cache of the ids that follow it by one base.
// Successors are keyed by the exact next byte: four slots for upper-case
// A, C, G, T and one slot remembering a single other byte, so a lower-case
// or IUPAC byte never receives the successor of a different byte string.
struct KmerEntry {
  const Kmer* kmer = nullptr;
  int32_t next[4] = {-1, -1, -1, -1};
  int32_t otherNext = -1;
  char otherByte = 0;
};

class KmerTable {
 public:
  KmerTable();
  KmerTable(const KmerTable&) = delete;
  KmerTable& operator=(const KmerTable&) = delete;

  // The polynomial of the k bytes in base 33 (bytes as signed chars, the
  // first with the highest power), modulo 2^64.
  static uint64_t hashOf(const char* bases, int32_t k);
  // 33^(k-1) modulo 2^64: the weight of a k-mer's first byte.
  static uint64_t leadingPower(int32_t k);
  // The hash of the k-mer one base on: `leaving` drops out, `entering` comes in.
  static uint64_t rollHash(uint64_t hash, char leaving, char entering, uint64_t leadingPower) {
    return (hash - static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(leaving))) * leadingPower) * 33 +
           static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(entering)));
  }

  // The id of the k-mer at `bases`; a new k-mer gets the next id and keeps
  // a view of `bases`.  `hash` must be hashOf(bases, k).
  int32_t intern(const char* bases, int32_t k, uint64_t hash);
  // The id of a known k-mer, or -1.
  int32_t find(const char* bases, int32_t k, uint64_t hash) const;

  int32_t size() const { return static_cast<int32_t>(entries_.size()); }
  const Kmer* kmer(int32_t id) const { return entries_[id].kmer; }
  const KmerEntry& entry(int32_t id) const { return entries_[id]; }

  // Cached id of the k-mer that follows `id` when `nextByte` is appended, or -1.
  int32_t successor(int32_t id, char nextByte) const;
  void setSuccessor(int32_t id, char nextByte, int32_t nextId);

  // Keeps `text` for the table's life and returns its stable bytes (k-mers
  // invented while repairing a graph point into them).
  const char* keepExtension(std::string text);

 private:
  Kmer* takeRecord();
  void grow();

  static constexpr int32_t kBlockSize = 256;
  std::vector<std::unique_ptr<Kmer[]>> blocks_;
  int32_t used_ = 0;  // records taken from the last block
  // Open addressing over ids; -1 marks an empty slot.  The capacity is a
  // power of two kept at least twice the number of k-mers.
  std::vector<int32_t> slots_;
  std::vector<KmerEntry> entries_;
  std::deque<std::string> extensions_;  // a deque: strings never move
};
