#include "platform/regex/emptiness.hpp"

#include "platform/flat_hash.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "platform/errors.hpp"
#include "platform/hash.hpp"
#include "platform/regex/parser.hpp"
#include "platform/regex/utf8_ranges.hpp"

namespace quarvel::platform::regex {
namespace {

// Bounds that keep one decision, and one added pattern, to a fixed amount of
// memory whatever the input; passing one makes the answer Undecided.
constexpr std::size_t kDecisionTermBudget = 1u << 18;
constexpr std::size_t kDecisionItemBudget = 1u << 20;
constexpr std::size_t kDecisionMemoBudget = 1u << 20;
constexpr std::uint64_t kDecisionDerivativeBudget = 1u << 18;
constexpr std::size_t kPatternTermBudget = 1u << 19;
constexpr std::size_t kPatternItemBudget = 1u << 21;
// What all the patterns of one builder may hold together.
constexpr std::size_t kBuilderTermLimit = 1u << 20;
constexpr std::size_t kBuilderItemLimit = 1u << 22;
constexpr std::uint64_t kAlphabetCellBudget = 1u << 24;
constexpr std::size_t kAlphabetClassLimit = 1u << 16;

constexpr std::uint32_t kSurrogateLo = 0xD800;
constexpr std::uint32_t kSurrogateEnd = 0xE000;
constexpr std::uint32_t kCodePointEnd = 0x110000;

// Where a zero-width atom is tested, as a context number: 2 added at the
// start of the key, 1 added at its end. A term's `nullable` has bit c set
// when it matches the empty text in context c. Nullability is
// monotone in the two flags, so a term that matches the empty text in the
// middle of a key matches it in every context.
constexpr std::uint8_t kContextMiddle = 0;
constexpr std::uint8_t kContextEnd = 1;
constexpr std::uint8_t kContextFirst = 2;
constexpr std::uint8_t kContextWhole = 3;
constexpr std::uint8_t kNullableEverywhere = 0xF;
constexpr std::uint8_t kNullableAtStart = 0xC;
constexpr std::uint8_t kNullableAtEnd = 0xA;

bool nullable_in(std::uint8_t mask, std::uint8_t context) { return (mask >> context) & 1; }

enum class Op : std::uint8_t { Nothing, Empty, Class, Start, End, Opaque, Cat, Alt, And, Repeat };

// One hash-consed expression. Cat: head `a` (never a Cat), tail `b`.
// Alt, And: `count` items from `first` in the item pool, ascending.
// Repeat: body `a`, counts `min` and `max` (`bounded` clear: no maximum).
// Class: class index `a`. Opaque: a serial number `a`.
struct Term {
  Op op = Op::Nothing;
  std::uint8_t nullable = 0;
  bool unmodelled = false;
  bool bounded = false;
  bool has_start = false;  // a start anchor somewhere below
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t min = 0;
  std::uint32_t max = 0;
  std::uint32_t first = 0;
  std::uint32_t count = 0;
  std::uint64_t hash = 0;
};

struct WorkBoundReached {};

using Ranges = std::vector<ClassRange>;

// A split of the scalar values into groups of code points.
struct Partition {
  std::vector<std::uint32_t> bounds;  // interval i is [bounds[i], bounds[i+1])
  std::vector<std::uint32_t> group_of_interval;
  std::vector<std::uint32_t> representatives;  // one code point per group
};

}  // namespace

struct ExpressionBuilder::Engine {
  // A term not yet interned: its fields and its items.
  struct Probe {
    const Term* term;
    std::span<const std::uint32_t> items;
  };
  struct TermHash {
    using is_transparent = void;
    const Engine* engine;
    std::size_t operator()(std::uint32_t id) const { return fold_for_table(engine->terms[id].hash); }
    std::size_t operator()(const Probe& probe) const { return fold_for_table(probe.term->hash); }
  };
  struct TermEq {
    using is_transparent = void;
    const Engine* engine;
    bool operator()(std::uint32_t x, std::uint32_t y) const { return x == y; }
    bool operator()(std::uint32_t id, const Probe& probe) const { return engine->same(id, probe); }
    bool operator()(const Probe& probe, std::uint32_t id) const { return engine->same(id, probe); }
  };

