// Filters and transforms of reads, built by name from one registry.  The
// driver's --read_filter and -q options select them; the read cache applies
// them as reads are loaded; algorithms build chains of their own the same way.
//
// This unit also holds the read-flag vocabulary shared by filters and
// algorithms: the twelve SAM flag bits with their abbreviations, and the
// drop/pass syntax of flag masks ("drop=DUP+QCFAIL,pass=DUP").  Flag masks are
// tested against a read's flag word (SAM flag | extra flag byte << 16, see
// Read::flagWord).
//
// Option-text failures are printed to standard error, each line beginning
// with the filter's instance name, and reported by the result: a builder
// returns null for a filter whose options were refused.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class Read;
struct BamRecord;
class MergedBamHeader;
class FAHandle;
class thread_coop;
struct ReadGroupInfo;

class ReadFilter {
 public:
  explicit ReadFilter(std::string name) : name(std::move(name)) {}
  virtual ~ReadFilter() = default;
  // `read` kept (possibly edited), a new read replacing it, or null to drop.
  virtual Read* filter(Read* read) = 0;
  // `text` is null when the spec had no comma; false refuses the filter.
  virtual bool parseOptions(const char* text) { return true; }
  virtual bool init(MergedBamHeader* header, FAHandle* reference, thread_coop* pool) { return true; }
  // Aux bytes this filter may append to a read made from `record`.
  virtual int32_t extraTagBytes(const ReadGroupInfo* readGroup, const BamRecord* record) { return 0; }
  // An independent copy for one worker thread, with everything init made,
  // bound to that thread's reference handle (null without a reference).
  virtual ReadFilter* clone(FAHandle* reference) = 0;

  std::string name;  // instance name; every message of the filter starts with it
};

class RawReadFilter {
 public:
  explicit RawReadFilter(std::string name) : name(std::move(name)) {}
  virtual ~RawReadFilter() = default;
  virtual BamRecord* transform(BamRecord* record, int32_t inputIndex) = 0;
  virtual bool parseOptions(const char* text) { return true; }
  virtual bool init(MergedBamHeader* header, FAHandle* reference, thread_coop* pool) { return true; }
  virtual RawReadFilter* clone(FAHandle* reference) = 0;

  std::string name;
};

// The tag every hidden filter's builder carries.
inline constexpr const char* kHiddenReadFilterTag = "_hidden";

class ReadFilterBuilder {
 public:
  explicit ReadFilterBuilder(std::string tag) : tag_(std::move(tag)) {}
  virtual ~ReadFilterBuilder() = default;
  // A new filter named `name` with `text` as options, null when refused.
  virtual ReadFilter* create(const char* name, const char* text) const = 0;
  virtual void help(const char* name) const {}
  bool isVisible() const { return tag_.empty() || tag_[0] != '_'; }

 private:
  std::string tag_;
};

// Enters `builder` under `name`, replacing an earlier entry of that name.
void registerReadFilter(const char* name, const ReadFilterBuilder* builder);
// The builder registered under exactly `name`, or null.
const ReadFilterBuilder* findReadFilterBuilder(const std::string& name);
// Registered names in byte order; only the visible ones unless `all`.
std::vector<std::string> listReadFilterNames(bool all);

// Registers X under `name`; `tag` beginning with '_' hides it from the help.
template <class X>
class TemplateReadFilterBuilder : public ReadFilterBuilder {
 public:
  TemplateReadFilterBuilder(const char* name, const char* tag) : ReadFilterBuilder(tag) {
    registerReadFilter(name, this);
  }
  ReadFilter* create(const char* name, const char* text) const override {
    X* f = new X(name);
    if (!f->parseOptions(text)) {
      delete f;
      return nullptr;
    }
    return f;
  }
  void help(const char* name) const override { X::printHelp(name); }
};

// Help topics "read_filter" and "read_flag_bits".
int helpReadFilter(int argc, char** argv);
int printReadFlagBits(int argc, char** argv);

// ---- read-flag vocabulary ----

struct ReadFlagBit {
  const char* abbreviation;  // accepted on input without regard to case
  uint32_t value;
  const char* description;
};
// The twelve SAM flag bits, lowest first.
extern const ReadFlagBit kReadFlagBits[12];
constexpr uint32_t kAllSamFlagBits = 0xfff;

// The flag table of the help texts: header, rule, one line per SAM bit, and
// an empty line.
void printReadFlagTable(FILE* out);
// The drop/pass paragraph for the option `optionName`, then the flag table.
void printFlagMaskHelp(const char* optionName);

// One flag word: a number (decimal, 0x hexadecimal or 0 octal; text after
// the digits ignored) or an abbreviation.  The value, or -1 when the word is
// neither.  Wider than the flag word so that every 32-bit value stays apart
// from -1.
int64_t parseReadFlagValue(const char* word);
// OR of the '+'-separated words of `text` into *bits (an empty text is 0):
// 0, or non-zero when a word is not recognised (*bits then untouched).
int32_t parseReadFlagList(const char* text, uint32_t* bits);

// One drop or pass instruction; a set of all twelve bits means "all".
struct ReadFlagMaskItem {
  bool pass;
  uint32_t set;  // SAM bits only
};
// Parses a drop/pass list ("drop=all,pass=PAIRED+READ1"), keeping text
// order.  Every problem is printed under `name`; false when there was one.
bool parseReadFlagMaskItems(const std::string& name, const char* text, std::vector<ReadFlagMaskItem>& items);
// Applies the items in order to (default-pass flag, exception set), which
// start as (true, *set).  With the default passing, the set holds what is
// dropped; otherwise what is kept.
void foldReadFlagMaskItems(const std::vector<ReadFlagMaskItem>& items, bool* defaultPass, uint32_t* set);
// The drop mask an algorithm's read_flag_mask option sets: the list folded
// from defaultMask, as a drop mask, with the bits of fixedMask kept at their
// default.  Null text gives defaultMask.  Throws InvalidArgument for a text
// it refuses (its problems printed first).
uint32_t parseReadFlagMask(uint32_t defaultMask, const char* text, uint32_t fixedMask);

// ---- option values ----

// strtoul with base 0 into *out: 0 in [min, max]; 22 (EINVAL) without digits,
// *out untouched; 34 (ERANGE) out of range, *out clamped to the nearer bound.
// A negative number counts as above the maximum.
int32_t parseUnsignedInRange(const char* text, uint32_t min, uint32_t max, uint32_t* out);
// "out of range [MIN, MAX]".
std::string formatRangeText(uint32_t min, uint32_t max);
