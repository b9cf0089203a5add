#include "readdata/cram/Rans.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace cram {

namespace {

constexpr uint32_t kScaleBits = 12;
constexpr uint32_t kTotal = 1u << kScaleBits;
constexpr uint32_t kLower = 1u << 23;  // states stay in [kLower, kLower << 8)

struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  bool ok = true;
  uint8_t byte() {
    if (p >= end) {
      ok = false;
      return 0;
    }
    return *p++;
  }
};

// One frequency table: the symbol of each of the 4096 slots, and per
// symbol its frequency (bits 0-15) and first slot (bits 16-31) in one word,
// so that a step makes two lookups; the table stays small enough for the
// cache with dozens of contexts.
struct Table {
  std::array<uint8_t, kTotal> symbol;
  std::array<uint32_t, 256> code;
  uint32_t total = 0;
};

// Reads the run-length coded symbol list shared by both table levels,
// calling body(symbol) for each symbol listed.
template <typename Body>
bool readSymbolList(Reader& r, Body body) {
  int sym = r.byte();
  int run = 0;
  do {
    if (!body(sym) || !r.ok) return false;
    if (run > 0) {
      --run;
      ++sym;
      if (sym > 255) return false;
    } else {
      int next = r.byte();
      if (next == sym + 1) {
        sym = next;
        run = r.byte();
      } else {
        sym = next;
      }
    }
  } while (sym != 0 && r.ok);
  return r.ok;
}

bool readTable(Reader& r, Table& t) {
  t.total = 0;
  bool seen[256] = {};
  bool ok = readSymbolList(r, [&](int sym) {
    uint32_t f = r.byte();
    if (f >= 128) f = (f & 0x7F) << 8 | r.byte();
    // A symbol listed twice has no one frequency: the block is damaged.
    if (t.total + f > kTotal || seen[sym]) return false;
    seen[sym] = true;
    t.code[size_t(sym)] = f | t.total << 16;
    std::memset(t.symbol.data() + t.total, sym, f);
    t.total += f;
    return true;
  });
  return ok && t.total > 0;
}

// One decoding step of state x: false when its slot lies past the table.
inline bool decodeSymbol(const Table& t, uint32_t& x, uint8_t& out) {
  const uint32_t m = x & (kTotal - 1);
  if (m >= t.total) return false;
  const uint8_t s = t.symbol[m];
  const uint32_t c = t.code[s];
  x = (c & 0xFFFF) * (x >> kScaleBits) + m - (c >> 16);
  out = s;
  return true;
}

// Renormalisation where the input may run out.  Running out of bytes is
// only an error if a later symbol then decodes wrongly; the caller checks
// the size.
inline void refill(Reader& r, uint32_t& x) {
  while (x < kLower && r.p < r.end) x = x << 8 | *r.p++;
}

// Renormalisation with at least two bytes at hand.  A state of at least
// kLower before its step is at least 2^11 after it, so two bytes bring it
// back; the tests are selects, not branches, as their outcome follows the
// data.
inline void refillTwo(const uint8_t*& p, uint32_t& x) {
  for (int k = 0; k < 2; ++k) {
    const uint32_t take = x < kLower;
    x = take ? x << 8 | *p : x;
    p += take;
  }
}

inline bool step(Reader& r, const Table& t, uint32_t& x, uint8_t& out) {
  if (!decodeSymbol(t, x, out)) return false;
  refill(r, x);
  return true;
}

