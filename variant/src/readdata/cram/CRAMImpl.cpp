/*
 * Reads CRAM files behind the BAMHandle interface. open checks the file definition, reads the SAM
 * header container and builds a BamHeader from its text. Reads then come from one decoded slice at
 * a time, held in records_ and copied out by read1, while advance steps through slices and
 * containers. Positions are virtual offsets, the container's byte offset shifted left 16 bits OR
 * the slice index, shared by tell, seek and the fetch state. Recently left slices stay decoded in
 * cache_ so seeks back skip decoding, and spare records are reused by later decodings.
 */
#include "readdata/cram/CRAMImpl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "readdata/cram/CramIndex.h"
#include "readdata/cram/CramRef.h"
#include "readdata/bam/BAMImpl.h"
#include "readdata/fasta/FAHandle.h"

using cram::CramFormatError;

// Whole contigs through the shared cache; the last contig stays held.
class CRAMImpl::Reference : public cram::ReferenceSource {
 public:
  Reference(std::shared_ptr<CramRef> cache, const std::vector<std::string>* names)
      : cache_(std::move(cache)), names_(names) {}
  // Returns the held contig's bases while tid repeats. On a new tid the old bases are released
  // before loading, so at most one contig is held, and the pointer stays valid only until another
  // tid is asked for. Ids outside the name list give null.
  const char* contigBases(int32_t tid, int64_t& length) override {
    if (tid < 0 || size_t(tid) >= names_->size()) return nullptr;
    if (tid != heldTid_) {
      held_.reset();
      try {
        held_ = cache_->contig((*names_)[size_t(tid)]);
      } catch (const Exception& e) {
        // Cache errors leave as CramFormatError, the type the decoding path throws.
        throw CramFormatError(e.what());
      }
      heldTid_ = tid;
    }
    length = int64_t(held_->size());
    return held_->data();
  }
  std::shared_ptr<CramRef> cache() const { return cache_; }

 private:
  std::shared_ptr<CramRef> cache_;
  const std::vector<std::string>* names_;
  CramRef::Bases held_;
  int32_t heldTid_ = -1;
};

namespace {

// Reads exactly n bytes; false on a short read.
bool readExactly(IOHandle* s, void* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    int64_t r = s->read(static_cast<char*>(buf) + got, n - got);
    // Zero is end of stream and negative is an error; both end the read.
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  // The text after the last '/', or the whole path when there is none.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The contig table and read groups of SAM header text.
BamHeader* headerFromText(const std::string& text, std::vector<std::string>& readGroups) {
  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
  size_t p = 0;
  while (p < text.size()) {
    size_t e = text.find('\n', p);
    if (e == std::string::npos) e = text.size();
    std::string line = text.substr(p, e - p);
    p = e + 1;
    // Only @SQ and @RG lines are parsed; every line stays in the text copied below.
    bool sq = line.compare(0, 4, "@SQ\t") == 0, rg = line.compare(0, 4, "@RG\t") == 0;
    if (!sq && !rg) continue;
    std::string sn, id;
    uint32_t ln = 0;
    size_t f = 4;
    // The <= lets a line ending in a tab yield a last, empty field. A missing SN gives an empty
    // name and a missing LN a length of 0. E.g. "@SQ\tSN:chr1\tLN:100" gives chr1 of length 100.
    while (f <= line.size()) {
      size_t t = line.find('\t', f);
      if (t == std::string::npos) t = line.size();
      std::string field = line.substr(f, t - f);
      if (field.compare(0, 3, "SN:") == 0) sn = field.substr(3);
      if (field.compare(0, 3, "LN:") == 0) ln = uint32_t(std::strtoul(field.c_str() + 3, nullptr, 10));
      if (field.compare(0, 3, "ID:") == 0) id = field.substr(3);
      f = t + 1;
    }
    if (sq) {
      names.push_back(sn);
      lengths.push_back(ln);
    } else {
      readGroups.push_back(id);
    }
  }
  auto* h = static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader)));
  int32_t n = int32_t(names.size());
  h->n_targets = n;
  // At least one slot is allocated, so a header without @SQ lines still has non-null arrays.
  h->target_name = static_cast<char**>(std::calloc(size_t(n > 0 ? n : 1), sizeof(char*)));
  h->target_len = static_cast<uint32_t*>(std::calloc(size_t(n > 0 ? n : 1), sizeof(uint32_t)));
  for (int32_t i = 0; i < n; ++i) {
    h->target_name[i] = strdup(names[size_t(i)].c_str());
    h->target_len[i] = lengths[size_t(i)];
  }
  // l_text excludes the NUL appended below.
  h->l_text = uint32_t(text.size());
  h->text = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(h->text, text.data(), text.size());
  h->text[text.size()] = 0;
  return h;
}

