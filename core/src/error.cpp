// The kinds of failure an HTTP status stands for.
#include "core/error.hpp"

namespace nalvo::core {

Code code_for_status(int status) noexcept {
    switch (status) {
        case 400:
        case 422:
            return Code::InvalidInput;
        case 401:
            return Code::Unauthorized;
        case 403:
            return Code::Forbidden;
        case 404:
            return Code::NotFound;
        case 409:
            return Code::Conflict;
        case 503:
            return Code::Unavailable;
        default:
            return Code::Upstream;
    }
}

}  // namespace nalvo::core
