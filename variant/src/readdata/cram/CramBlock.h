// The byte layer of CRAM files: variable-length integers, blocks and their
// compression, container headers.
//
// Usage, reading one container held in memory:
//   ByteCursor c(bytes, size);
//   CramBlock b = readBlock(c, version);     // throws CramFormatError
//   decompressBlock(b);                      // b.data now holds the payload
// Every function here works on spans the caller owns; a CramBlock owns the
// payload it decompressed.  Damaged or short input is never read past: it
// throws CramFormatError naming the cause, which the reader turns into its
// error text (the format layer knows no file names).
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

class IOHandle;

namespace cram {

// Versions are one number, major * 256 + minor (3.0 is 768).
constexpr int32_t kVersion21 = 2 * 256 + 1;
constexpr int32_t kVersion30 = 3 * 256;

class CramFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads a span of bytes front to back; every read past the end throws.
class ByteCursor {
 public:
  ByteCursor() = default;
  ByteCursor(const uint8_t* data, size_t size) : begin_(data), p_(data), end_(data + size) {}

  uint8_t byte() {
    need(1);
    return *p_++;
  }
  uint32_t u32() {
    need(4);
    uint32_t v = uint32_t(p_[0]) | uint32_t(p_[1]) << 8 | uint32_t(p_[2]) << 16 | uint32_t(p_[3]) << 24;
    p_ += 4;
    return v;
  }
  int32_t itf8();
  int64_t ltf8();
  const uint8_t* take(size_t n) {
    need(n);
    const uint8_t* at = p_;
    p_ += n;
    return at;
  }
  size_t left() const { return size_t(end_ - p_); }
  size_t offset() const { return size_t(p_ - begin_); }
  const uint8_t* here() const { return p_; }
  bool atEnd() const { return p_ == end_; }

 private:
  void need(size_t n) const {
    if (size_t(end_ - p_) < n) throw CramFormatError("data ends inside a field");
  }
  const uint8_t* begin_ = nullptr;
  const uint8_t* p_ = nullptr;
  const uint8_t* end_ = nullptr;
};

void putItf8(std::vector<uint8_t>& out, int32_t value);
void putLtf8(std::vector<uint8_t>& out, int64_t value);
void putU32(std::vector<uint8_t>& out, uint32_t value);
// Appends n bytes in one copy (a range insert from chars copies one by one).
inline void putBytes(std::vector<uint8_t>& out, const void* bytes, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  if (n) std::memcpy(out.data() + at, bytes, n);
}

enum BlockMethod : uint8_t {
  kRaw = 0, kGzip = 1, kBzip2 = 2, kLzma = 3, kRans4x8 = 4,
  // Methods of later versions, recognised only to name them in refusals.
  kRansNx16 = 5, kArith = 6, kFqzcomp = 7, kTok3 = 8,
};
enum BlockContent : uint8_t {
  kFileHeaderBlock = 0, kCompressionHeaderBlock = 1, kSliceHeaderBlock = 2,
  kReservedBlock = 3, kExternalBlock = 4, kCoreBlock = 5,
};
const char* methodName(uint8_t method);

// The largest decompressed block accepted (256 MiB).
constexpr int32_t kMaxBlockSize = 1 << 28;

struct CramBlock {
  uint8_t method = kRaw;
  uint8_t content = kExternalBlock;
  int32_t contentId = 0;
  int32_t rawSize = 0;
  std::vector<uint8_t> data;  // the payload as stored, then as decompressed
  bool decompressed = false;
};

// Reads one block at the cursor; version 3 blocks carry a CRC-32 that is
// checked unless ignoreCrc ("Block CRC32 failure" otherwise).
CramBlock readBlock(ByteCursor& c, int32_t version, bool ignoreCrc);
// Replaces the stored payload by the decompressed one (no-op when done).
void decompressBlock(CramBlock& block);
// Appends the block in file form (its payload stored as it is).
void writeBlock(std::vector<uint8_t>& out, const CramBlock& block, int32_t version);
// The same for a block whose payload lies elsewhere: size stored bytes at
// payload, rawSize bytes once decompressed.
void writeBlock(std::vector<uint8_t>& out, uint8_t method, uint8_t content, int32_t contentId, int32_t rawSize,
                const uint8_t* payload, size_t size, int32_t version);
// Compresses `raw` with `method` at `level`; false when the method cannot
// make it smaller or fails (the caller then keeps it raw).
bool compressBytes(uint8_t method, int level, const std::vector<uint8_t>& raw,
                   std::vector<uint8_t>& out);

struct ContainerHeader {
  int32_t length = 0;  // bytes after the header
  int32_t refId = 0;
  int32_t refStart = 0;
  int32_t refSpan = 0;
  int32_t records = 0;
  int64_t recordCounter = 0;
  int64_t bases = 0;
  int32_t blocks = 0;
  std::vector<int32_t> landmarks;
  int32_t headerSize = 0;  // bytes the header took in the file

  // The end-of-file container: no records, contig -1, start "EOF".
  bool isEof() const { return records == 0 && refId == -1 && refStart == 4542278; }
};

// Reads a container header from the stream: false at a clean end of the
// file (no byte left), throws on a partial or damaged header.
bool readContainerHeader(IOHandle* stream, int32_t version, bool ignoreCrc, ContainerHeader& h);
void writeContainerHeader(std::vector<uint8_t>& out, const ContainerHeader& h, int32_t version);
// The end-of-file container of the version.
const std::vector<uint8_t>& eofContainer(int32_t version);

// The MD5 digest of `n` bytes, as slice headers and references record it.
void md5Of(const char* data, size_t n, uint8_t out[16]);

}  // namespace cram
