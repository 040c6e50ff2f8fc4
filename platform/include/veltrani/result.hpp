// A small value-or-error type: every layer of the system returns its failures
// as values of its own error type through this template.
#pragma once

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace veltrani {

// Wraps an error so that a Result can be built from it unambiguously.
template <class E>
struct Err {
    E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    Result(const T& value) : v_(std::in_place_index<0>, value) {}
    Result(T&& value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class U>
        requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
                 !std::is_same_v<std::decay_t<U>, T> && !std::is_same_v<std::decay_t<U>, Err<E>>)
    Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}
    template <class F>
        requires std::is_constructible_v<E, F&&>
    Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { check(true); return std::get<0>(v_); }
    const T& value() const& { check(true); return std::get<0>(v_); }
    T&& value() && { check(true); return std::get<0>(std::move(v_)); }

    E& error() & { check(false); return std::get<1>(v_); }
    const E& error() const& { check(false); return std::get<1>(v_); }
    E&& error() && { check(false); return std::get<1>(std::move(v_)); }

    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template <class U>
    T value_or(U&& fallback) const& {
        return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    void check(bool want_value) const {
        // Reading the wrong side is a broken invariant, not an ordinary failure.
        if (ok() != want_value) std::abort();
    }
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class F>
        requires std::is_constructible_v<E, F&&>
    Result(Err<F> e) : error_(std::in_place, std::move(e.error)) {}

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    void value() const { if (error_) std::abort(); }

    E& error() & { if (!error_) std::abort(); return *error_; }
    const E& error() const& { if (!error_) std::abort(); return *error_; }
    E&& error() && { if (!error_) std::abort(); return std::move(*error_); }

private:
    std::optional<E> error_;
};

// Success of a Result<void, E>.
template <class E>
Result<void, E> ok_void() { return {}; }

}  // namespace veltrani
