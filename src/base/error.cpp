/*
 * Builds errors as nodes linked from a wrap to its cause, so wrapping adds text in front and keeps
 * everything beneath reachable. Is walks that chain comparing node addresses, and IsNotFound uses
 * As to find a system code anywhere along it.
 */
#include "base/error.h"

#include <cctype>

namespace orbika {

Error Error::New(std::string text) {
  auto node = std::make_shared<Node>();
  node->text = std::move(text);
  return Error(std::move(node));
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  auto node = std::make_shared<Node>();
  node->text = std::string(prefix) + ": " + cause.Text();
  node->cause = cause.node_;
  return Error(std::move(node));
}

Error Error::FromErrorCode(std::string_view operation, std::error_code code) {
  std::string message = code.message();
  if (!message.empty()) {
    // The inner cast matters where char is signed: tolower is undefined for negative values other
    // than EOF.
    message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  }
  return WithDetail(std::string(operation) + ": " + message, SystemErrorDetail{code});
}

Error Error::FromErrno(std::string_view operation, int errnum) {
  return FromErrorCode(operation, std::error_code(errnum, std::generic_category()));
}

bool Error::Is(const Error& target) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    // Equal text is not enough: two New calls with the same string never match.
    if (n == target.node_.get()) return true;
  }
  return false;
}

bool IsNotFound(const Error& err) {
  const auto* sys = err.As<SystemErrorDetail>();
  // Comparing with std::errc goes through the category's mapping, so a native system code with
  // this meaning matches as well as ENOENT.
  return sys != nullptr && sys->code == std::errc::no_such_file_or_directory;
}

}  // namespace orbika
