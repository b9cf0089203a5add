/*
 * Builds and merges the target events that detection creates for marked loci, sorts known-sites
 * alleles into classes, fills the base code table and keeps one process-wide debug level. An event
 * starts from one locus, and merge folds later loci into its [eventStart, eventStop] span, which
 * isTarget and bound then read. The table is a zero-filled global until fillBaseCodeTable runs, so
 * every byte reads as code 0 before that call.
 */
#include "algo/realign/TargetEvent.h"

#include <atomic>
#include <cstring>

namespace {
// Relaxed ordering is enough: the level is a lone switch, and no other data is published with it.
std::atomic<int32_t> gDebugLevel{0};
}  // namespace

uint8_t baseCodeTable[256];

void fillBaseCodeTable() {
  // Filling with 4 first gives every byte not set below, lower case and N included, the code 4.
  std::memset(baseCodeTable, 4, sizeof baseCodeTable);
  baseCodeTable[uint8_t('A')] = 0;
  baseCodeTable[uint8_t('C')] = 1;
  baseCodeTable[uint8_t('G')] = 2;
  baseCodeTable[uint8_t('T')] = 3;
}

int32_t realignDebugLevel() { return gDebugLevel.load(std::memory_order_relaxed); }
void setRealignDebugLevel(int32_t level) { gDebugLevel.store(level, std::memory_order_relaxed); }

// An indel event opens its span at the locus at once. A point event leaves the span at -1 and only
// records its locus, so isTarget stays false until a merge opens a span.
TargetEvent::TargetEvent(const char* contig, uint32_t locStart, uint32_t locStop, int32_t farestPos, int32_t type)
    : contig(contig),
      locStart(locStart),
      locStop(locStop),
      farestPos(farestPos),
      eventStart(type & kIndel ? int32_t(locStart) : -1),
      eventStop(type & kIndel ? int32_t(locStop) : -1),
      type(type) {
  if (type & kPoint) pointEvents.push_back(int32_t(locStart));
}

// Example: this event has point 100 and span -1; other is a point at 105. 105 - 100 = 5 <= 9, so
// eventStop becomes 105 and eventStart becomes 100, and 100..105 is now a target.
void TargetEvent::merge(const TargetEvent& other) {
  if (other.type & kIndel) {
    if (eventStart == -1) eventStart = other.eventStart;
    // eventStop takes the other event's end as it is, with no maximum, so the span grows only
    // while events are merged in increasing position.
    eventStop = other.eventStop;
    farestPos = other.farestPos;
  }
  if (other.type & kPoint) {
    // front() is the other event's own locus, which its constructor pushed.
    int32_t p = other.pointEvents.front();
    if (!pointEvents.empty() && p - pointEvents.back() <= 9) {
      int32_t last = pointEvents.back();
      if (p > eventStop) eventStop = p;
      farestPos = other.farestPos;
      eventStart = eventStart == -1 ? last : (last < eventStart ? last : eventStart);
    }
    pointEvents.push_back(p);
  }
}

// Example: with a REF of 1 base, "AT" is an indel and "G" a SNP. With a REF of 2 bases, "GT" is an
// MNP. "<DEL>" and any allele with a bracket or a leading or trailing '.' are ignored.
int32_t classifyAllele(int32_t refLength, const char* allele) {
  size_t n = std::strlen(allele);
  if (n >= 3 && allele[0] == '<' && allele[n - 1] == '>') return kAlleleIgnored;
  if (n == 1 && uint8_t(allele[0]) < 0x20) return kAlleleIgnored;
  if (n > 0 && (allele[0] == '.' || allele[n - 1] == '.' || std::strpbrk(allele, "[]"))) return kAlleleIgnored;
  if (int32_t(n) != refLength) return kAlleleIndel;
  return n == 1 ? kAlleleSnp : kAlleleMnp;
}
