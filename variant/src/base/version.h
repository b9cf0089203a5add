// The version every output carries in its provenance lines.
#pragma once

#define VARQOLIN_VERSION "varqolin-genomics-202112.04"
