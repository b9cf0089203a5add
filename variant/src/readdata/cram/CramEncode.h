// Encoding records into CRAM containers.
//
// Usage:
//   EncodedContainer c = encodeContainer(records, options, readGroups, reference);
//   writeContainer(out, c, counter, version, &slices);  // counter runs on
// A container is encoded without knowing where it lands in the file, so
// shards encode on their own; writeContainer gives the slices their record
// counters and returns each slice's landmark and size for the .crai.  Every
// data series goes to an EXTERNAL block of its own, each mate is stored
// with its record, and tags keep their BAM bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/cram/CramBlock.h"
#include "readdata/cram/CramDecode.h"

struct BamRecord;

namespace cram {

struct EncodeOptions {
  int32_t version = kVersion30;
  int level = 5;
  std::vector<uint8_t> methods = {kGzip};  // tried on every block; the smallest wins
  bool defaultMethods = true;             // methods not chosen by the user
  bool embedRef = false;  // each slice carries its reference stretch
  bool noRef = false;     // bases are stored whole; no reference is read
};

struct EncodedSlice {
  SliceHeader header;          // its record counter is given on writing
  std::vector<uint8_t> blocks; // the data blocks in file form
};

struct EncodedContainer {
  int32_t refId = -1;
  int32_t refStart = 0;
  int32_t refSpan = 0;
  int32_t records = 0;
  int64_t bases = 0;
  std::vector<uint8_t> compressionHeader;  // the block in file form
  std::vector<EncodedSlice> slices;
};

// Where a written slice sits, for its .crai line.
struct WrittenSlice {
  int32_t refId;
  int64_t start, span;
  int32_t landmark;
  int32_t size;
};

// Encodes the records (in file order) into one container of slices of at
// most recordsPerSlice records.  Throws CramFormatError when a mapped
// record's reference cannot be had (the reference source's message).
EncodedContainer encodeContainer(const std::vector<const BamRecord*>& records, int32_t recordsPerSlice,
                                 const EncodeOptions& options, const std::vector<std::string>& readGroups,
                                 ReferenceSource* reference);

// Appends the container with record counters from `counter`, which moves on
// by its records; slices (when given) gets one entry per slice.
void writeContainer(std::vector<uint8_t>& out, const EncodedContainer& c, int64_t& counter, int32_t version,
                    std::vector<WrittenSlice>* slices);

// The file definition and the SAM header container.
std::vector<uint8_t> fileStart(const std::string& samText, int32_t version, const std::string& fileId);

}  // namespace cram
