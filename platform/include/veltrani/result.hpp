// A small value-or-error type: every layer of the system returns its failures
// as values of its own error type through this template.
#pragma once

#include <cstdlib>
#include <functional>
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

    // f(T) -> Result<U, E>; the error passes through untouched.
    template <class F>
    auto and_then(F&& f) && -> std::invoke_result_t<F, T&&> {
        if (!ok()) return Err<E>{std::get<1>(std::move(v_))};
        return std::invoke(std::forward<F>(f), std::get<0>(std::move(v_)));
    }
    // f(T) -> U; the error passes through untouched.
    template <class F>
    auto map(F&& f) && -> Result<std::invoke_result_t<F, T&&>, E> {
        if (!ok()) return Err<E>{std::get<1>(std::move(v_))};
        if constexpr (std::is_void_v<std::invoke_result_t<F, T&&>>) {
            std::invoke(std::forward<F>(f), std::get<0>(std::move(v_)));
            return {};
        } else {
            return std::invoke(std::forward<F>(f), std::get<0>(std::move(v_)));
        }
    }
    // f(E) -> G; the value passes through untouched.
    template <class F>
    auto map_error(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
        if (!ok()) return Err<std::invoke_result_t<F, E&&>>{std::invoke(std::forward<F>(f), std::get<1>(std::move(v_)))};
        return std::get<0>(std::move(v_));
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

    // f() -> Result<U, E>; the error passes through untouched.
    template <class F>
    auto and_then(F&& f) && -> std::invoke_result_t<F> {
        if (!ok()) return Err<E>{std::move(*error_)};
        return std::invoke(std::forward<F>(f));
    }
    // f(E) -> G.
    template <class F>
    auto map_error(F&& f) && -> Result<void, std::invoke_result_t<F, E&&>> {
        if (!ok()) return Err<std::invoke_result_t<F, E&&>>{std::invoke(std::forward<F>(f), std::move(*error_))};
        return {};
    }

private:
    std::optional<E> error_;
};

// Success of a Result<void, E>.
template <class E>
Result<void, E> ok_void() { return {}; }

}  // namespace veltrani

// Propagation in one line. Inside a function returning a Result (or a
// coroutine: use the CO_ forms), the error of `expr` returns at once,
// converted to the caller's error type where a conversion exists:
//   VELTRANI_TRY(expr);                 // Result<void, E> or a value to drop
//   VELTRANI_TRY_ASSIGN(auto x, expr);  // binds the value
#define VELTRANI_RESULT_CONCAT_(a, b) a##b
#define VELTRANI_RESULT_CONCAT(a, b) VELTRANI_RESULT_CONCAT_(a, b)
#define VELTRANI_RESULT_TMP VELTRANI_RESULT_CONCAT(veltrani_result_tmp_, __LINE__)

#define VELTRANI_TRY(expr)                                                        \
    do {                                                                          \
        auto&& veltrani_try_r_ = (expr);                                          \
        if (!veltrani_try_r_.ok()) return ::veltrani::err(std::move(veltrani_try_r_).error()); \
    } while (false)

#define VELTRANI_TRY_ASSIGN_IMPL_(tmp, decl, expr)                                \
    auto tmp = (expr);                                                            \
    if (!tmp.ok()) return ::veltrani::err(std::move(tmp).error());                \
    decl = std::move(tmp).value()
#define VELTRANI_TRY_ASSIGN(decl, expr) VELTRANI_TRY_ASSIGN_IMPL_(VELTRANI_RESULT_TMP, decl, expr)

#define VELTRANI_CO_TRY(expr)                                                     \
    do {                                                                          \
        auto&& veltrani_try_r_ = (expr);                                          \
        if (!veltrani_try_r_.ok()) co_return ::veltrani::err(std::move(veltrani_try_r_).error()); \
    } while (false)

#define VELTRANI_CO_TRY_ASSIGN_IMPL_(tmp, decl, expr)                             \
    auto tmp = (expr);                                                            \
    if (!tmp.ok()) co_return ::veltrani::err(std::move(tmp).error());             \
    decl = std::move(tmp).value()
#define VELTRANI_CO_TRY_ASSIGN(decl, expr) VELTRANI_CO_TRY_ASSIGN_IMPL_(VELTRANI_RESULT_TMP, decl, expr)
