// The wire form of a lexer DFA and of the tokenizer, as the payload codec
// and the GrammarDef JSON reader carry them.
//
// A wire state has no field for epsilon targets: they travel as extra
// "metadata" states after the v real states (byte 0 -> 0xFFFFFFFF, byte 1 ->
// 0x45505345, byte 2 -> source, bytes 3.. -> up to 253 targets), closed by a
// trailer (byte 0 -> 0xFFFFFFFF, byte 1 -> 0x45505354, byte 2 -> v, byte 3
// -> u). Real states never carry 0xFFFFFFFF, so a trailer is unambiguous.
//
// Loading checks what later scans index by: every transition target and
// every epsilon target below the state count, every finalizer and
// possible-future id below the group count, transitions strictly ascending.
// A refusal is a `DfaWireError` with a plain message; the payload reader
// reports it as a codec (Serialization) failure, the JSON reader as a
// GrammarParse failure at its position.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "automata/lexer/dfa.hpp"
#include "automata/lexer/tokenizer.hpp"
#include "platform/payload_codec.hpp"

namespace quarvel::automata::lexer {

inline constexpr std::uint32_t EPSILON_METADATA_MARKER = 0x45505345u;
inline constexpr std::uint32_t EPSILON_TRAILER_MARKER = 0x45505354u;
inline constexpr std::size_t EPSILON_CHUNK_TARGETS = 253;

struct CharTransitions {
  std::vector<DfaTransition> entries;
};

struct DfaStateWire {
  CharTransitions transitions;
  BitSet finalizers;
  BitSet possible_future_group_ids;
};

struct DfaWire {
  std::vector<DfaStateWire> states;
  std::vector<U8Set> group_id_to_u8set;
};

class DfaWireError : public std::exception {
 public:
  explicit DfaWireError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// No metadata (nullopt, list untouched) or one target list per real state
// (list cut to the real states). Throws DfaWireError on malformed metadata.
std::optional<std::vector<std::vector<std::uint32_t>>> read_epsilon_metadata(
    std::vector<DfaStateWire>& states);

// Wire -> DFA with the load checks. Throws DfaWireError.
DFA dfa_from_wire(DfaWire wire);
// DFA -> wire with epsilon metadata. Throws DfaWireError on a stored dead target.
DfaWire dfa_to_wire(const DFA& dfa);

// Payload codec forms. Writers throw platform::CodecError with
// "lexer DFA contains the reserved dead transition target"; readers throw
// CodecError for every refusal (codec, metadata and load checks).
void write_bit_set(platform::PayloadWriter& w, const BitSet& set);
BitSet read_bit_set(platform::PayloadReader& r);
void write_lexer_dfa(platform::PayloadWriter& w, const DFA& dfa);
DFA read_lexer_dfa(platform::PayloadReader& r);
void write_tokenizer(platform::PayloadWriter& w, const Tokenizer& tokenizer);
Tokenizer visit_tokenizer(platform::PayloadReader& r);

}  // namespace quarvel::automata::lexer
