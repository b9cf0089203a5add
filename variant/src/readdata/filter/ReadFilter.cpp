/*
 * Keeps a registry of read-filter builders keyed by name, and turns the read_flag_mask option text
 * into a mask of SAM flag bits to drop. Registration writes straight into the map. Lookups and
 * listings go through registry(), which adds the basic filters once, on first use. For the mask,
 * parseReadFlagMaskItems splits "pass=…,drop=…" text into items. foldReadFlagMaskItems reduces
 * those items to a default verdict plus a set of exception bits. parseReadFlagMask turns that
 * result into the final drop mask, and bits in fixedMask keep their default value.
 * parseUnsignedInRange reads the numeric flag words and clamps out-of-range values to the nearer
 * bound.
 */
#include "readdata/filter/ReadFilter.h"

#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <map>

#include "base/error.h"
#include "base/textutil.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/filter/ReadFilters.h"
#include "readdata/filter/ReadNameSet.h"

// The case-insensitive abbreviations here are what parseReadFlagValue accepts besides numbers; the
// help output prints this table in this order.
const ReadFlagBit kReadFlagBits[12] = {
    {"PAIRED", 0x1, "paired-end (or multiple-segment) sequencing technology"},
    {"PROPER_PAIR", 0x2, "each segment properly aligned according to the aligner"},
    {"UNMAP", 0x4, "segment unmapped"},
    {"MUNMAP", 0x8, "next segment in the template unmapped"},
    {"REVERSE", 0x10, "SEQ is reverse complemented"},
    {"MREVERSE", 0x20, "SEQ of the next segment in the template is reversed"},
    {"READ1", 0x40, "the first segment in the template"},
    {"READ2", 0x80, "the last segment in the template"},
    {"SECONDARY", 0x100, "secondary alignment"},
    {"QCFAIL", 0x200, "not passing quality controls"},
    {"DUP", 0x400, "PCR or optical duplicate"},
    {"SUPPLEMENTARY", 0x800, "supplementary alignment"},
};

namespace {

using Registry = std::map<std::string, const ReadFilterBuilder*>;

// Builders enter here from static initialisation of whatever units the
// program links, so the map is made on first use.
Registry& registryMap() {
  static Registry r;
  return r;
}

// The map as readers see it.  The basic filters live in this library, which
// is linked normally: nothing would pull their unit in if their builders
// were file-scope objects, so they are entered on the first lookup.
const Registry& registry() {
  // The comma expression runs both registration calls once, when the first reader arrives; the
  // flag only exists to hang that one-time call on a static initializer.
  static const bool basicFiltersEntered = (registerBasicReadFilters(), registerReadNameFilter(), true);
  (void)basicFiltersEntered;
  return registryMap();
}

}  // namespace

// operator[] means a second registration under the same name replaces the earlier builder.
void registerReadFilter(const char* name, const ReadFilterBuilder* builder) { registryMap()[name] = builder; }

const ReadFilterBuilder* findReadFilterBuilder(const std::string& name) {
  const Registry& r = registry();
  auto it = r.find(name);
  return it == r.end() ? nullptr : it->second;
}

// Names come out in the map's sorted order; with all false, builders whose isVisible() is false
// are left out.
std::vector<std::string> listReadFilterNames(bool all) {
  std::vector<std::string> names;
  for (const auto& [name, builder] : registry()) {
    if (all || builder->isVisible()) names.push_back(name);
  }
  return names;
}

int helpReadFilter(int argc, char** argv) {
  if (argc <= 1) {
    std::fprintf(stderr, "\nAvailable read filters:\n");
    for (const std::string& n : listReadFilterNames(false)) std::fprintf(stderr, "  %s\n", n.c_str());
    std::fprintf(stderr,
                 "\nFor specific read filter help information, type\n"
                 "  driver --help read_filter read_filter_name\n");
    return 0;
  }
  // Every name is tried even after an unknown one, so all unknown names are reported, and the
  // status is 1 if any was unknown.
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    if (const ReadFilterBuilder* b = findReadFilterBuilder(argv[i])) {
      b->help(argv[i]);
    } else {
      std::fprintf(stderr, "Unknown ReadFilter %s\n", argv[i]);
      status = 1;
    }
  }
  return status;
}

void printReadFlagTable(FILE* out) {
  std::fprintf(out, "  %*s\tflag\tdescr\n", 12, "abbr");
  std::fprintf(out, "  %s\n", std::string(68, '-').c_str());
  for (const ReadFlagBit& b : kReadFlagBits)
    std::fprintf(out, "  %*s\t0x%x\t%s\n", 12, b.abbreviation, b.value, b.description);
  std::fprintf(out, "\n");
}

int printReadFlagBits(int, char**) {
  printReadFlagTable(stderr);
  return 0;
}

void printFlagMaskHelp(const char* optionName) {
  std::fprintf(stderr,
               "  %s option supports any combinations of drop and pass,\n"
               "  separated by ',', while drop/pass value could be 'all' or \n"
               "  combination of bam flags separated by '+'.\n"
               "  bam flag can be abbreviation (case-insensitive) or bits as: \n\n",
               optionName);
  printReadFlagTable(stderr);
}

// ---------------------------------------------------------------- flags

int64_t parseReadFlagValue(const char* word) {
  uint32_t value;
  // Numbers are tried first; strtoull base 0 accepts "1024", "0x400" or "02000", and any 32-bit
  // value passes, even bits missing from the table; an unknown word gives -1.
  if (parseUnsignedInRange(word, 0, 0xffffffffu, &value) == 0) return value;
  for (const ReadFlagBit& b : kReadFlagBits)
    if (strcasecmp(word, b.abbreviation) == 0) return b.value;
  return -1;
}

