/*
 * Reads and writes BGZF streams on top of another IOHandle, and also provides a plain gzip handle
 * built on BufferIOHandle. A reading BGZFHandle inflates one block at a time into block_ and
 * addresses data by virtual offset, which is the compressed block address shifted left by 16 and
 * or'd with the offset inside the block. An optional second buffer, cache_, keeps a block the
 * reader has left, so a seek back to it needs no re-read. A writer fills block_ up to
 * BGZF_BLOCK_SIZE, and flush compresses it either at once or, after setAsync, on pool threads
 * through AsyncState, which writes finished blocks strictly in submission order. close appends the
 * end-of-file block, and copyRange splices whole compressed blocks from a reader without inflating
 * them.
 */
#include "readdata/io/BGZFHandle.h"

#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "base/coop.h"

namespace {

// Bytes of a read block fetched into the cache ahead of the reader: about
// two short-read BAM records.
constexpr uint32_t kPrefetchBytes = 512;

// Compressed blocks pass through one buffer per thread, so handles on
// different threads never share it.
uint8_t* scratch() {
  // Allocated on first use in each thread and kept for the thread's lifetime; it holds one whole
  // compressed block.
  thread_local std::unique_ptr<uint8_t[]> buffer;
  if (!buffer) buffer.reset(new uint8_t[BGZF_MAX_BLOCK_SIZE]);
  return buffer.get();
}

// Guards the merge of a duplicate's counters into its parent's counters.
std::mutex& statsMutex() {
  static std::mutex mutex;
  return mutex;
}

bool dumpStats() {
  // Read once; only the variable's presence matters, not its value.
  static const bool on = std::getenv("BGZF_DUMPSTAT") != nullptr;
  return on;
}

// hardware_concurrency may report 0, and the clamp keeps the slot count between 1 and 64.
int32_t defaultSlots() {
  unsigned n = std::thread::hardware_concurrency();
  return int32_t(std::clamp(n, 1u, 64u));
}

}  // namespace

// 'u' anywhere means level 0; otherwise the first run of digits is the level ("wb9" gives 9, "w12"
// gives 12), and no digit gives the fallback.
int compressionLevelFromMode(const char* mode, int fallback) {
  if (!mode) return fallback;
  if (std::strchr(mode, 'u')) return 0;
  for (const char* p = mode; *p; ++p)
    if (*p >= '0' && *p <= '9') return int(std::strtol(p, nullptr, 10));
  return fallback;
}

// ---------------------------------------------------------------------------
// Background compression

struct BGZFHandle::AsyncState {
  // One in-flight slot: its in buffer is swapped with the handle's block_ on submit, and its out
  // buffer receives the compressed bytes.
  struct Block {
    std::future<void> future;
    std::unique_ptr<uint8_t[]> in{new uint8_t[BGZF_MAX_BLOCK_SIZE]};
    std::unique_ptr<uint8_t[]> out{new uint8_t[BGZF_MAX_BLOCK_SIZE]};
    uint32_t length = 0;
    // 0 submitted, > 0 compressed size, -1 compression failed, -2 write failed.
    std::atomic<int32_t> status{0};
    // Sequence number of the block in the stream; it selects ring slot bidx % size.
    int64_t bidx = 0;
    // One codec per slot, so concurrent compressions never share codec state.
    std::unique_ptr<BlockCodec> codec;
  };

  // Every slot starts free and the ring starts empty; next_bidx starts at the handle's
  // block_index, so numbering continues the stream.
  AsyncState(thread_coop* pool, IOHandle* destination, int32_t size, int level,
             BlockCodecKind kind, int64_t firstIndex, Stats* stats)
      : pool(pool),
        destination(destination),
        size(size),
        slots(new Block[size_t(size)]),
        ring(new std::atomic<Block*>[size_t(size)]),
        next_bidx(firstIndex),
        stats(stats) {
    for (int32_t i = 0; i < size; ++i) {
      // A null codec is not fatal here: compress then marks the block failed with -1.
      slots[i].codec = BlockCodec::create(level, kind);
      ring[i].store(nullptr);
      freeBlocks.push_back(&slots[i]);
    }
  }
  ~AsyncState() { assert(active.empty() && "active.empty()"); }

  // Runs on a pool thread (or a waiting one): compress, deposit, then write
  // every block that is next in line.
  void compress(Block* b) {
    int64_t packed = b->codec ? bgzfCompressBlock(*b->codec, b->in.get(), b->length, b->out.get(),
                                                  BGZF_MAX_BLOCK_SIZE)
                              : -1;
    // A failed block is never deposited in the ring, so nothing later is written; the failed flag
    // stops retire from waiting for those writes.
    if (packed < 0) {
      b->status.store(-1);
      failed.store(true);
      return;
    }
    // The status is stored before the release store into the ring, so the thread that takes the
    // block sees its size.
    b->status.store(int32_t(packed));
    ring[size_t(b->bidx % size)].store(b, std::memory_order_release);
    // This thread writes its own block and then any later blocks already waiting.
    while (writeNext()) {
    }
  }

