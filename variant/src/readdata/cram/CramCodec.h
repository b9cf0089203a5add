// Decoders of CRAM data series: the encodings a compression header names
// for each series or tag, reading from the slice's CORE bit stream or from
// its EXTERNAL blocks.
//
// Usage: a compression header makes one decoder per series with
// makeDecoder(id, parameters, kind); a slice decode hands every call its
// SliceSource.  Decoders hold no slice state, so one decoder serves every
// slice of its container.  Damaged input throws CramFormatError.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "readdata/cram/CramBlock.h"

namespace cram {

enum class ValueKind { kInt, kByte, kByteArray };

enum EncodingId : int32_t {
  kEncNull = 0, kEncExternal = 1, kEncGolomb = 2, kEncHuffman = 3, kEncByteArrayLen = 4,
  kEncByteArrayStop = 5, kEncBeta = 6, kEncSubexp = 7, kEncGolombRice = 8, kEncGamma = 9,
};

// The CORE block of a slice, read most significant bit first.
class BitReader {
 public:
  BitReader() = default;
  BitReader(const uint8_t* data, size_t size) : data_(data), bits_(size * 8) {}
  int bit() {
    if (at_ >= bits_) throw CramFormatError("CORE block ends inside a value");
    int b = (data_[at_ >> 3] >> (7 - (at_ & 7))) & 1;
    ++at_;
    return b;
  }
  uint32_t bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 1 | uint32_t(bit());
    return v;
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t bits_ = 0;
  size_t at_ = 0;
};

// Where a slice's values come from: its CORE bits and its EXTERNAL blocks
// by content id.
struct SliceSource {
  BitReader core;
  std::vector<std::pair<int32_t, ByteCursor>> external;

  ByteCursor& block(int32_t contentId);
};

class Codec {
 public:
  virtual ~Codec() = default;
  virtual int32_t getInt(SliceSource& src) = 0;
  // n single byte values.
  virtual void getBytes(SliceSource& src, uint8_t* out, size_t n);
  // One byte array, appended to out.  sizeHint is the value's size when the
  // caller knows it (a fixed-width tag), else -1.
  virtual void getArray(SliceSource& src, std::vector<uint8_t>& out, int32_t sizeHint);
  // The constant value of a codec that reads nothing, else -1.
  virtual int64_t constant() const { return -1; }
};

// A decoder for encoding `id` with its parameter bytes; throws
// CramFormatError for unknown encodings and parameters that do not parse.
std::unique_ptr<Codec> makeDecoder(int32_t id, const uint8_t* params, size_t size, ValueKind kind,
                                   int32_t version);

}  // namespace cram
