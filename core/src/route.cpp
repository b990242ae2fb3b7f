// Route answers and the request readers: the error and JSON answers, form decoding of query strings
// and the rejections of the body and query readers.
#include "core/route.hpp"

#include "core/codec.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace nalvo::core::route {
namespace {

// Bodies of the plain-text rejections. Those ending in a colon and space get the reason's full
// text joined straight on; kNoJsonType is sent as it stands.
constexpr std::string_view kQueryRefused = "Failed to deserialize query string: ";
constexpr std::string_view kNoJsonType = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kBodySyntax = "Failed to parse the request body as JSON: ";
constexpr std::string_view kBodyData = "Failed to deserialize the JSON body into the target type: ";

// "+" is a space in a form; the rest is percent-decoded once and made valid UTF-8.
std::string form_decode(std::string_view text) {
    // The plus signs must go before percent-decoding, so that an encoded plus survives: "a+b%2Bc"
    // becomes "a b+c". UTF-8 repair comes last because decoding can produce arbitrary bytes.
    std::string spaced(text);
    for (char& c : spaced)
        if (c == '+') c = ' ';
    return unicode::to_valid_utf8(codec::percent_decode(spaced));
}

// application/json, or any application/...+json, with or without parameters.
bool is_json_type(std::string_view value) {
    // With no semicolon, find gives npos and substr keeps the whole value.
    std::string_view mime = text::trim_ascii(value.substr(0, value.find(';')));
    if (!text::ascii_istarts_with(mime, "application/")) return false;
    const std::string subtype = text::ascii_lower(mime.substr(std::string_view("application/").size()));
    // The length test demands something before the suffix: "problem+json" passes, a bare "+json"
    // does not.
    return subtype == "json" || (subtype.size() > 5 && subtype.ends_with("+json"));
}

}  // namespace

Answer text_response(std::uint16_t status, std::string body) {
    return Answer{.status = status, .content_type = std::string(kPlainTextType), .body = std::move(body)};
}

Answer api_error_response(const ApiError& error) {
    return Answer{.status = error.status,
                  .content_type = std::string(kJsonType),
                  .body = dump(nlohmann::json{{"error", error.message}})};
}

Answer json_response(const nlohmann::json& value) {
    // dump writes every value (ill-formed text becomes U+FFFD), so there is no failed write to answer.
    return Answer{.status = 200, .content_type = std::string(kJsonType), .body = dump(value)};
}

// Success is answered with 200; an error brings its own status.
Answer api_result_response(const ApiResult<nlohmann::json>& result) {
    return result ? json_response(*result) : api_error_response(result.error());
}

// Gives the next pair and moves `pos` past it; start at 0 and call until nullopt. In "a=1&&b" the
// calls give ("a", "1"), then skip the empty piece and give ("b", "").
std::optional<std::pair<std::string, std::string>> form_parse_next(std::string_view query, std::size_t& pos) {
    while (pos < query.size()) {
        const std::size_t amp = query.find('&', pos);
        const std::size_t end = amp == std::string_view::npos ? query.size() : amp;
        const std::string_view piece = query.substr(pos, end - pos);
        // Moved on before the empty-piece check, or the `continue` would loop on the same spot.
        pos = amp == std::string_view::npos ? query.size() : amp + 1;
        if (piece.empty()) continue;
        // Only the first equals sign splits: "k=a=b" gives "a=b" as the value. Splitting happens
        // before decoding, so an encoded "&" or "=" stays part of its name or value.
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) return std::pair{form_decode(piece), std::string()};
        return std::pair{form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1))};
    }
    return std::nullopt;
}

// For a repeated name the last value wins: "a=1&a=2" leaves 2.
std::map<std::string, std::string> uri_query(std::string_view query) {
    std::map<std::string, std::string> out;
    std::size_t pos = 0;
    while (auto pair = form_parse_next(query, pos))
        out.insert_or_assign(std::move(pair->first), std::move(pair->second));
    return out;
}

// Unlike uri_query, this keeps repeated names, in query order, for whoever reads the object. Every
// value is a string, hence read_query_unsigned for numbers.
strict_json::Value query_value(std::string_view query) {
    strict_json::Object members;
    std::size_t pos = 0;
    while (auto pair = form_parse_next(query, pos))
        members.emplace_back(std::move(pair->first), strict_json::Value{std::move(pair->second)});
    return strict_json::Value{std::move(members)};
}

// Accepts one leading plus and leading zeros, but no spaces or minus sign; `hi` itself is allowed.
// In a raw query the plus has to be written %2B, as form_decode turns a bare one into a space.
Result<std::uint64_t> read_query_unsigned(const strict_json::Value& v, std::uint64_t hi) {
    const std::string* s = v.as_string();
    if (!s) return fail(Code::InvalidInput, "expected a decimal number");
    std::string_view digits = *s;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return fail(Code::InvalidInput, "cannot read a number from empty text");
    // Checked against `hi` after each digit, the value is at most 64 bits wide before the next
    // step, so times ten plus a digit cannot overflow 128 bits. With `hi` 255, "256" goes 2, 25,
    // 256 and is refused.
    unsigned __int128 value = 0;
    for (char c : digits) {
        if (!text::is_ascii_digit(c)) return fail(Code::InvalidInput, "invalid digit in \"" + *s + "\"");
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > hi) return fail(Code::InvalidInput, "number \"" + *s + "\" above " + std::to_string(hi));
    }
    return static_cast<std::uint64_t>(value);
}

namespace detail {

Answer query_rejection(const Error& reason) {
    return text_response(400, std::string(kQueryRefused) + reason.full());
}

}  // namespace detail

// The content type is judged first, so a body with a missing or different type gets 415 without
// being parsed; text that is not valid JSON gets 400.
std::expected<strict_json::Value, Answer> json_body_document(const Request& request) {
    if (!request.content_type || !is_json_type(*request.content_type))
        return std::unexpected(text_response(415, std::string(kNoJsonType)));
    auto doc = strict_json::parse(request.body);
    if (!doc) return std::unexpected(text_response(400, std::string(kBodySyntax) + doc.error().full()));
    return std::move(*doc);
}

// For a body that did parse but does not fit the expected type, hence 422 rather than the 400 of a
// syntax error.
Answer json_shape_rejection(const Error& reason) {
    return text_response(422, std::string(kBodyData) + reason.full());
}

}  // namespace nalvo::core::route
