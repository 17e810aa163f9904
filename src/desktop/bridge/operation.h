#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace orbika::desktop::bridge {

// A page operation: takes the positional arguments (always a JSON array) and answers its JSON value
// (null for operations without one), or an error when the arguments are wrong, which the page gets as
// a refused call.
using Operation = std::function<Result<json::Json>(const json::Json& args)>;
using Catalogue = std::map<std::string, Operation, std::less<>>;

namespace detail {

template <class T>
struct Signature : Signature<decltype(&T::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Return = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class R, class... A>
struct Signature<R(A...)> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};

template <class T>
inline constexpr bool kArgumentType =
    std::is_same_v<T, std::string> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, bool>;

inline Error ArgumentError(std::size_t index, const char* expected) {
  return Error::New("argument " + std::to_string(index + 1) + " must be " + expected);
}

// Reads argument `index` into `out`. JSON is loose where the page must not be: 1.0 is no integer,
// 0 no boolean, and a number no string.
inline Status ReadArgument(const json::Json& value, std::size_t index, std::string& out) {
  if (!value.is_string()) return ArgumentError(index, "a string");
  out = value.get<std::string>();
  return Ok();
}
inline Status ReadArgument(const json::Json& value, std::size_t index, bool& out) {
  if (!value.is_boolean()) return ArgumentError(index, "a boolean");
  out = value.get<bool>();
  return Ok();
}
inline Status ReadArgument(const json::Json& value, std::size_t index, std::int64_t& out) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return ArgumentError(index, "a 64-bit integer");
    }
    out = static_cast<std::int64_t>(n);
    return Ok();
  }
  if (!value.is_number_integer()) return ArgumentError(index, "an integer");
  out = value.get<std::int64_t>();
  return Ok();
}

template <class Tuple, std::size_t... I>
Status ReadArguments(const json::Json& args, Tuple& out, std::index_sequence<I...>) {
  Status status;
  // Stops at the first wrong argument, so the error names it.
  (void)((status = ReadArgument(args[I], I, std::get<I>(out)), status.ok()) && ...);
  return status;
}

}  // namespace detail

// Binds a callable whose parameters are each std::string, std::int64_t or bool and which returns void
// or json::Json. The operation checks the number of arguments and each one's JSON type and answers
// an error naming the first wrong one.
template <class F>
Operation Bind(F f) {
  using Sig = detail::Signature<std::remove_pointer_t<F>>;
  using Args = typename Sig::Args;
  using Return = typename Sig::Return;
  static_assert(std::is_void_v<Return> || std::is_same_v<Return, json::Json>,
                "an operation returns void or json::Json");
  static_assert(
      []<std::size_t... I>(std::index_sequence<I...>) {
        return (detail::kArgumentType<std::tuple_element_t<I, Args>> && ...);
      }(std::make_index_sequence<std::tuple_size_v<Args>>{}),
      "an operation's parameters are std::string, std::int64_t or bool");

  return [f = std::move(f)](const json::Json& args) -> Result<json::Json> {
    constexpr std::size_t kArity = std::tuple_size_v<Args>;
    if (!args.is_array() || args.size() != kArity) {
      return Error::New("expected " + std::to_string(kArity) + " argument" + (kArity == 1 ? "" : "s"));
    }
    Args values;
    if (auto s = detail::ReadArguments(args, values, std::make_index_sequence<kArity>{}); !s) return s.error();
    if constexpr (std::is_void_v<Return>) {
      std::apply(f, std::move(values));
      return json::Json(nullptr);
    } else {
      return std::apply(f, std::move(values));
    }
  };
}

}  // namespace orbika::desktop::bridge
