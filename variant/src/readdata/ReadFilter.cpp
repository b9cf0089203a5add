/*
 * Holds read filter builders by name, registered from TemplateReadFilterBuilder constructors, and
 * serves two help topics. One topic lists the visible filters or prints the help of each filter
 * named. The other prints the SAM FLAG bit table.
 */
#include "readdata/ReadFilter.h"

#include <cstdio>
#include <map>

namespace {

// A builder's constructor can run during static initialization; a function-local static is built
// on first use, so the map exists by then.
std::map<std::string, const ReadFilterBuilder*>& registry() {
  static std::map<std::string, const ReadFilterBuilder*> r;
  return r;
}

struct FlagBit {
  const char* abbr;
  unsigned value;
  const char* description;
};

const FlagBit kFlagBits[] = {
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

}  // namespace

// Only the pointer is stored, so the builder must outlive every lookup; a later builder under the
// same name replaces the earlier one.
void registerReadFilter(const char* name, const ReadFilterBuilder* builder) { registry()[name] = builder; }

const ReadFilterBuilder* findReadFilterBuilder(const std::string& name) {
  auto it = registry().find(name);
  return it == registry().end() ? nullptr : it->second;
}

std::vector<std::string> listReadFilterNames(bool all) {
  std::vector<std::string> names;
  for (const auto& [name, builder] : registry()) {
    // Visibility comes from the builder's tag, not from the registered name, so a filter can be
    // listed under any name and still be hidden.
    if (all || builder->isVisible()) names.push_back(name);
  }
  return names;
}

void helpReadFilter(int argc, char** argv) {
  // With only the topic name (argc 1), the visible filters and how to ask about one are printed.
  if (argc <= 1) {
    std::fprintf(stderr, "\nAvailable read filters:\n");
    for (const std::string& n : listReadFilterNames(false)) std::fprintf(stderr, "  %s\n", n.c_str());
    std::fprintf(stderr,
                 "\nFor specific read filter help information, type\n"
                 "  driver --help read_filter read_filter_name\n");
    return;
  }
  for (int i = 1; i < argc; ++i) {
    // A name with no builder prints nothing.
    if (const ReadFilterBuilder* b = findReadFilterBuilder(argv[i])) b->help(argv[i]);
  }
}

void printReadFlagBits(int, char**) {
  // Prints a header row and a rule, then one row per bit: the abbreviation right-aligned in 12
  // columns, the value in hex and the description. The arguments are not used.
  std::fprintf(stderr, "  %*s\tflag\tdescr\n", 12, "abbr");
  std::fprintf(stderr, "  %s\n", std::string(68, '-').c_str());
  for (const FlagBit& b : kFlagBits) std::fprintf(stderr, "  %*s\t0x%x\t%s\n", 12, b.abbr, b.value, b.description);
  std::fprintf(stderr, "\n");
}
