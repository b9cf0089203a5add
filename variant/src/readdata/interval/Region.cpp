#include "readdata/interval/Region.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

const char kNoCoor[] = "NO_COOR";

const char* nameOf(const char* contig) { return contig ? contig : ""; }

bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Reads an unsigned decimal number after optional white space.  Signs are not
// accepted (a "-5" would otherwise wrap to a huge position), and neither is a
// value above 32 bits.  Returns false when no digit is there or on overflow;
// `overflow` tells the two apart.
bool scanNumber(const char*& p, uint32_t& value, bool& overflow) {
  const char* q = p;
  while (isSpace(*q)) ++q;
  if (*q < '0' || *q > '9') return false;
  uint64_t v = 0;
  for (; *q >= '0' && *q <= '9'; ++q) {
    v = v * 10 + static_cast<uint64_t>(*q - '0');
    if (v > 0xFFFFFFFFull) {
      overflow = true;
      return false;
    }
  }
  value = static_cast<uint32_t>(v);
  p = q;
  return true;
}

bool byPosition(const Region& a, const Region& b) {
  return a.start != b.start ? a.start < b.start : a.end < b.end;
}

}  // namespace

bool Region::parse(char* text) {
  contig = text;
  start = 0;
  end = kContigEnd;
  char* colon = std::strrchr(text, ':');
  if (!colon) return true;  // a name alone is the whole contig

  // The pseudo-contig ignores whatever follows its colon.
  if (static_cast<size_t>(colon - text) == sizeof(kNoCoor) - 1 &&
      std::strncmp(text, kNoCoor, sizeof(kNoCoor) - 1) == 0) {
    *colon = '\0';
    return true;
  }

  const char* p = colon + 1;
  uint32_t first = 0;
  uint32_t second = 0;
  bool overflow = false;
  uint32_t from = 0;
  uint64_t to = kContigEnd;
  if (!scanNumber(p, first, overflow)) {
    // "chr1:" or "chr1:  " names the whole contig; "chr1:abc" is an error.
    if (overflow) return false;
    for (const char* q = p; *q; ++q)
      if (!isSpace(*q)) return false;
  } else {
    if (first == 0) return false;
    from = first - 1;
    const char sep = *p;
    if (sep == '\0') {
      to = first;
    } else if (sep != '-' && sep != '+') {
      return false;
    } else {
      ++p;
      // Text after the second number is ignored, and a separator with no
      // number after it runs to the contig end.
      if (scanNumber(p, second, overflow)) {
        to = sep == '-' ? uint64_t{second} : uint64_t{from} + second;
        if (to > kContigEnd) return false;
      } else if (overflow) {
        return false;
      }
    }
  }
  if (to <= from) return false;
  start = from;
  end = static_cast<uint32_t>(to);
  *colon = '\0';
  return true;
}

bool Region::isNoCoor() const { return contig && std::strcmp(contig, kNoCoor) == 0; }

std::string Region::toString() const {
  if (isNoCoor()) return kNoCoor;
  char buffer[256];
  std::snprintf(buffer, sizeof(buffer), "%s:%u-%u", nameOf(contig), start + 1, end);
  return buffer;
}

bool operator==(const Region& a, const Region& b) {
  return a.start == b.start && a.end == b.end && std::strcmp(nameOf(a.contig), nameOf(b.contig)) == 0;
}

std::strong_ordering operator<=>(const Region& a, const Region& b) {
  if (int c = std::strcmp(nameOf(a.contig), nameOf(b.contig)); c != 0)
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  if (a.start != b.start) return a.start <=> b.start;
  return a.end <=> b.end;
}

bool parseRegionList(char* text, RegionMap& out) {
  return parseRegionList(text, [&](const Region& region) { out[region.contig].push_back(region); });
}

bool parseRegionList(char* text, const std::function<void(const Region&)>& add) {
  char* item = text;
  while (item) {
    char* comma = std::strchr(item, ',');
    if (comma) *comma = '\0';
    Region region;
    if (!region.parse(item)) {
      std::fprintf(stderr, "Failed to parse interval string %s\n", item);
      return false;
    }
    if (*region.contig) add(region);
    item = comma ? comma + 1 : nullptr;
  }
  return true;
}

int64_t mergeRegionMap(RegionMap& map) {
  int64_t kept = 0;
  for (auto it = map.begin(); it != map.end();) {
    std::vector<Region>& regions = it->second;
    if (regions.empty()) {
      it = map.erase(it);
      continue;
    }
    std::sort(regions.begin(), regions.end(), byPosition);
    std::vector<Region> merged;
    for (const Region& r : regions) {
      if (r.end <= r.start) continue;
      if (!merged.empty() && merged.back().end >= r.start)
        merged.back().end = std::max(merged.back().end, r.end);
      else
        merged.push_back(r);
    }
    kept += static_cast<int64_t>(merged.size());
    regions = std::move(merged);
    ++it;
  }
  return kept;
}
