/*
 * Builds one grammar body for a union of object variants. The entry point first tries a plain
 * alternation keyed by a distinguishing string, and otherwise runs a worklist construction: each
 * key of variant, position, phase and track gets one state, and processing a key adds its outgoing
 * member paths, which may create further keys. The track follows, beside a variant with no
 * required members, how far another variant could have read the same members, and decides where
 * the first leaves acceptance to the other. Size limits make the construction give up with no
 * result.
 */
#include "import/json_schema/object/discriminated_anyof.hpp"

#include <algorithm>
#include <deque>
#include <map>

#include "import/json_schema/object/expr_builders.hpp"
#include "import/json_schema/object/key_grammars.hpp"
#include "import/json_schema/object/member_exprs.hpp"
#include "import/json_schema/object/members.hpp"
#include "import/json_schema/options.hpp"
#include "import/json_schema/string_lowering.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::import::json_schema {
namespace {

using grammar::grammar_expr_clone;

// These ids are fixed numbers, so the accepting state has to be the first one added after the
// start state; the constructor sees to that.
constexpr StateId DISCRIMINATED_START_STATE = 0;
constexpr StateId DISCRIMINATED_ACCEPT_STATE = 1;

// ---------------------------------------------------------------------------
// Fast path.

std::optional<std::string> single_enum_string(const Schema& schema) {
  if (!schema.is_node() || !schema.node->enum_values || schema.node->enum_values->size() != 1) return std::nullopt;
  const JsonValue& value = schema.node->enum_values->front();
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// The discriminator strings at one member position, when every variant has
// one and no two are equal.
std::optional<std::vector<std::string>> distinct_constants_at(const std::vector<ObjectVariant>& variants,
                                                              std::size_t position) {
  std::vector<std::string> strings;
  std::set<std::string> seen;
  for (const ObjectVariant& variant : variants) {
    auto text = single_enum_string(variant.members[position].schema);
    // One missing or repeated constant spoils the whole position, since the string could then no
    // longer tell the variants apart.
    if (!text || !seen.insert(*text).second) return std::nullopt;
    strings.push_back(std::move(*text));
  }
  return strings;
}

// Needs a non-empty list, which the entry point checks first. The size test also makes positions 0
// and 1 valid for distinct_constants_at.
bool fast_path_shape(const std::vector<ObjectVariant>& variants) {
  const ObjectVariant& first = variants.front();
  return std::all_of(variants.begin(), variants.end(), [&](const ObjectVariant& v) {
    return is_open_variant(v) && v.members.size() == 2 && v.members[0].required && v.members[1].required &&
           v.members[0].name == first.members[0].name && v.members[1].name == first.members[1].name;
  });
}

std::optional<GrammarExpr> fast_path(SchemaLowerer& lowerer, const std::vector<ObjectVariant>& variants) {
  if (!fast_path_shape(variants)) return std::nullopt;
  auto discriminators = distinct_constants_at(variants, 0);
  // The first member must tell the variants apart and the second must not; when both do, the
  // automaton is used instead.
  if (!discriminators || distinct_constants_at(variants, 1)) return std::nullopt;
  const ObjectVariant& first = variants.front();
  std::vector<GrammarExpr> alternatives;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    alternatives.push_back(grammar::seq_expr({
        lower_literal_key(lowerer, "", first.members[0].name),
        string_literal_expr(lowerer.options.literal_value_merge_open, lowerer.options.literal_value_merge_close,
                            (*discriminators)[i]),
        item_separator_expr(),
        lower_literal_key(lowerer, "", first.members[1].name),
        grammar_expr_clone(variants[i].members[1].value),
    }));
  }
  // Further members may carry any value, but their keys exclude the names already read, so neither
  // of the two fixed members can come again here.
  GrammarExpr extra = grammar::seq_expr(
      {item_separator_expr(), lower_additional_key_colon(lowerer, first.property_names, {}), ref_expr("json_value")});
  GrammarExpr body = json_schema::seq_expr(
      {json_schema::choice_expr(std::move(alternatives)),
       grammar::repeat_expr(grammar::RepeatQuantifier::zero_or_more(), std::move(extra))});
  std::string name = fresh_name(lowerer, "json_discriminator_anyof_object_body");
  add_rule(lowerer, name, std::move(body));
  return grammar::seq_expr({literal_expr("{"), ref_expr(name), literal_expr("}")});
}

// ---------------------------------------------------------------------------
// Open-variant automaton.

bool has_required(const ObjectVariant& v) {
  return std::any_of(v.members.begin(), v.members.end(), [](const VariantMember& m) { return m.required; });
}

bool is_catch_all(const ObjectVariant& v) { return is_open_variant(v) && !has_required(v); }

// The variants a catch-all may track: open, with required members whose
// values all have a string complement. A catch-all has no required member,
// so it is never one of them and the answer is the same for every
// catch-all.
std::optional<std::size_t> sole_tracked_candidate(const std::vector<ObjectVariant>& variants) {
  std::optional<std::size_t> found;
  for (std::size_t j = 0; j < variants.size(); ++j) {
    const ObjectVariant& v = variants[j];
    if (!is_open_variant(v) || !has_required(v)) continue;
    // Optional members need no complement here; where one lacks it, the track simply ends when
    // that member is read.
    const bool complemented = std::all_of(v.members.begin(), v.members.end(), [](const VariantMember& m) {
      return !m.required || string_value_complement(m.value).has_value();
    });
    if (!complemented) continue;
    // A second candidate means none at all, not the first one: a key has room for a single track.
    if (found) return std::nullopt;
    found = j;
  }
  return found;
}


// Phases only move forward: declared members, then pattern members, then additional ones. Once
// Declared is left, the position stays at the member count.
enum class Phase : std::uint8_t { Declared = 0, Pattern = 1, Additional = 2 };
// None: nothing is tracked for this variant. Ended: the tracked variant no longer follows the
// members read, so acceptance is free again. Tracking: it still does.
enum class TrackKind : std::uint8_t { None = 0, Ended = 1, Tracking = 2 };
// Declared: the track's position is the next member the tracked variant may read. Free: that
// variant is past its declared members and has no required one left to read.
enum class Stage : std::uint8_t { Declared = 0, Free = 1 };

struct Track {
  TrackKind kind = TrackKind::None;
  std::uint16_t variant = 0;
  std::uint16_t position = 0;
  Stage stage = Stage::Declared;
  auto operator<=>(const Track&) const = default;
};

// The other fields are reset so that ended tracks compare equal and lead to the same state,
// whatever they followed before.
Track ended() { return Track{TrackKind::Ended, 0, 0, Stage::Declared}; }
Track tracking(std::size_t j, std::size_t q, Stage stage) {
  return Track{TrackKind::Tracking, static_cast<std::uint16_t>(j), static_cast<std::uint16_t>(q), stage};
}

// Everything that decides how a body may go on. The defaulted ordering lets it serve as a map key,
// so two paths that reach equal keys share one state.
struct OpenKey {
  std::uint16_t variant = 0;
  std::uint16_t position = 0;
  bool after_first = false;
  Phase phase = Phase::Declared;
  Track track;
  auto operator<=>(const OpenKey&) const = default;
};

class OpenVariantAutomaton {
 public:
  OpenVariantAutomaton(SchemaLowerer& lowerer, const std::vector<ObjectVariant>& variants)
      : lowerer_(lowerer), variants_(variants) {
    builder_.nfa = automata::nfa_with_start_state();
    automata::nfa_set_final(builder_.nfa, add_expr_nfa_state(builder_));
  }

