/*
 * Decides whether a raw schema document may go on to be loaded, and throws a grammar-parse error
 * when it may not. Control enters at `check_schema_size`: in compatibility mode an exemption scan
 * may skip the pattern check, then the environment settings are read, then the nodes are counted.
 * The tree walks use explicit stacks of pointers into the caller's document, so nesting depth does
 * not consume the call stack and the document must stay unchanged during a walk. The pattern check
 * shares one work budget across the document, passed by reference from object to object.
 */
#include "import/json_schema/preflight.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "import/json_schema/options.hpp"
#include "import/json_schema/string.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::import::json_schema {
namespace {

constexpr char ALLOW_LARGE_VARIABLE[] = "QUARVEL_JSON_SCHEMA_ALLOW_LARGE";
constexpr char MAX_NODES_VARIABLE[] = "QUARVEL_JSON_SCHEMA_MAX_NODES";

// The room left is compared before adding, because the unsigned sum would wrap. With the counter
// at UINT64_MAX - 1 and an amount of 3, the bound is UINT64_MAX - 3, so the counter is pinned to
// UINT64_MAX.
void add_saturating(std::uint64_t& counter, std::uint64_t amount) {
  counter = counter > UINT64_MAX - amount ? UINT64_MAX : counter + amount;
}

// Any set, non-empty value other than the four off words bypasses the count;
// a malformed value simply means on.
bool allow_large_schemas() {
  // Trimming and ASCII lowercasing come before the comparison, so " Off " counts as off, a blank
  // value counts as unset, and "2" turns the bypass on.
  auto value = platform::read_unicode_setting_fresh(ALLOW_LARGE_VARIABLE);
  if (!value) return false;
  std::string word(platform::trim_unicode_space(*value));
  if (word.empty()) return false;
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return !(word == "0" || word == "no" || word == "off" || word == "false");
}

// Unset, blank and non-UTF-8 values fall back to the default, while readable text that does not
// parse, or parses to zero, is an error. The UTF-8 test also ensures that the text quoted in that
// error is valid.
std::uint64_t schema_node_limit() {
  auto raw = platform::read_setting_fresh(MAX_NODES_VARIABLE);
  if (!raw || !platform::is_valid_utf8(*raw) || platform::trim_unicode_space(*raw).empty())
    return DEFAULT_SCHEMA_NODE_LIMIT;
  auto limit = platform::parse_unsigned_decimal(*raw);
  if (!limit || *limit == 0) {
    throw ConstraintError::grammar_parse(std::string(MAX_NODES_VARIABLE) +
                                         ", must be a positive integer node limit, got " + json_string_text(*raw));
  }
  return *limit;
}

// Matches by member name alone, wherever the object sits, so a property that happens to be called
// `$ref` is counted too. These tallies only feed the refusal text; the limit is compared with
// `nodes`.
void count_object_members(const JsonValue& object, SchemaSizeCounts& counts) {
  for (const auto& [name, member] : object.items()) {
    if (name == "$ref") add_saturating(counts.refs, 1);
    else if ((name == "$defs" || name == "definitions") && member.is_object()) add_saturating(counts.definitions, member.size());
    else if (name == "anyOf" && member.is_array()) add_saturating(counts.any_of_branches, member.size());
    else if (name == "oneOf" && member.is_array()) add_saturating(counts.one_of_branches, member.size());
    else if (name == "allOf" && member.is_array()) add_saturating(counts.all_of_branches, member.size());
  }
}

std::string too_large_text(const SchemaSizeCounts& c, std::uint64_t limit) {
  return "schema too large: nodes=" + std::to_string(c.nodes) + " limit=" + std::to_string(limit) +
         " objects=" + std::to_string(c.objects) + " arrays=" + std::to_string(c.arrays) +
         " refs=" + std::to_string(c.refs) + " definitions=" + std::to_string(c.definitions) +
         " anyOf_branches=" + std::to_string(c.any_of_branches) + " oneOf_branches=" +
         std::to_string(c.one_of_branches) + " allOf_branches=" + std::to_string(c.all_of_branches) + ". Set " +
         ALLOW_LARGE_VARIABLE + "=1 to bypass or raise " + MAX_NODES_VARIABLE + ".";
}

}  // namespace

// For {"anyOf": [{}, {}]} this gives nodes=4, objects=3, arrays=1 and two anyOf branches. Siblings
// are visited last to first, which does not affect the sums.
void count_schema_nodes(const JsonValue& document, SchemaSizeCounts& counts) {
  // One linear walk with an explicit stack; member names are not nodes.
  std::vector<const JsonValue*> pending{&document};
  while (!pending.empty()) {
    const JsonValue* value = pending.back();
    pending.pop_back();
    add_saturating(counts.nodes, 1);
    if (value->is_array()) {
      add_saturating(counts.arrays, 1);
    } else if (value->is_object()) {
      add_saturating(counts.objects, 1);
      count_object_members(*value, counts);
    } else {
      continue;
    }
    for (const JsonValue& member : *value) pending.push_back(&member);
  }
}

// The two names must be keys of the `patternProperties` map itself, not of the schema around it.
// One hit anywhere is enough, so visiting order is irrelevant.
bool pattern_preflight_exempt(const JsonValue& document) {
  std::vector<const JsonValue*> pending{&document};
  while (!pending.empty()) {
    const JsonValue* value = pending.back();
    pending.pop_back();
    if (value->is_object()) {
      if (auto it = value->find("patternProperties");
          it != value->end() && it->is_object() && it->contains("additionalProperties") && it->contains("type"))
        return true;
    }
    if (value->is_object() || value->is_array()) {
      for (const JsonValue& member : *value) pending.push_back(&member);
    }
  }
  return false;
}

