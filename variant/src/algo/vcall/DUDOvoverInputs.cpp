// Input preparation: opening every gVCF with its index and merging headers.
#include "algo/vcall/DUDOvover.h"

void DUDOvover::mergeVCFHeaders() {}