// Frequencies scaled to sum to kTotal, every present symbol at least 1.
void normalise(const uint32_t* counts, uint32_t* freq) {
  uint64_t sum = 0;
  for (int s = 0; s < 256; ++s) sum += counts[s];
  if (!sum) {
    std::fill(freq, freq + 256, 0u);
    return;
  }
  int64_t used = 0;
  int biggest = 0;
  for (int s = 0; s < 256; ++s) {
    freq[s] = counts[s] ? std::max<uint32_t>(1, uint32_t(uint64_t(counts[s]) * kTotal / sum)) : 0;
    used += freq[s];
    if (counts[s] > counts[biggest]) biggest = s;
  }
  // The largest symbol absorbs the rounding; if that is not enough, others
  // give up slots down to 1 each.
  int64_t diff = int64_t(kTotal) - used;
  if (int64_t(freq[biggest]) + diff >= 1) {
    freq[biggest] = uint32_t(int64_t(freq[biggest]) + diff);
  } else {
    for (int s = 0; s < 256 && diff < 0; ++s) {
      while (freq[s] > 1 && diff < 0) {
        --freq[s];
        ++diff;
      }
    }
  }
}

void writeFreq(std::vector<uint8_t>& out, uint32_t f) {
  if (f < 128) {
    out.push_back(uint8_t(f));
  } else {
    out.push_back(uint8_t(0x80 | f >> 8));
    out.push_back(uint8_t(f));
  }
}

// Writes the symbols with non-zero present[] in the run-length form that
// readSymbolList reads; item(sym) writes each symbol's payload.
template <typename Item>
void writeSymbolList(std::vector<uint8_t>& out, const bool* present, Item item) {
  std::vector<int> syms;
  for (int s = 0; s < 256; ++s)
    if (present[s]) syms.push_back(s);
  if (syms.empty()) return;
  out.push_back(uint8_t(syms[0]));
  int run = 0;
  for (size_t k = 0; k < syms.size(); ++k) {
    item(syms[k]);
    if (run > 0) {  // implied by the run length already written
      --run;
      continue;
    }
    if (k + 1 == syms.size()) {
      out.push_back(0);
      break;
    }
    int next = syms[k + 1];
    out.push_back(uint8_t(next));
    if (next == syms[k] + 1) {
      int m = 0;
      while (k + 2 + size_t(m) < syms.size() && syms[k + 2 + size_t(m)] == next + m + 1 && m < 255) ++m;
      out.push_back(uint8_t(m));
      run = m;
    }
  }
}

// Per symbol, the start, the frequency and a reciprocal that replaces the
// division of the state by the frequency: with shift = ceil(log2 f) and
// rcp = ceil(2^(31+shift) / f), (x * rcp) >> (31 + shift) is exactly x / f
// for every state x below 2^31, since the rounding error stays below 1/f.
// A symbol's figures share one 16-byte entry, so that coding it touches one
// cache line instead of one per array.
struct SymbolCode {
  uint64_t rcp;
  uint16_t start;
  uint16_t freq;
  uint16_t complement;  // kTotal - freq
  uint8_t shift;
};

struct Encoder {
  uint32_t freq[256];
  SymbolCode code[256];
  void prepare() {
    uint32_t c = 0;
    for (int s = 0; s < 256; ++s) {
      SymbolCode& e = code[s];
      e.start = uint16_t(c);
      e.freq = uint16_t(freq[s]);
      e.complement = uint16_t(kTotal - freq[s]);
      c += freq[s];
      uint32_t sh = 0;
      while (freq[s] > (1u << sh)) ++sh;
      e.shift = uint8_t(31 + sh);
      e.rcp = freq[s] ? ((uint64_t(1) << (31 + sh)) + freq[s] - 1) / freq[s] : 0;
    }
  }
};

// The coded bytes are produced last to first: `p` moves down a buffer
// that holds the most any input can take.
// A state below 2^31 gives out at most two bytes before a symbol of
// frequency f: one when it reaches f << 19, two when it reaches f << 27.
// Both tests look at the incoming state, so they run side by side, and
// neither branches: the outcome follows the data and would be mispredicted
// half of the time.  Both bytes are always stored; a byte not given out
// lies below p, where later bytes go anyway.
inline void put(uint8_t*& p, uint32_t& x, const SymbolCode& e) {
  const uint32_t xMax = uint32_t(e.freq) << 19;  // ((kLower >> kScaleBits) << 8) * f
  const uint32_t out = uint32_t(x >= xMax) + uint32_t(x >= uint64_t(xMax) << 8);
  p[-1] = uint8_t(x);
  p[-2] = uint8_t(x >> 8);
  p -= out;
  x >>= 8 * out;
  uint32_t q = uint32_t((uint64_t(x) * e.rcp) >> e.shift);
  x += e.start + q * e.complement;
}

