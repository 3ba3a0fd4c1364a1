// The binary payload codec: the encoding rules shared by every saved payload
// (constraint and dynamic-constraint artifacts) and the reader and writer
// primitives that the record codecs build on.
//
// Encoding: fixed-width little-endian integers; u64 counts before every
// sequence, map, byte string and text; one tag byte (0/1) before an optional
// value; one byte (0/1) for a boolean; a u32 variant index before a variant's
// fields. Records are their fields in declaration order with nothing added.
//
// The reader never trusts a count: a sequence reserves room for at most
// `MAX_RESERVE_BYTES` of elements before reading them, so a damaged count
// fails at the end of the input instead of at allocation. Every failure is a
// `CodecError` whose message is the codec's display text; the artifact
// loaders turn it into a Serialization error.
//
// The writer has two passes with one walker: a sizing writer (no buffer)
// adds up the exact encoded size; an appending writer then fills a buffer
// reserved to that size.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarvel::platform {

using u128 = unsigned __int128;

class CodecError : public std::exception {
 public:
  explicit CodecError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

inline constexpr std::size_t MAX_RESERVE_BYTES = 1048576;

// How many elements a sequence reader reserves before reading `count`
// elements of `element_size` bytes each (the in-memory size of one element).
constexpr std::size_t reserve_count(std::uint64_t count, std::size_t element_size) {
  const std::uint64_t cap = MAX_RESERVE_BYTES / (element_size == 0 ? 1 : element_size);
  return static_cast<std::size_t>(count < cap ? count : cap);
}

class PayloadWriter {
 public:
  // A sizing writer: counts bytes, stores nothing.
  PayloadWriter() = default;
  // An appending writer over `out`.
  explicit PayloadWriter(std::vector<std::uint8_t>& out) : out_(&out) {}
  // A filling writer over `into`, which the sizing pass made exactly as
  // large as what is written (a write past its end is an internal stop):
  // no growth check per value, as a saved constraint is millions of them.
  explicit PayloadWriter(std::span<std::uint8_t> into) : cursor_(into.data()), limit_(into.data() + into.size()) {}
  // The two passes of one walk wrote different sizes: the walk's fault.
  [[noreturn]] static void passes_disagree();

  bool sizing() const { return out_ == nullptr && cursor_ == nullptr; }
  std::uint64_t size() const { return size_; }

  void u8(std::uint8_t v) { put_le<1>(v); }
  void u16(std::uint16_t v) { put_le<2>(v); }
  void u32(std::uint32_t v) { put_le<4>(v); }
  void u64(std::uint64_t v) { put_le<8>(v); }
  // Low 64 bits first.
  void u128_le(u128 v) {
    u64(static_cast<std::uint64_t>(v));
    u64(static_cast<std::uint64_t>(v >> 64));
  }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void count(std::uint64_t n) { u64(n); }
  void option_tag(bool present) { u8(present ? 1 : 0); }
  void variant_index(std::uint32_t index) { u32(index); }
  // Inline, as the values are: a vocabulary's token bytes are a hundred
  // thousand of these, and a call apiece cost more than the copies.
  void bytes(std::string_view data) {
    count(data.size());
    raw(data.data(), data.size());
  }
  void text(std::string_view data) { bytes(data); }
  void raw(const void* data, std::size_t n) {
    size_ += n;
    if (sizing() || n == 0) return;
    std::memcpy(extend(n), data, n);
  }
  // The values one after another, as `u16` writes them (no count): a saved
  // dynamic constraint is mostly such tables, and one value at a time made
  // a save cost several compiles.
  void u16_values(std::span<const std::uint16_t> values);
  // `n` copies of one u16 value, the same as writing each.
  void u16_repeated(std::uint16_t value, std::size_t n);

 private:
  // One store of the low `WIDTH` bytes where the host is little-endian (the
  // byte loop was stored a byte at a time).
  template <int WIDTH>
  void put_le(std::uint64_t v) {
    size_ += static_cast<std::uint64_t>(WIDTH);
    if (sizing()) return;
    std::uint8_t* p = extend(static_cast<std::size_t>(WIDTH));
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(p, &v, WIDTH);
    } else {
      for (int i = 0; i < WIDTH; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
  }
  // Room for `n` more bytes at the end of what is written (not a sizing writer).
  std::uint8_t* extend(std::size_t n) {
    if (cursor_ != nullptr) {
      if (n > static_cast<std::size_t>(limit_ - cursor_)) passes_disagree();
      std::uint8_t* at = cursor_;
      cursor_ += n;
      return at;
    }
    const std::size_t at = out_->size();
    out_->resize(at + n);
    return out_->data() + at;
  }

  std::vector<std::uint8_t>* out_ = nullptr;
  std::uint8_t* cursor_ = nullptr;
  std::uint8_t* limit_ = nullptr;
  std::uint64_t size_ = 0;
};

class PayloadReader {
 public:
  PayloadReader(const std::uint8_t* data, std::size_t size) : data_(data), end_(data + size) {}
  explicit PayloadReader(std::string_view data)
      : PayloadReader(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - data_); }

