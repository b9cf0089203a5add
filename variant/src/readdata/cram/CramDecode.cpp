/*
 * Turns a container's compression header and its slices' blocks into BAM records.
 * parseCompressionHeader reads the preservation map, the data-series encodings and the tag
 * encodings into decoders, and parseSliceHeader reads a slice's header block. decodeSlice
 * decompresses the slice's blocks and sets up a reference window. It then decodes every record in
 * order through the series decoders, rebuilding sequence, qualities, CIGAR and, when asked, MD and
 * NM from read features. Mates inside the slice are linked afterwards, and BamRecords are produced
 * last. Record buffers are thread-local and reused from slice to slice; releaseThreadScratch frees
 * them.
 */
#include "readdata/cram/CramDecode.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "readdata/bam/BamRecord.h"

namespace cram {

// Indexed by series constant: parseCompressionHeader finds a series' index by matching its two
// letters here, so the order must follow the series enum.
const char kSeriesNames[kSeriesCount][3] = {
    "BF", "CF", "RI", "RL", "AP", "RG", "RN", "MF", "NS", "NP", "TS", "NF", "TL", "FN", "FC",
    "FP", "BA", "QS", "IN", "SC", "BS", "DL", "RS", "PD", "HC", "BB", "QQ", "MQ", "TC", "TN"};

namespace {

// Decides whether a series' decoder yields integers, single bytes or byte arrays.
ValueKind kindOf(int s) {
  switch (s) {
    case kFC: case kBA: case kBS: case kQS: case kTC:
      return ValueKind::kByte;
    case kIN: case kSC: case kBB: case kQQ: case kRN:
      return ValueKind::kByteArray;
    default:
      return ValueKind::kInt;
  }
}

// Row of the substitution matrix; any base but A, C, G or T uses the N row.
int baseIndex(char b) {
  switch (b) {
    case 'A': case 'a': return 0;
    case 'C': case 'c': return 1;
    case 'G': case 'g': return 2;
    case 'T': case 't': return 3;
    default: return 4;
  }
}

// Checks that a map's entries used exactly the byte count its size field
// announced.
void checkMapSize(const ByteCursor& c, size_t start, int32_t size, const char* what) {
  // The size is counted from just after the size field, so start must be the offset after it.
  if (size < 0 || c.offset() - start != size_t(size))
    throw CramFormatError(std::string(what) + " size does not match its entries");
}

}  // namespace

CompressionHeader parseCompressionHeader(const CramBlock& block, int32_t version) {
  if (block.content != kCompressionHeaderBlock)
    throw CramFormatError("container does not start with a compression header");
  ByteCursor c(block.data.data(), block.data.size());
  CompressionHeader h;
  // Before 2.0 the header opens with four ITF8 values and a counted ITF8 list, which are skipped
  // here.
  if (version < 2 * 256) {
    for (int i = 0; i < 4; ++i) c.itf8();
    int32_t n = c.itf8();
    for (int32_t i = 0; i < n; ++i) c.itf8();
  }
  // Default substitutions: for each reference base, the four other bases in code order 0 to 3.
  // They apply when no SM key is present.
  static const char* const kDefaultSubst[5] = {"CGTN", "AGTN", "ACTN", "ACGN", "ACGT"};
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) h.substitution[size_t(i)][size_t(j)] = kDefaultSubst[i][j];

