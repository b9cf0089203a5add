// Byte streams: the one abstraction under every file the program reads or
// writes.
//
// A stream never throws.  Failing operations return -1 (or null) and keep a
// system error number in the stream (errorCode(), errorText()); it is never
// cleared by later successful calls.  IOHandle::open returns null with errno
// set.  Callers turn failures into RuntimeError with their own messages.
//
// A stream is either read or written, never both, and is used by one thread
// at a time.  Parallel readers of one file each take their own handle from
// dup(); a handle made by dup() borrows the descriptor or memory of the
// handle it came from and must be deleted first.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <vector>

class thread_coop;

class IOHandle {
 public:
  // Flag bits of `flags`.
  static constexpr uint8_t kWriteMode = 1;  // the stream is written
  static constexpr uint8_t kShared = 2;     // made by dup(): borrows its source

  // Called for each finished block of a background-compressed stream with
  // (user value, index-form offset, real virtual offset); see BGZFHandle.
  using BlockCallback = void (*)(void* user, int64_t fromOffset, int64_t toOffset);
  // Expected total size of the output (argument 0), used to size the pool of
  // background blocks; see BGZFHandle::setAsync.
  using SizeHint = int64_t (*)(void* user, int64_t);
  // Source virtual offset -> destination virtual offset, filled by
  // BGZFHandle::copyRange.
  using OffsetMap = std::map<int64_t, int64_t>;

  IOHandle(bool write) : flags(write ? kWriteMode : 0) {}
  virtual ~IOHandle() = default;
  IOHandle(const IOHandle&) = delete;
  IOHandle& operator=(const IOHandle&) = delete;

  // A new stream reading the same data from position 0, or null.
  virtual IOHandle* dup() = 0;
  // A new stream of the same kind for another path or URL, or null.  Plain
  // streams call IOHandle::open; compressing streams open through their
  // underlying stream and wrap the result again.
  virtual IOHandle* openSibling(const char* path, const char* mode) = 0;
  // Flushes a written stream and releases the descriptor; 0 or -1.  The
  // object stays to be deleted.
  virtual int close() = 0;
  virtual int setBufferSize(size_t n) { return 0; }
  // Bytes read, 0 at the end, -1 on error.
  virtual int64_t read(void* buffer, size_t n) = 0;
  // n or -1.
  virtual int64_t write(const void* buffer, size_t n) = 0;
  // whence 0 from the start, 1 from the current position, 2 from the end.
  // Returns the new position or -1; seek(0, 1) is the tell and never moves.
  virtual int64_t seek(int64_t offset, int whence) = 0;
  // Like read, but stops after the first `delimiter` byte (included); no
  // terminator is added.
  virtual int64_t read_until(void* buffer, size_t n, int delimiter) = 0;
  virtual int flush() = 0;
  // Appends bytes [from, to) of `source`: 0, -2 when reading the source
  // failed, -3 when writing failed, -1 when the pair is unsuitable.
  virtual int copyRange(IOHandle* source, int64_t from, int64_t to, OffsetMap* offsetMap);
  // Total size or -1.
  virtual int64_t size();
  // Last modification time (seconds since 1970) or -1.
  virtual int64_t mtime() { return -1; }
  // Background compression; 0 for every stream that does not compress.
  virtual int setAsync(thread_coop* pool, BlockCallback blockCallback, void* userValue,
                       SizeHint sizeHint) {
    return 0;
  }
  // Index-form position of the write point of a written BGZF stream; -1.
  virtual int64_t virtualOffset() { return -1; }
  virtual int errorCode() const { return error; }
  virtual const char* errorText() const;

  bool writeMode() const { return flags & kWriteMode; }
  bool shared() const { return flags & kShared; }

  // Opens a path or URL: "s3://", "oss://", "http://", "https://" are remote
  // objects, read only (readdata/s3file), "mmap://" maps the local path that follows, anything else is a local
  // file.  Mode: 'w' writes (create, truncate), 'q' probes a local file for
  // reading without blocking, anything else reads.  Null with errno set on
  // failure.
  static IOHandle* open(const char* url, const char* mode);
  // open(), wrapped in a BGZFHandle when the last path component ends ".gz".
  static IOHandle* openCompressed(const char* path, const char* mode);
  // Size of a path or URL, -1 when it cannot be opened.
  static int64_t fileSize(const char* path);
  // Whether a path or URL names something that exists; a URL costs a size
  // request.
  static bool exists(const char* path);
  // printf into the stream; the write result, -1 on failure.
  static int printf(IOHandle* handle, const char* format, ...) __attribute__((format(printf, 2, 3)));
  static int vprintf(IOHandle* handle, const char* format, va_list args);

  uint8_t flags;
  int32_t error = 0;
};

// A stream with one in-memory buffer.
class BufferIOHandle : public IOHandle {
 public:
  BufferIOHandle(bool write, size_t bufferSize);
  ~BufferIOHandle() override;

