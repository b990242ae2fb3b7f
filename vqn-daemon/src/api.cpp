// The daemon's answers and the readers of request bodies and query strings.
#include "vqn-daemon/api.hpp"

#include "core/codec.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace vqn::daemon {

namespace {

constexpr std::string_view kWrongContentType = "Expected request with `Content-Type: application/json`";
constexpr std::string_view kBodyNotJson = "Failed to parse the request body as JSON: ";
constexpr std::string_view kBodyWrongShape = "Failed to deserialize the JSON body into the target type: ";
constexpr std::string_view kQueryRefused = "Failed to deserialize query string: ";

// A form-encoded query value: "+" is a space, then one round of percent escapes.
std::string form_decode(std::string_view text) {
    std::string spaced(text);
    for (auto& c : spaced) {
        if (c == '+') c = ' ';
    }
    return nalvo::core::codec::percent_decode(spaced);
}

}  // namespace

std::string_view ApiRequest::path() const {
    std::string_view t = target;
    return t.substr(0, t.find('?'));
}

std::string_view ApiRequest::query() const {
    std::string_view t = target;
    auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

std::optional<std::string_view> ApiRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (nalvo::core::text::ascii_iequal(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::size_t ApiRequest::header_count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& h : headers) {
        if (nalvo::core::text::ascii_iequal(h.first, name)) ++n;
    }
    return n;
}

ApiError api_error(std::uint16_t status, const Error& error) {
    return ApiError{error.full(), status};
}

ApiAnswer json_response(const json& value) {
    return ApiAnswer{200, std::string(kContentTypeJson), nalvo::core::dump(value), {}};
}

ApiAnswer api_error_response(const ApiError& error) {
    ApiAnswer out = json_response(json{{"error", error.message}});
    out.status = error.status;
    return out;
}

ApiAnswer empty_response(unsigned status) {
    return ApiAnswer{status, {}, {}, {}};
}

ApiAnswer text_response(unsigned status, std::string body) {
    return ApiAnswer{status, std::string(kContentTypeText), std::move(body), {}};
}

std::expected<json, ApiAnswer> read_json_body(const ApiRequest& request) {
    auto type = request.header("content-type");
    std::string_view essence = type ? *type : std::string_view{};
    essence = nalvo::core::text::trim_ascii(essence.substr(0, essence.find(';')));
    if (!nalvo::core::text::ascii_iequal(essence, kContentTypeJson)) {
        return std::unexpected(text_response(415, std::string(kWrongContentType)));
    }
    auto parsed = nalvo::core::parse_untrusted(request.body);
    if (!parsed)
        return std::unexpected(text_response(400, std::string(kBodyNotJson) + parsed.error().message));
    return std::move(*parsed);
}

ApiAnswer body_shape_refusal(std::string_view why) {
    return text_response(422, std::string(kBodyWrongShape) + std::string(why));
}

ApiAnswer query_refusal(std::string_view why) {
    return text_response(400, std::string(kQueryRefused) + std::string(why));
}

std::expected<QueryFields, ApiAnswer> read_query(const ApiRequest& request,
                                                 std::initializer_list<std::string_view> fields) {
    QueryFields out;
    std::string_view rest = request.query();
    while (!rest.empty()) {
        auto amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (piece.empty()) continue;
        auto eq = piece.find('=');
        std::string key = form_decode(piece.substr(0, eq));
        std::string value = eq == std::string_view::npos ? std::string{} : form_decode(piece.substr(eq + 1));
        bool named = false;
        for (auto f : fields) named = named || f == key;
        if (!named) continue;
        if (!out.values.emplace(key, std::move(value)).second) {
            return std::unexpected(query_refusal("duplicate field `" + key + "`"));
        }
    }
    return out;
}

}  // namespace vqn::daemon
