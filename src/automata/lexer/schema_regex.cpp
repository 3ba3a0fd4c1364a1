/*
 * Turns a parsed pattern into a flat instruction program and runs that program over decoded text.
 * Compilation first walks the tree to estimate the program's size, refuses it if too large, and
 * otherwise has the builder emit instructions in tree order, patching branch targets once they are
 * known. Matching decodes the text into units, then carries a list of live instruction indexes
 * from each position to the next, stopping as soon as Match is reached. The estimate and the
 * builder mirror each other, so a change to what one node kind emits must be made in both.
 */
#include "automata/lexer/schema_regex.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "platform/errors.hpp"
#include "platform/regex/parser.hpp"

namespace quarvel::automata::lexer {
namespace {

using platform::regex::CharClass;
using platform::regex::LookKind;
using platform::regex::Node;
using platform::regex::NodeKind;
using Instruction = SchemaRegexInstruction;
using Op = SchemaRegexInstruction::Op;

// Units of a decoded text: scalar values, or kRawByte + b for a byte b that
// is not part of a valid UTF-8 sequence.
constexpr std::uint32_t kRawByte = 0x110000;
// Stands for the missing neighbour at either end of the text. It lies above kRawByte + 0xFF, so no
// decoded unit can equal it.
constexpr std::uint32_t kNoUnit = std::numeric_limits<std::uint32_t>::max();

// The length of the valid UTF-8 sequence at `i`, or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i, std::uint32_t& value) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  if (b0 < 0x80) {
    value = b0;
    return 1;
  }
  // The lead byte gives the length; 0x80 to 0xBF is a continuation byte and cannot start a
  // sequence, so it gives 0.
  std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (length == 0 || b0 > 0xF4 || i + length > s.size()) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and
  // 4. For C3 A9, 0xC3 leaves 3, and (3 << 6) | 0x29 is 0xE9.
  std::uint32_t v = b0 & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr std::uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, surrogates and values past the Unicode range. C0 80 decodes to 0,
  // below the 0x80 a two-byte form must reach, so it is refused.
  if (v < kSmallest[length] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  value = v;
  return length;
}

std::vector<std::uint32_t> decode_units(std::string_view s) {
  std::vector<std::uint32_t> units;
  units.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t value = 0;
    const std::size_t length = utf8_sequence_length(s, i, value);
    units.push_back(length != 0 ? value : kRawByte + static_cast<std::uint8_t>(s[i]));
    // After a failure only one byte is consumed, so decoding resumes at the next one. E2 82 41
    // becomes two raw units, for E2 and 82, and then the unit 0x41.
    i += length != 0 ? length : 1;
  }
  return units;
}

bool class_accepts(const CharClass& cls, std::uint32_t unit) {
  // A Unicode class must refuse raw bytes before the lookup, since they are not scalar values. For
  // a byte class, ASCII units are bytes already, raw units are shifted back to 0x80 to 0xFF, and
  // scalars from 0x80 up match nothing.
  if (!cls.bytes) return unit < kRawByte && platform::regex::class_contains(cls, unit);
  if (unit < 0x80) return platform::regex::class_contains(cls, unit);
  return unit >= kRawByte && platform::regex::class_contains(cls, unit - kRawByte);
}

// Saturating arithmetic of the size estimate: anything at or above the
// limit is as good as infinite.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  // Both operands are at most the limit when they are added, so the sum cannot wrap. The sum
  // itself may exceed the limit and is clamped when it is next an operand.
  return a > SCHEMA_REGEX_SIZE_LIMIT || b > SCHEMA_REGEX_SIZE_LIMIT ? SCHEMA_REGEX_SIZE_LIMIT + 1 : a + b;
}
std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  if (a == 0 || b == 0) return 0;
  // Dividing first avoids a wrapping product. With a = 4000 and b = 3000 the quotient is 3495, so
  // the result saturates instead of being multiplied out.
  return a > (SCHEMA_REGEX_SIZE_LIMIT + 1) / b ? SCHEMA_REGEX_SIZE_LIMIT + 1 : a * b;
}

