// Primer trimming of raw records, one template at a time, with the mate
// fields of its two primary records repaired afterwards.
//
//   std::unique_ptr<TrimPrimerRawReadTransform> trimmer;
//   createTrimPrimerAndFixmate(trimmer, &reference, "amplicon_table=panel.bed");
//   auto mine = cloneTrimPrimerAndFixmate(*trimmer, &reference);  // per thread
//   std::vector<uint8_t> dropped;
//   int32_t kept = processTrimPrimerAndFixmate(*mine, records, n, dropped);
//
// Records are edited in place and never freed; the records' contig numbers
// must follow the reference's contig order.  Clones go before the master.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "algo/primer/TrimPrimer.h"

// Makes the transform (named "TrimPrimerAndFixmate") into `out` first, so
// the caller owns it even when this throws RuntimeError for refused options
// or a failed initialisation.
void createTrimPrimerAndFixmate(std::unique_ptr<TrimPrimerRawReadTransform>& out, FAHandle* reference,
                                const char* options);
std::unique_ptr<TrimPrimerRawReadTransform> cloneTrimPrimerAndFixmate(TrimPrimerRawReadTransform& master,
                                                                      FAHandle* reference);
// Trims every record of one template; dropped[i] becomes 1 for a record the
// trimmer drops.  Then the mate fields between the last primary first and
// second reads are made to agree with what trimming left.  The number of
// records kept.
int32_t processTrimPrimerAndFixmate(TrimPrimerRawReadTransform& transform, BamRecord** records, int32_t count,
                                    std::vector<uint8_t>& dropped);
