/*
 * Holds the outcome of a call as either a value or an error. A failing function returns
 * `fail(error)`, whose `Unexpected` wrapper marks the error side, and the implicit constructors of
 * `Result` turn that or a plain value into the returned object. Callers test has_value() or the
 * bool conversion before reading either side.
 */
#pragma once
// A small result type shaped like C++23's std::expected, so that moving to the
// standard one later is an alias. Every fallible operation returns one; the
// value must be looked at ([[nodiscard]]).

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quilmora {

template <typename E>
class Unexpected {
 public:
  explicit Unexpected(E error) : m_error(std::move(error)) {}
  E& error() & { return m_error; }
  E&& error() && { return std::move(m_error); }
  const E& error() const& { return m_error; }

 private:
  E m_error;
};

template <typename E>
Unexpected(E) -> Unexpected<E>;

// Shorthand for the failure side: `return fail(LauncherError::io(...));`
template <typename E>
Unexpected<std::decay_t<E>> fail(E&& error) {
  return Unexpected<std::decay_t<E>>(std::forward<E>(error));
}

// The variant is addressed by index, 0 for the value and 1 for the error, so T and E may be the
// same type.
template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // The constraints keep this forwarding constructor from capturing another Result or an
  // Unexpected<E>, which would otherwise compete with the copy, move and failure constructors.
  template <typename U = T,
            typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                        !std::is_same_v<std::decay_t<U>, Result> &&
                                        !std::is_same_v<std::decay_t<U>, Unexpected<E>>>>
  Result(U&& value) : m_state(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT
  // G may differ from E: `fail("text")` carries a const char*, from which a std::string error is
  // built in place.
  template <typename G>
  Result(Unexpected<G> failure)  // NOLINT: implicit like std::expected
      : m_state(std::in_place_index<1>, std::move(failure).error()) {}

  bool has_value() const { return m_state.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return checked_value(); }
  const T& value() const& { return const_cast<Result*>(this)->checked_value(); }
  T&& value() && { return std::move(checked_value()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { return checked_error(); }
  const E& error() const& { return const_cast<Result*>(this)->checked_error(); }
  E&& error() && { return std::move(checked_error()); }

  template <typename U>
  T value_or(U&& fallback) const& {
    // The value is copied out, and the fallback argument is evaluated even on success.
    return has_value() ? std::get<0>(m_state) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  T& checked_value() {
    // With NDEBUG the assert disappears, and std::get throws std::bad_variant_access on the wrong
    // side.
    assert(has_value());
    return std::get<0>(m_state);
  }
  E& checked_error() {
    assert(!has_value());
    return std::get<1>(m_state);
  }

  std::variant<T, E> m_state;
};

// Only the error is stored, so an empty optional means success and `return {};` reports it.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <typename G>
  Result(Unexpected<G> failure)  // NOLINT: implicit like std::expected
      : m_error(std::in_place, std::move(failure).error()) {}

  bool has_value() const { return !m_error.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  // Call only after has_value() returned false: dereferencing an empty optional is undefined.
  E& error() & { return *m_error; }
  const E& error() const& { return *m_error; }
  E&& error() && { return std::move(*m_error); }

 private:
  std::optional<E> m_error;
};

}  // namespace quilmora
