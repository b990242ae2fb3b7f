// The daemon's transport-neutral request and answer, the error value of its handlers, and the
// readers every handler shares: the JSON body and the typed query string.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace vqn::daemon {

using json = nlohmann::json;
using nalvo::core::Error;
using nalvo::core::Result;

// The largest request body any route reads.
inline constexpr std::size_t kBodyLimit = 2'097'152;

inline constexpr std::string_view kContentTypeJson = "application/json";
inline constexpr std::string_view kContentTypeText = "text/plain; charset=utf-8";

// One request as a handler sees it. Header names are kept as sent; look-ups ignore letter case.
struct ApiRequest {
    std::string method;
    std::string target;  // path and query, as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::optional<std::string> peer;  // "address:port" of the connection ("[v6]:port")

    [[nodiscard]] std::string_view path() const;   // the target before "?"
    [[nodiscard]] std::string_view query() const;  // after the first "?", empty without one
    // The first header of that name, any letter case.
    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const;
    [[nodiscard]] std::size_t header_count(std::string_view name) const;
};

struct ApiAnswer {
    unsigned status = 200;
    std::string content_type;  // none when empty
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // extra ones (Allow)
};

// The error of a handler: answered as {"error": message} with its status.
struct ApiError {
    std::string message;
    std::uint16_t status = 500;
};

// An error's full text (its message and each cause after ": ") with the given status.
[[nodiscard]] ApiError api_error(std::uint16_t status, const Error& error);

[[nodiscard]] ApiAnswer api_error_response(const ApiError& error);
// 200 with the compact JSON text of `value`.
[[nodiscard]] ApiAnswer json_response(const json& value);
[[nodiscard]] ApiAnswer empty_response(unsigned status);
[[nodiscard]] ApiAnswer text_response(unsigned status, std::string body);

// A handler's result: the value to answer, or the error.
using ApiResult = std::expected<ApiAnswer, ApiError>;

// The JSON body of a request: 415 unless the content type is application/json (parameters
// allowed), 400 when the body is not one JSON text, as plain-text answers; the parsed value.
[[nodiscard]] std::expected<json, ApiAnswer> read_json_body(const ApiRequest& request);
// The 422 plain-text answer of a body whose shape the route's record refuses.
[[nodiscard]] ApiAnswer body_shape_refusal(std::string_view why);

// The query string as a record of named fields: pieces at "&", each split at its first "=", the
// value form-decoded ("+" is a space, then percent escapes). Fields the record does not name are
// ignored; a named field given twice is refused.
struct QueryFields {
    std::map<std::string, std::string, std::less<>> values;
};
// `fields` are the record's names; the 400 plain-text answer on a refusal.
[[nodiscard]] std::expected<QueryFields, ApiAnswer> read_query(
    const ApiRequest& request, std::initializer_list<std::string_view> fields);
// A 400 "Failed to deserialize query string: {why}" answer.
[[nodiscard]] ApiAnswer query_refusal(std::string_view why);

}  // namespace vqn::daemon
