// External VCF sort and VCF cache walks, for bench/run_vcf_sort.sh, which
// sets the inputs and runs bcftools on the same data:
//   VQ_SORT_INPUT    unsorted VCF to sort (a small generated file if unset)
//   VQ_SORT_THREADS  pool workers for the group sorts (default 4)
//   VQ_SORT_TMP      directory for temporary files (default: beside output)
//   VQ_CACHE_INPUT   indexed VCF to walk; VQ_CACHE_WINDOWS a file of
//                    "contig start end" lines (0-based, exclusive), sorted
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/coop.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"
#include "readdata/vcf/VcfMerge.h"
#include "readdata/vcf/VcfSorter.h"

namespace {

std::string env(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

// Contigs of the input's header, in header order.
std::vector<Contig> headerContigs(const std::string& path, VCFHeader& header, std::vector<std::string>& names) {
  readVcfHeaderFile(path.c_str(), header);
  std::vector<Contig> list;
  for (const auto& [assembly, group] : header.getContigs()) {
    for (const Contig& c : group) names.emplace_back(c.name);
    list = group;
    break;
  }
  for (size_t i = 0; i < list.size(); ++i) list[i].name = names[i].c_str();
  return list;
}

std::string smallInput(const std::string& dir) {
  std::string path = dir + "/in.vcf";
  std::ofstream out(path);
  out << "##fileformat=VCFv4.2\n";
  for (int c = 1; c <= 4; ++c) out << "##contig=<ID=c" << c << ",length=10000000>\n";
  out << "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
  std::mt19937 rng(1);
  for (int i = 0; i < 200000; ++i) {
    out << 'c' << 1 + rng() % 4 << '\t' << 1 + rng() % 10000000 << "\t.\tA\tC\t50\tPASS\tDP=" << rng() % 100 << '\n';
  }
  return path;
}

void BM_SortVcf(benchmark::State& state) {
  std::string dir = std::filesystem::temp_directory_path() / ("vq_sort_bench_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string input = env("VQ_SORT_INPUT", "");
  if (input.empty()) input = smallInput(dir);
  VCFHeader header;
  std::vector<std::string> names;
  std::vector<Contig> contigs = headerContigs(input, header, names);
  int threads = std::atoi(env("VQ_SORT_THREADS", "4").c_str());
  std::string out = env("VQ_SORT_OUTPUT", dir + "/out.vcf");
  for (auto _ : state) {
    thread_coop pool;
    for (int i = 0; i < threads; ++i) pool.spawn([](int32_t) {});
    sortVcfFiles("bench", contigs, {input}, out.c_str(), env("VQ_SORT_TMP", dir), &header,
                 threads > 0 ? &pool : nullptr);
    pool.join();
  }
  if (env("VQ_SORT_OUTPUT").empty()) std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SortVcf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_CacheWalk(benchmark::State& state) {
  std::string input = env("VQ_CACHE_INPUT");
  std::string windowsPath = env("VQ_CACHE_WINDOWS");
  if (input.empty() || windowsPath.empty()) {
    state.SkipWithError("set VQ_CACHE_INPUT and VQ_CACHE_WINDOWS");
    return;
  }
  struct Window {
    std::string contig;
    uint32_t start, end;
  };
  std::vector<Window> windows;
  std::ifstream in(windowsPath);
  for (Window w; in >> w.contig >> w.start >> w.end;) windows.push_back(w);
  int64_t records = 0;
  for (auto _ : state) {
    VCFCache cache(input.c_str());
    std::vector<const VCFCache::Event*> events;
    for (const Window& w : windows) {
      cache.setContig(w.contig.c_str());
      cache.load(w.start, w.end);
      events.clear();
      cache.get(w.start, w.end, events);
      records += int64_t(events.size());
    }
  }
  state.counters["windows"] = double(windows.size());
  state.counters["records"] = double(records) / double(state.iterations());
}
BENCHMARK(BM_CacheWalk)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
