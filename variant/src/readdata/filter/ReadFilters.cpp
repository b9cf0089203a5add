/*
 * Implements the basic read filters and transforms and registers their builders. Each parseOptions
 * reads its text as comma-separated key=value pairs, or as a flag or tag spec, prints every
 * problem under the instance name and returns false to refuse the filter. Each filter() returns
 * the read, a replacement read, or null to drop it. The flag presets are ReadFlagFilter objects
 * whose constructors fill in the mask and values. ClipPalindromeReadTransform needs init to supply
 * a reference, keeps a per-instance ReferenceWindow cache, and builds a new BAMRead when it clips.
 * registerBasicReadFilters holds function-local static builders, so their self-registering
 * constructors run only on the first call.
 */
#include "readdata/filter/ReadFilters.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/textutil.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/fasta/FAHandle.h"
#include "readdata/read/Read.h"

namespace {

using OptionMap = std::map<std::string, std::string>;

// Null text, from a spec without a comma, gives an empty map, so the loops in parseOptions do
// nothing and the defaults stay. std::map walks the keys in sorted order, not in text order.
OptionMap parseOptionMap(const char* text) {
  OptionMap options;
  if (text) parseKeyValueMap(text, ",", "=", options);
  return options;
}

// Parses an unsigned option value; prints the reason and returns false when
// it is refused.
bool unsignedOption(const std::string& name, const std::string& key, const std::string& value, uint32_t min,
                    uint32_t max, uint32_t* out) {
  // A clamped value from ERANGE still refuses the option, so it never reaches a filter that is
  // used.
  int32_t rc = parseUnsignedInRange(value.c_str(), min, max, out);
  if (rc == EINVAL) {
    std::fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), key.c_str(), value.c_str());
    return false;
  }
  if (rc == ERANGE) {
    std::fprintf(stderr, "%s: %s val %s is %s\n", name.c_str(), key.c_str(), value.c_str(),
                 formatRangeText(min, max).c_str());
    return false;
  }
  return true;
}

void unknownOption(const std::string& name, const std::string& key) {
  std::fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), key.c_str());
}

void printHelpLine(const char* name, const char* options) {
  std::fprintf(stderr, "%s option:\n", name);
  std::fprintf(stderr, "\n  --read_filter %s,%s\n", name, options);
  std::fprintf(stderr, "\n");
}

}  // namespace

// ------------------------------------------------------- MapQualFilter

Read* MapQualFilter::filter(Read* read) {
  // Both bounds are inclusive. With min 20 and max 60, a MAPQ of 20 or 60 is kept and 19 or 61 is
  // dropped.
  return read->mapq < minMapQual || read->mapq > maxMapQual ? nullptr : read;
}

bool MapQualFilter::parseOptions(const char* text) {
  bool ok = true;
  // `ok &=` keeps the loop going after a failure, so every bad key is reported, not just the
  // first.
  for (const auto& [key, value] : parseOptionMap(text)) {
    if (key == "max_map_qual") {
      ok &= unsignedOption(name, key, value, 0, 255, &maxMapQual);
    } else if (key == "min_map_qual") {
      ok &= unsignedOption(name, key, value, 0, 255, &minMapQual);
    } else {
      unknownOption(name, key);
      ok = false;
    }
  }
  // The bounds are compared only after all keys are read, because max_map_qual sorts before
  // min_map_qual. The check is skipped once a value has been refused.
  if (ok && minMapQual > maxMapQual) {
    std::fprintf(stderr, "%s: min_map_qual %u is larger than max_map_qual %u\n", name.c_str(), minMapQual,
                 maxMapQual);
    ok = false;
  }
  return ok;
}

void MapQualFilter::printHelp(const char* name) { printHelpLine(name, "min_map_qual=INT,max_map_qual=INT"); }

// ---------------------------------------------------- ReadLengthFilter

Read* ReadLengthFilter::filter(Read* read) {
  uint32_t length = uint32_t(read->len);
  // The bounds are inclusive. The defaults 0 and 0xffffffff keep every read.
  return length < minReadLength || length > maxReadLength ? nullptr : read;
}

