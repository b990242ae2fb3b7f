// Test tokens: a JWT-shaped text with the given claims as payload. Only the payload is ever read,
// so the header is fixed and the signature is a placeholder.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace nalvo::testing {

enum class Base64Form {
    Url,             // base64url without padding, as tokens are written
    StandardPadded,  // "+", "/" and "=" padding
};

std::string base64_encode(std::string_view bytes, Base64Form form = Base64Form::Url);
std::string make_jwt(const nlohmann::json& claims, Base64Form form = Base64Form::Url);
// A payload given as raw text (for payloads that are not JSON objects).
std::string make_jwt_raw(std::string_view payload, Base64Form form = Base64Form::Url);

}  // namespace nalvo::testing