// The number of instructions `compile` emits for `node` (Match excluded).
std::uint64_t instruction_count(const Node& node) {
  switch (node.kind) {
    case NodeKind::Empty: return 0;
    // Counts decoded units, not bytes, because emission pushes one Char per unit.
    case NodeKind::Literal: return decode_units(node.literal).size();
    case NodeKind::Class:
    case NodeKind::Look: return 1;
    case NodeKind::Capture: return instruction_count(node.children.front());
    case NodeKind::Concatenation:
    case NodeKind::Alternation: {
      // Each alternative but the last costs a Split and a Jump: `a|b` is 2 + 1 + 1 = 4
      // instructions.
      std::uint64_t total =
          node.kind == NodeKind::Alternation && !node.children.empty() ? 2 * (node.children.size() - 1) : 0;
      for (const Node& child : node.children) total = add_sat(total, instruction_count(child));
      return total;
    }
    case NodeKind::Repetition: {
      // The body is counted once and multiplied, so a large repeat count can be refused without
      // expanding it.
      const std::uint64_t body = instruction_count(node.children.front());
      const std::uint64_t required = mul_sat(node.min, body);
      // The open-ended part is one more copy of the body plus a Split and a Jump back.
      if (!node.max) return add_sat(required, body + 2);
      const std::uint64_t optional = *node.max > node.min ? *node.max - node.min : 0;
      // Each optional copy is preceded by its own Split: `a{1,3}` is 1 + 2 * (1 + 1) = 5.
      return add_sat(required, mul_sat(optional, body + 1));
    }
  }
  return 0;
}

// Bytes of the class tables; each class node is stored once however often
// a repetition copies it.
std::uint64_t class_bytes(const Node& root) {
  std::uint64_t total = 0;
  platform::regex::walk_tree(root, [&](const Node& node) {
    if (node.kind == NodeKind::Class) {
      total = add_sat(total, sizeof(CharClass) + node.char_class.ranges.size() * sizeof(node.char_class.ranges[0]));
    }
  });
  return total;
}

// Thompson-style emission; every instruction that is not a fork or jump
// falls through to the next one.
class ProgramBuilder {
 public:
  SchemaRegex finish(const Node& root) {
    emit(root);
    // With Match last, every falling-through instruction has a successor, so the simulation may
    // step to pc + 1 without a bounds check.
    push(Instruction{Op::Match});
    return std::move(regex_);
  }

 private:
  std::uint32_t here() const { return static_cast<std::uint32_t>(regex_.program.size()); }
  std::uint32_t push(Instruction instruction) {
    regex_.program.push_back(instruction);
    return here() - 1;
  }
  std::uint32_t push_split() { return push(Instruction{Op::Split}); }

  std::uint32_t class_index(const Node& node) {
    // Looks the node up by address, so copies of a repeated body share one table entry. The tree
    // must stay in place while the program is built, and class_nodes_ and regex_.classes must grow
    // together to keep their indexes equal.
    auto it = std::find(class_nodes_.begin(), class_nodes_.end(), &node);
    if (it != class_nodes_.end()) return static_cast<std::uint32_t>(it - class_nodes_.begin());
    class_nodes_.push_back(&node);
    regex_.classes.push_back(node.char_class);
    return static_cast<std::uint32_t>(regex_.classes.size() - 1);
  }

  void emit(const Node& node) {
    switch (node.kind) {
      case NodeKind::Empty: return;
      case NodeKind::Literal:
        for (std::uint32_t unit : decode_units(node.literal)) push(Instruction{Op::Char, LookKind::Start, unit, 0});
        return;
      case NodeKind::Class: push(Instruction{Op::Class, LookKind::Start, class_index(node), 0}); return;
      case NodeKind::Look: push(Instruction{Op::Assert, node.look, 0, 0}); return;
      case NodeKind::Capture: emit(node.children.front()); return;
      case NodeKind::Concatenation:
        for (const Node& child : node.children) emit(child);
        return;
      case NodeKind::Alternation: emit_alternation(node.children); return;
      case NodeKind::Repetition: emit_repetition(node); return;
    }
  }

  void emit_alternation(const std::vector<Node>& alternatives) {
    std::vector<std::uint32_t> jumps;
    for (std::size_t i = 0; i + 1 < alternatives.size(); ++i) {
      const std::uint32_t split = push_split();
      // The split is reached by index each time, since emitting the alternative may reallocate the
      // program and would invalidate a reference.
      regex_.program[split].target = here();
      emit(alternatives[i]);
      jumps.push_back(push(Instruction{Op::Jump}));
      regex_.program[split].alternate = here();
    }
    if (!alternatives.empty()) emit(alternatives.back());
    // Only now is the end of the whole alternation known, so every finished alternative is sent
    // there.
    for (std::uint32_t jump : jumps) regex_.program[jump].target = here();
  }