  // Writes the block numbered next_bidx if it has been deposited.  Taking
  // the ring entry by exchange gives the block to exactly one thread, and
  // next_bidx moves only after its bytes are out, so writes never overlap
  // or reorder.
  bool writeNext() {
    for (;;) {
      // The acquire load pairs with the fetch_add below, so the previous block's write is complete
      // before the next one starts.
      int64_t bidx = next_bidx.load(std::memory_order_acquire);
      size_t slot = size_t(bidx % size);
      Block* b = ring[slot].exchange(nullptr, std::memory_order_acq_rel);
      if (!b) return false;
      if (b->bidx != bidx) {
        // A stale look at next_bidx found a later block: put it back.
        assert(b->bidx > bidx && "b->bidx > bidx");
        ring[slot].store(b, std::memory_order_release);
        // If next_bidx has not moved, the wanted block has simply not been deposited yet;
        // otherwise retry with the new number.
        if (next_bidx.load(std::memory_order_acquire) == bidx) return false;
        continue;
      }
      int32_t packed = b->status.load();
      // A short write counts as failure.
      if (destination->write(b->out.get(), size_t(packed)) != packed) {
        b->status.store(-2);
        failed.store(true);
        return false;
      }
      // Counter 0 is the "writes" figure in the writer's statistics line.
      stats->counters[0]++;
      int64_t old = next_bidx.fetch_add(1, std::memory_order_acq_rel);
      assert(old == b->bidx && "oidx == bidx");
      (void)old;
      return true;
    }
  }

  // Takes the oldest submitted block once it is compressed and written (or
  // has failed).  Only a thread that must wait for it runs queued pool tasks
  // meanwhile: a block already done is taken at once, so that the writer
  // does not pick up the block it has just queued and compress it itself
  // while the workers woken for that block find nothing to do.
  Block* retire() {
    Block* b = active.front();
    active.pop_front();
    // Counter 1 ("cwaits") counts blocks still compressing when they had to be retired.
    if (b->status.load() == 0) stats->counters[1]++;
    if (b->future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) pool->serve(0);
    b->future.wait();
    // Compressed but not yet written means an earlier block's writer is behind, so this thread
    // drives the writes itself; counter 2 ("dwaits") counts this.
    if (b->status.load() > 0 && next_bidx.load() <= b->bidx) {
      stats->counters[2]++;
      // Stops once this block is written, or when it or any block fails, since a failed block
      // never advances next_bidx.
      while (next_bidx.load() <= b->bidx && b->status.load() > 0 && !failed.load()) {
        if (!writeNext()) {
          // With nothing writable, this thread runs other queued tasks and yields instead of
          // blocking.
          pool->serve(0);
          std::this_thread::yield();
        }
      }
    }
    return b;
  }

  thread_coop* pool;
  IOHandle* destination;
  int32_t size;
  std::unique_ptr<Block[]> slots;
  // Submitted blocks not yet retired, in bidx order.
  std::deque<Block*> active;
  // Used as a stack by flush.
  std::deque<Block*> freeBlocks;
  std::unique_ptr<std::atomic<Block*>[]> ring;
  // Number of the next block to be written to the destination.
  std::atomic<int64_t> next_bidx;
  // Set by a failed compression or write: later blocks are no longer
  // waited for to be written.
  std::atomic<bool> failed{false};
  Stats* stats;
};

// ---------------------------------------------------------------------------
// BGZFHandle

BGZFHandle::BGZFHandle(IOHandle* underlying, int level, BlockCodecKind codec)
    : IOHandle(underlying && underlying->writeMode()),
      underlying_(underlying),
      level_(clampCompressionLevel(level)),
      codecKind_(codec),
      codec_(BlockCodec::create(clampCompressionLevel(level), codec)),
      block_(new uint8_t[BGZF_MAX_BLOCK_SIZE]) {
  static_assert(BGZF_BLOCK_SIZE + (BGZF_BLOCK_SIZE >> 12) + (BGZF_BLOCK_SIZE >> 14) + 25 + 26 <
                    BGZF_MAX_BLOCK_SIZE,
                "a full block must always compress into 64 KB");
  // Without a codec the handle stays in the zlib error state, and the buffer size is not set.
  if (!codec_) {
    errorBits_ |= kZlibError;
    return;
  }
  setBufferSize(BGZF_MAX_BLOCK_SIZE);
}

