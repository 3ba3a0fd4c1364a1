#include "import/json_schema/json_value.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

#include "import/numeric_range/numeric_range.hpp"
#include "platform/errors.hpp"
#include "platform/flat_hash.hpp"

namespace quarvel::import::json_schema {

std::size_t json_text_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

namespace {

// The reader's own document builder finds each member name by a linear
// search of the object read so far, quadratic in the members of one object
// (a minute for 150,000): this one keeps an index of the names of every
// large open object, so a document costs time linear in its text and the
// node limit refuses an oversized one at once. Duplicate names keep the
// reader's rule: first position, last value.
class LinearDocumentBuilder {
 public:
  using Object = JsonValue::object_t;
  using Members = Object::Container;

  explicit LinearDocumentBuilder(JsonValue& root) : root_(root) {}

  bool null() { return put(JsonValue(nullptr)); }
  bool boolean(bool value) { return put(JsonValue(value)); }
  bool number_integer(JsonValue::number_integer_t value) { return put(JsonValue(value)); }
  bool number_unsigned(JsonValue::number_unsigned_t value) { return put(JsonValue(value)); }
  // A number whose text is not the value of the double it reads as (more
  // digits than a double holds, an integer beyond 64 bits) is kept as a
  // binary value holding its text: JSON text cannot make a binary value, so
  // every reader of the document can tell such a number from the others and
  // name it, and none takes it for the nearby double.
  bool number_float(JsonValue::number_float_t value, const JsonValue::string_t& text) {
    if (!number_text_is_exact(value, text)) {
      return put(JsonValue(JsonValue::binary_t(std::vector<std::uint8_t>(text.begin(), text.end()))));
    }
    return put(JsonValue(value));
  }
  bool string(JsonValue::string_t& value) { return put(JsonValue(std::move(value))); }
  bool binary(JsonValue::binary_t& value) { return put(JsonValue(JsonValue::binary_t(std::move(value)))); }

  bool start_object(std::size_t) {
    open(JsonValue::object());
    names_.emplace_back();
    return true;
  }
  bool key(JsonValue::string_t& name) {
    Members& members = *open_.back()->get_ptr<Object*>();
    Index& names = names_.back();
    if (names.empty() && members.size() >= INDEXED_OBJECT_SIZE) {
      for (std::size_t i = 0; i < members.size(); ++i) names.emplace(members[i].first, i);
    }
    std::optional<std::size_t> found;
    if (!names.empty()) {
      if (auto it = names.find(name); it != names.end()) found = it->second;
    } else {
      for (std::size_t i = 0; i < members.size() && !found; ++i) {
        if (members[i].first == name) found = i;
      }
    }
    if (!found) {
      found = members.size();
      if (!names.empty()) names.emplace(name, *found);
      make_room(members);
      members.emplace_back(std::move(name), JsonValue());
    }
    member_ = &members[*found].second;
    return true;
  }
  bool end_object() {
    names_.pop_back();
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    open(JsonValue::array());
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error) {
    throw error;
  }

 private:
  // A full member list grows here, moving the values: the vector would copy
  // every member, its whole subtree included, because a pair with a const
  // key has no move that cannot throw. Only the keys are copied.
  static void make_room(Members& members) {
    if (members.size() < members.capacity()) return;
    Members grown;
    grown.reserve(std::max<std::size_t>(4, 2 * members.capacity()));
    for (auto& member : members) grown.emplace_back(member.first, std::move(member.second));
    members.swap(grown);
  }

  static constexpr std::size_t INDEXED_OBJECT_SIZE = 16;
  using Index = platform::FlatHashMap<std::string, std::size_t>;

  // Where the next value goes: the root, the end of the open array, or the
  // member whose name was read last.
  JsonValue* place(JsonValue value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    JsonValue& container = *open_.back();
    if (container.is_array()) {
      container.get_ptr<JsonValue::array_t*>()->push_back(std::move(value));
      return &container.get_ptr<JsonValue::array_t*>()->back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool put(JsonValue value) {
    place(std::move(value));
    return true;
  }
  void open(JsonValue container) { open_.push_back(place(std::move(container))); }

  JsonValue& root_;
  std::vector<JsonValue*> open_;
  std::vector<Index> names_;
  JsonValue* member_ = nullptr;
};

}  // namespace

bool number_text_is_exact(double value, std::string_view text) {
  char buffer[64];
  // The shortest digits, as the number lowering reads them: the plain form
  // would write a large whole double with all of its exact digits.
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (error != std::errc()) return false;
  return numeric_range::decimal_value(text) ==
         numeric_range::decimal_value(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

std::optional<std::string> inexact_number_text(const JsonValue& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bytes = value.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

std::optional<std::string> first_inexact_number_text(const JsonValue& value) {
  std::vector<const JsonValue*> pending{&value};
  while (!pending.empty()) {
    const JsonValue* current = pending.back();
    pending.pop_back();
    if (auto text = inexact_number_text(*current)) return text;
    if (current->is_object() || current->is_array()) {
      for (const JsonValue& member : *current) pending.push_back(&member);
    }
  }
  return std::nullopt;
}

JsonValue parse_json_document(std::string_view text) {
  // Checked first: a document too deep for the walks of the import is refused
  // before any of them (or the reader) sees it.
  if (json_text_nesting_depth(text, MAX_JSON_NESTING) > MAX_JSON_NESTING) {
    throw ConstraintError::grammar_parse("invalid JSON: nesting deeper than " + std::to_string(MAX_JSON_NESTING) +
                                         " levels of arrays and objects");
  }
  try {
    JsonValue document;
    LinearDocumentBuilder builder(document);
    JsonValue::sax_parse(text.begin(), text.end(), &builder);
    return document;
  } catch (const JsonValue::exception& error) {
    throw ConstraintError::grammar_parse(std::string("invalid JSON: ") + error.what());
  }
}

namespace {

std::optional<std::size_t> array_index_token(std::string_view token) {
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  std::size_t index = 0;
  auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), index);
  if (error != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return index;
}

std::string unescape_pointer_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out += token[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out += token[i];
    }
  }
  return out;
}

}  // namespace

const JsonValue* json_pointer_lookup(const JsonValue& document, std::string_view pointer) {
  const JsonValue* current = &document;
  if (pointer.empty()) return current;
  if (pointer.front() != '/') return nullptr;
  std::size_t pos = 1;
  while (true) {
    std::size_t slash = pointer.find('/', pos);
    std::string_view raw = pointer.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (current->is_object()) {
      auto it = current->find(unescape_pointer_token(raw));
      if (it == current->end()) return nullptr;
      current = &*it;
    } else if (current->is_array()) {
      auto index = array_index_token(raw);
      if (!index || *index >= current->size()) return nullptr;
      current = &(*current)[*index];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return current;
    pos = slash + 1;
  }
}

double json_number_as_double(const JsonValue& value) {
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  internal_stop("json_number_as_double on a value that is not a number");
}

std::string json_string_text(std::string_view text) {
  // ASCII text, the usual property name, is escaped here as the writer
  // escapes it; the writer itself takes the rest (UTF-8 to check, bad bytes
  // to replace).
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) return JsonValue(std::string(text)).dump(-1, ' ', false, JsonValue::error_handler_t::replace);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    switch (c) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += HEX[(c >> 4) & 0xF];
          out += HEX[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace quarvel::import::json_schema