  // Preservation map.
  int32_t size = c.itf8();
  size_t start = c.offset();
  int32_t n = c.itf8();
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t* key = c.take(2);
    auto is = [&](const char* k) { return key[0] == k[0] && key[1] == k[1]; };
    if (is("RN")) {
      h.readNames = c.byte() != 0;
    } else if (is("AP")) {
      h.deltaPositions = c.byte() != 0;
    } else if (is("RR")) {
      h.referenceRequired = c.byte() != 0;
    } else if (is("SM")) {
      // One byte per reference base in ACGTN order, holding four 2-bit codes high bits first, one
      // per other base in ACGTN order. Example: byte 0x1B for A is 00 01 10 11, which gives C, G,
      // T, N codes 0 to 3.
      const uint8_t* sm = c.take(5);
      static const char kBases[] = "ACGTN";
      for (int r = 0; r < 5; ++r) {
        int slot = 0;
        for (int b = 0; b < 5; ++b) {
          if (b == r) continue;
          int code = (sm[r] >> (6 - 2 * slot)) & 3;
          h.substitution[size_t(r)][size_t(code)] = kBases[b];
          ++slot;
        }
      }
    } else if (is("TD")) {
      int32_t len = c.itf8();
      if (len < 0) throw CramFormatError("negative tag dictionary size");
      const uint8_t* td = c.take(size_t(len));
      std::vector<std::array<char, 3>> line;
      // NUL-separated lines, each a run of 3-byte entries: two tag letters and a type letter.
      for (int32_t k = 0; k < len;) {
        if (td[k] == 0) {
          h.tagLines.push_back(std::move(line));
          line.clear();
          ++k;
          continue;
        }
        if (k + 3 > len) throw CramFormatError("tag dictionary entry cut short");
        line.push_back({char(td[k]), char(td[k + 1]), char(td[k + 2])});
        k += 3;
      }
      // A dictionary whose last line lacks its NUL still ends that line.
      if (!line.empty()) h.tagLines.push_back(std::move(line));
    } else if (is("MI") || is("UI") || is("PI")) {
      c.byte();
    } else {
      std::fprintf(stderr, "Unrecognised preservation map key %c%c\n", key[0], key[1]);
      // An unknown key is given a one-byte value so parsing can go on; checkMapSize throws if that
      // guess was wrong.
      c.byte();
    }
  }
  checkMapSize(c, start, size, "preservation map");

  // Data-series encodings.
  size = c.itf8();
  start = c.offset();
  n = c.itf8();
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t* key = c.take(2);
    int32_t id = c.itf8();
    int32_t len = c.itf8();
    if (len < 0) throw CramFormatError("negative encoding parameter size");
    const uint8_t* params = c.take(size_t(len));
    int s = 0;
    while (s < kSeriesCount && !(kSeriesNames[s][0] == char(key[0]) && kSeriesNames[s][1] == char(key[1]))) ++s;
    if (s == kSeriesCount) {
      bool silent = (key[0] == 'T' && (key[1] == 'M' || key[1] == 'V')) || id == kEncNull;
      if (!silent) std::fprintf(stderr, "Unrecognised key: %.2s\n", reinterpret_cast<const char*>(key));
      continue;
    }
    // A null encoding leaves the series without a decoder; need() throws only if a record later
    // reads that series.
    if (id == kEncNull) continue;
    h.series[size_t(s)] = makeDecoder(id, params, size_t(len), kindOf(s), version);
  }
  checkMapSize(c, start, size, "data series encoding map");

  // Tag encodings.
  size = c.itf8();
  start = c.offset();
  n = c.itf8();
  for (int32_t i = 0; i < n; ++i) {
    int32_t key = c.itf8();
    int32_t id = c.itf8();
    int32_t len = c.itf8();
    if (len < 0) throw CramFormatError("negative encoding parameter size");
    const uint8_t* params = c.take(size_t(len));
    // Masked to 24 bits so it matches the key decodeSlice builds from a tag-line entry's three
    // letters.
    h.tags[key & 0xFFFFFF] = makeDecoder(id, params, size_t(len), ValueKind::kByteArray, version);
  }
  checkMapSize(c, start, size, "tag encoding map");
  return h;
}

SliceHeader parseSliceHeader(const CramBlock& block, int32_t version) {
  if (block.content != kSliceHeaderBlock && block.content != kReservedBlock)
    throw CramFormatError("slice does not start with a slice header");
  ByteCursor c(block.data.data(), block.data.size());
  SliceHeader h;
  // A header of the reserved content type has no reference id, start, span or embedded reference
  // id.
  bool mapped = block.content == kSliceHeaderBlock;
  if (mapped) {
    h.refId = c.itf8();
    h.refStart = c.itf8();
    h.refSpan = c.itf8();
  }
  h.records = c.itf8();
  // The record counter is LTF8 from 3.0, ITF8 in 2.x, and absent before 2.0.
  if (version >= kVersion30)
    h.recordCounter = c.ltf8();
  else if (version >= 2 * 256)
    h.recordCounter = c.itf8();
  h.numBlocks = c.itf8();
  int32_t n = c.itf8();
  // Each content id takes at least one byte, so n cannot exceed the bytes left.
  if (n < 0 || h.records < 0 || size_t(n) > c.left()) throw CramFormatError("slice header counts out of range");
  for (int32_t i = 0; i < n; ++i) h.contentIds.push_back(c.itf8());
  if (mapped) h.embeddedRefId = c.itf8();
  if (version >= 2 * 256) {
    const uint8_t* md5 = c.take(16);
    std::memcpy(h.md5.data(), md5, 16);
  }
  return h;
}

