// CIGAR of a query (read or haplotype) against a reference.
//
// One 32-bit element per run: the length in the upper 28 bits, the operator
// code in the low 4 bits, codes in the order of "MIDNSHP=XB".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/read/CigarOps.h"

enum CigarOperator : uint32_t {
  CIGAR_M = kCigarM,
  CIGAR_I = kCigarI,
  CIGAR_D = kCigarD,
  CIGAR_N = kCigarN,
  CIGAR_S = kCigarS,
  CIGAR_H = kCigarH,
  CIGAR_P = kCigarP,
  CIGAR_EQ = kCigarEq,
  CIGAR_X = kCigarX,
  CIGAR_B = kCigarB,
};

class Cigar : public std::vector<uint32_t> {
 public:
  static constexpr char kLetters[] = "MIDNSHP=XB";
  // Longest length an element can hold.
  static constexpr uint32_t kMaxLength = (1u << 28) - 1;

  Cigar() = default;
  // Parses CIGAR text; malformed text (no digits, a count below 1 or of
  // 2^28 and more, a letter outside "MIDNSHP=XB", a count without letter)
  // gives an empty Cigar, never a prefix.
  explicit Cigar(const std::string& text);
  Cigar(std::initializer_list<uint32_t> elements) : std::vector<uint32_t>(elements) {}

  static uint32_t element(uint32_t length, uint32_t op) { return length << 4 | op; }
  static uint32_t getOp(uint32_t element) { return element & 0xf; }
  static uint32_t getLength(uint32_t element) { return element >> 4; }
  static bool consumesQuery(uint32_t op) { return op < 10 && cigarConsumesQuery(op); }
  static bool consumesReference(uint32_t op) { return op < 10 && cigarConsumesReference(op); }

  // Appends (length, op), adding to the last element when it has the same
  // operator; a zero length appends nothing.
  void pushMerge(uint32_t length, uint32_t op);

  int64_t getReferenceLength() const;
  int64_t getReadLength() const;
};

// "5M1I" for the elements 5M, 1I; "" for an empty Cigar.
std::string cigarToString(const Cigar& cigar);