  std::vector<Term> terms;
  std::vector<std::uint32_t> items;
  platform::FlatHashSet<std::uint32_t, TermHash, TermEq> interned{0, TermHash{this}, TermEq{this}};
  std::vector<Ranges> classes;
  platform::FlatHashMap<std::string, std::uint32_t, MultiplicativeHash> class_ids;
  // Neither terms.size() nor items.size() may pass these while set.
  std::size_t term_budget_end = SIZE_MAX;
  std::size_t item_budget_end = SIZE_MAX;
  std::uint32_t opaque_serial = 0;

  std::uint32_t nothing = 0, empty = 0, start = 0, end = 0, any_char = 0, any_text = 0;

  // The alphabet and memo of the decision under way.
  Partition alphabet;
  std::vector<std::uint32_t> representatives;  // of the alphabet's groups, by minterm
  Partition local;
  std::vector<std::uint32_t> local_classes;
  platform::FlatHashSet<std::uint32_t> class_walk_seen;
  std::vector<std::uint64_t> signature_scratch;
  platform::FlatHashMap<std::uint64_t, std::uint32_t, MultiplicativeHash> small_groups;
  platform::FlatHashMap<std::uint64_t, std::uint32_t, MultiplicativeHash> memo;
  platform::FlatHashMap<std::uint32_t, std::uint32_t, MultiplicativeHash> start_free;
  std::uint64_t explored = 0;  // states whose derivatives were taken
  std::uint64_t derivatives_taken = 0;

  // Scratch of the operations that run often; none of them re-enters itself.
  std::vector<std::uint32_t> combine_scratch;
  std::vector<std::uint32_t> derivative_stack;
  std::vector<std::uint32_t> inputs_scratch;
  std::vector<std::uint32_t> input_derivatives;

  Engine() {
    nothing = atom(Op::Nothing, 0, 0);
    empty = atom(Op::Empty, 0, kNullableEverywhere);
    start = atom(Op::Start, 0, kNullableAtStart);
    end = atom(Op::End, 0, kNullableAtEnd);
    any_char = class_term({{0, kSurrogateLo - 1}, {kSurrogateEnd, kCodePointEnd - 1}});
    any_text = repeat(any_char, 0, 0, false);
  }

  // ---- interning --------------------------------------------------------

  bool same(std::uint32_t id, const Probe& probe) const {
    const Term& t = terms[id];
    const Term& p = *probe.term;
    if (t.hash != p.hash || t.op != p.op || t.a != p.a || t.b != p.b || t.min != p.min || t.max != p.max ||
        t.bounded != p.bounded || t.count != probe.items.size())
      return false;
    return std::equal(probe.items.begin(), probe.items.end(), items.begin() + t.first);
  }

  static std::uint64_t hash_of(const Term& t, std::span<const std::uint32_t> list) {
    MultiplicativeHasher h;
    h.add_word(static_cast<std::uint64_t>(t.op) | (std::uint64_t{t.bounded} << 8));
    h.add_word((std::uint64_t{t.a} << 32) | t.b);
    h.add_word((std::uint64_t{t.min} << 32) | t.max);
    for (std::uint32_t item : list) h.add_word(item);
    return h.finish();
  }

  std::uint32_t intern(Term t, std::span<const std::uint32_t> list = {}) {
    t.hash = hash_of(t, list);
    if (auto it = interned.find(Probe{&t, list}); it != interned.end()) return *it;
    if (terms.size() >= term_budget_end || items.size() + list.size() > item_budget_end) throw WorkBoundReached{};
    t.first = static_cast<std::uint32_t>(items.size());
    t.count = static_cast<std::uint32_t>(list.size());
    items.insert(items.end(), list.begin(), list.end());
    const auto id = static_cast<std::uint32_t>(terms.size());
    terms.push_back(t);
    interned.insert(id);
    return id;
  }

  void set_budget(std::size_t term_budget, std::size_t item_budget) {
    term_budget_end = terms.size() + term_budget;
    item_budget_end = items.size() + item_budget;
  }
  void clear_budget() { term_budget_end = item_budget_end = SIZE_MAX; }

  // Forgets every term made after the first `mark` ones.
  void release_after(std::size_t mark) {
    for (std::size_t id = terms.size(); id-- > mark;) interned.erase(static_cast<std::uint32_t>(id));
    if (mark < terms.size()) {
      items.resize(terms[mark].first);
      terms.resize(mark);
    }
  }

  std::span<const std::uint32_t> items_of(const Term& t) const { return {items.data() + t.first, t.count}; }
  bool is_star(std::uint32_t id) const {
    const Term& t = terms[id];
    return t.op == Op::Repeat && t.min == 0 && !t.bounded;
  }

