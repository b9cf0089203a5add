/*
 * Merges record lines from many sorted VCF inputs, each a whole file or a byte range of one, into
 * one sorted, indexed output. Each range gets a FetchState that reads lines in batches into one
 * block and parses only contig, POS and span. An AggregateStream heap-merges the FetchStates of
 * one group, and an AsyncStream runs that merge on its own thread, handing filled record buffers
 * to the caller through a free and a filled queue. mergeVcfChunks heap-merges the group streams
 * through Cursors, checks that the order never goes back, writes each line unchanged and feeds its
 * reference interval to the writer's index.
 */
#include "readdata/vcf/VcfMerge.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <queue>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/error.h"
#include "readdata/io/BlockingQueue.h"
#include "readdata/io/IOHandle.h"
#include "readdata/vcf/VCFWriter.h"

// Falls back to 1 MiB on null, empty, non-positive, malformed or too large input. For example
// "64K" gives 65536; "3G" falls back because 3 exceeds 0x7FFFFFFF / 1073741824 = 1; "12x" falls
// back on the unknown suffix.
int32_t parseVcfMaxLen(const char* text) {
  const int32_t fallback = 0x100000;
  if (!text) return fallback;
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (end == text || v <= 0) return fallback;
  long long mult = 1;
  if (*end == 'K' || *end == 'k') mult = 1024;
  else if (*end == 'M' || *end == 'm') mult = 1048576;
  else if (*end == 'G' || *end == 'g') mult = 1073741824;
  else if (*end) return fallback;
  // Values beyond a signed 32-bit size cannot be honoured.
  if (v > 0x7FFFFFFFLL / mult) return fallback;
  return int32_t(v * mult);
}

int32_t vcfMaxLineLength() {
  // The environment is read once, on the first call; later changes to VCF_MAX_LEN have no effect
  // for the rest of the process.
  static const int32_t value = parseVcfMaxLen(std::getenv("VCF_MAX_LEN"));
  return value;
}

// Digits are accumulated in 64 bits and the parse gives up as soon as the value passes 0x7FFFFFFF,
// so it cannot overflow. "12345\t" gives 12345; "" (no digit), "12a" (bad terminator) and
// "2147483648" all give -1.
int32_t parseVcfPos(const char* field) {
  int64_t v = 0;
  const char* p = field;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > 0x7FFFFFFF) return -1;
  }
  if (p == field || (*p != '\t' && *p != '\n' && *p != '\r' && *p != '\0')) return -1;
  return int32_t(v);
}

// Splits the line on tabs into at most nine column starts, then derives the end from REF and INFO.
// With POS 100 and REF "ACG" the end is 99 + 3 = 102; INFO "DP=5;END=500" makes it 500 instead. A
// line too short to reach REF, or an END below POS, still yields one base.
int64_t vcfLineEnd(const char* text, size_t length, int64_t pos) {
  // Columns: CHROM POS ID REF ALT QUAL FILTER INFO.
  const char* p = text;
  const char* stop = text + length;
  // col[i] is where column i starts; col[8], when found, starts FORMAT and so marks where INFO
  // stops.
  const char* col[9] = {};
  int n = 0;
  col[n++] = p;
  while (n < 9) {
    const void* tab = std::memchr(p, '\t', size_t(stop - p));
    if (!tab) break;
    p = static_cast<const char*>(tab) + 1;
    col[n++] = p;
  }
  int64_t start = pos - 1;
  int64_t end = start + 1;
  // With ALT present, the REF length is the distance from the REF start to the ALT start, less the
  // tab between them.
  if (n >= 5) end = start + (col[4] - col[3] - 1);
  else if (n == 4) {
    // REF is the last column here, so its length runs to the newline, a carriage return or the end
    // of the text.
    const char* e = col[3];
    while (e < stop && *e != '\n' && *e != '\r' && *e != '\t') ++e;
    end = start + (e - col[3]);
  }
  if (n >= 8) {
    const char* info = col[7];
    const char* infoEnd = n >= 9 ? col[8] - 1 : stop;
    // Only field starts are tested, since the scan jumps from one ';' to the next. A key such as
    // "XEND=" is therefore never taken as END, and only the first END= counts.
    for (const char* q = info; q + 4 <= infoEnd;) {
      if (std::memcmp(q, "END=", 4) == 0) {
        end = std::strtoll(q + 4, nullptr, 10);
        break;
      }
      const void* semi = std::memchr(q, ';', size_t(infoEnd - q));
      if (!semi) break;
      q = static_cast<const char*>(semi) + 1;
    }
  }
  return std::max(end, start + 1);
}