  int setBufferSize(size_t n) override;
  int64_t read(void* buffer, size_t n) override;
  int64_t write(const void* buffer, size_t n) override;
  int64_t read_until(void* buffer, size_t n, int delimiter) override;
  // Refills the empty read buffer: 0 (count 0 at the end) or -1.
  virtual int fill() = 0;

 protected:
  // The current position.
  int64_t tell() const {
    return writeMode() ? offset_ + int64_t(bufferSize_) - count_ : offset_ - count_;
  }
  // Moves inside the buffered read bytes (0), or empties the buffer and sets
  // offset to target: nonzero exactly when target differs from the old
  // offset, so the caller must reposition its source.
  int seekInBuffer(int64_t target);
  // Checks shared by the buffered operations; -1 with EBADF when unusable.
  virtual bool readable() const { return !writeMode(); }
  virtual bool writable() const { return writeMode(); }

  uint8_t* buffer_;
  uint8_t* cursor_;
  size_t bufferSize_;
  int64_t count_;   // read: unread bytes from cursor; write: free bytes from cursor
  int64_t offset_;  // read: position past the last buffered byte; write: position of buffer start
};

// A local file through a descriptor, buffered in 16 KB steps.
class POSIXIOHandle : public BufferIOHandle {
 public:
  static constexpr size_t kBufferSize = 0x4000;
  // Wraps an open descriptor, which it owns and closes.
  POSIXIOHandle(int descriptor, bool write);
  // Opens a path by mode; error holds errno on failure.
  POSIXIOHandle(const char* path, const char* mode);
  ~POSIXIOHandle() override;

  IOHandle* dup() override;
  IOHandle* openSibling(const char* path, const char* mode) override;
  int close() override;
  int64_t seek(int64_t offset, int whence) override;
  int flush() override;
  int64_t size() override { return fileSize_; }
  int64_t mtime() override;
  int fill() override;

  int descriptor() const { return fd_; }

 protected:
  bool readable() const override { return fd_ >= 0 && !writeMode(); }
  bool writable() const override { return fd_ >= 0 && writeMode(); }

 private:
  struct SharedTag {};
  POSIXIOHandle(int descriptor, int64_t fileSize, SharedTag);
  void findSize();
  int fd_ = -1;
  int64_t fileSize_ = -1;
};

// A view of a memory block; no buffer, cannot grow.
class MemoryIOHandle : public IOHandle {
 public:
  MemoryIOHandle(const void* data, size_t length, bool write = false);

  IOHandle* dup() override;
  IOHandle* openSibling(const char* path, const char* mode) override;
  int close() override { return 0; }
  int64_t read(void* buffer, size_t n) override;
  int64_t write(const void* buffer, size_t n) override;
  int64_t seek(int64_t offset, int whence) override;
  int64_t read_until(void* buffer, size_t n, int delimiter) override;
  int flush() override { return 0; }
  int64_t size() override { return int64_t(length_); }
  // Makes the block exactly n bytes long; 0 or -1.
  virtual int resize(size_t n) { return -1; }

  const uint8_t* data() const { return data_; }
  size_t length() const { return length_; }
  size_t position() const { return position_; }

 protected:
  uint8_t* data_;
  size_t length_;
  size_t position_ = 0;
};

// A memory block it owns and grows; built empty, written, at position 0.
class MallocIOHandle : public MemoryIOHandle {
 public:
  MallocIOHandle();
  int resize(size_t n) override;
  const std::vector<uint8_t>& bytes() const { return vector_; }

 private:
  std::vector<uint8_t> vector_;
};

// A file mapped into memory.  Reading is the supported use; a written map
// grows by truncating the file and mapping it again.
class MemmapIOHandle : public MemoryIOHandle {
 public:
  MemmapIOHandle(const char* path, const char* mode);
  ~MemmapIOHandle() override;
  int resize(size_t n) override;

 private:
  int fd_ = -1;
  int32_t advice_ = 0;
};

// Plain file-like entry points over IOHandle, for code written against a
// stdio-shaped interface.  None accepts a null handle.
IOHandle* ioh_open(const char* path, const char* mode);
IOHandle* ioh_fdopen(int descriptor, const char* mode);
IOHandle* ioh_gzopen(const char* path, const char* mode);
int ioh_close(IOHandle* handle);
IOHandle* ioh_dup(IOHandle* handle);
int64_t ioh_read(void* buffer, size_t size, size_t count, IOHandle* handle);
int64_t ioh_write(const void* buffer, size_t size, size_t count, IOHandle* handle);
int ioh_getc(IOHandle* handle);
int ioh_putc(int c, IOHandle* handle);
int64_t ioh_tell(IOHandle* handle);
int ioh_seek(IOHandle* handle, int64_t offset, int whence);
int ioh_flush(IOHandle* handle);
char* ioh_gets(char* buffer, int n, IOHandle* handle);
