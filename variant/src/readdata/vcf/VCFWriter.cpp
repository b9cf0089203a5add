#include "readdata/vcf/VCFWriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>

#include "base/error.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/index/LinearIndex.h"
#include "readdata/io/Staging.h"
#include "readdata/io/TempRegistry.h"

namespace {

const char* handleError(IOHandle* h) {
  if (h && h->errorCode()) return h->errorText();
  return std::strerror(errno ? errno : EIO);
}

// An index of the other kind left beside a new output by an older file of
// the same name would be preferred by readers and point at the wrong bytes.
void removeStaleIndex(const std::string& dataPath, const GenomeIndex& index) {
  std::string other = dataPath + (std::strcmp(index.suffix(), ".tbi") == 0 ? ".idx" : ".tbi");
  struct stat st;
  if (::stat(other.c_str(), &st) == 0) ::unlink(other.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// IndexQueue and RecordScope

void VCFWriter::IndexQueue::add(uint32_t start, uint32_t end) {
  writer_->checkOutput();
  GenomeIndex::ContigIndex* current = writer_->current;
  if (!current) return;
  // The index takes the records of a contig in order of start; a record
  // out of order is refused here rather than breaking the index.
  bool any = current->count > 0 || !q.empty();
  uint32_t last = q.empty() ? current->pos : q.back().start;
  if (any && start < last) {
    throw RuntimeError(ERROR_MESSAGE("%s: Record at %s:%u follows one at %s:%u in file %s: not sorted\n",
                                     writer_->name.c_str(), current->name.c_str(), start + 1, current->name.c_str(),
                                     last + 1, writer_->path.c_str()));
  }
  IOHandle* out = writer_->out;
  if (!pool) {
    current->add(start, end, out->seek(0, 1));
  } else {
    q.push_back({start, end, out->virtualOffset()});
  }
}

void VCFWriter::IndexQueue::flush() {
  if (!q.empty() && writer_->out) writer_->out->seek(0, 1);
}

void VCFWriter::IndexQueue::apply(void* user, int64_t pendingEnd, int64_t realEnd) {
  auto* queue = static_cast<IndexQueue*>(user);
  while (!queue->q.empty() && queue->q.front().offset <= pendingEnd) {
    const Entry e = queue->q.front();
    queue->q.pop_front();
    const int64_t offset = realEnd - (pendingEnd - e.offset);
    if (e.begins) {
      // Every entry of the contig before has been applied.
      if (queue->started_) queue->writer_->retireContig(queue->started_);
      e.begins->setStart(offset);
      queue->started_ = e.begins == queue->writer_->current ? nullptr : e.begins;
      --queue->queuedStarts_;
    } else if (GenomeIndex::ContigIndex* target = queue->started_ ? queue->started_ : queue->writer_->current) {
      target->add(e.start, e.end, offset);
    }
  }
}

void VCFWriter::IndexQueue::beginContig(GenomeIndex::ContigIndex* next) {
  // The queued entries of the contig written so far (once its own start,
  // when queued, is applied) go to it, and the new start finishes it.
  if (queuedStarts_ == 0) started_ = writer_->current;
  writer_->current = next;
  q.push_back({0, 0, writer_->out->virtualOffset(), next});
  ++queuedStarts_;
}

void VCFWriter::IndexQueue::discard() {
  // A contig's index is the writer's current one, the one started last or
  // a queued start's; none of them is registered yet.
  GenomeIndex::ContigIndex* current = writer_->current;
  for (const Entry& e : q)
    if (e.begins && e.begins != current) delete e.begins;
  q.clear();
  if (started_ != current) delete started_;
  started_ = nullptr;
  queuedStarts_ = 0;
}

VCFWriter::RecordScope::~RecordScope() noexcept(false) {
  // While another exception unwinds, the record is left unindexed rather
  // than ending the program.
  if (std::uncaught_exceptions() > 0) return;
  writer_.queue.add(start_, end_);
}

int VCFWriter::RecordScope::printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = IOHandle::vprintf(writer_.out, format, args);
  va_end(args);
  return n;
}

// ---------------------------------------------------------------------------
// VCFWriter

VCFWriter::VCFWriter(const char* name) : name(name) { param.format = "vcf"; }

VCFWriter::VCFWriter(const char* name, const GenomeIndex::Param& param) : name(name), param(param) {}

VCFWriter::~VCFWriter() {
  // Cleared before the output closes: its last blocks call back into the
  // index queue, which must not reach a deleted contig index.
  queue.discard();
  delete current;
  current = nullptr;
  if (out) {
    out->close();
    delete out;
  }
  // Never renamed: the output is incomplete.
  if (!staged_.empty()) removeTempFile(staged_);
  if (!is_clone) delete index;
}

void VCFWriter::checkOutput() {
  if (out && out->errorCode() != 0) {
    throw RuntimeError(
        ERROR_MESSAGE("%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(), out->errorText()));
  }
}

VCFWriter* VCFWriter::clone() {
  VCFWriter* w = create();
  w->name = name;
  w->param = param;
  w->is_clone = true;
  w->parentOut = out;
  w->index = index;
  return w;
}

void VCFWriter::open(const char* file) {
  if (std::strcmp(file, "-") == 0) {
    if (is_clone) {
      throw RuntimeError(ERROR_MESSAGE("%s: Failed to open output file %s, %s\n", name.c_str(), file,
                                       "a shard writer cannot write to standard output"));
    }
    // A copy of the descriptor, so that closing the output leaves the
    // process's standard output open.
    int fd = ::dup(1);
    if (fd < 0) {
      throw RuntimeError(
          ERROR_MESSAGE("%s: Failed to open output file %s, %s\n", name.c_str(), file, std::strerror(errno)));
    }
    out = new POSIXIOHandle(fd, true);
    path.assign(1, '-');  // (not = "-": GCC 12 warns falsely of overlapping copies)
    index = new LinearIndex(param);
    return;
  }
  errno = 0;
  if (!is_clone && stagesOutput(file)) {
    staged_ = makeStagingFile(file);
    if (staged_.empty()) {
      throw RuntimeError(ERROR_MESSAGE("%s: Failed to open output file %s, %s\n", name.c_str(), file,
                                       std::strerror(errno ? errno : EIO)));
    }
    // Compressed or not by the output's name, not the staging file's.
    out = IOHandle::open(staged_.c_str(), "w");
    if (out && GenomeIndex::hasGzExtension(file)) out = new BGZFHandle(out, -1);
    // An earlier file of this name is replaced from here on: a run that
    // dies before the rename must not leave it to pass for this run's.
    struct stat st;
    if (out && ::stat(file, &st) == 0 && S_ISREG(st.st_mode)) ::unlink(file);
  } else {
    out = is_clone && parentOut ? parentOut->openSibling(file, "w") : IOHandle::openCompressed(file, "w");
  }
  if (!out || out->errorCode() != 0) {
    int code = out && out->errorCode() ? out->errorCode() : errno;
    delete out;
    out = nullptr;
    if (!staged_.empty()) removeTempFile(staged_);
    staged_.clear();
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to open output file %s, %s\n", name.c_str(), file,
                                     std::strerror(code ? code : EIO)));
  }
  path = file;
  if (!is_clone) index = GenomeIndex::createForOutput(file, param);
}

int VCFWriter::setAsync(thread_coop* pool) { return setAsync(pool, 0); }

int VCFWriter::setAsync(thread_coop* pool, int32_t slots) {
  if (!out) return 0;
  auto* bgzf = slots > 0 ? dynamic_cast<BGZFHandle*>(out) : nullptr;
  int result = bgzf ? bgzf->setAsync(pool, &IndexQueue::apply, &queue, nullptr, slots)
                    : out->setAsync(pool, &IndexQueue::apply, &queue, nullptr);
  if (result > 0) queue.pool = pool;
  return result;
}

void VCFWriter::writeHeader(const VCFHeader& header) {
  VCFHeader copy = header;
  if (!copy.write(*out) || out->errorCode() != 0) {
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to write vcf header to file %s, %s\n", name.c_str(),
                                     path.c_str(), out->errorText()));
  }
}

