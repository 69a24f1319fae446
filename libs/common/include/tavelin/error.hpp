// Errors as values: a chain of context messages, outermost first.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavelin {

class Error {
public:
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // Wraps this error in an outer message: "outer: inner...".
    Error context(std::string outer) && {
        chain_.insert(chain_.begin(), std::move(outer));
        return std::move(*this);
    }
    Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

    const std::string& outermost() const { return chain_.front(); }
    const std::vector<std::string>& chain() const { return chain_; }

    // The whole chain on one line, outermost first, joined by ": ".
    std::string to_string() const {
        std::string s;
        for (const auto& m : chain_) {
            if (!s.empty()) s += ": ";
            s += m;
        }
        return s;
    }

private:
    std::vector<std::string> chain_;
};

// Either a value or an Error. Result<void> carries only success or an Error.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v_);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v_);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v_));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& {
        assert(!ok());
        return std::get<1>(v_);
    }
    Error&& error() && {
        assert(!ok());
        return std::get<1>(std::move(v_));
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : err_(std::move(error)) {}

    bool ok() const { return !err_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const& {
        assert(err_);
        return *err_;
    }
    Error&& error() && {
        assert(err_);
        return std::move(*err_);
    }

private:
    std::optional<Error> err_;  // success costs no allocation
};

inline Result<void> ok() { return {}; }

}  // namespace tavelin

// Propagates an error from an expression yielding Result<...>, optionally adding context.
#define TAVELIN_TRY(expr)                                           \
    do {                                                            \
        auto _tavelin_r = (expr);                                   \
        if (!_tavelin_r.ok()) return std::move(_tavelin_r).error(); \
    } while (0)