  // ---- constructors -----------------------------------------------------

  std::uint32_t atom(Op op, std::uint32_t a, std::uint8_t nullable) {
    Term t;
    t.op = op;
    t.a = a;
    t.nullable = nullable;
    t.unmodelled = op == Op::Opaque;
    t.has_start = op == Op::Start;
    return intern(t);
  }

  std::uint32_t class_term(Ranges ranges) {
    if (ranges.empty()) return nothing;
    std::string key(reinterpret_cast<const char*>(ranges.data()), ranges.size() * sizeof(ClassRange));
    auto [it, fresh] = class_ids.try_emplace(std::move(key), static_cast<std::uint32_t>(classes.size()));
    if (fresh) classes.push_back(std::move(ranges));
    return atom(Op::Class, it->second, 0);
  }

  std::uint32_t opaque() { return atom(Op::Opaque, opaque_serial++, 0); }

  // Concatenation of a head that is not itself a concatenation.
  std::uint32_t cat_step(std::uint32_t head, std::uint32_t tail) {
    if (head == nothing || tail == nothing) return nothing;
    if (head == empty) return tail;
    if (tail == empty) return head;
    // x* x* is x*, also when the second stands at the front of the tail.
    if (is_star(head) && (tail == head || (terms[tail].op == Op::Cat && terms[tail].a == head)))
      return tail;
    // $ holds only at the end, so what follows must match the empty text
    // there; ^ holds only at the start, so what precedes must match the
    // empty text there.
    if (head == end && (terms[tail].nullable & kNullableAtEnd) == 0) return nothing;
    if ((tail == start || (terms[tail].op == Op::Cat && terms[tail].a == start)) &&
        (terms[head].nullable & kNullableAtStart) == 0)
      return nothing;
    Term t;
    t.op = Op::Cat;
    t.a = head;
    t.b = tail;
    t.nullable = terms[head].nullable & terms[tail].nullable;
    t.unmodelled = terms[head].unmodelled || terms[tail].unmodelled;
    t.has_start = terms[head].has_start || terms[tail].has_start;
    return intern(t);
  }

  std::uint32_t cat(std::uint32_t head, std::uint32_t tail) {
    if (terms[head].op != Op::Cat) return cat_step(head, tail);
    std::vector<std::uint32_t> spine;
    for (std::uint32_t at = head;; at = terms[at].b) {
      if (terms[at].op != Op::Cat) {
        spine.push_back(at);
        break;
      }
      spine.push_back(terms[at].a);
    }
    std::uint32_t result = tail;
    for (auto it = spine.rbegin(); it != spine.rend(); ++it) result = cat_step(*it, result);
    return result;
  }

  // Alternation (`conjunction` clear) or intersection (set) of `list`.
  std::uint32_t combine(Op op, std::span<const std::uint32_t> list) {
    const bool conjunction = op == Op::And;
    const std::uint32_t unit = conjunction ? any_text : nothing;
    const std::uint32_t zero = conjunction ? nothing : any_text;
    std::vector<std::uint32_t>& flat = combine_scratch;
    flat.clear();
    for (std::uint32_t x : list) {
      if (x == zero) return zero;
      if (x == unit) continue;
      if (terms[x].op == op) {
        auto inner = items_of(terms[x]);
        flat.insert(flat.end(), inner.begin(), inner.end());
      } else {
        flat.push_back(x);
      }
    }
    std::sort(flat.begin(), flat.end());
    flat.erase(std::unique(flat.begin(), flat.end()), flat.end());
    if (flat.empty()) return unit;
    if (flat.size() == 1) return flat[0];
    Term t;
    t.op = op;
    t.nullable = conjunction ? kNullableEverywhere : 0;
    for (std::uint32_t x : flat) {
      t.nullable = conjunction ? (t.nullable & terms[x].nullable) : (t.nullable | terms[x].nullable);
      t.unmodelled = t.unmodelled || terms[x].unmodelled;
      t.has_start = t.has_start || terms[x].has_start;
    }
    return intern(t, flat);
  }

  std::uint32_t combine2(Op op, std::uint32_t x, std::uint32_t y) {
    const std::uint32_t pair[2] = {x, y};
    return combine(op, pair);
  }

