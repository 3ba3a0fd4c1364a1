#include "platform/payload_codec.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quarvel::platform {
namespace {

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
    w.bytes(std::string("\x00\xff", 2));
    w.text("h\xC3\xA9");
  };
  PayloadWriter sizer;
  walk(sizer);
  std::vector<std::uint8_t> buf;
  PayloadWriter w(buf);
  walk(w);
  ASSERT_EQ(sizer.size(), buf.size());
  EXPECT_EQ(buf[1], 0x34);  // little-endian
  PayloadReader r(buf.data(), buf.size());
  EXPECT_EQ(r.u8(), 0xAB);
  EXPECT_EQ(r.u16(), 0x1234);
  EXPECT_EQ(r.u32(), 0xDEADBEEFu);
  EXPECT_EQ(r.u64(), 0x0102030405060708ULL);
  EXPECT_TRUE(r.u128_le() == ((u128{7} << 64) | 9));
  EXPECT_TRUE(r.boolean());
  EXPECT_FALSE(r.option_tag());
  EXPECT_EQ(r.variant_index(3), 2u);
  EXPECT_EQ(r.bytes(), std::string("\x00\xff", 2));
  EXPECT_EQ(r.text(), "h\xC3\xA9");
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(PayloadCodec, RefusalMessages) {
  const std::string eof = "io error: unexpected end of file";
  struct Case {
    std::string bytes;
    std::function<void(PayloadReader&)> read;
    std::string message;
  };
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
  const std::string bad_utf8 = std::string("\x02\0\0\0\0\0\0\0\xC3\x28", 10);
  EXPECT_EQ(error_of(bad_utf8, [](PayloadReader& r) { r.text(); }).rfind("string is not valid utf8: ", 0), 0u);
}

TEST(PayloadCodec, HugeSequenceCountFailsAtEndOfInputNotAtAllocation) {
  std::vector<std::uint8_t> buf;
  PayloadWriter w(buf);
  w.count(UINT64_MAX);
  w.u32(1);
  PayloadReader r(buf.data(), buf.size());
  EXPECT_THROW(read_sequence<std::uint32_t>(r, [](PayloadReader& x) { return x.u32(); }), CodecError);
  EXPECT_EQ(reserve_count(UINT64_MAX, 4), 262144u);
  EXPECT_EQ(reserve_count(UINT64_MAX, 24), 43690u);
  EXPECT_EQ(reserve_count(3, 4), 3u);
}

}  // namespace
}  // namespace quarvel::platform
