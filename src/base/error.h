#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <typeinfo>
#include <utility>

namespace orbika {

// An error with its text, an optional wrapped cause and an identity. Copies share one node, so a
// sentinel (a single Error object) is recognised by identity through every wrap; a typed detail
// (such as an HTTP status) is found with As<T>() through every wrap as well.
class Error {
 public:
  // A new error with its own identity.
  static Error New(std::string text);

  // "prefix: <cause text>"; Is and As see through to the cause.
  static Error Wrap(std::string_view prefix, const Error& cause);

  // An error carrying a typed detail that callers find with As<T>().
  template <class T>
  static Error WithDetail(std::string text, T detail) {
    auto node = std::make_shared<Node>();
    node->text = std::move(text);
    node->detail = std::make_shared<const T>(std::move(detail));
    node->detailType = &typeid(T);
    return Error(std::move(node));
  }

  // "<operation>: <system message>", the message lower-cased at its first letter as our texts are.
  static Error FromErrorCode(std::string_view operation, std::error_code code);
  static Error FromErrno(std::string_view operation, int errnum);

  const std::string& Text() const { return node_->text; }

  // True when this error or any error it wraps is `target` itself.
  bool Is(const Error& target) const;

  // The first detail of type T along the chain of wraps, or nullptr.
  template <class T>
  const T* As() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (n->detailType != nullptr && *n->detailType == typeid(T)) {
        return static_cast<const T*>(n->detail.get());
      }
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    std::shared_ptr<const void> detail;
    const std::type_info* detailType = nullptr;
  };

  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}

  std::shared_ptr<const Node> node_;
};

// The system error code carried by FromErrorCode/FromErrno errors.
struct SystemErrorDetail {
  std::error_code code;
};

// True when `err` came from the system and means "no such file or directory".
bool IsNotFound(const Error& err);

}  // namespace orbika