  std::uint32_t repeat(std::uint32_t body, std::uint32_t min, std::uint32_t max, bool bounded) {
    if (bounded && min > max) return nothing;
    if (bounded && max == 0) return empty;
    if (body == empty) return empty;
    if (body == nothing) return min == 0 ? empty : nothing;
    // A body that can match the empty text anywhere makes the lower count void.
    if (nullable_in(terms[body].nullable, kContextMiddle)) min = 0;
    if (min == 1 && bounded && max == 1) return body;
    if (is_star(body) && min == 0) return body;
    Term t;
    t.op = Op::Repeat;
    t.a = body;
    t.min = min;
    t.max = bounded ? max : 0;
    t.bounded = bounded;
    t.nullable = min == 0 ? kNullableEverywhere : terms[body].nullable;
    t.unmodelled = terms[body].unmodelled;
    t.has_start = terms[body].has_start;
    return intern(t);
  }

  // The repetition left after one pass of its body.
  std::uint32_t repeat_rest(const Term& t) {
    return repeat(t.a, t.min > 0 ? t.min - 1 : 0, t.bounded ? t.max - 1 : 0, t.bounded);
  }

  // ---- patterns ---------------------------------------------------------

  std::uint32_t literal(std::string_view bytes, std::uint32_t tail);
  std::uint32_t from_class(const CharClass& cls);
  std::uint32_t from_tree(const Node& root, std::uint32_t tail);
  std::uint32_t add_pattern(const Node& tree);

  // ---- decisions --------------------------------------------------------

  bool partition(const std::vector<std::uint32_t>& class_ids, bool drop_outside, Partition& out);
  bool build_alphabet(std::uint32_t root);
  std::uint32_t minterm_of(std::uint32_t code_point) const;
  void classes_under(std::uint32_t root, std::uint8_t context, bool next_only, std::vector<std::uint32_t>& out);
  void derivative_inputs(std::uint32_t id, std::uint8_t context, std::vector<std::uint32_t>& out);
  std::uint32_t derivative_of(std::uint32_t id, std::uint32_t minterm, std::span<const std::uint32_t> known);
  std::uint32_t derivative(std::uint32_t root, std::uint32_t minterm, std::uint8_t context);
  std::uint32_t without_start(std::uint32_t root);
  EmptinessResult explore(std::uint32_t root, std::uint64_t work_limit);
};

namespace {

// Code points of valid UTF-8 sequences; a byte outside one is `kCodePointEnd`
// (a unit no key holds).
std::vector<std::uint32_t> decode_literal(std::string_view s) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t b0 = byte(i);
    std::size_t length = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    std::uint32_t value = length == 1 ? b0 : b0 & (0x7F >> length);
    bool valid = length != 0 && b0 <= 0xF4 && i + length <= s.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (byte(i + k) & 0xC0) == 0x80;
      value = (value << 6) | (byte(i + k) & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (valid && (value < kSmallest[length] || value >= kCodePointEnd || (value >= kSurrogateLo && value < kSurrogateEnd)))
      valid = false;
    out.push_back(valid ? value : kCodePointEnd);
    i += valid ? length : 1;
  }
  return out;
}

bool is_modelled_look(LookKind kind) { return kind == LookKind::Start || kind == LookKind::End; }

std::string utf8_text(const std::vector<std::uint32_t>& code_points) {
  std::string out;
  for (std::uint32_t c : code_points) {
    std::uint8_t bytes[4];
    out.append(reinterpret_cast<const char*>(bytes), encode_utf8(c, bytes));
  }
  return out;
}

}  // namespace

std::uint32_t ExpressionBuilder::Engine::literal(std::string_view bytes, std::uint32_t tail) {
  std::uint32_t result = tail;
  const std::vector<std::uint32_t> units = decode_literal(bytes);
  for (auto it = units.rbegin(); it != units.rend(); ++it) {
    const std::uint32_t unit = *it == kCodePointEnd ? nothing : class_term({{*it, *it}});
    result = cat(unit, result);
  }
  return result;
}

// A byte class matches single-byte characters by their code point and
// otherwise only bytes outside valid sequences, which no key holds.
std::uint32_t ExpressionBuilder::Engine::from_class(const CharClass& cls) {
  if (!cls.bytes) return class_term(cls.ranges);
  Ranges ascii;
  for (const ClassRange& r : cls.ranges) {
    if (r.lo < 0x80) ascii.push_back({r.lo, std::min<std::uint32_t>(r.hi, 0x7F)});
  }
  return class_term(std::move(ascii));
}

