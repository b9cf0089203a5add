#include "readdata/cram/CramWriter.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/coop.h"
#include "base/error.h"
#include "base/textutil.h"
#include "readdata/cram/CramRef.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/io/Staging.h"
#include "readdata/io/TempRegistry.h"

namespace {

int32_t intOption(const std::string& output, const std::string& key, const std::string& value, int32_t lo,
                  int32_t hi) {
  int32_t v = 0;
  if (!parseInt32(value.c_str(), v) || v < lo || v > hi)
    throw InvalidArgument(ERROR_MESSAGE("%s: invalid value %s of cram write option %s\n", output.c_str(),
                                        value.c_str(), key.c_str()));
  return v;
}

// Opens the output `path`, through a staging file (named in `staged`) when
// the output is staged, so that a failed run leaves nothing under `path`.
FILE* openStaged(const std::string& path, std::string& staged) {
  staged = stagesOutput(path) ? makeStagingFile(path) : "";
  FILE* out = std::fopen((staged.empty() ? path : staged).c_str(), "wb");
  if (!out) {
    int err = errno;
    if (!staged.empty()) removeTempFile(staged);
    throw RuntimeError(ERROR_MESSAGE("Failed to open %s: %s\n", path.c_str(), std::strerror(err)));
  }
  return out;
}

}  // namespace

CramWriteOptions::CramWriteOptions(const std::string& output, const WriterOptions& options) {
  std::string unknown;
  for (const auto& [key, value] : options) {
    if (key == "reads_per_slice") {
      readsPerSlice = intOption(output, key, value, 1, 10000000);
    } else if (key == "slices_per_container") {
      slicesPerContainer = intOption(output, key, value, 1, 1000);
    } else if (key == "compression_level") {
      encode.level = intOption(output, key, value, 0, 9);
    } else if (key == "embed_ref") {
      encode.embedRef = intOption(output, key, value, 0, 1) == 1;
    } else if (key == "no_ref") {
      encode.noRef = intOption(output, key, value, 0, 1) == 1;
    } else if (key == "version") {
      if (value == "3.0") encode.version = cram::kVersion30;
      else if (value == "2.1") encode.version = cram::kVersion21;
      else
        throw InvalidArgument(ERROR_MESSAGE("%s: invalid value %s of cram write option %s\n", output.c_str(),
                                            value.c_str(), key.c_str()));
    } else if (key == "compressor") {
      encode.methods.clear();
      encode.defaultMethods = false;
      size_t p = 0;
      while (p <= value.size()) {
        size_t e = value.find('+', p);
        if (e == std::string::npos) e = value.size();
        std::string m = value.substr(p, e - p);
        if (m == "gzip") encode.methods.push_back(cram::kGzip);
        else if (m == "bzip2") encode.methods.push_back(cram::kBzip2);
        else if (m == "lzma") encode.methods.push_back(cram::kLzma);
        else if (m == "rans") encode.methods.push_back(cram::kRans4x8);
        else
          throw InvalidArgument(ERROR_MESSAGE("%s: invalid value %s of cram write option %s\n", output.c_str(),
                                              value.c_str(), key.c_str()));
        p = e + 1;
      }
    } else if (key == "output_index_file") {
      indexOverride = value;
    } else if (key == "verbose" || key == "prefix" || key == "bases_per_container" ||
               key == "multi_ref_per_slice" || key == "bam_compression") {
      // Accepted: containers here always hold one contig.
    } else {
      unknown += unknown.empty() ? key : "," + key;
    }
  }
  if (encode.version < cram::kVersion30) {
    // rANS belongs to 3.0.
    encode.methods.erase(std::remove(encode.methods.begin(), encode.methods.end(), cram::kRans4x8),
                         encode.methods.end());
  }
  if (!unknown.empty())
    throw InvalidArgument(ERROR_MESSAGE("%s: Unknown option keys: %s\n", output.c_str(), unknown.c_str()));
}

