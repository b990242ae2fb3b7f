// Base64 in both forms and the token builder.
#include "core/testing/jwt.hpp"

namespace nalvo::testing {

std::string base64_encode(std::string_view bytes, Base64Form form) {
    static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    const char* alphabet = form == Base64Form::Url ? kUrl : kStd;
    std::string out;
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
    }
    std::size_t left = bytes.size() - i;
    if (left == 1) {
        unsigned v = at(i) << 16;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        if (form == Base64Form::StandardPadded) out += "==";
    } else if (left == 2) {
        unsigned v = (at(i) << 16) | (at(i + 1) << 8);
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(alphabet[(v >> 6) & 63]);
        if (form == Base64Form::StandardPadded) out += "=";
    }
    return out;
}

std::string make_jwt_raw(std::string_view payload, Base64Form form) {
    return base64_encode(R"({"alg":"none","typ":"JWT"})", Base64Form::Url) + "." +
           base64_encode(payload, form) + ".c2ln";
}

std::string make_jwt(const nlohmann::json& claims, Base64Form form) {
    return make_jwt_raw(claims.dump(), form);
}

}  // namespace nalvo::testing
