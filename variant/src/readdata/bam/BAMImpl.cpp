/*
 * Reads and writes BAM files through a BGZF stream. open() wraps a raw IOHandle, either the one
 * given to the constructor or one opened from the path, in a BGZFHandle. readHeader() then parses
 * the magic, header text and reference list into a header this object owns, and read1() and
 * write1() move one record at a time. Each record read is checked against the contig count from
 * targetLimit(). Stream failures are copied into the handle's error state by copyStreamError().
 * Most methods return -1 after that, while open, clone, setIndex and ensureRoom throw
 * RuntimeError.
 */
#include "readdata/bam/BAMImpl.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "readdata/io/BGZFHandle.h"

namespace {

const uint8_t kBamMagic[4] = {'B', 'A', 'M', 1};

// Reads up to n bytes, across block ends; the count read, -1 on error.
int64_t readFully(IOHandle* s, void* buffer, size_t n) {
  // A single read may return fewer bytes than asked, for example at a block end, so the loop keeps
  // going until n bytes arrive. A zero return ends the loop early with a short count, which
  // callers compare against n.
  auto* p = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  while (got < n) {
    int64_t r = s->read(p + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += size_t(r);
  }
  return int64_t(got);
}

// Reads n bytes into out, growing it only as data arrives, so that a length
// field of a damaged file cannot make us allocate more than the file holds.
// False when the stream ends first or fails.
bool readGrowing(IOHandle* s, uint64_t n, std::vector<char>& out) {
  // With 1 MiB steps, a claimed 3.5 MiB reads as 1, 1, 1 and 0.5 MiB. If the file ends after 1.2
  // MiB, the second step fails with only 2 MiB allocated.
  constexpr uint64_t kStep = 1 << 20;
  out.clear();
  while (out.size() < n) {
    size_t step = size_t(std::min<uint64_t>(kStep, n - out.size()));
    size_t at = out.size();
    out.resize(at + step);
    if (readFully(s, out.data() + at, step) != int64_t(step)) return false;
  }
  return true;
}

}  // namespace

BAMImpl::BAMImpl(const char* path) : BAMHandle(path, "BAM") {}
BAMImpl::BAMImpl(IOHandle* stream, const char* path) : BAMHandle(stream, path, "BAM") {}

namespace {
void freeHeader(BamHeader* h) {
  BamHeader::destroy(h);
  std::free(h);
}
}  // namespace

// The owned header is freed even when setHeader pointed header elsewhere. If close() fails it
// keeps bgzf, which is why bgzf is deleted again here.
BAMImpl::~BAMImpl() {
  freeHeader(ownedHeader_);
  header = nullptr;
  close();
  delete bgzf;
  bgzf = nullptr;
  delete stream;  // only when never opened
}

void BAMImpl::copyStreamError() {
  if (bgzf) setError(bgzf->errorCode(), bgzf->errorText());
}

// stream is cleared first so the destructor does not delete it a second time once it has been
// passed to the BGZF layer.
void BAMImpl::open(const char* mode) {
  IOHandle* s = stream;
  stream = nullptr;
  if (!s) s = IOHandle::open(path.c_str(), mode);
  if (!s) throw RuntimeError(ERROR_MESSAGE("Failed to open %s: %s\n", path.c_str(), std::strerror(errno)));
  bgzf = new BGZFHandle(s, compressionLevelFromMode(mode, -1));
  if (bgzf->errorCode()) {
    std::string why = bgzf->errorText();
    delete bgzf;
    bgzf = nullptr;
    throw RuntimeError(ERROR_MESSAGE("Failed to open %s: %s\n", path.c_str(), why.c_str()));
  }
}

int32_t BAMImpl::close() {
  if (!bgzf) return 0;
  // On failure bgzf is kept, so its error text stays readable; the destructor deletes it later.
  if (bgzf->close() < 0) {
    copyStreamError();
    return -1;
  }
  delete bgzf;
  bgzf = nullptr;
  return 0;
}

BAMImpl* BAMImpl::clone() {
  if (!bgzf) return nullptr;
  // The clone reads through its own duplicate of the stream. It shares the index and reference
  // without owning them, and its parentStats points into this object's stats.
  IOHandle* d = bgzf->dup();
  if (!d) throw RuntimeError(ERROR_MESSAGE("Failed to re-open %s: %s\n", path.c_str(), bgzf->errorText()));
  if (d->errorCode()) {
    std::string why = d->errorText();
    delete d;
    throw RuntimeError(ERROR_MESSAGE("Failed to re-open %s: %s\n", path.c_str(), why.c_str()));
  }
  auto* c = new BAMImpl(path.c_str());
  c->bgzf = static_cast<BGZFHandle*>(d);
  c->index = index;
  c->ownsIndex = 0;
  c->reference = reference;
  c->parentStats = &stats;
  // The clone holds no header, but still checks contig numbers against it.
  if (!header && getHeader() == nullptr) c->cloneTargets_ = cloneTargets_;
  else c->cloneTargets_ = header->n_targets;
  return c;
}

void BAMImpl::startAsync(thread_coop* pool, IOHandle::BlockCallback cb, void* user,
                         IOHandle::SizeHint hint) {
  if (bgzf) bgzf->setAsync(pool, cb, user, hint);
}

bool BAMImpl::indexMatchesHeader(const char** why) {
  // With no index or no header there is nothing to compare. A negative count from the index means
  // unknown and is accepted.
  if (!index || !header) return true;
  int32_t n = index->contigCount();
  if (n >= 0 && n != header->n_targets) {
    *why = "index does not match the header's contig list";
    return false;
  }
  return true;
}

int32_t BAMImpl::readHeader() {
  if (!bgzf) {
    setError(kBadHeader, "Invalid BAM header");
    return -1;
  }
  // Seeking to 0 lets rewind() reread the header after records have been read.
  if (bgzf->seek(0, 0) < 0) {
    copyStreamError();
    return -1;
  }
  uint8_t magic[4];
  int64_t n = readFully(bgzf, magic, 4);
  if (n < 0) {
    copyStreamError();
    return -1;
  }
  if (n != 4 || std::memcmp(magic, kBamMagic, 4) != 0) {
    setError(kBadHeader, "Invalid BAM header");
    return -1;
  }
  // This tells a failing stream apart from data that simply ends early.
  auto fail = [this]() {
    if (bgzf->errorCode())
      copyStreamError();
    else
      setError(kTruncated, "corrupted or truncated");
    return -1;
  };
  uint8_t word[4];
  std::vector<char> text;
  if (readFully(bgzf, word, 4) != 4) return fail();
  uint32_t lText = loadU32(word);
  if (!readGrowing(bgzf, lText, text)) return fail();
  if (readFully(bgzf, word, 4) != 4) return fail();
  int32_t nRef = loadI32(word);
  // A negative reference count can only come from a damaged file.
  if (nRef < 0) return fail();
  std::vector<std::vector<char>> names;
  std::vector<uint32_t> lengths;
  for (int32_t i = 0; i < nRef; ++i) {
    if (readFully(bgzf, word, 4) != 4) return fail();
    uint32_t lName = loadU32(word);
    names.emplace_back();
    // A zero-length name is refused. The appended NUL ends a name even when the file left out its
    // terminator.
    if (lName == 0 || !readGrowing(bgzf, lName, names.back())) return fail();
    names.back().push_back(0);  // a name missing its NUL still ends here
    if (readFully(bgzf, word, 4) != 4) return fail();
    lengths.push_back(loadU32(word));
  }
  auto* h = static_cast<BamHeader*>(std::calloc(1, sizeof(BamHeader)));
  h->n_targets = nRef;
  // At least one slot is allocated, so a header with no contigs still has non-null arrays.
  h->target_name = static_cast<char**>(std::calloc(size_t(std::max(nRef, 1)), sizeof(char*)));
  h->target_len = static_cast<uint32_t*>(std::calloc(size_t(std::max(nRef, 1)), sizeof(uint32_t)));
  for (int32_t i = 0; i < nRef; ++i) {
    h->target_name[i] = strdup(names[size_t(i)].data());
    h->target_len[i] = lengths[size_t(i)];
  }
  h->l_text = lText;
  // One extra byte holds the terminator; an empty text gives a one-byte buffer holding "".
  h->text = static_cast<char*>(std::malloc(size_t(lText) + 1));
  if (lText) std::memcpy(h->text, text.data(), lText);
  h->text[lText] = 0;
  // Any earlier header built here is freed, and pointers to it become invalid; rewind() avoids
  // this.
  freeHeader(ownedHeader_);
  ownedHeader_ = header = h;
  ownsHeader = 1;
  const char* why = nullptr;
  // The index may have been set before the header existed, so the count check happens here as
  // well.
  if (!indexMatchesHeader(&why)) {
    setError(kIndexMismatch, why);
    return -1;
  }
  return 0;
}

int32_t BAMImpl::writeHeader() {
  if (!bgzf || !header) {
    setError(kBadHeader, "Invalid BAM header");
    return -1;
  }
  auto put32 = [this](uint32_t v) { bgzf->write(&v, 4); };
  bgzf->write(kBamMagic, 4);
  put32(header->l_text);
  if (header->l_text) bgzf->write(header->text, header->l_text);
  put32(uint32_t(header->n_targets));
  for (int32_t i = 0; i < header->n_targets; ++i) {
    const char* name = header->target_name[i];
    // The stored length counts the terminator: "chr1" is written as 5 bytes.
    uint32_t l = uint32_t(std::strlen(name) + 1);
    put32(l);
    bgzf->write(name, l);
    put32(header->target_len[i]);
  }
  // The header ends its own block, so the first record starts a new one.
  if (bgzf->flush() < 0) {
    copyStreamError();
    return -1;
  }
  return 0;
}

int32_t BAMImpl::rewind() {
  // Pointers others hold into the current header must stay valid.
  BamHeader* held = header;
  BamHeader* heldOwned = ownedHeader_;
  int32_t heldFlag = ownsHeader;
  header = ownedHeader_ = nullptr;
  int32_t r = readHeader();
  freeHeader(ownedHeader_);
  header = held;
  ownedHeader_ = heldOwned;
  ownsHeader = heldFlag;
  return r;
}

int32_t BAMImpl::seekUnplaced() {
  auto* bai = dynamic_cast<BamIndex*>(index);
  if (!bai || !bgzf) return -1;
  // An exact all-ones offset sends reading back to just after the header, through rewind().
  auto [offset, exact] = bai->lastOffset(false);
  if (exact && offset == ~uint64_t(0)) return rewind();
  unplacedOffset = int64_t(offset);
  if (bgzf->seek(int64_t(offset), 0) < 0) {
    copyStreamError();
    return -1;
  }
  if (exact) return 0;
  BamRecord* r = nullptr;
  int64_t at = tell();
  // Starting from the end of the last indexed chunk, records are skipped until one has tid < 0. at
  // holds that record's start, so the seek below lands on it.
  for (;;) {
    at = tell();
    int32_t n = read1(&r);
    if (n <= 0 || r->tid < 0) break;
  }
  BamRecord::destroy(r);
  // A nonpositive read1 means either end of file or an error; errCode tells them apart.
  if (errCode) return -1;
  if (bgzf->seek(at, 0) < 0) {
    copyStreamError();
    return -1;
  }
  return 0;
}

int32_t BAMImpl::read1(BamRecord** rp) {
  if (!bgzf) {
    setError(kTruncated, "corrupted or truncated");
    return -1;
  }
  BamRecord* r = *rp;
  if (!r) *rp = r = BamRecord::create();
  // The block size and the fixed fields in one read: every record has both.
  uint8_t core[36];
  // The return value is the bytes consumed, blockSize + 4: a block size of 60 leaves 28 data bytes
  // and returns 64.
  int64_t n = readFully(bgzf, core, 36);
  if (n == 0) return 0;
  if (n < 0) {
    copyStreamError();
    return -1;
  }
  // A short read of 1 to 35 bytes is reported as truncated. The n >= 4 test only keeps loadI32
  // within what was read.
  int32_t blockSize = n >= 4 ? loadI32(core) : 0;
  // A block of 32 bytes or less has no room for a name.
  if (n != 36 || blockSize <= 32) {
    setError(kTruncated, "corrupted or truncated");
    return -1;
  }
  // Packed fields: bin takes the high 16 bits, mapq the next 8 and l_qname the low 8. flag and
  // n_cigar share the second word the same way.
  uint32_t binMqNl = loadU32(core + 12), flagNc = loadU32(core + 16);
  r->tid = loadI32(core + 4);
  r->pos = loadI32(core + 8);
  r->bin = uint16_t(binMqNl >> 16);
  r->mapq = uint8_t(binMqNl >> 8);
  r->l_qname = uint8_t(binMqNl);
  // A name needs at least one character plus its NUL.
  if (r->l_qname < 2) {
    setError(kEmptyName, "empty query name");
    return -1;
  }
  r->flag = uint16_t(flagNc >> 16);
  r->n_cigar = uint16_t(flagNc);
  r->l_qseq = loadI32(core + 20);
  r->mtid = loadI32(core + 24);
  r->mpos = loadI32(core + 28);
  r->isize = loadI32(core + 32);
  r->data_len = 0;
  int32_t dataLen = blockSize - 32;
  // A damaged block size must not make us allocate more than the file
  // holds: beyond 1 MiB the buffer grows only as the data arrive.
  for (int64_t got = 0; got < dataLen;) {
    // The buffer doubles from 1 MiB: for 3 MiB of data, want is 1, 2 and then 3 MiB, and each pass
    // reads only the new part.
    int64_t want = std::min<int64_t>(dataLen, std::max<int64_t>(2 * got, 1 << 20));
    if (!BamRecord::reserve(r, want)) {
      setError(kTruncated, "corrupted or truncated");
      return -1;
    }
    n = readFully(bgzf, r->data + got, size_t(want - got));
    if (n != want - got) {
      if (n < 0) copyStreamError();
      else setError(kTruncated, "corrupted or truncated");
      return -1;
    }
    got = want;
  }
  r->data_len = dataLen;
  const char* why = nullptr;
  int32_t limit = targetLimit();
  if (int32_t code = BamRecord::layoutFault(r, limit, &why)) {
    // The record is named in the error itself, so that whichever reader
    // meets it reports it once, with the file.
    std::string detail;
    if (code == kBadTid) {
      // The record's own tid is blamed when it is below -1 or at least limit, and the mate tid
      // otherwise. With limit 3, tid 1 and mtid 5, the message reads "mate tid 5".
      const bool own = r->tid < -1 || (limit >= 0 && r->tid >= limit);
      detail = std::string("read ") + r->qname() + " has out of bound " + (own ? "tid " : "mate tid ") +
               std::to_string(own ? r->tid : r->mtid);
      why = detail.c_str();
    }
    // The lengths are zeroed so that the record left behind after the error describes no data.
    r->data_len = 0;
    r->l_aux = 0;
    r->n_cigar = 0;
    r->l_qseq = 0;
    setError(code, why);
    return -1;
  }
  // The aux bytes are whatever remains after the name, 4 bytes per CIGAR op, the packed bases and
  // the qualities. For data 100, name 10, 2 ops and 30 bases: 100-10-8-15-30 = 37.
  r->l_aux = dataLen - r->l_qname - 4 * r->n_cigar - (r->l_qseq + 1) / 2 - r->l_qseq;
  r->end = BamRecord::alignmentEnd(r);
  return blockSize + 4;
}

int32_t BAMImpl::write1(const BamRecord* r, int32_t n, const uint8_t* data) {
  if (r->l_qname < 2) {
    setError(kEmptyName, "output empty query name");
    return -1;
  }
  // Asking for room for the whole record before writing lets it start a new block instead of being
  // split.
  if (!bgzf || bgzf->ensureRoom(size_t(n) + 36) < 0) {
    copyStreamError();
    return -1;
  }
  int32_t bin = r->pos < 0 ? kUnplacedBin : binOf(r->pos, BamRecord::alignmentEnd(r));
  // A computed bin that does not fit the 16-bit field falls back to the record's stored bin.
  if (bin > 0xFFFF) bin = r->bin;
  uint8_t core[36];
  // The block size leaves out its own 4 bytes: n = 28 gives 60, which matches read1's blockSize +
  // 4 = 64 = n + 36.
  int32_t words[9] = {n + 32, r->tid, r->pos,
                      int32_t(uint32_t(bin) << 16 | uint32_t(r->mapq) << 8 | r->l_qname),
                      int32_t(uint32_t(r->flag) << 16 | r->n_cigar), r->l_qseq, r->mtid, r->mpos,
                      r->isize};
  std::memcpy(core, words, 36);
  bgzf->write(core, 36);
  if (n) bgzf->write(data, size_t(n));
  if (bgzf->errorCode()) {
    copyStreamError();
    return -1;
  }
  return n + 36;
}

int32_t BAMImpl::write(BamRecord* record) {
  return write1(record, record->data_len, record->data);
}

// seek(0, 1) reports the current virtual offset; a handle that is not open reports 0.
int64_t BAMImpl::tell() { return bgzf ? bgzf->seek(0, 1) : 0; }

int32_t BAMImpl::seek(int64_t voffset) {
  if (!bgzf) return -1;
  if (bgzf->seek(voffset, 0) < 0) {
    copyStreamError();
    return -1;
  }
  return 0;
}

int32_t BAMImpl::flush() {
  if (!bgzf) return 0;
  if (bgzf->flush() < 0) {
    copyStreamError();
    return -1;
  }
  return 0;
}

void BAMImpl::setIndex(BamIndexBase* idx) {
  BAMHandle::setIndex(idx);
  // Both checks need a header; without one the index is accepted as it is.
  if (!header) return;
  if (!BamIndex::checkContigLengths(header))
    throw RuntimeError(ERROR_MESSAGE(
        "Failed to create bam index for BAM file %s, contig length out of range\n", path.c_str()));
  const char* why = nullptr;
  if (!indexMatchesHeader(&why))
    throw RuntimeError(ERROR_MESSAGE("Failed to load index of %s: %s\n", path.c_str(), why));
}

void BAMImpl::setHeader(BamHeader* h) {
  header = h;
  // Only the header readHeader built counts as owned. ownedHeader_ is kept either way and freed in
  // the destructor.
  ownsHeader = h && h == ownedHeader_;
}

int64_t BAMImpl::recordCount() {
  auto* bai = dynamic_cast<BamIndex*>(index);
  // An index that is not a .bai counts no records.
  return bai ? bai->recordCount() : 0;
}

void BAMImpl::ensureRoom(size_t n) {
  if (!bgzf || bgzf->ensureRoom(n) < 0)
    throw RuntimeError(ERROR_MESSAGE("Failed to write to %s: %s\n", path.c_str(),
                                     bgzf ? bgzf->errorText() : "not open"));
}
