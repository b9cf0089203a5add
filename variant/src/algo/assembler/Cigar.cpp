/*
 * Parses CIGAR text into packed elements, merges adjacent runs of one operator, sums the lengths
 * consuming reference or query, and prints elements back as text. Parsing goes through pushMerge,
 * so "3M2M" holds one 5M element.
 */
#include "algo/assembler/Cigar.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

Cigar::Cigar(const std::string& text) {
  const char* p = text.c_str();
  const char* end = p + text.size();
  while (p < end) {
    char* after = nullptr;
    errno = 0;
    long count = std::strtol(p, &after, 10);
    // strtol accepts leading space and a sign; it must still have read a digit.
    bool digits = false;
    for (const char* q = p; q < after; ++q) digits = digits || (*q >= '0' && *q <= '9');
    // after >= end means a count with no operator letter after it.
    if (!digits || errno == ERANGE || count < 1 || count > static_cast<long>(kMaxLength) ||
        after >= end) {
      clear();
      return;
    }
    // The NUL check is needed because strchr would find the terminator of kLetters.
    const char* letter = *after ? std::strchr(Cigar::kLetters, *after) : nullptr;
    if (!letter) {
      clear();
      return;
    }
    // The letter's index in kLetters is its operator code.
    pushMerge(static_cast<uint32_t>(count), static_cast<uint32_t>(letter - Cigar::kLetters));
    p = after + 1;
  }
}

void Cigar::pushMerge(uint32_t length, uint32_t op) {
  if (length == 0) return;
  if (!empty() && getOp(back()) == op) {
    // Adding length<<4 grows the length bits and leaves the operator bits unchanged.
    back() += length << 4;
  } else {
    push_back(element(length, op));
  }
}

int64_t Cigar::getReferenceLength() const {
  int64_t n = 0;
  for (uint32_t e : *this)
    if (consumesReference(getOp(e))) n += getLength(e);
  return n;
}

int64_t Cigar::getReadLength() const {
  int64_t n = 0;
  for (uint32_t e : *this)
    if (consumesQuery(getOp(e))) n += getLength(e);
  return n;
}

std::string cigarToString(const Cigar& cigar) {
  std::string s;
  char buf[16];
  for (uint32_t e : cigar) {
    uint32_t op = Cigar::getOp(e);
    // Operator codes of 10 and above print as '?'.
    int n = std::snprintf(buf, sizeof buf, "%u%c", Cigar::getLength(e), op < 10 ? Cigar::kLetters[op] : '?');
    s.append(buf, n);
  }
  return s;
}
