// Where reads may need realignment, and the switches shared by every stage
// of the realigner.
//
//   TargetEvent e("chr1", 100, 100, 250, TargetEvent::kIndel);
//   e.merge(TargetEvent("chr1", 104, 105, 260, TargetEvent::kIndel));
//   if (e.isTarget()) ...   // span 100..105 gets cleaned
//
// Target detection makes one event per marked locus and merges each into the
// previous one while that one's reads still reach the locus; the consensus
// search reads only the span [eventStart, eventStop].
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

struct TargetEvent {
  enum : int32_t { kPoint = 1, kIndel = 2 };
  // Spans of this many bases or more are not cleaned: one consensus with a
  // single indel cannot explain them.
  static constexpr int32_t kMaxSpan = 500;

  TargetEvent(const char* contig, uint32_t locStart, uint32_t locStop, int32_t farestPos, int32_t type);

  // Folds a following event into this one: an indel extends the span to its
  // last locus; point events at most 9 bases apart open or widen a span.
  void merge(const TargetEvent& other);
  // A span set and shorter than kMaxSpan.
  bool isTarget() const {
    return eventStart >= 0 && eventStop >= eventStart && eventStop - eventStart < kMaxSpan;
  }
  // Where reads must stop being handed on before this event is processed.
  int32_t bound() const {
    return eventStart != -1 && eventStart >= int32_t(locStart) ? eventStart : int32_t(locStart);
  }

  const char* contig;
  uint32_t locStart;
  uint32_t locStop;
  int32_t farestPos;
  int32_t eventStart;
  int32_t eventStop;
  int32_t type;
  std::vector<int32_t> pointEvents;
};

// Classes of a known-sites allele against a REF of refLength bases.
enum AlleleClass : int32_t { kAlleleSnp = 1, kAlleleMnp = 2, kAlleleIndel = 3, kAlleleMixed = 4, kAlleleIgnored = 5 };
int32_t classifyAllele(int32_t refLength, const char* allele);

// A..T upper case to 0..3, every other byte to 4: lower case and N never
// count as mismatches in the consensus scores.
extern uint8_t baseCodeTable[256];
void fillBaseCodeTable();

// Bits of the environment variable `dbglevel`, read once per Realigner
// construction; each switches one diagnostic on standard error.
enum : int32_t {
  kDebugEmit = 1,
  kDebugClean = 2,
  kDebugTarget = 4,
  kDebugEvent = 8,
  kDebugLocus = 16,
  kDebugMateFix = 32,
  kDebugStep = 64,
  kDebugAfterStep = 128,
};
int32_t realignDebugLevel();
void setRealignDebugLevel(int32_t level);
