// The collectors of definitions and fragment-id targets, and the load step
// of the import. Both walks recurse once per nesting level of the raw
// document, which the JSON reader caps.
#include "platform/flat_hash.hpp"
#include "import/json_schema/load.hpp"
#include "import/json_schema/prepass.hpp"

namespace quarvel::import::json_schema {
namespace {

std::string step(const std::string& location, std::string_view token) {
  std::string out = location;
  out += '/';
  out += token;
  return out;
}

std::string key_step(const std::string& location, std::string_view key) { return step(location, escape_pointer_token(key)); }

// `$id` wins over `id` by presence alone. When `$id` is there but is not a string, the caller
// still gets it and `id` is not consulted. The pointer refers into the raw document, so it is
// valid only as long as that document is.
const JsonValue* identifier_of(const JsonValue& object) {
  if (auto it = object.find("$id"); it != object.end()) return &*it;
  if (auto it = object.find("id"); it != object.end()) return &*it;
  return nullptr;
}

// An id such as "#node" counts at any depth, while one that merely ends in '#' counts only for the
// document root. The emptiness test comes first because front() and back() are undefined on an
// empty string.
bool is_fragment_identifier(const std::string& id, bool at_root) {
  return !id.empty() && (id.front() == '#' || (at_root && id.back() == '#'));
}

void walk_members(const JsonValue& object, std::string_view key, const std::string& location, KeyedSchemas& targets) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_object()) return;
  std::string base = step(location, key);
  for (const auto& [name, member] : it->items()) collect_fragment_ids(member, key_step(base, name), targets);
}

void walk_list(const JsonValue& object, std::string_view key, const std::string& location, KeyedSchemas& targets) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_array()) return;
  std::string base = step(location, key);
  for (std::size_t i = 0; i < it->size(); ++i) collect_fragment_ids((*it)[i], step(base, std::to_string(i)), targets);
}


}  // namespace

// Each entry is keyed by the pointer a reference would spell, such as "#/$defs/A", and that key
// also serves as its load location. An entry is stored before the definitions nested inside it.
void collect_definitions(const JsonValue& value, const std::string& location, KeyedSchemas& definitions) {
  if (!value.is_object()) return;
  for (std::string_view container : {std::string_view("$defs"), std::string_view("definitions")}) {
    auto it = value.find(container);
    if (it == value.end() || !it->is_object()) continue;
    std::string base = key_step(location, container);
    for (const auto& [name, definition] : it->items()) {
      std::string key = key_step(base, name);
      definitions.emplace_back(key, load_schema(definition, key));
      collect_definitions(definition, key, definitions);
    }
  }
  for (const auto& [key, member] : value.items()) {
    // Both containers were walked above. Taking them again as ordinary members would collect the
    // definitions nested below them twice.
    if (key == "$defs" || key == "definitions") continue;
    std::string entry_location = key_step(location, key);
    // The keys here are property names, not keywords. Stepping over this level keeps a property
    // that happens to be called "definitions" from being read as a container.
    if ((key == "properties" || key == "patternProperties") && member.is_object()) {
      for (const auto& [name, property] : member.items())
        collect_definitions(property, key_step(entry_location, name), definitions);
    } else {
      // An array member ends the walk at the object test, so definitions inside `anyOf` elements
      // are not collected here. References into them are left to the pointer lookup in
      // load_document.
      collect_definitions(member, entry_location, definitions);
    }
  }
}

void collect_fragment_ids(const JsonValue& value, const std::string& location, KeyedSchemas& targets) {
  if (!value.is_object()) return;
  if (const JsonValue* id = identifier_of(value); id && id->is_string()) {
    const std::string& text = id->get_ref<const std::string&>();
    // The key is the id text as written, not the location, because references name the target by
    // that text.
    if (is_fragment_identifier(text, location == "#")) targets.emplace_back(text, load_schema(value, location));
  }
  for (std::string_view key : {"properties", "patternProperties", "$defs", "definitions"})
    walk_members(value, key, location, targets);
  // A boolean value, as in "additionalProperties": false, needs no case of its own: the recursive
  // call returns at once for a non-object.
  for (std::string_view key : {"additionalProperties", "not", "if", "then", "else", "contains", "propertyNames"}) {
    if (auto it = value.find(key); it != value.end()) collect_fragment_ids(*it, step(location, key), targets);
  }
  if (auto it = value.find("items"); it != value.end()) {
    if (it->is_array()) walk_list(value, "items", location, targets);
    else collect_fragment_ids(*it, step(location, "items"), targets);
  }
  for (std::string_view key : {"prefixItems", "anyOf", "oneOf", "allOf"}) walk_list(value, key, location, targets);
}

LoadedDocument load_document(const JsonValue& document, const SchemaFeatures& features) {
  LoadedDocument loaded;
  if (features.has_definitions) collect_definitions(document, "#", loaded.definitions);
  if (features.has_fragment_ids) collect_fragment_ids(document, "#", loaded.targets);
  // Keys compare byte for byte; a set keeps the check linear in the number of
  // references however many definitions there are.
  platform::FlatHashSet<std::string> served;
  for (const auto& entry : loaded.definitions) served.insert(entry.first);
  for (const auto& entry : loaded.targets) served.insert(entry.first);
  for (const std::string& ref : features.ref_targets) {
    // Only pointers of the form "#/..." are looked up. A bare "#" is too short, and "#node" fails
    // the test on the second character.
    if (ref.size() < 2 || ref[0] != '#' || ref[1] != '/') continue;
    if (served.contains(ref)) continue;
    // Unresolved references are reported by the lowering when it meets them.
    const JsonValue* target = json_pointer_lookup(document, std::string_view(ref).substr(1));
    // The entry is stored under the reference's own spelling, since that is the text it will be
    // matched by.
    if (target) loaded.targets.emplace_back(ref, load_schema(*target, ref));
  }
  loaded.root = load_schema(document, "#");
  return loaded;
}

}  // namespace quarvel::import::json_schema