bool ReadLengthFilter::parseOptions(const char* text) {
  bool ok = true;
  for (const auto& [key, value] : parseOptionMap(text)) {
    if (key == "max_read_len") {
      ok &= unsignedOption(name, key, value, 0, 0xffffffffu, &maxReadLength);
    } else if (key == "min_read_len") {
      ok &= unsignedOption(name, key, value, 0, 0xffffffffu, &minReadLength);
    } else {
      unknownOption(name, key);
      ok = false;
    }
  }
  if (ok && minReadLength > maxReadLength) {
    std::fprintf(stderr, "%s: min_read_len %u is larger than max_read_len %u\n", name.c_str(), minReadLength,
                 maxReadLength);
    ok = false;
  }
  return ok;
}

void ReadLengthFilter::printHelp(const char* name) { printHelpLine(name, "min_read_len=INT,max_read_len=INT"); }

// -------------------------------------------------- OverclippingFilter

Read* OverclippingFilter::filter(Read* read) {
  // Take len 100 with a lead clip of 80 and no trailing clip. The aligned length is 20, below the
  // default 30. The read is kept when countBothEnds is true and dropped when it is false. A short
  // read clipped at both ends is always dropped, and a short read with no clips is always kept.
  int32_t lead = 0, trail = 0;
  Read::softClipLengths(*read, &lead, &trail);
  int64_t aligned = int64_t(read->len) - lead - trail;
  if (aligned >= minAlignLength) return read;
  if (lead > 0 && trail > 0) return nullptr;
  if (countBothEnds) return read;
  return lead > 0 || trail > 0 ? nullptr : read;
}

bool OverclippingFilter::parseOptions(const char* text) {
  bool ok = true;
  for (const auto& [key, value] : parseOptionMap(text)) {
    if (key == "count_both_ends") {
      if (parseBool(value.c_str(), countBothEnds) != 0) {
        std::fprintf(stderr, "%s: Unknown count_both_ends val %s\n", name.c_str(), value.c_str());
        ok = false;
      }
    } else if (key == "min_align_len") {
      // atoi gives 0 for text without digits, and that value is accepted. Only negative values are
      // refused.
      minAlignLength = std::atoi(value.c_str());
      if (minAlignLength < 0) {
        std::fprintf(stderr, "%s: min_align_len need be non-negative\n", name.c_str());
        ok = false;
      }
    } else {
      unknownOption(name, key);
      ok = false;
    }
  }
  return ok;
}

void OverclippingFilter::printHelp(const char* name) {
  printHelpLine(name, "min_align_len=INT,count_both_ends=true/false");
}

// ---------------------------------------------- AlgoFlagFilterModifier

Read* AlgoFlagFilterModifier::filter(Read* read) {
  // With defaultPass true, a read that has any exception bit is dropped. With defaultPass false,
  // only such reads are kept. For example, with exceptions 0x400 and defaultPass true, a read with
  // flag 0x400 is dropped.
  bool hit = (read->flagWord() & exceptions) != 0;
  return hit != defaultPass ? read : nullptr;
}

bool AlgoFlagFilterModifier::parseOptions(const char* text) {
  // With no option text, the defaults (pass, no exceptions) keep every read.
  if (!text) return true;
  // The list is cleared so that a repeated call does not add to earlier items.
  items.clear();
  if (!parseReadFlagMaskItems(name, text, items)) return false;
  // The exception set is reset so the fold starts from an empty set.
  exceptions = 0;
  foldReadFlagMaskItems(items, &defaultPass, &exceptions);
  return true;
}

void AlgoFlagFilterModifier::printHelp(const char* name) {
  std::fprintf(stderr, "%s option:\n", name);
  std::fprintf(stderr, "\n  --read_filter %s,drop=xxx,pass=yyy\n\n", name);
  printFlagMaskHelp(name);
}

// ------------------------------------------------------ ReadFlagFilter

Read* ReadFlagFilter::filter(Read* read) { return values.count(read->flagWord() & mask) ? read : nullptr; }

