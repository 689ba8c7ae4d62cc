// Error values: a cheap shared handle to an immutable node that has a message and zero or more
// causes. Typed errors derive from ErrorNode; callers find them with As<T> anywhere in the tree.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace errors {

class Error;

// One error in a tree of errors. Subclasses carry typed fields and build their text from them.
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  // The error's full text, including the text of the causes it wraps.
  virtual std::string Message() const = 0;
  // The wrapped causes; empty for a leaf.
  virtual std::vector<Error> Causes() const;
};

// A value that is either empty (no error) or an error node. Copying shares the node.
class Error {
 public:
  Error() = default;
  Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  // The text of the error; "<nil>" for no error.
  std::string Message() const { return node_ ? node_->Message() : "<nil>"; }
  const ErrorNode* Node() const { return node_.get(); }
  // Identity: two errors are equal when they are the same node (sentinel comparison).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// Out of the class above, where Error is complete: clang instantiates the vector's members there.
inline std::vector<Error> ErrorNode::Causes() const { return {}; }

template <typename T>
using Result = std::expected<T, Error>;

// A plain error with a fixed text and optional causes.
class TextError : public ErrorNode {
 public:
  explicit TextError(std::string msg, std::vector<Error> causes = {})
      : msg_(std::move(msg)), causes_(std::move(causes)) {}
  std::string Message() const override { return msg_; }
  std::vector<Error> Causes() const override { return causes_; }

 private:
  std::string msg_;
  std::vector<Error> causes_;
};

// New returns a leaf error with the given text.
Error New(std::string msg);

// Make builds a typed error node: Make<NotFoundError>("no such vm").
template <typename T, typename... Args>
Error Make(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// Join returns an error wrapping every non-empty error, its text being their texts one per line;
// empty when all are empty.
Error Join(const std::vector<Error>& errs);

// Unwrap returns the first cause of err, or an empty error.
Error Unwrap(const Error& err);

// Is reports whether target is err or any error in err's tree (by identity).
bool Is(const Error& err, const Error& target);

// As returns the first node of type T in err's tree (depth first), or null.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* typed = dynamic_cast<const T*>(err.Node())) return typed;
  for (const Error& cause : err.Node()->Causes()) {
    if (auto* typed = As<T>(cause)) return typed;
  }
  return nullptr;
}

}  // namespace errors
