/*
 * Builds the library's error values and turns them into text. The four factories fix only the
 * kind, so callers pass a bare message; display() and debug() add the prefix or kind name from the
 * two lookup functions when text is asked for. The last two functions throw InternalStop, which
 * shares only std::exception with ConstraintError, so a handler for ConstraintError does not catch
 * it.
 */
#include "platform/errors.hpp"

namespace quarvel {

ConstraintError::ConstraintError(ConstraintErrorKind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {}

ConstraintError ConstraintError::grammar_parse(std::string message) {
  return ConstraintError(ConstraintErrorKind::GrammarParse, std::move(message));
}
ConstraintError ConstraintError::compilation(std::string message) {
  return ConstraintError(ConstraintErrorKind::Compilation, std::move(message));
}
ConstraintError ConstraintError::internal_invariant(std::string message) {
  return ConstraintError(ConstraintErrorKind::InternalInvariant, std::move(message));
}
ConstraintError ConstraintError::serialization(std::string message) {
  return ConstraintError(ConstraintErrorKind::Serialization, std::move(message));
}

std::string_view constraint_error_kind_name(ConstraintErrorKind kind) {
  switch (kind) {
    case ConstraintErrorKind::GrammarParse: return "GrammarParse";
    case ConstraintErrorKind::Compilation: return "Compilation";
    case ConstraintErrorKind::InternalInvariant: return "InternalInvariant";
    case ConstraintErrorKind::Serialization: return "Serialization";
  }
  // Reached only by a value outside the four enumerators, such as one cast from 7; with no default
  // case, compilers can warn when a new kind lacks a name.
  return "Unknown";
}

std::string_view constraint_error_prefix(ConstraintErrorKind kind) {
  switch (kind) {
    case ConstraintErrorKind::GrammarParse: return "Grammar parse error: ";
    case ConstraintErrorKind::Compilation: return "Compilation error: ";
    case ConstraintErrorKind::InternalInvariant: return "Internal compiler invariant violated: ";
    case ConstraintErrorKind::Serialization: return "Serialization error: ";
  }
  return "Error: ";
}

std::string ConstraintError::display() const {
  std::string text(constraint_error_prefix(kind_));
  text += message_;
  return text;
}

std::string ConstraintError::debug() const {
  std::string text(constraint_error_kind_name(kind_));
  text += "(\"";
  for (char c : message_) {
    // Escapes just quotes and backslashes, so a"b becomes a\"b, while a newline passes through as
    // it is.
    if (c == '"' || c == '\\') text += '\\';
    text += c;
  }
  text += "\")";
  return text;
}

void internal_stop(std::string message) { throw InternalStop(std::move(message)); }

void not_built_yet(std::string_view operation) {
  std::string message(operation);
  message += " is not built yet";
  throw InternalStop(std::move(message));
}

}  // namespace quarvel