BGZFHandle::~BGZFHandle() {
  // close flushes, ends background mode and writes the end marker; endAsync only covers a state
  // close did not remove.
  if (!closed_) close();
  if (async_) endAsync();
  if (dumpStats()) {
    // A duplicate folds its counters into its parent's counters under the mutex; only a handle
    // without a parent prints, and only if counter 0 is nonzero.
    if (parentStats_) {
      std::lock_guard<std::mutex> lock(statsMutex());
      for (int i = 0; i < 4; ++i) parentStats_->counters[i] += stats_.counters[i].load();
    } else if (stats_.counters[0].load() != 0) {
      unsigned long c[4];
      for (int i = 0; i < 4; ++i) c[i] = stats_.counters[i].load();
      if (writeMode())
        std::fprintf(stderr, "bgzf: %lu/%lu/%lu writes/cwaits/dwaits\n", c[0], c[1], c[2]);
      else
        std::fprintf(stderr, "bgzf: %lu/%lu seeks/reads %lu/%lu caches/hits %ld\n", c[0], c[1],
                     c[2], c[3], long(size()));
    }
  }
  delete[] block_;
  delete[] cache_;
  // The handle owns the underlying handle.
  delete underlying_;
}

IOHandle* BGZFHandle::dup() {
  // Only readers can be duplicated.
  if (writeMode() || !underlying_) {
    errorBits_ |= kUsageError;
    return nullptr;
  }
  IOHandle* copy = underlying_->dup();
  if (!copy) {
    errorBits_ |= kIOError;
    error = underlying_->errorCode();
    return nullptr;
  }
  // If this allocation fails, the duplicated underlying handle is deleted here.
  auto* handle = new (std::nothrow) BGZFHandle(copy, level_, codecKind_);
  if (!handle) {
    delete copy;
    errorBits_ |= kIOError;
    error = ENOMEM;
    return nullptr;
  }
  // The copy's statistics go to this handle, and it gets a cache if this handle has one.
  handle->flags |= kShared;
  handle->parentStats_ = &stats_;
  if (cache_) handle->setCache(true);
  return handle;
}

IOHandle* BGZFHandle::openSibling(const char* path, const char* mode) {
  // Without a digit in mode, the sibling uses this handle's level.
  IOHandle* opened = underlying_ ? underlying_->openSibling(path, mode) : IOHandle::open(path, mode);
  if (!opened) return nullptr;
  return new (std::nothrow)
      BGZFHandle(opened, compressionLevelFromMode(mode, level_), codecKind_);
}

int BGZFHandle::setBufferSize(size_t n) {
  if (!underlying_) return 0;
  // A writer flushes its pending block before the underlying buffer changes.
  if (writeMode() && flush() < 0) return -1;
  return underlying_->setBufferSize(n);
}

int64_t BGZFHandle::size() { return underlying_ ? underlying_->size() : -1; }
int64_t BGZFHandle::mtime() { return underlying_ ? underlying_->mtime() : -1; }

const char* BGZFHandle::errorText() const {
  if (errorBits_ & kIOError) {
    // An I/O error with code 0 is what readBlock records for a short read at the end of the file.
    if (error == 0) return "truncated file";
    return underlying_ ? underlying_->errorText() : std::strerror(error);
  }
  if (errorBits_ & kHeaderError) return "corrupted or invalid header";
  if (errorBits_ & kZlibError) return "zlib error";
  if (errorBits_ & kChecksumError) return "CRC-32 mismatch";
  if (errorBits_ & kUsageError) return "usage error";
  return underlying_ ? underlying_->errorText() : std::strerror(error);
}

void BGZFHandle::setCache(bool on) {
  if (writeMode()) return;
  if (on && !cache_) {
    cache_ = new uint8_t[BGZF_MAX_BLOCK_SIZE];
    cacheLength_ = 0;
    // -1 marks an empty cache, since no block address is negative.
    cacheAddress_ = -1;
  } else if (!on) {
    delete[] cache_;
    cache_ = nullptr;
  }
}

int64_t BGZFHandle::underlyingSeek(int64_t address) {
  if (underlying_->seek(address, 0) < 0) {
    errorBits_ |= kIOError;
    error = underlying_->errorCode();
    return -1;
  }
  return address;
}

