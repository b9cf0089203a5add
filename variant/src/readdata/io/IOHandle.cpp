/*
 * Implements the stream classes and their factory: IOHandle::open picks a concrete stream from the
 * URL prefix, and the ioh_ functions give it a stdio-shaped face. BufferIOHandle moves bytes
 * through one buffer and calls the subclass's fill() when the read side runs dry and flush() when
 * the write side is full. Its offset_ and count_ together give the logical position. POSIXIOHandle
 * supplies fill, flush and seek over a descriptor; a handle made by dup() reads with pread at its
 * own offset_, so it never moves the descriptor it borrows. MemoryIOHandle works directly on a
 * byte block, and its subclasses supply resize() so that writes and seeks past the end can grow
 * the block.
 */
#include "readdata/io/IOHandle.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "readdata/io/BGZFHandle.h"
#include "readdata/io/TempRegistry.h"
#include "readdata/s3file/HTTPFile.h"

namespace {

// strncmp stops at the end of s, so a string shorter than the prefix never matches.
bool startsWith(const char* s, const char* prefix) {
  return std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

// Open flags by the first character of a mode: 'w' writes (create,
// truncate), 'q' probes without blocking, anything else reads.
int openFlags(const char* mode, bool forMapping) {
  // A null mode is treated as reading.
  char m = mode ? mode[0] : 'r';
  // Mapping a file writable and shared needs a descriptor opened for reading too, hence O_RDWR
  // when mapping.
  if (m == 'w') return (forMapping ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | O_CLOEXEC;
  if (m == 'q') return O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  return O_RDONLY | O_CLOEXEC;
}

bool writeModeOf(const char* mode) { return mode && mode[0] == 'w'; }

}  // namespace

// ---------------------------------------------------------------------------
// IOHandle

const char* IOHandle::errorText() const { return std::strerror(error); }

// Generic copy through a 16 KB stack chunk. A self-copy or a negative or reversed range gives -1,
// and an empty range gives 0 without touching the source.
int IOHandle::copyRange(IOHandle* source, int64_t from, int64_t to, OffsetMap* offsetMap) {
  (void)offsetMap;  // plain bytes keep their offsets; only compressed copies map them
  if (!source || source == this || from < 0 || to < from) {
    error = EINVAL;
    return -1;
  }
  if (from == to) return 0;
  // A source that cannot reach `from`, or that ends before `to`, must not
  // pass for a complete copy: the caller would build on missing bytes.
  if (source->seek(from, 0) != from) {
    // The source may fail without a code; EIO is set so the caller always has one.
    if (!source->error) source->error = EIO;
    return -2;
  }
  uint8_t chunk[16384];
  while (from < to) {
    // For example, a 40000-byte range is copied as 16384, 16384 and 7232 bytes.
    size_t want = size_t(std::min<int64_t>(to - from, int64_t(sizeof chunk)));
    int64_t got = source->read(chunk, want);
    if (got < 0) return -2;
    if (got == 0) {
      source->error = EIO;  // ended before the range did
      return -2;
    }
    // write returns n or -1, so any other count counts as a failure.
    if (write(chunk, size_t(got)) != got) {
      if (!error) error = EIO;
      return -3;
    }
    from += got;
  }
  return 0;
}

// Remembers the position, seeks to the end and then restores the position; the result of the
// restoring seek is not checked. A failed seek to the end returns -1.
int64_t IOHandle::size() {
  int64_t here = seek(0, 1);
  if (here < 0) return -1;
  int64_t end = seek(0, 2);
  seek(here, 0);
  return end;
}

IOHandle* IOHandle::open(const char* url, const char* mode) {
  if (!url || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  IOHandle* handle = nullptr;
  if (startsWith(url, "s3://")) {
    handle = new (std::nothrow) S3File(url, mode);
  } else if (startsWith(url, "oss://")) {
    handle = new (std::nothrow) OSSFile(url, mode);
  } else if (startsWith(url, "http://") || startsWith(url, "https://")) {
    handle = new (std::nothrow) HTTPFile(url, mode);
  } else if (startsWith(url, "mmap://")) {
    handle = new (std::nothrow) MemmapIOHandle(url + 7, mode);
  } else {
    handle = new (std::nothrow) POSIXIOHandle(url, mode);
  }
  if (!handle) {
    errno = ENOMEM;
    return nullptr;
  }
  // Constructors cannot return failure, so they record it in error; the half-built stream is
  // deleted here.
  if (int code = handle->errorCode()) {
    delete handle;
    errno = code;
    return nullptr;
  }
  return handle;
}

IOHandle* IOHandle::openCompressed(const char* path, const char* mode) {
  IOHandle* handle = open(path, mode);
  if (!handle) return nullptr;
  // Only the last path component is examined, so "dir.gz/file" stays plain while "x.tar.gz" is
  // wrapped, because strrchr finds the last dot.
  const char* base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  const char* dot = std::strrchr(base, '.');
  if (!dot || std::strcmp(dot + 1, "gz") != 0) return handle;
  auto* bgzf = new (std::nothrow) BGZFHandle(handle, -1);
  if (!bgzf) {
    // The wrapper was never built, so the inner handle is freed here.
    delete handle;
    errno = ENOMEM;
    return nullptr;
  }
  if (bgzf->errorCode()) {
    delete bgzf;
    errno = ENOMEM;
    return nullptr;
  }
  return bgzf;
}

int64_t IOHandle::fileSize(const char* path) {
  std::unique_ptr<IOHandle> handle(open(path, "q"));
  return handle ? handle->size() : -1;
}

bool IOHandle::exists(const char* path) {
  if (std::strstr(path, "://")) return fileSize(path) >= 0;
  return ::access(path, F_OK) == 0;
}

int IOHandle::printf(IOHandle* handle, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int result = vprintf(handle, format, args);
  va_end(args);
  return result;
}

// Formats into a 1 KB stack buffer first. vsnprintf returns the full length without the
// terminator, so need < 1024 means it fit.
int IOHandle::vprintf(IOHandle* handle, const char* format, va_list args) {
  char local[1024];
  va_list again;
  va_copy(again, args);
  int need = std::vsnprintf(local, sizeof local, format, args);
  if (need < 0) {
    va_end(again);
    return -1;
  }
  int64_t result;
  if (size_t(need) < sizeof local) {
    result = handle->write(local, size_t(need));
  } else {
    // For example, 1500 characters give need=1500, so a 1501-byte buffer is allocated. The second
    // pass uses the copy `again`, because the first vsnprintf consumed args.
    std::unique_ptr<char[]> heap(new (std::nothrow) char[size_t(need) + 1]);
    if (!heap) {
      va_end(again);
      return -1;
    }
    std::vsnprintf(heap.get(), size_t(need) + 1, format, again);
    result = handle->write(heap.get(), size_t(need));
  }
  va_end(again);
  return result < 0 ? -1 : int(result);
}

// ---------------------------------------------------------------------------
// BufferIOHandle

BufferIOHandle::BufferIOHandle(bool write, size_t bufferSize)
    : IOHandle(write),
      buffer_(new uint8_t[bufferSize]),
      cursor_(buffer_),
      bufferSize_(bufferSize),
      count_(write ? int64_t(bufferSize) : 0),
      offset_(0) {}

BufferIOHandle::~BufferIOHandle() { delete[] buffer_; }

// Pending written bytes are flushed before the buffer is replaced. With n == 0 the old buffer is
// kept but still reset.
int BufferIOHandle::setBufferSize(size_t n) {
  if (writeMode() && flush() < 0) return -1;
  if (n > 0) {
    uint8_t* fresh = new (std::nothrow) uint8_t[n];
    if (!fresh) {
      error = ENOMEM;
      return -1;
    }
    delete[] buffer_;
    buffer_ = fresh;
    bufferSize_ = n;
  }
  // Bytes read ahead are dropped without moving offset: set sizes before
  // the first read.
  cursor_ = buffer_;
  // A write buffer starts wholly free and a read buffer starts empty.
  count_ = writeMode() ? int64_t(bufferSize_) : 0;
  return 0;
}

int64_t BufferIOHandle::read(void* buffer, size_t n) {
  return read_until(buffer, n, -1);
}

// Loops until n bytes are gathered, the source ends, or the delimiter is copied.
int64_t BufferIOHandle::read_until(void* buffer, size_t n, int delimiter) {
  if (!readable()) {
    error = EBADF;
    return -1;
  }
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < n) {
    if (count_ == 0) {
      if (fill() < 0) return -1;
      // A fill that leaves nothing means end of data: the bytes gathered so far are returned, 0 if
      // none.
      if (count_ == 0) break;
    }
    size_t take = std::min(size_t(count_), n - done);
    bool found = false;
    if (delimiter >= 0) {
      // Searches only the bytes taken this round, so a delimiter beyond n is not found. For
      // example, with buffered "ab\ncd", n=10 and '\n', take becomes 3 and "ab\n" is returned.
      auto* hit = static_cast<uint8_t*>(std::memchr(cursor_, delimiter, take));
      if (hit) {
        take = size_t(hit - cursor_) + 1;
        found = true;
      }
    }
    std::memcpy(out + done, cursor_, take);
    cursor_ += take;
    count_ -= int64_t(take);
    done += take;
    if (found) break;
  }
  return int64_t(done);
}

int64_t BufferIOHandle::write(const void* buffer, size_t n) {
  if (!writable()) {
    error = EBADF;
    return -1;
  }
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  size_t done = 0;
  while (done < n) {
    // count_ is the free space here, so 0 means the buffer is full and must be written out first.
    if (count_ == 0 && flush() < 0) return -1;
    size_t take = std::min(size_t(count_), n - done);
    std::memcpy(cursor_, in + done, take);
    cursor_ += take;
    count_ -= int64_t(take);
    done += take;
  }
  return int64_t(n);
}

// The buffer holds positions [offset_ - filled, offset_). For example, with offset_=16384 and
// filled=16384, target 100 sets the cursor at buffer_+100 and count_ to 16284.
int BufferIOHandle::seekInBuffer(int64_t target) {
  int64_t filled = int64_t(cursor_ - buffer_) + count_;
  if (!writeMode() && target < offset_ && target >= offset_ - filled) {
    cursor_ = buffer_ + (target - (offset_ - filled));
    count_ = offset_ - target;
    return 0;
  }
  int64_t old = offset_;
  cursor_ = buffer_;
  count_ = 0;
  offset_ = target;
  // A target equal to offset_ empties the buffer but returns 0, because the source already stands
  // at offset_.
  return target != old;
}

// ---------------------------------------------------------------------------
// POSIXIOHandle

POSIXIOHandle::POSIXIOHandle(int descriptor, bool write)
    : BufferIOHandle(write, kBufferSize), fd_(descriptor) {
  // findSize rewinds the descriptor to 0, which keeps it in step with offset_ = 0.
  findSize();
}

POSIXIOHandle::POSIXIOHandle(const char* path, const char* mode)
    : BufferIOHandle(writeModeOf(mode), kBufferSize) {
  fd_ = writeModeOf(mode) ? openDescriptorForWriting(path, openFlags(mode, false), 0666)
                          : ::open(path, openFlags(mode, false), 0666);
  if (fd_ < 0) {
    error = errno;
    return;
  }
  findSize();
}

// Skips findSize: an lseek on the borrowed descriptor would move the source handle's position.
POSIXIOHandle::POSIXIOHandle(int descriptor, int64_t fileSize, SharedTag)
    : BufferIOHandle(false, kBufferSize), fd_(descriptor), fileSize_(fileSize) {
  flags |= kShared;
}

// A descriptor that cannot seek (for example a pipe) gets size -1, which makes seek refuse.
void POSIXIOHandle::findSize() {
  off_t end = ::lseek(fd_, 0, SEEK_END);
  if (end < 0 || ::lseek(fd_, 0, SEEK_SET) < 0) {
    fileSize_ = -1;
    return;
  }
  fileSize_ = end;
}

POSIXIOHandle::~POSIXIOHandle() { POSIXIOHandle::close(); }

IOHandle* POSIXIOHandle::dup() {
  // Only reading handles are duplicated.
  if (fd_ < 0 || writeMode()) {
    error = EBADF;
    return nullptr;
  }
  return new (std::nothrow) POSIXIOHandle(fd_, fileSize_, SharedTag{});
}

IOHandle* POSIXIOHandle::openSibling(const char* path, const char* mode) {
  return IOHandle::open(path, mode);
}

int POSIXIOHandle::close() {
  if (fd_ >= 0) {
    if (writeMode()) flush();
    // A shared handle leaves the borrowed descriptor open. The result reflects any error recorded
    // earlier, not just this close.
    if (!shared() && ::close(fd_) < 0 && !error) error = errno;
    fd_ = -1;
  }
  return error ? -1 : 0;
}

int POSIXIOHandle::fill() {
  if (!readable()) {
    error = EBADF;
    return -1;
  }
  ssize_t got;
  do {
    // A non-shared read relies on the descriptor position matching offset_, which seek keeps with
    // lseek.
    got = shared() ? ::pread(fd_, buffer_, bufferSize_, offset_) : ::read(fd_, buffer_, bufferSize_);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    error = errno;
    return -1;
  }
  cursor_ = buffer_;
  count_ = got;
  offset_ += got;
  return 0;
}

int POSIXIOHandle::flush() {
  if (!writable()) {
    error = EBADF;
    return -1;
  }
  // Bytes waiting in the buffer are its size minus the free count.
  size_t used = bufferSize_ - size_t(count_);
  size_t done = 0;
  while (done < used) {
    ssize_t put = shared() ? ::pwrite(fd_, buffer_ + done, used - done, offset_)
                           : ::write(fd_, buffer_ + done, used - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      error = errno;
      // Keep what was not written at the buffer start, so nothing written
      // is repeated and nothing unwritten is lost.
      std::memmove(buffer_, buffer_ + done, used - done);
      // For example, with used=10000 and a failure after done=4000, 6000 bytes move to the start
      // and count_ becomes 10384 free.
      cursor_ = buffer_ + (used - done);
      count_ = int64_t(bufferSize_ - (used - done));
      return -1;
    }
    done += size_t(put);
    offset_ += put;
  }
  cursor_ = buffer_;
  count_ = int64_t(bufferSize_);
  return 0;
}

int64_t POSIXIOHandle::seek(int64_t offset, int whence) {
  if (fd_ < 0) {
    error = EBADF;
    return -1;
  }
  // The tell works even in write mode or when the size is unknown.
  if (offset == 0 && whence == 1) return tell();
  if (writeMode() || fileSize_ < 0) {
    error = EBADF;
    return -1;
  }
  // For example, whence 2 with offset -10 on a 1000-byte file gives target 990; targets past the
  // end are refused.
  int64_t target = whence == 1 ? tell() + offset : whence == 2 ? fileSize_ + offset : offset;
  if (target < 0 || target > fileSize_) {
    error = EINVAL;
    return -1;
  }
  // lseek runs only when the buffer was emptied at a new offset, and never for shared handles,
  // since their fill reads with pread at offset_.
  if (seekInBuffer(target) != 0 && !shared() && ::lseek(fd_, target, SEEK_SET) < 0) {
    error = errno;
    return -1;
  }
  return target;
}

int64_t POSIXIOHandle::mtime() {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) < 0) return -1;
  return int64_t(st.st_mtime);
}