  std::optional<ExprNFABuilder> build() {
    const std::optional<std::size_t> tracked = sole_tracked_candidate(variants_);
    for (std::size_t i = 0; i < variants_.size(); ++i) {
      Track track;
      // Only a catch-all starts with a track. Every variant gets its own start edge, so the
      // tracked variant is also read by paths of its own.
      if (tracked && is_catch_all(variants_[i])) track = tracking(*tracked, 0, Stage::Declared);
      automata::nfa_add_epsilon(builder_.nfa, DISCRIMINATED_START_STATE,
                                state_of(OpenKey{static_cast<std::uint16_t>(i), 0, false, Phase::Declared, track}));
    }
    while (!worklist_.empty()) {
      // Checked before each key: one key adds at most a few paths per
      // member and key alternative of the variants it stands for.
      if (keys_.size() > ANYOF_OBJECT_BODY_MAX_KEYS || paths_ > MAX_OBJECT_MEMBER_PATHS) return std::nullopt;
      // Copied, not referenced: the entry is popped next, and process appends to the same queue.
      const OpenKey key = worklist_.front();
      worklist_.pop_front();
      auto found = keys_.find(key);
      if (found == keys_.end()) throw InternalStop("no entry found for key");
      process(key, found->second);
    }
    // The builder is moved out, so build can run only once per object.
    return std::move(builder_);
  }