namespace {

using ContigMap = std::unordered_map<std::string_view, int32_t>;

// One open input and the range being read.
struct VcfHandle {
  // Borrowed from the caller; used only in error messages, so the string must outlive the handle.
  const std::string* name;
  // Maps CHROM text to its index in the contig list; lines whose CHROM is missing from it are
  // dropped.
  const ContigMap* contigMap;
  std::string path;
  std::unique_ptr<IOHandle> file;
  // Byte offsets of the range; an end of 0 or less reads to the end of the file.
  int64_t begin = 0;
  int64_t end = -1;

  // The current offset comes from seek(0, 1). It is compared with end only between lines, so a
  // line that starts before end is read whole.
  bool atEnd() { return end > 0 && file->seek(0, 1) >= end; }
};

// Batch reader of one input: lines are copied into one block and described
// by records; the batch is refilled when used up.
class FetchState {
 public:
  // The block and line buffers are allocated on the first fetch and freed again by release.
  explicit FetchState(VcfHandle* handle) : handle_(handle), maxLen_(vcfMaxLineLength()) {}

  // next_ is 1-based, with 0 meaning no batch. The returned record's text points into block_, so
  // it is valid only until the next fetch.
  VcfMergeRecord* current() { return next_ > 0 ? &records_[next_ - 1] : nullptr; }

  // Refills the batch; false when nothing is left.
  bool fetch() {
    // After release, handle_ is null, so a later call reports that nothing is left.
    if (!handle_) return false;
    if (block_.empty()) block_.resize(size_t(maxLen_));
    if (line_.empty()) line_.resize(size_t(maxLen_));
    used_ = 0;
    next_ = 0;
    records_.clear();
    // The line that did not fit at the end of the previous batch goes first. An empty block always
    // holds it, because no line is longer than maxLen_.
    if (!carried_.empty()) {
      parseLine(carried_.data(), carried_.size());
      carried_.clear();
    }
    IOHandle* f = handle_->file.get();
    while (true) {
      if (handle_->atEnd()) break;
      // At most size - 1 bytes are read, leaving room for the NUL stored below.
      int64_t n = f->read_until(line_.data(), line_.size() - 1, '\n');
      if (n <= 0) break;
      if (line_[size_t(n) - 1] != '\n') {
        // A line that fills the whole buffer without a newline is longer than the limit.
        if (n >= int64_t(line_.size()) - 1) {
          throw RuntimeError(ERROR_MESSAGE("%s: %s is corrupted", handle_->name->c_str(), handle_->path.c_str()));
        }
        // The last line of a file without its newline: complete it so the
        // output stays one record per line.
        line_[size_t(n++)] = '\n';
      }
      // Header lines are skipped wherever they occur in the range.
      if (line_[0] == '#') continue;
      line_[size_t(n)] = '\0';
      size_t size = size_t(n) + 1;
      // A line that does not fit in the rest of the block is kept in carried_ and ends this batch.
      if (used_ + size > block_.size()) {
        carried_.assign(line_.data(), line_.data() + size);
        break;
      }
      parseLine(line_.data(), size);
    }
    if (f->errorCode() != 0) {
      throw RuntimeError(ERROR_MESSAGE("%s: %s", handle_->name->c_str(), f->errorText()));
    }
    // Unknown-contig lines take no block space and reading goes on, so an empty batch can only
    // mean the input is used up.
    if (records_.empty()) return false;
    next_ = 1;
    return true;
  }

  // Moves to the next record; false when the input is exhausted.
  bool advance() {
    // Steps within the batch first, and refills only when the batch is used up. An exhausted input
    // is released at once so that its memory goes early.
    if (next_ > 0 && size_t(next_) < records_.size()) {
      ++next_;
      return true;
    }
    if (fetch()) return true;
    release();
    return false;
  }