void freeHeader(BamHeader* h) {
  if (!h) return;
  // The struct itself was calloc'ed by headerFromText, so it is freed apart from its contents.
  BamHeader::destroy(h);
  std::free(h);
}

// The CRAM fetch state seeks on every request, also to the slice it is in:
// a slice's address names its start, while the handle may stand anywhere
// inside its decoded records.
class CramFetchState : public BAMHandle::FetchState {
 public:
  using FetchState::FetchState;
  int32_t seek(int64_t voffset) override {
    // cur is taken before seeking so fseeks counts only moves to another container: 5000<<16|0 and
    // 5000<<16|3 share one and add none.
    int64_t cur = handle->tell();
    handle->stats.seeks++;
    if (handle->seek(voffset) < 0)
      throw RuntimeError(ERROR_MESSAGE("Failed to read %s: %s\n", handle->path.c_str(), handle->errorText()));
    if ((cur >> 16) != (voffset >> 16)) handle->stats.fseeks++;
    // A slice is sought from its start; the records before the region are
    // passed over where they lie.  Chunks end at slice borders, so this
    // skips exactly the records reading on would skip.
    if (tid >= 0 && !linear)
      handle->stats.skipped += static_cast<CRAMImpl*>(handle)->skipDecoded(
          [this](const BamRecord* r) { return relation(r) < 0; });
    return 0;
  }
};

}  // namespace

CRAMImpl::CRAMImpl(const char* path) : BAMHandle(path, "CRAM") {}

CRAMImpl::CRAMImpl(IOHandle* stream, const char* path) : BAMHandle(stream, path, "CRAM") {}

CRAMImpl::~CRAMImpl() {
  close();
  freeHeader(ownedHeader_);
}

void CRAMImpl::fail(int32_t code, const std::string& why) { setError(code, why.c_str()); }

void CRAMImpl::retireRecords() {
  // An empty slice is not cached. The container is shared by pointer, so its payload stays while a
  // cached slice uses it. The newest entry goes first, and beyond kCachedSlices the oldest is
  // evicted and its records recycled.
  if (current_ && !records_.empty()) {
    cache_.push_front({current_, slice_, std::move(records_)});
    if (cache_.size() > kCachedSlices) {
      recycle(cache_.back().records);
      cache_.pop_back();
    }
  }
  records_.clear();
  next_ = 0;
}

bool CRAMImpl::takeCached(int64_t offset, size_t slice) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->container->offset != offset || it->slice != slice) continue;
    // The hit leaves the cache before retireRecords pushes the current slice in, so that eviction
    // cannot drop it.
    CachedSlice hit = std::move(*it);
    cache_.erase(it);
    retireRecords();
    current_ = std::move(hit.container);
    slice_ = slice;
    records_ = std::move(hit.records);
    next_ = 0;
    nextCounter_ = -1;  // counters are checked on decoding, in file order
    return true;
  }
  return false;
}

void CRAMImpl::clearRecords() {
  // Unlike retireRecords, this does not cache the slice.
  recycle(records_);
  next_ = 0;
}

void CRAMImpl::recycle(std::vector<BamRecord*>& records) {
  // A slice's worth, and some, is what the next decoding takes; the rest
  // would only hold memory.
  constexpr size_t kKeep = 20000;
  BamRecord::recycle(records, spare_, kKeep);
}

void CRAMImpl::open(const char* mode) {
  if (!mode || mode[0] != 'r')
    throw RuntimeError(ERROR_MESSAGE("Failed to open cram file %s: %s\n", path.c_str(),
                                     "this handle only reads CRAM files"));
  if (!stream) {
    // errno is cleared so a failure that sets none reports a corrupted or truncated file rather
    // than an earlier error.
    errno = 0;
    stream = IOHandle::open(path.c_str(), "r");
    if (!stream)
      throw RuntimeError(ERROR_MESSAGE("Failed to open cram file %s: %s\n", path.c_str(),
                                       errno ? std::strerror(errno) : "corrupted or truncated file"));
  }
  context_.namePrefix = baseName(path);
  try {
    // Format errors become RuntimeError naming the path.
    readDefinitionAndHeader();
  } catch (const CramFormatError& e) {
    throw RuntimeError(ERROR_MESSAGE("Failed to open cram file %s: %s\n", path.c_str(), e.what()));
  }
}

