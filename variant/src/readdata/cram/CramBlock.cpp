/*
 * Frames CRAM data: ITF8 and LTF8 integers, blocks with their CRC32, container headers and the
 * end-of-file container, plus compressing and decompressing block payloads through libdeflate or
 * zlib, bzip2, lzma and rANS. readBlock only copies a block's stored bytes; decompressBlock later
 * swaps in the raw bytes and marks the block done, so a second call does nothing.
 * readContainerHeader reads straight from a stream and keeps every byte it took, so the CRC can
 * cover them and the header's size is known. Damage surfaces as CramFormatError; a stream that
 * ends cleanly before a container header returns false instead.
 */
#include "readdata/cram/CramBlock.h"

#include <bzlib.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include <cstring>

#include "base/crc32.h"
#include "readdata/cram/Rans.h"
#include "readdata/io/IOHandle.h"

namespace cram {

// The first byte's leading one bits give the count of bytes that follow, and its remaining bits
// are the value's high bits. Example: 0x81 0x02 has one leading one, so (0x01 << 8) | 0x02 = 258.
int32_t ByteCursor::itf8() {
  uint32_t b0 = byte();
  if (b0 < 0x80) return int32_t(b0);
  if (b0 < 0xC0) return int32_t((b0 & 0x3F) << 8 | byte());
  if (b0 < 0xE0) {
    const uint8_t* p = take(2);
    return int32_t((b0 & 0x1F) << 16 | uint32_t(p[0]) << 8 | p[1]);
  }
  if (b0 < 0xF0) {
    const uint8_t* p = take(3);
    return int32_t((b0 & 0x0F) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
  }
  // Five bytes: the last one contributes only its low four bits.
  const uint8_t* p = take(4);
  // 4 + 8 + 8 + 8 + 4 bits make 32, so values at or above 2^31 come back negative, matching
  // putItf8's five-byte form.
  return int32_t((b0 & 0x0F) << 28 | uint32_t(p[0]) << 20 | uint32_t(p[1]) << 12 |
                 uint32_t(p[2]) << 4 | (p[3] & 0x0F));
}

// Example: 0xC1 0x00 0x05 has two leading ones, so extra = 2 and the first byte keeps 0xC1 & 0x1F
// = 1; the two bytes that follow give (1 << 16) | 5 = 65541.
int64_t ByteCursor::ltf8() {
  uint32_t b0 = byte();
  // The count of leading one bits is the count of bytes that follow.
  int extra = 0;
  while (extra < 8 && (b0 & (0x80u >> extra))) ++extra;
  // With 7 or 8 extra bytes the first byte is all marker and adds no value bits; the bytes that
  // follow carry 56 or 64 bits.
  uint64_t v = extra >= 7 ? 0 : (b0 & (0x7Fu >> extra));
  const uint8_t* p = take(size_t(extra));
  for (int i = 0; i < extra; ++i) v = v << 8 | p[i];
  return int64_t(v);
}

// Mirrors itf8; a negative value keeps its unsigned bit pattern and so always takes five bytes.
// Example: 300 = 0x12C is written as 0x81 0x2C.
void putItf8(std::vector<uint8_t>& out, int32_t value) {
  uint32_t v = uint32_t(value);
  if (v < 0x80) {
    out.push_back(uint8_t(v));
  } else if (v < 0x4000) {
    out.push_back(uint8_t(0x80 | v >> 8));
    out.push_back(uint8_t(v));
  } else if (v < 0x200000) {
    out.push_back(uint8_t(0xC0 | v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  } else if (v < 0x10000000) {
    out.push_back(uint8_t(0xE0 | v >> 24));
    out.push_back(uint8_t(v >> 16));
    out.push_back(uint8_t(v >> 8));
    out.push_back(uint8_t(v));
  } else {
    // The top four bits go in the first byte, and the lowest four bits go in the low nibble of the
    // fifth, where itf8 looks for them.
    out.push_back(uint8_t(0xF0 | v >> 28));
    out.push_back(uint8_t(v >> 20));
    out.push_back(uint8_t(v >> 12));
    out.push_back(uint8_t(v >> 4));
    out.push_back(uint8_t(v & 0x0F));
  }
}

// Example: 65541 needs more than 14 bits but at most 21, so extra = 2; the first byte is 0xC0 |
// (65541 >> 16) = 0xC1, followed by 0x00 0x05, which are the bytes ltf8 decodes.
void putLtf8(std::vector<uint8_t>& out, int64_t value) {
  uint64_t v = uint64_t(value);
  // e extra bytes hold 7 * (e + 1) bits up to e = 7; e = 8 holds 64.
  int extra = 0;
  while (extra < 8 && (v >> (7 * (extra + 1))) != 0) ++extra;
  // Keeping the low byte of 0xFF00 >> extra gives extra leading ones and then zeros, e.g. 0xC0 for
  // two.
  uint8_t first = uint8_t(0xFF00u >> extra);
  // At 7 and 8 the first byte is all marker bits, so no value bits are merged into it and no shift
  // by 64 occurs.
  if (extra < 7) first |= uint8_t(v >> (8 * extra));
  out.push_back(first);
  for (int i = extra - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

// Little-endian, the byte order the CRC fields are read back in.
void putU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

const char* methodName(uint8_t method) {
  static const char* const names[] = {"raw", "gzip", "bzip2", "lzma", "rans4x8",
                                      "rans4x16", "arithmetic", "fqzcomp", "name tokeniser"};
  // The method number indexes the table; any number past its end gives "unknown".
  return method < sizeof(names) / sizeof(names[0]) ? names[method] : "unknown";
}

// Nothing is decompressed here; only raw blocks come out marked decompressed.
CramBlock readBlock(ByteCursor& c, int32_t version, bool ignoreCrc) {
  const uint8_t* start = c.here();
  CramBlock b;
  b.method = c.byte();
  b.content = c.byte();
  b.contentId = c.itf8();
  int32_t compSize = c.itf8();
  b.rawSize = c.itf8();
  if (compSize < 0 || b.rawSize < 0) throw CramFormatError("negative block size");
  // A raw block's payload length is its raw size, and the compressed size field is ignored.
  size_t stored = b.method == kRaw ? size_t(b.rawSize) : size_t(compSize);
  const uint8_t* payload = c.take(stored);
  b.data.assign(payload, payload + stored);
  if (version >= kVersion30) {
    const uint8_t* end = c.here();
    // The CRC covers every byte from the method through the payload, but not the four CRC bytes.
    uint32_t want = c.u32();
    if (!ignoreCrc && crc32Update(0, start, size_t(end - start)) != want)
      throw CramFormatError("Block CRC32 failure");
  }
  if (b.method == kRaw) b.decompressed = true;
  return b;
}

namespace {

// libdeflate's coders, one of each per thread: making one costs more than
// coding a small block, and blocks come by the thousand.
struct Deflaters {
  libdeflate_decompressor* decompressor = nullptr;
  libdeflate_compressor* compressor = nullptr;
  // The level the held compressor was made for; -1 when none is held.
  int level = -1;
  ~Deflaters() {
    if (decompressor) libdeflate_free_decompressor(decompressor);
    if (compressor) libdeflate_free_compressor(compressor);
  }
};
// Each thread holds its own pair, freed by the destructor when the thread exits.
thread_local Deflaters deflaters;

// Returns the held compressor when the level matches and otherwise replaces it. After a failed
// allocation it returns null and resets the level, so the next call tries again.
libdeflate_compressor* compressorFor(int level) {
  if (deflaters.level != level) {
    if (deflaters.compressor) libdeflate_free_compressor(deflaters.compressor);
    deflaters.compressor = libdeflate_alloc_compressor(level);
    deflaters.level = deflaters.compressor ? level : -1;
  }
  return deflaters.compressor;
}

void inflateGzipWithZlib(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  z_stream z{};
  // Window bits 15 + 32 let zlib detect the header by itself, gzip or zlib.
  if (inflateInit2(&z, 15 + 32) != Z_OK) throw CramFormatError("gzip decompression failed");
  z.next_in = const_cast<Bytef*>(in.data());
  z.avail_in = uInt(in.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  int r = Z_OK;
  // Writers may join several gzip members in one block.
  while (r == Z_OK || (r == Z_STREAM_END && z.avail_in > 0 && z.avail_out > 0)) {
    // After the end of one member, inflation restarts for the next while input and room in the
    // output both remain.
    if (r == Z_STREAM_END) inflateReset(&z);
    r = inflate(&z, Z_FINISH);
    // Output is full, so the loop stops and the size check below decides.
    if (r == Z_BUF_ERROR && z.avail_out == 0) break;
  }
  size_t produced = out.size() - z.avail_out;
  inflateEnd(&z);
  // Input left over once the output is full is not an error; only an exact fill passes.
  if ((r != Z_STREAM_END && r != Z_BUF_ERROR) || produced != out.size())
    throw CramFormatError("gzip block does not inflate to its size");
}

// Inflates through libdeflate, member by member, until `out` is full.  What
// it does not take (damage, or a stream zlib reads and libdeflate does not)
// goes to zlib, which decides.
void inflateGzip(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  // Allocated lazily; if that fails the loop never runs and zlib does all the work.
  if (!deflaters.decompressor) deflaters.decompressor = libdeflate_alloc_decompressor();
  size_t inAt = 0, outAt = 0;
  // Each call decodes one gzip member and reports the bytes it consumed and produced. Example:
  // members inflating to 100 and 50 bytes fill a 150-byte output in two passes.
  while (deflaters.decompressor && outAt < out.size() && inAt < in.size()) {
    size_t used = 0, produced = 0;
    if (libdeflate_gzip_decompress_ex(deflaters.decompressor, in.data() + inAt, in.size() - inAt, out.data() + outAt,
                                      out.size() - outAt, &used, &produced) != LIBDEFLATE_SUCCESS)
      break;
    inAt += used;
    outAt += produced;
  }
  // On any shortfall zlib starts again from the start of the input and overwrites all of out.
  if (outAt != out.size()) inflateGzipWithZlib(in, out);
}

void inflateBzip2(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  // n goes in as the capacity and comes back as the count produced.
  unsigned int n = unsigned(out.size());
  int r = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &n,
                                     const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                                     unsigned(in.size()), 0, 0);
  if (r != BZ_OK || n != out.size()) throw CramFormatError("bzip2 block does not decompress to its size");
}

void inflateLzma(const std::vector<uint8_t>& in, std::vector<uint8_t>& out) {
  // The stream header names the dictionary the decoder allocates: xz's
  // largest preset needs 65 MiB, so a damaged header asking for gigabytes
  // stops here instead of exhausting memory.
  constexpr uint64_t kMaxLzmaMemory = uint64_t(256) << 20;
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_auto_decoder(&s, kMaxLzmaMemory, 0) != LZMA_OK) throw CramFormatError("lzma decompression failed");
  s.next_in = in.data();
  s.avail_in = in.size();
  s.next_out = out.data();
  s.avail_out = out.size();
  // LZMA_OK is accepted because the output can fill before the stream end is seen; the size check
  // decides.
  lzma_ret r = lzma_code(&s, LZMA_FINISH);
  size_t produced = out.size() - s.avail_out;
  lzma_end(&s);
  if ((r != LZMA_STREAM_END && r != LZMA_OK) || produced != out.size())
    throw CramFormatError("lzma block does not decompress to its size");
}

}  // namespace

void decompressBlock(CramBlock& b) {
  // Already raw or already decompressed: nothing to do.
  if (b.decompressed) return;
  // Writers cut containers into blocks of a few megabytes; a size far
  // beyond that is damage, and allocating it would exhaust memory first.
  if (b.rawSize > kMaxBlockSize) throw CramFormatError("block claims an implausible decompressed size");
  std::vector<uint8_t> out;
  switch (b.method) {
    case kGzip:
      // A raw size of 0 leaves data empty, the same for every method.
      if (b.rawSize > 0) {
        out.resize(size_t(b.rawSize));
        inflateGzip(b.data, out);
      }
      break;
    case kBzip2:
      if (b.rawSize > 0) {
        out.resize(size_t(b.rawSize));
        inflateBzip2(b.data, out);
      }
      break;
    case kLzma:
      if (b.rawSize > 0) {
        out.resize(size_t(b.rawSize));
        inflateLzma(b.data, out);
      }
      break;
    case kRans4x8:
      // The rANS decoder sizes its output itself, so the size is compared afterwards.
      if (b.rawSize > 0 && (!ransDecode(b.data.data(), b.data.size(), out) || out.size() != size_t(b.rawSize)))
        throw CramFormatError("rans4x8 block does not decode to its size");
      break;
    default:
      throw CramFormatError(std::string("unsupported block compression method ") + methodName(b.method) +
                            " (" + std::to_string(int(b.method)) + ")");
  }
  // After the swap, out holds the compressed bytes and frees them when it goes out of scope.
  b.data.swap(out);
  b.decompressed = true;
}

void writeBlock(std::vector<uint8_t>& out, const CramBlock& b, int32_t version) {
  writeBlock(out, b.method, b.content, b.contentId, b.rawSize, b.data.data(), b.data.size(), version);
}

// Writes the layout readBlock parses. The compressed size is the payload length, and since a
// reader takes rawSize bytes for a raw block, for that method size and rawSize must agree.
void writeBlock(std::vector<uint8_t>& out, uint8_t method, uint8_t content, int32_t contentId, int32_t rawSize,
                const uint8_t* payload, size_t size, int32_t version) {
  size_t start = out.size();
  out.push_back(method);
  out.push_back(content);
  putItf8(out, contentId);
  putItf8(out, int32_t(size));
  putItf8(out, rawSize);
  out.insert(out.end(), payload, payload + size);
  // Covers the same span readBlock checks, from the method byte through the payload.
  if (version >= kVersion30) putU32(out, crc32Update(0, out.data() + start, out.size() - start));
}

// True only when the result is smaller than raw, so on false the caller stores the bytes raw;
// empty input gives false. Levels are clamped per coder: gzip defaults to 5 and caps at 12, bzip2
// runs 1 to 9, lzma defaults to 6 and caps at 9.
bool compressBytes(uint8_t method, int level, const std::vector<uint8_t>& raw, std::vector<uint8_t>& out) {
  out.clear();
  if (raw.empty()) return false;
  switch (method) {
    case kGzip: {
      // libdeflate writes the same gzip format as zlib, several times faster.
      libdeflate_compressor* c = compressorFor(level < 0 ? 5 : level > 12 ? 12 : level);
      if (!c) return false;
      out.resize(libdeflate_gzip_compress_bound(c, raw.size()));
      size_t n = libdeflate_gzip_compress(c, raw.data(), raw.size(), out.data(), out.size());
      if (n == 0) return false;
      out.resize(n);
      break;
    }
    case kBzip2: {
      // bzip2's worst case is about 1% growth plus 600 bytes; the last argument is the work
      // factor, 30.
      unsigned int n = unsigned(raw.size() + raw.size() / 100 + 600);
      out.resize(n);
      if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &n,
                                   const_cast<char*>(reinterpret_cast<const char*>(raw.data())),
                                   unsigned(raw.size()), level < 1 ? 1 : level > 9 ? 9 : level, 0, 30) != BZ_OK)
        return false;
      out.resize(n);
      break;
    }
    case kLzma: {
      out.resize(lzma_stream_buffer_bound(raw.size()));
      size_t pos = 0;
      // xz wraps the data with its own CRC32 check.
      if (lzma_easy_buffer_encode(uint32_t(level < 0 ? 6 : level > 9 ? 9 : level), LZMA_CHECK_CRC32, nullptr,
                                  raw.data(), raw.size(), out.data(), &pos, out.size()) != LZMA_OK)
        return false;
      out.resize(pos);
      break;
    }
    case kRans4x8:
    case kRans4x8 | 0x80:
      ransEncode(raw.data(), raw.size(), method & 0x80 ? 1 : 0, out);
      break;
    default:
      return false;
  }
  // out may still hold compressed bytes when this returns false.
  return out.size() < raw.size();
}

namespace {

// Reads the stream one byte at a time into `seen`; false at the end.
struct HeaderReader {
  IOHandle* stream;
  std::vector<uint8_t> seen;
  // Set when the stream ended before any header byte; byte() signals it with `throw 0`, which
  // readContainerHeader turns into a false return.
  bool eofAtStart = false;

  uint8_t byte() {
    uint8_t b;
    int64_t n = stream->read(&b, 1);
    if (n != 1) {
      if (n == 0 && seen.empty()) {
        eofAtStart = true;
        throw 0;
      }
      // Ending after some header bytes is damage, not the end of data.
      throw CramFormatError(n < 0 ? "read failure in a container header" : "file ends inside a container header");
    }
    seen.push_back(b);
    return b;
  }
  int32_t itf8() {
    uint8_t first = byte();
    // Same thresholds as ByteCursor::itf8: the first byte decides how many more to read.
    int extra = first < 0x80 ? 0 : first < 0xC0 ? 1 : first < 0xE0 ? 2 : first < 0xF0 ? 3 : 4;
    size_t at = seen.size() - 1;
    for (int i = 0; i < extra; ++i) byte();
    // Built from the saved index after the reads, because byte() may reallocate seen and move its
    // data.
    ByteCursor c(seen.data() + at, size_t(extra) + 1);
    return c.itf8();
  }
  int64_t ltf8() {
    uint8_t first = byte();
    int extra = 0;
    while (extra < 8 && (first & (0x80u >> extra))) ++extra;
    size_t at = seen.size() - 1;
    for (int i = 0; i < extra; ++i) byte();
    ByteCursor c(seen.data() + at, size_t(extra) + 1);
    return c.ltf8();
  }
};

}  // namespace

// Below version 2 * 256 the length is ITF8; from there on it is four little-endian bytes and the
// base count is present. The record counter is LTF8 from kVersion30, ITF8 from 2 * 256, and absent
// before that.
bool readContainerHeader(IOHandle* stream, int32_t version, bool ignoreCrc, ContainerHeader& h) {
  HeaderReader r{stream, {}, false};
  try {
    h = ContainerHeader();
    if (version < 2 * 256) {
      h.length = r.itf8();
    } else {
      uint32_t v = 0;
      for (int i = 0; i < 4; ++i) v |= uint32_t(r.byte()) << (8 * i);
      h.length = int32_t(v);
    }
    h.refId = r.itf8();
    h.refStart = r.itf8();
    h.refSpan = r.itf8();
    h.records = r.itf8();
    if (version >= kVersion30)
      h.recordCounter = r.ltf8();
    else if (version >= 2 * 256)
      h.recordCounter = r.itf8();
    if (version >= 2 * 256) h.bases = r.ltf8();
    h.blocks = r.itf8();
    int32_t n = r.itf8();
    if (n < 0 || h.length < 0) throw CramFormatError("negative count in a container header");
    // A damaged landmark count cannot force a large allocation up front; past 4096, the vector
    // grows only as landmarks are actually read.
    h.landmarks.reserve(size_t(n < 4096 ? n : 4096));
    for (int32_t i = 0; i < n; ++i) h.landmarks.push_back(r.itf8());
    if (version >= kVersion30) {
      // The CRC covers every byte read before it.
      size_t covered = r.seen.size();
      uint32_t want = 0;
      for (int i = 0; i < 4; ++i) want |= uint32_t(r.byte()) << (8 * i);
      if (!ignoreCrc && crc32Update(0, r.seen.data(), covered) != want)
        throw CramFormatError("Container header CRC32 failure");
    }
  } catch (int) {
    return false;
  }
  // Includes the CRC; Container::next adds it and the length to the offset to reach the following
  // container.
  h.headerSize = int32_t(r.seen.size());
  return true;
}

// Always writes a four-byte length and an LTF8 base count, and adds the CRC from kVersion30 on.
void writeContainerHeader(std::vector<uint8_t>& out, const ContainerHeader& h, int32_t version) {
  size_t start = out.size();
  putU32(out, uint32_t(h.length));
  putItf8(out, h.refId);
  putItf8(out, h.refStart);
  putItf8(out, h.refSpan);
  putItf8(out, h.records);
  if (version >= kVersion30)
    putLtf8(out, h.recordCounter);
  else
    putItf8(out, int32_t(h.recordCounter));
  putLtf8(out, h.bases);
  putItf8(out, h.blocks);
  putItf8(out, int32_t(h.landmarks.size()));
  for (int32_t l : h.landmarks) putItf8(out, l);
  if (version >= kVersion30) putU32(out, crc32Update(0, out.data() + start, out.size() - start));
}

const std::vector<uint8_t>& eofContainer(int32_t version) {
  static const std::vector<uint8_t> v3 = {
      0x0f, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0, 0x45, 0x4f, 0x46, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00,
      0x05, 0xbd, 0xd9, 0x4f, 0x00, 0x01, 0x00, 0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0xee, 0x63, 0x01, 0x4b};
  static const std::vector<uint8_t> v2 = {0x0b, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0x0f, 0xe0,
                                          0x45, 0x4f, 0x46, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                                          0x01, 0x00, 0x06, 0x06, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00};
  // The tables are static, so the returned reference stays valid for the whole run.
  return version >= kVersion30 ? v3 : v2;
}

// MD5 as RFC 1321 defines it.  Computed here rather than through the
// crypto library: a slice check is a few kilobases, while the library's
// first digest in a process loads its configuration and providers, a
// millisecond on the path of every reader's first slice.
void md5Of(const char* data, size_t n, uint8_t out[16]) {
  static constexpr uint32_t kSine[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
      0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
      0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
      0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
      0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
      0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
      0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
  static constexpr uint8_t kShift[16] = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};
  uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  // Mixes one 64-byte block into state, reading its sixteen words little-endian.
  auto round = [&state](const uint8_t* p) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i)
      m[i] = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
             uint32_t(p[4 * i + 3]) << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) & 15;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) & 15;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) & 15;
      }
      f += a + kSine[i] + m[g];
      // The rotation is picked by the group of sixteen steps and the step's position mod 4.
      const int s = kShift[(i >> 4) * 4 + (i & 3)];
      a = d;
      d = c;
      c = b;
      b += (f << s) | (f >> (32 - s));
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
  };
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data);
  size_t left = n;
  for (; left >= 64; left -= 64, p += 64) round(p);
  // The tail, a one bit, zeros up to 56 bytes of a block and the length in
  // bits: one or two more blocks.
  uint8_t tail[128] = {};
  std::memcpy(tail, p, left);
  tail[left] = 0x80;
  // Example: n = 100 leaves 36 tail bytes, so one block is enough. n = 120 leaves 56, and the 0x80
  // byte plus the 8-byte length no longer fit, so two blocks are needed.
  const size_t blocks = left < 56 ? 1 : 2;
  const uint64_t bits = uint64_t(n) * 8;
  // The bit length goes, little-endian, in the last 8 bytes of the final tail block.
  for (int i = 0; i < 8; ++i) tail[blocks * 64 - 8 + size_t(i)] = uint8_t(bits >> (8 * i));
  for (size_t i = 0; i < blocks; ++i) round(tail + 64 * i);
  // The digest is the four state words, each written little-endian.
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) out[4 * i + k] = uint8_t(state[i] >> (8 * k));
}

}  // namespace cram