namespace {

// One record's decoded fields before they are packed into a BamRecord. tlen INT_MIN means not yet
// known, which the mate pass relies on.
struct Record {
  int32_t flags = 0;
  int32_t cf = 0;
  int32_t refId = -1;
  int32_t len = 0;
  int32_t pos = 0;  // 1-based
  int32_t rg = -1;
  int32_t mateLine = -1;
  int32_t mateRef = -1;
  int32_t matePos = 0;  // 1-based
  int32_t tlen = INT_MIN;
  int32_t mapq = 0;
  int32_t end = 0;  // 1-based last reference position
  std::vector<uint8_t> name;
  std::vector<uint8_t> aux;
  std::string seq;
  // Not emptied by reset: every record sizes it (sizeQualities).
  std::vector<uint8_t> qual;
  std::vector<uint32_t> cigar;
  // Back to a fresh record, keeping the buffers' room.
  void reset() {
    flags = cf = 0;
    refId = -1;
    len = pos = 0;
    rg = mateLine = mateRef = -1;
    matePos = 0;
    tlen = INT_MIN;
    mapq = end = 0;
    name.clear();
    aux.clear();
    seq.clear();
    cigar.clear();
  }
  // Gives qual the record's length: unscored (0xFF) throughout, or, when
  // the record stores its qualities whole (which overwrite every byte),
  // left as the previous record had it, as filling it would be wasted.
  void sizeQualities() {
    // Example: len 5 without whole qualities gives five 0xFF bytes; with cf bit 1 the size alone
    // is set, since getBytes then overwrites all five.
    if ((cf & 1) && len > 0)
      qual.resize(size_t(len));
    else
      qual.assign(size_t(len), 0xFF);
  }
};

// The reference bases a record is rebuilt against: a stretch starting at
// 0-based `start`; bases outside it read as N.
struct Window {
  const char* bases = nullptr;
  int64_t start = 0;
  int64_t end = 0;
  // Takes a 0-based position; returns N with no bases or outside [start, end).
  char at(int64_t p0) const { return bases && p0 >= start && p0 < end ? bases[p0 - start] : 'N'; }
  // The n bases from p0 as at() gives them: the window's as one run, 'N'
  // on either side of it.
  void copy(int64_t p0, int64_t n, char* out) const {
    // lo and hi bound the part of [p0, p0+n) inside the window. Example: start 100, end 110, p0
    // 95, n 10 gives lo 5, hi 10, so five N then bases[0..5). With no bases, lo and hi are n and
    // every base is N.
    int64_t lo = n, hi = n;
    if (bases) {
      lo = std::clamp<int64_t>(start - p0, 0, n);
      hi = std::clamp<int64_t>(end - p0, lo, n);
    }
    std::memset(out, 'N', size_t(lo));
    if (hi > lo) std::memcpy(out + lo, bases + (p0 + lo - start), size_t(hi - lo));
    std::memset(out + hi, 'N', size_t(n - hi));
  }
};

const Codec& need(const CompressionHeader& ch, int s) {
  const Codec* c = ch.series[size_t(s)].get();
  // A series with no decoder fails only when a record actually reads it.
  if (!c) throw CramFormatError(std::string("no encoding for data series ") + kSeriesNames[s]);
  return *c;
}

int32_t getInt(const CompressionHeader& ch, int s, SliceSource& src) {
  // The header is const while getInt is not.
  return const_cast<Codec&>(need(ch, s)).getInt(src);
}
uint8_t getByte(const CompressionHeader& ch, int s, SliceSource& src) {
  uint8_t b;
  const_cast<Codec&>(need(ch, s)).getBytes(src, &b, 1);
  return b;
}
void getArray(const CompressionHeader& ch, int s, SliceSource& src, std::vector<uint8_t>& out) {
  const_cast<Codec&>(need(ch, s)).getArray(src, out, -1);
}

class CigarBuilder {
 public:
  explicit CigarBuilder(std::vector<uint32_t>& out) : out_(out) {}
  // Adjacent runs of one operation merge and zero-length runs vanish. Example: add(0,3), add(0,2),
  // add(4,1) holds 5M, pushes it, and leaves 1S until flush. Ops are BAM codes packed as
  // length<<4|op.
  void add(int op, uint32_t n) {
    if (n == 0) return;
    if (op == op_) {
      run_ += n;
      return;
    }
    flush();
    op_ = op;
    run_ = n;
  }
  // Must be called after the last add, or the final run is lost.
  void flush() {
    if (run_) out_.push_back(run_ << 4 | uint32_t(op_));
    run_ = 0;
    op_ = -1;
  }