// ---------------------------------------------------------------------------
// MemoryIOHandle and MallocIOHandle

MemoryIOHandle::MemoryIOHandle(const void* data, size_t length, bool write)
    : IOHandle(write), data_(static_cast<uint8_t*>(const_cast<void*>(data))), length_(length) {}

// The copy is always a plain read-only MemoryIOHandle over the same bytes, so it cannot resize,
// whatever the source's type.
IOHandle* MemoryIOHandle::dup() {
  auto* view = new (std::nothrow) MemoryIOHandle(data_, length_, false);
  if (view) view->flags |= kShared;
  return view;
}

IOHandle* MemoryIOHandle::openSibling(const char* path, const char* mode) {
  return IOHandle::open(path, mode);
}

int64_t MemoryIOHandle::read(void* buffer, size_t n) { return read_until(buffer, n, -1); }

int64_t MemoryIOHandle::read_until(void* buffer, size_t n, int delimiter) {
  if (writeMode()) {
    error = EBADF;
    return -1;
  }
  // The inner min yields 0 bytes, the end, if position_ ever lies past length_.
  size_t take = std::min(n, length_ - std::min(position_, length_));
  if (delimiter >= 0 && take > 0) {
    const void* hit = std::memchr(data_ + position_, delimiter, take);
    if (hit) take = size_t(static_cast<const uint8_t*>(hit) - (data_ + position_)) + 1;
  }
  if (take) std::memcpy(buffer, data_ + position_, take);
  position_ += take;
  return int64_t(take);
}

