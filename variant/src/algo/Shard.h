// One stretch of the genome handed to a walker: a piece of one traversal-list
// entry, numbered in the order shards are cut.
#pragma once

#include <cstdint>

struct Region;

struct Shard {
  const char* contig = nullptr;  // the contig list's text
  uint32_t start = 0;            // 0-based
  uint32_t end = 0;              // exclusive
  int32_t intervalIndex = 0;     // position of the entry in the traversal list
  int32_t shardNumber = 0;       // global, in cutting order
  const Region* interval = nullptr;  // the traversal-list entry
};
