#include "import/json_schema/number.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace quarvel::import::json_schema {
namespace {

TEST(NumberMultiple, ToleranceOfTheQuotient) {
  struct Case { double value; double step; bool want; };
  const Case cases[] = {
      {6, 2, true}, {7, 2, false}, {-6, 3, true}, {-7, 3, false}, {0, 7, true},
      {0.3, 0.1, true},            // 2.9999999999999996: far inside the tolerance
      {3, 0.5, true}, {2.5, 0.5, true}, {2.75, 0.5, false},
      {1.5, 1, false},             // a half is rounded away, never a multiple
      {-1.5, 1, false},
      {1 + 1e-10, 1, true},        // inside the tolerance
      {1 + 2e-9, 1, false},        // outside it
      {1e-9, 1, true},             // exactly the tolerance passes
      {1.0000001e-9, 1, false},
      {1e300, 1e-300, true},       // the quotient overflows: every value is a multiple
      {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(), true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_multiple_of(c.value, c.step), c.want) << c.value << " / " << c.step;
}

}  // namespace
}  // namespace quarvel::import::json_schema