int64_t MemoryIOHandle::write(const void* buffer, size_t n) {
  if (!writeMode()) {
    error = EBADF;
    return -1;
  }
  // The base resize always fails, so a plain view cannot be written past its length.
  if (position_ + n > length_ && resize(position_ + n) < 0) {
    if (!error) error = ENOMEM;
    return -1;
  }
  if (n) std::memcpy(data_ + position_, buffer, n);
  position_ += n;
  return int64_t(n);
}

int64_t MemoryIOHandle::seek(int64_t offset, int whence) {
  if (offset == 0 && whence == 1) return int64_t(position_);
  int64_t target = whence == 1 ? int64_t(position_) + offset
                   : whence == 2 ? int64_t(length_) + offset
                                 : offset;
  // Seeking past the end grows the block through resize; on failure error ends as EINVAL whatever
  // resize recorded.
  if (target < 0 || (uint64_t(target) > length_ && resize(size_t(target)) < 0)) {
    error = EINVAL;
    return -1;
  }
  position_ = size_t(target);
  return target;
}

MallocIOHandle::MallocIOHandle() : MemoryIOHandle(nullptr, 0, true) {}

int MallocIOHandle::resize(size_t n) {
  if (!writeMode()) {
    error = EBADF;
    return -1;
  }
  try {
    // New bytes are zero-filled, and a grown vector may move, hence data_ is refreshed below.
    vector_.resize(n);
  } catch (const std::bad_alloc&) {
    error = ENOMEM;
    return -1;
  } catch (const std::length_error&) {
    error = ENOMEM;
    return -1;
  }
  data_ = vector_.data();
  length_ = vector_.size();
  // Shrinking can leave the position past the end, so it is pulled back.
  position_ = std::min(position_, length_);
  return 0;
}

