// CRAM compression headers, slice headers and the decoding of a slice's
// records into BamRecords.
//
// Usage, for each container:
//   CompressionHeader ch = parseCompressionHeader(block, version);
//   for each slice: SliceHeader sh = parseSliceHeader(block, version);
//                   decodeSlice(ch, sh, blocks, context, records);
// A CompressionHeader owns its decoders and lives as long as its container.
// Damaged input throws CramFormatError with the cause; the reader adds the
// file name.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/cram/CramBlock.h"
#include "readdata/cram/CramCodec.h"

struct BamRecord;

namespace cram {

// Data series, in the order a record reads them.
enum Series : int {
  kBF, kCF, kRI, kRL, kAP, kRG, kRN, kMF, kNS, kNP, kTS, kNF, kTL, kFN, kFC, kFP,
  kBA, kQS, kIN, kSC, kBS, kDL, kRS, kPD, kHC, kBB, kQQ, kMQ, kTC, kTN, kSeriesCount
};
extern const char kSeriesNames[kSeriesCount][3];

struct CompressionHeader {
  bool readNames = true;    // RN
  bool deltaPositions = true;  // AP
  bool referenceRequired = true;  // RR
  // Read base for reference base (A, C, G, T, N) and substitution code 0..3.
  std::array<std::array<char, 4>, 5> substitution{};
  // Tag dictionary: per line the keys (two tag letters and the type).
  std::vector<std::vector<std::array<char, 3>>> tagLines;
  std::array<std::unique_ptr<Codec>, kSeriesCount> series;
  std::map<int32_t, std::unique_ptr<Codec>> tags;  // key: letter1 << 16 | letter2 << 8 | type
};

CompressionHeader parseCompressionHeader(const CramBlock& block, int32_t version);

struct SliceHeader {
  int32_t refId = 0;
  int32_t refStart = 0;
  int32_t refSpan = 0;
  int32_t records = 0;
  int64_t recordCounter = 0;
  int32_t numBlocks = 0;
  std::vector<int32_t> contentIds;
  int32_t embeddedRefId = -1;
  std::array<uint8_t, 16> md5{};
};

SliceHeader parseSliceHeader(const CramBlock& block, int32_t version);

// Whole-contig reference bases for decoding (upper case).
class ReferenceSource {
 public:
  virtual ~ReferenceSource() = default;
  // The bases of contig tid and their count, or null when the contig has
  // no reference (the caller reports it).
  virtual const char* contigBases(int32_t tid, int64_t& length) = 0;
};

// What a slice decode needs besides its blocks.
struct DecodeContext {
  int32_t version = kVersion30;
  bool decodeMd = true;
  bool ignoreMd5 = false;
  std::string namePrefix;               // for records stored without names
  std::vector<std::string> readGroups;  // @RG IDs of the header, in order
  std::vector<std::string> contigNames;
  ReferenceSource* reference = nullptr;  // null: mapped reads need embedded references
};

// Decodes the records of one slice, appending a BamRecord per record to
// out (the caller owns and destroys them).  blocks are the slice's data
// blocks, decompressed here.  Records are taken from `spare` while it has
// any (their blocks reused), else allocated.
void decodeSlice(const CompressionHeader& ch, const SliceHeader& sh, std::vector<CramBlock>& blocks,
                 const DecodeContext& ctx, std::vector<BamRecord*>& out, std::vector<BamRecord*>* spare = nullptr);
// Frees the record buffers decodeSlice keeps on the calling thread for its
// next slice.
void releaseThreadScratch();

}  // namespace cram