// Loads the block at nextAddress_: 1 loaded, 0 end of data, -1 failure.
int BGZFHandle::readBlock() {
  if (!underlying_) return 0;
  // After a seek block_length is 0, so the offset seek set is kept as the position inside the
  // block about to load.
  if (block_length) block_offset = 0;
  if (cache_) {
    // Cache hit: the wanted block is the cached one, so both buffers and their addresses swap; the
    // file then moves to just past that block, because the file position is elsewhere.
    if (cacheAddress_ == nextAddress_ && cacheLength_) {
      std::swap(block_, cache_);
      std::swap(block_length, cacheLength_);
      std::swap(block_address, cacheAddress_);
      std::swap(nextAddress_, cacheNext_);
      if (underlyingSeek(nextAddress_) < 0) return -1;
      stats_.counters[3]++;
      return 1;
    }
    // On a miss, the current block replaces the cached one only if it lies later in the file (an
    // empty cache is at -1); counter 2 counts these saves.
    if (block_length && cacheAddress_ < block_address) {
      std::swap(block_, cache_);
      cacheLength_ = block_length;
      cacheAddress_ = block_address;
      cacheNext_ = nextAddress_;
      stats_.counters[2]++;
    }
  }
  block_address = nextAddress_;
  uint8_t* s = scratch();
  int64_t got = underlying_->read(s, kBgzfHeaderSize);
  // No bytes at a block boundary is a clean end of data.
  if (got == 0) {
    block_length = 0;
    return 0;
  }
  if (got < 0) {
    errorBits_ |= kIOError;
    error = underlying_->errorCode();
    return -1;
  }
  // A short header is reported as a header error.
  int64_t blockSize = got == int64_t(kBgzfHeaderSize) ? bgzfBlockSize(s) : -1;
  if (blockSize < 0) {
    errorBits_ |= kHeaderError;
    return -1;
  }
  nextAddress_ += kBgzfHeaderSize;
  size_t rest = size_t(blockSize) - kBgzfHeaderSize;
  got = underlying_->read(s + kBgzfHeaderSize, rest);
  if (got != int64_t(rest)) {
    errorBits_ |= kIOError;
    error = underlying_->errorCode();  // 0 at the end of the file: "truncated file"
    return -1;
  }
  nextAddress_ += int64_t(rest);
  stats_.counters[1]++;
  size_t length = 0;
  // Inflates into block_, which may be the former cache buffer after the swap above.
  switch (bgzfInflateBlock(*codec_, s, size_t(blockSize), block_, BGZF_MAX_BLOCK_SIZE, &length)) {
    case BgzfBlockStatus::kOk:
      break;
    case BgzfBlockStatus::kCrcMismatch:
      errorBits_ |= kChecksumError;
      return -1;
    case BgzfBlockStatus::kBadHeader:
      errorBits_ |= kHeaderError;
      return -1;
    case BgzfBlockStatus::kInflateError:
      errorBits_ |= kZlibError;
      return -1;
  }
  block_length = uint32_t(length);
  // An empty block (the end-of-file marker) holds no position to keep.
  if (block_length == 0) block_offset = 0;
  return 1;
}

// Copies across block boundaries; with a delimiter it stops right after the first one found. For n
// 10 over a block "ab\ncd" with '\n', memchr hits index 2, so 3 bytes "ab\n" are returned.
int64_t BGZFHandle::readCommon(void* buffer, size_t n, int delimiter) {
  // A usage error from an earlier call does not carry into this one.
  errorBits_ &= ~kUsageError;
  if (failed()) return -1;
  if (n == 0) return 0;
  if (writeMode()) {
    errorBits_ |= kUsageError;
    return -1;
  }
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < n) {
    if (block_offset >= block_length) {
      int r = readBlock();
      if (r < 0) return -1;
      // At the end of data, the bytes copied so far are returned, possibly 0.
      if (r == 0) break;
      continue;
    }
    size_t take = std::min(n - done, size_t(block_length - block_offset));
    const uint8_t* from = block_ + block_offset;
    bool found = false;
    if (delimiter >= 0) {
      auto* hit = static_cast<const uint8_t*>(std::memchr(from, delimiter, take));
      if (hit) {
        take = size_t(hit - from) + 1;
        found = true;
      }
    }
    std::memcpy(out + done, from, take);
    block_offset += uint32_t(take);
    done += take;
    if (found) break;
  }
  if (block_offset < block_length) {
    // A merge of many inputs comes back to this stream only after reading
    // from every other one's block, by when these bytes have left the
    // core's cache: ask for the next record's lines now.
    const uint32_t ahead = std::min<uint32_t>(block_length - block_offset, kPrefetchBytes);
    // Touches the next bytes in 64-byte steps, up to kPrefetchBytes.
    for (uint32_t k = 0; k < ahead; k += 64) __builtin_prefetch(block_ + block_offset + k);
  }
  if (block_length && block_offset == block_length) {
    // A tell right after a whole block names the start of the next one.
    if (cache_ && block_address > cacheAddress_) {
      std::swap(block_, cache_);
      cacheLength_ = block_length;
      cacheAddress_ = block_address;
      cacheNext_ = nextAddress_;
      stats_.counters[2]++;
    }
    // Marked unloaded at the next address, so the next read loads it and a tell reports
    // nextAddress_ << 16.
    block_address = nextAddress_;
    block_length = block_offset = 0;
  }
  return int64_t(done);
}

int64_t BGZFHandle::read(void* buffer, size_t n) { return readCommon(buffer, n, -1); }

int64_t BGZFHandle::read_until(void* buffer, size_t n, int delimiter) {
  // Masking keeps the value non-negative, so any int selects a byte instead of disabling the
  // search.
  return readCommon(buffer, n, delimiter & 0xFF);
}

