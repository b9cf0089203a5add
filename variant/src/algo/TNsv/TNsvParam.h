// The SV parameter block: held by TNsv (its own copy) and by the somatic
// caller that embeds it, and read by the SV core.  Members start at the
// stand-alone defaults.
#pragma once

#include <cstdint>
#include <string>

struct TNsvParam {
  int32_t max_locus_gap = 0;
  int32_t min_read_support = 3;
  int32_t max_seq_padding = 150;
  int32_t min_mut_len = 10;
  int32_t init_min_read_support = 1;
  int32_t gaptolinit = 20;
  int32_t SVIntrusionThres = 10;
  int32_t MinSVSize = 150;
  int32_t MaxSVSize = 1000000;
  int32_t MinMutLen = 40;
  int32_t MinReadSupport = 8;
  int32_t InitMinMutLen = 70;
  int32_t InitMinReadSupport = 5;
  int32_t MinSVMatchedLen = 40;
  int32_t MinReadPairSupport = 10;
  int32_t isize_margin = 500;
  int32_t min_maq_sv = 6;  // only its low byte is compared with a read's mapping quality
  int32_t syn_mode = 0;
  int32_t min_isize = -500;
  int32_t max_isize = 1000;
  int32_t pairend_mode = 1;
  int32_t read_support_override = -1000;  // -1000: not set
  uint8_t min_maq_sv_set = 0;
  uint8_t MaxSVSize_set = 0;
  uint8_t MinSVSize_set = 0;
  uint8_t SVIntrusionThres_set = 0;
  // Unmapped, QC failure, duplicate and the program's malformed-read bits;
  // read_flag_mask may change only the duplicate bit and bits outside.
  uint32_t drop_mask = 0x360604;
  uint32_t fixed_mask = 0x360204;
  std::string read_flag_mask;
  std::string sv_type;
};