// ---------------------------------------------------------------------------
// MemmapIOHandle

MemmapIOHandle::MemmapIOHandle(const char* path, const char* mode)
    : MemoryIOHandle(nullptr, 0, writeModeOf(mode)) {
  fd_ = writeModeOf(mode) ? openDescriptorForWriting(path, openFlags(mode, true), 0666)
                          : ::open(path, openFlags(mode, true), 0666);
  if (fd_ < 0) {
    error = errno;
    return;
  }
  struct stat st;
  if (::fstat(fd_, &st) < 0) {
    error = errno;
    ::close(fd_);
    fd_ = -1;
    return;
  }
  size_t length = size_t(st.st_size);
  // A written map starts empty (the file was truncated) and grows by resize.
  if (writeMode() && length == 0) return;
  int prot = writeMode() ? PROT_READ | PROT_WRITE : PROT_READ;
  void* map = ::mmap(nullptr, length, prot, MAP_SHARED, fd_, 0);
  if (map == MAP_FAILED) {
    error = errno;
    ::close(fd_);
    fd_ = -1;
    length_ = 0;
    return;
  }
  data_ = static_cast<uint8_t*>(map);
  length_ = length;
  // A mapping stays valid after its descriptor is closed, so a read-only map keeps no descriptor.
  if (!writeMode()) {
    ::close(fd_);
    fd_ = -1;
    advice_ = MADV_SEQUENTIAL;
    ::madvise(map, length, advice_);
  }
}