void VCFWriter::beginContig(const char* contig) {
  // Compressing on the pool, the new contig's start waits in the index
  // queue with the records: taking it here would wait for every block in
  // flight (about 2 ms per contig at 8 threads).
  if (!is_clone && queue.pool) {
    queue.beginContig(index->newContigIndex(contig));
    return;
  }
  // Writing directly, a new contig finishes the previous one; a shard's
  // writer hands each contig part over with endContig first.
  if (is_clone) {
    queue.flush();
    delete current;
    current = nullptr;
  } else {
    finishCurrent();
  }
  current = index->newContigIndex(contig);
  current->setStart(out->seek(0, 1));
}

GenomeIndex::ContigIndex* VCFWriter::endContig(Result& r) {
  queue.flush();
  checkOutput();
  current->finish();
  delete r.ci;
  r.ci = current;
  current = nullptr;
  return r.ci;
}

void VCFWriter::finishCurrent() {
  if (!current) return;
  // Applies every queued entry and contig start.
  queue.flush();
  GenomeIndex::ContigIndex* done = current;
  current = nullptr;
  retireContig(done);
}

void VCFWriter::retireContig(GenomeIndex::ContigIndex* done) {
  done->finish();
  if (done->count > 0 || param.partial) index->addContigIndex(done);
  else delete done;
}

