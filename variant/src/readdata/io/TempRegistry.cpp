#include "readdata/io/TempRegistry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/error.h"

namespace {

// A name longer than this is refused by the system before it can be listed.
constexpr size_t kMaxPath = 4096;
// Slots hold names of at least this many bytes, so most can be reused.
constexpr size_t kMinCapacity = 256;

// A kOutput is a finished output of this run: it stays listed until the run
// ends well, so that a run failing later (another algorithm, a signal)
// removes it too.
enum : uint64_t { kFree = 0, kClaimed = 1, kFile = 2, kDirectory = 3, kOutput = 4 };
constexpr uint64_t kStateBits = 7;
constexpr uint64_t kGeneration = 8;

// One listed name.  `word` holds a generation above three state bits; the
// generation grows whenever the slot is claimed for a new name, so a reader
// that sees the same word before and after copying the name has copied it
// whole (the name is only written while the slot is kClaimed).
struct Slot {
  explicit Slot(size_t capacity) : capacity(capacity), path(new char[capacity]) {}
  std::atomic<uint64_t> word{0};
  const size_t capacity;
  char* const path;
  Slot* next = nullptr;  // set before the slot is published, never changed
};

std::atomic<Slot*> g_slots{nullptr};  // slots are reused, never freed
std::atomic<bool> g_ending{false};
// Threads between making (or renaming) a temporary and listing (or
// unlisting) it; the clean-up waits for them so nothing slips past it.
std::atomic<int32_t> g_busy{0};
thread_local bool t_busy = false;

uint64_t stateOf(uint64_t word) { return word & kStateBits; }

// A free slot for a name of `size` bytes with its end.
Slot* claimSlot(size_t size) {
  for (Slot* s = g_slots.load(std::memory_order_acquire); s; s = s->next) {
    uint64_t w = s->word.load(std::memory_order_relaxed);
    if (stateOf(w) == kFree && s->capacity >= size &&
        s->word.compare_exchange_strong(w, ((w & ~kStateBits) + kGeneration) | kClaimed, std::memory_order_acquire))
      return s;
  }
  Slot* s = new Slot(size > kMinCapacity ? size : kMinCapacity);
  s->word.store(kGeneration | kClaimed, std::memory_order_relaxed);
  Slot* head = g_slots.load(std::memory_order_relaxed);
  do {
    s->next = head;
  } while (!g_slots.compare_exchange_weak(head, s, std::memory_order_release, std::memory_order_relaxed));
  return s;
}

void list(const char* path, uint64_t kind) {
  size_t n = std::strlen(path);
  if (n >= kMaxPath) return;
  Slot* s = claimSlot(n + 1);
  std::memcpy(s->path, path, n + 1);
  s->word.store((s->word.load(std::memory_order_relaxed) & ~kStateBits) | kind, std::memory_order_seq_cst);
}

// Copies the name of a slot in state `kind` into out (kMaxPath bytes) and
// its word into *word; false when the slot holds no such name or changed
// while being read.
bool readSlot(const Slot* s, uint64_t kind, char* out, uint64_t* word) {
  uint64_t w = *word = s->word.load(std::memory_order_acquire);
  if (stateOf(w) != kind) return false;
  size_t i = 0;
  for (; i + 1 < s->capacity && s->path[i]; ++i) out[i] = s->path[i];
  out[i] = '\0';
  std::atomic_thread_fence(std::memory_order_acquire);
  return s->word.load(std::memory_order_relaxed) == w;
}

// Whether the name was listed as `kind`.
bool unlist(const std::string& path, uint64_t kind) {
  char name[kMaxPath];
  for (Slot* s = g_slots.load(std::memory_order_acquire); s; s = s->next) {
    uint64_t w;
    if (!readSlot(s, kind, name, &w) || path != name) continue;
    if (s->word.compare_exchange_strong(w, (w & ~kStateBits) | kFree, std::memory_order_acq_rel)) return true;
  }
  return false;
}

// Never returns: the thread that started the clean-up ends the process.
[[noreturn]] void waitForEnd() {
  for (;;) ::pause();
}

// Brackets the making or renaming of a temporary.  The terminating signals
// are blocked meanwhile: a clean-up handler running on this very thread,
// between the making and the listing, would miss the file.  Another thread
// takes the signal, or it waits until the scope ends.
class BusyScope {
 public:
  BusyScope() {
    sigset_t block;
    sigemptyset(&block);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, sig);
    masked_ = ::pthread_sigmask(SIG_BLOCK, &block, &saved_) == 0;
    g_busy.fetch_add(1, std::memory_order_seq_cst);
    t_busy = true;
    if (g_ending.load(std::memory_order_seq_cst)) {
      leave();
      waitForEnd();
    }
  }
  ~BusyScope() { leave(); }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  void leave() {
    if (!t_busy) return;
    t_busy = false;
    g_busy.fetch_sub(1, std::memory_order_seq_cst);
    if (masked_) ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    masked_ = false;
  }

