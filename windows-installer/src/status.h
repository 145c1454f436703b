// Errors as values: every installation step returns a Status (success or a
// failure carrying a UTF-8 text shown to the user as it is) or an Expected<T>.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace tolvane {

class [[nodiscard]] Status {
 public:
  Status() = default;  // success

  static Status failure(std::string text) { return Status(std::move(text)); }

  bool ok() const { return !failed_; }
  // The failure's text; empty on success.
  const std::string& error() const { return text_; }

 private:
  explicit Status(std::string text) : failed_(true), text_(std::move(text)) {}

  bool failed_ = false;
  std::string text_;
};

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
