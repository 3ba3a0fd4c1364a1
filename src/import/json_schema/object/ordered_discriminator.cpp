/*
 * Lowers a list of two-member closed objects, told apart by the string in their first member, into
 * one automaton over the object body. The shape check runs first and touches nothing in the
 * lowerer, so declining leaves no rules behind. After it the shared key, one literal per branch,
 * the payload key and the payload form a path each, all ending in the same accepting state. The
 * minimized automaton becomes a rule, and the braces are put around the reference to it.
 */
#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>

#include "import/json_schema/object/anyof_object_body.hpp"
#include "import/json_schema/object/automaton_helpers.hpp"
#include "import/json_schema/object/isolated_payloads.hpp"
#include "import/json_schema/object/object_variants.hpp"
#include "import/json_schema/string_lowering.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/settings.hpp"

namespace quarvel::import::json_schema {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t PROFILED_DISCRIMINATOR_BRANCHES = 32;
constexpr std::size_t SLOWEST_PAYLOADS_SHOWN = 20;

using platform::ms_between;

struct DiscriminatorEntry {
  std::string discriminator;
  // Borrowed from the branch list given to the entry point, which must outlive the shape.
  const Schema* payload = nullptr;
};

// An empty or absent type list answers false; without the emptiness test `all_of` would hold for
// it.
bool all_types(const SchemaNode& node, JsonType type) {
  return node.types && !node.types->empty() &&
         std::all_of(node.types->begin(), node.types->end(), [&](JsonType t) { return t == type; });
}

bool has_no_combinators(const SchemaNode& node) {
  return node.any_of.empty() && node.one_of.empty() && node.all_of.empty() && !node.not_schema;
}

// Answers the string only when the node says nothing beyond it, because the lowering later writes
// the bare literal and reads no other keyword.
std::optional<std::string> discriminator_string(const Schema& schema) {
  if (!schema.is_node()) return std::nullopt;
  const SchemaNode& node = *schema.node;
  if (!node.enum_values || node.enum_values->size() != 1 || !node.enum_values->front().is_string()) return std::nullopt;
  if (node.const_value || node.object_spec || node.array_spec || node.number_spec || !has_no_combinators(node) ||
      !all_types(node, JsonType::String)) {
    return std::nullopt;
  }
  // A length, pattern or format could rule out the enum value itself: "ab" with a maximum length
  // of 1 admits nothing, yet the literal would still be accepted. A minimum length of 0 restricts
  // nothing and passes.
  if (const auto& s = node.string_spec; s && (s->max_length || s->pattern || s->format || s->min_length != 0)) {
    return std::nullopt;
  }
  return node.enum_values->front().get<std::string>();
}

// The result points into `branch`. Both members must be required since the automaton has no path
// that leaves one out, and a `maxProperties` declines whatever its value.
const ObjectSpec* two_member_closed_object(const Schema& branch) {
  if (!branch.is_node()) return nullptr;
  const SchemaNode& node = *branch.node;
  if (node.const_value || node.enum_values || node.array_spec || node.string_spec || node.number_spec ||
      !has_no_combinators(node) || !all_types(node, JsonType::Object) || !node.object_spec) {
    return nullptr;
  }
  const ObjectSpec& spec = *node.object_spec;
  // Checking the list size, the set size and both names together means that `required` names
  // exactly the two declared properties, without repeats.
  const bool shape = !spec.max_properties && spec.additional_properties.kind == AdditionalPropertiesKind::Forbidden &&
                     spec.pattern_properties.empty() && !spec.property_names && spec.dependent_required.empty() &&
                     spec.min_properties == 0 && spec.properties.size() == 2 && spec.required.size() == 2 &&
                     spec.required_set.size() == 2 && spec.required_set.contains(spec.properties[0].first) &&
                     spec.required_set.contains(spec.properties[1].first);
  return shape ? &spec : nullptr;
}

struct DiscriminatorShape {
  std::string discriminator_key;
  std::string payload_key;
  std::vector<DiscriminatorEntry> entries;
};

// Position decides the roles: property 0 is the discriminator and property 1 the payload. The
// first branch fixes both key names and each later one must repeat them in that order, so {kind,
// data} followed by {data, kind} declines. Entries keep the branch order.
std::optional<DiscriminatorShape> ordered_discriminator_shape(const std::vector<Schema>& branches) {
  if (branches.size() < 2) return std::nullopt;
  DiscriminatorShape shape;
  std::set<std::string> seen;
  for (const Schema& branch : branches) {
    const ObjectSpec* spec = two_member_closed_object(branch);
    if (!spec) return std::nullopt;
    auto text = discriminator_string(spec->properties[0].second);
    if (!text) return std::nullopt;
    if (shape.entries.empty()) {
      shape.discriminator_key = spec->properties[0].first;
      shape.payload_key = spec->properties[1].first;
    } else if (spec->properties[0].first != shape.discriminator_key || spec->properties[1].first != shape.payload_key) {
      return std::nullopt;
    }
    // A string seen before declines the list, so each discriminator literal leads to one payload.
    // The set takes its own copy, which leaves `text` free to be moved into the entry below.
    if (!seen.insert(*text).second) return std::nullopt;
    shape.entries.push_back({std::move(*text), &spec->properties[1].second});
  }
  return shape;
}

// The shortest text that reads back to the same double, with a digit after
// the point, in exponent form below 0.0001 and from 1e16 up.
std::string shortest_double(double value) {
  char buffer[64];
  // Zero is kept out of the exponent form, which its size would otherwise select, and prints as
  // 0.0.
  const bool exponent = value != 0 && (value < 1e-4 || value >= 1e16);
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed)
                 .ptr;
  std::string text(buffer, end);
  if (exponent) {
    const std::size_t e = text.find('e');
    std::string mantissa = text.substr(0, e);
    // For example 1e+16 becomes 1.0e16 and 5e-05 becomes 5.0e-05: the mantissa gains a fraction
    // and only a plus sign is dropped from the power.
    if (mantissa.find('.') == std::string::npos) mantissa += ".0";
    std::string power = text.substr(e + 1);
    if (power.starts_with('+')) power.erase(0, 1);
    return mantissa + "e" + power;
  }
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

struct PayloadProfile {
  std::string discriminator;
  double ms = 0;
  // Declared property count, then required name count; none for a payload that is not a node with
  // object constraints.
  std::optional<std::pair<std::size_t, std::size_t>> object_counts;
};

// Takes its own copy because it sorts and cuts the list. Equal times stay in branch order. Two
// entries might print as [(1.5, "a", Some((3, 2))), (0.2, "b", None)].
std::string slowest_payloads(std::vector<PayloadProfile> entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const PayloadProfile& a, const PayloadProfile& b) {
    return std::strong_order(a.ms, b.ms) > 0;
  });
  if (entries.size() > SLOWEST_PAYLOADS_SHOWN) entries.resize(SLOWEST_PAYLOADS_SHOWN);
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(" + shortest_double(entries[i].ms) + ", " + json_string_text(entries[i].discriminator) + ", ";
    if (entries[i].object_counts) {
      out += "Some((" + std::to_string(entries[i].object_counts->first) + ", " +
             std::to_string(entries[i].object_counts->second) + "))";
    } else {
      out += "None";
    }
    out += ")";
  }
  return out + "]";
}

