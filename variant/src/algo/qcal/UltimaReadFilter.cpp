/*
 * Edits BAM reads that carry a signed-byte "tp" array, in place. For each homopolymer run of the
 * decoded bases, the first negative and the first positive tp in the run's first half set the
 * run's BI and BD quality. That quality is the base quality there plus a bonus that grows with run
 * length. Every other position gets the flat BI/BD values, base qualities may be flattened, and
 * the incoming qualities can be saved to OQ first. With use_oq the qualities are restored from OQ
 * instead. parseOptions sets the bit flags and flat values that filter and extraTagBytes read.
 */
#include "algo/qcal/UltimaReadFilter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "algo/qcal/QualityTags.h"
#include "base/error.h"
#include "base/textutil.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/read/Read.h"

void UltimaReadFilter::printHelp(const char* name) {
  std::fprintf(stderr, "%s option:\n", name);
  std::fprintf(stderr, "\n  --read_filter %s,flat_base_qual=INT,keep_oq=true/false\n", name);
  std::fprintf(stderr, "\n  --read_filter %s,use_oq=true", name);
  std::fprintf(stderr, "\n");
}

// A null text keeps the defaults and succeeds. The options go into a std::map, so keys are visited
// in sorted order, not in the order given.
bool UltimaReadFilter::parseOptions(const char* text) {
  if (!text) return true;
  std::map<std::string, std::string> options;
  parseKeyValueMap(text, ",", "=", options);
  const char* n = name.c_str();
  bool ok = true;
  // Sets or clears every bit in `bit` together. An unparsable value is reported and leaves `bits`
  // unchanged.
  auto flag = [&](const std::string& key, const std::string& value, uint32_t bit) {
    bool v;
    if (parseBool(value.c_str(), v) != 0) {
      std::fprintf(stderr, "%s: Unknown %s val %s\n", n, key.c_str(), value.c_str());
      ok = false;
      return;
    }
    bits = v ? bits | bit : bits & ~bit;
  };
  for (const auto& [key, value] : options) {
    int32_t* target = key == "flat_base_qual" ? &flatBaseQual
                      : key == "flat_ins_qual" ? &flatInsQual
                      : key == "flat_del_qual" ? &flatDelQual
                                                 : nullptr;
    if (target) {
      uint32_t v;
      // The three flat quality keys accept 0..255 only.
      int32_t rc = parseUnsignedInRange(value.c_str(), 0, 255, &v);
      if (rc == 0) {
        *target = int32_t(v);
      } else if (rc == EINVAL) {
        std::fprintf(stderr, "%s: Invalid %s value %s\n", n, key.c_str(), value.c_str());
        ok = false;
      } else {
        std::fprintf(stderr, "%s: %s val %s is %s\n", n, key.c_str(), value.c_str(),
                     formatRangeText(0, 255).c_str());
        ok = false;
      }
    } else if (key == "keep_oq") {
      flag(key, value, kKeepOq);
    } else if (key == "use_oq") {
      // use_oq=true also turns on removal of BI/BD and of OQ; use_oq=false clears all three bits.
      flag(key, value, kUseOq | kRemoveBiBd | kRemoveOq);
    } else if (key != "remove_bi_bd" && key != "remove_oq") {
      std::fprintf(stderr, "%s: Unknown option %s\n", n, key.c_str());
      ok = false;
    }
  }
  // Handled after the loop because the sorted map visits remove_bi_bd and remove_oq before use_oq.
  // For "use_oq=true,remove_oq=false", use_oq first sets all three bits and then kRemoveOq is
  // cleared here. Without use_oq they are reported as an error but still applied.
  for (const char* key : {"remove_bi_bd", "remove_oq"}) {
    auto it = options.find(key);
    if (it == options.end()) continue;
    if (!(bits & kUseOq)) {
      std::fprintf(stderr, "%s: %s should be used with use_oq=true\n", n, key);
      ok = false;
    }
    flag(key, it->second, std::strcmp(key, "remove_oq") == 0 ? kRemoveOq : kRemoveBiBd);
  }
  return ok;
}

int32_t UltimaReadFilter::extraTagBytes(const ReadGroupInfo*, const BamRecord* record) {
  // No extra room is asked for a null record or under use_oq, since the tag-adding path below is
  // then not taken.
  if (!record || (bits & kUseOq)) return 0;
  return missingQualityTagBytes(*record, true, bits & kKeepOq);
}

