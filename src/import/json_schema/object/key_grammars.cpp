/*
 * Builds the expressions for object keys together with the separator that follows them: keys that
 * match a pattern property, and keys left over for additional properties. The key names and
 * patterns collected in the lowerer are excluded once in a shared terminal, and an object then
 * adds back those it does not declare itself. lower_additional_key_colon chooses among the shared,
 * local and add-back forms. Names of rules and terminals already added are memoized in the
 * lowerer, so the collected names and patterns must be complete before the first call and stay
 * unchanged afterwards.
 */
#include "import/json_schema/object/key_grammars.hpp"

#include <algorithm>

#include "import/json_schema/options.hpp"
#include "import/json_schema/string.hpp"
#include "import/json_schema/string_lowering.hpp"
#include "platform/errors.hpp"

namespace quarvel::import::json_schema {
namespace {

// The comparisons are strict, so 256 shared names do not pass the threshold and 257 do.
constexpr std::size_t LOCAL_RULE_LITERAL_THRESHOLD = 256;

// Told apart by a marker in the message text, since the same error type also reports invalid
// patterns. Callers that recover from a size refusal pass every other error on.
bool is_size_refusal(const ConstraintError& error) {
  return error.display().find(SIZE_LIMIT_MARKER) != std::string::npos;
}

GrammarExpr key_regex(const SchemaLowerer& lowerer, const std::string& pattern) {
  return grammar::regex_expr(pattern_key_colon_regex(lowerer, pattern));
}

GrammarExpr literal_key(const SchemaLowerer& lowerer, const std::string& name) {
  return lower_literal_key(lowerer, "", name);
}

std::vector<GrammarExpr> literal_keys_of(const SchemaLowerer& lowerer, const std::vector<std::string>& names) {
  return literal_keys_excluding(lowerer, names, nullptr);
}

// Pattern, minus the literal keys of `names` when there are any.
GrammarExpr minus_literals(const SchemaLowerer& lowerer, GrammarExpr keys, const std::vector<std::string>& names) {
  if (names.empty()) return keys;
  return grammar::subtract_expr(std::move(keys), json_schema::choice_expr(literal_keys_of(lowerer, names)));
}

// Expects the expanded pattern and compares text only, so an equivalent spelling such as ^.*$ is
// not recognized and takes the regex route.
bool admits_every_key(std::string_view expanded) { return expanded.empty() || expanded == ".*"; }

// Errors from compiling a pattern, size refusals included, pass through to the caller.
bool matches_any_own(SchemaLowerer& lowerer, const std::string& name, const std::vector<std::string>& own) {
  for (const std::string& pattern : own) {
    if (compile_pattern_properties_regex(*lowerer.shared_key_cache, pattern, name)) return true;
  }
  return false;
}

// In compat mode a pattern that expands to .* is passed over, so it does not take additional keys
// away.
GrammarExpr subtract_own_patterns(const SchemaLowerer& lowerer, GrammarExpr keys, const std::vector<std::string>& own) {
  const bool compat = lowerer.options.pellucidor_compat;
  for (const std::string& pattern : own) {
    if (compat && expand_ecma_shorthand_classes(pattern) == ".*") continue;
    keys = grammar::subtract_expr(std::move(keys), key_regex(lowerer, pattern));
  }
  return keys;
}

// Gives back the keys of a pattern the object does not have itself, less its fixed names and the
// keys of its own patterns. Fixed names that do not match are not subtracted: they are not in the
// set, and would only enlarge the expression.
GrammarExpr foreign_pattern_addback(SchemaLowerer& lowerer, const std::string& shared, const NameSet& fixed_names,
                                    const std::vector<std::string>& own) {
  GrammarExpr keys = key_regex(lowerer, shared);
  for (const std::string& name : fixed_names) {
    if (compile_pattern_properties_regex(*lowerer.shared_key_cache, shared, name)) {
      keys = grammar::subtract_expr(std::move(keys), literal_key(lowerer, name));
    }
  }
  for (const std::string& pattern : own) keys = grammar::subtract_expr(std::move(keys), key_regex(lowerer, pattern));
  return keys;
}

const std::vector<std::string> NO_PATTERNS;

}  // namespace

GrammarExpr unconstrained_key_colon(const SchemaLowerer& lowerer) {
  const char* key_string = lowerer.options.pellucidor_compat ? "JSON_ADDITIONAL_KEY_STRING" : "JSON_STRING";
  return grammar::seq_expr({ref_expr(key_string), ref_expr("JSON_KEY_SEPARATOR")});
}

// Isolated contexts on other threads share this cache, so the lock covers lookup, compilation and
// match; a pattern is compiled once while other users wait. A failed compilation is cached too,
// and each later use throws again without another attempt.
bool compile_pattern_properties_regex(SharedKeyCache& cache, const std::string& pattern, std::string_view key) {
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto entry = cache.entries.find(pattern);
  if (entry == cache.entries.end()) {
    // Stored under the pattern as written although the expanded form is compiled, so lookups have
    // to use the unexpanded text.
    entry = cache.entries.emplace(pattern, automata::lexer::compile_schema_regex(expand_ecma_shorthand_classes(pattern)))
                .first;
  }
  if (!entry->second.ok()) {
    throw ConstraintError::grammar_parse("invalid patternProperties regex " + pattern + ": " + entry->second.error);
  }
  return automata::lexer::schema_regex_is_match(*entry->second.regex, key);
}

// The memo is keyed by the pattern alone, so a result computed before open_object_key_names is
// complete would stay incomplete.
std::vector<std::string> literal_names_matching_pattern(SchemaLowerer& lowerer, const std::string& pattern) {
  auto& memo = lowerer.key_grammar_caches.pattern_literal_matches;
  if (auto found = memo.find(pattern); found != memo.end()) return found->second;
  std::vector<std::string> names;
  try {
    for (const std::string& name : lowerer.open_object_key_names) {
      if (compile_pattern_properties_regex(*lowerer.shared_key_cache, pattern, name)) names.push_back(name);
    }
  } catch (const ConstraintError& error) {
    if (!is_size_refusal(error)) throw;
    // Partial matches are dropped: a pattern too large to test counts as matching no shared name,
    // and that answer is memoized. pattern_key_colon_terminal then subtracts nothing from it.
    names.clear();
  }
  memo.emplace(pattern, names);
  return names;
}

// Covers the pattern's keys without the shared names it matches, which pattern_overlap_literals
// covers. The split keeps such a name from being matched by both alternatives.
GrammarExpr pattern_key_colon_terminal(SchemaLowerer& lowerer, const std::string& pattern) {
  auto& memo = lowerer.key_grammar_caches.pattern_key_colon_names;
  if (auto found = memo.find(pattern); found != memo.end()) return ref_expr(found->second);
  const std::string expanded = expand_ecma_shorthand_classes(pattern);
  std::string name;
  // A pattern that admits every key becomes a rule over the existing key string and separator
  // instead of a regex terminal of its own.
  if (lowerer.options.pellucidor_compat && admits_every_key(expanded)) {
    std::vector<std::string> literals = literal_names_matching_pattern(lowerer, pattern);
    const char* key_string = expanded.empty() ? "JSON_ADDITIONAL_KEY_STRING" : "JSON_KEY_STRING";
    GrammarExpr body = grammar::seq_expr({ref_expr(key_string), ref_expr("JSON_KEY_SEPARATOR")});
    body = minus_literals(lowerer, std::move(body), literals);
    name = fresh_name(lowerer, "json_pattern_key_colon");
    add_rule(lowerer, name, std::move(body));
  } else {
    std::vector<std::string> literals = literal_names_matching_pattern(lowerer, pattern);
    GrammarExpr body = minus_literals(lowerer, key_regex(lowerer, pattern), literals);
    name = fresh_name(lowerer, "json_pattern_key_colon");
    with_terminal_mode(lowerer, TERMINAL_MODE_PATTERN, [&] { add_terminal(lowerer, name, std::move(body)); });
  }
  memo.emplace(pattern, name);
  return ref_expr(name);
}

// No value means that no shared name matches, so the caller needs no second alternative.
std::optional<GrammarExpr> pattern_overlap_literals(SchemaLowerer& lowerer, const std::string& pattern) {
  std::vector<std::string> literals = literal_names_matching_pattern(lowerer, pattern);
  if (literals.empty()) return std::nullopt;
  auto& memo = lowerer.key_grammar_caches.overlap_literal_names;
  if (auto found = memo.find(pattern); found != memo.end()) return ref_expr(found->second);
  std::string name = fresh_name(lowerer, "json_pattern_key_colon_overlap_literals");
  with_terminal_mode(lowerer, TERMINAL_MODE_LITERAL,
                     [&] { add_terminal(lowerer, name, json_schema::choice_expr(literal_keys_of(lowerer, literals))); });
  memo.emplace(pattern, name);
  return ref_expr(name);
}

// With pattern ^a, shared names ab, ac and b, and fixed name ab, literals holds ab and ac, and
// matched holds ab. The choice is then the pattern terminal, which lacks ab and ac, plus the
// literal ac.
GrammarExpr lower_pattern_property_keys(SchemaLowerer& lowerer, const std::string& pattern, const NameSet& fixed_names) {
  std::vector<std::string> literals = literal_names_matching_pattern(lowerer, pattern);
  std::vector<std::string> matched;
  try {
    for (const std::string& name : fixed_names) {
      if (compile_pattern_properties_regex(*lowerer.shared_key_cache, pattern, name)) matched.push_back(name);
    }
  } catch (const ConstraintError& error) {
    if (!is_size_refusal(error)) throw;
    matched.clear();
  }
  auto& memo = lowerer.key_grammar_caches.pattern_key_appearance_names;
  // Keyed by the matching names rather than by all fixed names, so objects that differ only in
  // names outside the pattern share one rule. matched is copied into the key because it is still
  // read below.
  auto memo_key = std::make_pair(pattern, matched);
  if (auto found = memo.find(memo_key); found != memo.end()) return ref_expr(found->second);
  std::vector<GrammarExpr> items;
  items.push_back(pattern_key_colon_terminal(lowerer, pattern));
  std::optional<GrammarExpr> overlap = pattern_overlap_literals(lowerer, pattern);
  // With no fixed name to leave out, the overlap terminal can be used whole; otherwise the
  // remaining names are written out.
  if (overlap && matched.empty()) {
    items.push_back(std::move(*overlap));
  } else if (overlap) {
    std::vector<std::string> others;
    for (const std::string& name : literals) {
      if (std::find(matched.begin(), matched.end(), name) == matched.end()) others.push_back(name);
    }
    if (!others.empty()) items.push_back(json_schema::choice_expr(literal_keys_of(lowerer, others)));
  }
  std::string name = fresh_name(lowerer, "json_pattern_key_colon_appearance");
  add_rule(lowerer, name, json_schema::choice_expr(std::move(items)));
  memo.emplace(std::move(memo_key), name);
  return ref_expr(name);
}

// Adds the excluded keys in two forms: a rule, to which the caller gets a reference, and an
// internal terminal, which shared_additional_key_colon subtracts. Both have constant names, so the
// check of the stored name is what keeps them from being added twice.
GrammarExpr shared_excluded_key_colon(SchemaLowerer& lowerer) {
  if (lowerer.excluded_key_colon_terminal) return ref_expr(*lowerer.excluded_key_colon_terminal);
  std::vector<GrammarExpr> rule_items = literal_keys_of_set(lowerer, lowerer.open_object_key_names);
  std::vector<GrammarExpr> terminal_items = literal_keys_of_set(lowerer, lowerer.open_object_key_names);
  const bool addback = share_ap_addback_enabled();
  for (const std::string& shared : lowerer.pattern_property_keys) {
    if (addback) {
      // The shared names are already alternatives of their own, so they are taken out of the
      // pattern to avoid covering them twice.
      rule_items.push_back(minus_literals(lowerer, key_regex(lowerer, shared), literal_names_matching_pattern(lowerer, shared)));
    } else {
      std::vector<GrammarExpr> full;
      full.push_back(pattern_key_colon_terminal(lowerer, shared));
      if (auto overlap = pattern_overlap_literals(lowerer, shared)) full.push_back(std::move(*overlap));
      std::string name = fresh_name(lowerer, "json_pattern_key_colon_full");
      add_rule(lowerer, name, json_schema::choice_expr(std::move(full)));
      rule_items.push_back(ref_expr(name));
    }
    // The terminal takes the whole regex, since an overlap with the literals does not change the
    // set of keys to subtract.
    terminal_items.push_back(key_regex(lowerer, shared));
  }
  add_rule(lowerer, "json_additional_excluded_key_colon_shared", json_schema::choice_expr(std::move(rule_items)));
  add_internal_terminal(lowerer, "JSON_ADDITIONAL_EXCLUDED_KEY_COLON_SHARED", json_schema::choice_expr(std::move(terminal_items)));
  lowerer.excluded_key_colon_terminal = "json_additional_excluded_key_colon_shared";
  return ref_expr(*lowerer.excluded_key_colon_terminal);
}

GrammarExpr shared_additional_key_colon(SchemaLowerer& lowerer) {
  if (lowerer.additional_key_colon_terminal) return ref_expr(*lowerer.additional_key_colon_terminal);
  const std::string name = "JSON_ADDITIONAL_KEY_COLON_SHARED";
  if (lowerer.pattern_property_keys.empty()) {
    // Called for its side effect: it adds the internal terminal that the subtraction below refers
    // to.
    shared_excluded_key_colon(lowerer);
    add_terminal(lowerer, name,
                 grammar::subtract_expr(unconstrained_key_colon(lowerer), ref_expr("JSON_ADDITIONAL_EXCLUDED_KEY_COLON_SHARED")));
  } else {
    // With patterns present, the exclusions are written out inside this terminal, which is added
    // in pattern mode, and the internal terminal is not needed.
    std::vector<GrammarExpr> items = literal_keys_of_set(lowerer, lowerer.open_object_key_names);
    for (const std::string& shared : lowerer.pattern_property_keys) items.push_back(key_regex(lowerer, shared));
    GrammarExpr body = grammar::subtract_expr(unconstrained_key_colon(lowerer), json_schema::choice_expr(std::move(items)));
    with_terminal_mode(lowerer, TERMINAL_MODE_PATTERN, [&] { add_terminal(lowerer, name, std::move(body)); });
  }
  lowerer.additional_key_colon_terminal = name;
  return ref_expr(name);
}

// The shared part lacks every shared name and pattern, so those the object does not declare have
// to be put back. With shared names a, b and c, no patterns and fixed name a, the choice is all
// keys but a, b and c, plus b, plus c: together, all keys but a.
GrammarExpr addback_additional_key_colon(SchemaLowerer& lowerer, const NameSet& fixed_names,
                                         const std::vector<std::string>& own) {
  std::vector<GrammarExpr> items;
  items.push_back(shared_additional_key_colon(lowerer));
  for (const std::string& name : lowerer.open_object_key_names) {
    if (fixed_names.contains(name) || matches_any_own(lowerer, name, own)) continue;
    items.push_back(literal_key(lowerer, name));
  }
  for (const std::string& shared : lowerer.pattern_property_keys) {
    // Keys of the object's own patterns are not additional keys, so these patterns are not put
    // back.
    if (std::find(own.begin(), own.end(), shared) != own.end()) continue;
    items.push_back(foreign_pattern_addback(lowerer, shared, fixed_names, own));
  }
  return json_schema::choice_expr(std::move(items));
}

// Subtracts the fixed names from the shared excluded rule instead of listing every name that
// remains. With 1000 shared names of which the object fixes 10, that takes 10 literals here
// against 990 in the add-back form.
GrammarExpr local_additional_key_colon(SchemaLowerer& lowerer, const NameSet& fixed_names,
                                       const std::vector<std::string>& own) {
  if (!own.empty()) return addback_additional_key_colon(lowerer, fixed_names, own);
  // Only fixed names from the shared set are subtracted further down. One outside it that a shared
  // pattern matches would stay in the excluded rule and pass as an additional key, so such an
  // object uses the add-back form.
  for (const std::string& name : fixed_names) {
    if (lowerer.open_object_key_names.contains(name)) continue;
    for (const std::string& shared : lowerer.pattern_property_keys) {
      bool matched = false;
      try {
        matched = compile_pattern_properties_regex(*lowerer.shared_key_cache, shared, name);
      } catch (const ConstraintError& error) {
        if (!is_size_refusal(error)) throw;
        // A regex too large to test is assumed to match, because the local rule might otherwise
        // admit a fixed name.
        matched = true;
      }
      if (matched) return addback_additional_key_colon(lowerer, fixed_names, NO_PATTERNS);
    }
  }
  // Objects with patterns of their own have returned above, so the fixed names alone identify the
  // rule in the memo.
  std::vector<std::string> declared(fixed_names.begin(), fixed_names.end());
  auto& memo = lowerer.key_grammar_caches.local_additional_key_names;
  if (auto found = memo.find(declared); found != memo.end()) return ref_expr(found->second);
  GrammarExpr shared = shared_additional_key_colon(lowerer);
  GrammarExpr excluded = shared_excluded_key_colon(lowerer);
  // The names come in ascending order without duplicates: the keys are distinct.
  std::vector<GrammarExpr> own_literals = literal_keys_of_common_names(lowerer, fixed_names, &lowerer.open_object_key_names);
  if (!own_literals.empty()) excluded = grammar::subtract_expr(std::move(excluded), json_schema::choice_expr(std::move(own_literals)));
  std::string name = fresh_name(lowerer, "json_additional_key_colon_local");
  add_rule(lowerer, name, json_schema::choice_expr({std::move(shared), std::move(excluded)}));
  memo.emplace(std::move(declared), name);
  return ref_expr(name);
}

GrammarExpr lower_additional_key_colon(SchemaLowerer& lowerer, const NameSet& fixed_names,
                                       const std::vector<std::string>& own) {
  const bool compat = lowerer.options.pellucidor_compat;
  for (const std::string& pattern : own) {
    const std::string expanded = expand_ecma_shorthand_classes(pattern);
    // An own pattern that covers every key leaves none over, which the empty choice expresses. In
    // compat mode .* is not treated this way, in step with subtract_own_patterns.
    if (expanded.empty() || (!compat && expanded == ".*")) return json_schema::choice_expr({});
  }
  const std::size_t shared_literals = lowerer.open_object_key_names.size();
  if (!fixed_names.empty()) {
    if (!own.empty()) return subtract_own_patterns(lowerer, addback_additional_key_colon(lowerer, fixed_names, own), own);
    if (compat) {
      // Compat mode without own patterns does not use the shared terminals; the fixed names are
      // taken directly from the unconstrained key.
      return grammar::subtract_expr(unconstrained_key_colon(lowerer), json_schema::choice_expr(literal_keys_of_set(lowerer, fixed_names)));
    }
    if (share_ap_addback_enabled() && shared_literals > LOCAL_RULE_LITERAL_THRESHOLD) {
      return local_additional_key_colon(lowerer, fixed_names, NO_PATTERNS);
    }
    return addback_additional_key_colon(lowerer, fixed_names, NO_PATTERNS);
  }
  const NameSet none;
  // With no names or patterns collected there is nothing to exclude, so no shared terminal has to
  // be added.
  if (shared_literals == 0 && lowerer.pattern_property_keys.empty() && own.empty()) return unconstrained_key_colon(lowerer);
  if (share_ap_addback_enabled() && !compat) {
    return subtract_own_patterns(lowerer, local_additional_key_colon(lowerer, none, own), own);
  }
  if (shared_literals > LOCAL_RULE_LITERAL_THRESHOLD || !lowerer.pattern_property_keys.empty() || !own.empty()) {
    return subtract_own_patterns(lowerer, addback_additional_key_colon(lowerer, none, own), own);
  }
  // Reached with 1 to 256 shared names and no patterns. The two shared parts complement each
  // other, so together they admit every key.
  return json_schema::choice_expr({shared_additional_key_colon(lowerer), shared_excluded_key_colon(lowerer)});
}

}  // namespace quarvel::import::json_schema
