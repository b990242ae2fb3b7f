// Route handlers without a transport: the request and answer a handler sees, the error answer and
// the JSON answer, and the readers of a JSON body and of a query string with their own rejections.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json_record.hpp"
#include "core/strict_json.hpp"

namespace nalvo::core::route {

// One request as a handler sees it, whatever carried it.
struct Request {
    std::string method;                         // upper case, as sent
    std::map<std::string, std::string> params;  // path parameters, percent-decoded
    std::string query;                          // the raw text after "?", empty when there is none
    std::optional<std::string> content_type;    // the Content-Type header, when sent
    std::string body;                           // the body bytes
};

struct Answer {
    std::uint16_t status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;  // beyond Content-Type
    std::string body;

    friend bool operator==(const Answer&, const Answer&) = default;
};

// A handler as a router registers it: the handler's own state is bound in.
using Handler = std::function<boost::asio::awaitable<Answer>(Request)>;

inline constexpr std::string_view kJsonType = "application/json";
inline constexpr std::string_view kPlainTextType = "text/plain; charset=utf-8";

// The error of a handler: the status to answer and the text.
struct ApiError {
    std::uint16_t status = 500;
    std::string message;

    friend bool operator==(const ApiError&, const ApiError&) = default;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// The status, "application/json" and the body {"error": message}.
[[nodiscard]] Answer api_error_response(const ApiError& error);
// 200, "application/json" and the compact text of the value.
[[nodiscard]] Answer json_response(const nlohmann::json& value);
// An error through api_error_response, a value through json_response.
[[nodiscard]] Answer api_result_response(const ApiResult<nlohmann::json>& result);
// A plain-text answer, as the readers below refuse a request.
[[nodiscard]] Answer text_response(std::uint16_t status, std::string body);

// ---- query strings ------------------------------------------------------------------------------

// The next pair of a URL-encoded form from `pos` (advanced past it): pieces split at "&", empty
// pieces skipped, key and value split at the first "=" (a piece without one has an empty value),
// "+" read as a space and percent escapes decoded. Bytes that do not form UTF-8 become U+FFFD.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> form_parse_next(std::string_view query,
                                                                                 std::size_t& pos);

// Every pair of the query as a map; a later pair replaces an earlier one with the same key.
[[nodiscard]] std::map<std::string, std::string> uri_query(std::string_view query);

// The query as an object of string members, in order, a key given twice kept twice: what the typed
// query reader reads its record from.
[[nodiscard]] strict_json::Value query_value(std::string_view query);

// A decimal unsigned number of a query text ("+" in front allowed), range-checked to [0, hi].
[[nodiscard]] Result<std::uint64_t> read_query_unsigned(const strict_json::Value& v, std::uint64_t hi);

namespace detail {

// The query reader's wording: fields located first, so a key given twice is refused; unknown keys
// ignored; no array form.
struct QueryWording {
    static constexpr json_record::Order kOrder = json_record::Order::LocateFirst;
    static constexpr json_record::Arrays kArrays = json_record::Arrays::None;
    static Error not_a_record(const strict_json::Value&, std::string_view) {
        return Error{"not a form", {}, Code::InvalidInput};
    }
    static Error wrong_length(std::size_t, std::string_view, std::size_t) {
        return Error{"not a form", {}, Code::InvalidInput};
    }
    static Error missing(std::string_view key) {
        return Error{"missing field `" + std::string(key) + "`", {}, Code::InvalidInput};
    }
    static Error duplicate(std::string_view key) {
        return Error{"duplicate field `" + std::string(key) + "`", {}, Code::InvalidInput};
    }
    static Error in_member(std::string_view key, const Error& e) { return strict_json::in_field(key, e); }
    static Error in_element(std::size_t, std::string_view key, const Error& e) {
        return strict_json::in_field(key, e);
    }
};

[[nodiscard]] Answer query_rejection(const Error& reason);

}  // namespace detail

// The request's body as one strict JSON document, refused in plain text: 415 without a JSON
// content type, 400 when the body is not one JSON text. For routes whose body has a reader of its
// own; the others use extract_json_body.
[[nodiscard]] std::expected<strict_json::Value, Answer> json_body_document(const Request& request);
// The 422 plain-text answer of a JSON body that does not match the route's record.
[[nodiscard]] Answer json_shape_rejection(const Error& reason);

// The typed query reader: the record of `fields` from the request's query (each value a JSON
// string for the field's reader). A key given twice, a missing required key or a value its reader
// refuses is answered 400 "Failed to deserialize query string: " and the reason, in plain text.
template <class T, std::size_t N>
[[nodiscard]] std::expected<T, Answer> extract_query(
    const Request& request, const std::array<json_record::Field<strict_json::Value, T>, N>& fields) {
    auto record = json_record::read_record<detail::QueryWording>(query_value(request.query), "", fields);
    if (!record) return std::unexpected(detail::query_rejection(record.error()));
    return std::move(*record);
}

// The JSON body reader: the record of `fields` from the request's body, read strictly (a member
// given twice refused, integers range-checked, members the record does not name ignored). Refused
// in plain text: 415 without a JSON content type, 400 when the body is not one JSON text, 422 when
// it does not match the record.
template <class T, std::size_t N>
[[nodiscard]] std::expected<T, Answer> extract_json_body(
    const Request& request, std::string_view record_name,
    const std::array<json_record::Field<strict_json::Value, T>, N>& fields) {
    auto doc = json_body_document(request);
    if (!doc) return std::unexpected(std::move(doc.error()));
    auto record = strict_json::read_record(*doc, record_name, fields);
    if (!record) return std::unexpected(json_shape_rejection(record.error()));
    return std::move(*record);
}

}  // namespace nalvo::core::route