void CRAMImpl::readDefinitionAndHeader() {
  uint8_t def[26];
  // The file definition is 26 bytes: "CRAM", major and minor version, then bytes this code does
  // not use.
  if (stream->seek(0, SEEK_SET) != 0 || !readExactly(stream, def, 26) || std::memcmp(def, "CRAM", 4) != 0)
    throw CramFormatError("not a CRAM file (no CRAM file definition)");
  // Major times 256 plus minor: 3.0 gives 768 and 2.1 gives 513.
  version_ = def[4] * 256 + def[5];
  if (def[4] < 1 || def[4] > 3)
    throw CramFormatError("CRAM version " + std::to_string(def[4]) + "." + std::to_string(def[5]) +
                          " is not supported");
  context_.version = version_;
  cram::ContainerHeader h;
  if (!cram::readContainerHeader(stream, version_, ignoreCrc_, h))
    throw CramFormatError("file ends before its SAM header");
  fileSize_ = stream->size();
  // With no known size the bound checks below never trigger.
  if (fileSize_ < 0) fileSize_ = INT64_MAX;
  if (26 + h.headerSize + int64_t(h.length) > fileSize_) throw CramFormatError("SAM header container cut short");
  std::vector<uint8_t> payload(size_t(h.length));
  if (!readExactly(stream, payload.data(), payload.size())) throw CramFormatError("SAM header container cut short");
  cram::ByteCursor c(payload.data(), payload.size());
  cram::CramBlock b = cram::readBlock(c, version_, ignoreCrc_);
  cram::decompressBlock(b);
  if (b.content != cram::kFileHeaderBlock) throw CramFormatError("first container holds no SAM header");
  cram::ByteCursor t(b.data.data(), b.data.size());
  // The block holds a 32-bit length, then that many bytes of text.
  uint32_t len = t.u32();
  const uint8_t* text = t.take(len);
  headerText_.assign(reinterpret_cast<const char*>(text), len);
  // Writers may pad the text with NULs.
  size_t nul = headerText_.find('\0');
  if (nul != std::string::npos) headerText_.resize(nul);
  // The first container follows the header container: with a 30-byte container header and length
  // 1000 it starts at 26+30+1000 = 1056.
  firstContainer_ = pending_ = 26 + h.headerSize + h.length;
  nextCounter_ = 0;
  context_.readGroups.clear();
  freeHeader(ownedHeader_);
  ownedHeader_ = header = headerFromText(headerText_, context_.readGroups);
  context_.contigNames.clear();
  // Names indexed by tid, read by the reference source.
  for (int32_t i = 0; i < header->n_targets; ++i) context_.contigNames.push_back(header->target_name[i]);
  current_.reset();
  clearRecords();
  atEnd_ = false;
  // All decoding state is reset and the stream left at the first container.
  if (stream->seek(firstContainer_, SEEK_SET) != firstContainer_) throw CramFormatError("cannot seek past the header");
}

int32_t CRAMImpl::close() {
  // clearRecords moves the current slice into spare_ first, so the loop below destroys those
  // records too.
  clearRecords();
  current_.reset();
  for (auto& c : cache_)
    for (BamRecord* r : c.records) BamRecord::destroy(r);
  cache_.clear();
  for (BamRecord* r : spare_) BamRecord::destroy(r);
  spare_.clear();
  int32_t r = 0;
  if (stream) {
    // Returns 0 when no stream was open; afterwards read1 reports "file is not open".
    r = stream->close();
    delete stream;
    stream = nullptr;
  }
  return r;
}

void CRAMImpl::setReference(FAHandle* ref) {
  reference = ref;
  if (ref) {
    // The source reads names through a pointer to context_.contigNames, so it stays bound to this
    // handle's list.
    referenceSource_ = std::make_unique<Reference>(CramRef::forFasta(ref), &context_.contigNames);
    context_.reference = referenceSource_.get();
  } else {
    referenceSource_.reset();
    context_.reference = nullptr;
  }
}