// A symbol of frequency f costs at most 13 - log2(f) bits, so 2 bytes a
// symbol bound any input, with the four final states on top.
struct Backwards {
  std::unique_ptr<uint8_t[]> buffer;  // left uninitialised: written before read
  uint8_t* end;
  uint8_t* p;
  explicit Backwards(size_t n) : buffer(new uint8_t[2 * n + 16]), end(buffer.get() + 2 * n + 16), p(end) {}
};

void finish(std::vector<uint8_t>& out, size_t headerAt, Backwards& coded, const uint32_t* states,
            size_t rawSize) {
  uint8_t*& p = coded.p;
  for (int j = 3; j >= 0; --j)
    for (int b = 3; b >= 0; --b) *--p = uint8_t(states[j] >> (8 * b));
  out.insert(out.end(), p, coded.end);
  uint32_t codedSize = uint32_t(out.size() - headerAt - 9);
  for (int b = 0; b < 4; ++b) {
    out[headerAt + 1 + size_t(b)] = uint8_t(codedSize >> (8 * b));
    out[headerAt + 5 + size_t(b)] = uint8_t(rawSize >> (8 * b));
  }
}

}  // namespace

bool ransDecode(const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
  out.clear();
  if (n < 9) return false;
  int order = in[0];
  uint32_t coded = uint32_t(in[1]) | uint32_t(in[2]) << 8 | uint32_t(in[3]) << 16 | uint32_t(in[4]) << 24;
  uint32_t size = uint32_t(in[5]) | uint32_t(in[6]) << 8 | uint32_t(in[7]) << 16 | uint32_t(in[8]) << 24;
  if ((order != 0 && order != 1) || coded > n - 9) return false;
  Reader r{in + 9, in + 9 + coded};
  if (size == 0) return true;
  // A byte decodes from at least one input bit on average only in theory;
  // refuse sizes no sane block reaches before allocating them.
  if (size > (1u << 28)) return false;
  out.resize(size);
  // The tables stay with the thread from block to block; `tables` marks
  // those this block defines.
  thread_local std::vector<std::unique_ptr<Table>> store(256);
  const Table* tables[256] = {};
  auto tableFor = [&](int ctx) -> Table& {
    auto& t = store[size_t(ctx)];
    if (!t) t = std::make_unique<Table>();
    tables[ctx] = t.get();
    return *t;
  };
  if (order == 0) {
    if (!readTable(r, tableFor(0))) return false;
  } else if (!readSymbolList(r, [&](int ctx) { return readTable(r, tableFor(ctx)); })) {
    return false;
  }
  uint32_t x[4];
  for (auto& s : x) {
    s = uint32_t(r.byte()) | uint32_t(r.byte()) << 8 | uint32_t(r.byte()) << 16 | uint32_t(r.byte()) << 24;
  }
  if (!r.ok) return false;
  // The four states in locals of their own, so that their independent
  // chains of table lookups overlap; the bytes are still taken in the order
  // state 0, 1, 2, 3 of each step.  While eight bytes remain, a step of all
  // four takes its renormalisation bytes without testing for the end; that
  // needs every state at least kLower, which a sound block's start gives.
  uint32_t x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
  const bool sound = std::min(std::min(x0, x1), std::min(x2, x3)) >= kLower;
  uint8_t* o = out.data();
  if (order == 0) {
    // Byte i comes from state i % 4.
    const Table& t = *tables[0];
    uint32_t i = 0;
    if (sound) {
      const uint8_t* p = r.p;
      for (; i + 4 <= size && r.end - p >= 8; i += 4) {
        if (!decodeSymbol(t, x0, o[i])) return false;
        refillTwo(p, x0);
        if (!decodeSymbol(t, x1, o[i + 1])) return false;
        refillTwo(p, x1);
        if (!decodeSymbol(t, x2, o[i + 2])) return false;
        refillTwo(p, x2);
        if (!decodeSymbol(t, x3, o[i + 3])) return false;
        refillTwo(p, x3);
      }
      r.p = p;
    }
    uint32_t* states[4] = {&x0, &x1, &x2, &x3};
    for (; i < size; ++i)
      if (!step(r, t, *states[i & 3], o[i])) return false;
    return true;
  }
  // Four segments of size/4 bytes, one per state; the last state also
  // decodes the remainder.
  uint32_t quarter = size >> 2;
  uint8_t* o0 = o;
  uint8_t* o1 = o0 + quarter;
  uint8_t* o2 = o1 + quarter;
  uint8_t* o3 = o2 + quarter;
  uint8_t c0 = 0, c1 = 0, c2 = 0, c3 = 0;
  uint32_t i = 0;
  if (sound) {
    const uint8_t* p = r.p;
    for (; i < quarter && r.end - p >= 8; ++i) {
      const Table* t0 = tables[c0];
      const Table* t1 = tables[c1];
      const Table* t2 = tables[c2];
      const Table* t3 = tables[c3];
      if (!t0 || !t1 || !t2 || !t3) return false;
      if (!decodeSymbol(*t0, x0, c0) || !decodeSymbol(*t1, x1, c1) || !decodeSymbol(*t2, x2, c2) ||
          !decodeSymbol(*t3, x3, c3))
        return false;
      refillTwo(p, x0);
      refillTwo(p, x1);
      refillTwo(p, x2);
      refillTwo(p, x3);
      o0[i] = c0;
      o1[i] = c1;
      o2[i] = c2;
      o3[i] = c3;
    }
    r.p = p;
  }
  for (; i < quarter; ++i) {
    const Table* t0 = tables[c0];
    const Table* t1 = tables[c1];
    const Table* t2 = tables[c2];
    const Table* t3 = tables[c3];
    if (!t0 || !t1 || !t2 || !t3) return false;
    if (!step(r, *t0, x0, c0) || !step(r, *t1, x1, c1) || !step(r, *t2, x2, c2) || !step(r, *t3, x3, c3))
      return false;
    o0[i] = c0;
    o1[i] = c1;
    o2[i] = c2;
    o3[i] = c3;
  }
  for (uint32_t k = 4 * quarter; k < size; ++k) {
    const Table* t = tables[c3];
    if (!t || !step(r, *t, x3, o[k])) return false;
    c3 = o[k];
  }
  return true;
}

