// The parameter readers every read model's setParams uses, and the check of
// the PCR indel model index.
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>

#include "algo/VariantCallAlgo.h"
#include "algo/vcall/PairHMM.h"
#include "base/error.h"

namespace {

std::string fixed6(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", v);
  return buf;
}

std::string paramText(const char* key, double value, const char* what) {
  return std::string("PairHMM param ") + key + " value " + fixed6(value) + " is " + what;
}

// The rounded value of an integer-valued parameter in [lo, hi].  NaN fails
// every comparison, so it is refused before any test that it would pass.
double integerParam(const char* key, double value, double lo, double hi) {
  if (std::isnan(value)) throw std::domain_error(paramText(key, value, "not a number"));
  const double rounded = std::round(value);
  if (std::fabs(rounded - value) > 1e-9) throw std::domain_error(paramText(key, value, "not an integer"));
  if (rounded < lo || rounded > hi) throw std::out_of_range(paramText(key, rounded, "out of range"));
  return rounded;
}

}  // namespace

uint8_t PairHMM::Model::intParam(const ParamMap& params, const char* key, uint8_t current) {
  auto it = params.find(key);
  if (it == params.end()) return current;
  return static_cast<uint8_t>(integerParam(key, it->second, 0, 255));
}

double PairHMM::Model::doubleParam(const ParamMap& params, const char* key, double current) {
  auto it = params.find(key);
  if (it == params.end()) return current;
  if (std::isnan(it->second)) throw std::domain_error(paramText(key, it->second, "not a number"));
  if (std::isinf(it->second)) throw std::out_of_range(paramText(key, it->second, "out of range"));
  return it->second;
}

int32_t PairHMM::Model::flagParam(const ParamMap& params, const char* key, int32_t current) {
  auto it = params.find(key);
  if (it == params.end()) return current;
  return static_cast<int32_t>(integerParam(key, it->second, std::numeric_limits<int32_t>::min(),
                                           std::numeric_limits<int32_t>::max()));
}

void PairHMM::requirePcrIndelModel(int pcrIndelModel) {
  if (pcrIndelModel < 0 || pcrIndelModel > 3)
    throw InvalidArgument(ERROR_MESSAGE(
        "PCR indel model index %d is not one of 0 (none), 1 (hostile), 2 (aggressive), 3 (conservative)",
        pcrIndelModel));
}

bool parsePhmmParamText(const std::string& text, PairHMM::ParamMap& params) {
  std::vector<std::string> items;
  splitCommas(text, items);
  for (const std::string& item : items) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos || eq + 1 >= item.size()) return false;
    const std::string value = item.substr(eq + 1);
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    // "nan" and "inf" read whole but are no setting of any model.
    if (end == value.c_str() || *end != '\0' || !std::isfinite(v)) return false;
    params[item.substr(0, eq)] = v;
  }
  return true;
}
