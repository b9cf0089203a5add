// BGZF block throughput per thread: raw deflate and inflate of whole blocks
// with zlib and with libdeflate, the CRC-32 beside them, and whole streams
// through BGZFHandle.  Rates are of uncompressed bytes.
//
// Input: the file named by BGZF_BENCH_INPUT (uncompressed), else the reads
// of a real BAM file repeated, else generated text.  bench/run_bgzf.sh runs
// this beside bgzip on the same file.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/coop.h"
#include "base/crc32.h"
#include "readdata/io/BGZFHandle.h"

namespace {

// Takes the first source that yields bytes, then repeats it whole until the total reaches 32 MiB
// (33,554,432 bytes), so the size is the smallest multiple of the source at or above that; a
// 1,000,000-byte source gives 34 copies, 34,000,000 bytes.
std::string loadInput() {
  if (const char* path = std::getenv("BGZF_BENCH_INPUT")) {
    std::ifstream in(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(in)), {});
    // A missing or empty file reads as an empty string and falls through to the next source.
    if (!s.empty()) return s;
  }
  std::string s;
#ifdef VQ_REALDATA
  std::string bam = std::string(VQ_REALDATA) + "/freebayes-tiny/NA12878.chr22.tiny.bam";
  // When the open gives null, the BAM step is skipped and generated text is used instead.
  if (IOHandle* raw = IOHandle::open(bam.c_str(), "r")) {
    BGZFHandle h(raw);
    char buf[65536];
    int64_t n;
    while ((n = h.read(buf, sizeof buf)) > 0) s.append(buf, size_t(n));
  }
#endif
  if (s.empty()) {
    // A fixed seed makes the generated text the same on every run, so rates stay comparable.
    std::mt19937 rng(1);
    while (s.size() < (1 << 20)) s += "chr20\t" + std::to_string(rng() % 1000000) + "\tACGTTGCA\tPASS\n";
  }
  std::string out;
  while (out.size() < (32u << 20)) out += s;
  return out;
}

// Built on the first call and shared by every benchmark, so the load happens once per process.
const std::string& input() {
  static const std::string data = loadInput();
  return data;
}

// Each inner vector is one whole BGZF block exactly as bgzfCompressBlock wrote it.
struct Blocks {
  std::vector<std::vector<uint8_t>> packed;
};

// Keyed by (engine, level) and filled on first request, so the compression happens before any
// timed loop; references stay valid because std::map never moves its elements.
const Blocks& compressedBlocks(BlockCodecKind kind, int level) {
  static std::map<std::pair<int, int>, Blocks> cache;
  auto& b = cache[{int(kind), level}];
  if (b.packed.empty()) {
    auto codec = BlockCodec::create(level, kind);
    const std::string& in = input();
    std::vector<uint8_t> out(BGZF_MAX_BLOCK_SIZE);
    // The input is cut at BGZF_BLOCK_SIZE, as a BGZF stream cuts it, with a shorter last block.
    for (size_t at = 0; at < in.size(); at += BGZF_BLOCK_SIZE) {
      size_t n = std::min(BGZF_BLOCK_SIZE, in.size() - at);
      int64_t size = bgzfCompressBlock(*codec, reinterpret_cast<const uint8_t*>(in.data()) + at, n,
                                       out.data(), out.size());
      // Keeps only the bytes the block used, not the whole BGZF_MAX_BLOCK_SIZE buffer.
      b.packed.emplace_back(out.begin(), out.begin() + size);
    }
  }
  return b;
}

void BM_Deflate(benchmark::State& state) {
  auto kind = BlockCodecKind(state.range(0));
  int level = int(state.range(1));
  auto codec = BlockCodec::create(level, kind);
  const std::string& in = input();
  std::vector<uint8_t> out(BGZF_MAX_BLOCK_SIZE);
  int64_t packedBytes = 0;
  for (auto _ : state) {
    // Reset on each pass, so the ratio counter reflects the last pass alone.
    packedBytes = 0;
    for (size_t at = 0; at < in.size(); at += BGZF_BLOCK_SIZE) {
      size_t n = std::min(BGZF_BLOCK_SIZE, in.size() - at);
      packedBytes += bgzfCompressBlock(*codec, reinterpret_cast<const uint8_t*>(in.data()) + at, n,
                                       out.data(), out.size());
    }
    benchmark::DoNotOptimize(packedBytes);
  }
  // Rates count uncompressed input bytes, not compressed output.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.counters["ratio"] = double(in.size()) / double(packedBytes);
  state.SetLabel(BlockCodec::kindName(kind));
}