  void emit_repetition(const Node& node) {
    const Node& body = node.children.front();
    for (std::uint32_t i = 0; i < node.min; ++i) emit(body);
    if (!node.max) {
      const std::uint32_t split = push_split();
      regex_.program[split].target = here();
      emit(body);
      // Returns to the Split, which decides again whether to repeat. `a*` becomes Split(1, 3),
      // Char, Jump 0, with the code after it at 3.
      push(Instruction{Op::Jump, LookKind::Start, split, 0});
      regex_.program[split].alternate = here();
      return;
    }
    std::vector<std::uint32_t> splits;
    for (std::uint32_t i = node.min; i < *node.max; ++i) {
      splits.push_back(push_split());
      regex_.program[splits.back()].target = here();
      emit(body);
    }
    // Skipping one optional copy skips all later ones too. In `a{1,3}` the splits sit at 1 and 3,
    // and both take 5, the end, as alternate.
    for (std::uint32_t split : splits) regex_.program[split].alternate = here();
  }

  SchemaRegex regex_;
  std::vector<const Node*> class_nodes_;
};

bool is_word_unit(std::uint32_t unit, bool unicode) {
  if (unit == kNoUnit || unit >= kRawByte) return false;
  if (unit < 0x80) {
    return (unit >= '0' && unit <= '9') || (unit >= 'A' && unit <= 'Z') || (unit >= 'a' && unit <= 'z') ||
           unit == '_';
  }
  if (!unicode) return false;
  // Built once on first use, and needed only for non-ASCII units with Unicode on; a word class
  // that fails to parse stops the program.
  static const CharClass word = [] {
    auto parsed = platform::regex::parse_regex("\\w");
    if (!parsed.ok() || parsed.tree->kind != NodeKind::Class) internal_stop("the word class does not parse");
    return parsed.tree->char_class;
  }();
  return platform::regex::class_contains(word, unit);
}

// Whether an assertion holds between the units `prev` and `next` (kNoUnit
// at the ends of the text).
bool look_holds(LookKind look, std::uint32_t prev, std::uint32_t next) {
  const bool at_start = prev == kNoUnit, at_end = next == kNoUnit;
  const auto word_sides = [&](bool unicode) {
    return std::pair<bool, bool>{is_word_unit(prev, unicode), is_word_unit(next, unicode)};
  };
  switch (look) {
    case LookKind::Start: return at_start;
    case LookKind::End: return at_end;
    case LookKind::StartLF: return at_start || prev == '\n';
    case LookKind::EndLF: return at_end || next == '\n';
    // A CRLF pair counts as one line break, so the position between `\r` and `\n` is neither a
    // line start here nor a line end below.
    case LookKind::StartCRLF: return at_start || prev == '\n' || (prev == '\r' && next != '\n');
    case LookKind::EndCRLF: return at_end || next == '\r' || (next == '\n' && prev != '\r');
    case LookKind::WordAscii:
    case LookKind::WordUnicode: {
      auto [left, right] = word_sides(look == LookKind::WordUnicode);
      return left != right;
    }
    case LookKind::WordAsciiNegate:
    case LookKind::WordUnicodeNegate: {
      auto [left, right] = word_sides(look == LookKind::WordUnicodeNegate);
      return left == right;
    }
    case LookKind::WordStartAscii:
    case LookKind::WordStartUnicode: {
      auto [left, right] = word_sides(look == LookKind::WordStartUnicode);
      return !left && right;
    }
    case LookKind::WordEndAscii:
    case LookKind::WordEndUnicode: {
      auto [left, right] = word_sides(look == LookKind::WordEndUnicode);
      return left && !right;
    }
    case LookKind::WordStartHalfAscii:
    // The half forms test one side only: the unit before for a start, the unit after for an end. A
    // text edge counts as a non-word unit.
    case LookKind::WordStartHalfUnicode: return !word_sides(look == LookKind::WordStartHalfUnicode).first;
    case LookKind::WordEndHalfAscii:
    case LookKind::WordEndHalfUnicode: return !word_sides(look == LookKind::WordEndHalfUnicode).second;
  }
  return false;
}

