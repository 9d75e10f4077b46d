// Types read off a declaration: the result and parameter types of a function
// or member pointer, and a pointer handed over as the pointer type a
// declaration asks for. Used by the plug-in's host calls and by the stand-in,
// which both take the types a host header chooses from its declarations.
#ifndef KVO3_DECLARED_TYPES_H
#define KVO3_DECLARED_TYPES_H

#include <cstddef>
#include <tuple>
#include <type_traits>

namespace kvo3::host {

template <typename F>
struct signature;
template <typename R, typename... A>
struct signature<R (*)(A...)> {
  using result = R;
  using params = std::tuple<A...>;
};
template <typename R, typename... A>
struct signature<R (*)(A...) noexcept> : signature<R (*)(A...)> {};
template <typename R, typename C, typename... A>
struct signature<R (C::*)(A...)> : signature<R (*)(A...)> {};
template <typename R, typename C, typename... A>
struct signature<R (C::*)(A...) noexcept> : signature<R (*)(A...)> {};
template <typename R, typename C, typename... A>
struct signature<R (C::*)(A...) const> : signature<R (*)(A...)> {};
template <typename R, typename C, typename... A>
struct signature<R (C::*)(A...) const noexcept> : signature<R (*)(A...)> {};

// Type of parameter I and the result of the function or member pointer F.
template <typename F, std::size_t I>
using param_t = std::tuple_element_t<I, typename signature<F>::params>;
template <typename F>
using result_t = typename signature<F>::result;

// `p` as the pointer type To: implicitly where it converts, else as the same
// address (a raw header declared void* or under another name is the same
// object).
template <typename To, typename From>
To pointer_as(From* p) {
  static_assert(std::is_pointer_v<To>, "the host declares a pointer here");
  if constexpr (std::is_convertible_v<From*, To>) {
    return p;
  } else {
    using bare = const volatile void*;
    return static_cast<To>(const_cast<void*>(static_cast<bare>(p)));
  }
}
template <typename To>
To pointer_as(std::nullptr_t) {
  return nullptr;
}

}  // namespace kvo3::host

#endif
