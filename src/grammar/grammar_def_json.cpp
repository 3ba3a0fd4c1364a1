/*
 * Reads a grammar definition from JSON text in a single pass, without building a document tree,
 * and then checks and orders its ids. `Reader` holds one current token, and its methods share a
 * contract: a method that reads a value starts with that value's first token current and leaves
 * its last token current. The structural helpers walk the brackets, commas and keys and call back
 * into the typed methods, which recurse for nested records. The first problem throws and ends the
 * reading, so no state is restored on failure. `grammar_def_from_json` adds the id checks and
 * turns reading errors into constraint errors.
 */
#include "grammar/grammar_def_json.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "automata/lexer/dfa_wire.hpp"
#include "grammar/lexer_expr_conversion.hpp"
#include "platform/errors.hpp"

namespace quarvel::grammar {

namespace {

namespace lx = automata::lexer;

// nlohmann's own tokenizer, used as a pull stream: it does the JSON lexing
// (escapes, UTF-8 checks, number forms, positions) while this file keeps the
// record structure, so that every message can carry the position where the
// reading stopped. The tokenizer lives in nlohmann's detail namespace; the
// build pins the Debian release of the library.
using JsonAdapter = nlohmann::detail::iterator_input_adapter<const char*>;
using JsonLexer = nlohmann::detail::lexer<nlohmann::ordered_json, JsonAdapter>;
using JsonToken = JsonLexer::token_type;

// Each "[" or "{" takes one unit; the 128th open container fails.
constexpr unsigned DEPTH_BUDGET = 128;
// The element limit for lists of free length; arrays that stand for records or tuples pass their
// field count instead.
constexpr std::size_t UNBOUNDED = std::numeric_limits<std::size_t>::max();

// The order matters: everything up to `BeginObject` can start a value, and `is_value` relies on
// that with a single comparison. A new token kind has to be put on the correct side of that
// border.
enum class Tok {
  Null, True, False, String, Unsigned, Negative, Float, BeginArray, BeginObject,
  EndArray, EndObject, Colon, Comma, End,
  Stray,     // a NUL byte, which the tokenizer would take for the end of input
  LexError,  // the tokenizer refused the characters; its message says why
};

bool is_value(Tok t) { return t <= Tok::BeginObject; }

// Tells an integer too large for 64 bits from a real floating-point number, since both arrive as
// `Float`: `18446744073709551616` passes, `1.5` and `1e3` do not. Empty text is refused, which
// also rejects a map key that is only a minus sign.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A record can be written as an object with named fields or as an array with the values in the
// order of `fields`. Either way the callback receives the index into `fields`, so that order, the
// array form and the callbacks' field numbers must change together.
struct RecordShape {
  std::string_view name;     // "struct Rule"
  std::string_view counted;  // "struct Rule with 2 elements"
  std::span<const std::string_view> fields;
  std::size_t required;   // the first `required` fields must be present (object form)
  std::size_t array_min;  // the fewest elements the array form may hold
};

// The positions here are the case numbers in `grammar_def`. The length also sizes the `seen` table
// in `record`, so no other record may have more fields than this one.
constexpr std::array<std::string_view, 8> GRAMMAR_DEF_FIELDS = {
    "rules", "start", "terminals", "nonterminal_names", "terminal_names", "ignore_terminal",
    "lexer_partitions", "requires_global_terminal_observation"};
constexpr std::array<std::string_view, 2> RULE_FIELDS = {"lhs", "rhs"};
constexpr std::array<std::string_view, 2> LITERAL_FIELDS = {"id", "bytes"};
constexpr std::array<std::string_view, 3> PATTERN_FIELDS = {"id", "pattern", "utf8"};
constexpr std::array<std::string_view, 2> EXPR_TERMINAL_FIELDS = {"id", "expr"};
constexpr std::array<std::string_view, 2> SPECIAL_TOKEN_FIELDS = {"id", "token_id"};
constexpr std::array<std::string_view, 2> INTERSECT_FIELDS = {"expr", "intersect"};
constexpr std::array<std::string_view, 2> EXCLUDE_FIELDS = {"expr", "exclude"};
constexpr std::array<std::string_view, 3> REPEAT_FIELDS = {"expr", "min", "max"};
constexpr std::array<std::string_view, 2> DFA_WIRE_FIELDS = {"states", "group_id_to_u8set"};
constexpr std::array<std::string_view, 3> DFA_STATE_FIELDS = {"transitions", "finalizers",
                                                              "possible_future_group_ids"};
constexpr std::array<std::string_view, 1> CHAR_TRANSITIONS_FIELDS = {"entries"};
constexpr std::array<std::string_view, 2> U8SET_FIELDS = {"lo", "hi"};
constexpr std::array<std::string_view, 2> BITSET_FIELDS = {"words", "len"};

// The first three fields are needed in both forms; the other five keep their defaults when the
// text leaves them out.
const RecordShape GRAMMAR_DEF{"struct GrammarDef", "struct GrammarDef with 8 elements", GRAMMAR_DEF_FIELDS, 3, 3};
const RecordShape RULE{"struct Rule", "struct Rule with 2 elements", RULE_FIELDS, 2, 2};
const RecordShape LITERAL{"struct variant Terminal::Literal", "struct variant Terminal::Literal with 2 elements",
                          LITERAL_FIELDS, 2, 2};
const RecordShape PATTERN{"struct variant Terminal::Pattern", "struct variant Terminal::Pattern with 3 elements",
                          PATTERN_FIELDS, 3, 3};
const RecordShape EXPR_TERMINAL{"struct variant Terminal::Expr", "struct variant Terminal::Expr with 2 elements",
                                EXPR_TERMINAL_FIELDS, 2, 2};
const RecordShape SPECIAL_TOKEN{"struct variant Terminal::SpecialToken",
                                "struct variant Terminal::SpecialToken with 2 elements", SPECIAL_TOKEN_FIELDS, 2, 2};
const RecordShape INTERSECT{"struct variant Expr::Intersect", "struct variant Expr::Intersect with 2 elements",
                            INTERSECT_FIELDS, 2, 2};
const RecordShape EXCLUDE{"struct variant Expr::Exclude", "struct variant Expr::Exclude with 2 elements",
                          EXCLUDE_FIELDS, 2, 2};
// The object form may omit `max`, but the array form needs all three elements, so an unbounded
// repeat is written there with null as its third element.
const RecordShape REPEAT{"struct variant Expr::Repeat", "struct variant Expr::Repeat with 3 elements",
                         REPEAT_FIELDS, 2, 3};
const RecordShape DFA_WIRE{"struct DfaWire", "struct DfaWire with 2 elements", DFA_WIRE_FIELDS, 2, 2};
const RecordShape DFA_STATE{"struct DfaStateWire", "struct DfaStateWire with 3 elements", DFA_STATE_FIELDS, 3, 3};
const RecordShape CHAR_TRANSITIONS{"struct CharTransitions", "struct CharTransitions with 1 element",
                                   CHAR_TRANSITIONS_FIELDS, 1, 1};
const RecordShape U8SET{"struct U8Set", "struct U8Set with 2 elements", U8SET_FIELDS, 2, 2};
const RecordShape BITSET{"struct BitSet", "struct BitSet with 2 elements", BITSET_FIELDS, 2, 2};

// What a variant carries: nothing, one value, or a record with fields. `enumeration` uses it to
// decide whether a bare name is enough.
enum class Content { Unit, Newtype, Struct };
struct Variant {
  std::string_view name;
  Content content;
};

// `symbol` tests for index 0 to make a terminal, so the order here carries meaning.
constexpr std::array<Variant, 2> SYMBOL_VARIANTS = {{{"Terminal", Content::Newtype},
                                                     {"Nonterminal", Content::Newtype}}};
constexpr std::array<Variant, 4> TERMINAL_VARIANTS = {{{"Literal", Content::Struct},
                                                       {"Pattern", Content::Struct},
                                                       {"Expr", Content::Struct},
                                                       {"SpecialToken", Content::Struct}}};
// Index = lx::ExprKind.
constexpr std::array<Variant, 10> EXPR_VARIANTS = {{{"U8Seq", Content::Newtype},
                                                    {"U8Class", Content::Newtype},
                                                    {"Dfa", Content::Newtype},
                                                    {"Intersect", Content::Struct},
                                                    {"Seq", Content::Newtype},
                                                    {"Choice", Content::Newtype},
                                                    {"Exclude", Content::Struct},
                                                    {"Repeat", Content::Struct},
                                                    {"Shared", Content::Newtype},
                                                    {"Epsilon", Content::Unit}}};

// Two variants give "`Terminal` or `Nonterminal`"; longer lists are written after "one of",
// separated by commas.
std::string expected_variant_list(std::span<const Variant> variants) {
  auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
  if (variants.size() == 2) return quoted(variants[0].name) + " or " + quoted(variants[1].name);
  std::string out = "one of ";
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(variants[i].name);
  }
  return out;
}

class Reader {
 public:
  // Both the view and the tokenizer refer to the caller's characters, which must outlive the
  // reader. The last argument keeps the tokenizer from skipping comments, so a comment in the text
  // is an error.
  explicit Reader(std::string_view text)
      : text_(text), lexer_(nlohmann::detail::input_adapter(text.data(), text.data() + text.size()), false) {}

