#pragma once
// std::expected for the fuzzing build only. clang 14 cannot compile the C++23 library's <expected> (it
// lacks conditionally trivial special members, so the library leaves the header empty), while the gcc
// builds use the library's own. Force-included by fuzz/CMakeLists.txt when the fuzzing compiler needs it;
// it covers what this tree uses of the interface: construction from a value or std::unexpected, the
// checks, the accessors, value_or and the comparisons with a value or a std::unexpected.
#include <version>

#if !defined(__cpp_lib_expected)
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {  // NOLINT(cert-dcl58-cpp): stands in for the library's missing header in one build only

template <class E>
class unexpected {
 public:
  // The constraint keeps this from standing in for the copy and move constructors.
  // NOLINTBEGIN(bugprone-forwarding-reference-overload)
  template <class Err = E>
  requires(!is_same_v<remove_cvref_t<Err>, unexpected> &&
           is_constructible_v<E, Err>) constexpr explicit unexpected(Err&& error)
      : error_(std::forward<Err>(error)) {}
  // NOLINTEND(bugprone-forwarding-reference-overload)
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};
template <class E>
unexpected(E) -> unexpected<E>;

struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E error) : error_(std::move(error)) {}
  [[nodiscard]] const char* what() const noexcept override {
    return "bad access to std::expected without expected value";
  }
  [[nodiscard]] const E& error() const& noexcept { return error_; }

 private:
  E error_;
};

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected() requires is_default_constructible_v<T> : state_(in_place_index<0>) {}
  constexpr expected(const expected&) = default;
  // Defaulted: as noexcept as the variant's own moves, which follow T's and E's.
  constexpr expected(expected&&) = default;  // NOLINT(performance-noexcept-move-constructor)
  constexpr expected& operator=(const expected&) = default;
  constexpr expected& operator=(expected&&) = default;  // NOLINT(performance-noexcept-move-constructor)

  // The constraint keeps this from standing in for the copy and move constructors.
  template <class U = T>
  requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
           !is_same_v<remove_cvref_t<U>, unexpect_t> &&
           is_constructible_v<T, U>) constexpr explicit(!is_convertible_v<U, T>)
      expected(U&& value)  // NOLINT(bugprone-forwarding-reference-overload)
      : state_(in_place_index<0>, std::forward<U>(value)) {}
  template <class G>
  requires is_constructible_v<E, const G&>
  constexpr expected(const unexpected<G>& error) : state_(in_place_index<1>, error.error()) {}
  template <class G>
  requires is_constructible_v<E, G>
  constexpr expected(unexpected<G>&& error) : state_(in_place_index<1>, std::move(error).error()) {}
  template <class... Args>
  constexpr explicit expected(in_place_t, Args&&... args) : state_(in_place_index<0>, std::forward<Args>(args)...) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : state_(in_place_index<1>, std::forward<Args>(args)...) {}

  template <class U = T>
  requires(!is_same_v<remove_cvref_t<U>, expected> && is_constructible_v<T, U> &&
           is_assignable_v<T&, U>) constexpr expected&
  operator=(U&& value) {
    state_.template emplace<0>(std::forward<U>(value));
    return *this;
  }
  template <class G>
  constexpr expected& operator=(const unexpected<G>& error) {
    state_.template emplace<1>(error.error());
    return *this;
  }
  template <class G>
  constexpr expected& operator=(unexpected<G>&& error) {
    state_.template emplace<1>(std::move(error).error());
    return *this;
  }
  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    return state_.template emplace<0>(std::forward<Args>(args)...);
  }

  [[nodiscard]] constexpr bool has_value() const noexcept { return state_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // As in the library, the unchecked accessors are noexcept: used on the wrong alternative, std::get's
  // exception ends the program (where the library's behaviour would be undefined).
  // NOLINTBEGIN(bugprone-exception-escape)
  constexpr const T* operator->() const noexcept { return &std::get<0>(state_); }
  constexpr T* operator->() noexcept { return &std::get<0>(state_); }
  constexpr const T& operator*() const& noexcept { return std::get<0>(state_); }
  constexpr T& operator*() & noexcept { return std::get<0>(state_); }
  constexpr T&& operator*() && noexcept { return std::get<0>(std::move(state_)); }
  // NOLINTEND(bugprone-exception-escape)
  constexpr const T& value() const& {
    check();
    return std::get<0>(state_);
  }
  constexpr T& value() & {
    check();
    return std::get<0>(state_);
  }
  constexpr T&& value() && {
    check();
    return std::get<0>(std::move(state_));
  }
  // NOLINTBEGIN(bugprone-exception-escape): unchecked, as the accessors of the value above
  constexpr const E& error() const& noexcept { return std::get<1>(state_); }
  constexpr E& error() & noexcept { return std::get<1>(state_); }
  constexpr E&& error() && noexcept { return std::get<1>(std::move(state_)); }
  // NOLINTEND(bugprone-exception-escape)
  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }
  template <class U>
  constexpr T value_or(U&& fallback) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
  }

  template <class T2>
  friend constexpr bool operator==(const expected& x, const T2& value) {
    return x.has_value() && static_cast<bool>(*x == value);
  }
  template <class E2>
  friend constexpr bool operator==(const expected& x, const unexpected<E2>& error) {
    return !x.has_value() && static_cast<bool>(x.error() == error.error());
  }

 private:
  constexpr void check() const {
    if (!has_value()) throw bad_expected_access<E>(error());
  }
  variant<T, E> state_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() noexcept = default;
  template <class G>
  requires is_constructible_v<E, const G&>
  constexpr expected(const unexpected<G>& error) : error_(in_place, error.error()) {}
  template <class G>
  requires is_constructible_v<E, G>
  constexpr expected(unexpected<G>&& error) : error_(in_place, std::move(error).error()) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args) : error_(in_place, std::forward<Args>(args)...) {}

  [[nodiscard]] constexpr bool has_value() const noexcept { return !error_.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (error_) throw bad_expected_access<E>(*error_);
  }
  constexpr const E& error() const& noexcept { return *error_; }
  constexpr E& error() & noexcept { return *error_; }
  constexpr E&& error() && noexcept { return std::move(*error_); }

 private:
  optional<E> error_;
};

}  // namespace std
#endif
