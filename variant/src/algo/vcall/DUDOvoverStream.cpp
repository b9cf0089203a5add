// stub until the streaming mode lands
#include "algo/vcall/DUDOvover.h"

#include "base/error.h"

DUDOvover::StreamEngine::StreamEngine(const AlgoContext& ctx, DUDOvover* algo, Streamer* streamer)
    : Algo::Engine(ctx, algo), streamer(streamer) {}

void DUDOvover::StreamEngine::exec(int32_t start, int32_t end) {
  if (steps.empty()) steps.push_back(uint32_t(start));
  steps.push_back(uint32_t(end));
}

Algo::Result* DUDOvover::StreamEngine::done() {
  auto* r = new StreamResult;
  r->steps.swap(steps);
  return r;
}

DUDOvover::Streamer::Streamer(const AlgoContext& ctx, DUDOvover& algo) : ctx(&ctx), algo(&algo) {
  throw InvalidArgument(ERROR_MESSAGE("%s: --io_threads is not available yet", algo.name.c_str()));
}

DUDOvover::Streamer::~Streamer() = default;

void DUDOvover::Streamer::submit(const Shard& shard, std::vector<uint32_t>& steps) {}
