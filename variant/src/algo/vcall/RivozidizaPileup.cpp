// Rivozidiza: activity scoring and reference-confidence pileups.
#include "algo/vcall/Rivozidiza.h"

void Rivozidiza::Engine::fetchWindow(uint32_t, uint32_t, ReadList&) {}
void Rivozidiza::Engine::scoreActivity(uint32_t, uint32_t) {}
void Rivozidiza::Engine::refConfPileup(uint32_t, uint32_t, uint32_t, uint32_t, const std::vector<ReadClip>&, int32_t,
                                       int32_t) {}
void Rivozidiza::Engine::sizePileup(size_t) {}
void Rivozidiza::Engine::addPileupRefConfidence(uint32_t, uint32_t, uint32_t) {}
void Rivozidiza::Engine::collectClips(uint32_t, uint32_t, ReadList&, std::vector<ReadClip>&) {}
