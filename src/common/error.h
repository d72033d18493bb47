// Error values: cheap to copy, empty on success, compared by identity.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// An Error is either empty (success) or points at an immutable node holding a
// text and, optionally, the error it wraps. Fixed error values are declared
// once (`inline const Error errX = Error::New("...")`) and compared by identity
// with `==` or, through wrapping layers, with `Is`.
class Error {
 public:
  Error() = default;

  static Error New(std::string text);

  // A timeout error, as reported by deadlines (its `Timeout()` is true).
  static Error NewTimeout(std::string text);

  // Wraps `inner` under a new text; `Is(inner)` holds for the result. The text
  // is usually built from a context and the inner text, e.g.
  // Error::Wrap(fmt::format("failed to handle {}: {}", what, inner), inner).
  static Error Wrap(std::string text, Error inner);

  // fmt-style helper: formats the text, then wraps `inner`.
  template <typename... Args>
  static Error Wrapf(Error inner, fmt::format_string<Args...> format, Args&&... args) {
    return Wrap(fmt::format(format, std::forward<Args>(args)...), std::move(inner));
  }

  template <typename... Args>
  static Error Newf(fmt::format_string<Args...> format, Args&&... args) {
    return New(fmt::format(format, std::forward<Args>(args)...));
  }

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The message; empty for success.
  const std::string& Text() const;
  const Error& Unwrap() const;
  bool Timeout() const;

  // True when this error or any error it wraps is `target` (by identity).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string text;
  Error wrapped;
  bool timeout;
};

inline Error Error::New(std::string text) { return Error(std::make_shared<Node>(Node{std::move(text), {}, false})); }

inline Error Error::NewTimeout(std::string text) {
  return Error(std::make_shared<Node>(Node{std::move(text), {}, true}));
}

inline Error Error::Wrap(std::string text, Error inner) {
  bool timeout = inner.Timeout();
  return Error(std::make_shared<Node>(Node{std::move(text), std::move(inner), timeout}));
}

inline const std::string& Error::Text() const {
  static const std::string* empty = new std::string();
  return node_ ? node_->text : *empty;
}

inline const Error& Error::Unwrap() const {
  static const Error* none = new Error();
  return node_ ? node_->wrapped : *none;
}

inline bool Error::Timeout() const { return node_ && node_->timeout; }

inline bool Error::Is(const Error& target) const {
  for (const Error* e = this; e->node_; e = &e->node_->wrapped) {
    if (e->node_ == target.node_) return true;
  }
  return !node_ && !target.node_;
}

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace common

template <>
struct fmt::formatter<common::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const common::Error& e, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Text(), ctx);
  }
};