void VCFWriter::merge(Result* r, IOHandle* src) {
  GenomeIndex::ContigIndex* part = r ? r->ci : nullptr;
  if (part && current && current->name == part->name) {
    if (part->count > 0) appendPart(src, *part);
    return;
  }
  finishCurrent();
  if (part) {
    current = index->newContigIndex(part->name.c_str());
    current->setStart(out->seek(0, 1));
    if (part->count > 0) appendPart(src, *part);
  }
}

void VCFWriter::appendPart(IOHandle* src, const GenomeIndex::ContigIndex& part) {
  IOHandle::OffsetMap offsets;
  int64_t before = out->seek(0, 1);
  int rc = out->copyRange(src, part.startOffset, part.endOffset, &offsets);
  if (rc == -1) throw RuntimeError(ERROR_MESSAGE("%s: Incompatible temp file format\n", name.c_str()));
  if (rc == -2) {
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to read from temp file, %s\n", name.c_str(), handleError(src)));
  }
  if (rc < 0) {
    throw RuntimeError(
        ERROR_MESSAGE("%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(), handleError(out)));
  }
  // A plain copy stops quietly at the end of a short source; the part's
  // index would then point past the bytes really copied.
  if (offsets.empty() && out->seek(0, 1) - before != part.endOffset - part.startOffset) {
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to read from temp file, %s\n", name.c_str(), "file truncated"));
  }
  current->add(part, offsets);
}

void VCFWriter::mergeTempFile(Result* r, const char* file) {
  errno = 0;
  std::unique_ptr<IOHandle> src{out->openSibling(file, "r")};
  if (!src || src->errorCode() != 0) {
    int code = src && src->errorCode() ? src->errorCode() : errno;
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to open temp file %s, %s\n", name.c_str(), file,
                                     std::strerror(code ? code : EIO)));
  }
  merge(r, src.get());
  src->close();
}

void VCFWriter::close() {
  if (out) {
    // Compressing on the pool, the last block is handed over before
    // waiting for the blocks in flight, beside which it then compresses.
    if (queue.pool) out->flush();
    if (!is_clone) merge(nullptr, parentOut);
    int rc = out->close();
    if (rc < 0 || out->errorCode() != 0) {
      std::string why = out->errorCode() ? out->errorText() : std::strerror(EIO);
      delete out;
      out = nullptr;
      throw RuntimeError(
          ERROR_MESSAGE("%s: Failed to close output file %s, %s\n", name.c_str(), path.c_str(), why.c_str()));
    }
    delete out;
    out = nullptr;
  }
  if (!staged_.empty()) {
    if (commitStagingFile(staged_, path) < 0) {
      throw RuntimeError(ERROR_MESSAGE("%s: Failed to close output file %s, %s\n", name.c_str(), path.c_str(),
                                       std::strerror(errno)));
    }
    staged_.clear();
  }
  if (is_clone) return;
  if (index) {
    std::unique_ptr<GenomeIndex> owned{index};
    index = nullptr;
    if (path != "-") {
      if (!owned->save(path.c_str())) {
        throw RuntimeError(ERROR_MESSAGE("%s: failed to save index for file %s\n", name.c_str(), path.c_str()));
      }
      removeStaleIndex(path, *owned);
    }
  }
}