  GrammarDef document() {
    advance();
    GrammarDef def = grammar_def();
    // `scan` is used here rather than `advance`, so that characters the tokenizer refuses after
    // the document are also reported as trailing characters.
    scan();
    if (tok_ != Tok::End) fail("trailing characters");
    return def;
  }

 private:
  // ---- token stream ----

  void scan() {
    switch (lexer_.scan()) {
      case JsonToken::literal_null: tok_ = Tok::Null; break;
      case JsonToken::literal_true: tok_ = Tok::True; break;
      case JsonToken::literal_false: tok_ = Tok::False; break;
      case JsonToken::value_string: tok_ = Tok::String; break;
      case JsonToken::value_unsigned: tok_ = Tok::Unsigned; break;
      // The tokenizer gives this kind only to integers written with a minus sign; those without
      // one are unsigned.
      case JsonToken::value_integer: tok_ = Tok::Negative; break;
      case JsonToken::value_float: tok_ = Tok::Float; break;
      case JsonToken::begin_array: tok_ = Tok::BeginArray; break;
      case JsonToken::begin_object: tok_ = Tok::BeginObject; break;
      case JsonToken::end_array: tok_ = Tok::EndArray; break;
      case JsonToken::end_object: tok_ = Tok::EndObject; break;
      case JsonToken::name_separator: tok_ = Tok::Colon; break;
      case JsonToken::value_separator: tok_ = Tok::Comma; break;
      // The count includes the attempt to read past the last byte. For a text of 5 bytes the real
      // end is seen at 6, while a NUL byte inside it gives 5 or less.
      case JsonToken::end_of_input:
        // The tokenizer also stops at a NUL byte; only running past the last
        // byte is the real end.
        tok_ = lexer_.get_position().chars_read_total <= text_.size() ? Tok::Stray : Tok::End;
        break;
      default: tok_ = Tok::LexError; break;
    }
  }

