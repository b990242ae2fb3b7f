// The one error type of operations that can fail: a message text meant for the caller.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace nalvo::core {

struct Error {
    std::string message;

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

// `return fail("no session");` reads better than spelling out std::unexpected each time.
inline std::unexpected<Error> fail(std::string message) {
    return std::unexpected(Error{std::move(message)});
}

}  // namespace nalvo::core
