#include "import/json_schema/number.hpp"

#include <cmath>

namespace quarvel::import::json_schema {

bool is_multiple_of(double value, double multiple_of) {
  const double quotient = value / multiple_of;
  // Written as "not above" so that the NaN of an infinite quotient passes.
  return !(std::fabs(quotient - std::round(quotient)) > MULTIPLE_OF_TOLERANCE);
}

}  // namespace quarvel::import::json_schema