  void advance() {
    // Refused characters stop the reading here with the tokenizer's own message. A stray NUL byte
    // passes on and is refused by whichever method finds it where it expects something else.
    scan();
    if (tok_ == Tok::LexError) fail(lexer_.get_error_message());
  }

  // Line and column come from the offset: the tokenizer's own line count
  // goes wrong when it gives back a newline that ended a number.
  [[noreturn]] void fail(const std::string& message) const {
    const std::size_t offset = std::min<std::size_t>(lexer_.get_position().chars_read_total, text_.size());
    const std::string_view read = text_.substr(0, offset);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
    const std::size_t last_newline = read.rfind('\n');
    const std::size_t column = last_newline == std::string_view::npos ? offset : offset - last_newline - 1;
    throw GrammarDefJsonError(message + " at line " + std::to_string(line) + " column " + std::to_string(column));
  }

  // The reference points into the tokenizer's buffer, which the next scan overwrites. Copy the
  // text before advancing if it is still needed.
  const std::string& text() { return lexer_.get_string(); }

  // Describes the current token for a type error. `invalid_type` has already ruled out tokens that
  // cannot start a value, so only an object is left for the default case.
  std::string found() {
    switch (tok_) {
      case Tok::Null: return "null";
      case Tok::True: return "boolean `true`";
      case Tok::False: return "boolean `false`";
      case Tok::String: return "string \"" + text() + "\"";
      case Tok::Unsigned:
      case Tok::Negative: return "integer `" + text() + "`";
      // Integers beyond u64 reach here as floating-point tokens.
      case Tok::Float: return (all_digits(text()) ? "integer `" : "floating point `") + text() + "`";
      case Tok::BeginArray: return "sequence";
      default: return "map";
    }
  }

  [[noreturn]] void expected_value() {
    if (tok_ == Tok::End) fail("EOF while parsing a value");
    fail("expected value");
  }

  [[noreturn]] void invalid_type(std::string_view expected) {
    if (!is_value(tok_)) expected_value();
    fail("invalid type: " + found() + ", expected " + std::string(expected));
  }

  void enter() {
    // With a budget of 128, 127 containers may be open at once. This also bounds the recursion of
    // `expr` and `skip`, since each nested level opens at least one container.
    if (++depth_ >= DEPTH_BUDGET) fail("recursion limit exceeded");
  }
  void leave() { --depth_; }

  // ---- JSON structure ----

  // At "[": calls element(i) at each element's first token (leaving the
  // stream at its last token), for at most `max` elements; returns the count.
  template <typename F>
  std::size_t sequence(std::size_t max, F&& element) {
    enter();
    advance();
    std::size_t count = 0;
    if (tok_ != Tok::EndArray) {
      while (true) {
        // The limit is tested before the callback runs, so the callback never sees an index at or
        // above `max`. A third element in a two-field record fails here.
        if (count == max) fail("trailing characters");
        element(count);
        ++count;
        advance();
        if (tok_ == Tok::EndArray) break;
        if (tok_ == Tok::End) fail("EOF while parsing a list");
        if (tok_ != Tok::Comma) fail("expected `,` or `]`");
        advance();
        // After a comma another element must follow. Without this test the closing bracket would
        // be handed to the callback as if it were a value.
        if (tok_ == Tok::EndArray) fail("trailing comma");
      }
    }
    leave();
    return count;
  }