int64_t BGZFHandle::seek(int64_t offset, int whence) {
  // A tell: address 0x1234, offset 10 gives 0x1234 << 16 | 10; a writer syncs first so
  // block_address counts every background block.
  if (offset == 0 && whence == 1) {
    if (writeMode() && sync() < 0) return -1;
    return block_address << 16 | block_offset;
  }
  // Only absolute seeks, and only on readers.
  if (writeMode() || whence != 0 || offset < 0 || !underlying_) {
    errorBits_ |= kUsageError;
    return -1;
  }
  int64_t address = offset >> 16;
  uint32_t within = uint32_t(offset & 0xFFFF);
  // Inside the current block only the offset moves, with no I/O.
  if (address == block_address) {
    block_offset = within;
    return offset;
  }
  if (cache_ && cacheAddress_ == address && cacheLength_) {
    std::swap(block_, cache_);
    std::swap(block_length, cacheLength_);
    std::swap(block_address, cacheAddress_);
    std::swap(nextAddress_, cacheNext_);
    block_offset = within;
    stats_.counters[3]++;
  } else {
    // Otherwise the current block may be saved to the cache, and the target is left unloaded for
    // the next read to fetch.
    if (cache_ && block_length && cacheAddress_ < block_address) {
      std::swap(block_, cache_);
      cacheLength_ = block_length;
      cacheAddress_ = block_address;
      cacheNext_ = nextAddress_;
      stats_.counters[2]++;
    }
    block_address = nextAddress_ = address;
    block_offset = within;
    block_length = 0;
  }
  // Counter 0 is "seeks" in the reader's statistics line.
  stats_.counters[0]++;
  // Moves the file to nextAddress_: past the cached block on a hit, or to the target block itself.
  if (underlyingSeek(nextAddress_) < 0) return -1;
  return offset;
}

int64_t BGZFHandle::write(const void* buffer, size_t n) {
  errorBits_ &= ~kUsageError;
  if (failed()) return -1;
  if (!writeMode() || !underlying_) {
    errorBits_ |= kUsageError;
    return -1;
  }
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < n) {
    // Each full block is flushed as soon as it fills, so the call returns n or -1 and never a
    // partial count.
    size_t take = std::min(n - done, BGZF_BLOCK_SIZE - block_offset);
    std::memcpy(block_ + block_offset, in + done, take);
    block_offset += uint32_t(take);
    done += take;
    if (block_offset == BGZF_BLOCK_SIZE && flush() < 0) return -1;
  }
  return int64_t(n);
}

int BGZFHandle::ensureRoom(size_t n) {
  // Starts a fresh block when n more bytes would not fit; data larger than a block still spans
  // blocks.
  if (block_offset + n > BGZF_BLOCK_SIZE) return flush();
  return 0;
}

int BGZFHandle::flushSync() {
  uint8_t* s = scratch();
  // Compresses through the thread's scratch buffer; block_async is kept equal to block_index in
  // synchronous mode.
  int64_t packed = bgzfCompressBlock(*codec_, block_, block_offset, s, BGZF_MAX_BLOCK_SIZE);
  if (packed < 0) {
    errorBits_ |= kZlibError;
    return -1;
  }
  if (underlying_->write(s, size_t(packed)) != packed) {
    errorBits_ |= kIOError;
    error = underlying_->errorCode();
    return -1;
  }
  block_address += packed;
  block_index++;
  block_async++;
  block_offset = 0;
  return 0;
}

// Accounts one retired background block; 0, or -1 with the error bits set.
// Every retired block counts in block_async and goes back to the free list.
int BGZFHandle::retireInto(bool account, int* result) {
  AsyncState::Block* b = async_->retire();
  int32_t status = b->status.load();
  // With account false (after an earlier error) the block is still retired and freed, but it
  // reports nothing and triggers no callback.
  if (account) {
    if (status == -1) {
      errorBits_ |= kZlibError;
      *result = -1;
    } else if (status == -2) {
      errorBits_ |= kIOError;
      error = underlying_->errorCode();
      *result = -1;
    } else if (async_->failed.load()) {
      // An earlier block never reached the file: this one was not written.
      errorBits_ |= kIOError;
      // An error code already recorded is kept; otherwise the underlying code, or EIO when that is
      // 0.
      if (!error) error = underlying_->errorCode() ? underlying_->errorCode() : EIO;
      *result = -1;
    } else {
      if (blockCallback_)
        blockCallback_(userValue_, block_async << 16 | b->length, block_address << 16 | b->length);
      // block_address moves only here, in retirement order, so it counts the compressed bytes of
      // retired blocks.
      block_address += status;
    }
  }
  block_async++;
  async_->freeBlocks.push_back(b);
  return *result;
}