// The lock-step simulation. `marks[pc]` holds 1 + the position at which pc
// was last added, so each instruction enters a position's thread list once
// (which also ends loops of empty iterations).
class Simulation {
 public:
  Simulation(const SchemaRegex& regex, std::string_view text)
      : regex_(regex), units_(decode_units(text)), marks_(regex.program.size(), 0) {}

  bool run() {
    std::vector<std::uint32_t> current, next;
    for (std::size_t i = 0;; ++i) {
      // Joins the threads carried over from the previous unit. Those were added with this same
      // position's stamp, so instructions already listed are not added twice.
      if (add_thread(current, 0, i)) return true;  // a fresh start at every position
      // Checked after adding threads, so an empty match or an end assertion is still tried at the
      // end of the text, and once on an empty text.
      if (i == units_.size()) return false;
      next.clear();
      for (std::uint32_t pc : current) {
        const Instruction& in = regex_.program[pc];
        const bool consumes = (in.op == Op::Char && in.target == units_[i]) ||
                              (in.op == Op::Class && class_accepts(regex_.classes[in.target], units_[i]));
        if (consumes && add_thread(next, pc + 1, i + 1)) return true;
      }
      std::swap(current, next);
    }
  }

 private:
  // Adds the consuming instructions reachable from `pc` at `position` to
  // `list`; true when Match is reachable.
  bool add_thread(std::vector<std::uint32_t>& list, std::uint32_t pc, std::size_t position) {
    // Adding 1 keeps position 0 apart from the initial zero marks.
    const auto stamp = static_cast<std::uint64_t>(position) + 1;
    const std::uint32_t prev = position == 0 ? kNoUnit : units_[position - 1];
    const std::uint32_t next = position == units_.size() ? kNoUnit : units_[position];
    stack_.assign(1, pc);
    while (!stack_.empty()) {
      const std::uint32_t at = stack_.back();
      stack_.pop_back();
      if (marks_[at] == stamp) continue;
      // Marking an assertion that then fails loses nothing, because its outcome depends only on
      // the position and would be the same on a second visit.
      marks_[at] = stamp;
      const Instruction& in = regex_.program[at];
      switch (in.op) {
        case Op::Match: return true;
        case Op::Char:
        case Op::Class: list.push_back(at); break;
        case Op::Assert:
          if (look_holds(in.look, prev, next)) stack_.push_back(at + 1);
          break;
        case Op::Jump: stack_.push_back(in.target); break;
        case Op::Split:
          // The order of the two pushes affects only the order of the list, not the answer, as the
          // search reports just whether Match is reachable.
          stack_.push_back(in.alternate);
          stack_.push_back(in.target);
          break;
      }
    }
    return false;
  }

  // Held by reference, so the regex must outlive the simulation.
  const SchemaRegex& regex_;
  std::vector<std::uint32_t> units_;
  std::vector<std::uint64_t> marks_;
  std::vector<std::uint32_t> stack_;
};

}  // namespace

SchemaRegexResult compile_schema_regex_tree(const Node& tree) {
  // The added 1 is the Match instruction. Passing this check also keeps the program short enough
  // for its 32-bit indexes.
  const std::uint64_t bytes =
      add_sat(mul_sat(add_sat(instruction_count(tree), 1), sizeof(Instruction)), class_bytes(tree));
  if (bytes > SCHEMA_REGEX_SIZE_LIMIT) {
    return {nullptr, "Compiled regex exceeds size limit of " + std::to_string(SCHEMA_REGEX_SIZE_LIMIT) + " bytes"};
  }
  return {std::make_shared<const SchemaRegex>(ProgramBuilder().finish(tree)), {}};
}

SchemaRegexResult compile_schema_regex(std::string_view pattern) {
  platform::regex::ParseResult parsed = platform::regex::parse_regex(pattern);
  if (!parsed.ok()) return {nullptr, parsed.error.display()};
  return compile_schema_regex_tree(*parsed.tree);
}

bool schema_regex_is_match(const SchemaRegex& regex, std::string_view text) {
  // All mutable state lives in this temporary, so concurrent calls on one regex do not affect each
  // other.
  return Simulation(regex, text).run();
}

}  // namespace quarvel::automata::lexer
