// Fields of the binary partial tables: fixed-width values as stored in
// memory, strings as an int32 length and their bytes.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

namespace qcal_binary {

// Table strings are short; a length beyond this bound marks a damaged file,
// not a big string.
constexpr int32_t kMaxString = 1 << 20;

template <class T>
void put(std::ostream& out, T v) {
  out.write(reinterpret_cast<const char*>(&v), sizeof v);
}

inline void putString(std::ostream& out, const std::string& s) {
  put<int32_t>(out, int32_t(s.size()));
  out.write(s.data(), std::streamsize(s.size()));
}

template <class T>
bool get(std::istream& in, T& v) {
  in.read(reinterpret_cast<char*>(&v), sizeof v);
  return bool(in);
}

inline bool getString(std::istream& in, std::string& s) {
  int32_t n;
  if (!get(in, n) || n < 0 || n > kMaxString) return false;
  s.resize(size_t(n));
  in.read(s.data(), n);
  return bool(in);
}

}  // namespace qcal_binary