// Post-order over the parse tree with an explicit stack; the terms of the
// finished children wait on `done`.
// The result is the pattern followed by `tail`. Concatenations are built
// from their end, so a literal item or a top-level concatenation is laid onto
// what follows it directly instead of being built alone and then rebuilt.
std::uint32_t ExpressionBuilder::Engine::from_tree(const Node& root, std::uint32_t tail) {
  constexpr std::uint32_t kLiteralItem = UINT32_MAX;  // built by its concatenation
  struct Frame {
    const Node* node;
    std::size_t next_child;
  };
  std::vector<Frame> frames{{&root, 0}};
  std::vector<std::uint32_t> done;
  bool unmodelled = false;
  while (!frames.empty()) {
    Frame& frame = frames.back();
    const Node& node = *frame.node;
    if (frame.next_child < node.children.size()) {
      const Node* child = &node.children[frame.next_child++];
      if (node.kind == NodeKind::Concatenation && child->kind == NodeKind::Literal) done.push_back(kLiteralItem);
      else frames.push_back({child, 0});
      continue;
    }
    const std::size_t n = node.children.size();
    std::vector<std::uint32_t> parts(done.end() - static_cast<std::ptrdiff_t>(n), done.end());
    done.resize(done.size() - n);
    const bool top = frames.size() == 1;
    const bool seeded = top && (node.kind == NodeKind::Literal || node.kind == NodeKind::Concatenation);
    std::uint32_t result = seeded ? tail : empty;
    switch (node.kind) {
      case NodeKind::Empty: result = empty; break;
      case NodeKind::Literal: result = literal(node.literal, result); break;
      case NodeKind::Class: result = from_class(node.char_class); break;
      case NodeKind::Look:
        if (!is_modelled_look(node.look)) unmodelled = true;
        result = node.look == LookKind::Start ? start : node.look == LookKind::End ? end : empty;
        break;
      case NodeKind::Repetition:
        result = repeat(parts[0], node.min, node.max.value_or(0), node.max.has_value());
        break;
      case NodeKind::Capture: result = parts[0]; break;
      case NodeKind::Concatenation:
        for (std::size_t k = n; k-- > 0;)
          result = parts[k] == kLiteralItem ? literal(node.children[k].literal, result) : cat(parts[k], result);
        break;
      case NodeKind::Alternation: result = combine(Op::Alt, parts); break;
    }
    done.push_back(top && !seeded ? cat(result, tail) : result);
    frames.pop_back();
  }
  return unmodelled ? opaque() : done.back();
}

std::uint32_t ExpressionBuilder::Engine::add_pattern(const Node& tree) {
  const std::size_t mark = terms.size();
  set_budget(std::min(kPatternTermBudget, kBuilderTermLimit - std::min(kBuilderTermLimit, terms.size())),
             std::min(kPatternItemBudget, kBuilderItemLimit - std::min(kBuilderItemLimit, items.size())));
  try {
    const std::uint32_t body = from_tree(tree, any_text);
    const std::uint32_t keys = terms[body].op == Op::Opaque ? body : cat(any_text, body);
    clear_budget();
    return keys;
  } catch (const WorkBoundReached&) {
    release_after(mark);
    clear_budget();
    return opaque();
  }
}