 private:
  // A key is queued only when its state is created, so it is processed once however many paths
  // lead to it, and keys that loop back to themselves do not keep the worklist alive.
  StateId state_of(const OpenKey& key) {
    if (auto found = keys_.find(key); found != keys_.end()) return found->second;
    const StateId state = add_expr_nfa_state(builder_);
    keys_.emplace(key, state);
    worklist_.push_back(key);
    return state;
  }

  // Whether a separator comes first depends on the key being left, not on the one being entered.
  void path(StateId from, bool after_first, std::vector<GrammarExpr> tail, const OpenKey& to) {
    std::vector<GrammarExpr> symbols;
    if (after_first) symbols.push_back(item_separator_expr());
    for (auto& symbol : tail) symbols.push_back(std::move(symbol));
    const StateId target = state_of(to);
    ++paths_;
    add_symbol_path(builder_, from, std::move(symbols), target);
  }

  void key_path(StateId from, bool after_first, GrammarExpr key, GrammarExpr value, const OpenKey& to) {
    std::vector<GrammarExpr> tail = key_symbols(std::move(key));
    tail.push_back(std::move(value));
    path(from, after_first, std::move(tail), to);
  }

  GrammarExpr literal_key(const std::string& name) { return lower_literal_key(lowerer_, "", name); }

  // Where a track goes when the catch-all reads a member that the tracked
  // variant cannot read as its own declared member.
  Track track_past_declared(const Track& track) const {
    if (track.kind != TrackKind::Tracking) return track;
    const ObjectVariant& j = variants_[track.variant];
    if (!is_open_variant(j)) return ended();
    // Additional members come only after the declared ones, so a required member still ahead could
    // never be read by the tracked variant. With a required and b optional, position 0 ends the
    // track, while position 1 moves it to Free at position 2.
    if (track.stage == Stage::Declared && required_at_or_after(j.members, track.position)) return ended();
    return tracking(track.variant, j.members.size(), Stage::Free);
  }

  void process(const OpenKey& key, StateId s) {
    const ObjectVariant& v = variants_[key.variant];
    const std::size_t len = v.members.size();
    // While a required member is still ahead the object can neither end nor take pattern or
    // additional members; only declared members are offered.
    const bool gated = key.phase == Phase::Declared && required_at_or_after(v.members, key.position);
    if (!gated) {
      accept(key, s);
      if (key.phase != Phase::Additional && !v.pattern_members.empty()) pattern_members(key, s, len);
      if (v.additional) additional_members(key, s, len);
    }
    if (key.phase == Phase::Declared) declared_members(key, s);
  }

  void accept(const OpenKey& key, StateId s) {
    const Track& t = key.track;
    // Acceptance is withheld where the tracked variant accepts the same members through its own
    // paths. If it requires a, the catch-all accepts an empty body, but not one whose only member
    // is a with a matching value.
    if (t.kind == TrackKind::Tracking &&
        (t.stage == Stage::Free || !required_at_or_after(variants_[t.variant].members, t.position))) {
      return;
    }
    automata::nfa_add_epsilon(builder_.nfa, s, DISCRIMINATED_ACCEPT_STATE);
  }

  void pattern_members(const OpenKey& key, StateId s, std::size_t len) {
    // All entries lead to one key, so pattern members may repeat and come in any order. A variant
    // with pattern members is not open and so has no track to lose; Ended acts like None here.
    const OpenKey target{key.variant, static_cast<std::uint16_t>(len), true, Phase::Pattern, ended()};
    for (const GrammarExpr& member : variants_[key.variant].pattern_members) {
      for (auto& [first, rest] : member_variant_pairs(member)) {
        key_path(s, key.after_first, std::move(first), std::move(rest), target);
      }
    }
  }

