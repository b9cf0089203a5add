// The settings of the variant phaser, shared read-only by its engines.
#pragma once

#include <cstdint>
#include <string>

namespace phaser {

struct PhaserSettings {
  // Unmapped, secondary, QC-failed and duplicate reads, and reads with a
  // malformed or unusable CIGAR or no mapping quality.
  uint32_t read_flag_mask = 0x360704;
  uint32_t read_flag_fixed_mask = 0x360204;
  int var_type = 1;  // 1 SNP, 2 INDEL, 3 both; accepted, no effect
  int ploidy = 2;
  double call_conf = 30.0;
  uint32_t margin = 10000;  // bases processed beyond each shard side
  uint32_t max_region_size = 100000000;
  int64_t max_region_vars = 50000000;
  int min_region_link = 1;
  bool trust_input_gt = false;  // accepted, no effect
  int prune_factor = 3;
  double prune_ratio = 0.15;
  bool write_unphased = true;
  int min_phase_depth = 0;
  double min_phase_depth_ratio = 0.2;
  double min_phase_relative_ratio = 0.2;
  double max_poor_depth_ratio = 1.0;
  int ignore_del_len = 300;
  bool output_bed_tag = false;
  int debug = 0;
};

}  // namespace phaser
