// Building small reads for the read, CIGAR, clip and cache tests.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "readdata/read/Read.h"
#include "testutil.h"

namespace readfx {

// "10M5I10M" -> CIGAR words.
inline std::vector<uint32_t> parseCigar(const std::string& text) {
  // The position of each letter in this string is the operation code stored in the low four bits,
  // so "10M5I" becomes 10<<4|0 = 160 and 5<<4|1 = 81; empty text gives no words.
  static const std::string letters = "MIDNSHP=XB";
  std::vector<uint32_t> words;
  uint32_t n = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      n = n * 10 + uint32_t(c - '0');
    } else {
      words.push_back(n << 4 | uint32_t(letters.find(c)));
      n = 0;
    }
  }
  return words;
}

// Sums the lengths above the four code bits for each operation that cigarConsumesQuery accepts;
// makeRecord sizes a default sequence with it.
inline int32_t cigarQueryLength(const std::vector<uint32_t>& words) {
  int32_t n = 0;
  for (uint32_t w : words)
    if (cigarConsumesQuery(w & 0xF)) n += int32_t(w >> 4);
  return n;
}

struct RecordDeleter {
  void operator()(BamRecord* r) const { BamRecord::destroy(r); }
};
using RecordPtr = std::unique_ptr<BamRecord, RecordDeleter>;

// The defaults describe a read named r with flag 0, on target 0 at position 100, matching 10
// bases, with no mate.
struct Spec {
  std::string name = "r";
  uint16_t flag = 0;
  int32_t tid = 0;
  int32_t pos = 100;
  std::string cigar = "10M";
  int32_t mtid = -1;
  int32_t mpos = -1;
  int32_t isize = 0;
  std::string seq;           // default: "ACGT..." of the CIGAR's query length
  std::vector<uint8_t> qual;  // default: 30 for every base
  uint8_t mapq = 60;
  std::string aux;            // raw aux bytes
};

inline RecordPtr makeRecord(const Spec& s) {
  std::vector<uint32_t> cig = parseCigar(s.cigar);
  std::string seq = s.seq;
  // An empty sequence becomes ACGT repeated to the CIGAR's query length, so an empty CIGAR gives
  // no bases unless some are given.
  if (seq.empty()) {
    int32_t n = cigarQueryLength(cig);
    for (int32_t i = 0; i < n; ++i) seq += "ACGT"[i % 4];
  }
  std::vector<uint8_t> qual = s.qual;
  if (qual.empty()) qual.assign(seq.size(), 30);
  RecordPtr r(BamRecord::create());
  // end grows from pos by each reference-consuming length, so 10M at 100 gives 110.
  int64_t end = s.pos;
  for (uint32_t w : cig)
    if (cigarConsumesReference(w & 0xF)) end += w >> 4;
  // When nothing consumed reference, as with an empty CIGAR or 10I, pos + 1 is passed as the end.
  BamRecord::set(r.get(), s.name.c_str(), int32_t(s.name.size()), s.flag, s.tid, s.pos,
                 int32_t(end == s.pos ? s.pos + 1 : end), s.mapq, int32_t(cig.size()), cig.data(),
                 s.mtid, s.mpos, s.isize, int32_t(seq.size()), seq.c_str(), qual.data(),
                 int32_t(s.aux.size()), reinterpret_cast<const uint8_t*>(s.aux.data()));
  return r;
}

// A Z-type aux field.
inline std::string auxZ(const char* tag, const std::string& text) {
  // Two tag bytes, the type Z, the text and its NUL, so auxZ("RG", "g1") is six bytes.
  return std::string(tag, 2) + "Z" + text + std::string(1, '\0');
}

// A read built from a spec that keeps its record alive.
struct OwnedRead : Read {
  RecordPtr rec;
  std::string decoded;
  explicit OwnedRead(const Spec& s) : rec(makeRecord(s)) { init(*rec); }
  // Decoded on first request, as a read from the cache does.
  const char* getBases() override {
    // A null bases pointer means not decoded yet; later calls return the same buffer held in
    // decoded.
    if (!bases) {
      decoded.assign(size_t(len), ' ');
      decodeSequence(len, rec->seq(), decoded.data(), false);
      bases = decoded.data();
    }
    return bases;
  }
};

inline std::unique_ptr<OwnedRead> makeRead(const Spec& s) { return std::make_unique<OwnedRead>(s); }

inline std::string runCommand(const std::string& cmd, int* status = nullptr) {
  return testutil::shell(cmd, status);
}

inline std::vector<std::string> splitLines(const std::string& text) { return testutil::lines(text); }

}  // namespace readfx
