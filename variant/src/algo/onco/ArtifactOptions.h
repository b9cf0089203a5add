// Numeric option values of the artifact-model algorithms (OrientationBias,
// ContaminationModel): the leading number of the text is taken (integers
// with base detection, so "0x20" and "012" work; trailing text is ignored),
// a text without one is refused as "<algo>: Invalid <option> value <text>.",
// and a value outside its range, or one that overflows, as "<algo>: <option>
// value <text> is <range text>.", where the range text names the bounds:
// "out of range [lo, hi]", or "not an integer >= lo" / "not an integer <=
// hi" when one end is open (reals: "not a double >= lo", ends printed with
// six decimals).
#pragma once

#include <cstdint>
#include <string>

int32_t artifactIntOption(const std::string& algo, const char* option, const char* text, int32_t lo, int32_t hi);
double artifactRealOption(const std::string& algo, const char* option, const char* text, double lo, double hi);

// The output path (the one word left after the options) and the inputs both
// models need: a reference, reads and a tumour sample name; each missing
// one is refused naming it.
class Algo;
std::string artifactOutputAndInputs(const Algo& algo, int32_t argc, char** argv, const std::string& tumorSample);