bool ReadFlagFilter::parseOptions(const char* text) {
  // Null text keeps whatever mask and values a preset constructor has set.
  if (!text) return true;
  auto invalid = [&] {
    std::fprintf(stderr, "%s: Invalid value %s. Should be \"mask:v1[,v2,v3]\"\n", name.c_str(), text);
    return false;
  };
  std::vector<std::string> pieces;
  // The spec must split into exactly a mask and a value list. For example, "12:0" gives mask
  // 0x4|0x8 and values {0}, so a read with flag 0x4 gives 4, which is not in {0}, and is dropped.
  splitAtSeparator(text, ":", pieces);
  if (pieces.size() != 2) return invalid();
  uint32_t newMask;
  if (parseReadFlagList(pieces[0].c_str(), &newMask) != 0) return invalid();
  std::vector<std::string> items;
  splitAtSeparator(pieces[1], ",", items);
  std::vector<uint32_t> newValues;
  for (const std::string& item : items) {
    uint32_t v;
    if (parseReadFlagList(item.c_str(), &v) != 0) return invalid();
    newValues.push_back(v);
  }
  bool ok = true;
  // A value with bits outside the mask can never equal (flag & mask), so it is refused.
  for (uint32_t v : newValues) {
    if (v & ~newMask) {
      std::fprintf(stderr, "%s: Invalid value %u, having bits not included mask\n", name.c_str(), v);
      ok = false;
    }
  }
  if (!ok) return false;
  // The mask and values are stored only after every check passes, so refused text leaves the
  // filter as it was.
  mask = newMask;
  // Values are inserted, not replaced, so a preset's own values remain beside the new ones.
  values.insert(newValues.begin(), newValues.end());
  return true;
}

ReadFilter* ReadFlagFilter::clone(FAHandle*) {
  // A plain ReadFlagFilter: the presets differ only in how they start.
  auto* copy = new ReadFlagFilter(name);
  copy->mask = mask;
  copy->values = values;
  return copy;
}

void ReadFlagFilter::printHelp(const char* name) { printReadFlagFilterHelp(name); }

void printReadFlagFilterHelp(const char* name) {
  std::fprintf(stderr, "%s option:\n", name);
  std::fprintf(stderr, "  %s option supports one flag mask against one or multiple values\n", name);
  std::fprintf(stderr, "  that reads will pass through if (mask & flag) is one of the listed values.\n");
  std::fprintf(stderr, "  Multiple %s will be applied one by one in order.\n", name);
  std::fprintf(stderr, "  Exmaples:\n");
  std::fprintf(stderr, "  1. Proper paired reads only\n");
  std::fprintf(stderr, "\t--%s 0x2:0x2\n", name);
  std::fprintf(stderr, "  2. No unmapped or mate unmapped\n");
  std::fprintf(stderr, "\t--%s 12:0\n", name);
  std::fprintf(stderr, "\n  BAM flag description:\n");
  printReadFlagTable(stderr);
}

MalformedReadFilter::MalformedReadFilter(std::string name) : ReadFlagFilter(std::move(name)) {
  // Reads pass when either bit or both bits are set. This is the exact complement of
  // WellformedReadFilter.
  mask = kFlagMalformedNcigar | kFlagNcigar;
  values = {kFlagMalformedNcigar, kFlagNcigar, kFlagMalformedNcigar | kFlagNcigar};
}

WellformedReadFilter::WellformedReadFilter(std::string name) : ReadFlagFilter(std::move(name)) {
  mask = kFlagMalformedNcigar | kFlagNcigar;
  values = {0};
}

BadCigarReadFilter::BadCigarReadFilter(std::string name) : ReadFlagFilter(std::move(name)) {
  // Reads pass only when kFlagBadCigar is set. GoodCigarReadFilter below keeps exactly the other
  // reads.
  mask = kFlagBadCigar;
  values = {kFlagBadCigar};
}

GoodCigarReadFilter::GoodCigarReadFilter(std::string name) : ReadFlagFilter(std::move(name)) {
  mask = kFlagBadCigar;
  values = {0};
}

// ----------------------------------------------------- ReferenceWindow

const char* ReferenceWindow::get(FAHandle* reference, const char* contig, int64_t begin, int64_t end) {
  // An empty or negative range, or a missing reference, returns null without touching the cache.
  if (begin >= end || begin < 0 || !reference) return nullptr;
  if (contig != contig_) {
    contig_ = contig;
    const FaiEntry* entry = contig ? FastaIndex::find(reference->index, contig) : nullptr;
    // An unknown or null contig gets length 0, so every later range on it fails the test below and
    // returns null.
    contigLength_ = entry ? int64_t(entry->length) : 0;
    buffer_.clear();
  }
  if (end > contigLength_) return nullptr;
  // A range inside the cached stretch is served without reading the reference. For example, with
  // [1000,17384) cached, a request for [5000,5020) returns buffer + 4000.
  if (!buffer_.empty() && begin >= begin_ && end <= end_) return buffer_.data() + (begin - begin_);
  // Reads arrive in position order, so load ahead: the next requests of
  // the contig then mostly fall inside this stretch.
  constexpr int64_t kLoadAhead = 16384;
  // Take begin 1000, end 1010 and a contig length of 50000: loadEnd is max(1010, min(50000,
  // 17384)), which is 17384. Near the contig end, begin 45000 gives loadEnd 50000.
  int64_t loadEnd = std::max(end, std::min(contigLength_, begin + kLoadAhead));
  buffer_.resize(size_t(loadEnd - begin));
  try {
    (void)reference->getSequence(contig, uint32_t(begin), uint32_t(loadEnd), buffer_.data());
  } catch (...) {
    // A failed read must not be served later as bases.
    buffer_.clear();
    // The exception goes on to the caller of filter().
    throw;
  }
  // The bounds are recorded only after a successful load, so they always describe buffer_.
  begin_ = begin;
  end_ = loadEnd;
  return buffer_.data();
}

