// The kinds of structural variant the SV core reports, chosen by the text
// of TNsvParam::sv_type: a comma-separated list of DEL, INV, DUP, FUS and
// ALL (any letter case), where a leading '-' excludes a kind from ALL.
//
//   uint32_t mask = parseSvTypeList("ALL,-FUS");   // kSvDel | kSvInv | kSvDup | other bits
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
  kSvDel = 1,
  kSvInv = 2,
  kSvDup = 4,
  kSvFus = 8,
  kSvAll = 0xffffffffu,
};

// The bits of one name; 0, after a message on standard error, for a name
// it does not know (the run goes on selecting nothing for it).
uint32_t parseSvType(const char* text, size_t length);
// The mask of a list.  Exclusions act only when ALL is in the list.
uint32_t parseSvTypeList(const char* text);