int BGZFHandle::flush() {
  errorBits_ &= ~kUsageError;
  if (!writeMode() || !underlying_) {
    errorBits_ |= kUsageError;
    return -1;
  }
  if (failed()) return -1;
  if (block_offset == 0) return 0;  // never an empty block
  if (!async_) return flushSync();
  // With every slot in flight, the oldest block is retired first, waiting for it if needed.
  if (async_->freeBlocks.empty()) {
    int result = 0;
    if (retireInto(true, &result) < 0) return -1;
  }
  // The block retired last is taken first: a stream that keeps few blocks in
  // flight then reuses the same few codecs and buffers, instead of cycling
  // through every slot and giving each its own compressor state.
  AsyncState::Block* b = async_->freeBlocks.back();
  async_->freeBlocks.pop_back();
  // Hand the filled buffer over instead of copying it.
  uint8_t* filled = block_;
  block_ = b->in.release();
  b->in.reset(filled);
  b->length = block_offset;
  // bidx follows block_index, so ring order matches submission order.
  b->bidx = block_index;
  b->status.store(0);
  AsyncState* state = async_;
  // The task holds raw pointers, so the state must outlive it; setAsync and close sync before
  // endAsync deletes it.
  b->future = state->pool->submit([state, b] { state->compress(b); });
  state->active.push_back(b);
  block_index++;
  block_offset = 0;
  return 0;
}

int BGZFHandle::sync() {
  errorBits_ &= ~kUsageError;
  int result = failed() ? -1 : 0;
  if (!async_) return result;
  while (!async_->active.empty()) retireInto(result == 0, &result);
  // After a full drain every submitted block has been accounted.
  assert(block_async == block_index && "block_async == block_index");
  if (result == 0 && blockCallback_)
    blockCallback_(userValue_, block_index << 16 | block_offset, block_address << 16 | block_offset);
  return result;
}

void BGZFHandle::endAsync() {
  // Every block must be retired first, which the AsyncState destructor asserts.
  delete async_;
  async_ = nullptr;
  blockCallback_ = nullptr;
  sizeHint_ = nullptr;
  userValue_ = nullptr;
}

int BGZFHandle::setAsync(thread_coop* pool, BlockCallback blockCallback, void* userValue,
                         SizeHint sizeHint) {
  // Slot count 0 selects the default.
  return setAsync(pool, blockCallback, userValue, sizeHint, 0);
}

int BGZFHandle::setAsync(thread_coop* pool, BlockCallback blockCallback, void* userValue,
                         SizeHint sizeHint, int32_t slots) {
  // Readers ignore this and get 0.
  if (!writeMode()) return 0;
  // Switching drains and removes the old state; a sync error still ends background mode but
  // returns -1.
  if (async_) {
    int synced = sync();
    endAsync();
    if (synced < 0) return -1;
  }
  // A null pool leaves the handle synchronous and still returns 1.
  if (!pool || !underlying_) return 1;
  int32_t n = slots > 0 ? slots : defaultSlots();
  if (sizeHint) {
    int64_t hinted = sizeHint(userValue, 0) / int64_t(BGZF_MAX_BLOCK_SIZE);
    // The hint, counted in whole blocks, is used only if it lies between n and 1024n: with n 8, a
    // hint worth 100 blocks gives 100 slots, and one worth 5 keeps 8.
    if (hinted >= n && hinted <= int64_t(n) * 1024) n = int32_t(hinted);
  }
  // firstIndex continues from block_index, so ring numbering matches the blocks already emitted.
  async_ = new AsyncState(pool, underlying_, n, level_, codecKind_, block_index, &stats_);
  blockCallback_ = blockCallback;
  userValue_ = userValue;
  sizeHint_ = sizeHint;
  return 1;
}

// Packs the count of blocks emitted, not their byte address, with the offset in the current block.
int64_t BGZFHandle::virtualOffset() { return block_index << 16 | block_offset; }

int BGZFHandle::close() {
  // A second close only reports the state.
  if (closed_) return failed() ? -1 : 0;
  closed_ = true;
  if (!underlying_) return 0;
  int result = 0;
  if (writeMode()) {
    if (flush() < 0) result = -1;
    // A null pool syncs and ends background mode, so every block is written before the end marker.
    if (setAsync(nullptr, nullptr, nullptr, nullptr) < 0) result = -1;
    // An error before this point leaves the file without its end marker.
    if (result == 0) {
      if (underlying_->write(kBgzfEofBlock, sizeof kBgzfEofBlock) != int64_t(sizeof kBgzfEofBlock) ||
          underlying_->flush() < 0) {
        errorBits_ |= kIOError;
        error = underlying_->errorCode();
        result = -1;
      } else {
        // The end marker is counted like any emitted block.
        block_address += sizeof kBgzfEofBlock;
        block_index++;
        block_async++;
        block_offset = 0;
      }
    }
  } else {
    // For readers, only errors other than misuse fail close.
    errorBits_ &= ~kUsageError;
    if (failed()) result = -1;
  }
  // The underlying handle is closed even after an error, and the first error is kept.
  if (underlying_->close() < 0 && result == 0) {
    errorBits_ |= kIOError;
    error = underlying_->errorCode();
    result = -1;
  }
  return result;
}

