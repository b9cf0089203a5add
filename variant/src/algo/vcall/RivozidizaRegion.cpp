// Rivozidiza: region likelihoods, realignment, haplotype BAM, genotyping.
#include "algo/vcall/Rivozidiza.h"

void Rivozidiza::Engine::calcRegion(const TaskRegion&, const TaskRegion&, const TaskRegion&, std::vector<Haplotype*>&,
                                    std::vector<ReadClip>&, ReadList&, const GivenMap&) {}
void realignReadChunk(const std::vector<Haplotype*>&, const double*, const Haplotype&, std::vector<ReadClip>&, size_t,
                      size_t, int32_t) {}