  // At "{": calls entry(key, plain) at each ":" (entry reads the value);
  // `plain` says that the key was written without escapes.
  template <typename F>
  void object(F&& entry) {
    enter();
    advance();
    if (tok_ != Tok::EndObject) {
      while (true) {
        if (tok_ == Tok::End) fail("EOF while parsing an object");
        if (tok_ != Tok::String) fail("key must be a string");
        // The key is copied because the scan for the colon replaces the tokenizer's text.
        std::string key = text();
        const bool plain = lexer_.get_token_string().size() == key.size() + 2;
        advance();
        if (tok_ == Tok::End) fail("EOF while parsing an object");
        if (tok_ != Tok::Colon) fail("expected `:`");
        entry(key, plain);
        advance();
        if (tok_ == Tok::EndObject) break;
        if (tok_ == Tok::End) fail("EOF while parsing an object");
        if (tok_ != Tok::Comma) fail("expected `,` or `}`");
        advance();
        if (tok_ == Tok::EndObject) fail("trailing comma");
      }
    }
    leave();
  }

  void skip() {
    // Ignored values still go through the same structure checks and count toward the nesting
    // limit, so an unknown field cannot hide malformed JSON.
    if (tok_ == Tok::BeginArray) {
      sequence(UNBOUNDED, [&](std::size_t) { skip(); });
    } else if (tok_ == Tok::BeginObject) {
      object([&](const std::string&, bool) {
        advance();
        skip();
      });
    } else if (!is_value(tok_)) {
      expected_value();
    }
  }

  // At the record's first token: calls field(i) at each field value's first token.
  template <typename F>
  void record(const RecordShape& shape, F&& field) {
    if (tok_ == Tok::BeginObject) {
      std::array<bool, GRAMMAR_DEF_FIELDS.size()> seen{};
      object([&](const std::string& key, bool) {
        std::size_t i = 0;
        while (i < shape.fields.size() && shape.fields[i] != key) ++i;
        advance();
        // Unknown fields are read over, not refused, so text with additional fields is still
        // accepted.
        if (i == shape.fields.size()) return skip();
        // A repeated field is refused even when its value is the same, unlike a repeated key in
        // the id-to-name maps.
        if (seen[i]) fail("duplicate field `" + key + "`");
        seen[i] = true;
        field(i);
      });
      // Only the leading `required` fields are tested; a later one that is absent leaves the
      // default of the value being filled.
      for (std::size_t i = 0; i < shape.required; ++i) {
        if (!seen[i]) fail("missing field `" + std::string(shape.fields[i]) + "`");
      }
    } else if (tok_ == Tok::BeginArray) {
      // The element position serves directly as the field index, so the same callback handles both
      // forms.
      const std::size_t count = sequence(shape.fields.size(), field);
      if (count < shape.array_min) {
        fail("invalid length " + std::to_string(count) + ", expected " + std::string(shape.counted));
      }
    } else {
      invalid_type(shape.name);
    }
  }

  // At an enumeration value: calls content(i) at the content's first token
  // (for a unit variant, at the bare string or the null it was given).
  template <typename F>
  void enumeration(std::string_view name, std::span<const Variant> variants, F&& content) {
    // A bare string is accepted only for a variant without content, as in `"Epsilon"`. The others
    // need an object with a single key, such as `{"Terminal": 3}`.
    if (tok_ == Tok::String) {
      const std::size_t i = variant_index(variants);
      if (variants[i].content != Content::Unit) {
        fail(std::string("invalid type: unit variant, expected ") +
             (variants[i].content == Content::Newtype ? "newtype variant" : "struct variant"));
      }
      content(i);
      return;
    }
    if (tok_ != Tok::BeginObject) invalid_type(name);
    // The object is walked by hand because exactly one key is allowed, and the messages for none
    // and for a second one differ from those of `object`. It still takes a unit of the depth
    // budget.
    enter();
    advance();
    if (tok_ == Tok::EndObject) fail("invalid length 0, expected map with a single key");
    if (tok_ == Tok::End) fail("EOF while parsing an object");
    if (tok_ != Tok::String) fail("key must be a string");
    const std::size_t i = variant_index(variants);
    advance();
    if (tok_ == Tok::End) fail("EOF while parsing an object");
    if (tok_ != Tok::Colon) fail("expected `:`");
    advance();
    if (variants[i].content == Content::Unit && tok_ != Tok::Null) invalid_type("unit");
    // Runs exactly once on every path that returns; the callers depend on this to have their
    // result filled in.
    content(i);
    advance();
    if (tok_ == Tok::End) fail("EOF while parsing an object");
    if (tok_ == Tok::Comma) fail("invalid length 2, expected map with a single key");
    if (tok_ != Tok::EndObject) fail("expected `}`");
    leave();
  }

