// The one error type of operations that can fail: what kind of failure it is, the HTTP status when
// an answer caused it, a message text meant for the caller, and the lower-level failures it wraps.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nalvo::core {

// What kind of failure an error is. Callers decide by this (and by the status), never by the text.
enum class Code : std::uint8_t {
    Internal,      // a fault of our own, and any failure whose origin names no kind
    InvalidInput,  // what the caller or a page handed in is not acceptable
    NotFound,      // what was asked for does not exist
    Unauthorized,  // no valid sign-in, or a peer refused the credentials
    Forbidden,     // signed in, but not allowed
    Conflict,      // the request clashes with the current state
    Unavailable,   // a peer, the desktop or a service could not be reached or did not answer
    Upstream,      // a peer answered with a failure or with something that cannot be used
    Storage,       // file, folder or credential-store work failed
};

// The code a failed HTTP answer with this status stands for: 400 and 422 InvalidInput, 401
// Unauthorized, 403 Forbidden, 404 NotFound, 409 Conflict, 503 Unavailable, any other Upstream.
Code code_for_status(int status) noexcept;

struct Error {
    std::string message;
    // What this failure wraps, each the message of the one below it (nearest cause first).
    std::vector<std::string> causes;
    Code code = Code::Internal;
    // The status of the HTTP answer that caused this failure, when one did.
    std::optional<int> http_status;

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
[[nodiscard]] inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{std::move(message)});
}

[[nodiscard]] inline std::unexpected<Error> fail(Code code, std::string message) {
    return std::unexpected(Error{std::move(message), {}, code});
}

// A failure caused by an HTTP answer with `status`: its code follows from the status.
[[nodiscard]] inline std::unexpected<Error> fail_http(int status, std::string message) {
    return std::unexpected(Error{std::move(message), {}, code_for_status(status), status});
}

// A failure that wraps `cause`: the cause's own message and causes follow the new message, and the
// cause's code and status are kept.
[[nodiscard]] inline Error wrap_error(std::string message, const Error& cause) {
    Error e{std::move(message), {cause.message}, cause.code, cause.http_status};
    e.causes.insert(e.causes.end(), cause.causes.begin(), cause.causes.end());
    return e;
}

// The same, for a failure of another kind than its cause: a reader's refusal of what a peer answered
// is the peer's failure (Upstream), not invalid input of ours. The cause's status is kept.
[[nodiscard]] inline Error wrap_error(Code code, std::string message, const Error& cause) {
    Error e = wrap_error(std::move(message), cause);
    e.code = code;
    return e;
}

[[nodiscard]] inline std::unexpected<Error> fail(std::string message, const Error& cause) {
    return std::unexpected(wrap_error(std::move(message), cause));
}

[[nodiscard]] inline std::unexpected<Error> fail(Code code, std::string message, const Error& cause) {
    return std::unexpected(wrap_error(code, std::move(message), cause));
}

// The same failure told with another text (where it happened put in front, say): code, status and
// causes are kept.
[[nodiscard]] inline Error reworded(Error e, std::string message) {
    e.message = std::move(message);
    return e;
}

// Hands the error of a failed result on whole (code, status, message and causes) to a result of
// another value type: `if (!dir) return pass_error(dir);`.
template <class T>
[[nodiscard]] std::unexpected<Error> pass_error(const Result<T>& failed) {
    return std::unexpected(failed.error());
}

template <class T>
[[nodiscard]] std::unexpected<Error> pass_error(Result<T>&& failed) {
    return std::unexpected(std::move(failed).error());
}

}  // namespace nalvo::core