  std::uint8_t u8() { return static_cast<std::uint8_t>(get_le<1>()); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(get_le<2>()); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(get_le<4>()); }
  std::uint64_t u64() { return get_le<8>(); }
  u128 u128_le() {
    const u128 lo = u64();
    const u128 hi = u64();
    return lo | (hi << 64);
  }
  bool boolean() {
    const std::uint8_t b = u8();
    if (b > 1) not_a_boolean(b);
    return b == 1;
  }
  std::uint64_t count() { return u64(); }
  // The next `n` bytes as they stand (a count beyond the input fails).
  std::span<const std::uint8_t> raw(std::uint64_t n) {
    if (n > remaining()) end_of_input();
    const std::span<const std::uint8_t> out(data_, static_cast<std::size_t>(n));
    data_ += n;
    return out;
  }
  // The saved bytes of `n` values of `width` bytes each, failing where
  // reading them one by one fails (a count beyond the input fails before
  // anything is read or allocated).
  std::span<const std::uint8_t> values_raw(std::uint64_t n, std::size_t width) {
    if (n > remaining() / width) end_of_input();
    return raw(n * width);
  }
  // `n` u16 values at once, as `n` calls of `u16` read them (a count beyond
  // the input fails before allocating).
  std::vector<std::uint16_t> u16_values(std::uint64_t n);
  // True when the optional value follows.
  bool option_tag() {
    const std::uint8_t tag = u8();
    if (tag > 1) not_an_option_tag(tag);
    return tag == 1;
  }
  // Fails unless the index names one of `variant_count` variants.
  std::uint32_t variant_index(std::uint32_t variant_count) {
    const std::uint32_t index = u32();
    if (index >= variant_count) not_a_variant_index(index, variant_count);
    return index;
  }
  std::string bytes();
  // UTF-8 checked; a declared length beyond the input fails before allocating.
  std::string text();

 private:
  // Inline: a load reads millions of these, and a call apiece cost more
  // than the reading. One load of the width where the host is
  // little-endian, as `put_le` stores: where the compiler kept the byte loop
  // out of line it assembled each value a byte at a time.
  template <int WIDTH>
  std::uint64_t get_le() {
    if (remaining() < static_cast<std::size_t>(WIDTH)) end_of_input();
    std::uint64_t v = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&v, data_, WIDTH);
    } else {
      for (int i = 0; i < WIDTH; ++i) v |= static_cast<std::uint64_t>(data_[i]) << (8 * i);
    }
    data_ += WIDTH;
    return v;
  }
  [[noreturn]] static void end_of_input();
  // The refusals of the inline readers above, kept out of line: a load
  // reads millions of tags and indices, and the call apiece with its
  // message's room cost more than the reading.
  [[noreturn]] static void not_a_boolean(std::uint8_t found);
  [[noreturn]] static void not_an_option_tag(std::uint8_t found);
  [[noreturn]] static void not_a_variant_index(std::uint32_t found, std::uint32_t variant_count);

  const std::uint8_t* data_;
  const std::uint8_t* end_;
};

// The bytes of one walk: a sizing pass, then a filling pass into a buffer
// of exactly that size.
template <typename Walk>
std::vector<std::uint8_t> encode_exact(Walk&& walk) {
  PayloadWriter sizing;
  walk(sizing);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(sizing.size()));
  PayloadWriter writer{std::span<std::uint8_t>(out)};
  walk(writer);
  if (writer.size() != out.size()) PayloadWriter::passes_disagree();
  return out;
}

// Reads a sequence: the count, then `read_element(reader)` per element, with
// the bounded reservation of the reader rules.
template <typename T, typename ReadElement>
std::vector<T> read_sequence(PayloadReader& reader, ReadElement&& read_element) {
  const std::uint64_t n = reader.count();
  std::vector<T> out;
  out.reserve(reserve_count(n, sizeof(T)));
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(read_element(reader));
  return out;
}

// Writes a sequence: the count, then `write_element(writer, element)` each.
template <typename Container, typename WriteElement>
void write_sequence(PayloadWriter& writer, const Container& items, WriteElement&& write_element) {
  writer.count(items.size());
  for (const auto& item : items) write_element(writer, item);
}

// The first invalid position of a UTF-8 byte string, or npos when valid.
std::size_t first_invalid_utf8(std::string_view data);

}  // namespace quarvel::platform
