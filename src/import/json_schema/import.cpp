/*
 * Turns schema text, or a schema already read as a value, into a named grammar by running the
 * import passes one after another. The text entry calls the value entry, and the passes there
 * build on what earlier ones left, so their order matters. The lowering context keeps pointers
 * into the loaded document, which therefore has to stay in place until lowering ends. Optional
 * clocks time the phases for the profile lines.
 */
#include "import/json_schema/import.hpp"

#include <chrono>

#include "import/json_schema/base_grammar.hpp"
#include "import/json_schema/load.hpp"
#include "import/json_schema/lower.hpp"
#include "import/json_schema/options.hpp"
#include "import/json_schema/preflight.hpp"
#include "import/json_schema/prepass.hpp"
#include "platform/diagnostics.hpp"
#include "platform/elapsed.hpp"
#include "platform/settings.hpp"

namespace quarvel::import::json_schema {
namespace {

using Clock = std::chrono::steady_clock;

using platform::ms_since;

bool summary_profile_on() {
  return platform::parse_lenient_bool(platform::read_setting_fresh("QUARVEL_PROFILE_COMPILE_SUMMARY"));
}

// The empty optional doubles as the off state, so callers test the clock itself when they print
// instead of reading the setting again.
std::optional<Clock::time_point> start_clock(bool on) {
  if (!on) return std::nullopt;
  return Clock::now();
}
double reading(const std::optional<Clock::time_point>& clock) { return clock ? ms_since(*clock) : 0.0; }

// The result holds raw addresses inside `document` (the document itself and the schemas in
// `ref_table`), so the caller must keep that object alive and unmoved while the lowerer is in use.
SchemaLowerer build_lowerer(const LoadedDocument& document, JsonSchemaOptions options) {
  SchemaLowerer lowerer;
  lowerer.options = std::move(options);
  lowerer.document = &document;
  if (platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE") ||
      platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE_SUMMARY")) {
    lowerer.fixed_object_profile.emplace();
  }
  // The walks below all add to the same two collections; going through a set leaves the pattern
  // keys sorted and free of duplicates when they are copied to the lowerer.
  std::set<std::string> patterns;
  collect_open_object_keys(document.root, lowerer.open_object_key_names, patterns);
  for (const auto& [key, schema] : document.definitions) collect_open_object_keys(schema, lowerer.open_object_key_names, patterns);
  for (const auto& [key, schema] : document.targets) collect_open_object_keys(schema, lowerer.open_object_key_names, patterns);
  lowerer.pattern_property_keys.assign(patterns.begin(), patterns.end());
  // A later entry with an equal key replaces an earlier one: "#" always
  // names the root.
  for (const auto& [key, schema] : document.definitions) lowerer.ref_table.insert_or_assign(key, &schema);
  for (const auto& [key, schema] : document.targets) lowerer.ref_table.insert_or_assign(key, &schema);
  lowerer.ref_table.insert_or_assign("#", &document.root);
  return lowerer;
}

}  // namespace

grammar::NamedGrammar parse_json_schema_source(std::string_view text) {
  auto read_clock = start_clock(summary_profile_on());
  if (read_clock) platform::profile_line("import-phase-start", "name=read_json_schema_text");
  JsonValue document = parse_json_document(text);
  if (read_clock) {
    platform::profile_line("import-phase-end",
                           "name=read_json_schema_text elapsed_ms=" + platform::format_ms(reading(read_clock)));
  }
  auto import_clock = start_clock(summary_profile_on());
  if (import_clock) platform::profile_line("import-phase-start", "name=schema_to_named_grammar");
  auto phase_end = [&] {
    if (import_clock) {
      platform::profile_line("import-phase-end",
                             "name=schema_to_named_grammar elapsed_ms=" + platform::format_ms(reading(import_clock)));
    }
  };
  // The end line is written on failure too, and the bare rethrow passes the original exception on
  // unchanged.
  try {
    grammar::NamedGrammar grammar = schema_to_named_grammar(document);
    phase_end();
    return grammar;
  } catch (...) {
    phase_end();
    throw;
  }
}

grammar::NamedGrammar schema_to_named_grammar(const JsonValue& given) {
  auto import_clock = start_clock(platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE"));
  JsonSchemaOptions options = read_json_schema_options();
  SchemaFeatures features;
  // The scan runs on the schema as given, before any rewrite: its result helps decide whether to
  // rewrite and is also what `load_document` receives.
  scan_schema_features(given, true, features);
  // `working` refers into this optional after a rewrite, so it has to live until the function
  // ends; without a rewrite the given value is used and no deep copy is made.
  std::optional<JsonValue> rewritten;
  if (options.coerce_one_of_to_any_of && features.uses_one_of) rewritten = coerce_one_of_to_any_of(given);
  const JsonValue& working = rewritten ? *rewritten : given;

  auto preflight_clock = start_clock(import_clock.has_value());
  check_schema_size(working);
  const double preflight_ms = reading(preflight_clock);

  auto load_clock = start_clock(import_clock.has_value());
  LoadedDocument document = load_document(working, features);
  const double load_ms = reading(load_clock);

  auto lower_clock = start_clock(import_clock.has_value());
  auto document_clock = start_clock(platform::setting_present_fresh("QUARVEL_PROFILE_COMPILE"));
  // The options are copied here, not moved, because the next call still reads `pellucidor_compat`
  // from them.
  SchemaLowerer lowerer = build_lowerer(document, options);
  add_base_json_grammar(lowerer, {options.pellucidor_compat, platform::split_literal_terminals_enabled()});
  const double setup_ms = reading(document_clock);
  grammar::NamedGrammar grammar = lower_json_document(std::move(lowerer), document.root);
  if (document_clock) {
    // The total is read once so that the printed parts add up: a setup of 3 ms in a total of 10 ms
    // leaves 7 ms to finish.
    const double total = reading(document_clock);
    platform::profile_line("json_schema_lower_document", "setup_ms=" + platform::format_ms(setup_ms) + " finish_ms=" +
                                                             platform::format_ms(total - setup_ms) +
                                                             " total_ms=" + platform::format_ms(total));
  }
  if (import_clock) {
    platform::profile_line("json_schema_import", "preflight_ms=" + platform::format_ms(preflight_ms) +
                                                     " load_ms=" + platform::format_ms(load_ms) + " lower_ms=" +
                                                     platform::format_ms(reading(lower_clock)) +
                                                     " total_ms=" + platform::format_ms(reading(import_clock)));
  }
  return grammar;
}

}  // namespace quarvel::import::json_schema
