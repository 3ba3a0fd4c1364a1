// Default action rows: a Sparse row whose cells mostly share one action
// becomes a Default row storing that action once plus the terminals that
// differ. `row_action` gives the same answer for every terminal before and
// after. Rows with an end-of-input cell stay Sparse (a Default row covers
// only terminals below num_terminals); a row converts only when the Default
// form is strictly smaller. Run by the driver on LegacyRowBisim tables only.
#pragma once

#include "compiler/glr/table/table.hpp"

namespace quarvel::compiler::glr {

void apply_default_action_rows(GLRTable& table);

}  // namespace quarvel::compiler::glr
