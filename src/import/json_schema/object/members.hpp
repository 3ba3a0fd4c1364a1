// One declared property of an object lowered into an `ObjectMember`: its
// name, the member text as the first member (`first_form`) and after another
// member (`rest_form`, led by the item separator), and three flags that the
// object lowerings arrange the members by.
//
// The value's schema is the property's own schema joined, in an `allOf` at
// "<merged-allOf-property>", with the schema of every `patternProperties`
// pattern that matches the name. Where the value is a string, null, or opens
// with a bracket or brace, its first piece is folded into the key so that
// key and value start as one terminal.
//
// `lower_property` gives no member for an optional property when only the
// required properties may appear (`only_required`); it never lowers that
// property's schema then. Errors of the pattern tests and of the value
// lowering are passed on.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "import/json_schema/load.hpp"
#include "import/json_schema/lowerer.hpp"

namespace quarvel::import::json_schema {

struct ObjectMember {
  std::string name;
  GrammarExpr first_form;
  GrammarExpr rest_form;
  bool required = false;
  bool in_at_least_one_set = false;
  bool in_exclusive_set = false;
};

// The exclusive group of a factored anyOf: at most one of `names` (exactly
// one when `exactly_one`).
struct ExclusiveGroup {
  std::set<std::string> names;
  bool exactly_one = false;
};

struct PropertyCountFlags {
  bool only_required = false;
  bool at_least_one_optional = false;
  bool at_most_one_optional = false;
};

// The forms that let any optional member follow any earlier one (prefix
// rules, the object automata, closed or open) grow with the number of
// (member, possible next member) pairs, quadratic in the optional members;
// an object above `MAX_OBJECT_MEMBER_PATHS` such pairs fails with a
// ValueError that names the limit instead of running for minutes. The
// automata also cost time quadratic in their members when every one is
// required, so an object of more than `MAX_OBJECT_MEMBERS` properties
// (declared or only required) is refused before any member is lowered.
inline constexpr std::uint64_t MAX_OBJECT_MEMBER_PATHS = 250000;
inline constexpr std::uint64_t MAX_OBJECT_MEMBERS = 4096;
std::uint64_t member_path_count(const std::vector<ObjectMember>& members);
void check_member_path_limit(std::uint64_t paths);
void check_member_count_limit(std::uint64_t members);

std::optional<ObjectMember> lower_property(SchemaLowerer& lowerer, const std::pair<std::string, Schema>& property,
                                           bool required, const ObjectSpec& spec,
                                           const std::set<std::string>* at_least_one_names,
                                           const ExclusiveGroup* exclusive, PropertyCountFlags flags);
Schema typed_pattern_schema(const Schema& current, const Schema& pattern_schema);

}  // namespace quarvel::import::json_schema
