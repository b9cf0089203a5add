#include "readdata/io/BlockCodec.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/crc32.h"

const uint8_t kBgzfEofBlock[28] = {0x1f, 0x8b, 0x08, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff,
                                   0x06, 0x00, 0x42, 0x43, 0x02, 0x00, 0x1b, 0x00, 0x03, 0x00,
                                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

namespace {

inline uint16_t load16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t load32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void store16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// One raw deflate stream and one raw inflate stream, reset per block.
class ZlibCodec : public BlockCodec {
 public:
  explicit ZlibCodec(int level) : level_(clampCompressionLevel(level)) {}
  ~ZlibCodec() override {
    if (deflateReady_) deflateEnd(&def_);
    if (inflateReady_) inflateEnd(&inf_);
  }
  // Each direction allocates its state on first use: a reader never pays
  // for a compressor.
  bool init() { return true; }
  int64_t deflate(const uint8_t* in, size_t n, uint8_t* out, size_t cap) override {
    if (!deflateReady_) {
      std::memset(&def_, 0, sizeof def_);
      if (deflateInit2(&def_, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return -1;
      deflateReady_ = true;
    } else if (deflateReset(&def_) != Z_OK) {
      return -1;
    }
    def_.next_in = const_cast<Bytef*>(in);
    def_.avail_in = uInt(n);
    def_.next_out = out;
    def_.avail_out = uInt(cap);
    if (::deflate(&def_, Z_FINISH) != Z_STREAM_END) return -1;
    return int64_t(cap - def_.avail_out);
  }
  int64_t inflate(const uint8_t* in, size_t n, uint8_t* out, size_t cap) override {
    if (!inflateReady_) {
      std::memset(&inf_, 0, sizeof inf_);
      if (inflateInit2(&inf_, -15) != Z_OK) return -1;
      inflateReady_ = true;
    } else if (inflateReset(&inf_) != Z_OK) {
      return -1;
    }
    inf_.next_in = const_cast<Bytef*>(in);
    inf_.avail_in = uInt(n);
    inf_.next_out = out;
    inf_.avail_out = uInt(cap);
    if (::inflate(&inf_, Z_FINISH) != Z_STREAM_END) return -1;
    return int64_t(cap - inf_.avail_out);
  }
  BlockCodecKind kind() const override { return BlockCodecKind::kZlib; }

 private:
  int level_;
  z_stream def_;
  z_stream inf_;
  bool deflateReady_ = false;
  bool inflateReady_ = false;
};

// Compressors of ended threads, by level, for later threads to take over.
// They are kept rather than freed when their thread ends: each is a mapping
// of its own, and unmapping it from a process with many running threads
// interrupts every core that runs one of them, while the threads of a pool
// all end together.  At most as many are kept as threads ever compressed
// at once; the process's end reclaims them.
struct CompressorShelf {
  std::mutex mutex;
  std::vector<libdeflate_compressor*> byLevel[13];
};

CompressorShelf& compressorShelf() {
  static CompressorShelf* shelf = new CompressorShelf;
  return *shelf;
}

// A compressor per thread and level, shared by every stream the thread
// compresses: a fresh one is megabytes of match-finder tables whose first
// use costs page faults, while one run opens a dozen streams (a part file
// per shard, headers, indexes).  Output does not depend on the compressor's
// history.  Shelved when the thread ends.
libdeflate_compressor* threadCompressor(int level) {
  struct Cache {
    libdeflate_compressor* byLevel[13] = {};
    ~Cache() {
      CompressorShelf& shelf = compressorShelf();
      std::lock_guard<std::mutex> lock(shelf.mutex);
      for (int i = 0; i < 13; ++i)
        if (byLevel[i]) shelf.byLevel[i].push_back(byLevel[i]);
    }
  };
  thread_local Cache cache;
  const int slot = std::clamp(level, 0, 12);
  libdeflate_compressor*& c = cache.byLevel[slot];
  if (!c) {
    CompressorShelf& shelf = compressorShelf();
    {
      std::lock_guard<std::mutex> lock(shelf.mutex);
      if (!shelf.byLevel[slot].empty()) {
        c = shelf.byLevel[slot].back();
        shelf.byLevel[slot].pop_back();
      }
    }
    if (!c) c = libdeflate_alloc_compressor(level);
  }
  return c;
}

class LibdeflateCodec : public BlockCodec {
 public:
  explicit LibdeflateCodec(int level) {
    level = clampCompressionLevel(level);
    level_ = level < 0 ? 6 : level;  // zlib's default level
  }
  ~LibdeflateCodec() override {
    if (decomp_) libdeflate_free_decompressor(decomp_);
  }
  bool init() { return true; }
  int64_t deflate(const uint8_t* in, size_t n, uint8_t* out, size_t cap) override {
    libdeflate_compressor* comp = threadCompressor(level_);
    if (!comp) return -1;
    size_t got = libdeflate_deflate_compress(comp, in, n, out, cap);
    if (got > 0) return int64_t(got);
    // Incompressible input that the engine would not fit: one stored final
    // block (a 5-byte header per 65,535 bytes) always fits a BGZF block.
    if (n > 0xFFFF || n + 5 > cap) return -1;
    out[0] = 1;
    store16(out + 1, uint32_t(n));
    store16(out + 3, uint32_t(~n & 0xFFFF));
    std::memcpy(out + 5, in, n);
    return int64_t(n + 5);
  }
  int64_t inflate(const uint8_t* in, size_t n, uint8_t* out, size_t cap) override {
    if (!decomp_ && !(decomp_ = libdeflate_alloc_decompressor())) return -1;
    size_t inUsed = 0, outLen = 0;
    if (libdeflate_deflate_decompress_ex(decomp_, in, n, out, cap, &inUsed, &outLen) !=
        LIBDEFLATE_SUCCESS)
      return -1;
    return int64_t(outLen);
  }
  BlockCodecKind kind() const override { return BlockCodecKind::kLibdeflate; }
  uint32_t crc32(const uint8_t* data, size_t n) const override {
    return uint32_t(libdeflate_crc32(0, data, n));
  }

 private:
  int level_;
  libdeflate_decompressor* decomp_ = nullptr;
};

}  // namespace

uint32_t BlockCodec::crc32(const uint8_t* data, size_t n) const { return crc32Update(0, data, n); }

std::unique_ptr<BlockCodec> BlockCodec::create(int level, BlockCodecKind kind) {
  if (kind == BlockCodecKind::kZlib) {
    auto codec = std::make_unique<ZlibCodec>(level);
    if (!codec->init()) return nullptr;
    return codec;
  }
  auto codec = std::make_unique<LibdeflateCodec>(level);
  if (!codec->init()) return nullptr;
  return codec;
}

BlockCodecKind BlockCodec::defaultKind() { return BlockCodecKind::kLibdeflate; }

const char* BlockCodec::kindName(BlockCodecKind kind) {
  return kind == BlockCodecKind::kZlib ? "zlib" : "libdeflate";
}

int64_t bgzfCompressBlock(BlockCodec& codec, const uint8_t* in, size_t n, uint8_t* out,
                          size_t cap) {
  if (n > BGZF_BLOCK_SIZE || cap < kBgzfHeaderSize + kBgzfFooterSize) return -1;
  // The whole block, header included, must stay below 64 KB so BSIZE fits.
  size_t room = std::min(cap, BGZF_MAX_BLOCK_SIZE) - kBgzfHeaderSize - kBgzfFooterSize;
  int64_t packed = codec.deflate(in, n, out + kBgzfHeaderSize, room);
  if (packed < 0) return -1;
  size_t total = kBgzfHeaderSize + size_t(packed) + kBgzfFooterSize;
  std::memcpy(out, kBgzfEofBlock, 16);  // fixed header fields up to SLEN
  store16(out + 16, uint32_t(total - 1));
  uint8_t* footer = out + kBgzfHeaderSize + packed;
  store32(footer, codec.crc32(in, n));
  store32(footer + 4, uint32_t(n));
  return int64_t(total);
}

int64_t bgzfBlockSize(const uint8_t* h) {
  // The BC subfield must be the only extra subfield; MTIME, XFL and OS are
  // not looked at.
  if (h[0] != 0x1f || h[1] != 0x8b || h[2] != 8 || !(h[3] & 4) || load16(h + 10) != 6 ||
      h[12] != 'B' || h[13] != 'C' || load16(h + 14) != 2)
    return -1;
  int64_t size = int64_t(load16(h + 16)) + 1;
  // Smaller than header plus footer cannot be a block.
  if (size < int64_t(kBgzfHeaderSize + kBgzfFooterSize)) return -1;
  return size;
}

BgzfBlockStatus bgzfInflateBlock(BlockCodec& codec, const uint8_t* block, size_t blockSize,
                                 uint8_t* out, size_t cap, size_t* length) {
  *length = 0;
  if (blockSize < kBgzfHeaderSize + kBgzfFooterSize) return BgzfBlockStatus::kBadHeader;
  const uint8_t* footer = block + blockSize - kBgzfFooterSize;
  uint32_t crc = load32(footer);
  uint32_t isize = load32(footer + 4);
  // ISIZE is a count read from the file: checked before anything is inflated.
  if (isize > cap) return BgzfBlockStatus::kInflateError;
  int64_t got = codec.inflate(block + kBgzfHeaderSize, blockSize - kBgzfHeaderSize - kBgzfFooterSize,
                              out, cap);
  if (got < 0 || uint64_t(got) != isize) return BgzfBlockStatus::kInflateError;
  *length = size_t(got);
  if (codec.crc32(out, size_t(got)) != crc) return BgzfBlockStatus::kCrcMismatch;
  return BgzfBlockStatus::kOk;
}
