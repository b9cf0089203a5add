/*
 * Interns k-mers as dense ids, using a linear-probing table of ids over a growing entry array.
 * Records come from fixed blocks of 256, so their addresses stay put as the table grows. Each
 * entry also caches the ids of its one-base successors.
 */
#include "algo/assembler/kmer/KmerTable.h"

#include <cstring>

namespace {

constexpr int32_t kInitialSlots = 2048;

// Slot of an upper-case base, or -1 for every other byte.
inline int32_t baseSlot(char c) {
  switch (c) {
    case 'A': return 0;
    case 'C': return 1;
    case 'G': return 2;
    case 'T': return 3;
    default: return -1;
  }
}

}  // namespace

KmerTable::KmerTable() : slots_(kInitialSlots, -1) {
  blocks_.push_back(std::make_unique<Kmer[]>(kBlockSize));
  entries_.reserve(1024);
}

uint64_t KmerTable::hashOf(const char* bases, int32_t k) {
  uint64_t h = 0;
  for (int32_t i = 0; i < k; ++i)
    h = h * 33 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(bases[i])));
  return h;
}

uint64_t KmerTable::leadingPower(int32_t k) {
  uint64_t p = 1;
  for (int32_t i = 1; i < k; ++i) p *= 33;
  return p;
}

Kmer* KmerTable::takeRecord() {
  // A full block stays where it is and a new one is started, so earlier records never move.
  if (used_ == kBlockSize) {
    blocks_.push_back(std::make_unique<Kmer[]>(kBlockSize));
    used_ = 0;
  }
  return &blocks_.back()[used_++];
}

int32_t KmerTable::find(const char* bases, int32_t k, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  // Fibonacci scrambling: the polynomial hash's low bits are weak.
  for (size_t i = (hash * 0x9E3779B97F4A7C15ull) >> 20 & mask;; i = (i + 1) & mask) {
    const int32_t id = slots_[i];
    if (id < 0) return -1;
    const Kmer* kmer = entries_[id].kmer;
    if (kmer->hash == hash && kmer->length == static_cast<uint64_t>(k) && std::memcmp(kmer->bases, bases, k) == 0)
      return id;
  }
}

int32_t KmerTable::intern(const char* bases, int32_t k, uint64_t hash) {
  size_t mask = slots_.size() - 1;
  size_t i = (hash * 0x9E3779B97F4A7C15ull) >> 20 & mask;
  for (;; i = (i + 1) & mask) {
    const int32_t id = slots_[i];
    if (id < 0) break;
    const Kmer* kmer = entries_[id].kmer;
    if (kmer->hash == hash && kmer->length == static_cast<uint64_t>(k) && std::memcmp(kmer->bases, bases, k) == 0)
      return id;
  }
  // i is now the empty slot where probing stopped, and the new id goes there.
  Kmer* record = takeRecord();
  *record = Kmer{static_cast<uint64_t>(k), bases, hash};
  const int32_t id = size();
  KmerEntry entry;
  entry.kmer = record;
  entries_.push_back(entry);
  slots_[i] = id;
  // Example: the 1025th k-mer makes 2050 exceed 2048 slots, which doubles them to 4096.
  if (static_cast<size_t>(size()) * 2 > slots_.size()) grow();
  return id;
}

void KmerTable::grow() {
  std::vector<int32_t> slots(slots_.size() * 2, -1);
  const size_t mask = slots.size() - 1;
  // Every id is reinserted in increasing order; the ids themselves never change.
  for (int32_t id = 0; id < size(); ++id) {
    size_t i = (entries_[id].kmer->hash * 0x9E3779B97F4A7C15ull) >> 20 & mask;
    while (slots[i] >= 0) i = (i + 1) & mask;
    slots[i] = id;
  }
  slots_.swap(slots);
}

int32_t KmerTable::successor(int32_t id, char nextByte) const {
  const KmerEntry& e = entries_[id];
  const int32_t slot = baseSlot(nextByte);
  if (slot >= 0) return e.next[slot];
  return e.otherNext >= 0 && e.otherByte == nextByte ? e.otherNext : -1;
}

void KmerTable::setSuccessor(int32_t id, char nextByte, int32_t nextId) {
  KmerEntry& e = entries_[id];
  const int32_t slot = baseSlot(nextByte);
  if (slot >= 0) {
    e.next[slot] = nextId;
  } else {
    // A second non-ACGT byte overwrites the first one's cached successor, which then has to be
    // looked up again.
    e.otherByte = nextByte;
    e.otherNext = nextId;
  }
}

const char* KmerTable::keepExtension(std::string text) {
  extensions_.push_back(std::move(text));
  return extensions_.back().data();
}