MemmapIOHandle::~MemmapIOHandle() {
  if (data_ && length_) ::munmap(data_, length_);
  if (fd_ >= 0) ::close(fd_);
}

// Grows only: the file is extended first so the new mapping is backed, then the old map is dropped
// and the file mapped anew, which may change data_. After a failure the descriptor is closed, so
// later calls fail with EBADF.
int MemmapIOHandle::resize(size_t n) {
  if (!writeMode() || fd_ < 0) {
    error = EBADF;
    return -1;
  }
  if (n < length_) {
    error = EINVAL;
    return -1;
  }
  if (::ftruncate(fd_, off_t(n)) < 0) {
    error = errno;
    ::close(fd_);
    fd_ = -1;
    return -1;
  }
  if (data_ && length_) ::munmap(data_, length_);
  data_ = nullptr;
  length_ = 0;
  if (n == 0) return 0;
  void* map = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (map == MAP_FAILED) {
    error = errno;
    ::close(fd_);
    fd_ = -1;
    return -1;
  }
  data_ = static_cast<uint8_t*>(map);
  length_ = n;
  if (advice_) ::madvise(map, n, advice_);
  position_ = std::min(position_, length_);
  return 0;
}

// ---------------------------------------------------------------------------
// File-like entry points

IOHandle* ioh_open(const char* path, const char* mode) { return IOHandle::open(path, mode); }