 private:
  std::vector<uint32_t>& out_;
  int op_ = -1;
  uint32_t run_ = 0;
};

// MD text and NM count of a record, built while its features are walked.
// Bases aligned past the end of the reference are neither matches nor
// mismatches: there is nothing to compare them with.
struct MdBuilder {
  bool on = false;
  std::string text;
  uint32_t matches = 0;
  int32_t nm = 0;
  void match(uint32_t n) { matches += n; }
  void mismatch(char refBase) {
    text += std::to_string(matches);
    text += refBase;
    matches = 0;
    ++nm;
  }
  // Writes the match count, '^', then the n deleted reference bases, N outside the window.
  // Deletions add n to NM.
  void deletion(const Window& w, int64_t p0, int32_t n) {
    text += std::to_string(matches);
    text += '^';
    const size_t from = text.size();
    text.resize(from + size_t(n));
    w.copy(p0, n, text.data() + from);
    matches = 0;
    nm += n;
  }
};

// Walks the read features in position order; every gap before a feature and after the last one is
// copied from the reference as matching bases. Sequence, CIGAR, qualities, the end position and
// optional MD/NM tags all come out of this one walk.
void decodeMapped(const CompressionHeader& ch, SliceSource& src, const Window& w, bool haveRef, Record& r,
                  bool wantMd, bool wantNm) {
  const bool unknownSeq = r.cf & 8;
  // Starts as all N so positions no feature or reference copy reaches stay N.
  r.seq.assign(size_t(r.len), 'N');
  r.sizeQualities();
  bool anyQual = false;
  MdBuilder md;
  // MD and NM need a known sequence and a reference to compare with.
  md.on = (wantMd || wantNm) && !unknownSeq && haveRef;
  CigarBuilder cigar(r.cigar);
  int32_t nFeatures = getInt(ch, kFN, src);
  if (nFeatures < 0) throw CramFormatError("negative feature count");
  int64_t refPos = int64_t(r.pos) - 1;  // 0-based
  int32_t seqPos = 1;                   // 1-based position in the read
  int32_t prev = 0;
  std::vector<uint8_t> buf;
  auto copyRef = [&](int32_t n) {
    // The bases that fall inside the read: the window's as one run, 'N'
    // on either side of it, or '=' throughout without a reference.
    const int32_t inRead = std::clamp(r.len - (seqPos - 1), 0, n);
    char* out = r.seq.data() + (seqPos - 1);
    if (inRead > 0 && !haveRef) {
      std::memset(out, '=', size_t(inRead));
    } else if (inRead > 0) {
      w.copy(refPos, inRead, out);
    }
    cigar.add(0, uint32_t(n));
    // Matches count only up to the window's end. Example: end 1000, refPos 998, n 5 adds 2.
    md.match(uint32_t(std::clamp<int64_t>(w.end - refPos, 0, n)));
    refPos += n;
    seqPos += n;
  };
  auto putBases = [&](const std::vector<uint8_t>& b) {
    for (size_t i = 0; i < b.size(); ++i)
      if (seqPos - 1 + int32_t(i) < r.len) r.seq[size_t(seqPos - 1) + i] = char(b[i]);
  };
  for (int32_t f = 0; f < nFeatures; ++f) {
    uint8_t code = getByte(ch, kFC, src);
    // FP holds the distance from the previous feature's position.
    int32_t pos = getInt(ch, kFP, src) + prev;
    prev = pos;
    // A read stored without its sequence may also lack its length, so its
    // features only have to stay in front of each other.
    if (pos < 1 || (pos > r.len + 1 && !unknownSeq) || pos > (1 << 28))
      throw CramFormatError("read feature position outside the read");
    // The gap up to the feature is matched reference.
    if (pos > seqPos) copyRef(pos - seqPos);
    switch (code) {
      case 'S': {
        buf.clear();
        getArray(ch, kSC, src, buf);
        putBases(buf);
        cigar.add(4, uint32_t(buf.size()));
        seqPos += int32_t(buf.size());
        break;
      }
      case 'X': {
        uint8_t bs = getByte(ch, kBS, src);
        char ref = w.at(refPos);
        // The low two bits of BS pick the substitute in the row of the reference base.
        char base = ch.substitution[size_t(baseIndex(ref))][bs & 3];
        if (seqPos - 1 < r.len) r.seq[size_t(seqPos - 1)] = base;
        if (md.on && refPos < w.end) md.mismatch(ref);
        cigar.add(0, 1);
        ++seqPos;
        ++refPos;
        break;
      }
      case 'D': {
        int32_t n = getInt(ch, kDL, src);
        if (n < 0) throw CramFormatError("negative deletion length");
        if (md.on) md.deletion(w, refPos, n);
        cigar.add(2, uint32_t(n));
        refPos += n;
        break;
      }
      case 'I': {
        buf.clear();
        getArray(ch, kIN, src, buf);
        putBases(buf);
        // Inserted bases add to NM but leave MD unchanged.
        md.nm += int32_t(buf.size());
        cigar.add(1, uint32_t(buf.size()));
        seqPos += int32_t(buf.size());
        break;
      }
      case 'i': {
        uint8_t b = getByte(ch, kBA, src);
        if (seqPos - 1 < r.len) r.seq[size_t(seqPos - 1)] = char(b);
        md.nm += 1;
        cigar.add(1, 1);
        ++seqPos;
        break;
      }
      case 'N': {
        // Reference skips, hard clips and padding consume no read bases, so seqPos stays.
        int32_t n = getInt(ch, kRS, src);
        if (n < 0) throw CramFormatError("negative reference skip");
        cigar.add(3, uint32_t(n));
        refPos += n;
        break;
      }
      case 'H': {
        int32_t n = getInt(ch, kHC, src);
        if (n < 0) throw CramFormatError("negative hard clip");
        cigar.add(5, uint32_t(n));
        break;
      }
      case 'P': {
        int32_t n = getInt(ch, kPD, src);
        if (n < 0) throw CramFormatError("negative padding");
        cigar.add(6, uint32_t(n));
        break;
      }
      case 'B': {
        uint8_t b = getByte(ch, kBA, src);
        uint8_t q = getByte(ch, kQS, src);
        if (seqPos - 1 < r.len) {
          r.seq[size_t(seqPos - 1)] = char(b);
          r.qual[size_t(seqPos - 1)] = q;
        }
        anyQual = true;
        char ref = w.at(refPos);
        if (md.on && refPos < w.end) {
          // Clearing bit 0x20 uppercases an ASCII letter before comparing it with the reference
          // base.
          if ((b & 0xDF) == ref) md.match(1);
          else md.mismatch(ref);
        }
        cigar.add(0, 1);
        ++seqPos;
        ++refPos;
        break;
      }
      case 'b': {
        buf.clear();
        getArray(ch, kBB, src, buf);
        putBases(buf);
        for (size_t i = 0; i < buf.size(); ++i) {
          char ref = w.at(refPos + int64_t(i));
          if (md.on && refPos + int64_t(i) < w.end) {
            if ((buf[i] & 0xDF) == ref) md.match(1);
            else md.mismatch(ref);
          }
        }
        cigar.add(0, uint32_t(buf.size()));
        seqPos += int32_t(buf.size());
        refPos += int64_t(buf.size());
        break;
      }
      case 'Q': {
        // Quality features name their own position, which an earlier
        // feature at the same position (a soft clip) may have passed.
        uint8_t q = getByte(ch, kQS, src);
        // Uses the feature's own position, not seqPos, which an earlier feature may already have
        // moved past.
        if (pos - 1 < r.len) r.qual[size_t(pos - 1)] = q;
        anyQual = true;
        break;
      }
      case 'q': {
        buf.clear();
        getArray(ch, kQQ, src, buf);
        for (size_t i = 0; i < buf.size(); ++i)
          if (pos - 1 + int32_t(i) < r.len) r.qual[size_t(pos - 1) + i] = buf[i];
        anyQual = true;
        break;
      }
      default:
        throw CramFormatError(std::string("unknown read feature code ") + char(code));
    }
  }
  // Example: len 100 with seqPos 91 copies the last 10 bases from the reference.
  if (r.len >= seqPos) copyRef(r.len - seqPos + 1);
  cigar.flush();
  // After the walk, refPos is the exclusive 0-based end, which equals the 1-based last covered
  // position.
  r.end = int32_t(refPos);  // last covered 1-based position = exclusive 0-based end
  r.mapq = getInt(ch, kMQ, src);
  if (r.cf & 1) {
    // Whole qualities follow MQ and overwrite every byte that sizeQualities left in place.
    if (r.len > 0) const_cast<Codec&>(need(ch, kQS)).getBytes(src, r.qual.data(), size_t(r.len));
  } else if (anyQual) {
    // Qualities stored for some bases only: the others get a neutral 30
    // rather than making the whole read look unscored.
    for (auto& q : r.qual)
      if (q == 0xFF) q = 30;
  }
  // Cleared only after the walk, so every feature's values are still consumed from the streams.
  if (unknownSeq) {
    r.seq.clear();
    r.qual.clear();
  }
  if (md.on && wantMd) {
    // The final match count ends MD. Example: 5 matches, a mismatch against A, then 3 matches give
    // "5A3".
    md.text += std::to_string(md.matches);
    putBytes(r.aux, "MDZ", 3);
    putBytes(r.aux, md.text.data(), md.text.size());
    r.aux.push_back(0);
  }
  if (md.on && wantNm) {
    putBytes(r.aux, "NMi", 3);
    uint8_t v[4];
    storeU32(v, uint32_t(md.nm));
    putBytes(r.aux, v, 4);
  }
}

// Variable-width types get -1, so their decoder determines the value's extent itself.
int32_t fixedTagSize(char type) {
  switch (type) {
    case 'A': case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': return 4;
    default: return -1;
  }
}

bool hasTag(const std::vector<uint8_t>& aux, const std::vector<std::array<char, 3>>* line, const char* tag) {
  // Looks only in the record's tag line from the dictionary.
  if (!line) return false;
  for (const auto& k : *line)
    if (k[0] == tag[0] && k[1] == tag[1]) return true;
  return false;
}

}  // namespace