// ------------------------------------------ ClipPalindromeReadTransform

bool ClipPalindromeReadTransform::parseOptions(const char* text) {
  bool ok = true;
  for (const auto& [key, value] : parseOptionMap(text)) {
    if (key == "min_match_fraction") {
      double v;
      // Any result other than 0 or EINVAL is reported as out of [0, 1].
      int32_t rc = parseDoubleInRange(value.c_str(), 0.0, 1.0, v);
      if (rc == EINVAL) {
        std::fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), key.c_str(), value.c_str());
        ok = false;
      } else if (rc != 0) {
        std::fprintf(stderr, "%s: %s val %s is %s\n", name.c_str(), key.c_str(), value.c_str(),
                     formatRangeText(0, 1).c_str());
        ok = false;
      } else {
        minMatchFraction = v;
      }
    } else if (key == "min_palindrome_size") {
      const char* s = value.c_str();
      char* endp = nullptr;
      // errno is cleared so that an ERANGE from an earlier call is not taken as this value's
      // overflow.
      errno = 0;
      long v = std::strtol(s, &endp, 0);
      if (endp == s) {
        std::fprintf(stderr, "%s: Invalid %s value %s\n", name.c_str(), key.c_str(), s);
        ok = false;
      } else if (errno == ERANGE || v < 2 || v > INT32_MAX) {
        std::fprintf(stderr, "%s: %s val %s is %s\n", name.c_str(), key.c_str(), s,
                     formatRangeText(2, INT32_MAX).c_str());
        ok = false;
      } else {
        minPalindromeSize = int32_t(v);
      }
    } else {
      unknownOption(name, key);
      ok = false;
    }
  }
  return ok;
}

bool ClipPalindromeReadTransform::init(MergedBamHeader*, FAHandle* ref, thread_coop*) {
  // Without a reference the transform has nothing to compare clips with, so it is refused.
  if (!ref) {
    std::fprintf(stderr, "%s: requires reference\n", name.c_str());
    return false;
  }
  reference = ref;
  return true;
}

ReadFilter* ClipPalindromeReadTransform::clone(FAHandle* ref) {
  // The clone gets its own default ReferenceWindow, so worker threads never share a cache or a
  // handle.
  auto* copy = new ClipPalindromeReadTransform(name);
  copy->minMatchFraction = minMatchFraction;
  copy->minPalindromeSize = minPalindromeSize;
  copy->reference = ref;
  return copy;
}

void ClipPalindromeReadTransform::printHelp(const char* name) {
  printHelpLine(name, "min_palindrome_size=INT,min_match_fraction=FLOAT");
}

