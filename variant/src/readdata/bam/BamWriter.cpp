#include "readdata/bam/BamWriter.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/coop.h"
#include "base/error.h"
#include "readdata/bam/BAMImpl.h"
#include "readdata/cram/CramWriter.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/Staging.h"
#include "readdata/io/TempRegistry.h"

namespace {

constexpr int64_t kEofSize = 28;

// Removes a file this writer created, but never a device, a pipe or
// standard output that happened to be the output.
void removeIfRegular(const std::string& path) {
  if (path.empty() || path == "-") return;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) removeTempFile(path);
}

// Readers look for a BAM's index at name.bai, then at the name with ".bam"
// replaced by ".bai".  An index left there by an earlier file of the same
// name would answer region reads of the new file with wrong offsets, so it
// goes unless it is the one being written now.
void removeStaleIndexes(const std::string& output, const std::string& writtenIndex) {
  if (output.empty() || output == "-") return;
  struct stat st;
  if (::stat(output.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::vector<std::string> names = {output + ".bai"};
  if (output.size() > 4 && output.compare(output.size() - 4, 4, ".bam") == 0)
    names.push_back(output.substr(0, output.size() - 4) + ".bai");
  for (const std::string& name : names)
    if (name != writtenIndex) removeIfRegular(name);
}

const char* systemError(int code) { return std::strerror(code ? code : EIO); }

int32_t levelOption(const WriterOptions& options) {
  auto it = options.find("bam_compression");
  return it == options.end() ? -1 : int32_t(std::strtol(it->second.c_str(), nullptr, 10));
}

bool isBamFormat(const std::string& format) { return strcasecmp(format.c_str(), "bam") == 0; }

// A write-only stream into a byte vector the caller keeps: the parallel
// writer compresses its header through the ordinary BAM path without a
// temporary file beside the output.
class ByteSink : public IOHandle {
 public:
  explicit ByteSink(std::vector<uint8_t>* out) : IOHandle(true), out_(out) {}
  IOHandle* dup() override { return nullptr; }
  IOHandle* openSibling(const char*, const char*) override { return nullptr; }
  int close() override { return 0; }
  int64_t read(void*, size_t) override { return refuse(EBADF); }
  int64_t write(const void* buffer, size_t n) override {
    const auto* p = static_cast<const uint8_t*>(buffer);
    out_->insert(out_->end(), p, p + n);
    return int64_t(n);
  }
  int64_t seek(int64_t offset, int whence) override {
    if (offset == 0 && whence == 1) return int64_t(out_->size());
    return refuse(ESPIPE);
  }
  int64_t read_until(void*, size_t, int) override { return refuse(EBADF); }
  int flush() override { return 0; }
  int64_t size() override { return int64_t(out_->size()); }

 private:
  int64_t refuse(int code) {
    error = code;
    return -1;
  }
  std::vector<uint8_t>* out_;
};

// openBam over an optional ready stream (which it takes over).
void openBamOn(IOHandle* ready, const char* path, BamHeader* header, bool writeHeader, int32_t level,
               BAMImpl** streamOut, const char* indexPath, BamIndex** indexOut,
               BamIndexHelper** builderOut, bool buildIndex) {
  *streamOut = nullptr;
  if (indexOut) *indexOut = nullptr;
  if (builderOut) *builderOut = nullptr;
  IOHandle* s = ready;
  if (!s && std::strcmp(path, "-") == 0) {
    int fd = ::dup(1);
    if (fd < 0) throw RuntimeError(ERROR_MESSAGE("Failed to open %s: %s\n", path, systemError(errno)));
    s = new POSIXIOHandle(fd, true);
  }
  auto stream = std::make_unique<BAMImpl>(s, path);
  std::string mode = "w";
  if (level >= 0) mode += std::to_string(level);
  stream->open(mode.c_str());
  const bool created = !ready;
  try {
    if (header && writeHeader) {
      // Refused before anything is written: an index that cannot describe
      // the contigs would make the file unusable for region reads.
      if (buildIndex && !BamIndex::checkContigLengths(header))
        throw RuntimeError(ERROR_MESSAGE("Failed to create bam index, contig length out of range\n"));
      stream->setHeader(header);
      int32_t r = stream->writeHeader();
      stream->setHeader(nullptr);
      if (r < 0)
        throw RuntimeError(ERROR_MESSAGE("Failed to write to %s: %s\n", path, stream->errorText()));
      if (buildIndex && indexOut && builderOut) {
        int64_t start = stream->tell();
        if (start < 0)
          throw RuntimeError(ERROR_MESSAGE("Failed to write to %s: %s\n", path, stream->errorText()));
        auto* index = new BamIndex(indexPath, header->n_targets);
        auto* builder = new BamIndexHelper(index, uint64_t(start));
        builder->noCoorOut = &index->n_no_coor;
        *indexOut = index;
        *builderOut = builder;
      }
    }
  } catch (...) {
    stream.reset();
    if (created) removeIfRegular(path);
    throw;
  }
  *streamOut = stream.release();
}

void addEntry(BamIndexHelper* builder, const BamIndexEntry& e, int64_t shift) {
  if (builder->add(e.tid, e.pos, e.end, e.flagWord, e.voffset + uint64_t(shift), nullptr) == -2)
    throw RuntimeError(ERROR_MESSAGE("Failed to add read to bam index\n"));
}

}  // namespace

// ---------------------------------------------------------------------------
// Index data of pieces

void BamIndexData::clear() {
  entries.clear();
  for (BamIndexHelper* b : builders) delete b;
  builders.clear();
}

BamIndexData* BamIndexData::release() {
  auto* moved = new BamIndexData();
  moved->entries.swap(entries);
  moved->builders.swap(builders);
  return moved;
}

void openBam(const char* path, BamHeader* header, bool writeHeader, int32_t level, BAMImpl** stream,
             const char* indexPath, BamIndex** index, BamIndexHelper** builder, bool buildIndex) {
  openBamOn(nullptr, path, header, writeHeader, level, stream, indexPath, index, builder, buildIndex);
}

void addIndexData(BamIndexHelper* builder, BamIndexData* data, int64_t shift) {
  if (!builder || !data) return;
  for (BamIndexHelper* piece : data->builders) builder->merge(piece, piece->baseTid, shift, true);
  for (const BamIndexEntry& e : data->entries) addEntry(builder, e, shift);
}

// ---------------------------------------------------------------------------
// ReadWriter

ReadWriter::ReadWriter(const std::string& path, const WriterOptions& options)
    : path(path), compressionLevel(levelOption(options)), options(options) {}

ReadWriter::~ReadWriter() { delete data; }

ReadWriter* ReadWriter::create(const std::string& path, FAHandle* reference,
                               const WriterOptions& options, const std::string& format) {
  if (!isBamFormat(format)) return new CramWriter(path, reference, options);
  return new BamWriter(path, options);
}

void ReadWriter::open(const char*, BamHeader*, bool, bool buildIndex) {
  this->buildIndex = buildIndex;
}

WriterDataImpl* ReadWriter::takeData() {
  WriterDataImpl* d = data;
  data = nullptr;
  return d;
}

// ---------------------------------------------------------------------------
// BamWriter

BamWriter::BamWriter(const std::string& path, const WriterOptions& options)
    : ReadWriter(path, options) {}

BamWriter::~BamWriter() {
  // A writer destroyed while open never finished its output.
  if (stream) discard();
  delete indexBuilder;
  delete index;
}

int32_t BamWriter::fail(int32_t code, const char* text) {
  errCode = code;
  errText = text ? text : "";
  return -1;
}

void BamWriter::discard() {
  delete stream;  // closing a failed stream fails again; nothing more to report
  stream = nullptr;
  delete indexBuilder;  // before the index: it writes its count there
  indexBuilder = nullptr;
  delete index;
  index = nullptr;
  pendingBIData.clear();
  asyncBIData.clear();
  asyncPool = nullptr;
  if (!live_) return;
  live_ = false;
  removeIfRegular(stagedPath_.empty() ? outputPath : stagedPath_);
  if (writeHeader && buildIndex) removeIfRegular(stagedIndex_.empty() ? indexPath_ : stagedIndex_);
  stagedPath_.clear();
  stagedIndex_.clear();
}

void BamWriter::open(const char* file, BamHeader* hdr, bool withHeader, bool withIndex) {
  if (stream) discard();  // the previous output was never finished
  delete indexBuilder;
  indexBuilder = nullptr;
  delete index;
  index = nullptr;
  ReadWriter::open(file, hdr, withHeader, withIndex);
  header = hdr;
  writeHeader = withHeader;
  outputPath = file ? file : path;
  indexPath_ = outputPath + ".bai";
  auto named = options.find("output_index_file");
  if (buildIndex && writeHeader && named != options.end()) indexPath_ = named->second;
  pendingBIData.clear();
  asyncBIData.clear();
  asyncPool = nullptr;
  delete data;
  data = nullptr;
  errCode = 0;
  errText.clear();
  stagedPath_.clear();
  stagedIndex_.clear();
  if (!writeHeader) {
    // A shard piece is a temporary file already, never read through an
    // index of its own.
    openBam(outputPath.c_str(), header, false, compressionLevel, &stream, indexPath_.c_str(), &index,
            &indexBuilder, buildIndex);
    live_ = true;
    return;
  }
  try {
    if (stagesOutput(outputPath) && (stagedPath_ = makeStagingFile(outputPath)).empty())
      throw RuntimeError(ERROR_MESSAGE("Failed to open %s: %s\n", outputPath.c_str(), systemError(errno)));
    if (buildIndex && stagesOutput(indexPath_) && (stagedIndex_ = makeStagingFile(indexPath_)).empty())
      throw RuntimeError(ERROR_MESSAGE("Failed to write to index file %s, %s", indexPath_.c_str(),
                                       systemError(errno)));
    IOHandle* ready = nullptr;
    if (!stagedPath_.empty()) {
      ready = IOHandle::open(stagedPath_.c_str(), "w");
      if (!ready)
        throw RuntimeError(ERROR_MESSAGE("Failed to open %s: %s\n", outputPath.c_str(), systemError(errno)));
    }
    // Messages name the output, not its staging file.
    const std::string& indexName = stagedIndex_.empty() ? indexPath_ : stagedIndex_;
    openBamOn(ready, outputPath.c_str(), header, true, compressionLevel, &stream, indexName.c_str(), &index,
              &indexBuilder, buildIndex);
  } catch (...) {
    removeIfRegular(stagedPath_);
    removeIfRegular(stagedIndex_);
    stagedPath_.clear();
    stagedIndex_.clear();
    throw;
  }
  live_ = true;
  if (!stagedPath_.empty()) {
    // From here on the earlier file of this name is replaced: a run that
    // dies before the rename must not leave it to pass for this run's.
    removeStaleIndexes(outputPath, std::string());
    removeIfRegular(outputPath);
  } else {
    removeStaleIndexes(outputPath, index ? indexPath_ : std::string());
  }
}

void BamWriter::setAsync(thread_coop* pool) {
  if (!stream) return;
  stream->startAsync(pool, &BamWriter::convertOffsets, this, &BamWriter::asyncMemory);
  asyncPool = pool;
}

int64_t BamWriter::asyncMemory(void* user, int64_t flag) {
  if (flag) return 0;
  auto* w = static_cast<BamWriter*>(user);
  auto it = w->options.find("async_pool_mem");
  return it == w->options.end() ? 0 : std::strtoll(it->second.c_str(), nullptr, 10);
}

// Called by the compressed stream on this thread whenever a block has
// reached the file: entries up to `provisional` now have real offsets.  The
// entries are only moved here; handing them to a builder may throw, which
// must not happen inside the stream's own write.
void BamWriter::convertOffsets(void* user, int64_t provisional, int64_t real) {
  auto* w = static_cast<BamWriter*>(user);
  if (!w->buildIndex) return;
  while (!w->asyncBIData.empty() && int64_t(w->asyncBIData.front().voffset) <= provisional) {
    BamIndexEntry e = w->asyncBIData.front();
    w->asyncBIData.pop_front();
    e.voffset = uint64_t(int64_t(e.voffset) + real - provisional);
    w->pendingBIData.entries.push_back(e);
  }
}

int32_t BamWriter::write(BamRecord* record) {
  if (!stream) return fail(EBADF, "output is not open");
  // A record that fits one block must not straddle two, so the offset taken
  // below is where the record really starts.
  if (stream->bgzf->ensureRoom(size_t(record->data_len) + 36) < 0) {
    fail(stream->bgzf->errorCode(), stream->bgzf->errorText());
    discard();
    return -1;
  }
  if (buildIndex) {
    BamIndexEntry e;
    e.tid = record->tid;
    e.pos = record->pos;
    // The cached end of a record edited on its way here may be stale; the
    // index must agree with the bin written, which comes from the CIGAR.
    e.end = record->tid < 0 || record->pos < 0 ? 0 : BamRecord::alignmentEnd(record);
    e.flagWord = record->flag;
    if (asyncPool) {
      e.voffset = uint64_t(stream->bgzf->virtualOffset());
      asyncBIData.push_back(e);
    } else {
      e.voffset = uint64_t(stream->tell());
      pendingBIData.entries.push_back(e);
    }
  }
  if (stream->write(record) < 0) {
    fail(stream->errorCode(), stream->errorText());
    discard();
    return -1;
  }
  if (pendingBIData.entries.size() >= kIndexBatch) {
    try {
      flushIndexData(0);
    } catch (...) {
      discard();
      throw;
    }
  }
  return 0;
}

void BamWriter::flushIndexData(int64_t end) {
  if (!buildIndex) return;
  for (const BamIndexEntry& e : pendingBIData.entries) {
    BamIndexHelper* builder = indexBuilder;
    if (!builder) {
      auto& pieces = pendingBIData.builders;
      BamIndexHelper* current = pieces.empty() ? nullptr : pieces.back();
      const int32_t tid = e.tid < 0 ? -1 : e.tid;
      if (!current || current->baseTid != tid) {
        // The previous contig's last chunk ends where this record starts.
        if (current) current->finish(e.voffset, true);
        current = new BamIndexHelper(1, e.voffset, tid);
        current->linearBase = tid < 0 ? 0 : e.pos & ~0x3FFF;
        pieces.push_back(current);
      }
      builder = current;
    }
    addEntry(builder, e, 0);
  }
  pendingBIData.entries.clear();
  if (end > 0 && !indexBuilder && !pendingBIData.builders.empty())
    pendingBIData.builders.back()->finish(uint64_t(end), true);
}

int32_t BamWriter::finish() {
  if (!stream) return fail(EBADF, "output is not open");
  int64_t end = -1;
  if (stream->flush() == 0) end = stream->tell();
  if (end < 0 || stream->close() < 0) {
    BGZFHandle* z = stream->bgzf;
    if (z && z->errorCode()) fail(z->errorCode(), z->errorText());
    else fail(stream->errorCode() ? stream->errorCode() : EIO, stream->errorText());
    discard();
    return -1;
  }
  delete stream;
  stream = nullptr;
  try {
    // Every block has reached the file, so no offset is provisional now.
    asyncBIData.clear();
    flushIndexData(end);
    if (buildIndex && writeHeader) {
      if (indexBuilder) {
        addIndexData(indexBuilder, &pendingBIData, 0);
        pendingBIData.clear();
        indexBuilder->finish(uint64_t((end + (kEofSize << 16)) & ~int64_t(0xFFFF)), false);
        delete indexBuilder;
        indexBuilder = nullptr;
      }
      if (index) {
        index->finish();
        delete index;
        index = nullptr;
      }
    } else if (buildIndex) {
      delete data;
      data = pendingBIData.release();
    }
  } catch (...) {
    discard();
    throw;
  }
  // The file first, then its index: an index beside an older file of the
  // same name would answer with wrong offsets.
  if (!stagedPath_.empty() && commitStagingFile(stagedPath_, outputPath) < 0) {
    int code = errno;
    fail(code, systemError(code));
    discard();
    return -1;
  }
  stagedPath_.clear();
  removeStaleIndexes(outputPath, buildIndex && stagedIndex_.empty() ? indexPath_ : std::string());
  if (!stagedIndex_.empty() && commitStagingFile(stagedIndex_, indexPath_) < 0) {
    int code = errno;
    fail(code, systemError(code));
    removeIfRegular(outputPath);
    discard();
    return -1;
  }
  stagedIndex_.clear();
  live_ = false;
  return 0;
}

// ---------------------------------------------------------------------------
// ParallelReadWriter

ParallelReadWriter::ParallelReadWriter(const std::string& path, const WriterOptions& options)
    : path(path), compressionLevel(levelOption(options)), options(options) {}

ParallelReadWriter* ParallelReadWriter::create(const std::string& path, FAHandle* reference,
                                               const WriterOptions& options,
                                               const std::string& format) {
  if (!isBamFormat(format)) return new ParallelCramWriter(path, reference, options);
  return new ParallelBamWriter(path, options);
}

// ---------------------------------------------------------------------------
// AsyncWriteHelper

AsyncWriteHelper::AsyncWriteHelper(FILE* out, const std::string& path)
    : out(out), path(path), buffers_(size_t(kBufferCount)) {
  for (Buffer& b : buffers_) {
    b.bytes = new uint8_t[size_t(kBufferSize)];
    freeBuffers.push(&b);
  }
  pool = new thread_coop();
  pool->spawn([this](int32_t) { run(); });
}

AsyncWriteHelper::~AsyncWriteHelper() {
  stop();
  for (Buffer& b : buffers_) delete[] b.bytes;
}

void AsyncWriteHelper::run() {
  // After a failed write nothing more is written: later bytes would land
  // after a hole.  Each later buffer carries the same error.
  int failedWith = 0;
  while (Buffer* b = fullBuffers.pop()) {
    if (failedWith) {
      b->written = 0;
      b->error = failedWith;
    } else {
      errno = 0;
      size_t n = b->length > 0 ? std::fwrite(b->bytes, 1, size_t(b->length), out) : 0;
      b->written = int32_t(n);
      if (n != size_t(b->length)) failedWith = b->error = errno ? errno : EIO;
    }
    freeBuffers.push(b);
  }
}

void AsyncWriteHelper::stop() {
  if (!pool) return;
  fullBuffers.close();
  pool->join();
  delete pool;
  pool = nullptr;
}

AsyncWriteHelper::Buffer* AsyncWriteHelper::getBuffer() {
  Buffer* b = freeBuffers.pop();
  if (!b) throw RuntimeError(ERROR_MESSAGE("Failed to write to file %s, %s\n", path.c_str(), "writer is closed"));
  if (b->written != b->length) {
    int code = b->error;
    freeBuffers.push(b);  // finish() reports it again
    throw RuntimeError(ERROR_MESSAGE("Failed to write to file %s, %s\n", path.c_str(), systemError(code)));
  }
  b->length = b->written = b->error = 0;
  return b;
}

void AsyncWriteHelper::finish() {
  stop();
  freeBuffers.close();
  int code = 0;
  bool failed = false;
  while (Buffer* b = freeBuffers.pop()) {
    if (b->written != b->length && !failed) {
      failed = true;
      code = b->error;
    }
  }
  if (failed)
    throw RuntimeError(ERROR_MESSAGE("Failed to write to file %s, %s\n", path.c_str(), systemError(code)));
}

// ---------------------------------------------------------------------------
// ParallelBamWriter

ParallelBamWriter::ParallelBamWriter(const std::string& path, const WriterOptions& options)
    : ParallelReadWriter(path, options) {}

ParallelBamWriter::~ParallelBamWriter() {
  if (out || writer) abandon();
  delete indexBuilder;
  delete index;
}

void ParallelBamWriter::abandon() {
  abandoned_ = true;
  delete writer;  // stops the thread; its errors no longer matter
  writer = nullptr;
  delete indexBuilder;
  indexBuilder = nullptr;
  delete index;
  index = nullptr;
  if (out) {
    if (out == stdout) std::fflush(out);
    else std::fclose(out);
    out = nullptr;
    if (stagedPath_.empty()) removeIfRegular(path);
  }
  removeIfRegular(stagedPath_);
  removeIfRegular(stagedIndex_.empty() ? indexPath_ : stagedIndex_);
  stagedPath_.clear();
  stagedIndex_.clear();
}

void ParallelBamWriter::open(BamHeader* header) {
  auto named = options.find("output_index_file");
  indexPath_ = named != options.end() ? named->second : path + ".bai";

  // The header goes through the same path as any complete file, into
  // memory; its blocks are then copied as they are.
  std::vector<uint8_t> bytes;
  BAMImpl* headerStream = nullptr;
  stagedPath_.clear();
  stagedIndex_.clear();
  if (path != "-" && stagesOutput(path) && (stagedPath_ = makeStagingFile(path)).empty())
    throw InvalidArgument(ERROR_MESSAGE("Failed to open file %s, %s\n", path.c_str(), systemError(errno)));
  if (stagesOutput(indexPath_) && (stagedIndex_ = makeStagingFile(indexPath_)).empty()) {
    int code = errno;
    removeIfRegular(stagedPath_);
    stagedPath_.clear();
    throw RuntimeError(ERROR_MESSAGE("Failed to write to index file %s, %s", indexPath_.c_str(), systemError(code)));
  }
  try {
    openBamOn(new ByteSink(&bytes), path.c_str(), header, true, compressionLevel, &headerStream,
              (stagedIndex_.empty() ? indexPath_ : stagedIndex_).c_str(), &index, &indexBuilder, true);
  } catch (...) {
    removeIfRegular(stagedPath_);
    removeIfRegular(stagedIndex_);
    stagedPath_.clear();
    stagedIndex_.clear();
    throw;
  }
  int32_t closed = headerStream->close();
  std::string why = headerStream->errorText();
  delete headerStream;
  if (closed < 0 || bytes.size() < size_t(kEofSize)) {
    delete indexBuilder;
    indexBuilder = nullptr;
    delete index;
    index = nullptr;
    removeIfRegular(stagedPath_);
    removeIfRegular(stagedIndex_);
    stagedPath_.clear();
    stagedIndex_.clear();
    throw RuntimeError(ERROR_MESSAGE("Failed to write to %s: %s\n", path.c_str(), why.c_str()));
  }
  outOffset = int64_t(bytes.size()) - kEofSize;
  std::memcpy(eofBlock, bytes.data() + outOffset, size_t(kEofSize));

  if (path == "-") {
    out = stdout;
  } else {
    out = openForWriting(stagedPath_.empty() ? path : stagedPath_, "wb");
    if (!out) {
      int code = errno;
      delete indexBuilder;
      indexBuilder = nullptr;
      delete index;
      index = nullptr;
      removeIfRegular(stagedPath_);
      removeIfRegular(stagedIndex_);
      stagedPath_.clear();
      stagedIndex_.clear();
      throw InvalidArgument(ERROR_MESSAGE("Failed to open file %s, %s\n", path.c_str(), systemError(code)));
    }
  }
  errno = 0;
  if (std::fwrite(bytes.data(), 1, size_t(outOffset), out) != size_t(outOffset)) {
    int code = errno;
    abandon();
    throw InvalidArgument(ERROR_MESSAGE("Failed to write to file %s, %s\n", path.c_str(), systemError(code)));
  }
  if (!stagedPath_.empty()) {
    // The earlier file of this name is replaced from here on: a run that
    // dies before the rename must not leave it to pass for this run's.
    removeStaleIndexes(path, std::string());
    removeIfRegular(path);
  } else {
    removeStaleIndexes(path, indexPath_);
  }
  writer = new AsyncWriteHelper(out, path);
}

void ParallelBamWriter::merge(Result* result) {
  std::unique_ptr<Result> owned(result);
  if (abandoned_ || !out || !writer)
    throw RuntimeError(ERROR_MESSAGE("Failed to write to file %s, %s\n", path.c_str(), "output is not open"));
  FILE* piece = nullptr;
  try {
    // Offsets of the piece count from its own start; it starts at outOffset
    // in the final file.
    if (indexBuilder) addIndexData(indexBuilder, dynamic_cast<BamIndexData*>(owned->data), outOffset << 16);
    const char* name = owned->path.c_str();
    piece = std::fopen(name, "rb");
    if (!piece) throw RuntimeError(ERROR_MESSAGE("Failed to open file %s: %s\n", name, systemError(errno)));
    struct stat st;
    if (::fstat(fileno(piece), &st) != 0)
      throw RuntimeError(ERROR_MESSAGE("Failed to get stat for file %s: %s\n", name, systemError(errno)));
    const int64_t size = st.st_size;
    if (size < kEofSize) throw RuntimeError(ERROR_MESSAGE("Corrupted file %s\n", name));
    // A piece cut short by a failed writer would otherwise lose its last 28
    // bytes of records silently, taken for the end-of-file block.
    uint8_t tail[kEofSize];
    if (std::fseek(piece, long(size - kEofSize), SEEK_SET) != 0 ||
        std::fread(tail, 1, sizeof tail, piece) != sizeof tail || std::memcmp(tail, eofBlock, sizeof tail) != 0 ||
        std::fseek(piece, 0, SEEK_SET) != 0)
      throw RuntimeError(ERROR_MESSAGE("Corrupted file %s\n", name));
    // Records without index data would be missing from the final index:
    // region reads would silently skip them.
    if (indexBuilder && size > kEofSize && !dynamic_cast<BamIndexData*>(owned->data))
      throw RuntimeError(ERROR_MESSAGE("Failed to merge %s into %s: %s\n", name, path.c_str(),
                                       "the piece has records but no index data"));
    int64_t left = size - kEofSize;
    while (left > 0) {
      AsyncWriteHelper::Buffer* b = writer->getBuffer();
      size_t want = size_t(std::min<int64_t>(b->capacity, left));
      size_t got = std::fread(b->bytes, 1, want, piece);
      if (got != want) {
        int code = std::ferror(piece) ? errno : 0;
        writer->freeBuffers.push(b);
        if (code) throw RuntimeError(ERROR_MESSAGE("Failed to read %s: %s\n", name, systemError(code)));
        throw RuntimeError(ERROR_MESSAGE("Failed to read file %s, corrupted/truncated file at offset %ld\n",
                                         name, long(size - kEofSize - left + int64_t(got))));
      }
      b->length = int32_t(got);
      b->written = 0;
      writer->put(b);
      left -= int64_t(got);
    }
    outOffset += size - kEofSize;
    std::fclose(piece);
    piece = nullptr;
    removeTempFile(owned->path);
  } catch (...) {
    if (piece) std::fclose(piece);
    abandon();
    throw;
  }
}

void ParallelBamWriter::close() {
  // After an abandoned output, success would claim a file that is gone.
  if (abandoned_)
    throw RuntimeError(ERROR_MESSAGE("Failed to write to file %s, %s\n", path.c_str(),
                                     "an earlier error abandoned the output"));
  try {
    if (writer) {
      writer->finish();
      delete writer;
      writer = nullptr;
    }
    if (out) {
      if (indexBuilder) indexBuilder->finish(uint64_t(outOffset) << 16, false);
      errno = 0;
      if (std::fwrite(eofBlock, 1, sizeof eofBlock, out) != sizeof eofBlock) {
        int code = errno;
        throw InvalidArgument(ERROR_MESSAGE("Failed to write to file %s, %s\n", path.c_str(), systemError(code)));
      }
      int closed = out == stdout ? std::fflush(out) : std::fclose(out);
      out = nullptr;  // closed even when that failed
      if (closed != 0) {
        int code = errno;
        throw RuntimeError(ERROR_MESSAGE("Failed to close file %s: %s\n", path.c_str(), systemError(code)));
      }
    }
    delete indexBuilder;
    indexBuilder = nullptr;
    if (index) {
      index->finish();
      delete index;
      index = nullptr;
    }
    // The file first, then its index: an index beside an older file of the
    // same name would answer with wrong offsets.
    if (!stagedPath_.empty()) {
      if (commitStagingFile(stagedPath_, path) < 0) {
        int code = errno;
        throw RuntimeError(ERROR_MESSAGE("Failed to close file %s: %s\n", path.c_str(), systemError(code)));
      }
      stagedPath_.clear();
    }
    removeStaleIndexes(path, stagedIndex_.empty() ? indexPath_ : std::string());
    if (!stagedIndex_.empty()) {
      if (commitStagingFile(stagedIndex_, indexPath_) < 0) {
        int code = errno;
        throw RuntimeError(ERROR_MESSAGE("Failed to write to index file %s, %s", indexPath_.c_str(),
                                         systemError(code)));
      }
      stagedIndex_.clear();
    }
  } catch (...) {
    abandon();
    // The output may have been closed already; it is still incomplete.
    removeIfRegular(path);
    removeIfRegular(indexPath_);
    throw;
  }
}
