/*
 * Turns pattern text into a parse tree in a single left-to-right pass. The text is first decoded
 * into code points with their byte offsets, and the parser then moves one shared position through
 * them. A loop over an explicit stack of open groups handles alternation, concatenation and
 * grouping, and calls helpers for atoms, escapes, classes and repetitions. Flags travel down as
 * values, so an inner group can change its copy without touching the enclosing group. Any refusal
 * is thrown as an internal failure carrying a byte offset, and the public entry point catches it
 * and returns it as a result.
 */
#include "platform/regex/parser.hpp"

#include <algorithm>
#include <vector>

#include "platform/regex/internal/class_set.hpp"
#include "platform/regex/utf8_ranges.hpp"

namespace quarvel::platform::regex {

std::string RegexError::display() const {
  return message + " at byte " + std::to_string(offset);
}

namespace {

using internal::Ranges;

// Thrown inside the parser only; `parse_regex` turns it into its result.
struct ParseFailure {
  RegexError error;
};

struct Flags {
  bool case_insensitive;
  bool multi_line;
  bool crlf;
  bool dot_matches_new_line;
  bool unicode;
};

// A parsed piece with its nesting height (groups and repetitions).
struct Item {
  // The height is kept beside the node because a non-capturing group adds to it yet leaves no
  // node. For `(?:a)*` the group gives height 1 and the star 2, although the tree holds just a
  // Repetition over a Literal.
  Node node;
  std::uint32_t height = 0;
  bool repetition = false;  // a repetition operator was just applied
};

// The meaning of one escape sequence or class member.
struct Atom {
  enum class Kind : std::uint8_t { Char, Byte, Class, Look } kind = Kind::Char;
  std::uint32_t value = 0;  // Char: code point; Byte: byte
  Ranges ranges;            // Class
  LookKind look = LookKind::Start;
};

bool is_hex_digit(std::uint32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Requires a character that passed `is_hex_digit`. The order of the tests relies on ASCII placing
// digits before upper case and upper case before lower case; 'f' gives 102 - 97 + 10 = 15.
std::uint32_t hex_value(std::uint32_t c) {
  if (c <= '9') return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_ascii_alnum(std::uint32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void append_utf8(std::string& out, std::uint32_t c) {
  std::uint8_t bytes[4];
  std::size_t n = encode_utf8(c, bytes);
  out.append(reinterpret_cast<const char*>(bytes), n);
}

// Decodes strict UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
// Returns the byte offset of the first bad sequence, or npos.
std::size_t decode_utf8(std::string_view text, std::vector<std::uint32_t>& cps,
                        std::vector<std::size_t>& offsets) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto b0 = static_cast<unsigned char>(text[i]);
    std::uint32_t c;
    std::size_t len;
    // Smallest code point that needs this sequence length; a smaller decoded value is an overlong
    // form. The bytes C0 80 decode to 0, which is below 0x80, so they are refused.
    std::uint32_t min;
    if (b0 < 0x80) {
      c = b0, len = 1, min = 0;
    } else if ((b0 & 0xE0) == 0xC0) {
      c = b0 & 0x1F, len = 2, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      c = b0 & 0x0F, len = 3, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      c = b0 & 0x07, len = 4, min = 0x10000;
    } else {
      return i;
    }
    // Must come before the loop below, which reads the continuation bytes without a bounds check.
    // A sequence cut off by the end of the text is reported at its first byte.
    if (i + len > text.size()) return i;
    for (std::size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return i;
      // Each continuation byte adds six bits. For E2 82 AC, c goes from 0x02 to 0x82 to 0x20AC.
      c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return i;
    cps.push_back(c);
    offsets.push_back(i);
    i += len;
  }
  // The extra entry gives the end of the pattern an offset of its own, so an error found there can
  // be reported like any other.
  offsets.push_back(text.size());
  return std::string_view::npos;
}

// Good for one `run` on one pattern: the position and the capture names are not reset afterwards.
class Parser {
 public:
  Parser(std::string_view pattern, const ParseOptions& options) : options_(options) {
    std::size_t bad = decode_utf8(pattern, cps_, offsets_);
    if (bad != std::string_view::npos) {
      // Thrown directly rather than through `fail`, because `bad` is already a byte offset while
      // `fail` expects a code point index.
      throw ParseFailure{RegexError{"pattern is not valid UTF-8", bad}};
    }
  }

  Node run() {
    Flags flags{options_.case_insensitive, options_.multi_line, options_.crlf,
                options_.dot_matches_new_line, options_.unicode};
    Item item = parse_alternation(flags, 0);
    // The outermost level also stops at a `)`, so leftover input here means a closing parenthesis
    // that no group opened.
    if (!at_end()) fail("unopened group: ) without a matching (", pos_);
    return std::move(item.node);
  }

 private:
  // Held by reference, so the options must outlive the parser.
  const ParseOptions& options_;
  std::vector<std::uint32_t> cps_;
  std::vector<std::size_t> offsets_;  // byte offset of each code point, then the text size
  std::size_t pos_ = 0;
  std::vector<std::string> capture_names_;

  bool at_end() const { return pos_ >= cps_.size(); }
  std::uint32_t peek(std::size_t ahead = 0) const {
    // The value past the end is larger than any code point, so comparing `peek()` with a character
    // fails there without a separate end test. Inequality tests do succeed at the end and need
    // their own check.
    return pos_ + ahead < cps_.size() ? cps_[pos_ + ahead] : 0xFFFFFFFFu;
  }
  bool eat(std::uint32_t c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }

  [[noreturn]] void fail(std::string message, std::size_t cp_index) const {
    // `cp_index` counts code points and is turned into a byte offset here. It is clamped to the
    // last entry, the text size, so an index past the end is still valid.
    throw ParseFailure{RegexError{std::move(message), offsets_[std::min(cp_index, cps_.size())]}};
  }

  void check_height(std::uint32_t height, std::size_t at) const {
    if (height > options_.nest_limit) {
      fail("nesting limit of " + std::to_string(options_.nest_limit) + " exceeded", at);
    }
  }

  // --- Structure ---------------------------------------------------------

  // Alternations, concatenations and groups with an explicit stack of open
  // groups: patterns nest up to the nesting limit, and a frame per level
  // would take more than a small thread stack holds at that depth.
  enum class GroupKind : std::uint8_t;
  // State of one open group, or of the whole pattern at the bottom of the stack. Material moves
  // from `last` to `items` to `branches` as it becomes final, and the two heights hold the maximum
  // over what has been moved so far.
  struct Level {
    Flags flags;             // shared by the level's branches; (?i) changes them
    GroupKind kind{};        // the group's kind (unused for the outermost level)
    std::size_t open = 0;    // the group's "(" (unused for the outermost level)
    std::uint32_t depth = 0;
    std::vector<Node> branches;
    std::uint32_t branches_height = 0;
    std::vector<Node> items;  // the current branch's concatenation
    std::uint32_t items_height = 0;
    std::optional<Item> last;  // the item that repetition operators apply to
  };

  // Makes the pending item final, after which no repetition operator can reach it. In `ab*` the
  // `a` is flushed when `b` starts, so the star wraps `b` alone.
  static void flush(Level& level) {
    if (!level.last) return;
    level.items_height = std::max(level.items_height, level.last->height);
    level.items.push_back(std::move(level.last->node));
    level.last.reset();
  }

  static void end_branch(Level& level) {
    // The pending item has to be flushed first or it would be missing from the branch. An empty
    // branch is kept as Empty, so `a|` has two alternatives.
    flush(level);
    level.branches_height = std::max(level.branches_height, level.items_height);
    level.branches.push_back(make_concatenation(std::move(level.items)));
    // The vector was moved from, which leaves its contents unspecified; clearing it makes it
    // usable for the next branch.
    level.items.clear();
    level.items_height = 0;
  }

  static Item finish_alternation(Level& level) {
    // The last branch has no `|` after it to end it, so it is ended here. This also means there is
    // at least one branch, and an empty pattern or group yields Empty.
    end_branch(level);
    if (level.branches.size() == 1) return Item{std::move(level.branches.front()), level.branches_height};
    return Item{make_alternation(std::move(level.branches)), level.branches_height};
  }

  Item parse_alternation(Flags& flags, std::uint32_t depth) {
    // For `a(b|c)*d`: `(` flushes `a` and pushes a level, `|` ends the branch `b`, and `)` pops
    // the level and makes the capture of b or c the parent's `last` with height 1. The star then
    // wraps it to height 2, and `d` flushes it.
    std::vector<Level> open_levels;
    open_levels.push_back(Level{flags, {}, 0, depth, {}, 0, {}, 0, std::nullopt});
    while (true) {
      // Fetched anew on each pass because pushing or popping a level can invalidate the reference.
      Level& level = open_levels.back();
      if (at_end() || peek() == ')') {
        Item body = finish_alternation(level);
        if (open_levels.size() == 1) {
          flags = level.flags;
          return body;
        }
        // Copied out before the pop, which destroys the level that `level` refers to.
        const GroupKind kind = level.kind;
        const std::size_t open = level.open;
        open_levels.pop_back();
        if (!eat(')')) fail("unclosed group", open);
        std::uint32_t height = body.height + 1;
        // Counts repetitions inside the body as well as groups, which the depth check at the
        // opening parenthesis cannot see yet.
        check_height(height, open);
        Node node = kind == GroupKind::Capturing ? make_capture(std::move(body.node)) : std::move(body.node);
        // The parent's `last` was flushed when the group opened, so nothing is overwritten.
        // `repetition` stays false, which is why `(?:a*)*` is accepted while `a**` is refused.
        open_levels.back().last = Item{std::move(node), height};
        continue;
      }
      const std::uint32_t c = peek();
      if (c == '|') {
        ++pos_;
        end_branch(level);
        continue;
      }
      if (c == '*' || c == '+' || c == '?' || c == '{') {
        // Runs before the flush below, since the operator needs the pending item still in `last`.
        apply_repetition(level.last);
        continue;
      }
      flush(level);
      if (c == '(') {
        // A flag group such as (?i) opens no level: it changes the flags
        // for the rest of the enclosing group.
        const std::size_t open = pos_;
        ++pos_;
        // Checked on opening, so the stack of levels cannot grow past the limit however long the
        // input is. With a limit of 250 the 251st nested group is refused, and a flag group at
        // that depth counts as well.
        if (level.depth + 1 > options_.nest_limit) {
          fail("nesting limit of " + std::to_string(options_.nest_limit) + " exceeded", open);
        }
        // The prefix changes a copy: in `(?i:a)b` the flag reaches `a` but not `b`.
        Flags inner = level.flags;
        GroupKind kind = eat('?') ? parse_group_prefix(inner, open) : GroupKind::Capturing;
        if (kind == GroupKind::FlagsOnly) {
          // Stays in force for later branches of the same group too: in `a(?i)b|c` both `b` and
          // `c` ignore case.
          level.flags = inner;
          continue;
        }
        const std::uint32_t inner_depth = level.depth + 1;
        open_levels.push_back(Level{inner, kind, open, inner_depth, {}, 0, {}, 0, std::nullopt});
        continue;
      }
      level.last = parse_atom(level.flags);
    }
  }

  enum class GroupKind : std::uint8_t { Capturing, NonCapturing, FlagsOnly };

  // After "(?": reads a name, flags or a refused construct. A flag-only group
  // is closed here; the other kinds have a body to follow.
  GroupKind parse_group_prefix(Flags& inner, std::size_t open) {
    const std::uint32_t c = peek();
    if (c == '=' || c == '!') fail("look-around assertions are not supported", open);
    // Has to precede the name test below, which would otherwise take the `<` of `(?<=` as the
    // start of a capture name.
    if (c == '<' && (peek(1) == '=' || peek(1) == '!')) {
      fail("look-around assertions are not supported", open);
    }
    if (c == 'P' && peek(1) == '=') fail("back-references are not supported", open);
    if (c == '>') fail("atomic groups are not supported", open);
    if (c == '#') fail("comment groups are not supported", open);
    if (c == '<' || (c == 'P' && peek(1) == '<')) {
      pos_ += c == '<' ? 1 : 2;
      parse_capture_name(open);
      return GroupKind::Capturing;
    }
    return parse_flags(inner, open) ? GroupKind::NonCapturing : GroupKind::FlagsOnly;
  }

  void parse_capture_name(std::size_t open) {
    // The name is checked and then dropped: the tree records that a capture exists, not what it is
    // called.
    std::string name;
    const std::size_t start = pos_;
    while (!at_end() && peek() != '>') {
      std::uint32_t c = peek();
      bool ok = c == '_' || (c < 0x80 && is_ascii_alnum(c));
      if (!ok || (name.empty() && c >= '0' && c <= '9')) fail("invalid capture group name", pos_);
      name += static_cast<char>(c);
      ++pos_;
    }
    if (at_end()) fail("unclosed group", open);
    if (name.empty()) fail("empty capture group name", start);
    ++pos_;  // >
    // Names are unique over the whole pattern, even across alternatives, so `(?<a>x)|(?<a>y)` is
    // refused.
    if (std::find(capture_names_.begin(), capture_names_.end(), name) != capture_names_.end()) {
      fail("duplicate capture group name", start);
    }
    capture_names_.push_back(std::move(name));
  }

  // Returns true when a ':' opens a body, false for "(?flags)".
  bool parse_flags(Flags& inner, std::size_t open) {
    // A `-` turns off the flags that follow it: `(?i-s:` sets case-insensitive and clears
    // dot-matches-new-line. Flags not mentioned keep the value of the enclosing group.
    bool negate = false;
    bool any_flag = false;
    bool flag_after_negate = false;
    for (;;) {
      if (at_end()) fail("unclosed group", open);
      const std::uint32_t c = peek();
      if (c == ')' || c == ':') {
        // `(?:` carries no flags and is valid, so a missing flag is an error just before `)`.
        if (!any_flag && !negate && c == ')') fail("empty flag group", open);
        if (negate && !flag_after_negate) fail("dangling - in flag group", pos_);
        ++pos_;
        return c == ':';
      }
      if (c == '-') {
        if (negate) fail("repeated - in flag group", pos_);
        negate = true;
        ++pos_;
        continue;
      }
      bool* flag = nullptr;
      switch (c) {
        case 'i': flag = &inner.case_insensitive; break;
        case 'm': flag = &inner.multi_line; break;
        case 'R': flag = &inner.crlf; break;
        case 's': flag = &inner.dot_matches_new_line; break;
        case 'u': flag = &inner.unicode; break;
        default: break;
      }
      if (!flag) {
        std::string text;
        append_utf8(text, c);
        fail("unsupported flag '" + text + "'", pos_);
      }
      *flag = !negate;
      any_flag = true;
      // Records whether a flag came after the `-`, so that `(?i-)` is refused as dangling although
      // it does name a flag.
      flag_after_negate = negate;
      ++pos_;
    }
  }

  // --- Repetition --------------------------------------------------------

  void apply_repetition(std::optional<Item>& last) {
    const std::size_t at = pos_;
    const std::uint32_t c = peek();
    std::uint32_t min = 0;
    std::optional<std::uint32_t> max;
    if (c == '{') {
      // The brace form is checked before the operand, so a malformed `{` at the start of a pattern
      // gets the brace message rather than the one about a missing expression.
      if (!parse_counted(min, max)) {
        fail("unescaped { that does not start a counted repetition; write \\{ for a literal brace", at);
      }
    } else {
      ++pos_;
      // `*` keeps the defaults, zero and unbounded; `+` raises the minimum to 1 and `?` sets the
      // maximum to 1.
      if (c == '+') min = 1;
      if (c == '?') max = 1;
    }
    // Empty at the start of a pattern, group or branch, and also right after a flag group, so
    // `a(?i)*` is refused.
    if (!last) fail("repetition operator missing expression", at);
    if (last->repetition) {
      fail("repetition operator follows another repetition (possessive and stacked repetitions are not "
           "supported)",
           at);
    }
    const bool greedy = !eat('?');
    std::uint32_t height = last->height + 1;
    check_height(height, at);
    last = Item{make_repetition(min, max, greedy, std::move(last->node)), height, true};
  }

  // {n} {n,} {m,n}; leaves the position alone and returns false when the
  // brace does not start one of these forms.
  bool parse_counted(std::uint32_t& min, std::optional<std::uint32_t>& max) {
    const std::size_t start = pos_;
    ++pos_;  // {
    auto number = [&](std::uint32_t& out) {
      const std::size_t begin = pos_;
      std::uint64_t value = 0;
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        value = value * 10 + (peek() - '0');
        // Tested after each digit, so `value` is at most 4294967295 before the next multiplication
        // and cannot overflow 64 bits. 4294967296 is the first count refused.
        if (value > UINT32_MAX) fail("repetition count does not fit 32 bits", begin);
        ++pos_;
      }
      out = static_cast<std::uint32_t>(value);
      return pos_ > begin;
    };
    if (!number(min)) {
      pos_ = start;
      return false;
    }
    if (eat('}')) {
      // `{n}` is an exact count, so both bounds are n.
      max = min;
      return true;
    }
    if (!eat(',')) {
      pos_ = start;
      return false;
    }
    // For `{n,}` the maximum stays absent, which means unbounded.
    if (eat('}')) return true;
    std::uint32_t hi = 0;
    if (!number(hi) || !eat('}')) {
      pos_ = start;
      return false;
    }
    if (min > hi) fail("invalid repetition range: minimum exceeds maximum", start);
    max = hi;
    return true;
  }

  // --- Atoms -------------------------------------------------------------

  Item parse_atom(const Flags& flags) {
    const std::uint32_t c = peek();
    switch (c) {
      case '.': ++pos_; return Item{make_class(dot_class(flags))};
      case '^': ++pos_; return Item{make_look(start_anchor(flags))};
      case '$': ++pos_; return Item{make_look(end_anchor(flags))};
      case '[': return Item{parse_class(flags)};
      case '\\': return Item{atom_node(parse_escape(flags, false), flags)};
      default: ++pos_; return Item{char_node(c, flags)};
    }
  }

  static LookKind start_anchor(const Flags& f) {
    // Without multi-line the CRLF flag has no effect on anchors; it still changes what the dot
    // matches.
    if (!f.multi_line) return LookKind::Start;
    return f.crlf ? LookKind::StartCRLF : LookKind::StartLF;
  }
  static LookKind end_anchor(const Flags& f) {
    if (!f.multi_line) return LookKind::End;
    return f.crlf ? LookKind::EndCRLF : LookKind::EndLF;
  }

  static CharClass dot_class(const Flags& f) {
    CharClass cls;
    cls.bytes = !f.unicode;
    const std::uint32_t top = f.unicode ? internal::kMaxCodePoint : 0xFF;
    if (f.dot_matches_new_line) {
      cls.ranges = {{0, top}};
    } else if (f.crlf) {
      // Leaves out 0x0A and 0x0D; the case below leaves out 0x0A alone. The ranges are written
      // already sorted and disjoint, as the tree requires, and so skip canonicalization.
      cls.ranges = {{0, 0x09}, {0x0B, 0x0C}, {0x0E, top}};
    } else {
      cls.ranges = {{0, 0x09}, {0x0B, top}};
    }
    return cls;
  }

  // A literal character: its UTF-8 bytes, or the class of its case variants.
  static Node char_node(std::uint32_t c, const Flags& f) {
    // With Unicode off, a non-ASCII character stands for several bytes, which a byte class cannot
    // express as one member, so it stays a literal even when case is ignored.
    if (f.case_insensitive && (f.unicode || c < 0x80)) {
      std::vector<std::uint32_t> variants = internal::case_variants(c, !f.unicode);
      // A character without other case forms falls through to a Literal, which can then merge with
      // its neighbours.
      if (variants.size() > 1) {
        CharClass cls;
        cls.bytes = !f.unicode;
        for (std::uint32_t v : variants) cls.ranges.push_back({v, v});
        internal::canonicalize(cls.ranges);
        return make_class(std::move(cls));
      }
    }
    std::string bytes;
    append_utf8(bytes, c);
    return make_literal(std::move(bytes));
  }

  static Node atom_node(Atom atom, const Flags& f) {
    switch (atom.kind) {
      case Atom::Kind::Char: return char_node(atom.value, f);
      case Atom::Kind::Byte:
        // ASCII bytes take the character path so that the case flag applies to them. Higher bytes
        // are stored raw: with Unicode off `\xE9` is the single byte E9, where `char_node` would
        // write C3 A9.
        if (atom.value < 0x80) return char_node(atom.value, f);
        return make_literal(std::string(1, static_cast<char>(atom.value)));
      case Atom::Kind::Class: {
        CharClass cls;
        cls.bytes = !f.unicode;
        cls.ranges = std::move(atom.ranges);
        return make_class(std::move(cls));
      }
      case Atom::Kind::Look: return make_look(atom.look);
    }
    return make_empty();
  }

  // Parses one escape sequence, from its backslash; `in_class` refuses
  // assertions and reads \< \> as plain punctuation.
  Atom parse_escape(const Flags& f, bool in_class) {
    // Kept so that errors point at the backslash. The position moves past the escaped character
    // before the switch, so the helpers below start right behind it.
    const std::size_t at = pos_;
    ++pos_;  // backslash
    if (at_end()) fail("incomplete escape sequence at end of pattern", at);
    const std::uint32_t c = peek();
    ++pos_;
    Atom atom;
    auto look = [&](LookKind unicode_kind, LookKind ascii_kind) {
      if (in_class) fail("assertion escape inside a class", at);
      atom.kind = Atom::Kind::Look;
      atom.look = f.unicode ? unicode_kind : ascii_kind;
      return atom;
    };
    auto perl = [&](internal::PerlClass which, bool negated) {
      atom.kind = Atom::Kind::Class;
      const Ranges& base = internal::perl_class(which, !f.unicode);
      // The complement is taken within the current mode, bytes or code points, and before the
      // class joins any others, so `[\Dx]` is the non-digits plus `x`.
      atom.ranges = negated ? internal::negate(base, !f.unicode) : base;
      return atom;
    };
    auto character = [&](std::uint32_t value) {
      atom.kind = Atom::Kind::Char;
      atom.value = value;
      return atom;
    };
    switch (c) {
      case 't': return character('\t');
      case 'n': return character('\n');
      case 'r': return character('\r');
      case 'f': return character('\f');
      case 'v': return character('\v');
      case 'a': return character('\a');
      case 'x': case 'u': case 'U': return parse_hex_escape(c, f, at);
      case 'd': return perl(internal::PerlClass::Digit, false);
      case 'D': return perl(internal::PerlClass::Digit, true);
      case 's': return perl(internal::PerlClass::Space, false);
      case 'S': return perl(internal::PerlClass::Space, true);
      case 'w': return perl(internal::PerlClass::Word, false);
      case 'W': return perl(internal::PerlClass::Word, true);
      case 'p': case 'P': fail("Unicode property classes (\\p, \\P) are not supported", at);
      case 'k': fail("back-references are not supported", at);
      case '0': fail("octal escapes are not supported; write \\x00", at);
      case 'A': return look(LookKind::Start, LookKind::Start);
      case 'z': return look(LookKind::End, LookKind::End);
      case 'B': return look(LookKind::WordUnicodeNegate, LookKind::WordAsciiNegate);
      case 'b':
        // A brace after `\b` is read as a named boundary and not as a count, so `\b{2}` fails as
        // an unknown assertion.
        if (!in_class && peek() == '{') return parse_special_word_boundary(f, at);
        return look(LookKind::WordUnicode, LookKind::WordAscii);
      case '<':
        if (in_class) return character(c);
        return look(LookKind::WordStartUnicode, LookKind::WordStartAscii);
      case '>':
        if (in_class) return character(c);
        return look(LookKind::WordEndUnicode, LookKind::WordEndAscii);
      default: break;
    }
    if (c >= '1' && c <= '9') fail("back-references are not supported", at);
    // Accepts space and ASCII punctuation as themselves. Letters and digits not handled above are
    // refused instead of being read as literals.
    if (c >= 0x20 && c < 0x7F && !is_ascii_alnum(c)) return character(c);
    std::string text = "\\";
    append_utf8(text, c);
    fail("unrecognized escape sequence " + text, at);
  }

  Atom parse_special_word_boundary(const Flags& f, std::size_t at) {
    const std::size_t brace = pos_;
    std::string word;
    ++pos_;  // {
    // The cap bounds the text echoed in the error; the longest known name has 10 characters. A
    // non-ASCII character becomes `?`, which occurs in no known name. Longer text leaves the loop
    // before its `}` and is reported as unclosed.
    while (!at_end() && peek() != '}' && word.size() < 16) {
      word += static_cast<char>(peek() < 0x80 ? peek() : '?');
      ++pos_;
    }
    if (!eat('}')) fail("unclosed \\b{...} word-boundary assertion", brace);
    Atom atom;
    atom.kind = Atom::Kind::Look;
    const bool u = f.unicode;
    if (word == "start") {
      atom.look = u ? LookKind::WordStartUnicode : LookKind::WordStartAscii;
    } else if (word == "end") {
      atom.look = u ? LookKind::WordEndUnicode : LookKind::WordEndAscii;
    } else if (word == "start-half") {
      atom.look = u ? LookKind::WordStartHalfUnicode : LookKind::WordStartHalfAscii;
    } else if (word == "end-half") {
      atom.look = u ? LookKind::WordEndHalfUnicode : LookKind::WordEndHalfAscii;
    } else {
      fail("unknown word-boundary assertion \\b{" + word + "}", at);
    }
    return atom;
  }

  // \xHH \x{..} \uHHHH \u{..} \UHHHHHHHH \U{..}
  Atom parse_hex_escape(std::uint32_t letter, const Flags& f, std::size_t at) {
    std::uint64_t value = 0;
    if (eat('{')) {
      std::size_t digits = 0;
      while (!at_end() && is_hex_digit(peek())) {
        // Eight digits keep the value within 32 bits. Leading zeros count, so `\x{000000041}` is
        // refused despite its small value.
        if (++digits > 8) fail("invalid hexadecimal escape: too many digits", at);
        value = value * 16 + hex_value(peek());
        ++pos_;
      }
      if (digits == 0 || !eat('}')) fail("invalid hexadecimal escape", at);
    } else {
      const std::size_t want = letter == 'x' ? 2 : letter == 'u' ? 4 : 8;
      for (std::size_t k = 0; k < want; ++k) {
        if (at_end() || !is_hex_digit(peek())) fail("invalid hexadecimal escape", at);
        value = value * 16 + hex_value(peek());
        ++pos_;
      }
    }
    Atom atom;
    if (!f.unicode) {
      if (value > 0xFF) fail("escape above \\xFF with Unicode off", at);
      atom.kind = Atom::Kind::Byte;
      atom.value = static_cast<std::uint32_t>(value);
      return atom;
    }
    if (value > internal::kMaxCodePoint) fail("escape beyond U+10FFFF", at);
    if (value >= 0xD800 && value <= 0xDFFF) fail("escape denotes a surrogate code point", at);
    atom.kind = Atom::Kind::Char;
    atom.value = static_cast<std::uint32_t>(value);
    return atom;
  }

  // --- Classes -----------------------------------------------------------

  Node parse_class(const Flags& f) {
    const std::size_t open = pos_;
    ++pos_;  // [
    const bool negated = eat('^');
    const bool bytes = !f.unicode;
    Ranges ranges;
    bool first = true;
    for (;;) {
      if (at_end()) fail("unclosed class", open);
      const std::uint32_t c = peek();
      // A `]` in first place, also after `^`, is a literal member: `[]a]` holds `]` and `a`, and
      // `[]` is an unclosed class.
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (c == '[') fail("unescaped [ inside a class; write \\[", pos_);
      if ((c == '&' && peek(1) == '&') || (c == '~' && peek(1) == '~')) {
        fail("class set operations (&&, ~~) are not supported", pos_);
      }
      const std::size_t member_at = pos_;
      Atom lo = parse_class_member(f);
      // A shorthand cannot start a range. In `[\d-z]` the next pass reads the `-` as an ordinary
      // member, followed by `z`.
      if (lo.kind == Atom::Kind::Class) {
        ranges.insert(ranges.end(), lo.ranges.begin(), lo.ranges.end());
        continue;
      }
      // A `-` right before the closing bracket is literal, as in `[a-]`. The size test is needed
      // because `peek(1)` past the end also differs from `]`.
      if (peek() == '-' && peek(1) != ']' && pos_ + 1 < cps_.size()) {
        ++pos_;  // -
        Atom hi = parse_class_member(f);
        if (hi.kind == Atom::Kind::Class) fail("class range endpoint must be a single character", member_at);
        // Both ends are a Char or a Byte here, since assertions are refused inside a class, so
        // `value` is set on each. Equal ends are allowed.
        if (lo.value > hi.value) fail("invalid class range: start exceeds end", member_at);
        ranges.push_back({lo.value, hi.value});
      } else {
        ranges.push_back({lo.value, lo.value});
      }
    }
    // Case variants must be added before negation. `(?i)[^a]` has to exclude `A` too; expanding
    // the complement instead would bring `a` back in as a variant of `A`.
    if (f.case_insensitive) internal::add_case_variants(ranges, bytes);
    internal::canonicalize(ranges);
    CharClass cls;
    cls.bytes = bytes;
    cls.ranges = negated ? internal::negate(ranges, bytes) : std::move(ranges);
    return make_class(std::move(cls));
  }

  // One member: a character (code point, or byte with Unicode off) or a
  // shorthand class.
  Atom parse_class_member(const Flags& f) {
    const std::uint32_t c = peek();
    if (c == '\\') return parse_escape(f, true);
    // Such a character is several bytes in UTF-8, while a member of a byte class is exactly one.
    if (!f.unicode && c >= 0x80) {
      fail("non-ASCII character in a class with Unicode off; write its bytes as \\xHH escapes", pos_);
    }
    ++pos_;
    Atom atom;
    atom.kind = Atom::Kind::Char;
    atom.value = c;
    return atom;
  }
};

}  // namespace

ParseResult parse_regex(std::string_view pattern, const ParseOptions& options) {
  ParseResult result;
  // The tree is assigned only if `run` returns, so a failure leaves it absent and `ok()` false.
  // Other exceptions, such as `std::bad_alloc`, pass through to the caller.
  try {
    Parser parser(pattern, options);
    result.tree = parser.run();
  } catch (const ParseFailure& failure) {
    result.error = failure.error;
  }
  return result;
}

}  // namespace quarvel::platform::regex