platform::regex::ExpressionHandleResult compile_preflight_pattern(platform::regex::ExpressionBuilder& builder,
                                                                  std::string_view pattern) {
  auto added = builder.add(expand_ecma_shorthand_classes(pattern));
  if (!added.ok()) added.error = "invalid patternProperties regex " + std::string(pattern) + ": " + added.error;
  return added;
}

// Starts with a full budget for this one object; the document walk uses the other overload so that
// its objects share one.
void check_pattern_pair_disjoint(const JsonValue& pattern_properties) {
  std::uint64_t work_left = PATTERN_PREFLIGHT_DOCUMENT_WORK_LIMIT;
  check_pattern_pair_disjoint(pattern_properties, work_left);
}

void check_pattern_pair_disjoint(const JsonValue& pattern_properties, std::uint64_t& work_left) {
  // Returns before compiling, so a lone invalid pattern is not reported here.
  if (!pattern_properties.is_object() || pattern_properties.size() < 2) return;
  platform::regex::ExpressionBuilder builder;
  std::vector<std::string> patterns;
  std::vector<std::uint32_t> handles;
  for (const auto& [pattern, schema] : pattern_properties.items()) {
    auto compiled = compile_preflight_pattern(builder, pattern);
    if (!compiled.ok()) throw ConstraintError::grammar_parse(std::move(compiled.error));
    patterns.push_back(pattern);
    handles.push_back(*compiled.handle);
  }
  for (std::size_t i = 0; i < handles.size(); ++i) {
    for (std::size_t j = i + 1; j < handles.size(); ++j) {
      const std::string pair = "patternProperty regexes /" + patterns[i] + "/ and /" + patterns[j] + "/";
      const std::string document_limit_text = "can't determine if " + pair + " are disjoint: the work limit of " +
                                              std::to_string(PATTERN_PREFLIGHT_DOCUMENT_WORK_LIMIT) +
                                              " for the document's patternProperties pairs is used up";
      // The flat charge bounds the number of pairs even when each is decided at once: 250000 / 10
      // allows 25000 pairs. An object with 224 patterns has 24976 pairs and can fit, while 225
      // patterns make 25200 and cannot.
      if (work_left < PATTERN_PAIR_BASE_COST) throw ConstraintError::grammar_parse(document_limit_text);
      work_left -= PATTERN_PAIR_BASE_COST;
      auto both = builder.intersect(handles[i], handles[j]);
      if (!both.ok()) throw ConstraintError::grammar_parse("can't determine if " + pair + " are disjoint: " + both.error);
      const std::uint64_t limit = std::min(PATTERN_DISJOINTNESS_WORK_LIMIT, work_left);
      const auto decision = builder.is_empty(*both.handle, limit);
      // States and derivatives together can exceed what is left, so the charge is clamped to keep
      // the unsigned budget from wrapping. With 4000 left, 4000 states and 500 derivatives bring
      // it to 0.
      work_left -= std::min(work_left, decision.states_explored + decision.derivatives_taken);
      // Separates running out of the document's budget from a pair that is too hard by itself. The
      // document text applies only if the remaining budget had lowered this pair's limit and the
      // search reached it; otherwise the switch below reports the pair as undecided.
      if (decision.outcome == platform::regex::Emptiness::Undecided && limit < PATTERN_DISJOINTNESS_WORK_LIMIT &&
          decision.states_explored >= limit)
        throw ConstraintError::grammar_parse(document_limit_text);
      // Only a proven empty intersection lets the loop go on. /a|b/ and /b|c/ both accept the key
      // "b", so that pair is refused.
      switch (decision.outcome) {
        case platform::regex::Emptiness::MatchesNothing: break;
        case platform::regex::Emptiness::MatchesSomething:
          throw ConstraintError::grammar_parse(pair + " are not disjoint");
        case platform::regex::Emptiness::Undecided:
          throw ConstraintError::grammar_parse("can't determine if " + pair + " are disjoint");
      }
    }
  }
}

// Pre-order in document order, so the first failing object is the one the
// document shows first; the pattern schemas are searched too.
void preflight_pattern_properties(const JsonValue& document) {
  std::uint64_t work_left = PATTERN_PREFLIGHT_DOCUMENT_WORK_LIMIT;
  std::vector<const JsonValue*> pending{&document};
  while (!pending.empty()) {
    const JsonValue* value = pending.back();
    pending.pop_back();
    if (!value->is_object() && !value->is_array()) continue;
    if (value->is_object()) {
      if (auto it = value->find("patternProperties"); it != value->end()) check_pattern_pair_disjoint(*it, work_left);
    }
    const std::size_t first = pending.size();
    for (const JsonValue& member : *value) pending.push_back(&member);
    // Only the members just pushed are reversed. Members a, b, c become c, b, a on the stack, so a
    // is popped first and its whole subtree is finished before b.
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
  }
}

void check_schema_size(const JsonValue& document) {
  if (pellucidor_compat_enabled() && !pattern_preflight_exempt(document)) preflight_pattern_properties(document);
  // Returning here also skips reading the node limit, so a malformed limit goes unreported while
  // the bypass is on.
  if (allow_large_schemas()) return;
  std::uint64_t limit = schema_node_limit();
  SchemaSizeCounts counts;
  // The walk does not stop at the limit, so the refusal text shows totals for the whole document.
  count_schema_nodes(document, counts);
  if (counts.nodes > limit) throw ConstraintError::grammar_parse(too_large_text(counts, limit));
}

}  // namespace quarvel::import::json_schema