bool CRAMImpl::setOptions(const std::map<std::string, std::string>& options) {
  std::string unknown;
  bool ok = true;
  for (const auto& [key, value] : options) {
    // verbose is accepted and its value checked, but it sets nothing.
    bool* target = key == "decode_md" ? &decodeMd_ : key == "ignore_md5" ? &ignoreMd5_
                 : key == "ignore_crc32" ? &ignoreCrc_ : nullptr;
    if (!target && key != "verbose") {
      unknown += unknown.empty() ? key : "," + key;
      continue;
    }
    // A bad value is reported and skipped while the other keys still apply; the result is false on
    // any problem.
    if (value != "0" && value != "1") {
      std::fprintf(stderr, "%s", ERROR_MESSAGE("%s: invalid value %s of cram read option %s (0 or 1)\n",
                                              path.c_str(), value.c_str(), key.c_str()));
      ok = false;
      continue;
    }
    if (target) *target = value == "1";
  }
  if (!unknown.empty()) {
    std::fprintf(stderr, "%s", ERROR_MESSAGE("%s: Unknown option keys: %s\n", path.c_str(), unknown.c_str()));
    ok = false;
  }
  // ignore_crc32 stays in the handle and is passed per block read; the other two go to the
  // decoder.
  context_.decodeMd = decodeMd_;
  context_.ignoreMd5 = ignoreMd5_;
  return ok;
}

CRAMImpl* CRAMImpl::clone() {
  if (!stream) return nullptr;
  IOHandle* d = stream->dup();
  if (!d || d->errorCode()) {
    std::string why = d ? d->errorText() : std::strerror(errno);
    delete d;
    throw RuntimeError(ERROR_MESSAGE("Failed to re-open %s: %s\n", path.c_str(), why.c_str()));
  }
  auto* c = new CRAMImpl(d, path.c_str());
  // Options are copied before open so ignore_crc32 already applies to the clone's header read.
  c->decodeMd_ = decodeMd_;
  c->ignoreMd5_ = ignoreMd5_;
  c->ignoreCrc_ = ignoreCrc_;
  try {
    c->open("r");
  } catch (...) {
    delete c;
    throw;
  }
  c->context_.decodeMd = decodeMd_;
  c->context_.ignoreMd5 = ignoreMd5_;
  c->index = index;
  // The index is shared and not freed by the clone.
  c->ownsIndex = 0;
  c->setReference(reference);
  c->parentStats = &stats;
  return c;
}

BAMHandle::FetchState* CRAMImpl::newFetchState() { return new CramFetchState(this); }

// The header is read in open, so this only reports whether it exists.
int32_t CRAMImpl::readHeader() { return header ? 0 : -1; }

int32_t CRAMImpl::rewind() {
  clearRecords();
  current_.reset();
  atEnd_ = false;
  errCode = 0;
  errText.clear();
  // The slice cache is kept; the counter check starts again from 0.
  pending_ = firstContainer_;
  nextCounter_ = 0;
  return 0;
}

bool CRAMImpl::loadContainer(int64_t offset) {
  retireRecords();
  current_.reset();
  // Until a container is held, positions name this offset: the end of the
  // data stays addressable as the offset of the end-of-file container.
  pending_ = offset;
  if (stream->seek(offset, SEEK_SET) != offset) throw CramFormatError("cannot seek to a container");
  auto c = std::make_shared<Container>();
  c->offset = offset;
  if (!cram::readContainerHeader(stream, version_, ignoreCrc_, c->header)) {
    // Files of 2.1 and later end with an empty container; without it the
    // file was cut short and reads may be missing.
    if (version_ >= cram::kVersion21)
      throw CramFormatError("file has no end-of-file container (truncated?)");
    return false;
  }
  // The end-of-file container also ends the data.
  if (c->header.isEof()) return false;
  if (offset + c->header.headerSize + int64_t(c->header.length) > fileSize_) throw CramFormatError("container cut short");
  c->payload.resize(size_t(c->header.length));
  if (!readExactly(stream, c->payload.data(), c->payload.size())) throw CramFormatError("container cut short");
  // The compression header is read only for containers with records or slices.
  if (c->header.records > 0 || !c->header.landmarks.empty()) {
    cram::ByteCursor cur(c->payload.data(), c->payload.size());
    cram::CramBlock b = cram::readBlock(cur, version_, ignoreCrc_);
    cram::decompressBlock(b);
    c->compression = cram::parseCompressionHeader(b, version_);
  }
  current_ = std::move(c);
  return true;
}

bool CRAMImpl::checkCounters() {
  // Read once per process: the check is on when the variable is set, non-empty and not "0".
  static const bool on = [] {
    const char* v = std::getenv("cram_check_record_counter");
    return v && *v && std::strcmp(v, "0") != 0;
  }();
  return on;
}