std::unique_ptr<GenomeIndex> VCFWriter::loadAppendedIndex(const char* file, bool keepEmpty) {
  std::unique_ptr<GenomeIndex> loaded{index->clone()};
  if (!loaded->load(file)) {
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to load index for file %s\n", name.c_str(), file));
  }
  if (loaded->recordCount == 0 && !keepEmpty) return nullptr;
  if (index->recordCount == 0 && !current) {
    GenomeIndex* replacement = loaded->clone();
    delete index;
    index = replacement;
  }
  return loaded;
}

std::unique_ptr<IOHandle> VCFWriter::openAppendedBody(const char* file, bool copyHeader, const char* headerEnd) {
  errno = 0;
  std::unique_ptr<IOHandle> src{out->openSibling(file, "r")};
  if (!src || src->errorCode() != 0) {
    int code = src && src->errorCode() ? src->errorCode() : errno;
    throw RuntimeError(
        ERROR_MESSAGE("%s: Failed to open file %s, %s\n", name.c_str(), file, std::strerror(code ? code : EIO)));
  }

  const size_t endLen = headerEnd ? std::strlen(headerEnd) : 0;
  std::string digest;
  char piece[1024];
  bool inLine = false, lineCounts = true;
  int64_t lineStart = src->seek(0, 1);
  while (true) {
    int64_t n = src->read_until(piece, 1023, '\n');
    if (n < 0) {
      throw RuntimeError(
          ERROR_MESSAGE("%s: Failed to read from file %s, %s\n", name.c_str(), file, handleError(src.get())));
    }
    if (n == 0) break;
    if (!inLine) {
      if (piece[0] != '#' || (endLen && size_t(n) >= endLen && std::memcmp(piece, headerEnd, endLen) == 0)) {
        src->seek(lineStart, 0);
        break;
      }
      lineCounts = !(n >= 22 && std::memcmp(piece, "##VarqolinCommandLine.", 22) == 0);
    }
    if (copyHeader && out->write(piece, size_t(n)) != n) checkOutput();
    if (lineCounts) digest.append(piece, size_t(n));
    inLine = piece[n - 1] != '\n';
    if (!inLine) lineStart = src->seek(0, 1);
  }
  checkOutput();
  if (headerDigest.empty()) {
    headerDigest = digest;
  } else if (headerDigest != digest) {
    throw RuntimeError(ERROR_MESSAGE("%s: Inconsistent header in file %s\n", name.c_str(), file));
  }
  return src;
}

uint32_t VCFWriter::firstRecordStart(IOHandle* src, int64_t offset, const char* file) {
  char line[4096];
  if (src->seek(offset, 0) < 0 || !ioh_gets(line, sizeof line, src)) {
    throw RuntimeError(ERROR_MESSAGE("%s: Failed to read from file %s, %s\n", name.c_str(), file, handleError(src)));
  }
  const char* tab = std::strchr(line, '\t');
  const long pos = tab ? std::strtol(tab + 1, nullptr, 10) : 0;
  return pos > 0 ? uint32_t(pos - 1) : 0;
}