  GrammarExpr additional_key_grammar(const ObjectVariant& v) {
    // This shortcut applies only when there is nothing to exclude, because a plain string key
    // could also spell a declared name or match a pattern.
    if (lowerer_.options.pellucidor_compat && v.property_names.empty() && v.pattern_list.empty()) {
      const char* key_string = pellucidor_compat_enabled() ? "JSON_KEY_STRING" : "JSON_STRING";
      return grammar::seq_expr({ref_expr(key_string), ref_expr("JSON_KEY_SEPARATOR")});
    }
    std::vector<std::string> patterns;
    for (const auto& entry : v.pattern_list) patterns.push_back(entry.first);
    return lower_additional_key_colon(lowerer_, v.property_names, patterns);
  }

  void additional_members(const OpenKey& key, StateId s, std::size_t len) {
    const ObjectVariant& v = variants_[key.variant];
    const auto at_end = [&](Track track) {
      return OpenKey{key.variant, static_cast<std::uint16_t>(len), true, Phase::Additional, track};
    };
    // The key grammar depends on the variant alone, so it is built once and cloned for each key of
    // that variant.
    auto& cached = additional_keys_[key.variant];
    if (!cached) cached = additional_key_grammar(v);
    GrammarExpr k = grammar_expr_clone(*cached);
    std::vector<GrammarExpr> alternatives;
    // A top-level choice is split so that each alternative gets its own path. The list is moved
    // out of the clone, which leaves the cached grammar whole.
    if (auto* choice = k.as<GrammarExpr::Choice>()) {
      alternatives = std::move(choice->alternatives);
    } else {
      alternatives.push_back(std::move(k));
    }
    const OpenKey target = at_end(track_past_declared(key.track));
    for (auto& alternative : alternatives) {
      key_path(s, key.after_first, std::move(alternative), grammar_expr_clone(*v.additional), target);
    }
    if (key.track.kind != TrackKind::Tracking) return;
    const ObjectVariant& j = variants_[key.track.variant];
    if (key.track.stage == Stage::Declared) {
      // A member that is additional for the catch-all may be a declared one of the tracked
      // variant. If that variant has a required and b optional, reading a with a matching value
      // keeps the track at position 1, and a complement value ends it.
      for (std::size_t r : reachable_members(j.members, key.track.position)) {
        const VariantMember& m = j.members[r];
        // The variant's own names are not additional keys for it, so no path may read them here.
        if (v.property_names.contains(m.name)) continue;
        if (auto complement = string_value_complement(m.value)) {
          path(s, key.after_first, {literal_key(m.name), grammar_expr_clone(m.value)},
               at_end(tracking(key.track.variant, r + 1, Stage::Declared)));
          path(s, key.after_first, {literal_key(m.name), std::move(*complement)}, at_end(ended()));
        } else {
          path(s, key.after_first, {literal_key(m.name), grammar_expr_clone(*v.additional)}, at_end(ended()));
        }
      }
      return;
    }
    // Past its declared members the tracked variant cannot read one of its own names any more,
    // since its additional keys exclude them. Such a name therefore ends the track.
    for (const std::string& name : j.property_names) {
      if (v.property_names.contains(name)) continue;
      path(s, key.after_first, {literal_key(name), grammar_expr_clone(*v.additional)}, at_end(ended()));
    }
  }

