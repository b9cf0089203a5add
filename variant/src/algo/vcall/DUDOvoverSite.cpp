// stub until the site genotyping lands
#include "algo/vcall/DUDOvover.h"

void DUDOvover::Engine::genotypeSite(const char* contig, int pos, std::vector<SiteInput>& inputs, int refStart,
                                     int refEnd, const std::vector<char>& refBases,
                                     std::vector<const VCFCache::Event*> knownEvents) {}