  std::size_t variant_index(std::span<const Variant> variants) {
    const std::string& name = text();
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i].name == name) return i;
    }
    fail("unknown variant `" + name + "`, expected " + expected_variant_list(variants));
  }

  // ---- leaves ----

  [[noreturn]] void number_refused(std::string_view type) {
    // Separates a number of the wrong size from a value of the wrong type. For a u8, `300` reports
    // an invalid value, while `1.5` reports an invalid type with "floating point".
    if (tok_ == Tok::Negative || tok_ == Tok::Unsigned || (tok_ == Tok::Float && all_digits(text()))) {
      fail("invalid value: integer `" + text() + "`, expected " + std::string(type));
    }
    invalid_type(type);
  }

  std::uint64_t unsigned_number(std::uint64_t max, std::string_view type) {
    // The token kind is tested first, since the tokenizer's unsigned value belongs to the current
    // token only when that token is an unsigned number. Whole numbers written as `1.0` or `1e2`
    // are floating-point tokens and are refused.
    if (tok_ != Tok::Unsigned || lexer_.get_number_unsigned() > max) number_refused(type);
    return lexer_.get_number_unsigned();
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(unsigned_number(0xFFFFFFFFu, "u32")); }
  std::uint8_t u8() { return static_cast<std::uint8_t>(unsigned_number(0xFFu, "u8")); }
  std::uint64_t u64() { return unsigned_number(std::numeric_limits<std::uint64_t>::max(), "u64"); }

  lx::u128 u128() {
    // Values that fit in 64 bits come straight from the tokenizer. Larger ones arrive as
    // floating-point tokens, whose converted value would have lost digits, so the loop below
    // rebuilds them from their text.
    if (tok_ == Tok::Unsigned) return lexer_.get_number_unsigned();
    if (tok_ != Tok::Float || !all_digits(text())) number_refused("u128");
    lx::u128 value = 0;
    constexpr lx::u128 LIMIT = ~lx::u128{0};
    for (char c : text()) {
      const auto digit = static_cast<unsigned>(c - '0');
      // The test comes before the multiplication, which would otherwise wrap. With a limit of 255
      // in place of the real one, a value of 25 may take the digit 5, as (255 - 5) / 10 is 25, but
      // not 6, as (255 - 6) / 10 is 24.
      if (value > (LIMIT - digit) / 10) number_refused("u128");
      value = value * 10 + digit;
    }
    return value;
  }

  bool boolean() {
    if (tok_ != Tok::True && tok_ != Tok::False) invalid_type("a boolean");
    return tok_ == Tok::True;
  }

  std::string string_value() {
    if (tok_ != Tok::String) invalid_type("a string");
    return text();
  }

  template <typename F>
  void list(F&& element) {
    if (tok_ != Tok::BeginArray) invalid_type("a sequence");
    sequence(UNBOUNDED, [&](std::size_t) { element(); });
  }

  // Bytes are written as an array of numbers from 0 to 255, so `[97, 98]` gives "ab". This form
  // can carry bytes that are not valid UTF-8, which a JSON string could not.
  std::string byte_list() {
    std::string bytes;
    list([&] { bytes.push_back(static_cast<char>(u8())); });
    return bytes;
  }

  // Keys are decimal u32 texts; a repeated key keeps its last value.
  std::map<std::uint32_t, std::string> u32_keyed_map() {
    if (tok_ != Tok::BeginObject) invalid_type("a map");
    std::map<std::uint32_t, std::string> map;
    object([&](const std::string& key, bool plain) {
      // The key is checked while the colon is still the current token, so a refused key is
      // reported at its own position and before its value is looked at.
      const std::uint32_t id = map_key(key, plain);
      advance();
      map.insert_or_assign(id, string_value());
    });
    return map;
  }

  std::uint32_t map_key(const std::string& key, bool plain) {
    if (!plain || key.empty() || (key[0] != '-' && (key[0] < '0' || key[0] > '9'))) {
      fail("invalid value: expected key to be a number in quotes");
    }
    const bool negative = key[0] == '-';
    const std::string_view digits = std::string_view(key).substr(negative ? 1 : 0);
    if (!all_digits(digits)) fail("invalid value: expected key to be a number in quotes");
    // One spelling per number: `0` is accepted, `07` is not.
    if (digits.size() > 1 && digits[0] == '0') fail("invalid number");
    std::uint64_t value = 0;
    for (char c : digits) {
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      // Stopping at the first value above 32 bits keeps the sum far from the 64-bit limit, however
      // many digits the key has.
      if (value > 0xFFFFFFFFu) break;
    }
    // The sign alone is enough to refuse, so `-0` fails as well.
    if (negative || value > 0xFFFFFFFFu) fail("invalid value: integer `" + key + "`, expected u32");
    return static_cast<std::uint32_t>(value);
  }

  // ---- records ----

  GrammarDef grammar_def() {
    GrammarDef def;
    record(GRAMMAR_DEF, [&](std::size_t field) {
      switch (field) {
        case 0: list([&] { def.rules.push_back(rule()); }); break;
        case 1: def.start = u32(); break;
        case 2: list([&] { def.terminals.push_back(terminal()); }); break;
        case 3: def.nonterminal_names = u32_keyed_map(); break;
        case 4: def.terminal_names = u32_keyed_map(); break;
        // Null and an absent field both mean that there is no ignore terminal. `u32` runs only in
        // the other case, since it would refuse the null token.
        case 5: def.ignore_terminal = tok_ == Tok::Null ? std::nullopt : std::optional<std::uint32_t>(u32()); break;
        case 6: def.lexer_partitions = u32_keyed_map(); break;
        default: def.requires_global_terminal_observation = boolean(); break;
      }
    });
    return def;
  }

  Rule rule() {
    Rule rule;
    // In the object form the fields may come in either order, so neither branch may rely on the
    // other having run.
    record(RULE, [&](std::size_t field) {
      if (field == 0) {
        rule.lhs = u32();
      } else {
        list([&] { rule.rhs.push_back(symbol()); });
      }
    });
    return rule;
  }

  Symbol symbol() {
    Symbol symbol;
    enumeration("enum Symbol", SYMBOL_VARIANTS, [&](std::size_t variant) {
      symbol = variant == 0 ? Symbol::terminal(u32()) : Symbol::nonterminal(u32());
    });
    return symbol;
  }

  Terminal terminal() {
    // Filled by the callback, which `enumeration` runs once before it returns, so the dereference
    // at the end always finds a value.
    std::optional<Terminal> terminal;
    enumeration("enum Terminal", TERMINAL_VARIANTS, [&](std::size_t variant) {
      switch (variant) {
        case 0: {
          Terminal::Literal t;
          // Only the selected arm is evaluated, which matters because each one consumes tokens.
          // The casts to void give both arms the same type.
          record(LITERAL, [&](std::size_t f) { f == 0 ? void(t.id = u32()) : void(t.bytes = byte_list()); });
          terminal = Terminal{std::move(t)};
          break;
        }
        case 1: {
          Terminal::Pattern t;
          record(PATTERN, [&](std::size_t f) {
            if (f == 0) t.id = u32();
            if (f == 1) t.pattern = string_value();
            if (f == 2) t.utf8 = boolean();
          });
          terminal = Terminal{std::move(t)};
          break;
        }
        case 2: {
          Terminal::Expr t;
          record(EXPR_TERMINAL, [&](std::size_t f) { f == 0 ? void(t.id = u32()) : void(t.expr = expr()); });
          terminal = Terminal{std::move(t)};
          break;
        }
        default: {
          Terminal::SpecialToken t;
          record(SPECIAL_TOKEN, [&](std::size_t f) { (f == 0 ? t.id : t.token_id) = u32(); });
          terminal = Terminal{t};
          break;
        }
      }
    });
    return std::move(*terminal);
  }

  // A pair of operand fields, as Intersect and Exclude hold them.
  std::pair<lx::Expr, lx::Expr> operand_pair(const RecordShape& shape) {
    // The operands are placed by field index and not by order of arrival. Exclude is not
    // symmetric, so swapping them would change its meaning.
    std::pair<lx::Expr, lx::Expr> operands;
    record(shape, [&](std::size_t f) { (f == 0 ? operands.first : operands.second) = expr(); });
    return operands;
  }

  lx::Expr repeat() {
    // The parts are collected first and combined at the end, because the object form may give the
    // bounds before the operand.
    lx::Expr operand;
    std::uint64_t min = 0;
    std::optional<std::uint64_t> max;
    record(REPEAT, [&](std::size_t f) {
      if (f == 0) operand = expr();
      if (f == 1) min = u64();
      // Null stands for no upper bound, the same as leaving the field out of the object form.
      if (f == 2) max = tok_ == Tok::Null ? std::nullopt : std::optional<std::uint64_t>(u64());
    });
    return lx::Expr::repeat(std::move(operand), min, max);
  }

  std::vector<lx::Expr> expr_list() {
    std::vector<lx::Expr> items;
    list([&] { items.push_back(expr()); });
    return items;
  }

  lx::Expr expr() {
    lx::Expr out;
    enumeration("enum Expr", EXPR_VARIANTS, [&](std::size_t variant) {
      // The cast holds only while `EXPR_VARIANTS` lists its names in the order of the `ExprKind`
      // enumerators; a new kind needs its place in both and a case here.
      switch (static_cast<lx::ExprKind>(variant)) {
        case lx::ExprKind::U8Seq: out = lx::Expr::u8_seq(byte_list()); break;
        case lx::ExprKind::U8Class: out = lx::Expr::u8_class(u8_set()); break;
        case lx::ExprKind::Dfa: out = lx::Expr::dfa(dfa()); break;
        case lx::ExprKind::Intersect: {
          auto [a, b] = operand_pair(INTERSECT);
          out = lx::Expr::intersect(std::move(a), std::move(b));
          break;
        }
        case lx::ExprKind::Seq: out = lx::Expr::seq(expr_list()); break;
        case lx::ExprKind::Choice: out = lx::Expr::choice(expr_list()); break;
        case lx::ExprKind::Exclude: {
          auto [a, b] = operand_pair(EXCLUDE);
          out = lx::Expr::exclude(std::move(a), std::move(b));
          break;
        }
        case lx::ExprKind::Repeat: out = repeat(); break;
        case lx::ExprKind::Shared: out = lx::Expr::shared(expr()); break;
        // Nothing is read: the current token is already the last one of this variant, either its
        // bare name or the null.
        case lx::ExprKind::Epsilon: out = lx::Expr::epsilon(); break;
      }
    });
    return out;
  }

  lx::U8Set u8_set() {
    lx::U8Set set;
    // The two members are 128 bits wide, so they need `u128`; the 64-bit reader would refuse the
    // larger values.
    record(U8SET, [&](std::size_t f) { (f == 0 ? set.lo : set.hi) = u128(); });
    return set;
  }

  lx::BitSet bit_set() {
    lx::BitSet set;
    record(BITSET, [&](std::size_t f) {
      if (f == 0) {
        list([&] { set.words.push_back(u64()); });
      } else {
        set.len = u64();
      }
    });
    return set;
  }

  lx::CharTransitions char_transitions() {
    lx::CharTransitions transitions;
    // The record has a single field, so the index is always 0 and is not looked at.
    record(CHAR_TRANSITIONS, [&](std::size_t) {
      list([&] { transitions.entries.push_back(transition()); });
    });
    return transitions;
  }

  lx::DfaTransition transition() {
    constexpr std::string_view PAIR = "a tuple of size 2";
    if (tok_ != Tok::BeginArray) invalid_type(PAIR);
    lx::DfaTransition t;
    // The pair is written as `[97, 4]`: byte 97 leads to state 4. A third element is refused by
    // the limit of 2, and a missing one by the count test that follows.
    const std::size_t count = sequence(2, [&](std::size_t i) { i == 0 ? void(t.byte = u8()) : void(t.target = u32()); });
    if (count < 2) fail("invalid length " + std::to_string(count) + ", expected " + std::string(PAIR));
    return t;
  }

  lx::DfaStateWire dfa_state() {
    lx::DfaStateWire state;
    record(DFA_STATE, [&](std::size_t f) {
      if (f == 0) state.transitions = char_transitions();
      if (f == 1) state.finalizers = bit_set();
      if (f == 2) state.possible_future_group_ids = bit_set();
    });
    return state;
  }

  lx::SharedDfa dfa() {
    // The whole wire form is gathered before conversion, so the conversion does not depend on the
    // order in which the two fields were written.
    lx::DfaWire wire;
    record(DFA_WIRE, [&](std::size_t f) {
      if (f == 0) {
        list([&] { wire.states.push_back(dfa_state()); });
      } else {
        list([&] { wire.group_id_to_u8set.push_back(u8_set()); });
      }
    });
    // A refusal by the conversion becomes an ordinary reading error. Its position is the end of
    // the automaton's record, since that is how far the text has been read.
    try {
      return std::make_shared<const lx::DFA>(lx::dfa_from_wire(std::move(wire)));
    } catch (const lx::DfaWireError& e) {
      fail(e.message());
    }
  }

  std::string_view text_;
  JsonLexer lexer_;
  // The token that the methods inspect; `document` loads the first one before anything looks at
  // it.
  Tok tok_ = Tok::End;
  // The number of arrays and objects currently open, raised by `enter` and lowered by `leave`.
  unsigned depth_ = 0;
};