// Splits the scalar values into the groups induced by `class_ids`: two
// code points share a group when each class holds both or neither. With
// `drop_outside`, the group in none of the classes is left out. False when
// the split would pass the alphabet bounds.
bool ExpressionBuilder::Engine::partition(const std::vector<std::uint32_t>& class_ids, bool drop_outside,
                                          Partition& out) {
  if (class_ids.size() > kAlphabetClassLimit) return false;
  std::vector<std::uint32_t>& bounds = out.bounds;
  bounds.assign({0, kSurrogateLo, kSurrogateEnd, kCodePointEnd});
  for (std::uint32_t c : class_ids) {
    for (const ClassRange& r : classes[c]) {
      bounds.push_back(r.lo);
      bounds.push_back(r.hi + 1);
    }
  }
  std::sort(bounds.begin(), bounds.end());
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  const std::size_t intervals = bounds.size() - 1;
  const std::size_t words = std::max<std::size_t>((class_ids.size() + 63) / 64, 1);
  if (static_cast<std::uint64_t>(intervals) * words * 64 > kAlphabetCellBudget) return false;
  // Membership of each interval in each class, one bit per class.
  std::vector<std::uint64_t>& signature = signature_scratch;
  signature.assign(intervals * words, 0);
  for (std::size_t k = 0; k < class_ids.size(); ++k) {
    for (const ClassRange& r : classes[class_ids[k]]) {
      auto from = std::lower_bound(bounds.begin(), bounds.end(), r.lo) - bounds.begin();
      auto to = std::lower_bound(bounds.begin(), bounds.end(), r.hi + 1) - bounds.begin();
      for (auto i = from; i < to; ++i) signature[i * words + k / 64] |= std::uint64_t{1} << (k % 64);
    }
  }
  out.representatives.clear();
  out.group_of_interval.assign(intervals, 0);
  // Up to 64 classes (every state's own split, nearly always) the signature
  // is one word.
  small_groups.clear();
  platform::FlatHashMap<std::string, std::uint32_t, MultiplicativeHash> groups;
  for (std::size_t i = 0; i < intervals; ++i) {
    if (bounds[i] == kSurrogateLo) continue;  // no key holds a surrogate
    const std::uint64_t* bits = signature.data() + i * words;
    if (drop_outside && std::all_of(bits, bits + words, [](std::uint64_t w) { return w == 0; })) continue;
    const auto next = static_cast<std::uint32_t>(out.representatives.size());
    std::uint32_t group = next;
    bool fresh = false;
    if (words == 1) {
      auto [it, added] = small_groups.try_emplace(bits[0], next);
      group = it->second;
      fresh = added;
    } else {
      auto [it, added] =
          groups.try_emplace(std::string(reinterpret_cast<const char*>(bits), words * sizeof(std::uint64_t)), next);
      group = it->second;
      fresh = added;
    }
    if (fresh) out.representatives.push_back(bounds[i]);
    out.group_of_interval[i] = group;
  }
  return true;
}

