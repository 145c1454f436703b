// Errors as values: every installation step returns a Status (success or a
// failure carrying a UTF-8 text shown to the user as it is) or an Expected<T>.
// A failure also has a kind, so that code decides on kinds, never on texts.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tolvane {

enum class ErrorKind {
  other,          // the platform's own text, or one a step made for the user
  unexpectedEof,  // data stopped short of what was announced
  notZip,         // not a ZIP archive, or one whose records do not hold together
  badEncoding,    // a content coding (gzip) that cannot be decoded
  illegalPath,    // an archive entry that may not be written where its name says
};

class [[nodiscard]] Status {
 public:
  Status() = default;  // success

  static Status failure(std::string text, ErrorKind kind = ErrorKind::other) {
    return Status(std::move(text), kind);
  }

  bool ok() const { return !failed_; }
  // The failure's text; empty on success.
  const std::string& error() const { return text_; }
  ErrorKind kind() const { return kind_; }

 private:
  Status(std::string text, ErrorKind kind) : failed_(true), text_(std::move(text)), kind_(kind) {}

  bool failed_ = false;
  std::string text_;
  ErrorKind kind_ = ErrorKind::other;
};

// The failures several units report, each with its one text.
inline Status unexpectedEof() {
  return Status::failure("unexpected EOF", ErrorKind::unexpectedEof);
}
inline Status notZip() { return Status::failure("zip: not a valid zip file", ErrorKind::notZip); }

// A value, or the failure that prevented it.
template <typename T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::move(value)) {}
  Expected(Status failure) : state_(std::move(failure)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }
  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  // The failure; only meaningful when !ok().
  Status status() const { return ok() ? Status() : std::get<Status>(state_); }

 private:
  std::variant<T, Status> state_;
};

}  // namespace tolvane