Read* UltimaReadFilter::filter(Read* read) {
  auto* bamRead = dynamic_cast<BAMRead*>(read);
  // Reads that are not BAM records pass through unchanged.
  if (!bamRead) return read;
  BamRecord& record = bamRead->bam;
  if (bits & kUseOq) {
    // The whole tp processing below is skipped in this mode.
    restoreOriginalQualities(record, bits & kRemoveOq, bits & kRemoveBiBd);
    refreshEditedRead(bamRead, 0);
    return read;
  }
  const uint8_t* tp = BamRecord::findAux(&record, "tp");
  // Only an array of signed bytes carries the flow signs; anything else
  // leaves the read as it is.
  if (!tp || tp[0] != 'B' || tp[1] != 'c') return read;
  const int32_t length = record.l_qseq;
  const char* name = record.qname();
  // After the 'B','c' type bytes, a 4-byte count precedes the values, so the signs start at tp +
  // 6.
  if (loadI32(tp + 2) != length)
    throw RuntimeError(ERROR_MESSAGE("tp tag length is different from the read length for read %s.\n", name));
  // Kept as an offset so the signs can be found again if reserving room or appending tags moves
  // record.data.
  int64_t tpAt = tp + 6 - record.data;
  const bool keepOq = bits & kKeepOq;
  int64_t biAt = -1, bdAt = -1, oqAt = -1;
  qualityTagOffsets(record, &biAt, &bdAt, keepOq ? &oqAt : nullptr);
  // Each absent Z tag costs its value plus 4 bytes (2 for the tag name, 1 for the type, 1 for the
  // NUL). For example, length 100 with keep_oq and none of BI, BD, OQ present: 100 + 3 × 104 =
  // 412.
  int64_t need = length + (biAt < 0 ? length + 4 : 0) + (bdAt < 0 ? length + 4 : 0) + (keepOq && oqAt < 0 ? length + 4 : 0);
  const int32_t growth = reserveRecordRoom(record, need);

  // thread_local buffers are reused across reads with one pair per thread, so concurrent filters
  // do not share them.
  thread_local std::vector<char> bases;
  thread_local std::vector<uint8_t> fill;
  bases.resize(size_t(length) + 1);
  decodeSequence(length, record.seq(), bases.data(), false);
  // A character is one byte and never NUL inside a Z string.
  auto character = [](int32_t q) { return uint8_t(std::min(q, 222) + 33); };
  // For example, flatInsQual 40 gives byte 73; any quality from 222 up gives 255.
  fill.assign(size_t(length), character(flatInsQual));
  if (biAt < 0) biAt = appendQualityTag(record, "BI", fill.data(), length);
  fill.assign(size_t(length), character(flatDelQual));
  if (bdAt < 0) bdAt = appendQualityTag(record, "BD", fill.data(), length);
  uint8_t* bi = record.data + biAt;
  uint8_t* bd = record.data + bdAt;
  // Present or freshly appended, BI and BD start fully flat; the run loop then overwrites whole
  // runs where a tp sign calls for it.
  std::memset(bi, character(flatInsQual), size_t(length));
  std::memset(bd, character(flatDelQual), size_t(length));
  // OQ is written before the loop below flattens the qualities, so it holds the incoming values as
  // text (quality + 33).
  if (keepOq && oqAt < 0) {
    fill.resize(size_t(length));
    for (int32_t i = 0; i < length; ++i) fill[size_t(i)] = uint8_t(record.qual()[i] + 33);
    appendQualityTag(record, "OQ", fill.data(), length);
  }

  const int8_t* signs = reinterpret_cast<const int8_t*>(record.data + tpAt);
  uint8_t* quals = record.qual();
  // Each pass handles one run of equal bases [r, r + f) and then jumps past it.
  for (int32_t r = 0; r < length;) {
    int32_t f = 1;
    while (r + f < length && bases[size_t(r + f)] == bases[size_t(r)]) ++f;
    // Run-length bonus: f = 1 gives 0, f = 4 gives round(6.02) = 6, f = 10 gives 10.
    const int32_t x = int32_t(std::lround(10.0 * std::log10(double(f))));
    bool insertionSet = false, deletionSet = false;
    // Only the first half of a run (its middle base included) is inspected;
    // each quality is read before it is flattened.
    for (int32_t j = 0; j < (f + 1) / 2; ++j) {
      const int32_t p = r + j;
      const int8_t t = signs[p];
      const int32_t q = quals[p];
      // For example, in a run of 4 where position r + 1 has tp −1 and quality 30, all four BI
      // bytes become character(36) = 69.
      if (t < 0 && !insertionSet) insertionSet = true, std::memset(bi + r, character(q + x), size_t(f));
      if (t > 0 && !deletionSet) deletionSet = true, std::memset(bd + r, character(q + x), size_t(f));
      // Each position and its mirror r + f − 1 − j get the flat value. For f = 5, j = 0..2 covers
      // all five bases, the middle one once.
      if (flatBaseQual != 0) quals[p] = quals[r + f - 1 - j] = uint8_t(flatBaseQual);
    }
    r += f;
  }
  // The growth from reserveRecordRoom is passed on so the read's view of the enlarged record is
  // updated.
  refreshEditedRead(bamRead, growth);
  return read;
}

namespace {
// Entered during static initialisation of the program that links this
// library whole (the registry's map is made on first use).
const TemplateReadFilterBuilder<UltimaReadFilter> ultimaBuilder("UltimaReadFilter", kHiddenReadFilterTag);
}  // namespace