void ransEncode(const uint8_t* in, size_t n, int order, std::vector<uint8_t>& out) {
  out.assign(9, 0);
  out[0] = uint8_t(order ? 1 : 0);
  Backwards rev(n);
  uint32_t x[4] = {kLower, kLower, kLower, kLower};
  if (n == 0) {
    out.resize(9);
    return;
  }
  if (!order) {
    // Four tables take turns, so that a run of one byte value does not
    // wait on its own previous increment.
    uint32_t part[4][256] = {};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      ++part[0][in[i]];
      ++part[1][in[i + 1]];
      ++part[2][in[i + 2]];
      ++part[3][in[i + 3]];
    }
    for (; i < n; ++i) ++part[0][in[i]];
    uint32_t counts[256];
    for (int s = 0; s < 256; ++s) counts[s] = part[0][s] + part[1][s] + part[2][s] + part[3][s];
    Encoder e{};
    normalise(counts, e.freq);
    e.prepare();
    bool present[256];
    for (int s = 0; s < 256; ++s) present[s] = e.freq[s] > 0;
    writeSymbolList(out, present, [&](int s) { writeFreq(out, e.freq[s]); });
    for (size_t i = n; i-- > 0;) put(rev.p, x[i & 3], e.code[in[i]]);
    finish(out, 0, rev, x, n);
    return;
  }
  // Each of the four segments of n/4 bytes starts in context 0; the rest
  // after them continues the last one.
  size_t quarter = n >> 2;
  auto contextOf = [&](size_t p, size_t segmentStart) -> uint8_t { return p == segmentStart ? 0 : in[p - 1]; };
  // The four segments are counted side by side, so that the increments of
  // one segment's runs do not wait on each other.
  // The tables stay with the thread from block to block: fresh megabytes
  // each time cost more in page faults than the coding of a small block.
  thread_local std::vector<uint32_t> counts(256 * 256);
  thread_local std::vector<Encoder> enc(256);
  std::fill(counts.begin(), counts.end(), 0u);
  const uint8_t* s0 = in;
  const uint8_t* s1 = in + quarter;
  const uint8_t* s2 = s1 + quarter;
  const uint8_t* s3 = s2 + quarter;
  if (quarter) {
    ++counts[s0[0]];
    ++counts[s1[0]];
    ++counts[s2[0]];
    ++counts[s3[0]];
  }
  for (size_t i = 1; i < quarter; ++i) {
    ++counts[size_t(s0[i - 1]) << 8 | s0[i]];
    ++counts[size_t(s1[i - 1]) << 8 | s1[i]];
    ++counts[size_t(s2[i - 1]) << 8 | s2[i]];
    ++counts[size_t(s3[i - 1]) << 8 | s3[i]];
  }
  for (size_t p = 4 * quarter; p < n; ++p) ++counts[size_t(contextOf(p, 0)) << 8 | in[p]];
  bool used[256];
  for (int ctx = 0; ctx < 256; ++ctx) {
    uint64_t sum = 0;
    const uint32_t* row = counts.data() + 256 * size_t(ctx);
    for (int v = 0; v < 256; ++v) sum += row[v];
    used[ctx] = sum > 0;
    if (!used[ctx]) continue;
    normalise(row, enc[size_t(ctx)].freq);
    enc[size_t(ctx)].prepare();
  }
  writeSymbolList(out, used, [&](int ctx) {
    bool present[256];
    for (int s = 0; s < 256; ++s) present[s] = enc[size_t(ctx)].freq[s] > 0;
    writeSymbolList(out, present, [&](int s) { writeFreq(out, enc[size_t(ctx)].freq[s]); });
  });
  for (size_t p = n; p-- > 4 * quarter;) put(rev.p, x[3], enc[contextOf(p, 0)].code[in[p]]);
  // The four states in locals of their own, as in decoding; last state
  // first at each step, as the decoder reads them.
  uint32_t x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
  const uint8_t* i0 = in;
  const uint8_t* i1 = in + quarter;
  const uint8_t* i2 = i1 + quarter;
  const uint8_t* i3 = i2 + quarter;
  for (size_t i = quarter; i-- > 1;) {
    put(rev.p, x3, enc[i3[i - 1]].code[i3[i]]);
    put(rev.p, x2, enc[i2[i - 1]].code[i2[i]]);
    put(rev.p, x1, enc[i1[i - 1]].code[i1[i]]);
    put(rev.p, x0, enc[i0[i - 1]].code[i0[i]]);
  }
  if (quarter) {  // each segment's first byte, in context 0
    put(rev.p, x3, enc[0].code[i3[0]]);
    put(rev.p, x2, enc[0].code[i2[0]]);
    put(rev.p, x1, enc[0].code[i1[0]]);
    put(rev.p, x0, enc[0].code[i0[0]]);
  }
  const uint32_t states[4] = {x0, x1, x2, x3};
  finish(out, 0, rev, states, n);
}

}  // namespace cram
