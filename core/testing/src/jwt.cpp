// The token builder over core's base64.
#include "core/testing/jwt.hpp"

#include "core/codec.hpp"
#include "core/json.hpp"

namespace nalvo::testing {

// Builds unsigned test tokens of three dot-joined parts: the claims are dumped to JSON, encoded in
// the chosen form and set between a fixed header and a fixed third part.
std::string base64_encode(std::string_view bytes, Base64Form form) {
    using core::codec::Base64Alphabet;
    using core::codec::Base64Padding;
    return form == Base64Form::Url
               ? core::codec::base64_encode(bytes, Base64Alphabet::Url, Base64Padding::Unpadded)
               : core::codec::base64_encode(bytes, Base64Alphabet::Standard, Base64Padding::Padded);
}

// The header keeps the URL form whatever `form` says, so `form` changes only the payload's
// alphabet and padding. The payload need not be JSON.
std::string make_jwt_raw(std::string_view payload, Base64Form form) {
    return base64_encode(R"({"alg":"none","typ":"JWT"})", Base64Form::Url) + "." +
           base64_encode(payload, form) + ".c2ln";
}

std::string make_jwt(const nlohmann::json& claims, Base64Form form) {
    return make_jwt_raw(core::dump(claims), form);
}

}  // namespace nalvo::testing