void CRAMImpl::decodeSliceAt(size_t slice) {
  if (takeCached(current_->offset, slice)) return;
  retireRecords();
  slice_ = slice;
  const Container& c = *current_;
  // A slice index past the landmarks leaves records_ empty.
  if (slice >= c.header.landmarks.size()) return;
  int32_t at = c.header.landmarks[slice];
  if (at < 0 || size_t(at) >= c.payload.size()) throw CramFormatError("slice landmark outside its container");
  cram::ByteCursor cur(c.payload.data() + at, c.payload.size() - size_t(at));
  cram::CramBlock hb = cram::readBlock(cur, version_, ignoreCrc_);
  cram::decompressBlock(hb);
  cram::SliceHeader sh = cram::parseSliceHeader(hb, version_);
  // Checked only from version 2.0 (512) on. E.g. a slice with counter 0 and 10000 records makes
  // 10000 the expected counter of the next slice.
  if (checkCounters() && version_ >= 2 * 256) {
    // Read in file order from the first slice, every slice's counter is the
    // number of records before it; elsewhere the slice sets the count.
    if (nextCounter_ >= 0 && sh.recordCounter != nextCounter_)
      throw CramFormatError("record counter " + std::to_string(sh.recordCounter) + " of the slice at offset " +
                            std::to_string(c.offset) + " breaks the run of counters (expected " +
                            std::to_string(nextCounter_) + ")");
    nextCounter_ = sh.recordCounter + sh.records;
  }
  std::vector<cram::CramBlock> blocks;
  for (int32_t i = 0; i < sh.numBlocks; ++i) blocks.push_back(cram::readBlock(cur, version_, ignoreCrc_));
  // Records are decoded into records_, reusing those in spare_.
  cram::decodeSlice(c.compression, sh, blocks, context_, records_, &spare_);
}

bool CRAMImpl::advance() {
  for (;;) {
    // Steps to the next slice of this container, else to the next container, whose first slice may
    // come from the cache.
    if (current_ && slice_ + 1 < current_->header.landmarks.size()) {
      decodeSliceAt(slice_ + 1);
    } else {
      int64_t offset = current_ ? current_->next() : pending_;
      if (!takeCached(offset, 0)) {
        if (!loadContainer(offset)) {
          atEnd_ = true;
          return false;
        }
        // A container without slices is skipped: with slice_ 0 and no landmarks, the next pass
        // moves on to the container after it.
        if (current_->header.landmarks.empty()) {
          slice_ = 0;
          continue;
        }
        decodeSliceAt(0);
      }
    }
    // Slices that decode to no records are passed over too.
    if (next_ < records_.size()) return true;
  }
}

int32_t CRAMImpl::read1(BamRecord** record) {
  // An error stays until seek or rewind clears it.
  if (errCode) return -1;
  if (!stream) {
    fail(kCorrupt, "file is not open");
    return -1;
  }
  try {
    while (next_ >= records_.size()) {
      if (atEnd_ || !advance()) return 0;
    }
  } catch (const std::exception& e) {
    clearRecords();
    current_.reset();
    // A message mentioning "reference" is classed as a missing reference; any other as corruption.
    fail(std::strstr(e.what(), "reference") ? kNoReference : kCorrupt, e.what());
    return -1;
  }
  const BamRecord* src = records_[next_++];
  // The decoded record stays in records_ for seeks back. The caller gets a copy, in its own record
  // or in a new one when *record is null.
  if (!*record) *record = BamRecord::create();
  if (!*record || !BamRecord::copy(*record, src)) {
    fail(kCorrupt, "out of memory");
    return -1;
  }
  return 36 + src->data_len;
}

int64_t CRAMImpl::tell() {
  // E.g. a container at byte 5000 with records left in slice 2 gives 5000*65536+2 = 327680002. A
  // consumed slice names the next slice or the next container, so seeking there resumes after it.
  if (!current_) return pending_ << 16;
  if (next_ < records_.size()) return current_->offset << 16 | int64_t(slice_);
  if (slice_ + 1 < current_->header.landmarks.size()) return current_->offset << 16 | int64_t(slice_ + 1);
  return current_->next() << 16;
}

