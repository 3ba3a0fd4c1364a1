// Unicode tables come from utf8proc (Debian libutf8proc-dev), read once at
// first use; no table is generated into the sources.

#include <utf8proc.h>

#include <algorithm>
#include <numeric>

#include "platform/regex/internal/class_set.hpp"

namespace quarvel::platform::regex::internal {

namespace {

constexpr std::uint32_t kSurrogateLo = 0xD800;
constexpr std::uint32_t kSurrogateHi = 0xDFFF;

bool is_surrogate(std::uint32_t c) { return c >= kSurrogateLo && c <= kSurrogateHi; }

// Builds canonical ranges from an ascending stream of member code points.
class RangeCollector {
 public:
  void add(std::uint32_t c) {
    if (!ranges_.empty() && ranges_.back().hi + 1 == c) {
      ranges_.back().hi = c;
    } else {
      ranges_.push_back({c, c});
    }
  }
  void add_range(std::uint32_t lo, std::uint32_t hi) { ranges_.push_back({lo, hi}); }
  Ranges take() {
    canonicalize(ranges_);
    return std::move(ranges_);
  }

 private:
  Ranges ranges_;
};

Ranges ranges_of_categories(std::initializer_list<utf8proc_category_t> categories,
                            std::initializer_list<ClassRange> extra) {
  RangeCollector out;
  for (std::uint32_t c = 0; c <= kMaxCodePoint; ++c) {
    if (is_surrogate(c)) continue;
    utf8proc_category_t cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    if (std::find(categories.begin(), categories.end(), cat) != categories.end()) out.add(c);
  }
  for (const ClassRange& r : extra) out.add_range(r.lo, r.hi);
  return out.take();
}

Ranges unicode_digit() { return ranges_of_categories({UTF8PROC_CATEGORY_ND}, {}); }

// White_Space is exactly Zs, Zl, Zp plus the controls U+0009-U+000D and U+0085.
Ranges unicode_space() {
  return ranges_of_categories({UTF8PROC_CATEGORY_ZS, UTF8PROC_CATEGORY_ZL, UTF8PROC_CATEGORY_ZP},
                              {{0x09, 0x0D}, {0x85, 0x85}});
}

// Word characters: Alphabetic, marks, decimal digits, connector punctuation
// and Join_Control. utf8proc has no Alphabetic property; Alphabetic is the
// letters, Nl and Other_Alphabetic, whose members outside the marks are the
// four blocks of circled and squared Latin letters listed here.
Ranges unicode_word() {
  return ranges_of_categories(
      {UTF8PROC_CATEGORY_LU, UTF8PROC_CATEGORY_LL, UTF8PROC_CATEGORY_LT, UTF8PROC_CATEGORY_LM,
       UTF8PROC_CATEGORY_LO, UTF8PROC_CATEGORY_MN, UTF8PROC_CATEGORY_MC, UTF8PROC_CATEGORY_ME,
       UTF8PROC_CATEGORY_ND, UTF8PROC_CATEGORY_NL, UTF8PROC_CATEGORY_PC},
      {{0x200C, 0x200D},
       {0x24B6, 0x24E9},
       {0x1F130, 0x1F149},
       {0x1F150, 0x1F169},
       {0x1F170, 0x1F189}});
}

// The simple case folding of c, or c when it has none. utf8proc gives the
// full folding; where that is several code points the simple folding is the
// lower-case mapping, except for U+0130, which has no simple folding.
std::uint32_t simple_fold(std::uint32_t c) {
  const utf8proc_property_t* prop = utf8proc_get_property(static_cast<utf8proc_int32_t>(c));
  if (prop->casefold_seqindex == UINT16_MAX) return c;
  utf8proc_int32_t buf[8];
  utf8proc_int32_t boundclass = 0;
  utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(c), buf, 8,
                                               UTF8PROC_CASEFOLD, &boundclass);
  if (n == 1) return static_cast<std::uint32_t>(buf[0]);
  if (c == 0x130) return c;
  return static_cast<std::uint32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c)));
}

// Every code point with case variants, paired with the next member of its
// orbit (a cycle through the orbit), sorted by code point.
struct FoldTable {
  std::vector<std::uint32_t> members;  // ascending
  std::vector<std::uint32_t> next;     // next[i]: the following member of members[i]'s orbit
};

