/*
 * Turns the text of an SV type list into a bit mask: each comma-separated word is upper-cased and
 * looked up in a fixed table, and exclusions clear bits from the full mask only when ALL appears.
 */
#include "algo/TNsv/SvTypeList.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

uint32_t parseSvType(const char* text, size_t length) {
  std::string name(text, length);
  for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
  static const struct {
    const char* name;
    uint32_t bits;
  } kNames[] = {{"INV", kSvInv}, {"DEL", kSvDel}, {"DUP", kSvDup}, {"FUS", kSvFus}, {"ALL", kSvAll}};
  for (const auto& entry : kNames)
    if (name == entry.name) return entry.bits;
  std::fprintf(stderr, "Error: unrecognized SV Type: %s\n", name.c_str());
  return 0;
}

uint32_t parseSvTypeList(const char* text) {
  uint32_t included = 0, allowed = kSvAll;
  bool allSeen = false;
  const char* p = text ? text : "";
  while (true) {
    const char* comma = std::strchr(p, ',');
    size_t length = comma ? size_t(comma - p) : std::strlen(p);
    // The length check keeps an empty word, as between two commas, from being read as an
    // exclusion; it is looked up as it stands and gives 0 after a message.
    const bool exclude = length > 0 && *p == '-';
    uint32_t bits = exclude ? parseSvType(p + 1, length - 1) : parseSvType(p, length);
    if (bits == kSvAll) allSeen = true;
    else if (exclude) allowed &= ~bits;
    else included |= bits;
    if (!comma) break;
    p = comma + 1;
  }
  // "ALL,-FUS" gives kSvAll & ~kSvFus, while "DEL,-INV" gives just kSvDel.
  return allSeen ? allowed : included;
}