void BM_Inflate(benchmark::State& state) {
  auto kind = BlockCodecKind(state.range(0));
  // The blocks are always made by libdeflate, so both inflate engines decode identical data.
  const Blocks& blocks = compressedBlocks(BlockCodecKind::kLibdeflate, int(state.range(1)));
  auto codec = BlockCodec::create(-1, kind);
  std::vector<uint8_t> out(BGZF_MAX_BLOCK_SIZE);
  for (auto _ : state) {
    size_t length = 0;
    // Every block inflates into the same buffer; only the length is kept live.
    for (const auto& b : blocks.packed) {
      if (bgzfInflateBlock(*codec, b.data(), b.size(), out.data(), out.size(), &length) !=
          BgzfBlockStatus::kOk)
        state.SkipWithError("inflate failed");
      benchmark::DoNotOptimize(length);
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input().size()));
  state.SetLabel(BlockCodec::kindName(kind));
}

void BM_Crc32(benchmark::State& state) {
  const std::string& in = input();
  uint32_t crc = 0;
  for (auto _ : state) {
    for (size_t at = 0; at < in.size(); at += BGZF_BLOCK_SIZE)
      crc ^= crc32Update(0, in.data() + at, std::min(BGZF_BLOCK_SIZE, in.size() - at));
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.SetLabel(crc32Accelerated() ? "accelerated" : "zlib");
}

// Whole streams: write a file through BGZFHandle, then read it back.
void BM_StreamWrite(benchmark::State& state) {
  auto kind = BlockCodecKind(state.range(0));
  const std::string& in = input();
  // The process id keeps concurrent runs from sharing a file; each iteration reopens it with "w"
  // and overwrites it.
  std::string path = "/tmp/vq_bgzf_bench_" + std::to_string(getpid()) + ".gz";
  for (auto _ : state) {
    BGZFHandle out(IOHandle::open(path.c_str(), "w"), -1, kind);
    out.write(in.data(), in.size());
    // A nonzero close result ends the benchmark with the handle's error text.
    if (out.close() != 0) state.SkipWithError(out.errorText());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.SetLabel(BlockCodec::kindName(kind));
  std::remove(path.c_str());
}

// Background compression on a pool of state.range(0) workers.
void BM_StreamWriteAsync(benchmark::State& state) {
  int32_t workers = int32_t(state.range(0));
  const std::string& in = input();
  std::string path = "/tmp/vq_bgzf_bench_a_" + std::to_string(getpid()) + ".gz";
  thread_coop pool;
  // The spawned workers have empty bodies; the same count is passed to setAsync below.
  for (int32_t i = 0; i < workers; ++i) pool.spawn([](int32_t) {});
  for (auto _ : state) {
    BGZFHandle out(IOHandle::open(path.c_str(), "w"), -1);
    out.setAsync(&pool, nullptr, nullptr, nullptr, workers);
    out.write(in.data(), in.size());
    if (out.close() != 0) state.SkipWithError(out.errorText());
  }
  // Joined only after the last iteration, so the pool's threads live across all of them.
  pool.join();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.SetLabel(std::to_string(workers) + " workers");
  std::remove(path.c_str());
}

void BM_StreamRead(benchmark::State& state) {
  auto kind = BlockCodecKind(state.range(0));
  const std::string& in = input();
  std::string path = "/tmp/vq_bgzf_bench_r_" + std::to_string(getpid()) + ".gz";
  {
    // Written once, before timing, so only the decoding engine of range(0) varies between runs.
    BGZFHandle out(IOHandle::open(path.c_str(), "w"), -1, BlockCodecKind::kLibdeflate);
    out.write(in.data(), in.size());
    out.close();
  }
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    BGZFHandle h(IOHandle::open(path.c_str(), "r"), -1, kind);
    int64_t n, total = 0;
    while ((n = h.read(buf.data(), buf.size())) > 0) total += n;
    // Reading fewer bytes than were written marks the run as failed.
    if (total != int64_t(in.size())) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size()));
  state.SetLabel(BlockCodec::kindName(kind));
  std::remove(path.c_str());
}

}  // namespace

// Arguments: engine (0 zlib, 1 libdeflate), level.
BENCHMARK(BM_Deflate)->ArgsProduct({{0, 1}, {1, 6}})->Unit(benchmark::kMillisecond);
// Only level-6 blocks are inflated, once with each engine.
BENCHMARK(BM_Inflate)->ArgsProduct({{0, 1}, {6}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Crc32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
// Real time, because the compression runs on the pool's threads and would not show in the main
// thread's CPU time.
BENCHMARK(BM_StreamWriteAsync)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
