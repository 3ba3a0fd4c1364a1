// The two ways an operation of the library can fail.
//
// `ConstraintError` is the one error value of every compile and load path:
// four kinds, each with an owned message; its display text (kind prefix
// followed directly by the message) is the only text that reaches Python,
// as a ValueError. It is thrown as a C++ exception inside the library and
// caught at the module boundary; code that must inspect a failure catches it.
//
// `OperationError` carries a message that reaches Python unchanged as a
// ValueError (a refused commit, a rollback beyond the history, a timeout).
//
// `InternalStop` is a broken invariant: the current operation stops with a
// plain-English message, which Python sees as the module's internal-error
// exception. Nothing here ever ends the process.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace quarvel {

enum class ConstraintErrorKind : std::uint8_t {
  GrammarParse = 0,
  Compilation = 1,
  InternalInvariant = 2,
  Serialization = 3,
};

class ConstraintError : public std::exception {
 public:
  ConstraintError(ConstraintErrorKind kind, std::string message);

  static ConstraintError grammar_parse(std::string message);
  static ConstraintError compilation(std::string message);
  static ConstraintError internal_invariant(std::string message);
  static ConstraintError serialization(std::string message);

  ConstraintErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  // Prefix of the kind followed directly by the message.
  std::string display() const;
  // The kind name and the quoted message, e.g. Compilation("x").
  std::string debug() const;
  const char* what() const noexcept override { return message_.c_str(); }

  bool operator==(const ConstraintError& other) const {
    return kind_ == other.kind_ && message_ == other.message_;
  }

 private:
  ConstraintErrorKind kind_;
  std::string message_;
};

std::string_view constraint_error_kind_name(ConstraintErrorKind kind);
std::string_view constraint_error_prefix(ConstraintErrorKind kind);

class OperationError : public std::exception {
 public:
  explicit OperationError(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class InternalStop : public std::exception {
 public:
  explicit InternalStop(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Stops the current operation because an invariant does not hold.
[[noreturn]] void internal_stop(std::string message);

// Stops an operation whose subsystem is not part of this build yet.
[[noreturn]] void not_built_yet(std::string_view operation);

}  // namespace quarvel
