/*
 * Checks the binary payload format by running one walk, a callable that writes a fixed series of
 * values, against several kinds of writer. A writer without a buffer counts bytes, a writer with
 * one appends them, and encode_exact does a sizing pass before a filling pass, so a walk must
 * write the same values each time it runs. Readers then take the values back in the order written.
 * The other tests pin the error texts, the limit on early allocation and the equality of bulk and
 * single u16 writes.
 */
#include "platform/payload_codec.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "platform/errors.hpp"

namespace quarvel::platform {
namespace {

// Returns "" when the read succeeds, so a missing refusal shows up as a mismatch with the expected
// message. Exceptions other than CodecError pass through and fail the test.
std::string error_of(std::string_view bytes, const std::function<void(PayloadReader&)>& read) {
  PayloadReader r(bytes);
  try {
    read(r);
  } catch (const CodecError& e) {
    return e.message();
  }
  return "";
}

TEST(PayloadCodec, RoundTripsEveryPrimitiveAndSizesExactly) {
  const auto walk = [](PayloadWriter& w) {
    w.u8(0xAB);
    w.u16(0x1234);
    w.u32(0xDEADBEEF);
    w.u64(0x0102030405060708ULL);
    w.u128_le((u128{7} << 64) | 9);
    w.boolean(true);
    w.option_tag(false);
    w.variant_index(2);
    // The explicit length keeps the leading NUL; built from the bare literal, the string would be
    // empty.
    w.bytes(std::string("\x00\xff", 2));
    w.text("h\xC3\xA9");
  };
  PayloadWriter sizer;
  walk(sizer);
  std::vector<std::uint8_t> buf;
  PayloadWriter w(buf);
  walk(w);
  ASSERT_EQ(sizer.size(), buf.size());
  // Filling a buffer of the sized length writes the appended bytes.
  EXPECT_EQ(encode_exact(walk), buf);
  // Index 0 holds the single byte 0xAB, so 0x1234 starts at index 1 with its low byte 0x34.
  EXPECT_EQ(buf[1], 0x34);  // little-endian
  PayloadReader r(buf.data(), buf.size());
  EXPECT_EQ(r.u8(), 0xAB);
  EXPECT_EQ(r.u16(), 0x1234);
  EXPECT_EQ(r.u32(), 0xDEADBEEFu);
  EXPECT_EQ(r.u64(), 0x0102030405060708ULL);
  EXPECT_TRUE(r.u128_le() == ((u128{7} << 64) | 9));
  EXPECT_TRUE(r.boolean());
  EXPECT_FALSE(r.option_tag());
  // The argument is the number of variants, not the largest index: with 3, index 2 is the last one
  // accepted.
  EXPECT_EQ(r.variant_index(3), 2u);
  EXPECT_EQ(r.bytes(), std::string("\x00\xff", 2));
  EXPECT_EQ(r.text(), "h\xC3\xA9");
  // Nothing left over shows that each read consumed as many bytes as its write produced.
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(PayloadCodec, RefusalMessages) {
  const std::string eof = "io error: unexpected end of file";
  struct Case {
    std::string bytes;
    std::function<void(PayloadReader&)> read;
    std::string message;
  };
  // Inputs holding NUL bytes carry explicit lengths. The last two declare 9 bytes in an eight-byte
  // little-endian length but supply just "ab"; bytes() and text() word that same shortage
  // differently.
  const std::vector<Case> cases = {
      {"", [](PayloadReader& r) { r.u8(); }, eof},
      {"abc", [](PayloadReader& r) { r.u32(); }, eof},
      {std::string("\x02", 1), [](PayloadReader& r) { r.option_tag(); }, "tag for enum is not valid, found 2"},
      {std::string("\x07", 1), [](PayloadReader& r) { r.boolean(); },
       "invalid u8 while decoding bool, expected 0 or 1, found 7"},
      {std::string("\x05\0\0\0", 4), [](PayloadReader& r) { r.variant_index(3); },
       "invalid value: integer `5`, expected variant index 0 <= i < 3"},
      {std::string("\x09\0\0\0\0\0\0\0ab", 10), [](PayloadReader& r) { r.bytes(); }, eof},
      {std::string("\x09\0\0\0\0\0\0\0ab", 10), [](PayloadReader& r) { r.text(); }, "io error: "},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.bytes, c.read), c.message) << c.message;
  // The length 2 is satisfied here, but 0xC3 opens a two-byte sequence and 0x28 cannot continue
  // it, so the failure comes from decoding and not from a short input.
  const std::string bad_utf8 = std::string("\x02\0\0\0\0\0\0\0\xC3\x28", 10);
  // rfind with position 0 tests for a prefix, which leaves the detail after the colon open.
  EXPECT_EQ(error_of(bad_utf8, [](PayloadReader& r) { r.text(); }).rfind("string is not valid utf8: ", 0), 0u);
}

TEST(PayloadCodec, HugeSequenceCountFailsAtEndOfInputNotAtAllocation) {
  std::vector<std::uint8_t> buf;
  PayloadWriter w(buf);
  w.count(UINT64_MAX);
  w.u32(1);
  PayloadReader r(buf.data(), buf.size());
  // The first element reads as 1 and the second finds no input, so the loop ends there whatever
  // the count claims.
  EXPECT_THROW(read_sequence<std::uint32_t>(r, [](PayloadReader& x) { return x.u32(); }), CodecError);
  // The reservation is capped at 1 MiB divided by the element size: 1048576 / 4 = 262144, and
  // 1048576 / 24 rounds down to 43690. A small count such as 3 is kept.
  EXPECT_EQ(reserve_count(UINT64_MAX, 4), 262144u);
  EXPECT_EQ(reserve_count(UINT64_MAX, 24), 43690u);
  EXPECT_EQ(reserve_count(3, 4), 3u);
}

// A walk whose writing pass differs from its sizing pass is the walk's
// fault, never written past the buffer nor left short.
TEST(PayloadCodec, FillingPassThatDisagreesWithItsSizingStops) {
  for (int extra : {1, -1}) {
    bool sized = false;
    // The captured flag makes the two passes differ. With extra 1 the sizing pass counts 4 bytes
    // and the filling pass wants 12; with -1 it counts 5 and the filling pass supplies 4.
    const auto walk = [&](PayloadWriter& w) {
      w.u32(7);
      if (!sized && extra < 0) w.u8(1);
      if (sized && extra > 0) w.u64(1);
      sized = true;
    };
    sized = false;
    EXPECT_THROW(encode_exact(walk), InternalStop) << extra;
  }
}

// Tables written at once give the bytes and sizes of value-by-value writes.
TEST(PayloadCodec, U16TablesWriteAsTheirValues) {
  const std::vector<std::uint16_t> values{0, 1, 0xFFFF, 0x1234, 0x8000};
  auto both = [](const std::function<void(PayloadWriter&)>& walk) {
    std::vector<std::uint8_t> out;
    PayloadWriter w(out);
    walk(w);
    PayloadWriter sizing;
    walk(sizing);
    EXPECT_EQ(sizing.size(), out.size());
    return out;
  };
  EXPECT_EQ(both([&](PayloadWriter& w) { w.u16_values(values); }),
            both([&](PayloadWriter& w) { for (std::uint16_t v : values) w.u16(v); }));
  // 0x0102 has two different bytes, so swapped byte order would show; 0xFFFF and 0 have equal
  // ones. The count 0 must write nothing.
  for (std::uint16_t v : {std::uint16_t{0xFFFF}, std::uint16_t{0x0102}, std::uint16_t{0}})
    for (std::size_t n : {0u, 1u, 7u}) {
      EXPECT_EQ(both([&](PayloadWriter& w) { w.u16_repeated(v, n); }),
                both([&](PayloadWriter& w) { for (std::size_t i = 0; i < n; ++i) w.u16(v); }))
          << v << " x" << n;
    }
  std::vector<std::uint8_t> out;
  PayloadWriter w(out);
  // One byte in front puts the table at odd offset 1, so the bulk write and read must cope with
  // unaligned 16-bit values.
  w.u8(9);
  w.u16_values(values);
  PayloadReader r(out.data(), out.size());
  EXPECT_EQ(r.raw(1)[0], 9);
  EXPECT_EQ(r.u16_values(values.size()), values);
  EXPECT_THROW(r.raw(1), CodecError);
}

}  // namespace
}  // namespace quarvel::platform