std::optional<std::pair<std::size_t, std::size_t>> payload_object_counts(const Schema& payload) {
  if (!payload.is_node() || !payload.node->object_spec) return std::nullopt;
  const ObjectSpec& spec = *payload.node->object_spec;
  return std::make_pair(spec.properties.size(), spec.required_set.size());
}

}  // namespace

std::optional<GrammarExpr> lower_ordered_discriminator(SchemaLowerer& lowerer, const std::vector<Schema>& branches) {
  const Clock::time_point entry = Clock::now();
  // The branch count is tested first, so lists of 31 or fewer never look the settings up.
  const bool profiling = branches.size() >= PROFILED_DISCRIMINATOR_BRANCHES &&
                         (platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE") ||
                          platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE_SUMMARY"));
  std::optional<DiscriminatorShape> shape = ordered_discriminator_shape(branches);
  if (!shape) return std::nullopt;
  const Clock::time_point validated = Clock::now();

  ExprNFABuilder builder;
  builder.nfa = automata::nfa_with_start_state();
  const StateId accepting = add_expr_nfa_state(builder);
  automata::nfa_set_final(builder.nfa, accepting);
  // All branches share this state: the discriminator key is read once, and the choice between
  // branches happens on the string that follows it.
  const StateId after_key = add_expr_nfa_state(builder);
  const GrammarExpr discriminator_key = lower_literal_key(lowerer, "", shape->discriminator_key);
  automata::nfa_add_transition(builder.nfa, builder.nfa.starts.front(),
                               grammar::intern_expr_nfa_symbol(builder, discriminator_key), after_key);
  // The separator is part of this key's expression, so the path needs no transition of its own for
  // it.
  const GrammarExpr payload_key = lower_literal_key(lowerer, ", ", shape->payload_key);

  const Clock::time_point payloads_start = Clock::now();
  std::vector<const Schema*> payload_schemas;
  for (const auto& e : shape->entries) payload_schemas.push_back(e.payload);
  // Results are matched to branches by index, so the schemas must be handed over in entry order
  // and come back in it.
  std::vector<GrammarExpr> payloads = lower_discriminator_payloads(lowerer, payload_schemas);
  std::vector<PayloadProfile> profile;
  for (std::size_t i = 0; i < shape->entries.size(); ++i) {
    const Clock::time_point branch_start = Clock::now();
    const StateId after_string = add_expr_nfa_state(builder);
    const GrammarExpr literal = string_literal_expr(lowerer.options.literal_value_merge_open,
                                                    lowerer.options.literal_value_merge_close,
                                                    shape->entries[i].discriminator);
    automata::nfa_add_transition(builder.nfa, after_key, grammar::intern_expr_nfa_symbol(builder, literal), after_string);
    // For kind "a" with payload key data the whole path reads the kind key, "a", the separator
    // with the data key, then the payload.
    add_sequence_path(builder, after_string, {payload_key, payloads[i]}, accepting);
    if (profiling) {
      profile.push_back({shape->entries[i].discriminator, ms_between(branch_start, Clock::now()),
                         payload_object_counts(*shape->entries[i].payload)});
    }
  }
  const Clock::time_point payloads_end = Clock::now();

  // The body name is drawn after keys and payloads are lowered; moving this call could shift the
  // numbers in generated rule names.
  std::string name = fresh_name(lowerer, "json_anyof_object_body");
  ExprNFA nfa = minimize_expr_nfa(grammar::finish_expr_nfa(std::move(builder)));
  add_rule(lowerer, name, grammar::expr_nfa_expr(std::move(nfa)));
  const Clock::time_point finished = Clock::now();
  if (profiling) {
    platform::profile_line("ordered_discriminator",
                           "branches=" + std::to_string(branches.size()) +
                               " validation_ms=" + platform::format_ms(ms_between(entry, validated)) +
                               " payload_lower_ms=" + platform::format_ms(ms_between(payloads_start, payloads_end)) +
                               " nfa_finalize_ms=" + platform::format_ms(ms_between(payloads_end, finished)) +
                               " elapsed_ms=" + platform::format_ms(ms_between(entry, finished)));
    platform::profile_line("ordered_discriminator_slowest_payloads", "payloads=" + slowest_payloads(std::move(profile)));
  }
  return grammar::seq_expr({literal_expr("{"), ref_expr(name), literal_expr("}")});
}

}  // namespace quarvel::import::json_schema