namespace {
thread_local std::vector<Record> threadScratch;
}  // namespace

// Swapping with an empty vector releases the capacity, which clear() would keep.
void releaseThreadScratch() { std::vector<Record>().swap(threadScratch); }

void decodeSlice(const CompressionHeader& ch, const SliceHeader& sh, std::vector<CramBlock>& blocks,
                 const DecodeContext& ctx, std::vector<BamRecord*>& out, std::vector<BamRecord*>* spare) {
  SliceSource src;
  const CramBlock* core = nullptr;
  for (auto& b : blocks) {
    // Every block is decompressed in place. Only the first CORE block is used, and external blocks
    // are indexed by content id.
    decompressBlock(b);
    if (b.content == kCoreBlock) {
      if (!core) core = &b;
    } else if (b.content == kExternalBlock) {
      src.external.emplace_back(b.contentId, ByteCursor(b.data.data(), b.data.size()));
    }
  }
  if (core) src.core = BitReader(core->data.data(), core->data.size());
  // refId -2 marks a multi-reference slice: each record then reads its own RI from 2.0 on.
  const bool multiRef = sh.refId == -2;
  const bool useRef = ch.referenceRequired;

  // The slice's reference: embedded, or the contig from the provider.
  Window sliceWindow;
  bool sliceHasRef = false;
  if (sh.refId >= 0 && sh.embeddedRefId >= 0) {
    const CramBlock* e = nullptr;
    for (auto& b : blocks)
      if (b.content == kExternalBlock && b.contentId == sh.embeddedRefId) e = &b;
    if (!e) throw CramFormatError("embedded reference block missing from its slice");
    sliceWindow.bases = reinterpret_cast<const char*>(e->data.data());
    // The embedded reference covers the slice from its 0-based start, one base per byte of its
    // block.
    sliceWindow.start = int64_t(sh.refStart) - 1;
    sliceWindow.end = sliceWindow.start + int64_t(e->data.size());
    sliceHasRef = true;
  }
  auto contigWindow = [&](int32_t tid, Window& w) -> bool {
    if (!ctx.reference || tid < 0) return false;
    int64_t len = 0;
    const char* bases = ctx.reference->contigBases(tid, len);
    if (!bases) return false;
    w.bases = bases;
    w.start = 0;
    w.end = len;
    return true;
  };
  // A file written without reference needs none, yet MD and NM still come
  // from it when it is at hand.
  auto optionalWindow = [&](int32_t tid, Window& w) -> bool {
    // Used only when MD/NM are wanted. Provider errors are swallowed, so a missing reference
    // yields no MD rather than a failure.
    if (!ctx.decodeMd) return false;
    try {
      return contigWindow(tid, w);
    } catch (const std::exception&) {
      return false;
    }
  };
  bool sliceOptionalRef = false;
  if (sh.refId >= 0 && !sliceHasRef && !useRef) sliceOptionalRef = optionalWindow(sh.refId, sliceWindow);
  if (sh.refId >= 0 && !sliceHasRef && useRef) {
    if (!contigWindow(sh.refId, sliceWindow)) {
      const char* name = size_t(sh.refId) < ctx.contigNames.size() ? ctx.contigNames[size_t(sh.refId)].c_str() : "?";
      throw CramFormatError(std::string("reference sequence of contig ") + name + " is not available");
    }
    sliceHasRef = true;
  }
  // Checked only with a slice reference, a positive span, version 2.0 or later and checking
  // enabled; a digest of all zero bytes is not compared.
  if (ctx.version >= 2 * 256 && sh.refId >= 0 && !ctx.ignoreMd5 && sliceHasRef && sh.refSpan > 0) {
    bool zero = true;
    for (uint8_t b : sh.md5) zero = zero && b == 0;
    if (!zero) {
      // The span is clipped to the window. Example: refStart 1001 over a whole contig (start 0)
      // hashes from offset 1000.
      int64_t from = int64_t(sh.refStart) - 1 - sliceWindow.start;
      int64_t n = sh.refSpan;
      if (from < 0) from = 0;
      if (from + n > sliceWindow.end - sliceWindow.start) n = sliceWindow.end - sliceWindow.start - from;
      uint8_t got[16];
      md5Of(sliceWindow.bases + from, size_t(n < 0 ? 0 : n), got);
      if (std::memcmp(got, sh.md5.data(), 16) != 0)
        throw CramFormatError("MD5 of the reference does not match the slice (wrong reference?)");
    }
  }

  // Records keep their buffers from slice to slice of this thread: fresh
  // ones cost several allocations a record.  Slices far above the usual
  // size do not keep theirs.
  std::vector<Record>& scratch = threadScratch;
  // The destructor also runs when decoding throws. Buffers of slices over 100000 records are
  // dropped rather than kept.
  struct Release {
    std::vector<Record>& v;
    ~Release() {
      if (v.size() > 100000) std::vector<Record>().swap(v);
    }
  } release{scratch};
  // Records past the new size are destroyed; the kept ones are reset but keep their buffer room.
  scratch.resize(size_t(sh.records));
  for (Record& r : scratch) r.reset();
  std::vector<Record>& recs = scratch;
  // With delta positions, AP adds to the previous record's position, starting at the slice start.
  // Example: start 1000 with deltas 5 and 3 gives 1005 and 1008.
  int32_t lastPos = sh.refStart;
  int32_t unknownRg = -1;
  // A last header read group named UNKNOWN maps to -1, so such records get no RG tag.
  if (!ctx.readGroups.empty() && ctx.readGroups.back() == "UNKNOWN") unknownRg = int32_t(ctx.readGroups.size()) - 1;
  std::vector<uint8_t> value;
  for (size_t i = 0; i < recs.size(); ++i) {
    Record& r = recs[i];
    int32_t bf = getInt(ch, kBF, src);
    if (bf < 0 || bf > 0xFFFF) throw CramFormatError("BAM flags out of range");
    r.flags = bf;
    // Before 2.0, CF and MF are single bytes; later they are integers.
    r.cf = ctx.version < 2 * 256 ? getByte(ch, kCF, src) : getInt(ch, kCF, src);
    r.refId = multiRef && ctx.version >= 2 * 256 ? getInt(ch, kRI, src) : sh.refId;
    r.len = getInt(ch, kRL, src);
    if (r.len < 0) throw CramFormatError("negative read length");
    int32_t ap = getInt(ch, kAP, src);
    if (ch.deltaPositions) {
      lastPos += ap;
      r.pos = lastPos;
    } else {
      r.pos = ap;
    }
    r.rg = getInt(ch, kRG, src);
    if (r.rg == unknownRg) r.rg = -1;
    if (ch.readNames) getArray(ch, kRN, src, r.name);
    if (r.cf & 2) {
      int32_t mf = ctx.version < 2 * 256 ? getByte(ch, kMF, src) : getInt(ch, kMF, src);
      // MF bit 1 sets mate reverse (0x20); bit 2 sets mate unmapped (0x8).
      if (mf & 1) r.flags |= 0x20;
      if (mf & 2) r.flags |= 0x8;
      // Detached records carry a name even when names are not kept in general.
      if (!ch.readNames) getArray(ch, kRN, src, r.name);
      r.mateRef = getInt(ch, kNS, src);
      r.matePos = getInt(ch, kNP, src);
      r.tlen = getInt(ch, kTS, src);
    } else if (r.cf & 4) {
      int32_t nf = getInt(ch, kNF, src);
      if (nf < 0) throw CramFormatError("negative mate distance");
      // The mate lies NF records further on. Example: record 3 with NF 0 links to record 4.
      r.mateLine = nf + int32_t(i) + 1;
    }
    const std::vector<std::array<char, 3>>* line = nullptr;
    if (ctx.version >= 2 * 256) {
      int32_t tl = getInt(ch, kTL, src);
      if (tl < 0 || size_t(tl) >= ch.tagLines.size()) {
        // An out-of-range tag line is accepted only as 0 with an empty dictionary, which means no
        // tags.
        if (!(tl == 0 && ch.tagLines.empty())) throw CramFormatError("tag line outside the tag dictionary");
      } else {
        line = &ch.tagLines[size_t(tl)];
      }
      if (line) {
        for (const auto& k : *line) {
          int32_t key = int32_t(uint8_t(k[0])) << 16 | int32_t(uint8_t(k[1])) << 8 | uint8_t(k[2]);
          auto it = ch.tags.find(key);
          if (it == ch.tags.end()) throw CramFormatError(std::string("no encoding for tag ") + k[0] + k[1] + ':' + k[2]);
          size_t at = r.aux.size();
          putBytes(r.aux, k.data(), 3);
          // Fixed-width types pass their size so EXTERNAL reads exactly that many bytes; other
          // types pass -1.
          it->second->getArray(src, r.aux, fixedTagSize(k[2]));
          // cF carries a writer's own CRAM flags, not a tag of the read.
          if (k[0] == 'c' && k[1] == 'F') r.aux.resize(at);
        }
      }
    } else {
      // Before 2.0, a count TC is followed by one TN key per tag.
      int32_t count = getInt(ch, kTC, src);
      for (int32_t t = 0; t < count; ++t) {
        int32_t key = getInt(ch, kTN, src);
        auto it = ch.tags.find(key & 0xFFFFFF);
        if (it == ch.tags.end()) throw CramFormatError("no encoding for a tag");
        char k[3] = {char(key >> 16), char(key >> 8), char(key)};
        putBytes(r.aux, k, 3);
        it->second->getArray(src, r.aux, fixedTagSize(k[2]));
      }
    }
    if (!(r.flags & 0x4)) {
      Window w;
      bool haveRef = false;
      // The slice window serves only records on the slice's own contig; others look up their
      // contig.
      if ((sliceHasRef || sliceOptionalRef) && r.refId == sh.refId) {
        w = sliceWindow;
        haveRef = true;
      } else if (!useRef) {
        haveRef = optionalWindow(r.refId, w);
      } else if (r.refId >= 0) {
        haveRef = contigWindow(r.refId, w);
        if (!haveRef) {
          const char* name = size_t(r.refId) < ctx.contigNames.size() ? ctx.contigNames[size_t(r.refId)].c_str() : "?";
          throw CramFormatError(std::string("reference sequence of contig ") + name + " is not available");
        }
      }
      // Each of MD and NM that the record does not store is rebuilt.
      const bool wantMd = ctx.decodeMd && !hasTag(r.aux, line, "MD");
      const bool wantNm = ctx.decodeMd && !hasTag(r.aux, line, "NM");
      decodeMapped(ch, src, w, haveRef, r, wantMd, wantNm);
    } else {
      // Unmapped records read one BA byte per base and cover only their own position.
      r.end = r.pos;
      r.seq.resize(size_t(r.len));
      if (r.len > 0) {
        const_cast<Codec&>(need(ch, kBA)).getBytes(src, reinterpret_cast<uint8_t*>(r.seq.data()), size_t(r.len));
      }
      r.sizeQualities();
      if ((r.cf & 1) && r.len > 0) const_cast<Codec&>(need(ch, kQS)).getBytes(src, r.qual.data(), size_t(r.len));
      if (r.cf & 8) {
        r.seq.clear();
        r.qual.clear();
      }
    }
  }

  // Mates inside the slice: each record of a chain learns its mate's place.
  for (size_t i = 0; i < recs.size(); ++i) {
    Record& r = recs[i];
    if (r.mateLine < 0) {
      // Without an in-slice mate, the mate reference is dropped unless the read is paired; an
      // unknown tlen becomes 0.
      if (!(r.flags & 1)) r.mateRef = -1;
      if (r.tlen == INT_MIN) r.tlen = 0;
      continue;
    }
    if (size_t(r.mateLine) >= recs.size()) {
      std::fprintf(stderr, "Mate line out of bounds: %d vs [0, %d]\n", r.mateLine, int(recs.size()) - 1);
      if (r.tlen == INT_MIN) r.tlen = 0;
      continue;
    }
    Record& m = recs[size_t(r.mateLine)];
    // The first record of a pair computes tlen for both. The back link lets the mate take this
    // record's place later, and because the mate's tlen is now set it is not computed again. Flag
    // 0x80 swaps the roles so the first read's tlen is the positive one.
    if (r.tlen == INT_MIN) {
      if (m.mateLine == -1) m.mateLine = int32_t(i);
      Record* first = &r;
      Record* second = &m;
      if (r.flags & 0x80) std::swap(first, second);
      int32_t t = templateLength(first->refId, uint32_t(first->flags), first->pos - 1, first->end, second->refId,
                                 uint32_t(second->flags), second->pos - 1, second->end);
      first->tlen = t;
      second->tlen = -t;
    }
    r.mateRef = m.refId;
    r.matePos = m.pos;
    r.flags |= 1;
    // An unmapped mate sets 0x8 and zeroes tlen, as an unmapped read does for itself.
    if (m.flags & 4) {
      r.flags |= 8;
      r.tlen = 0;
    }
    if (r.flags & 4) r.tlen = 0;
    if (m.flags & 0x10) r.flags |= 0x20;
  }

  for (size_t i = 0; i < recs.size(); ++i) {
    Record& r = recs[i];
    if (r.name.empty()) {
      // Generated names use the earlier record of a pair, so both mates share one. Example:
      // counter 1000, record 5 linked back to record 2 gives prefix:1003.
      int64_t number = sh.recordCounter + (r.mateLine >= 0 && size_t(r.mateLine) < i ? r.mateLine : int64_t(i)) + 1;
      std::string n = ctx.namePrefix + ":" + std::to_string(number);
      r.name.assign(n.begin(), n.end());
    }
    if (r.rg >= 0) {
      if (size_t(r.rg) >= ctx.readGroups.size()) throw CramFormatError("read group index outside the header");
      const std::string& id = ctx.readGroups[size_t(r.rg)];
      putBytes(r.aux, "RGZ", 3);
      putBytes(r.aux, id.data(), id.size());
      r.aux.push_back(0);
    }
    // BAM stores the name length with its NUL in one byte, so 254 characters is the most it holds.
    if (r.name.size() > 254) r.name.resize(254);
    // A spare record is reused when the caller provides them; otherwise a new one is made.
    BamRecord* b = spare ? BamRecord::takeSpare(*spare) : BamRecord::create();
    if (!b) throw std::bad_alloc();
    const bool mapped = !(r.flags & 4);
    int32_t pos0 = r.pos - 1;
    int32_t end0 = mapped ? r.end : r.pos;
    // End is kept at least one past the start, so a zero-length record still spans one base.
    if (end0 <= pos0) end0 = pos0 + 1;
    int32_t mpos0 = r.matePos - 1;
    // A negative result means the fields could not be packed; the record is destroyed before
    // throwing.
    if (BamRecord::set(b, reinterpret_cast<const char*>(r.name.data()), int32_t(r.name.size()), uint16_t(r.flags),
                       r.refId, pos0, end0, uint8_t(mapped ? r.mapq : r.mapq), int32_t(r.cigar.size()),
                       r.cigar.data(), r.mateRef, mpos0, r.tlen, int32_t(r.seq.size()), r.seq.data(),
                       r.qual.data(), int32_t(r.aux.size()), r.aux.data()) < 0) {
      BamRecord::destroy(b);
      throw CramFormatError("record does not fit a BAM record");
    }
    out.push_back(b);
  }
}

}  // namespace cram