void VCFWriter::appendFile(const char* file) {
  const bool empty = out->seek(0, 1) == 0;
  std::unique_ptr<GenomeIndex> loaded = loadAppendedIndex(file, false);
  if (!loaded) return;
  std::unique_ptr<IOHandle> src = openAppendedBody(file, empty, nullptr);

  std::vector<Contig> order = loaded->contigs;
  for (const Contig& c : order) {
    GenomeIndex::ContigIndex* part = loaded->getContigIndex(c.name);
    if (!part) continue;
    // A contig finished earlier cannot take more records: the files are
    // not in contig order.
    if (part->count != 0 && index->getContigIndex(c.name) && !(current && current->name == c.name)) {
      loaded->releaseContigIndex(part);
      throw RuntimeError(ERROR_MESSAGE("%s: File %s has records of contig %s after another contig: files are not "
                                       "in contig order\n",
                                       name.c_str(), file, c.name));
    }
    if (part->count != 0) {
      // Parts of one contig are joined in the order given: a part whose
      // first record lies before the first record of the part before it was
      // listed out of genome order (shards hold disjoint stretches).
      const uint32_t first = firstRecordStart(src.get(), part->startOffset, file);
      if (current && current->name == c.name && first < appendedFirst_) {
        loaded->releaseContigIndex(part);
        throw RuntimeError(ERROR_MESSAGE("%s: File %s starts at %s:%u, before the file before it: files are not in "
                                         "genome order\n",
                                         name.c_str(), file, c.name, first + 1));
      }
      appendedFirst_ = first;
      Result r(part);
      try {
        merge(&r, src.get());
      } catch (...) {
        r.ci = nullptr;
        loaded->releaseContigIndex(part);
        throw;
      }
      r.ci = nullptr;  // still owned by the loaded index
    }
    loaded->releaseContigIndex(part);
  }
  src->close();
}

// ---------------------------------------------------------------------------
// Compression and indexing of an existing file

const char* infoEndValue(const char* info) {
  for (const char* p = info; *p;) {
    if (std::strncmp(p, "END=", 4) == 0) return p + 4;
    const char* semi = std::strchr(p, ';');
    if (!semi) break;
    p = semi + 1;
  }
  return nullptr;
}