bool ClipPalindromeReadTransform::findWindow(const BAMRead& read, Window* window) const {
  const uint32_t flag = read.flag;
  // The read must be a proper pair (0x2) and paired, with both itself and its mate mapped: 0x1 set
  // and 0x4 and 0x8 clear.
  if (!(flag & 0x2) || (flag & 0xd) != 0x1) return false;
  // Exactly one of the read (0x10) and its mate (0x20) must be reversed, and the template length
  // must be non-zero.
  if (read.isize == 0 || bool(flag & 0x10) == bool(flag & 0x20)) return false;
  const bool reverse = flag & 0x10;
  const int64_t tlen = read.isize;
  if (!reverse && int64_t(read.mpos) + tlen < read.pos) return false;
  if (reverse && int64_t(read.end) <= int64_t(read.mpos) + 1) return false;
  if (read.nCigar <= 0) return false;
  // A positive tlen takes the first CIGAR op, otherwise the last. Only a soft clip or an insertion
  // there qualifies.
  uint32_t word = read.cigarWord(tlen > 0 ? 0 : read.nCigar - 1);
  uint32_t op = word & 0xf;
  if (op != kCigarS && op != kCigarI) return false;
  window->clipLength = int32_t(word >> 4);
  // Take a clip of 10 with minPalindromeSize 5 and len 100: the span is 15. The span is capped at
  // the read length.
  window->span = int32_t(std::min<int64_t>(int64_t(window->clipLength) + minPalindromeSize, read.len));
  const int64_t s = reverse ? int64_t(read.mpos) - 1 : int64_t(read.pos) + (tlen < 0 ? -tlen : tlen);
  // Take a forward read at pos 1000 with tlen 300: s is 1300. A positive tlen ends the window at
  // s, giving [1285, 1300). Otherwise the window starts at s + 1.
  window->begin = tlen > 0 ? s - window->span : s + 1;
  window->end = window->begin + window->span;
  return true;
}

Read* ClipPalindromeReadTransform::filter(Read* read) {
  auto* bamRead = dynamic_cast<BAMRead*>(read);
  // Reads that are not BAM reads, and filters without a reference, pass through unchanged.
  if (!bamRead || !reference) return read;
  Window w;
  if (!findWindow(*bamRead, &w) || w.span <= 0) return read;
  const bool leading = read->isize > 0;
  // For a leading clip the window must start at or after pos. For a trailing clip it must end by
  // the read's end.
  if (w.begin < 0 || (leading && w.begin < read->pos) || (!leading && read->end < w.end)) return read;
  const char* ref = referenceWindow.get(reference, read->contigName(), w.begin, w.end);
  if (!ref) return read;

  // The clipped bases, read backwards, against the reference complemented.
  const char* bases = read->getBases();
  // j walks the read's bases backwards while k walks the reference forwards. Combined with
  // complementing, this compares the bases with the reverse complement of the reference.
  int32_t j = leading ? w.span - 1 : read->len - 1;
  int32_t matches = 0;
  for (int32_t k = 0; k < w.span && j >= 0; ++k, --j) {
    char want = kComplementLetters[encodeBase(uint8_t(ref[k]))];
    char base = bases[j];
    if (base >= 'a' && base <= 'z') base = char(base - 'a' + 'A');
    if (base == want) ++matches;
  }
  // Take a span of 15: 14 matches gives 0.93, which passes the default 0.9 and the read is
  // clipped. 13 matches gives 0.87 and the read is kept unchanged. The span stays the divisor even
  // when the loop stops early at j < 0.
  if (double(matches) / w.span < minMatchFraction) return read;

  const BamRecord& rec = bamRead->bam;
  const int32_t clip = w.clipLength;
  const int32_t newLength = read->len - clip;
  // A leading clip skips the first `clip` bases and qualities, and a trailing clip drops the last
  // ones, through newLength.
  const int32_t from = leading ? clip : 0;
  std::vector<uint32_t> cigar(size_t(read->nCigar));
  for (int32_t i = 0; i < read->nCigar; ++i) cigar[size_t(i)] = read->cigarWord(i);
  size_t clipped = leading ? 0 : cigar.size() - 1;
  // The qualifying op is replaced by a hard clip of the same length, so the CIGAR no longer counts
  // the removed bases.
  cigar[clipped] = uint32_t(clip) << 4 | kCigarH;

  int32_t auxLength = rec.l_aux;
  // The per-base tags are trimmed at the same end. The result may be a new buffer, which is freed
  // at 556 only when it is not the record's own aux.
  uint8_t* aux = trimBaseQualityTags(rec.aux(), rec.l_aux, auxLength, leading ? clip : 0, leading ? 0 : clip);
  BamRecord* out = BamRecord::create();
  int32_t rc = BamRecord::set(out, read->name, int32_t(std::strlen(read->name)), read->flag, read->tid, read->pos,
                              read->end, read->mapq, read->nCigar, cigar.data(), read->mtid, read->mpos,
                              read->isize, newLength, bases + from, read->getQuals() + from, auxLength, aux);
  if (aux != rec.aux()) std::free(aux);
  // If the record cannot be built, the original read is kept.
  if (rc != 0) {
    BamRecord::destroy(out);
    return read;
  }
  out->end = read->end;
  int64_t spare = int64_t(rec.m_data) - rec.data_len - read->len;
  // The replacement is built from `out` before `out` is destroyed. The spare room is floored at 0.
  BAMRead* replacement = new BAMRead(*out, read->readGroup, int32_t(spare > 0 ? spare : 0));
  BamRecord::destroy(out);
  // The input index is carried over so the replacement is attributed to the same input as the
  // read.
  replacement->inputIndex = read->inputIndex;
  return replacement;
}

