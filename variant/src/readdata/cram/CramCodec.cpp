/*
 * Decodes CRAM data-series values from a slice's CORE bit stream and its EXTERNAL byte blocks.
 * makeDecoder turns an encoding id and its parameter bytes into one Codec subclass. Each subclass
 * answers getInt, getBytes or getArray by reading from the SliceSource handed to that call, so a
 * decoder keeps only its parameters. BYTE_ARRAY_LEN nests two inner decoders built from sub-spans
 * of its own parameters. The base class reads bytes through getInt one at a time and refuses
 * arrays.
 */
#include "readdata/cram/CramCodec.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace cram {

// Linear search in block order: with duplicate content ids the first block wins. A reference is
// returned so every codec reading that id advances one shared cursor.
ByteCursor& SliceSource::block(int32_t contentId) {
  for (auto& e : external)
    if (e.first == contentId) return e.second;
  throw CramFormatError("no external block with content id " + std::to_string(contentId));
}

// Default for integer encodings: each byte is one getInt value cut to its low 8 bits.
void Codec::getBytes(SliceSource& src, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = uint8_t(getInt(src));
}

void Codec::getArray(SliceSource&, std::vector<uint8_t>&, int32_t) {
  throw CramFormatError("encoding cannot give byte arrays");
}

namespace {

class ExternalCodec : public Codec {
 public:
  explicit ExternalCodec(int32_t id) : id_(id) {}
  int32_t getInt(SliceSource& src) override { return src.block(id_).itf8(); }
  void getBytes(SliceSource& src, uint8_t* out, size_t n) override {
    const uint8_t* p = src.block(id_).take(n);
    std::copy(p, p + n, out);
  }
  void getArray(SliceSource& src, std::vector<uint8_t>& out, int32_t sizeHint) override {
    // Without a known size the whole rest of the block is the value.
    ByteCursor& c = src.block(id_);
    // A hint of -1 takes every byte left, e.g. 7 bytes left gives a 7-byte value; a hint larger
    // than what is left throws inside take.
    size_t n = sizeHint >= 0 ? size_t(sizeHint) : c.left();
    const uint8_t* p = c.take(n);
    putBytes(out, p, n);
  }

 private:
  int32_t id_;
};

class HuffmanCodec : public Codec {
 public:
  // Builds the canonical table sorted by (length, symbol). Example: A length 1, B and C length 2
  // give A=0, then B=(0+1)<<1=10, C=11.
  HuffmanCodec(std::vector<int32_t> symbols, std::vector<int32_t> lengths) {
    if (symbols.size() != lengths.size()) throw CramFormatError("HUFFMAN alphabet and code lengths disagree");
    // Some writers give series they never use an empty alphabet.
    if (symbols.empty()) return;
    std::vector<size_t> order(symbols.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (int32_t l : lengths)
      if (l < 0 || l > 31) throw CramFormatError("HUFFMAN code length out of range");
    // Ties broken by symbol so writer and reader assign the same codes to equal lengths.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      return lengths[a] != lengths[b] ? lengths[a] < lengths[b] : symbols[a] < symbols[b];
    });
    // Canonical codes: within one length consecutive values, and a longer
    // length starts at the next value shifted left.
    uint32_t code = 0;
    int32_t len = lengths[order[0]];
    for (size_t k = 0; k < order.size(); ++k) {
      int32_t l = lengths[order[k]];
      if (k > 0) {
        ++code;
        code <<= (l - len);
      }
      len = l;
      codes_.push_back({l, code, symbols[order[k]]});
    }
  }
  int32_t getInt(SliceSource& src) override {
    if (codes_.empty()) throw CramFormatError("HUFFMAN code with an empty alphabet used");
    // Sorted by length, so a zero-length code can only be first; it reads no bits and yields the
    // one symbol.
    if (codes_[0].length == 0) return codes_[0].symbol;
    uint32_t code = 0;
    int32_t len = 0;
    size_t k = 0;
    // Bits are added until the length of codes_[k] is reached, then every code of that length is
    // compared; k only moves forward, so each bit is read once.
    while (k < codes_.size()) {
      while (len < codes_[k].length) {
        code = code << 1 | uint32_t(src.core.bit());
        ++len;
      }
      // Codes of this length form one run of values.
      for (; k < codes_.size() && codes_[k].length == len; ++k)
        if (codes_[k].code == code) return codes_[k].symbol;
    }
    throw CramFormatError("HUFFMAN code not in the table");
  }
  // Only a one-symbol table with a zero-length code reads nothing, so only that case reports a
  // constant.
  int64_t constant() const override { return codes_.size() == 1 && codes_[0].length == 0 ? codes_[0].symbol : -1; }