// Returns -1 for unusable handles, -2 for source failures and -3 for destination failures.
// offsetMap records source virtual offset to destination virtual offset at the start of each
// copied piece.
int BGZFHandle::copyRange(IOHandle* source, int64_t from, int64_t to, OffsetMap* offsetMap) {
  auto* src = dynamic_cast<BGZFHandle*>(source);
  if (!src || src->writeMode() || !src->underlying_ || !writeMode() || !underlying_) {
    error = EINVAL;
    return -1;
  }
  if (failed()) return -3;
  auto mapStart = [&](int64_t key, int64_t value) {
    if (offsetMap) offsetMap->emplace(key, value);
  };
  // An empty range succeeds without touching either stream.
  if (to <= from) return 0;
  if (src->seek(from, 0) < 0) return -2;
  int64_t toAddress = to >> 16;
  uint32_t toOffset = uint32_t(to & 0xFFFF);

  if (from & 0xFFFF) {
    // The partial first block goes through the compressing path.
    if (src->block_length == 0) {
      // The seek left the block unloaded; it is loaded here, keeping the offset the seek set.
      uint32_t keep = src->block_offset;
      if (src->readBlock() <= 0) return -2;
      src->block_offset = keep;
    }
    // The range ends inside this block, so copying stops at toOffset.
    bool sameBlock = toAddress == src->block_address;
    uint32_t end = sameBlock ? std::min(toOffset, src->block_length) : src->block_length;
    uint32_t begin = std::min(src->block_offset, end);
    size_t length = end - begin;
    // Flushing first keeps this piece in one output block, and sync makes block_address exact
    // before it is recorded.
    if (block_offset + length > BGZF_BLOCK_SIZE && flush() < 0) return -3;
    if (sync() < 0) return -3;
    mapStart(from, block_address << 16 | block_offset);
    if (write(src->block_ + begin, length) != int64_t(length)) return -3;
    if (sameBlock) {
      src->block_offset = end;
      return 0;
    }
    // The rest starts at the next source block.
    from = src->nextAddress_ << 16;
  }

  // Raw blocks can be appended only on a block boundary with every pending block written.
  if (flush() < 0 || sync() < 0) return -3;
  mapStart(from, block_address << 16);
  int64_t address = from >> 16;
  if (src->underlyingSeek(address) < 0) return -2;
  src->block_address = src->nextAddress_ = address;
  src->block_length = 0;
  src->block_offset = toOffset;

  // Whole blocks are copied without inflating them.
  uint8_t* s = scratch();
  // Each block's header gives its size, and the whole compressed block is copied verbatim, with
  // the counters advanced as in flushSync.
  while (src->block_address < toAddress) {
    int64_t got = src->underlying_->read(s, kBgzfHeaderSize);
    // Zero bytes here means the file ended before toAddress; error 0 reads as "truncated file".
    if (got < 1) {
      src->errorBits_ |= kIOError;
      src->error = got < 0 ? src->underlying_->errorCode() : 0;
      return -2;
    }
    int64_t blockSize = got == int64_t(kBgzfHeaderSize) ? bgzfBlockSize(s) : -1;
    if (blockSize < 0) {
      src->errorBits_ |= kHeaderError;
      return -2;
    }
    size_t rest = size_t(blockSize) - kBgzfHeaderSize;
    if (src->underlying_->read(s + kBgzfHeaderSize, rest) != int64_t(rest)) {
      src->errorBits_ |= kIOError;
      src->error = src->underlying_->errorCode();
      return -2;
    }
    if (underlying_->write(s, size_t(blockSize)) != blockSize) {
      errorBits_ |= kIOError;
      error = underlying_->errorCode();
      return -3;
    }
    src->block_address += blockSize;
    src->nextAddress_ = src->block_address;
    block_address += blockSize;
    block_index++;
    block_async++;
  }
  // Blocks copied raw bypassed the ring, so the next flush's bidx (block_index) must become the
  // next number written.
  if (async_) async_->next_bidx.exchange(block_index);

  // A range ending on a block boundary is complete.
  if (toOffset == 0) return 0;
  // The partial last block goes through the compressing path.
  src->block_offset = 0;
  // The last source block is inflated, and its first toOffset bytes are recompressed.
  if (src->readBlock() <= 0) return -2;
  size_t length = std::min<size_t>(toOffset, src->block_length);
  if (write(src->block_, length) != int64_t(length)) return -3;
  src->block_offset = uint32_t(length);
  return 0;
}

// ---------------------------------------------------------------------------
// GzipHandle

GzipHandle::GzipHandle(IOHandle* underlying, int level)
    : BufferIOHandle(underlying && underlying->writeMode(), kBufferSize),
      underlying_(underlying),
      level_(clampCompressionLevel(level)) {
  // Allocation or init failure leaves zs_ null and the error ENOMEM; fill and flush then report
  // EBADF.
  zs_ = new (std::nothrow) z_stream{};
  compressed_ = new (std::nothrow) uint8_t[kCompressedSize];
  int rc = Z_MEM_ERROR;
  if (zs_ && compressed_) {
    // Window bits 31: gzip framing only.
    rc = writeMode() ? deflateInit2(zs_, level_, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY)
                     : inflateInit2(zs_, 31);
  }
  if (rc != Z_OK) {
    delete zs_;
    zs_ = nullptr;
    errno = error = ENOMEM;
  }
}