  void declared_members(const OpenKey& key, StateId s) {
    const ObjectVariant& v = variants_[key.variant];
    const Track& t = key.track;
    // Going straight to member r leaves out the optional ones before it, and the next position r +
    // 1 keeps schema order.
    for (std::size_t r : reachable_members(v.members, key.position)) {
      const VariantMember& m = v.members[r];
      const auto next = [&](Track track) {
        return OpenKey{key.variant, static_cast<std::uint16_t>(r + 1), true, Phase::Declared, track};
      };
      if (t.kind != TrackKind::Tracking) {
        path(s, key.after_first, {literal_key(m.name), grammar_expr_clone(m.value)}, next(t));
        continue;
      }
      // The split below into a matching value and its complement replaces a value that may be
      // anything. For a narrower value it could admit too much, so the value is kept and the track
      // ends.
      if (!is_ref_to(m.value, "json_value")) {
        path(s, key.after_first, {literal_key(m.name), grammar_expr_clone(m.value)}, next(ended()));
        continue;
      }
      const ObjectVariant& j = variants_[t.variant];
      const VariantMember* counterpart = nullptr;
      std::size_t r_j = 0;
      if (t.stage == Stage::Declared) {
        for (std::size_t q : reachable_members(j.members, t.position)) {
          // The names must agree, but the positions may differ: the two variants can list the same
          // member at different places.
          if (j.members[q].name == m.name) {
            counterpart = &j.members[q];
            r_j = q;
            break;
          }
        }
      }
      if (counterpart) {
        if (auto complement = string_value_complement(counterpart->value)) {
          path(s, key.after_first, {literal_key(m.name), grammar_expr_clone(counterpart->value)},
               next(tracking(t.variant, r_j + 1, Stage::Declared)));
          path(s, key.after_first, {literal_key(m.name), std::move(*complement)}, next(ended()));
        } else {
          // Without a complement the value cannot be split, so it is read whole and the catch-all
          // accepts from here on by itself.
          path(s, key.after_first, {literal_key(m.name), grammar_expr_clone(m.value)}, next(ended()));
        }
        continue;
      }
      // A name the tracked variant declares but cannot read at this point rules it out. An unknown
      // name counts as one of its additional members.
      const Track moved = j.property_names.contains(m.name) ? ended() : track_past_declared(t);
      path(s, key.after_first, {literal_key(m.name), grammar_expr_clone(m.value)}, next(moved));
    }
  }

  SchemaLowerer& lowerer_;
  const std::vector<ObjectVariant>& variants_;
  ExprNFABuilder builder_;
  // The initializer reads variants_, so this field has to stay declared after it.
  std::vector<std::optional<GrammarExpr>> additional_keys_ = std::vector<std::optional<GrammarExpr>>(variants_.size());
  std::uint64_t paths_ = 0;
  std::map<OpenKey, StateId> keys_;
  std::deque<OpenKey> worklist_;
};

// Checked before the automaton is built, because variant indexes and positions are cast to 16 bits
// without a check. A position can equal the member count, not just the last index.
bool fits_variant_construction_keys(const std::vector<ObjectVariant>& variants) {
  if (variants.size() > ANYOF_OBJECT_BODY_MAX_VARIANTS) return false;
  return std::all_of(variants.begin(), variants.end(), [](const ObjectVariant& variant) {
    return variant.members.size() <= ANYOF_OBJECT_BODY_MAX_MEMBERS;
  });
}

}  // namespace

bool is_open_variant(const ObjectVariant& variant) {
  // Only a direct ref to json_value counts; another expression that matches the same values does
  // not make a variant open.
  return variant.pattern_members.empty() && variant.pattern_list.empty() && variant.additional &&
         is_ref_to(*variant.additional, "json_value");
}

std::optional<std::size_t> sole_required_open_counterpart(const std::vector<ObjectVariant>& variants, std::size_t index) {
  if (index >= variants.size()) throw InternalStop("object variant index outside the variant list");
  // The index only decides whether an answer is given; the answer itself is the same for each
  // catch-all.
  if (!is_catch_all(variants[index])) return std::nullopt;
  return sole_tracked_candidate(variants);
}

std::optional<GrammarExpr> lower_discriminator_anyof(SchemaLowerer& lowerer, const std::vector<ObjectVariant>& variants,
                                                     bool accept_non_objects) {
  // The empty test must come first, since the fast path looks at the front variant.
  if (variants.empty() || !fits_variant_construction_keys(variants)) return std::nullopt;
  // The fast path yields nothing but a braced object, so it cannot serve a caller that also wants
  // non-objects accepted; the automaton passes that flag on when its rule is emitted.
  if (!platform::setting_present_fresh("QUARVEL_DISABLE_DISCRIMINATOR_ANYOF_FASTPATH") && !accept_non_objects &&
      variants.size() >= 2) {
    if (auto body = fast_path(lowerer, variants)) return body;
  }
  auto built = OpenVariantAutomaton(lowerer, variants).build();
  if (!built) return std::nullopt;
  return emit_anyof_object_body(lowerer, std::move(*built), accept_non_objects);
}

}  // namespace quarvel::import::json_schema