// Whole contigs through the shared cache for the header's contig names.
// One view serves one thread; encoding tasks get views of their own.
class CramContainerSink::Reference : public cram::ReferenceSource {
 public:
  using Names = std::shared_ptr<const std::vector<std::string>>;
  Reference(std::shared_ptr<CramRef> cache, Names names) : cache_(std::move(cache)), names_(std::move(names)) {}
  explicit Reference(FAHandle* fasta)
      : cache_(fasta ? CramRef::forFasta(fasta) : nullptr), names_(std::make_shared<std::vector<std::string>>()) {}
  const char* contigBases(int32_t tid, int64_t& length) override {
    if (!cache_ || tid < 0 || size_t(tid) >= names_->size()) return nullptr;
    if (tid != heldTid_) {
      held_.reset();
      try {
        held_ = cache_->contig((*names_)[size_t(tid)]);
      } catch (const Exception& e) {
        throw cram::CramFormatError(e.what());
      }
      heldTid_ = tid;
    }
    length = int64_t(held_->size());
    return held_->data();
  }
  // A view for another thread that starts out holding this one's contig, so
  // the cache does not let it go between containers.
  std::shared_ptr<Reference> fork() const {
    auto view = std::make_shared<Reference>(cache_, names_);
    view->held_ = held_;
    view->heldTid_ = heldTid_;
    return view;
  }
  void setNames(std::vector<std::string> names) {
    // The same contigs under the same numbers: what is held stays valid.
    if (*names_ == names) return;
    names_ = std::make_shared<const std::vector<std::string>>(std::move(names));
    held_.reset();
    heldTid_ = -1;
  }

 private:
  std::shared_ptr<CramRef> cache_;
  Names names_;
  CramRef::Bases held_;
  int32_t heldTid_ = -1;
};

CramContainerSink::CramContainerSink(const std::string& output, FAHandle* reference, const CramWriteOptions& o)
    : options(o), reference_(new Reference(reference)) {}

CramContainerSink::~CramContainerSink() = default;

void CramContainerSink::keepReference(CramContainerSink& previous) { reference_ = std::move(previous.reference_); }

void CramContainerSink::setHeader(const BamHeader* header) {
  readGroups_.clear();
  std::vector<std::string> names;
  if (header)
    for (int32_t i = 0; i < header->n_targets; ++i) names.push_back(header->target_name[i]);
  reference_->setNames(std::move(names));
  if (!header) return;
  const std::string text(header->text ? header->text : "", header->l_text);
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    if (text.compare(p, 4, "@RG\t") == 0) {
      size_t id = text.find("\tID:", p);
      if (id != std::string::npos && id < e) {
        size_t end = text.find('\t', id + 4);
        if (end == std::string::npos || end > e) end = e;
        readGroups_.push_back(text.substr(id + 4, end - id - 4));
      }
    }
    p = e + 1;
  }
}

cram::EncodedContainer CramContainerSink::encode(const std::vector<const BamRecord*>& records) {
  return cram::encodeContainer(records, options.readsPerSlice, options.encode, readGroups_,
                               options.encode.noRef ? nullptr : reference_.get());
}

std::function<cram::EncodedContainer()> CramContainerSink::encoder(std::vector<const BamRecord*> records) {
  std::shared_ptr<Reference> view;
  if (!options.encode.noRef) {
    if (!records.empty() && records.front()->tid >= 0) {
      // Loaded here, once per contig; a contig that cannot be had fails
      // in the task exactly as it would in this thread, if it is needed.
      int64_t length = 0;
      try {
        reference_->contigBases(records.front()->tid, length);
      } catch (const cram::CramFormatError&) {
      }
    }
    view = reference_->fork();
  }
  return [this, records = std::move(records), view, readGroups = readGroups_] {
    return cram::encodeContainer(records, options.readsPerSlice, options.encode, readGroups, view.get());
  };
}

void CramContainerSink::append(std::vector<uint8_t>& out, const cram::EncodedContainer& c, int64_t at) {
  std::vector<cram::WrittenSlice> slices;
  cram::writeContainer(out, c, counter_, options.encode.version, &slices);
  if (!index) return;
  for (const auto& s : slices) index->add({s.refId, s.start - 1, s.span, at, s.landmark, s.size});
}