GzipHandle::~GzipHandle() {
  if (!closed_) close();
  delete zs_;
  delete[] compressed_;
  delete underlying_;
}

IOHandle* GzipHandle::dup() {
  // Duplicating is not supported.
  error = EINVAL;
  return nullptr;
}

IOHandle* GzipHandle::openSibling(const char* path, const char* mode) {
  IOHandle* opened = underlying_ ? underlying_->openSibling(path, mode) : IOHandle::open(path, mode);
  if (!opened) return nullptr;
  return new (std::nothrow) GzipHandle(opened, compressionLevelFromMode(mode, -1));
}

int64_t GzipHandle::seek(int64_t offset, int whence) {
  // Seeking is not supported.
  error = EINVAL;
  return -1;
}

int64_t GzipHandle::size() { return underlying_ ? underlying_->size() : -1; }
int64_t GzipHandle::mtime() { return underlying_ ? underlying_->mtime() : -1; }

// Inflates into buffer_ until it is full or the input ends, sets count_ to the bytes produced, and
// advances offset_ by the same amount.
int GzipHandle::fill() {
  if (!readable() || !zs_) {
    error = EBADF;
    return -1;
  }
  cursor_ = buffer_;
  count_ = 0;
  // After the end, each call gives 0 with an empty buffer.
  if (atEnd_) return 0;
  zs_->next_out = buffer_;
  zs_->avail_out = uInt(bufferSize_);
  while (zs_->avail_out > 0) {
    if (zs_->avail_in == 0) {
      int64_t got = underlying_->read(compressed_, kCompressedSize);
      if (got < 0) {
        error = underlying_->errorCode() ? underlying_->errorCode() : EIO;
        return -1;
      }
      if (got == 0) {
        // The data ends: complete only when no member is left unfinished.
        if (memberOpen_) {
          error = EIO;
          return -1;
        }
        atEnd_ = true;
        break;
      }
      zs_->next_in = compressed_;
      zs_->avail_in = uInt(got);
    }
    // Set before inflating, so input that ends mid-member is an error.
    memberOpen_ = true;
    int rc = inflate(zs_, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      // Concatenated members read as one stream.
      memberOpen_ = false;
      if (inflateReset(zs_) != Z_OK) {
        error = EIO;
        return -1;
      }
      continue;
    }
    // Z_BUF_ERROR only means no progress without more input or room, so the loop reads more input
    // or ends.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      error = EIO;
      return -1;
    }
  }
  int64_t produced = int64_t(bufferSize_ - zs_->avail_out);
  count_ = produced;
  offset_ += produced;
  return 0;
}

int GzipHandle::writeOut(size_t n) {
  // Nothing is written for 0 bytes.
  if (n && underlying_->write(compressed_, n) != int64_t(n)) {
    error = underlying_->errorCode() ? underlying_->errorCode() : EIO;
    return -1;
  }
  return 0;
}

int GzipHandle::flush() {
  if (!writable() || !zs_) {
    error = EBADF;
    return -1;
  }
  // In write mode count_ is the free space left, so with bufferSize_ 100 and count_ 30, 70 bytes
  // are deflated.
  size_t used = bufferSize_ - size_t(count_);
  zs_->next_in = buffer_;
  zs_->avail_in = uInt(used);
  // The output buffer is drained after each deflate until all input is consumed.
  while (zs_->avail_in > 0) {
    zs_->next_out = compressed_;
    zs_->avail_out = uInt(kCompressedSize);
    int rc = deflate(zs_, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      error = EIO;
      return -1;
    }
    if (writeOut(kCompressedSize - zs_->avail_out) < 0) return -1;
  }
  offset_ += int64_t(used);
  cursor_ = buffer_;
  // Resets the buffer to fully free.
  count_ = int64_t(bufferSize_);
  return 0;
}

int GzipHandle::close() {
  if (closed_) return error ? -1 : 0;
  closed_ = true;
  if (!underlying_) return error ? -1 : 0;
  if (zs_) {
    if (writeMode()) {
      if (flush() == 0) {
        // Z_FINISH is repeated, draining output each round, until the stream ends or writing
        // fails.
        for (;;) {
          zs_->next_out = compressed_;
          zs_->avail_out = uInt(kCompressedSize);
          int rc = deflate(zs_, Z_FINISH);
          if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
            error = EIO;
            break;
          }
          if (writeOut(kCompressedSize - zs_->avail_out) < 0) break;
          if (rc == Z_STREAM_END) break;
        }
      }
      // The stream is ended even after an error, which frees zlib's state.
      deflateEnd(zs_);
    } else {
      inflateEnd(zs_);
    }
  }
  // The close error is recorded only if no earlier error exists.
  if (underlying_->close() < 0 && !error) error = underlying_->errorCode();
  return error ? -1 : 0;
}
