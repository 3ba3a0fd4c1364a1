/*
 * Turns names into quoted-key expressions and patterns into key regular expressions, and decides
 * the add-back switch. The list builders all send names through `lower_literal_key` and differ
 * only in which names they pass over. Regular expressions are kept in the lowerer's
 * `key_grammar_caches`, so a pattern is translated once per lowerer cache.
 */
#include "import/json_schema/object/key_lists.hpp"

#include "import/json_schema/pattern_translation.hpp"
#include "import/json_schema/string.hpp"
#include "import/json_schema/string_lowering.hpp"
#include "platform/errors.hpp"
#include "platform/settings.hpp"

namespace quarvel::import::json_schema {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One scalar value from `text` at `pos` (advanced); invalid bytes count as
// U+FFFD so that the list still has one entry per character.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  // The high bits of the lead byte give the sequence length: 0xC3 >> 5 is 6, so two bytes. A lone
  // continuation byte such as 0x80 fits no case and gets 0.
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
  // Advancing by one byte keeps the caller's loop moving and lets decoding resume at the next
  // byte.
  if (length == 0 || pos + length > text.size()) {
    ++pos;
    return 0xFFFD;
  }
  // The shift leaves the payload bits of the lead. For C3 A9 the mask is 0x1F, giving 3, and the
  // loop then yields (3 << 6) | 0x29 = 0xE9.
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) value = (value << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  pos += length;
  return value;
}

}  // namespace

bool share_ap_addback_word(const std::optional<std::string>& value) {
  if (!value || !platform::is_valid_utf8(*value)) return true;
  std::string word = ascii_lower(platform::trim_unicode_space(*value));
  return !(word.empty() || word == "0" || word == "no" || word == "off" || word == "false");
}

bool share_ap_addback_enabled() {
  return share_ap_addback_word(platform::read_setting_fresh("QUARVEL_JSON_SCHEMA_SHARE_AP_ADDBACK"));
}

std::string pattern_key_colon_regex(const SchemaLowerer& lowerer, std::string_view pattern) {
  auto& known = lowerer.key_grammar_caches.pattern_key_colon_regexes;
  if (auto it = known.find(pattern); it != known.end()) return it->second;
  // The mode is chosen from the expanded pattern, while the translation receives the pattern as
  // given.
  const std::uint8_t mode = expand_ecma_shorthand_classes(pattern).empty() ? PATTERN_MODE_EMPTY_KEY : PATTERN_MODE_KEY;
  std::string regex = "\"" + translate_alternation_pattern(pattern, mode) + "\": ";
  known.emplace(std::string(pattern), regex);
  return regex;
}

std::vector<GrammarExpr> literal_keys_excluding(const SchemaLowerer& lowerer, const std::vector<std::string>& names,
                                                const NameSet* excluded) {
  std::vector<GrammarExpr> keys;
  for (const std::string& name : names) {
    // A null `excluded` keeps every name. Repeated names give repeated keys.
    if (excluded && excluded->contains(name)) continue;
    keys.push_back(lower_literal_key(lowerer, "", name));
  }
  return keys;
}

std::vector<GrammarExpr> literal_keys_of_common_names(const SchemaLowerer& lowerer, const NameSet& names,
                                                      const NameSet* other) {
  std::vector<GrammarExpr> keys;
  // Null means nothing is in common, so the list is empty, unlike the null of
  // `literal_keys_excluding`.
  if (!other) return keys;
  for (const std::string& name : names) {
    if (other->contains(name)) keys.push_back(lower_literal_key(lowerer, "", name));
  }
  return keys;
}

std::vector<GrammarExpr> literal_keys_of_set(const SchemaLowerer& lowerer, const NameSet& names) {
  std::vector<GrammarExpr> keys;
  keys.reserve(names.size());
  for (const std::string& name : names) keys.push_back(lower_literal_key(lowerer, "", name));
  return keys;
}

std::vector<GrammarExpr> char_content_exprs(std::string_view text) {
  std::vector<GrammarExpr> exprs;
  // `next_scalar` moves `pos`, which is why the loop has no step of its own.
  for (std::size_t pos = 0; pos < text.size();) exprs.push_back(json_unicode_escape_expr(next_scalar(text, pos)));
  return exprs;
}

}  // namespace quarvel::import::json_schema