  void release() {
    handle_ = nullptr;
    next_ = 0;
    records_.clear();
    // Swapping with empty vectors gives back their capacity, which clear alone would keep.
    std::vector<char>().swap(block_);
    std::vector<char>().swap(line_);
  }

 private:
  // The line is copied into the block before it is parsed, so record text stays valid for the
  // whole batch. A line of an unknown contig is copied, but used_ does not advance, so the next
  // line overwrites it.
  void parseLine(const char* line, size_t size) {
    char* text = block_.data() + used_;
    std::memcpy(text, line, size);
    const char* tab = static_cast<const char*>(std::memchr(text, '\t', size));
    if (!tab) throw RuntimeError(ERROR_MESSAGE("%s: %s is corrupted", handle_->name->c_str(), handle_->path.c_str()));
    auto it = handle_->contigMap->find(std::string_view(text, size_t(tab - text)));
    if (it == handle_->contigMap->end()) return;
    // A record needs a tab after POS and another after ID; a line with fewer columns is treated as
    // corrupt.
    const char* t2 = std::strchr(tab + 1, '\t');
    const char* t3 = t2 ? std::strchr(t2 + 1, '\t') : nullptr;
    if (!t3) throw RuntimeError(ERROR_MESSAGE("%s: %s is corrupted", handle_->name->c_str(), handle_->path.c_str()));
    VcfMergeRecord r;
    r.contig = it->second;
    r.pos = parseVcfPos(tab + 1);
    if (r.pos < 0) {
      throw RuntimeError(ERROR_MESSAGE("%s: Invalid position %.*s of a record on %.*s in file %s\n",
                                       handle_->name->c_str(), int(std::min<ptrdiff_t>(t2 - tab - 1, 40)), tab + 1,
                                       int(tab - text), text, handle_->path.c_str()));
    }
    // The length counts the newline but not the trailing NUL.
    r.length = int32_t(size - 1);
    // The span is the 0-based end less POS - 1; for example, POS 100 with end 102 gives span 3.
    r.span = int32_t(vcfLineEnd(text, size - 1, r.pos) - (int64_t(r.pos) - 1));
    r.text = text;
    records_.push_back(r);
    used_ += size;
  }

  VcfHandle* handle_;
  int32_t maxLen_;
  std::vector<char> line_;
  std::vector<char> carried_;
  std::vector<char> block_;
  // Records of the current batch, in file order; their text points into block_.
  std::vector<VcfMergeRecord> records_;
  // Bytes of block_ taken by the batch's stored lines.
  size_t used_ = 0;
  int32_t next_ = 0;
};

// A record whose text buffer it owns, with the buffer's capacity.
struct OwnedRecord {
  // rec.text is this object's own malloc'd buffer, and capacity is its size in bytes.
  VcfMergeRecord rec;
  size_t capacity = 0;

  OwnedRecord() = default;
  OwnedRecord(const OwnedRecord&) = delete;
  OwnedRecord& operator=(const OwnedRecord&) = delete;
  ~OwnedRecord() { std::free(rec.text); }
  // The buffer only grows, so a reused slot rarely reallocates. The own pointer is kept while the
  // other fields are copied, and length + 1 bytes are copied so the NUL that vcfMergeLess's strcmp
  // relies on comes along.
  void assign(const VcfMergeRecord& r) {
    size_t need = size_t(r.length) + 1;
    if (capacity < need) {
      char* t = static_cast<char*>(std::realloc(rec.text, need));
      if (!t) throw std::bad_alloc();
      rec.text = t;
      capacity = need;
    }
    char* keep = rec.text;
    rec = r;
    rec.text = keep;
    std::memcpy(rec.text, r.text, need);
  }
  // Exchanges buffers without copying any text. AsyncStream uses this to give a slot's record to
  // the consumer and take back the consumer's previous buffer.
  void swap(OwnedRecord& o) {
    std::swap(rec, o.rec);
    std::swap(capacity, o.capacity);
  }
};

// Merges the inputs of one group in merge order.
class AggregateStream {
 public:
  // Each input is primed with one fetch on the calling thread. An input without records is
  // released at once and never enters the heap.
  explicit AggregateStream(std::vector<VcfHandle*> handles) {
    for (VcfHandle* h : handles) {
      states_.push_back(std::make_unique<FetchState>(h));
      if (states_.back()->fetch()) heap_.push(states_.back().get());
      else states_.back()->release();
    }
  }
  bool next(OwnedRecord& out) {
    if (heap_.empty()) return false;
    FetchState* top = heap_.top();
    heap_.pop();
    // The copy must come before advance, which may refetch and overwrite the block that current()
    // points into.
    out.assign(*top->current());
    if (top->advance()) heap_.push(top);
    return true;
  }