void CramContainerSink::startIndex(const std::string& path, int32_t contigCount) {
  // Standard output gets no index file unless one is named.
  const std::string none;
  const std::string* override = options.indexOverride ? &*options.indexOverride : path == "-" ? &none : nullptr;
  index = std::make_unique<CramIndexHelper>(path, contigCount, override);
}

// ---------------------------------------------------------------- CramWriter

// A container being encoded by a pool task.  The task never throws: its
// failure comes back as text, so it cannot end the serving of whichever
// thread happened to run it.
struct CramWriter::Job {
  std::vector<BamRecord*> records;  // owned
  cram::EncodedContainer container;
  std::string error;
  std::future<void> done;
  ~Job() {
    for (BamRecord* r : records) BamRecord::destroy(r);
  }
};

CramWriter::CramWriter(const std::string& path, FAHandle* reference, const WriterOptions& options)
    : ReadWriter(path, options), reference_(reference) {}

CramWriter::~CramWriter() {
  drain(false);
  discard();
  for (BamRecord* r : pending_) BamRecord::destroy(r);
  for (BamRecord* r : spare_) BamRecord::destroy(r);
}

void CramWriter::recycle(std::vector<BamRecord*>& records) {
  // One container's worth is all the next one needs; more would only hold
  // memory while the pool's other containers are in flight.
  const size_t keep = sink_ ? size_t(sink_->options.readsPerSlice) * size_t(sink_->options.slicesPerContainer) : 0;
  BamRecord::recycle(records, spare_, keep);
}

void CramWriter::discard() {
  drain(false);
  if (out_) std::fclose(out_);
  out_ = nullptr;
  if (!staged_.empty()) removeTempFile(staged_);
  staged_.clear();
}

void CramWriter::open(const char* p, BamHeader* header, bool withHeader, bool index) {
  // Jobs of an earlier file still refer to its encoder.
  drain(false);
  ReadWriter::open(p, header, withHeader, index);
  outputPath = p ? p : path;
  writeHeader = withHeader;
  auto next = std::make_unique<CramContainerSink>(outputPath, reference_, CramWriteOptions(outputPath, options));
  // Every piece of a walker reads the same FASTA, mostly the same contig: a
  // fresh view would load that contig again from the file for each piece.
  if (sink_) next->keepReference(*sink_);
  sink_ = std::move(next);
  if (!reference_ && !sink_->options.encode.noRef)
    throw InvalidArgument(ERROR_MESSAGE("CramWriter: cram output requires reference\n"));
  sink_->setHeader(header);
  recycle(pending_);
  if (!withHeader) {
    // A shard piece: its containers wait in memory for the parallel writer.
    piece_ = std::make_unique<CramData>();
    return;
  }
  if (index) sink_->startIndex(outputPath, header->n_targets);
  out_ = openStaged(outputPath, staged_);
  std::vector<uint8_t> start = cram::fileStart(std::string(header->text, header->l_text),
                                               sink_->options.encode.version, outputPath);
  if (std::fwrite(start.data(), 1, start.size(), out_) != start.size()) {
    discard();
    throw RuntimeError(ERROR_MESSAGE("Failed to write to %s: %s\n", outputPath.c_str(), std::strerror(errno)));
  }
  offset_ = int64_t(start.size());
}

void CramWriter::place(cram::EncodedContainer& c) {
  if (piece_) {
    piece_->containers.push_back(std::move(c));
    return;
  }
  bytes_.clear();
  sink_->append(bytes_, c, offset_);
  if (std::fwrite(bytes_.data(), 1, bytes_.size(), out_) != bytes_.size())
    throw RuntimeError(ERROR_MESSAGE("Failed to write to %s: %s\n", outputPath.c_str(), std::strerror(errno)));
  offset_ += int64_t(bytes_.size());
}