IOHandle* ioh_fdopen(int descriptor, const char* mode) {
  // The descriptor becomes owned and is rewound by findSize.
  return new (std::nothrow) POSIXIOHandle(descriptor, writeModeOf(mode));
}

IOHandle* ioh_gzopen(const char* path, const char* mode) {
  IOHandle* handle = IOHandle::open(path, mode);
  if (!handle) return nullptr;
  auto* gz = new (std::nothrow) GzipHandle(handle, compressionLevelFromMode(mode, -1));
  if (!gz) {
    delete handle;
    errno = ENOMEM;
    return nullptr;
  }
  // The wrapper's error code is passed out through errno.
  if (gz->errorCode()) {
    int code = gz->errorCode();
    delete gz;
    errno = code;
    return nullptr;
  }
  return gz;
}

// The handle is deleted whatever close reports.
int ioh_close(IOHandle* handle) {
  int result = handle->close();
  delete handle;
  return result;
}

IOHandle* ioh_dup(IOHandle* handle) { return handle->dup(); }

int64_t ioh_read(void* buffer, size_t size, size_t count, IOHandle* handle) {
  // Returns a byte count, not an item count.
  return handle->read(buffer, size * count);
}

int64_t ioh_write(const void* buffer, size_t size, size_t count, IOHandle* handle) {
  return handle->write(buffer, size * count);
}

int ioh_getc(IOHandle* handle) {
  uint8_t c;
  return handle->read(&c, 1) == 1 ? int(c) : -1;
}

int ioh_putc(int c, IOHandle* handle) {
  uint8_t byte = uint8_t(c);
  // Returns c as given: c=300 writes byte 44 and returns 300.
  return handle->write(&byte, 1) == 1 ? c : -1;
}

int64_t ioh_tell(IOHandle* handle) { return handle->seek(0, 1); }

int ioh_seek(IOHandle* handle, int64_t offset, int whence) {
  return handle->seek(offset, whence) < 0 ? -1 : 0;
}

int ioh_flush(IOHandle* handle) { return handle->flush(); }

// Reads at most n-1 bytes to leave room for the terminator. For example, n=5 on the line "hello\n"
// yields "hell".
char* ioh_gets(char* buffer, int n, IOHandle* handle) {
  if (n < 2) return nullptr;
  int64_t got = handle->read_until(buffer, size_t(n - 1), '\n');
  if (got < 1) return nullptr;
  buffer[got] = '\0';
  return buffer;
}
