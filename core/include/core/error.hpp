// The one error type of operations that can fail: a message text meant for the caller, and the
// lower-level failures it wraps, outermost first.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace nalvo::core {

struct Error {
    std::string message;
    // What this failure wraps, each the message of the one below it (nearest cause first).
    std::vector<std::string> causes;

    // The message followed by ": " and each cause in turn, as errors are shown in full.
    std::string full() const {
        std::string out = message;
        for (const auto& c : causes) {
            out += ": ";
            out += c;
        }
        return out;
    }

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// `return fail("no session");` reads better than spelling out std::unexpected each time.
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{std::move(message)});
}

// A failure that wraps `cause`: the cause's own message and causes follow the new message.
inline Error wrap_error(std::string message, const Error& cause) {
    Error e{std::move(message), {cause.message}};
    e.causes.insert(e.causes.end(), cause.causes.begin(), cause.causes.end());
    return e;
}

inline std::unexpected<Error> fail(std::string message, const Error& cause) {
    return std::unexpected(wrap_error(std::move(message), cause));
}

}  // namespace nalvo::core