void CramWriter::flushContainer() {
  if (pending_.empty()) return;
  if (slots_ == 0) {
    std::vector<const BamRecord*> recs(pending_.begin(), pending_.end());
    cram::EncodedContainer c = sink_->encode(recs);
    recycle(pending_);
    place(c);
    return;
  }
  // Finished containers go out first, oldest first; with every slot busy
  // the oldest is waited for, which bounds the records held in memory.
  using namespace std::chrono_literals;
  while (!jobs_.empty() && jobs_.front()->done.wait_for(0s) == std::future_status::ready) completeOldest();
  if (jobs_.size() >= slots_) completeOldest();
  auto job = std::make_unique<Job>();
  job->records.swap(pending_);
  auto encode = sink_->encoder(std::vector<const BamRecord*>(job->records.begin(), job->records.end()));
  Job* j = job.get();
  job->done = pool_->submit([j, encode] {
    try {
      j->container = encode();
    } catch (const std::exception& e) {
      j->error = e.what();
    }
  });
  jobs_.push_back(std::move(job));
}

void CramWriter::completeOldest() {
  std::unique_ptr<Job> job = std::move(jobs_.front());
  jobs_.pop_front();
  using namespace std::chrono_literals;
  // Run queued tasks here rather than idle: with every worker waiting on its
  // own containers nobody else would.
  if (job->done.wait_for(0s) != std::future_status::ready) {
    try {
      pool_->serve(0);
    } catch (...) {
      // Another task's failure ends the run; this job's task must first
      // be done with the job before it goes.
      job->done.wait();
      throw;
    }
  }
  job->done.get();
  if (!job->error.empty()) throw RuntimeError(job->error);
  recycle(job->records);
  place(job->container);
}

void CramWriter::drain(bool placeThem) {
  while (!jobs_.empty()) {
    if (placeThem) {
      completeOldest();
      continue;
    }
    // Abandoned: only wait until no task refers to the job.
    std::unique_ptr<Job> job = std::move(jobs_.front());
    jobs_.pop_front();
    if (!job->done.valid()) continue;
    try {
      if (job->done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) pool_->serve(0);
    } catch (...) {
      // Another task's failure; its own waiter reports it.
    }
    job->done.wait();
  }
}

void CramWriter::setAsync(thread_coop* pool) {
  try {
    drain(true);
  } catch (const std::exception& e) {
    errCode = 4;
    errText = e.what();
    discard();
    throw RuntimeError(ERROR_MESSAGE("Failed to write to %s: %s\n", outputPath.c_str(), errText.c_str()));
  }
  pool_ = pool;
  slots_ = pool ? size_t(std::min(pool->workerCount(), 32)) : 0;
}

int32_t CramWriter::write(BamRecord* record) {
  if (!sink_) return -1;
  try {
    const size_t full = size_t(sink_->options.readsPerSlice) * size_t(sink_->options.slicesPerContainer);
    if (!pending_.empty() && (pending_.back()->tid != record->tid || pending_.size() >= full)) flushContainer();
    BamRecord* copy = BamRecord::takeSpare(spare_);
    if (!copy || !BamRecord::copy(copy, record)) {
      if (copy) spare_.push_back(copy);
      throw std::bad_alloc();
    }
    pending_.push_back(copy);
  } catch (const std::exception& e) {
    errCode = 4;
    errText = e.what();
    discard();
    return -1;
  }
  return 0;
}