// On the first bad word this returns EINVAL and leaves *bits unchanged; "DUP+0x100" yields 0x500.
int32_t parseReadFlagList(const char* text, uint32_t* bits) {
  std::vector<std::string> words;
  splitAtSeparator(text, "+", words);
  uint32_t all = 0;
  for (const std::string& w : words) {
    int64_t v = parseReadFlagValue(w.c_str());
    if (v < 0) return EINVAL;
    all |= uint32_t(v);
  }
  *bits = all;
  return 0;
}

bool parseReadFlagMaskItems(const std::string& name, const char* text, std::vector<ReadFlagMaskItem>& items) {
  std::vector<std::pair<std::string, std::string>> pairs;
  parseKeyValueList(text, ",", "=", pairs);
  bool ok = true;
  // A bad item is reported and skipped rather than ending the loop, so one call reports every
  // error and returns false if there was any.
  for (const auto& [key, value] : pairs) {
    if (key != "pass" && key != "drop") {
      std::fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), key.c_str());
      ok = false;
      continue;
    }
    std::vector<std::string> words;
    splitAtSeparator(value, "+", words);
    if (words.empty()) {
      std::fprintf(stderr, "%s: Empty %s\n", name.c_str(), key.c_str());
      ok = false;
      continue;
    }
    uint32_t set = 0;
    bool itemOk = true;
    for (const std::string& w : words) {
      if (w == "all") {
        // "all" must stand alone; "all+DUP" fails the whole item.
        if (words.size() > 1) {
          std::fprintf(stderr, "%s: \"all\" cannot be combined with other flags with \"+\"\n", name.c_str());
          itemOk = false;
          break;
        }
        set = kAllSamFlagBits;
        continue;
      }
      int64_t v = parseReadFlagValue(w.c_str());
      if (v < 0) {
        std::fprintf(stderr, "%s: Unknown bam flag value %s\n", name.c_str(), w.c_str());
        itemOk = false;
        continue;
      }
      set |= uint32_t(v);
    }
    if (!itemOk) {
      ok = false;
      continue;
    }
    // Only SAM bits take part: the extra bits describe the read layer's
    // checks, which a drop/pass list does not select.
    items.push_back({key == "pass", set & kAllSamFlagBits});
  }
  return ok;
}

// Items fold left to right, starting from pass as the default and *set as the exceptions. "all"
// resets the default and clears the exceptions. For example, "drop=all,pass=DUP" ends with pass
// false and s 0x400, while "pass=DUP" alone only clears 0x400 from the incoming set.
void foldReadFlagMaskItems(const std::vector<ReadFlagMaskItem>& items, bool* defaultPass, uint32_t* set) {
  bool pass = true;
  uint32_t s = *set;
  for (const ReadFlagMaskItem& item : items) {
    if (item.set == kAllSamFlagBits) {
      pass = item.pass;
      s = 0;
    } else if (item.pass == pass) {
      // The item agrees with the default: its bits stop being exceptions.
      s &= ~item.set;
    } else {
      s |= item.set;
    }
  }
  *defaultPass = pass;
  *set = s;
}

uint32_t parseReadFlagMask(uint32_t defaultMask, const char* text, uint32_t fixedMask) {
  if (!text) return defaultMask;
  static const std::string kOptionName = "read_flag_mask";
  std::vector<ReadFlagMaskItem> items;
  if (!parseReadFlagMaskItems(kOptionName, text, items))
    throw InvalidArgument(ERROR_MESSAGE("%s: Invalid value \"%s\"\n", kOptionName.c_str(), text));
  bool pass;
  uint32_t set = defaultMask;
  foldReadFlagMaskItems(items, &pass, &set);
  // With a pass default, the exceptions are the dropped bits. With a drop default, every SAM bit
  // except the exceptions is dropped, so "drop=all,pass=DUP" drops everything but 0x400.
  uint32_t drop = pass ? set : (kAllSamFlagBits & ~set);
  // Bits in fixedMask keep defaultMask's value whatever the text says: with fixedMask 0x4 and 0x4
  // set in defaultMask, "pass=UNMAP" still drops unmapped reads.
  uint32_t result = (defaultMask & fixedMask) | (drop & ~fixedMask);
  if (std::getenv("PRINT_READ_FLAG_MASK")) {
    char letters[24];
    formatReadFlags(result, letters);
    std::fprintf(stderr, "%s: %s\n", kOptionName.c_str(), letters);
  }
  return result;
}

// --------------------------------------------------------- option values

int32_t parseUnsignedInRange(const char* text, uint32_t min, uint32_t max, uint32_t* out) {
  // Without digits this returns EINVAL and leaves *out untouched; out of range, it stores the
  // nearer bound in *out and returns ERANGE.
  if (!text) return EINVAL;
  // Leading blanks, as strtoul skips them, decide where the sign sits.
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(p, &end, 0);
  if (end == p) return EINVAL;
  // strtoull wraps a negative number around; it is above any maximum.
  bool negative = *p == '-' && v != 0;
  if (negative || errno == ERANGE || v > max) {
    *out = max;
    return ERANGE;
  }
  if (v < min) {
    *out = min;
    return ERANGE;
  }
  *out = uint32_t(v);
  return 0;
}

// Yields text such as "out of range [1, 10]" for error messages.
std::string formatRangeText(uint32_t min, uint32_t max) {
  return "out of range [" + std::to_string(min) + ", " + std::to_string(max) + "]";
}