 private:
  struct After {
    // priority_queue keeps its largest element on top, so reversing the arguments puts the
    // smallest record there.
    bool operator()(FetchState* a, FetchState* b) const { return vcfMergeLess(*b->current(), *a->current()); }
  };
  std::vector<std::unique_ptr<FetchState>> states_;
  std::priority_queue<FetchState*, std::vector<FetchState*>, After> heap_;
};

// One group read ahead on a thread of its own; records cross to the
// consumer in buffers that circulate between a free and a filled queue.
class AsyncStream {
 public:
  // A buffer is handed over after 5120 records or about 20971520 bytes, whichever comes first.
  static constexpr int32_t kCapacity = 5120;
  static constexpr int64_t kByteLimit = 20971520;

  struct Buffer {
    std::vector<OwnedRecord> slots{size_t(kCapacity)};
    // Slots filled by the reader.
    int32_t count = 0;
    // The next slot the consumer takes.
    int32_t read = 0;
  };

  // All three buffers start in the free queue, and the reader thread starts last, once source_ and
  // the queues are ready.
  explicit AsyncStream(std::vector<VcfHandle*> handles) : source_(std::move(handles)) {
    for (auto& b : buffers_) free_.push(&b);
    thread_ = std::thread([this] { readAhead(); });
  }
  ~AsyncStream() {
    free_.close();  // a reader still going stops at its next buffer
    // The join comes before any member is destroyed, because the thread uses source_ and the
    // buffers.
    if (thread_.joinable()) thread_.join();
  }

  // The next record into out (its old text goes back to the slot); false at
  // the end.  A reader's failure is rethrown here.
  bool next(OwnedRecord& out) {
    // The loop skips empty buffers, such as the last one when the input ended exactly at a buffer
    // boundary.
    while (!current_ || current_->read >= current_->count) {
      if (current_) free_.push(current_);
      current_ = filled_.pop();
      if (!current_) {
        // A reader's failure is rethrown only after every buffer it filled before failing has been
        // consumed.
        if (error_) std::rethrow_exception(error_);
        return false;
      }
      current_->read = 0;
    }
    // The consumer's previous text buffer goes into the slot, where a later assign reuses it.
    out.swap(current_->slots[size_t(current_->read++)]);
    return true;
  }

 private:
  void readAhead() {
    try {
      // pop returns null once free_ is closed by the destructor, which ends the thread.
      while (Buffer* buf = free_.pop()) {
        buf->count = 0;
        int64_t bytes = 0;
        bool more = true;
        while (bytes < kByteLimit && buf->count < kCapacity) {
          OwnedRecord& slot = buf->slots[size_t(buf->count)];
          if (!source_.next(slot)) {
            more = false;
            break;
          }
          ++buf->count;
          // Each record is counted as its length plus 24 bytes.
          bytes += slot.rec.length + 24;
        }
        // A partial or even empty buffer is still passed on, so that the consumer sees every
        // record before the end.
        filled_.push(buf);
        if (!more) break;
      }
    } catch (...) {
      error_ = std::current_exception();
    }
    // Closing filled_ makes the consumer's pop return null after the last buffer, both on success
    // and after a failure.
    filled_.close();
  }