int32_t CramWriter::finish() {
  try {
    flushContainer();
    drain(true);
    if (piece_) {
      // The piece's file exists for the caller's bookkeeping; its data
      // travels in memory.
      if (FILE* f = std::fopen(outputPath.c_str(), "wb")) std::fclose(f);
      delete data;
      data = piece_.release();
      return 0;
    }
    if (!out_) return -1;
    const auto& eof = cram::eofContainer(sink_->options.encode.version);
    bool ok = std::fwrite(eof.data(), 1, eof.size(), out_) == eof.size();
    ok = std::fclose(out_) == 0 && ok;
    out_ = nullptr;
    if (!ok) throw RuntimeError(ERROR_MESSAGE("Failed to write to %s: %s\n", outputPath.c_str(), std::strerror(errno)));
    // The indexes first: an output whose index cannot be written is not
    // left looking whole.
    if (sink_->index) sink_->index->finish();
    if (!staged_.empty() && commitStagingFile(staged_, outputPath) != 0) {
      int err = errno;
      if (sink_->index) sink_->index->removeFiles();
      throw RuntimeError(ERROR_MESSAGE("Failed to write to %s: %s\n", outputPath.c_str(), std::strerror(err)));
    }
    staged_.clear();
  } catch (const std::exception& e) {
    errCode = 4;
    errText = e.what();
    discard();
    return -1;
  }
  return 0;
}

// ---------------------------------------------------------------- ParallelCramWriter

ParallelCramWriter::ParallelCramWriter(const std::string& path, FAHandle* reference, const WriterOptions& options)
    : ParallelReadWriter(path, options), reference_(reference) {}

ParallelCramWriter::~ParallelCramWriter() {
  if (open_) abandon();
}

void ParallelCramWriter::abandon() {
  if (out_) std::fclose(out_);
  out_ = nullptr;
  if (!staged_.empty()) removeTempFile(staged_);
  staged_.clear();
  open_ = false;
}

void ParallelCramWriter::writeBytes(const std::vector<uint8_t>& bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), out_) != bytes.size()) {
    int err = errno;
    abandon();
    throw RuntimeError(ERROR_MESSAGE("Failed to write to %s: %s\n", path.c_str(), std::strerror(err)));
  }
  offset_ += int64_t(bytes.size());
}

void ParallelCramWriter::open(BamHeader* header) {
  CramWriteOptions o(path, options);
  if (!reference_ && !o.encode.noRef)
    throw InvalidArgument(ERROR_MESSAGE("CramWriter: cram output requires reference\n"));
  sink_ = std::make_unique<CramContainerSink>(path, reference_, o);
  sink_->setHeader(header);
  sink_->startIndex(path, header->n_targets);
  out_ = openStaged(path, staged_);
  open_ = true;
  writeBytes(cram::fileStart(std::string(header->text, header->l_text), o.encode.version, path));
}

void ParallelCramWriter::merge(Result* result) {
  std::unique_ptr<Result> owned(result);
  if (!open_) throw RuntimeError(ERROR_MESSAGE("Failed to write to %s: %s\n", path.c_str(), "output not open"));
  auto* piece = dynamic_cast<CramData*>(result->data);
  if (!piece) {
    // A shard whose data went missing would leave a hole in the file.
    abandon();
    throw RuntimeError(ERROR_MESSAGE("Failed to merge tmp file %s into %s: %s\n", result->path.c_str(),
                                     path.c_str(), "the shard's CRAM data is missing"));
  }
  for (const auto& c : piece->containers) {
    bytes_.clear();
    sink_->append(bytes_, c, offset_);
    writeBytes(bytes_);
  }
  if (!result->path.empty()) unlink(result->path.c_str());
}

void ParallelCramWriter::close() {
  if (!open_) throw RuntimeError(ERROR_MESSAGE("Failed to write to %s: %s\n", path.c_str(), "output not open"));
  writeBytes(cram::eofContainer(sink_->options.encode.version));
  FILE* f = out_;
  out_ = nullptr;
  if (std::fclose(f) != 0) {
    int err = errno;
    abandon();
    throw RuntimeError(ERROR_MESSAGE("Failed to write to %s: %s\n", path.c_str(), std::strerror(err)));
  }
  try {
    sink_->index->finish();
  } catch (...) {
    abandon();
    throw;
  }
  if (!staged_.empty() && commitStagingFile(staged_, path) != 0) {
    int err = errno;
    sink_->index->removeFiles();
    abandon();
    throw RuntimeError(ERROR_MESSAGE("Failed to write to %s: %s\n", path.c_str(), std::strerror(err)));
  }
  staged_.clear();
  open_ = false;
}