  sigset_t saved_;
  bool masked_ = false;
};

void onTerminatingSignal(int sig) {
  int saved = errno;
  removeRunTemporaries();
  errno = saved;
  // The handler was reset to the default on entry; the signal stays blocked
  // until this handler returns, and then ends the process.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

int createTempFile(char* pattern, int suffixLength) {
  BusyScope busy;
  int fd = ::mkstemps(pattern, suffixLength);
  if (fd >= 0) list(pattern, kFile);
  return fd;
}

int createTempDirectory(const std::string& path, unsigned mode) {
  BusyScope busy;
  int rc = ::mkdir(path.c_str(), mode_t(mode));
  if (rc == 0) list(path.c_str(), kDirectory);
  return rc;
}

int commitTempFile(const std::string& temp, const std::string& path) {
  BusyScope busy;
  if (std::rename(temp.c_str(), path.c_str()) != 0) return -1;
  unlist(temp, kFile);
  unlist(path, kOutput);  // an output made twice is listed once
  list(path.c_str(), kOutput);
  return 0;
}

void listTempFile(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 ? !S_ISREG(st.st_mode) : errno != ENOENT) return;
  BusyScope busy;
  list(path.c_str(), kFile);
}

void keepTempFile(const std::string& path) {
  // Only what listTempFile listed: never a device or a link written in place.
  BusyScope busy;
  if (unlist(path, kFile)) {
    unlist(path, kOutput);
    list(path.c_str(), kOutput);
  }
}

int removeTempFile(const std::string& path) {
  // Unlisted after the unlink: a signal in between finds the name gone,
  // which is harmless, while the other order could leave the file behind.
  int rc = ::unlink(path.c_str());
  int saved = errno;
  unlist(path, kFile);
  unlist(path, kOutput);
  errno = saved;
  return rc;
}

FILE* openForWriting(const std::string& path, const char* mode, bool listIt) {
  struct stat st;
  if (listIt && (::lstat(path.c_str(), &st) == 0 ? !S_ISREG(st.st_mode) : errno != ENOENT)) listIt = false;
  BusyScope busy;
  FILE* f = std::fopen(path.c_str(), mode);
  if (f && listIt) list(path.c_str(), kFile);
  return f;
}

void closeWrittenFile(FILE*& file, const std::string& owner, const std::string& path) {
  if (!file) return;
  FILE* f = file;
  file = nullptr;
  errno = 0;
  const bool flushed = std::fflush(f) == 0 && !std::ferror(f);
  const int flushErrno = errno;
  if (std::fclose(f) != 0 && flushed)
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to close file %s: %s\n", owner.c_str(), path.c_str(),
                                     std::strerror(errno)));
  if (!flushed)
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to write file %s: %s\n", owner.c_str(), path.c_str(),
                                     flushErrno ? std::strerror(flushErrno) : "write error"));
}

int openDescriptorForWriting(const char* path, int flags, unsigned mode) {
  BusyScope busy;
  return ::open(path, flags, mode_t(mode));
}

int removeTempDirectory(const std::string& path) {
  int rc = ::rmdir(path.c_str());
  int saved = errno;
  unlist(path, kDirectory);
  errno = saved;
  return rc;
}

void removeRunTemporaries() {
  g_ending.store(true, std::memory_order_seq_cst);
  // A thread that made a file but has not listed it yet finishes in a few
  // system calls.  This thread may be one of them (a signal handler that
  // interrupted it), and a crashed thread never finishes: the wait is
  // bounded.
  const int32_t mine = t_busy ? 1 : 0;
  const timespec step{0, 1000000};
  for (int i = 0; i < 2000 && g_busy.load(std::memory_order_seq_cst) > mine; ++i) ::nanosleep(&step, nullptr);
  char name[kMaxPath];
  for (uint64_t kind : {kFile, kOutput, kDirectory}) {
    for (Slot* s = g_slots.load(std::memory_order_acquire); s; s = s->next) {
      uint64_t w;
      if (!readSlot(s, kind, name, &w)) continue;
      if (kind == kDirectory) ::rmdir(name);
      else ::unlink(name);
    }
  }
}

void keepRunOutputs() {
  for (Slot* s = g_slots.load(std::memory_order_acquire); s; s = s->next) {
    uint64_t w = s->word.load(std::memory_order_acquire);
    if (stateOf(w) == kOutput) s->word.compare_exchange_strong(w, (w & ~kStateBits) | kFree, std::memory_order_acq_rel);
  }
}

bool runIsEnding() { return g_ending.load(std::memory_order_seq_cst); }

void installTempCleanupSignals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onTerminatingSignal;
  // One clean-up at a time: a second signal waits for the first to end the
  // process.
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, sig);
  action.sa_flags = SA_RESETHAND;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old;
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(sig, &action, nullptr);
  }
}
