#include "readdata/cram/Rans.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <memory>

namespace cram {

namespace {

constexpr uint32_t kScaleBits = 12;
constexpr uint32_t kTotal = 1u << kScaleBits;
constexpr uint32_t kLower = 1u << 23;  // states stay in [kLower, kLower << 8)

// The hot loops are compiled twice: for any processor, and with the BMI2
// shifts where the compiler can target them, chosen at run time.  Elsewhere
// the second copy is a plain one that is never chosen.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VQ_TARGET_BMI2 __attribute__((target("bmi2")))
bool haveBmi2() {
  static const bool yes = __builtin_cpu_supports("bmi2");
  return yes;
}
#else
#define VQ_TARGET_BMI2
bool haveBmi2() { return false; }
#endif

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

// The decoding tables of a block: per context, for each of the 4096 slots
// one word holding the slot's symbol (bits 0-7), the symbol's frequency
// less one (bits 8-19) and the slot's offset from the symbol's first slot
// (bits 20-31), so that a step makes a single lookup.  Slots no symbol
// holds (a table summing to less than 4096, a context the block leaves
// undefined) hold kPoison, which no symbol's slot can equal (a symbol of
// frequency 1 has offset 0 only): a state landing there marks the block as
// damaged, and meanwhile steers the doomed decode as a symbol of frequency 1.
constexpr uint32_t kPoison = 0xFFFu << 20;

struct Tables {
  std::unique_ptr<uint32_t[], decltype(&std::free)> slots{nullptr, &std::free};
  // The contexts that the symbols of this block's tables lead to, and
  // whether a context's slots are all kPoison already.
  bool leadsTo[256];
  bool poisoned[256] = {};
  Tables() {
    // Zeroed pages come from calloc lazily: a thread touches only the
    // contexts its blocks use.
    slots.reset(static_cast<uint32_t*>(std::calloc(size_t(256) * kTotal, sizeof(uint32_t))));
    if (!slots) throw std::bad_alloc();
  }
  uint32_t* of(int ctx) { return slots.get() + size_t(ctx) * kTotal; }
  const uint32_t* of(int ctx) const { return slots.get() + size_t(ctx) * kTotal; }
};

inline uint32_t slotSymbol(uint32_t e) { return e & 0xFF; }

// One decoding step of state x from the entry of its slot.
inline uint32_t advanceState(uint32_t e, uint32_t x) {
  return ((e >> 8 & 0xFFF) + 1) * (x >> kScaleBits) + (e >> 20);
}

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

// Reads the table of context ctx; defined[ctx] notes that it was read, and
// full is cleared when its frequencies leave slots to kPoison.
bool readTable(Reader& r, Tables& t, int ctx, bool* defined, bool& full) {
  uint32_t total = 0;
  bool seen[256] = {};
  uint32_t* slot = t.of(ctx);
  t.poisoned[ctx] = false;
  defined[ctx] = true;
  bool ok = readSymbolList(r, [&](int sym) {
    uint32_t f = r.byte();
    if (f >= 128) f = (f & 0x7F) << 8 | r.byte();
    // A symbol listed twice has no one frequency: the block is damaged.
    if (total + f > kTotal || seen[sym]) return false;
    seen[sym] = true;
    t.leadsTo[sym] = t.leadsTo[sym] || f > 0;
    const uint32_t base = uint32_t(sym) | (f - 1) << 8;
    for (uint32_t k = 0; k < f; ++k) slot[total + k] = base | k << 20;
    total += f;
    return true;
  });
  std::fill(slot + total, slot + kTotal, kPoison);
  if (total != kTotal) full = false;
  return ok && total > 0;
}

// One decoding step where the input may run out.  Running out of bytes is
// only an error if a later symbol then decodes wrongly; the caller checks
// the size.
inline bool step(Reader& r, const Tables& t, uint32_t ctx, uint32_t& x, uint8_t& out) {
  const uint32_t e = t.of(int(ctx))[x & (kTotal - 1)];
  if (e == kPoison) return false;
  x = advanceState(e, x);
  out = uint8_t(slotSymbol(e));
  while (x < kLower && r.p < r.end) x = x << 8 | *r.p++;
  return true;
}

// Renormalisation with at least two bytes at hand.  A state of at least
// kLower before its step is at least 2^11 after it, so it takes no, one or
// two bytes; how many follows the data, so it is worked out without a
// branch: the state and the next two bytes side by side, shifted down by
// the bytes not taken.
inline void refillTwo(const uint8_t*& p, uint32_t& x) {
  const uint32_t take = uint32_t(x < kLower) + uint32_t(x < (kLower >> 8));
  const uint64_t wide = uint64_t(x) << 16 | uint32_t(p[0]) << 8 | p[1];
  x = uint32_t(wide >> (8 * (2 - take)));
  p += take;
}

// The bulk of a block, while eight input bytes remain for each round of
// four steps, which is the most a round takes.  Needs every state at least
// kLower, which a sound block's start gives.  A slot holding kPoison is
// noted in `bad` and the block refused after the run, off the chain of
// lookups.  Returns false for a refused block; i, the states and the
// contexts tell where the careful tail carries on.
struct Run {
  uint32_t x[4];
  uint32_t ctx[4];
  const uint8_t* p;
  const uint8_t* end;
  uint32_t i;
};

// With kChecked false the block's tables are known to hold no kPoison
// where decoding can land (every reachable context defined, every table
// summing to 4096), and the test per step is left out.
template <bool kChecked>
__attribute__((always_inline)) inline bool runOrder0(const Tables& tables, Run& run, uint8_t* o, uint32_t size) {
  const uint32_t* t = tables.of(0);
  uint32_t x0 = run.x[0], x1 = run.x[1], x2 = run.x[2], x3 = run.x[3];
  const uint8_t* p = run.p;
  uint32_t i = run.i;
  uint32_t bad = 0;
  while (i + 4 <= size && run.end - p >= 8) {
    const uint32_t rounds = std::min<uint32_t>((size - i) / 4, uint32_t((run.end - p) / 8));
    for (const uint32_t stop = i + 4 * rounds; i < stop; i += 4) {
      const uint32_t e0 = t[x0 & (kTotal - 1)], e1 = t[x1 & (kTotal - 1)];
      const uint32_t e2 = t[x2 & (kTotal - 1)], e3 = t[x3 & (kTotal - 1)];
      if (kChecked)
        bad |= uint32_t(e0 == kPoison) | uint32_t(e1 == kPoison) | uint32_t(e2 == kPoison) | uint32_t(e3 == kPoison);
      o[i] = uint8_t(slotSymbol(e0));
      o[i + 1] = uint8_t(slotSymbol(e1));
      o[i + 2] = uint8_t(slotSymbol(e2));
      o[i + 3] = uint8_t(slotSymbol(e3));
      x0 = advanceState(e0, x0);
      x1 = advanceState(e1, x1);
      x2 = advanceState(e2, x2);
      x3 = advanceState(e3, x3);
      refillTwo(p, x0);
      refillTwo(p, x1);
      refillTwo(p, x2);
      refillTwo(p, x3);
    }
  }
  run.x[0] = x0, run.x[1] = x1, run.x[2] = x2, run.x[3] = x3;
  run.p = p;
  run.i = i;
  return !bad;
}

// Order 1: state k decodes the segment starting at o + k * quarter, each
// symbol in the context of the one before.
template <bool kChecked>
__attribute__((always_inline)) inline bool runOrder1(const Tables& tables, Run& run, uint8_t* o,
                                                     uint32_t quarter) {
  const uint32_t* t = tables.slots.get();
  uint32_t x0 = run.x[0], x1 = run.x[1], x2 = run.x[2], x3 = run.x[3];
  uint32_t c0 = run.ctx[0], c1 = run.ctx[1], c2 = run.ctx[2], c3 = run.ctx[3];
  const uint8_t* p = run.p;
  uint32_t i = run.i;
  uint32_t bad = 0;
  while (i < quarter && run.end - p >= 8) {
    const uint32_t rounds = std::min<uint32_t>(quarter - i, uint32_t((run.end - p) / 8));
    for (const uint32_t stop = i + rounds; i < stop; ++i) {
      const uint32_t e0 = t[c0 << kScaleBits | (x0 & (kTotal - 1))];
      const uint32_t e1 = t[c1 << kScaleBits | (x1 & (kTotal - 1))];
      const uint32_t e2 = t[c2 << kScaleBits | (x2 & (kTotal - 1))];
      const uint32_t e3 = t[c3 << kScaleBits | (x3 & (kTotal - 1))];
      if (kChecked)
        bad |= uint32_t(e0 == kPoison) | uint32_t(e1 == kPoison) | uint32_t(e2 == kPoison) | uint32_t(e3 == kPoison);
      c0 = slotSymbol(e0);
      c1 = slotSymbol(e1);
      c2 = slotSymbol(e2);
      c3 = slotSymbol(e3);
      o[i] = uint8_t(c0);
      o[i + quarter] = uint8_t(c1);
      o[i + 2 * quarter] = uint8_t(c2);
      o[i + 3 * quarter] = uint8_t(c3);
      x0 = advanceState(e0, x0);
      x1 = advanceState(e1, x1);
      x2 = advanceState(e2, x2);
      x3 = advanceState(e3, x3);
      refillTwo(p, x0);
      refillTwo(p, x1);
      refillTwo(p, x2);
      refillTwo(p, x3);
    }
  }
  run.x[0] = x0, run.x[1] = x1, run.x[2] = x2, run.x[3] = x3;
  run.ctx[0] = c0, run.ctx[1] = c1, run.ctx[2] = c2, run.ctx[3] = c3;
  run.p = p;
  run.i = i;
  return !bad;
}

// The runs compiled twice, as the encoder's loops below: for any x86-64,
// and with the BMI2 shifts (the refill shifts by a count that follows the
// data).
using RunFn = bool (*)(const Tables&, Run&, uint8_t*, uint32_t);
template <bool kChecked>
bool runOrder0Plain(const Tables& tables, Run& run, uint8_t* o, uint32_t size) {
  return runOrder0<kChecked>(tables, run, o, size);
}
template <bool kChecked>
bool runOrder1Plain(const Tables& tables, Run& run, uint8_t* o, uint32_t quarter) {
  return runOrder1<kChecked>(tables, run, o, quarter);
}
template <bool kChecked>
VQ_TARGET_BMI2 bool runOrder0Bmi2(const Tables& tables, Run& run, uint8_t* o, uint32_t size) {
  return runOrder0<kChecked>(tables, run, o, size);
}
template <bool kChecked>
VQ_TARGET_BMI2 bool runOrder1Bmi2(const Tables& tables, Run& run, uint8_t* o, uint32_t quarter) {
  return runOrder1<kChecked>(tables, run, o, quarter);
}

// The run for a block of this order, by CPU and by whether its tables need
// the test for kPoison.
RunFn runFor(int order, bool checked) {
  static const RunFn runs[2][2][2] = {
      {{runOrder0Plain<false>, runOrder0Plain<true>}, {runOrder1Plain<false>, runOrder1Plain<true>}},
      {{runOrder0Bmi2<false>, runOrder0Bmi2<true>}, {runOrder1Bmi2<false>, runOrder1Bmi2<true>}}};
  return runs[haveBmi2() ? 1 : 0][order ? 1 : 0][checked ? 1 : 0];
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

// Per symbol, the start, the renormalisation bound and a reciprocal that
// replaces the division of the state by the frequency f: with shift =
// ceil(log2 f) and rcp = ceil(2^(31+shift) / f), (x * rcp) >> (31 + shift)
// is exactly x / f for every state x below 2^31, since the rounding error
// stays below 1/f; rcp stays below 2^32.  A symbol's figures fill one
// 16-byte entry, and an order-1 model keeps its entries in one array of
// 256 by 256, so that a symbol is found from its context and value by a
// shift instead of two multiplications.
struct SymbolCode {
  uint32_t rcp;
  uint32_t oneByte;  // the state from which put gives out a byte; 256 times it, two
  uint16_t start;
  uint16_t complement;  // kTotal - freq
  uint8_t shift;
  uint8_t unused[3];
};
static_assert(sizeof(SymbolCode) == 16, "one entry a quarter of a cache line");

// Fills the entries of the 256 symbols from their frequencies.
void prepare(const uint32_t* freq, SymbolCode* code) {
  uint32_t c = 0;
  for (int s = 0; s < 256; ++s) {
    SymbolCode& e = code[s];
    e.start = uint16_t(c);
    e.complement = uint16_t(kTotal - freq[s]);
    // ((kLower >> kScaleBits) << 8) * f.
    e.oneByte = freq[s] << 19;
    c += freq[s];
    uint32_t sh = 0;
    while (freq[s] > (1u << sh)) ++sh;
    e.shift = uint8_t(31 + sh);
    e.rcp = freq[s] ? uint32_t(((uint64_t(1) << (31 + sh)) + freq[s] - 1) / freq[s]) : 0;
  }
}

// The coded bytes are produced last to first: `p` moves down a buffer
// that holds the most any input can take.
// A state below 2^31 gives out at most two bytes before a symbol of
// frequency f: one when it reaches f << 19, two when it reaches f << 27
// (only for f below 16; the second test is made on 64 bits, where the
// bound cannot wrap).  Both tests look at the incoming state, so they run
// side by side, and neither branches: the outcome follows the data and
// would be mispredicted half of the time.  Both bytes are always stored,
// in one 16-bit store; a byte not given out lies below p, where later
// bytes go anyway.
__attribute__((always_inline)) inline void put(uint8_t*& p, uint32_t& x, const SymbolCode& e) {
  const uint32_t out = uint32_t(x >= e.oneByte) + uint32_t(uint64_t(x) >= uint64_t(e.oneByte) << 8);
  const uint8_t two[2] = {uint8_t(x >> 8), uint8_t(x)};
  std::memcpy(p - 2, two, 2);
  p -= out;
  x >>= 8 * out;
  uint32_t q = uint32_t((uint64_t(x) * e.rcp) >> e.shift);
  x += e.start + q * e.complement;
}

// The bulk of the order-0 coding: bytes [0, n) with n a multiple of four,
// byte i to state i % 4, last byte first.
__attribute__((always_inline)) inline uint8_t* putOrder0(const SymbolCode* code, const uint8_t* in, size_t n,
                                                         uint8_t* p, uint32_t* x) {
  uint32_t x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
  for (size_t i = n; i > 0; i -= 4) {
    put(p, x3, code[in[i - 1]]);
    put(p, x2, code[in[i - 2]]);
    put(p, x1, code[in[i - 3]]);
    put(p, x0, code[in[i - 4]]);
  }
  x[0] = x0, x[1] = x1, x[2] = x2, x[3] = x3;
  return p;
}

// The bulk of the order-1 coding: the four segments of `quarter` bytes from
// their ends down to their second bytes, each byte in the context of the
// one before it; last state first at each step, as the decoder reads them.
// The states live in locals of their own, as in decoding.
__attribute__((always_inline)) inline uint8_t* putOrder1(const SymbolCode* code, const uint8_t* in,
                                                         size_t quarter, uint8_t* p, uint32_t* x) {
  uint32_t x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
  const uint8_t* i0 = in;
  const uint8_t* i1 = in + quarter;
  const uint8_t* i2 = i1 + quarter;
  const uint8_t* i3 = i2 + quarter;
  for (size_t i = quarter; i-- > 1;) {
    put(p, x3, code[size_t(i3[i - 1]) << 8 | i3[i]]);
    put(p, x2, code[size_t(i2[i - 1]) << 8 | i2[i]]);
    put(p, x1, code[size_t(i1[i - 1]) << 8 | i1[i]]);
    put(p, x0, code[size_t(i0[i - 1]) << 8 | i0[i]]);
  }
  x[0] = x0, x[1] = x1, x[2] = x2, x[3] = x3;
  return p;
}

// The loops above compiled twice, as the decoder's runs: for any x86-64,
// and with the BMI2 shifts, which take a count in any register at one
// operation where the plain shift by a variable count costs three on many
// processors.  The coded bytes are the same.
uint8_t* putOrder0Plain(const SymbolCode* code, const uint8_t* in, size_t n, uint8_t* p, uint32_t* x) {
  return putOrder0(code, in, n, p, x);
}
uint8_t* putOrder1Plain(const SymbolCode* code, const uint8_t* in, size_t quarter, uint8_t* p, uint32_t* x) {
  return putOrder1(code, in, quarter, p, x);
}
VQ_TARGET_BMI2 uint8_t* putOrder0Bmi2(const SymbolCode* code, const uint8_t* in, size_t n, uint8_t* p, uint32_t* x) {
  return putOrder0(code, in, n, p, x);
}
VQ_TARGET_BMI2 uint8_t* putOrder1Bmi2(const SymbolCode* code, const uint8_t* in, size_t quarter, uint8_t* p,
                                      uint32_t* x) {
  return putOrder1(code, in, quarter, p, x);
}

// A symbol of frequency f costs at most 13 - log2(f) bits, so 2 bytes a
// symbol bound any input, with the four final states on top.  The buffer
// stays with the thread from block to block (fresh megabytes cost a page
// fault every 4 kB); one far above the usual block size is let go.
struct Backwards {
  uint8_t* end;
  uint8_t* p;
  explicit Backwards(size_t n) {
    thread_local std::vector<uint8_t> store;  // written before read
    constexpr size_t kKept = size_t(64) << 20;
    const size_t need = 2 * n + 16;
    if (store.size() < need || (store.size() > kKept && need <= kKept)) {
      std::vector<uint8_t>().swap(store);
      store.resize(need);
    }
    end = store.data() + need;
    p = end;
  }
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
  // The tables stay with the thread from block to block.
  thread_local Tables tables;
  std::fill(std::begin(tables.leadsTo), std::end(tables.leadsTo), false);
  bool defined[256] = {};
  bool full = true;
  if (order == 0) {
    if (!readTable(r, tables, 0, defined, full)) return false;
  } else if (!readSymbolList(r, [&](int ctx) { return readTable(r, tables, ctx, defined, full); })) {
    return false;
  }
  if (order == 1) {
    // Decoding starts in context 0 and moves to the context of each symbol
    // decoded (kPoison's symbol is 0): any of those the block leaves
    // undefined holds only kPoison, left there or written now.
    tables.leadsTo[0] = true;
    for (int c = 0; c < 256; ++c) {
      if (tables.leadsTo[c] && !defined[c]) full = false;
      if (tables.leadsTo[c] && !defined[c] && !tables.poisoned[c]) {
        std::fill(tables.of(c), tables.of(c) + kTotal, kPoison);
        tables.poisoned[c] = true;
      }
    }
  }
  uint32_t x[4];
  for (auto& s : x) {
    s = uint32_t(r.byte()) | uint32_t(r.byte()) << 8 | uint32_t(r.byte()) << 16 | uint32_t(r.byte()) << 24;
  }
  if (!r.ok) return false;
  // The bytes are taken in the order state 0, 1, 2, 3 of each step.
  Run run{{x[0], x[1], x[2], x[3]}, {0, 0, 0, 0}, r.p, r.end, 0};
  const bool sound = std::min(std::min(x[0], x[1]), std::min(x[2], x[3])) >= kLower;
  uint8_t* o = out.data();
  if (order == 0) {
    // Byte i comes from state i % 4.
    if (sound && !runFor(0, !full)(tables, run, o, size)) return false;
    r.p = run.p;
    for (uint32_t i = run.i; i < size; ++i)
      if (!step(r, tables, 0, run.x[i & 3], o[i])) return false;
    return true;
  }
  // Four segments of size/4 bytes, one per state, each starting in context
  // 0; the last state also decodes the remainder.
  const uint32_t quarter = size >> 2;
  if (sound && !runFor(1, !full)(tables, run, o, quarter)) return false;
  r.p = run.p;
  for (uint32_t i = run.i; i < quarter; ++i) {
    for (uint32_t k = 0; k < 4; ++k) {
      uint8_t& s = o[i + k * quarter];
      if (!step(r, tables, run.ctx[k], run.x[k], s)) return false;
      run.ctx[k] = s;
    }
  }
  for (uint32_t k = 4 * quarter; k < size; ++k) {
    if (!step(r, tables, run.ctx[3], run.x[3], o[k])) return false;
    run.ctx[3] = o[k];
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
    uint32_t freq[256];
    SymbolCode code[256];
    normalise(counts, freq);
    prepare(freq, code);
    bool present[256];
    for (int s = 0; s < 256; ++s) present[s] = freq[s] > 0;
    writeSymbolList(out, present, [&](int s) { writeFreq(out, freq[s]); });
    // Byte i goes to state i % 4, last byte first: the bytes past the last
    // whole round, then the rounds.
    uint8_t* p = rev.p;
    i = n;
    while (i & 3) {
      --i;
      put(p, x[i & 3], code[in[i]]);
    }
    rev.p = (haveBmi2() ? putOrder0Bmi2 : putOrder0Plain)(code, in, i, p, x);
    finish(out, 0, rev, x, n);
    return;
  }
  // Each of the four segments of n/4 bytes starts in context 0; the rest
  // after them continues the last one.
  size_t quarter = n >> 2;
  auto contextOf = [&](size_t p, size_t segmentStart) -> uint8_t { return p == segmentStart ? 0 : in[p - 1]; };
  // Each segment counts into a table of its own: quality strings repeat
  // the same pair of bytes for long stretches, and four segments adding
  // to one counter would wait on each other's increments.  The tables
  // stay with the thread from block to block, all zero between blocks: a
  // block clears only the rows it used, so that a small one does not pay
  // for clearing a megabyte.
  constexpr size_t kRows = 256 * 256;
  thread_local std::vector<uint32_t> counts(4 * kRows);
  // Per context its frequencies, and the entries of all contexts in one
  // array (an entry at context << 8 | symbol).
  thread_local std::vector<std::array<uint32_t, 256>> freqs(256);
  thread_local std::vector<SymbolCode> codes(256 * 256);
  uint32_t* const c0 = counts.data();
  uint32_t* const c1 = c0 + kRows;
  uint32_t* const c2 = c1 + kRows;
  uint32_t* const c3 = c2 + kRows;
  // The contexts met: each byte value that precedes another, and 0.
  bool seen[256] = {};
  seen[0] = true;
  const uint8_t* s0 = in;
  const uint8_t* s1 = in + quarter;
  const uint8_t* s2 = s1 + quarter;
  const uint8_t* s3 = s2 + quarter;
  if (quarter) {
    ++c0[s0[0]];
    ++c1[s1[0]];
    ++c2[s2[0]];
    ++c3[s3[0]];
  }
  for (size_t i = 1; i < quarter; ++i) {
    seen[s0[i - 1]] = seen[s1[i - 1]] = seen[s2[i - 1]] = seen[s3[i - 1]] = true;
    ++c0[size_t(s0[i - 1]) << 8 | s0[i]];
    ++c1[size_t(s1[i - 1]) << 8 | s1[i]];
    ++c2[size_t(s2[i - 1]) << 8 | s2[i]];
    ++c3[size_t(s3[i - 1]) << 8 | s3[i]];
  }
  for (size_t p = 4 * quarter; p < n; ++p) {
    const uint8_t ctx = contextOf(p, 0);
    seen[ctx] = true;
    ++c0[size_t(ctx) << 8 | in[p]];
  }
  bool used[256];
  for (int ctx = 0; ctx < 256; ++ctx) {
    used[ctx] = false;
    if (!seen[ctx]) continue;
    uint32_t row[256];
    uint64_t sum = 0;
    uint32_t* r0 = c0 + 256 * size_t(ctx);
    uint32_t* r1 = c1 + 256 * size_t(ctx);
    uint32_t* r2 = c2 + 256 * size_t(ctx);
    uint32_t* r3 = c3 + 256 * size_t(ctx);
    for (int v = 0; v < 256; ++v) {
      row[v] = r0[v] + r1[v] + r2[v] + r3[v];
      sum += row[v];
    }
    std::fill(r0, r0 + 256, 0u);
    std::fill(r1, r1 + 256, 0u);
    std::fill(r2, r2 + 256, 0u);
    std::fill(r3, r3 + 256, 0u);
    used[ctx] = sum > 0;
    if (!used[ctx]) continue;
    normalise(row, freqs[size_t(ctx)].data());
    prepare(freqs[size_t(ctx)].data(), codes.data() + 256 * size_t(ctx));
  }
  writeSymbolList(out, used, [&](int ctx) {
    const uint32_t* freq = freqs[size_t(ctx)].data();
    bool present[256];
    for (int s = 0; s < 256; ++s) present[s] = freq[s] > 0;
    writeSymbolList(out, present, [&](int s) { writeFreq(out, freq[s]); });
  });
  // The tables and the output position in locals: stores of coded bytes
  // could otherwise alias them and force a reload at every symbol.
  const SymbolCode* code = codes.data();
  uint8_t* p = rev.p;
  for (size_t k = n; k-- > 4 * quarter;) put(p, x[3], code[size_t(contextOf(k, 0)) << 8 | in[k]]);
  p = (haveBmi2() ? putOrder1Bmi2 : putOrder1Plain)(code, in, quarter, p, x);
  if (quarter) {  // each segment's first byte, in context 0
    for (int k = 3; k >= 0; --k) put(p, x[k], code[in[size_t(k) * quarter]]);
  }
  rev.p = p;
  finish(out, 0, rev, x, n);
}

}  // namespace cram