FoldTable build_fold_table() {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges;
  for (std::uint32_t c = 0; c <= kMaxCodePoint; ++c) {
    if (is_surrogate(c)) continue;
    std::uint32_t f = simple_fold(c);
    if (f != c) edges.emplace_back(c, f);
  }
  std::vector<std::uint32_t> nodes;
  for (auto [a, b] : edges) {
    nodes.push_back(a);
    nodes.push_back(b);
  }
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  auto index_of = [&](std::uint32_t c) {
    return static_cast<std::size_t>(std::lower_bound(nodes.begin(), nodes.end(), c) - nodes.begin());
  };
  std::vector<std::size_t> parent(nodes.size());
  std::iota(parent.begin(), parent.end(), 0);
  auto find = [&](std::size_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  for (auto [a, b] : edges) parent[find(index_of(a))] = find(index_of(b));
  // Link each orbit's members in ascending order into a cycle.
  FoldTable table;
  table.members = nodes;
  table.next.assign(nodes.size(), 0);
  std::vector<std::size_t> first(nodes.size(), SIZE_MAX), last(nodes.size(), SIZE_MAX);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    std::size_t root = find(i);
    if (first[root] == SIZE_MAX) {
      first[root] = i;
    } else {
      table.next[last[root]] = nodes[i];
    }
    last[root] = i;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    std::size_t root = find(i);
    if (last[root] == i) table.next[i] = nodes[first[root]];
  }
  return table;
}

const FoldTable& fold_table() {
  static const FoldTable table = build_fold_table();
  return table;
}

std::uint32_t ascii_other_case(std::uint32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c >= 'A' && c <= 'Z') return c + 32;
  return c;
}

}  // namespace

void canonicalize(Ranges& ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const ClassRange& a, const ClassRange& b) { return a.lo < b.lo; });
  std::size_t out = 0;
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (out > 0 && ranges[i].lo <= ranges[out - 1].hi + 1) {
      ranges[out - 1].hi = std::max(ranges[out - 1].hi, ranges[i].hi);
    } else {
      ranges[out++] = ranges[i];
    }
  }
  ranges.resize(out);
}

Ranges negate(const Ranges& ranges, bool bytes) {
  const std::uint32_t top = bytes ? 0xFF : kMaxCodePoint;
  Ranges gaps;
  std::uint32_t next = 0;
  bool done = false;
  for (const ClassRange& r : ranges) {
    if (r.lo > next) gaps.push_back({next, r.lo - 1});
    if (r.hi >= top) {
      done = true;
      break;
    }
    next = r.hi + 1;
  }
  if (!done) gaps.push_back({next, top});
  if (bytes) return gaps;
  Ranges out;
  for (const ClassRange& g : gaps) {
    if (g.hi < kSurrogateLo || g.lo > kSurrogateHi) {
      out.push_back(g);
      continue;
    }
    if (g.lo < kSurrogateLo) out.push_back({g.lo, kSurrogateLo - 1});
    if (g.hi > kSurrogateHi) out.push_back({kSurrogateHi + 1, g.hi});
  }
  return out;
}

void add_case_variants(Ranges& ranges, bool bytes) {
  Ranges added;
  if (bytes) {
    for (const ClassRange& r : ranges) {
      for (std::uint32_t c = std::max<std::uint32_t>(r.lo, 'A'); c <= std::min<std::uint32_t>(r.hi, 'z');
           ++c) {
        std::uint32_t o = ascii_other_case(c);
        if (o != c) added.push_back({o, o});
      }
    }
  } else {
    const FoldTable& table = fold_table();
    for (const ClassRange& r : ranges) {
      auto it = std::lower_bound(table.members.begin(), table.members.end(), r.lo);
      for (; it != table.members.end() && *it <= r.hi; ++it) {
        if (is_surrogate(*it)) continue;
        std::size_t i = static_cast<std::size_t>(it - table.members.begin());
        // Walk the whole orbit; orbits are small (at most four members).
        for (std::uint32_t o = table.next[i]; o != *it;) {
          added.push_back({o, o});
          std::size_t j = static_cast<std::size_t>(
              std::lower_bound(table.members.begin(), table.members.end(), o) - table.members.begin());
          o = table.next[j];
        }
      }
    }
  }
  ranges.insert(ranges.end(), added.begin(), added.end());
  canonicalize(ranges);
}

std::vector<std::uint32_t> case_variants(std::uint32_t value, bool bytes) {
  Ranges ranges{{value, value}};
  add_case_variants(ranges, bytes);
  std::vector<std::uint32_t> out;
  for (const ClassRange& r : ranges) {
    for (std::uint32_t c = r.lo; c <= r.hi; ++c) out.push_back(c);
  }
  return out;
}

const Ranges& perl_class(PerlClass which, bool bytes) {
  static const Ranges ascii_digit{{'0', '9'}};
  static const Ranges ascii_space{{0x09, 0x0D}, {0x20, 0x20}};
  static const Ranges ascii_word{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
  if (bytes) {
    switch (which) {
      case PerlClass::Digit: return ascii_digit;
      case PerlClass::Space: return ascii_space;
      case PerlClass::Word: return ascii_word;
    }
  }
  switch (which) {
    case PerlClass::Digit: {
      static const Ranges table = unicode_digit();
      return table;
    }
    case PerlClass::Space: {
      static const Ranges table = unicode_space();
      return table;
    }
    case PerlClass::Word: {
      static const Ranges table = unicode_word();
      return table;
    }
  }
  return ascii_digit;
}

}  // namespace quarvel::platform::regex::internal