 private:
  struct Code {
    int32_t length;
    uint32_t code;
    int32_t symbol;
  };
  std::vector<Code> codes_;
};

class BetaCodec : public Codec {
 public:
  BetaCodec(int32_t offset, int32_t bits) : offset_(offset), bits_(bits) {
    if (bits < 0 || bits > 32) throw CramFormatError("BETA bit count out of range");
  }
  // Reads bits_ bits as an unsigned value, then subtracts the offset; 32 bits are reinterpreted as
  // signed.
  int32_t getInt(SliceSource& src) override { return int32_t(src.core.bits(bits_)) - offset_; }

 private:
  int32_t offset_, bits_;
};

class GammaCodec : public Codec {
 public:
  explicit GammaCodec(int32_t offset) : offset_(offset) {}
  int32_t getInt(SliceSource& src) override {
    int n = 0;
    // Counts zero bits up to the terminating 1, which the loop condition consumes. Example bits
    // 001 01: n=2, then 01, so v = 4|1 = 5, minus offset.
    while (src.core.bit() == 0)
      if (++n > 31) throw CramFormatError("GAMMA value too long");
    uint32_t v = 1u << n | src.core.bits(n);
    return int32_t(v) - offset_;
  }

 private:
  int32_t offset_;
};

class SubexpCodec : public Codec {
 public:
  SubexpCodec(int32_t offset, int32_t k) : offset_(offset), k_(k) {
    if (k < 0 || k > 31) throw CramFormatError("SUBEXP k out of range");
  }
  int32_t getInt(SliceSource& src) override {
    int i = 0;
    // Unary count of 1 bits ended by a 0. With i=0 the value is k_ plain bits; otherwise b=i+k_-1
    // bits under an implied leading 1. Example k=2, i=1: 4 to 7.
    while (src.core.bit() == 1)
      if (++i > 31) throw CramFormatError("SUBEXP value too long");
    uint32_t v;
    if (i == 0) {
      v = src.core.bits(k_);
    } else {
      int b = i + k_ - 1;
      if (b > 31) throw CramFormatError("SUBEXP value too long");
      v = (1u << b) | src.core.bits(b);
    }
    return int32_t(v) - offset_;
  }

 private:
  int32_t offset_, k_;
};

class GolombCodec : public Codec {
 public:
  GolombCodec(int32_t offset, int32_t m, bool rice) : offset_(offset), m_(m), rice_(rice) {
    if (m <= 0 || (rice && m > 31)) throw CramFormatError("GOLOMB parameter out of range");
  }
  int32_t getInt(SliceSource& src) override {
    uint32_t q = 0;
    while (src.core.bit() == 1)
      if (++q > (1u << 24)) throw CramFormatError("GOLOMB value too long");
    // Rice: the quotient shifted by m_ bits, ORed with m_ remainder bits.
    if (rice_) return int32_t((q << m_) | src.core.bits(m_)) - offset_;
    int b = 0;
    while ((1 << b) < m_) ++b;
    // Truncated binary remainder: b is the smallest width with 2^b >= m. Example m=3: b=2,
    // threshold 1; first bit 0 gives 0, first bit 1 reads another bit and gives 1 or 2.
    uint32_t threshold = (1u << b) - uint32_t(m_);
    uint32_t r = b > 0 ? src.core.bits(b - 1) : 0;
    if (r >= threshold) r = (r << 1 | uint32_t(src.core.bit())) - threshold;
    return int32_t(q * uint32_t(m_) + r) - offset_;
  }

 private:
  int32_t offset_, m_;
  bool rice_;
};

class ByteArrayLenCodec : public Codec {
 public:
  ByteArrayLenCodec(std::unique_ptr<Codec> len, std::unique_ptr<Codec> values)
      : len_(std::move(len)), values_(std::move(values)) {}
  int32_t getInt(SliceSource&) override { throw CramFormatError("BYTE_ARRAY_LEN gives no integers"); }
  void getArray(SliceSource& src, std::vector<uint8_t>& out, int32_t) override {
    // The length comes from the inner integer decoder; exactly that many bytes are then appended
    // through the value decoder.
    int32_t n = len_->getInt(src);
    if (n < 0) throw CramFormatError("negative byte array length");
    size_t at = out.size();
    out.resize(at + size_t(n));
    values_->getBytes(src, out.data() + at, size_t(n));
  }