  AggregateStream source_;
  // Three buffers let the reader fill up to two ahead while the consumer holds the third.
  Buffer buffers_[3];
  BlockingQueue<Buffer> free_;
  BlockingQueue<Buffer> filled_;
  Buffer* current_ = nullptr;
  std::exception_ptr error_;
  std::thread thread_;
};

// The consumer's cursor over one group stream.
struct Cursor {
  AsyncStream* stream;
  OwnedRecord record;
  bool valid = false;
  // Once valid is false the stream has ended, and record must no longer be compared.
  void advance() { valid = stream->next(record); }
};

}  // namespace

void readVcfHeaderFile(const char* path, VCFHeader& header) {
  // errno is cleared so that a failed open without an error code reports the open's own errno.
  // When both are zero, EIO is reported.
  errno = 0;
  std::unique_ptr<IOHandle> in{IOHandle::openCompressed(path, "r")};
  if (!in || in->errorCode()) {
    int code = in && in->errorCode() ? in->errorCode() : errno;
    throw RuntimeError(ERROR_MESSAGE("Failed to open file %s: %s", path, std::strerror(code ? code : EIO)));
  }
  header.read(*in);
  if (in->errorCode() != 0) throw RuntimeError(ERROR_MESSAGE("Failed to read file %s: %s", path, in->errorText()));
}

