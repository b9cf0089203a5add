// The shard-mode engine.
#include "algo/vcall/DUDOvover.h"

DUDOvover::ShardEngine::ShardEngine(const AlgoContext& ctx, DUDOvover* algo) : Engine(ctx, algo) {}
DUDOvover::ShardEngine::~ShardEngine() = default;
void DUDOvover::ShardEngine::begin() { Engine::begin(); }
void DUDOvover::ShardEngine::exec(int32_t start, int32_t end) {}
Algo::Result* DUDOvover::ShardEngine::done() { return Engine::done(); }
void DUDOvover::ShardEngine::writeRecord(VCFRecord& record) { Engine::writeRecord(record); }