 private:
  std::unique_ptr<Codec> len_, values_;
};

class ByteArrayStopCodec : public Codec {
 public:
  ByteArrayStopCodec(uint8_t stop, int32_t id) : stop_(stop), id_(id) {}
  int32_t getInt(SliceSource&) override { throw CramFormatError("BYTE_ARRAY_STOP gives no integers"); }
  void getArray(SliceSource& src, std::vector<uint8_t>& out, int32_t) override {
    ByteCursor& c = src.block(id_);
    const uint8_t* p = c.here();
    size_t n = c.left();
    // Scans the rest of the named block for the stop byte. Example "AB\0..." with stop 0 appends
    // "AB" and advances 3, past the stop byte.
    const void* hit = std::memchr(p, stop_, n);
    if (!hit) throw CramFormatError("BYTE_ARRAY_STOP value has no stop byte");
    size_t len = size_t(static_cast<const uint8_t*>(hit) - p);
    putBytes(out, p, len);
    c.take(len + 1);
  }

 private:
  uint8_t stop_;
  int32_t id_;
};

std::vector<int32_t> itf8Array(ByteCursor& c) {
  int32_t n = c.itf8();
  // Each ITF8 takes at least one byte, so a count above the bytes left cannot parse and is refused
  // before anything is allocated.
  if (n < 0 || size_t(n) > c.left()) throw CramFormatError("array count out of range");
  std::vector<int32_t> v(static_cast<size_t>(n));
  for (auto& x : v) x = c.itf8();
  return v;
}

}  // namespace

std::unique_ptr<Codec> makeDecoder(int32_t id, const uint8_t* params, size_t size, ValueKind kind,
                                   int32_t version) {
  ByteCursor c(params, size);
  switch (id) {
    case kEncExternal:
      return std::make_unique<ExternalCodec>(c.itf8());
    case kEncHuffman: {
      auto symbols = itf8Array(c);
      auto lengths = itf8Array(c);
      return std::make_unique<HuffmanCodec>(std::move(symbols), std::move(lengths));
    }
    case kEncBeta: {
      // Offset is read into a local first because the order in which function arguments are
      // evaluated is unspecified.
      int32_t offset = c.itf8();
      return std::make_unique<BetaCodec>(offset, c.itf8());
    }
    case kEncGamma:
      return std::make_unique<GammaCodec>(c.itf8());
    case kEncSubexp: {
      int32_t offset = c.itf8();
      return std::make_unique<SubexpCodec>(offset, c.itf8());
    }
    case kEncGolomb:
    case kEncGolombRice: {
      int32_t offset = c.itf8();
      return std::make_unique<GolombCodec>(offset, c.itf8(), id == kEncGolombRice);
    }
    case kEncByteArrayLen: {
      int32_t lenId = c.itf8();
      int32_t lenSize = c.itf8();
      if (lenSize < 0) throw CramFormatError("negative parameter size");
      // Each inner decoder's parameters are a sub-span of this span with its own size; take throws
      // if a size runs past the end.
      const uint8_t* lenParams = c.take(size_t(lenSize));
      int32_t valId = c.itf8();
      int32_t valSize = c.itf8();
      if (valSize < 0) throw CramFormatError("negative parameter size");
      const uint8_t* valParams = c.take(size_t(valSize));
      auto len = makeDecoder(lenId, lenParams, size_t(lenSize), ValueKind::kInt, version);
      auto values = makeDecoder(valId, valParams, size_t(valSize), ValueKind::kByte, version);
      return std::make_unique<ByteArrayLenCodec>(std::move(len), std::move(values));
    }
    case kEncByteArrayStop: {
      uint8_t stop = c.byte();
      // Before 2.0 the block id is a 4-byte little-endian integer; from 2.0 it is ITF8.
      int32_t block = version < 2 * 256 ? int32_t(c.u32()) : c.itf8();
      return std::make_unique<ByteArrayStopCodec>(stop, block);
    }
    default:
      throw CramFormatError("unknown encoding " + std::to_string(id));
  }
}

}  // namespace cram