void mergeVcfChunks(const std::string& name, const std::vector<Contig>& contigs, const VcfRangeMap& ranges,
                    const char* output, const VCFHeader* header, int nthreads, thread_coop* pool) {
  ContigMap contigMap;
  // If a name appears twice, the later index wins.
  for (size_t i = 0; i < contigs.size(); ++i) contigMap[contigs[i].name] = int32_t(i);

  // Inputs: one handle per file (kept open), one reading clone per range.
  std::vector<std::unique_ptr<VcfHandle>> files;
  std::vector<std::unique_ptr<VcfHandle>> inputs;
  // The map yields paths in key order, and inputs keep that order when they are cut into groups.
  for (const auto& [path, list] : ranges) {
    auto h = std::make_unique<VcfHandle>();
    h->name = &name;
    h->contigMap = &contigMap;
    h->path = path;
    errno = 0;
    // errno is cleared for the same error reporting as in readVcfHeaderFile.
    h->file.reset(IOHandle::openCompressed(path.c_str(), "r"));
    if (!h->file || h->file->errorCode()) {
      int code = h->file && h->file->errorCode() ? h->file->errorCode() : errno;
      throw RuntimeError(ERROR_MESSAGE("%s: Cannot open file %s, %s", name.c_str(), path.c_str(),
                                       std::strerror(code ? code : EIO)));
    }
    for (const auto& [begin, end] : list) {
      auto c = std::make_unique<VcfHandle>();
      c->name = &name;
      c->contigMap = &contigMap;
      c->path = path;
      // Each range reads through its own duplicate handle, so ranges keep separate positions. The
      // parent handle stays open in files until the merge ends.
      c->file.reset(h->file->dup());
      if (!c->file) {
        throw RuntimeError(ERROR_MESSAGE("%s: Cannot open file %s, %s", name.c_str(), path.c_str(), "dup failed"));
      }
      c->begin = begin;
      c->end = end;
      // Whence 0 positions the handle at the absolute offset begin.
      if (c->file->seek(begin, 0) < 0) {
        throw RuntimeError(ERROR_MESSAGE("%s: %s", name.c_str(), c->file->errorText()));
      }
      inputs.push_back(std::move(c));
    }
    files.push_back(std::move(h));
  }

  VCFWriter writer(name.c_str());
  writer.open(output);
  if (pool) writer.setAsync(pool);
  writer.index->setContigs(contigs);
  // Without a header, the first path in key order supplies it; with no ranges, no header is
  // written.
  if (header) {
    writer.writeHeader(*header);
  } else if (!ranges.empty()) {
    VCFHeader h;
    readVcfHeaderFile(ranges.begin()->first.c_str(), h);
    writer.writeHeader(h);
  }

  // Groups of inputs, each read ahead by one thread.
  size_t groups = size_t(std::max(1, nthreads / 2));
  size_t count = inputs.size();
  std::vector<std::unique_ptr<AsyncStream>> streams;
  std::vector<std::unique_ptr<Cursor>> cursors;
  if (count > 0) {
    // Each group takes at most ceil(count / groups) inputs. For example, 4 inputs with nthreads 6
    // give 3 groups of size 2, but the loop stops at g = 2 because 4 is not below 4, leaving two
    // streams.
    size_t size = (count - 1) / groups + 1;
    for (size_t g = 0; g < groups && g * size < count; ++g) {
      std::vector<VcfHandle*> members;
      for (size_t i = g * size; i < std::min(count, g * size + size); ++i) members.push_back(inputs[i].get());
      streams.push_back(std::make_unique<AsyncStream>(members));
    }
  }
  // Reversed comparison so that the smallest current record sits on top.
  auto after = [](Cursor* a, Cursor* b) { return vcfMergeLess(b->record.rec, a->record.rec); };
  std::priority_queue<Cursor*, std::vector<Cursor*>, decltype(after)> heap(after);
  for (auto& s : streams) {
    cursors.push_back(std::make_unique<Cursor>());
    cursors.back()->stream = s.get();
    cursors.back()->advance();
    if (cursors.back()->valid) heap.push(cursors.back().get());
  }

  static const bool skipWrite = std::getenv("VcfMergeSkipWrite") != nullptr;
  int32_t currentContig = -1;
  int32_t lastPos = 0;
  auto endContig = [&]() {
    VCFWriter::Result r;
    writer.endContig(r);
    writer.index->addContigIndex(r.ci);
    r.ci = nullptr;
  };
  while (!heap.empty()) {
    Cursor* top = heap.top();
    const VcfMergeRecord& r = top->record.rec;
    // Each input must be sorted; a merged stream that goes back would make
    // the index register a contig twice or go backwards within one.
    if (r.contig < currentContig || (r.contig == currentContig && r.pos < lastPos)) {
      throw RuntimeError(ERROR_MESSAGE("%s: Input of %s is not sorted at %s:%d\n", name.c_str(), output,
                                       contigs[size_t(r.contig)].name, int(r.pos)));
    }
    // Within one contig, lastPos only ever grows. On a change to a higher contig, the position
    // check no longer compares against it.
    lastPos = r.pos;
    // Each contig is begun once and the previous one ended first, so the index receives one entry
    // per contig.
    if (r.contig != currentContig) {
      if (currentContig >= 0) endContig();
      writer.beginContig(contigs[size_t(r.contig)].name);
      currentContig = r.contig;
    }
    // skipWrite is read once per process. When it is set, lines are neither written nor indexed,
    // but contigs still begin and end.
    if (!skipWrite) {
      if (writer.out->write(r.text, size_t(r.length)) != r.length) {
        throw RuntimeError(ERROR_MESSAGE("%s: Failed to write to file %s: %s\n", name.c_str(), output,
                                         writer.out->errorCode() ? writer.out->errorText() : std::strerror(EIO)));
      }
      // POS 0 lies before the first base; the index places it on that base.
      uint32_t start = uint32_t(std::max(0, r.pos - 1));
      // The indexed interval is [POS - 1, POS - 1 + span), at least one base. For example, POS 100
      // with span 3 gives [99, 102).
      writer.queue.add(start, uint32_t(std::max<int64_t>(start + 1, int64_t(r.pos) - 1 + r.span)));
    }
    // The cursor is popped before it advances, because advancing replaces the record the heap
    // orders it by.
    heap.pop();
    top->advance();
    if (top->valid) heap.push(top);
  }
  if (currentContig >= 0) endContig();
  // Destroying the streams joins their reader threads before the output is closed.
  cursors.clear();
  streams.clear();
  writer.close();
}

void mergeVcfFiles(const std::string& name, const std::vector<Contig>& contigs, const std::vector<std::string>& files,
                   const char* output, const VCFHeader* header, int nthreads, thread_coop* pool) {
  VcfRangeMap ranges;
  // {0, -1} is a whole-file range; a path listed twice gets two ranges under one key and is read
  // twice.
  for (const std::string& f : files) ranges[f].push_back({0, -1});
  mergeVcfChunks(name, contigs, ranges, output, header, nthreads, pool);
}
