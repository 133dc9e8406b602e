#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>

namespace belvarro {

// An error value: a message and an optional cause. Its text is the outermost message; the cause
// travels along (for logs and tests) but is not part of what callers show.
class Error {
public:
    explicit Error(std::string message) : m_message(std::move(message)) {}
    Error(std::string message, Error cause)
        : m_message(std::move(message)), m_cause(std::make_shared<Error>(std::move(cause))) {}

    const std::string& message() const { return m_message; }
    const Error* cause() const { return m_cause.get(); }

    // The error with a prefix put before its text ("Failed to load config: " + message).
    Error with_prefix(const std::string& prefix) const {
        Error e(prefix + m_message);
        e.m_cause = m_cause;
        return e;
    }

private:
    std::string m_message;
    std::shared_ptr<Error> m_cause;
};

// A value or an error. Deliberately small: no exceptions cross module boundaries.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_v(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_v); }
    const T& value() const& { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { return std::get<1>(m_v); }

private:
    std::variant<T, Error> m_v;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::make_shared<Error>(std::move(error))) {}

    bool ok() const { return !m_error; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *m_error; }

private:
    std::shared_ptr<Error> m_error;
};

using Status = Result<void>;

}  // namespace belvarro
