// Trimming of a local assembly to where its haplotypes differ.
//
//   TrimParam param;                      // the germline caller's values
//   GenomeLoc active{}, extended{};
//   std::vector<Haplotype*> cut;          // owned by the caller afterwards
//   trimAssembly(param, region, 100, result.referenceHaplotype, result.haplotypes, {}, active, extended, cut,
//                nullptr);
//   ...
//   for (Haplotype* h : cut) delete h;
//
// An assembly spans the active region widened by the region extension.  The
// events of its haplotypes (and of given alleles) that touch the active region
// decide a trimmed active region, the reads' window around it (the trimmed
// extended region) and the haplotype region, which is that window widened so
// that no indel is cut; every haplotype is then cut, bases and CIGAR alike, to
// the haplotype region.  Cuts that begin or end in an indel are dropped and
// equal cuts kept once, so the reference cut is not necessarily first: find it
// by its isRef flag.  No event at all leaves every output as it was passed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "algo/assembler/Haplotype.h"

struct TrimParam {
  int32_t indelPadding = 150;  // around a span holding an indel
  int32_t snpPadding = 20;     // around a span of SNPs only
  int32_t repeatPadding = 75;  // added to an indel's repeat length (trimAssemblyTN only)
  // How far padding may reach beyond the active region; the germline caller
  // raises it to 300 when the region has given alleles.
  int32_t maxExtension = 25;
  bool useVariantSpan = false;    // report the unpadded span as the active region (gVCF mode)
  bool maskIndels = false;        // widen so that no indel or soft-clip event is cut
  bool widenByDeletions = false;  // widen the haplotype region by the largest deletion overlap
};

// `ref` is the assembly's reference haplotype (spanning the extended region),
// `haplotypes` every assembled haplotype, the reference included; `given` the
// events of given alleles.  outActive and outExtended come zero-filled and
// outHaplotypes empty; the cut haplotypes appended to it belong to the caller.
// A haplotype CIGAR with an operator other than M, I, D, S, = and X, or one
// that does not cover its location, throws RuntimeError naming the invariant.
void trimAssembly(const TrimParam& param, const GenomeLoc& active, int regionExtension, const Haplotype* ref,
                  const std::vector<Haplotype*>& haplotypes, const std::vector<HaplotypeEvent>& given,
                  GenomeLoc& outActive, GenomeLoc& outExtended, std::vector<Haplotype*>& outHaplotypes, FILE* debug);

// trimAssembly with each indel padded by its own tandem-repeat content and no
// region-extension margin.
void trimAssemblyTN(const TrimParam& param, const GenomeLoc& active, const Haplotype* ref,
                    const std::vector<Haplotype*>& haplotypes, const std::vector<HaplotypeEvent>& given,
                    GenomeLoc& outActive, GenomeLoc& outExtended, std::vector<Haplotype*>& outHaplotypes,
                    FILE* debug);

// The three regions of trimAssembly without cutting; false (outputs
// untouched) when there is no event.
bool computeTrimRegions(const TrimParam& param, const GenomeLoc& active, int regionExtension, const Haplotype* ref,
                        const std::vector<Haplotype*>& haplotypes, const std::vector<HaplotypeEvent>& given,
                        GenomeLoc& outActive, GenomeLoc& outExtended, GenomeLoc& haplotypeRegion);

// Widens the extended region X in place so that no indel event is cut (with
// maskIndels) and sets the haplotype region H from it, widened by the largest
// deletion overlap of one haplotype (with widenByDeletions).
void extendRivozidizAegion(GenomeLoc& extended, GenomeLoc& haplotypeRegion, const Haplotype* ref,
                           const std::vector<Haplotype*>& haplotypes, const std::vector<HaplotypeEvent>& events,
                           bool maskIndels, bool widenByDeletions);

// Appends to `out` the distinct cuts of `haplotypes` to the haplotype region,
// ordered by length, then bases; new haplotypes owning their bases.
void trimCigar(const GenomeLoc& haplotypeRegion, const std::vector<Haplotype*>& haplotypes,
               std::vector<Haplotype*>& out);

// "refHaplotype : " and each reference haplotype with its events, then
// "%d : " and every haplotype with its events, one per line.
void printTrimmedHaplotypes(const Haplotype* ref, const std::vector<Haplotype*>& haplotypes, FILE* f);
