// Whole-buffer raw deflate for BGZF blocks, and the block framing around it.
//
// A BGZF block is one complete raw deflate stream of at most 64 KB, so it is
// compressed and inflated in one call.  Two engines sit behind one
// interface: zlib, and libdeflate, which does whole buffers about twice as
// fast at the same level.  The decompressed bytes and the block boundaries
// do not depend on the engine; compressed bytes may differ between engines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

enum class BlockCodecKind : int32_t { kZlib = 0, kLibdeflate = 1 };

// BGZF constants shared by the block framing and the stream.
constexpr size_t BGZF_BLOCK_SIZE = 0xFF00;       // uncompressed bytes per written block
constexpr size_t BGZF_MAX_BLOCK_SIZE = 0x10000;  // any block, compressed or not
constexpr size_t kBgzfHeaderSize = 18;
constexpr size_t kBgzfFooterSize = 8;
extern const uint8_t kBgzfEofBlock[28];

// One engine instance; not shared between threads while in use.
class BlockCodec {
 public:
  virtual ~BlockCodec() = default;
  // Raw deflate of in[0..n) into out; the compressed size, or -1 when it
  // does not fit into cap bytes or the engine fails.
  virtual int64_t deflate(const uint8_t* in, size_t n, uint8_t* out, size_t cap) = 0;
  // Inflates one complete raw deflate stream; the inflated size, or -1 when
  // the data is not one whole stream or does not fit into cap bytes.
  virtual int64_t inflate(const uint8_t* in, size_t n, uint8_t* out, size_t cap) = 0;
  virtual BlockCodecKind kind() const = 0;
  // The CRC-32 of data (the same value as crc32Update from 0), by the
  // engine's fastest means; used to verify inflated blocks.
  virtual uint32_t crc32(const uint8_t* data, size_t n) const;

  // level 0..9; any other value is the engine's default level.  Null only
  // when the engine cannot allocate its state.
  static std::unique_ptr<BlockCodec> create(int level, BlockCodecKind kind = defaultKind());
  // The engine BGZF streams use unless told otherwise (libdeflate).
  static BlockCodecKind defaultKind();
  static const char* kindName(BlockCodecKind kind);
};

// A deflate level as the engines take it: 0..9 as given, anything else -1
// (the engine's default).
inline int clampCompressionLevel(int level) { return level >= 0 && level <= 9 ? level : -1; }

// Builds a whole BGZF block (header, deflate data, CRC-32, ISIZE) from
// n <= BGZF_BLOCK_SIZE bytes into out (cap >= BGZF_MAX_BLOCK_SIZE); the block
// size, or -1 on a compression failure.
int64_t bgzfCompressBlock(BlockCodec& codec, const uint8_t* in, size_t n, uint8_t* out, size_t cap);

// Outcome of checking or inflating one block.
enum class BgzfBlockStatus : int32_t {
  kOk = 0,
  kBadHeader,    // not a BGZF header, or a block size that cannot hold a block
  kInflateError, // the deflate data is damaged or ISIZE disagrees
  kCrcMismatch,  // inflated cleanly, but the CRC-32 disagrees
};

// Checks the 18-byte header; the total block size (BSIZE + 1), or -1.
int64_t bgzfBlockSize(const uint8_t* header);

// Inflates a whole block of blockSize bytes (as returned by bgzfBlockSize)
// into out (cap bytes), checking ISIZE and the CRC-32.  *length gets the
// inflated size.
BgzfBlockStatus bgzfInflateBlock(BlockCodec& codec, const uint8_t* block, size_t blockSize,
                                 uint8_t* out, size_t cap, size_t* length);
