// BGZF and plain gzip streams.
//
// BGZF is a series of independent gzip members (blocks) of at most 64 KB,
// each holding at most 65,280 uncompressed bytes, so a reader can seek to
// any block.  A position is a virtual offset: the block's file address << 16
// | the offset inside the block's uncompressed data.
//
// A written BGZFHandle can compress blocks in the background on the task
// pool while the file keeps its block order, and can append a range of
// another BGZF file by copying whole compressed blocks.
//
// Like every byte stream these never throw.  A BGZFHandle keeps error bits:
// kZlibError, kHeaderError, kIOError and kChecksumError are sticky (every
// later read, write, flush and sync fails); kUsageError marks only the last
// call's misuse.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <vector>

#include "readdata/io/BlockCodec.h"
#include "readdata/io/IOHandle.h"

struct z_stream_s;

class BGZFHandle : public IOHandle {
 public:
  static constexpr int32_t kZlibError = 1;      // "zlib error": deflate/inflate failed or ISIZE wrong
  static constexpr int32_t kHeaderError = 2;    // "corrupted or invalid header"
  static constexpr int32_t kIOError = 4;        // underlying stream failed, or "truncated file"
  static constexpr int32_t kUsageError = 8;     // "usage error" (last call only)
  static constexpr int32_t kChecksumError = 16; // "CRC-32 mismatch": damaged data that still inflated
  static constexpr int32_t kStickyErrors = kZlibError | kHeaderError | kIOError | kChecksumError;

  // Takes over `underlying` (may be null: an inert stream).  The mode follows
  // the underlying stream.  level 0..9, anything else the default.
  BGZFHandle(IOHandle* underlying, int level = -1,
             BlockCodecKind codec = BlockCodec::defaultKind());
  ~BGZFHandle() override;

  IOHandle* dup() override;
  IOHandle* openSibling(const char* path, const char* mode) override;
  int close() override;
  int setBufferSize(size_t n) override;
  int64_t read(void* buffer, size_t n) override;
  int64_t write(const void* buffer, size_t n) override;
  // Only the tell form and whence 0 with a virtual offset.  The tell of a
  // written stream waits for background blocks and gives a real offset.
  int64_t seek(int64_t offset, int whence) override;
  int64_t read_until(void* buffer, size_t n, int delimiter) override;
  // Hands the filled block to compression (no empty blocks).
  int flush() override;
  // Appends the virtual range [from, to) of another BGZF stream, copying
  // whole compressed blocks unchanged; only partial first and last blocks
  // are recompressed.  offsetMap gets source -> destination virtual offsets
  // of the range starts (keys not yet present only).
  int copyRange(IOHandle* source, int64_t from, int64_t to, OffsetMap* offsetMap) override;
  int64_t size() override;
  int64_t mtime() override;
  // Starts (pool not null) or ends (null) background compression on the
  // pool, with one slot per pool worker (a size hint may raise it).  Blocks
  // reach the file strictly in order.  blockCallback(user, from, to) tells,
  // in block order, that every index-form offset up to `from` (as returned by
  // virtualOffset) maps to itself plus (to - from).  0 for a read stream, 1
  // when started or ended, -1 when ending the old state failed.
  int setAsync(thread_coop* pool, BlockCallback blockCallback, void* userValue,
               SizeHint sizeHint) override;
  // Same, with an explicit slot count (> 0) instead of the pool's workers.
  int setAsync(thread_coop* pool, BlockCallback blockCallback, void* userValue,
               SizeHint sizeHint, int32_t slots);
  // block_index << 16 | block_offset: no waiting, translated by the callback.
  int64_t virtualOffset() override;
  int errorCode() const override { return errorBits_; }
  const char* errorText() const override;

  // Waits until every block handed to background compression is written.
  int sync();
  // Writes the current block first when n more bytes would not fit into it,
  // so that a record that fits one block does not straddle two.
  int ensureRoom(size_t n);
  // Read mode: keeps the previous block in a second buffer.
  void setCache(bool on);

  IOHandle* underlying() const { return underlying_; }
  int level() const { return level_; }
  BlockCodecKind codecKind() const { return codecKind_; }
  int64_t blockAddress() const { return block_address; }
  int64_t blockIndex() const { return block_index; }

  struct Stats {
    std::atomic<uint64_t> counters[4] = {};  // read: seeks, reads, caches, hits;
                                              // written: writes, cwaits, dwaits
  };

  struct AsyncState;

 private:
  int readBlock();
  int loadBlockAt(int64_t address);
  int flushSync();
  int retireInto(bool account, int* result);
  int64_t readCommon(void* buffer, size_t n, int delimiter);
  bool failed() const { return errorBits_ & kStickyErrors; }
  int64_t underlyingSeek(int64_t address);
  void endAsync();

  IOHandle* underlying_;
  int32_t errorBits_ = 0;
  int level_;
  BlockCodecKind codecKind_;
  std::unique_ptr<BlockCodec> codec_;
  uint8_t* block_;
  uint32_t block_length = 0;
  uint32_t block_offset = 0;
  int64_t block_address = 0;
  int64_t nextAddress_ = 0;
  // Optional cache of one more block (read mode).
  uint8_t* cache_ = nullptr;
  uint32_t cacheLength_ = 0;
  int64_t cacheAddress_ = -1;
  int64_t cacheNext_ = 0;
  int64_t block_index = 0;
  int64_t block_async = 0;
  AsyncState* async_ = nullptr;
  BlockCallback blockCallback_ = nullptr;
  SizeHint sizeHint_ = nullptr;
  void* userValue_ = nullptr;
  Stats stats_;
  Stats* parentStats_ = nullptr;
  bool closed_ = false;
};

// A plain gzip stream (one or more members) over another stream; used to
// read gzip-compressed inputs.  It cannot seek.
class GzipHandle : public BufferIOHandle {
 public:
  static constexpr size_t kBufferSize = 0x4000;
  static constexpr size_t kCompressedSize = 0x10000;
  // Takes over `underlying`.  On a zlib failure errno and error are ENOMEM.
  GzipHandle(IOHandle* underlying, int level = -1);
  ~GzipHandle() override;

  IOHandle* dup() override;
  IOHandle* openSibling(const char* path, const char* mode) override;
  int close() override;
  int64_t seek(int64_t offset, int whence) override;
  int flush() override;
  int64_t size() override;
  int64_t mtime() override;
  int fill() override;

 protected:
  bool readable() const override { return underlying_ && !writeMode(); }
  bool writable() const override { return underlying_ && writeMode(); }

 private:
  int writeOut(size_t n);

  IOHandle* underlying_;
  z_stream_s* zs_ = nullptr;
  uint8_t* compressed_ = nullptr;
  int level_;
  bool memberOpen_ = false;  // read: inside a member whose end is not yet seen
  bool atEnd_ = false;       // read: every member ended with the input
  bool closed_ = false;
};

// Level from an open mode: 0 with 'u', else the number at the first decimal
// digit, else `fallback`.
int compressionLevelFromMode(const char* mode, int fallback);