int32_t CRAMImpl::seek(int64_t voffset) {
  if (!stream) return -1;
  errCode = 0;
  errText.clear();
  atEnd_ = false;
  // 327680002 splits into offset 5000 and slice 2.
  int64_t offset = voffset >> 16;
  size_t slice = size_t(voffset & 0xFFFF);
  // The counter check pauses until the next decoded slice sets the count.
  nextCounter_ = -1;
  if (offset >= fileSize_) {
    // The end of the data, as tell() names it after the last container.
    clearRecords();
    current_.reset();
    pending_ = offset;
    atEnd_ = true;
    return 0;
  }
  try {
    // The current slice is not looked up in the cache; it is reused below.
    if ((!current_ || current_->offset != offset || slice != slice_) && takeCached(offset, slice)) return 0;
    if (!current_ || current_->offset != offset) {
      if (!loadContainer(offset)) {
        atEnd_ = true;
        return 0;
      }
    }
    if (slice >= current_->header.landmarks.size()) {
      // Past the last slice: the next read goes on with the next container.
      clearRecords();
      // slice_ names the last slice so that advance moves to the next container; with no slices, 0
      // does the same.
      slice_ = current_->header.landmarks.empty() ? 0 : current_->header.landmarks.size() - 1;
      return 0;
    }
    // If the same slice is still decoded, reading restarts at its first record.
    if (slice == slice_ && !records_.empty())
      next_ = 0;
    else
      decodeSliceAt(slice);
  } catch (const std::exception& e) {
    clearRecords();
    current_.reset();
    fail(std::strstr(e.what(), "reference") ? kNoReference : kCorrupt, e.what());
    return -1;
  }
  return 0;
}

int32_t CRAMImpl::seekUnplaced() {
  int64_t at = -1;
  if (auto* crai = dynamic_cast<CramIndex*>(index)) {
    at = crai->unplacedAddress();
  } else if (auto* bai = dynamic_cast<BamIndex*>(index)) {
    auto [offset, exact] = bai->lastOffset(true);
    // A .bai without placed chunks may still count reads without a contig:
    // then every slice is theirs, from the first container on.
    if (offset != ~uint64_t(0)) at = int64_t(offset);
    else if (bai->n_no_coor > 0) at = firstContainer_ << 16;
  } else {
    return -1;
  }
  unplacedOffset = at;
  if (at < 0) {
    // No read without a contig: the walk ends at once.
    clearRecords();
    current_.reset();
    atEnd_ = true;
    // pending_ at the file size makes tell name the end.
    pending_ = fileSize_;
    return 0;
  }
  if (seek(at) < 0) return -1;
  // A slice may start with placed reads before its unplaced ones.
  while (next_ < records_.size() && records_[next_]->tid >= 0) ++next_;
  return 0;
}

int CRAMImpl::printReadOptionsHelp(int, char**) {
  // The keys listed are those setOptions accepts.
  std::fprintf(stderr, "supported cram %s options as key/value pairs, separated by \",\":\n", "read");
  std::fprintf(stderr, "  verbose:      1/0 (default: 0)\n");
  std::fprintf(stderr, "  decode_md:    1/0 (default: 1)\n");
  std::fprintf(stderr, "  ignore_md5:   1/0 (default: 0)\n");
  std::fprintf(stderr, "  ignore_crc32: 1/0 (default: 0)\n");
  return 0;
}

int CRAMImpl::printWriteOptionsHelp(int, char**) {
  // None of these keys is accepted by this class's setOptions, and open only allows reading.
  std::fprintf(stderr, "supported cram %s options as key/value pairs, separated by \",\":\n", "write");
  std::fprintf(stderr, "  verbose:              1/0 (default: 0)\n");
  std::fprintf(stderr, "  reads_per_slice:      records per slice (default: 10000)\n");
  std::fprintf(stderr, "  slices_per_container: slices per container (default: 1)\n");
  std::fprintf(stderr, "  embed_ref:            1/0, store the reference in each slice (default: 0)\n");
  std::fprintf(stderr, "  no_ref:               1/0, store bases without a reference (default: 0)\n");
  std::fprintf(stderr, "  compressor:           gzip, bzip2, lzma, rans, joined with + (default: gzip, rans for qualities)\n");
  std::fprintf(stderr, "  compression_level:    0-9 (default: 5)\n");
  std::fprintf(stderr, "  version:              2.1, 3.0 (default: 3.0)\n");
  std::fprintf(stderr, "  output_index_file:    the one index to write, named .crai or .bai; empty for none\n"
                       "                        (default: CRAM_INDEX_OUTPUT_FORMAT, BOTH, CRAI, BAI or NONE; unset: both)\n");
  std::fprintf(stderr, "  prefix, bases_per_container, multi_ref_per_slice: accepted, no effect\n");
  return 0;
}