// ------------------------------------------------------ ReadTagFilter

Read* ReadTagFilter::filter(Read* read) { return matches(read) != invert ? read : nullptr; }

bool ReadTagFilter::parseOptions(const char* text) {
  // Empty or null text has no tag to match, so the filter is refused.
  if (!text || !*text) {
    std::fprintf(stderr, "%s: tag missing\n", name.c_str());
    return false;
  }
  invert = false;
  // A leading '-' inverts the match, and '+' keeps the default.
  if (*text == '-' || *text == '+') {
    invert = *text == '-';
    ++text;
  }
  std::string s = text;
  // The shortest spec accepted is "NM:i:", with colons at positions 2 and 4.
  if (s.size() <= 4 || s[2] != ':' || s[4] != ':') {
    std::fprintf(stderr, "%s: invalid tag %s\n", name.c_str(), text);
    return false;
  }
  spec = s;
  return true;
}

bool ReadTagFilter::matches(Read* read) const {
  auto* bamRead = dynamic_cast<BAMRead*>(read);
  if (!bamRead) return false;
  const uint8_t* type = BamRecord::findAux(&bamRead->bam, spec.c_str());
  if (!type) return false;
  char small[256];
  std::string large;
  const char* text = small;
  // The field is formatted into a stack buffer. A result of 256 characters or more was truncated,
  // so it is formatted again into a heap string of the full length.
  int length = formatAuxField(small, sizeof small, type - 2);
  if (length >= int(sizeof small)) {
    large.resize(size_t(length) + 1);
    formatAuxField(large.data(), large.size(), type - 2);
    text = large.c_str();
  }
  const size_t n = spec.size();
  // A 5-character spec with an empty VALUE matches on its prefix, so any value matches. A longer
  // spec must match exactly, so "NM:i:1" does not match "NM:i:12".
  if (size_t(length) < n || (n >= 6 && size_t(length) != n)) return false;
  return std::memcmp(text, spec.data(), n) == 0;
}

void ReadTagFilter::printHelp(const char* name) { printHelpLine(name, "[-]TAG:TYPE:VALUE"); }

// ------------------------------------------------------- registration

void registerBasicReadFilters() {
  // The builders are function-local statics, so they are built and registered once and outlive
  // every lookup. Only OverclippingFilter has a tag without a leading '_', so only it is listed as
  // visible.
  static const TemplateReadFilterBuilder<MapQualFilter> mapQual("MapQualFilter", kHiddenReadFilterTag);
  static const TemplateReadFilterBuilder<OverclippingFilter> overclipping("OverclippingFilter",
                                                                          "OverclippingFilter");
  static const TemplateReadFilterBuilder<AlgoFlagFilterModifier> algoFlag("AlgoFlagFilterModifier",
                                                                          kHiddenReadFilterTag);
  static const TemplateReadFilterBuilder<ReadFlagFilter> readFlag("ReadFlagFilter", kHiddenReadFilterTag);
  static const TemplateReadFilterBuilder<MalformedReadFilter> malformed("MalformedReadFilter",
                                                                        kHiddenReadFilterTag);
  static const TemplateReadFilterBuilder<WellformedReadFilter> wellformed("WellformedReadFilter",
                                                                          kHiddenReadFilterTag);
  static const TemplateReadFilterBuilder<BadCigarReadFilter> badCigar("BadCigarReadFilter", kHiddenReadFilterTag);
  static const TemplateReadFilterBuilder<GoodCigarReadFilter> goodCigar("GoodCigarReadFilter",
                                                                        kHiddenReadFilterTag);
  static const TemplateReadFilterBuilder<ReadLengthFilter> readLength("ReadLengthFilter", kHiddenReadFilterTag);
  static const TemplateReadFilterBuilder<ClipPalindromeReadTransform> clipPalindrome(
      "ClipPalindromeReadTransform", kHiddenReadFilterTag);
  static const TemplateReadFilterBuilder<ReadTagFilter> readTag("ReadTagFilter", kHiddenReadFilterTag);
}