// Later stages index terminals by their position in the list and size
// their nonterminal tables by the largest nonterminal id, so the ids are
// checked, and the terminals put in id order, before anything is built:
// - the terminal ids number the list from 0 without gaps or repeats (an id
//   at or above the terminal count is the sign of a gap), and none is the
//   end-of-input id 4294967295; rule symbols and the ignore terminal name
//   listed terminals (a rule may also name the end of input);
// - a nonterminal id stays below the number of nonterminal mentions in the
//   rules (left-hand sides and right-hand-side symbols): any numbering of the
//   nonterminals written fits below it, and a huge id in a small text cannot
//   size the tables. 4294967295 is reserved for the augmented start;
// - the start is a nonterminal of the rules (a rule-less grammar keeps its
//   start 0, the empty language);
// - a Pattern terminal's text parses as a terminal pattern.
void check_grammar_def_ids(GrammarDef& def) {
  auto refuse = [](const std::string& message) {
    throw ConstraintError::grammar_parse("invalid GrammarDef JSON: " + message);
  };
  const std::size_t terminal_count = def.terminals.size();
  // Maps each terminal id to its place in the written list; the value `terminal_count` marks an id
  // not yet met. Ids 2, 0, 1 in the list give the positions 1, 2, 0.
  std::vector<std::size_t> position_of(terminal_count, terminal_count);
  for (std::size_t i = 0; i < terminal_count; ++i) {
    const Terminal& t = def.terminals[i];
    const std::string where = "terminal " + std::to_string(i);
    // Tested before the range check, which would otherwise report the reserved id as a gap in the
    // numbering.
    if (t.id() == END_OF_INPUT_TERMINAL) refuse(where + " has the reserved terminal id 4294967295");
    // This has to precede the lookup below, which uses the id as an index.
    if (t.id() >= terminal_count) {
      refuse(where + " has id " + std::to_string(t.id()) + ", not below the terminal count " +
             std::to_string(terminal_count) + " (terminal ids number the list from 0 without gaps)");
    }
    // With every id below the count and none repeated, each slot ends up filled exactly once. That
    // is why the gaps need no separate search and why the reordering at the end finds a terminal
    // for every id.
    if (position_of[t.id()] != terminal_count) {
      refuse(where + " repeats the id " + std::to_string(t.id()) + " of terminal " +
             std::to_string(position_of[t.id()]));
    }
    position_of[t.id()] = i;
    if (const auto* pattern = std::get_if<Terminal::Pattern>(&t.kind)) {
      if (auto problem = pattern_text_refusal(pattern->pattern, pattern->utf8)) {
        refuse(where + " has a pattern that is not a terminal pattern: " + *problem);
      }
    }
  }
  // Each rule mentions one nonterminal on its left, so the count starts at the number of rules.
  // Two rules with three nonterminals on their right-hand sides give 5, which allows the ids 0 to
  // 4.
  std::size_t mentions = def.rules.size();
  for (const Rule& rule : def.rules) {
    for (const Symbol& s : rule.rhs) mentions += s.is_nonterminal() ? 1 : 0;
  }
  auto check_nonterminal = [&](std::uint32_t id, const std::string& where) {
    if (id == END_OF_INPUT_TERMINAL) refuse(where + " has the reserved nonterminal id 4294967295");
    if (id >= mentions) {
      refuse(where + " has nonterminal id " + std::to_string(id) + ", not below the nonterminal id limit " +
             std::to_string(mentions) + " (the number of nonterminal mentions in the rules)");
    }
  };
  for (std::size_t i = 0; i < def.rules.size(); ++i) {
    const Rule& rule = def.rules[i];
    const std::string where = "rule " + std::to_string(i);
    check_nonterminal(rule.lhs, where);
    for (const Symbol& s : rule.rhs) {
      if (s.is_nonterminal()) check_nonterminal(s.id, where);
      // The end-of-input id is exempt because it never has an entry in the terminal list.
      if (s.is_terminal() && s.id != END_OF_INPUT_TERMINAL && s.id >= terminal_count) {
        refuse(where + " refers to terminal " + std::to_string(s.id) + ", which is not in the terminal list");
      }
    }
  }
  if (def.ignore_terminal && *def.ignore_terminal >= terminal_count) {
    refuse("the ignore terminal " + std::to_string(*def.ignore_terminal) + " is not in the terminal list");
  }
  // Comes after the rule checks, because `nonterminal_count` stops with an internal error on the
  // reserved id, and bad input should be refused with a message instead.
  const std::uint32_t count = nonterminal_count(def.rules);
  // If the largest id in the rules is 3, the count is 4 and the start may be at most 3. Without
  // rules the count is 0, so start 0 needs its own exception.
  if (def.start >= count && !(def.rules.empty() && def.start == 0)) {
    refuse("start nonterminal " + std::to_string(def.start) + " is not below the nonterminal count " +
           std::to_string(count) + " of the rules");
  }
  // The reordering is left to the end so that the messages above name terminals by their position
  // in the text. Afterwards the terminal with id i stands at index i.
  std::vector<Terminal> by_id;
  by_id.reserve(terminal_count);
  for (std::size_t position : position_of) by_id.push_back(std::move(def.terminals[position]));
  def.terminals = std::move(by_id);
}

}  // namespace

// Checks only the form of the text and the number ranges; ids and terminal order stay as written.
GrammarDef read_grammar_def_json(std::string_view text) { return Reader(text).document(); }

GrammarDef grammar_def_from_json(std::string_view text) {
  GrammarDef def;
  try {
    def = read_grammar_def_json(text);
  } catch (const GrammarDefJsonError& e) {
    // Gives reading errors the same exception type and prefix as the id checks, so callers handle
    // one kind of refusal for bad text. The position stays in the message.
    throw ConstraintError::grammar_parse("invalid GrammarDef JSON: " + e.message());
  }
  check_grammar_def_ids(def);
  return def;
}

}  // namespace quarvel::grammar