// The classes under `root`: all of them, or with `next_only` those one of
// which the next character must be in for the derivative of `root` in
// `context` not to be the empty set. Ascending, without repeats.
void ExpressionBuilder::Engine::classes_under(std::uint32_t root, std::uint8_t context, bool next_only,
                                              std::vector<std::uint32_t>& out) {
  out.clear();
  class_walk_seen.clear();
  std::vector<std::uint32_t>& pending = derivative_stack;
  pending.assign(1, root);
  class_walk_seen.insert(root);
  auto visit = [&](std::uint32_t id) {
    if (class_walk_seen.insert(id).second) pending.push_back(id);
  };
  while (!pending.empty()) {
    const Term t = terms[pending.back()];
    pending.pop_back();
    switch (t.op) {
      case Op::Class: out.push_back(t.a); break;
      case Op::Cat:
        visit(t.a);
        if (!next_only || nullable_in(terms[t.a].nullable, context)) visit(t.b);
        break;
      case Op::Repeat: visit(t.a); break;
      case Op::Alt:
      case Op::And:
        for (std::uint32_t item : items_of(t)) visit(item);
        break;
      default: break;
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

// The alphabet of a decision: the split induced by every class under `root`.
bool ExpressionBuilder::Engine::build_alphabet(std::uint32_t root) {
  classes_under(root, kContextFirst, false, local_classes);
  if (!partition(local_classes, false, alphabet)) return false;
  representatives = alphabet.representatives;
  return true;
}

std::uint32_t ExpressionBuilder::Engine::minterm_of(std::uint32_t code_point) const {
  const auto& bounds = alphabet.bounds;
  const auto i = std::upper_bound(bounds.begin(), bounds.end(), code_point) - bounds.begin() - 1;
  return alphabet.group_of_interval[i];
}

// The terms whose derivatives the derivative of `id` is made of, in the
// order `derivative_of` reads them.
void ExpressionBuilder::Engine::derivative_inputs(std::uint32_t id, std::uint8_t context,
                                                  std::vector<std::uint32_t>& out) {
  const Term t = terms[id];
  out.clear();
  switch (t.op) {
    case Op::Cat:
      out.push_back(t.a);
      if (nullable_in(terms[t.a].nullable, context)) out.push_back(t.b);
      break;
    case Op::Alt:
    case Op::And: {
      auto list = items_of(t);
      out.assign(list.begin(), list.end());
      break;
    }
    case Op::Repeat:
      // x{m,n} with m > 0 is x x{m-1,n-1}: where x matches the empty text
      // here, the derivative of the rest joins in.
      out.push_back(t.a);
      if (t.min > 0 && nullable_in(terms[t.a].nullable, context)) out.push_back(repeat_rest(t));
      break;
    default: break;
  }
}

// `known` holds the derivatives of the inputs of `id`.
std::uint32_t ExpressionBuilder::Engine::derivative_of(std::uint32_t id, std::uint32_t minterm,
                                                       std::span<const std::uint32_t> known) {
  const Term t = terms[id];
  switch (t.op) {
    case Op::Class: {
      const std::uint32_t c = representatives[minterm];
      const Ranges& ranges = classes[t.a];
      auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                                 [](std::uint32_t v, const ClassRange& r) { return v < r.lo; });
      return it != ranges.begin() && std::prev(it)->hi >= c ? empty : nothing;
    }
    case Op::Cat: {
      const std::uint32_t result = cat(known[0], t.b);
      return known.size() > 1 ? combine2(Op::Alt, result, known[1]) : result;
    }
    case Op::Alt:
    case Op::And: return combine(t.op, known);
    case Op::Repeat: {
      const std::uint32_t result = cat(known[0], repeat_rest(t));
      return known.size() > 1 ? combine2(Op::Alt, result, known[1]) : result;
    }
    case Op::Opaque: throw InternalStop("derivative of an unmodelled pattern was asked for");
    default: return nothing;
  }
}

// The derivative of `root` by the class `minterm`, memoised; the terms
// below are visited with an explicit stack, each after its inputs.
std::uint32_t ExpressionBuilder::Engine::derivative(std::uint32_t root, std::uint32_t minterm, std::uint8_t context) {
  const auto key = [&](std::uint32_t id) { return (std::uint64_t{id} << 32) | (minterm << 1) | (context != 0); };
  if (auto it = memo.find(key(root)); it != memo.end()) return it->second;
  std::vector<std::uint32_t>& stack = derivative_stack;
  stack.assign(1, root);
  while (!stack.empty()) {
    const std::uint32_t id = stack.back();
    if (memo.contains(key(id))) {
      stack.pop_back();
      continue;
    }
    derivative_inputs(id, context, inputs_scratch);
    input_derivatives.clear();
    bool ready = true;
    for (std::uint32_t input : inputs_scratch) {
      if (auto it = memo.find(key(input)); it == memo.end()) {
        stack.push_back(input);
        ready = false;
      } else if (ready) {
        input_derivatives.push_back(it->second);
      }
    }
    if (!ready) continue;
    if (memo.size() >= kDecisionMemoBudget) throw WorkBoundReached{};
    memo.emplace(key(id), derivative_of(id, minterm, input_derivatives));
    stack.pop_back();
  }
  return memo.at(key(root));
}

// `root` with every start anchor made the empty set: past the first
// character none can hold, and a branch kept alive only by one (Σ* ^b after
// an a) would otherwise follow the exploration to its end. Post-order with
// an explicit stack, memoised; terms without a start anchor stay as they are.
std::uint32_t ExpressionBuilder::Engine::without_start(std::uint32_t root) {
  std::vector<std::uint32_t> stack{root};
  auto inputs = [&](const Term& t) -> std::vector<std::uint32_t> {
    switch (t.op) {
      case Op::Cat: return {t.a, t.b};
      case Op::Repeat: return {t.a};
      case Op::Alt:
      case Op::And: {
        auto list = items_of(t);
        return {list.begin(), list.end()};
      }
      default: return {};
    }
  };
  while (!stack.empty()) {
    const std::uint32_t id = stack.back();
    const Term t = terms[id];
    if (!t.has_start || start_free.contains(id)) {
      stack.pop_back();
      continue;
    }
    bool ready = true;
    for (std::uint32_t input : inputs(t)) {
      if (terms[input].has_start && !start_free.contains(input)) {
        stack.push_back(input);
        ready = false;
      }
    }
    if (!ready) continue;
    auto done = [&](std::uint32_t input) { return terms[input].has_start ? start_free.at(input) : input; };
    std::uint32_t result = nothing;
    switch (t.op) {
      case Op::Cat: result = cat(done(t.a), done(t.b)); break;
      case Op::Repeat: result = repeat(done(t.a), t.min, t.max, t.bounded); break;
      case Op::Alt:
      case Op::And: {
        std::vector<std::uint32_t> parts;
        for (std::uint32_t item : items_of(t)) parts.push_back(done(item));
        result = combine(t.op, parts);
        break;
      }
      default: break;  // the start anchor itself
    }
    if (start_free.size() >= kDecisionMemoBudget) throw WorkBoundReached{};
    start_free.emplace(id, result);
    stack.pop_back();
  }
  return terms[root].has_start ? start_free.at(root) : root;
}

EmptinessResult ExpressionBuilder::Engine::explore(std::uint32_t root, std::uint64_t work_limit) {
  if (terms[root].unmodelled) return {Emptiness::Undecided, {}};
  if (nullable_in(terms[root].nullable, kContextWhole)) return {Emptiness::MatchesSomething, {}};
  if (root == nothing) return {Emptiness::MatchesNothing, {}};
  if (!build_alphabet(root)) return {Emptiness::Undecided, {}};
  struct State {
    std::uint32_t term;
    std::uint8_t context;
    std::uint32_t parent;
    std::uint32_t minterm;
  };
  std::vector<State> states{{root, kContextFirst, 0, 0}};
  platform::FlatHashSet<std::uint64_t, MultiplicativeHash> seen{(std::uint64_t{root} << 1) | 1};
  auto witness = [&](std::size_t at) {
    std::vector<std::uint32_t> path;
    for (; at != 0; at = states[at].parent) path.push_back(representatives[states[at].minterm]);
    std::reverse(path.begin(), path.end());
    return utf8_text(path);
  };
  for (std::size_t i = 0; i < states.size(); ++i) {
    if (i >= work_limit) return {Emptiness::Undecided, {}};
    explored = i + 1;
    // Only the characters that can start a match of the state lead anywhere;
    // one of each group they fall into stands for the group.
    classes_under(states[i].term, states[i].context, true, local_classes);
    if (!partition(local_classes, true, local)) return {Emptiness::Undecided, {}};
    for (std::uint32_t code_point : local.representatives) {
      const std::uint32_t m = minterm_of(code_point);
      if (++derivatives_taken > kDecisionDerivativeBudget) return {Emptiness::Undecided, {}};
      std::uint32_t next = derivative(states[i].term, m, states[i].context);
      if (states[i].context == kContextFirst) next = without_start(next);
      if (next == nothing || !seen.insert(std::uint64_t{next} << 1).second) continue;
      states.push_back({next, kContextMiddle, static_cast<std::uint32_t>(i), m});
      if (nullable_in(terms[next].nullable, kContextEnd)) return {Emptiness::MatchesSomething, witness(states.size() - 1)};
    }
  }
  return {Emptiness::MatchesNothing, {}};
}

ExpressionBuilder::ExpressionBuilder() : engine_(std::make_unique<Engine>()) {}
ExpressionBuilder::~ExpressionBuilder() = default;

ExpressionHandleResult ExpressionBuilder::add(std::string_view pattern) {
  ParseResult parsed = parse_regex(pattern, ParseOptions::schema_pattern());
  if (!parsed.ok()) return {std::nullopt, parsed.error.display()};
  return {engine_->add_pattern(*parsed.tree), {}};
}

ExpressionHandleResult ExpressionBuilder::intersect(std::uint32_t first, std::uint32_t second) {
  const std::size_t known = engine_->terms.size();
  if (first >= known || second >= known) return {std::nullopt, "unknown expression handle"};
  return {engine_->combine2(Op::And, first, second), {}};
}

EmptinessResult ExpressionBuilder::is_empty(std::uint32_t handle, std::uint64_t work_limit) {
  Engine& e = *engine_;
  if (handle >= e.terms.size()) return {Emptiness::Undecided, {}, 0};
  e.explored = 0;
  e.derivatives_taken = 0;
  // Whatever way the decision ends, what it built goes.
  struct Release {
    Engine& e;
    std::size_t mark;
    ~Release() {
      e.memo.clear();
      e.start_free.clear();
      e.representatives.clear();
      e.release_after(mark);
      e.clear_budget();
    }
  } release{e, e.terms.size()};
  e.set_budget(kDecisionTermBudget, kDecisionItemBudget);
  EmptinessResult result;
  try {
    result = e.explore(handle, work_limit);
  } catch (const WorkBoundReached&) {
    result = {Emptiness::Undecided, {}};
  }
  result.states_explored = e.explored;
  result.derivatives_taken = std::min(e.derivatives_taken, kDecisionDerivativeBudget);
  return result;
}

}  // namespace quarvel::platform::regex
