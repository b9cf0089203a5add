// The rANS 4x8 entropy coder of CRAM blocks, orders 0 and 1.
//
// A coded block is: the order byte, the coded size and the decoded size
// (32-bit little-endian each, the coded size counting what follows these
// nine bytes), the frequency tables, then four interleaved 32-bit states
// and their renormalisation bytes.  Frequencies of each table sum to 4096.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cram {

// Decodes one coded block into out; false when the bytes are not a whole,
// sound block (short, bad tables, symbols outside the tables).
bool ransDecode(const uint8_t* in, size_t n, std::vector<uint8_t>& out);
// Codes n bytes with the order-0 or order-1 model into out (replaced).
void ransEncode(const uint8_t* in, size_t n, int order, std::vector<uint8_t>& out);

}  // namespace cram