void compressAndIndexVcf(const char* name, thread_coop* pool, const char* input, const char* output) {
  bool fromStdin = std::strcmp(input, "-") == 0;
  if (fromStdin && !output) throw InvalidArgument(ERROR_MESSAGE("%s: Indexing of stdin not supported\n", name));
  if (output && std::strcmp(output, "-") == 0) {
    throw InvalidArgument(ERROR_MESSAGE("%s: Output to stdout not supported\n", name));
  }
  const char* indexed = output ? output : input;
  GenomeIndex::Param param;
  param.format = "vcf";
  VCFWriter w(name, param);
  w.path = indexed;

  // The input first, so that a missing input leaves no empty output behind.
  errno = 0;
  std::unique_ptr<IOHandle> in;
  if (fromStdin) {
    in.reset(new POSIXIOHandle(::dup(0), false));
  } else {
    IOHandle* raw = IOHandle::open(input, "r");
    if (raw && GenomeIndex::hasGzExtension(input)) {
      if (output) in.reset(new GzipHandle(raw));
      else in.reset(new BGZFHandle(raw));
    } else {
      in.reset(raw);
    }
  }
  if (!in || in->errorCode()) {
    int code = in && in->errorCode() ? in->errorCode() : errno;
    throw RuntimeError(
        ERROR_MESSAGE("%s: Failed to open file %s, %s\n", name, input, std::strerror(code ? code : EIO)));
  }
  // A copy that fails part way (an unsorted or unplaceable record) leaves
  // no partial output under the output's name.
  std::optional<InPlaceOutput> written;
  if (output) {
    errno = 0;
    w.out = IOHandle::openCompressed(output, "w");
    if (!w.out || w.out->errorCode()) {
      int code = w.out && w.out->errorCode() ? w.out->errorCode() : errno;
      throw RuntimeError(
          ERROR_MESSAGE("%s: Failed to create file %s, %s\n", name, output, std::strerror(code ? code : EIO)));
    }
    written.emplace(output);
    if (pool) w.setAsync(pool);
  }
  w.index = GenomeIndex::createForOutput(indexed, param);

  std::string header, line;
  char piece[1024];
  int lineNumber = 0;
  int64_t lastStart = -1;
  bool sawRecord = false;
  while (true) {
    int64_t before = output ? 0 : in->seek(0, 1);
    // One whole line, in pieces of at most 1023 bytes.
    line.clear();
    bool ended = false;
    while (true) {
      int64_t n = in->read_until(piece, 1023, '\n');
      if (n < 0) {
        throw RuntimeError(
            ERROR_MESSAGE("%s: Failed to read from file %s, %s\n", name, input, handleError(in.get())));
      }
      if (n == 0) break;
      line.append(piece, size_t(n));
      if (piece[n - 1] == '\n') {
        ended = true;
        break;
      }
    }
    if (line.empty()) break;
    ++lineNumber;
    if (!ended) throw RuntimeError(ERROR_MESSAGE("%s: Truncated file %s\n", name, input));
    auto copyLine = [&]() {
      if (w.out && w.out->write(line.data(), line.size()) != int64_t(line.size())) {
        throw RuntimeError(
            ERROR_MESSAGE("%s: Failed to write to file %s, %s\n", name, output, handleError(w.out)));
      }
    };
    if (line[0] == '#') {
      copyLine();
      if (!sawRecord) header += line;
      continue;
    }

    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::vector<std::string> cols;
    size_t p = 0;
    while (cols.size() < 8) {
      size_t tab = text.find('\t', p);
      if (tab == std::string::npos) break;
      cols.push_back(text.substr(p, tab - p));
      p = tab + 1;
    }
    cols.push_back(text.substr(p));
    if (cols.size() < 4) throw RuntimeError(ERROR_MESSAGE("%s: Too few fields at line %d\n", name, lineNumber));

    if (!sawRecord) {
      sawRecord = true;
      VCFHeader h;
      MemoryIOHandle mem(header.data(), header.size());
      h.read(mem);
      for (const auto& [assembly, list] : h.getContigs()) {
        bool has = false;
        for (const Contig& c : list) has = has || cols[0] == c.name;
        if (has) {
          w.index->setContigs(list);
          break;
        }
      }
    }
    if (!w.current || w.current->name != cols[0]) {
      if (w.current) {
        w.queue.flush();
        w.current->finish();
        w.index->addContigIndex(w.current);
        w.current = nullptr;
      }
      if (w.index->getContigIndex(cols[0].c_str())) {
        throw RuntimeError(ERROR_MESSAGE("%s: Input file %s is not sorted at line %d (%s:%s)\n", name, input,
                                         lineNumber, cols[0].c_str(), cols[1].c_str()));
      }
      w.current = w.index->newContigIndex(cols[0].c_str());
      w.current->setStart(output ? w.out->seek(0, 1) : before);
      lastStart = -1;
    }
    copyLine();
    char* endp = nullptr;
    long long position = std::strtoll(cols[1].c_str(), &endp, 10);
    if (endp == cols[1].c_str() || *endp || position < 0 || position > 0xFFFFFFFFLL) {
      throw RuntimeError(ERROR_MESSAGE("%s: Invalid position %s at line %d of file %s\n", name, cols[1].c_str(),
                                       lineNumber, input));
    }
    // POS 0, a telomeric breakend before the first base, is indexed over
    // that base, as tabix does.
    int64_t start = position > 0 ? position - 1 : 0;
    int64_t end = start + int64_t(cols[3].size());
    if (cols.size() >= 8) {
      if (const char* e = infoEndValue(cols[7].c_str())) end = std::atoll(e);
    }
    if (start < end) {
      if (start < lastStart) {
        throw RuntimeError(ERROR_MESSAGE("%s: Input file %s is not sorted at line %d (%s:%d)\n", name, input,
                                         lineNumber, w.current->name.c_str(), int(start + 1)));
      }
      lastStart = start;
      if (output) w.queue.add(uint32_t(start), uint32_t(end));
      else w.current->add(uint32_t(start), uint32_t(end), in->seek(0, 1));
    }
  }
  if (w.current) {
    w.queue.flush();
    w.current->finish();
    w.index->addContigIndex(w.current);
    w.current = nullptr;
  }
  if (w.out) {
    int rc = w.out->close();
    if (rc < 0 || w.out->errorCode()) {
      throw RuntimeError(
          ERROR_MESSAGE("%s: Failed to write to file %s, %s\n", name, output, handleError(w.out)));
    }
    delete w.out;
    w.out = nullptr;
    written->done();
  }
  std::unique_ptr<GenomeIndex> index{w.index};
  w.index = nullptr;
  if (!index->save(indexed)) throw RuntimeError(ERROR_MESSAGE("%s: Failed to save index", name));
  removeStaleIndex(indexed, *index);
}
