// What the route handlers share: their error answers, the readers of optional fields and a strictly
// read document as a generic value.
#include "routes.hpp"

#include <limits>

#include "projects.hpp"

namespace vqn::daemon::routes {

namespace sj = nalvo::core::strict_json;

// Builds the handlers' error answers and converts strictly read JSON into the values they work
// with. The readers pass a failure on unchanged, so a handler can turn it into an answer with
// error_answer.
route::Answer error_answer(std::uint16_t status, const Error& error) {
    return route::api_error_response(route::ApiError{status, error.full()});
}

route::Answer error_answer(std::uint16_t status, std::string_view message) {
    return route::api_error_response(route::ApiError{status, std::string(message)});
}

route::Answer no_cloud_answer() {
    return error_answer(503, kMsgNoCloud);
}

// Called for a present field only, so a success always holds a string; an empty optional is left
// to mean "field absent".
Result<std::optional<std::string>> read_present_string(const sj::Value& v) {
    auto text = sj::read_string(v);
    if (!text) return std::unexpected(std::move(text.error()));
    return std::optional<std::string>(std::move(*text));
}

Result<std::optional<std::uint64_t>> read_present_count(const sj::Value& v) {
    // The bound is the type's own maximum, so no smaller limit is applied here.
    auto n = route::read_query_unsigned(v, std::numeric_limits<std::uint64_t>::max());
    if (!n) return std::unexpected(std::move(n.error()));
    return std::optional<std::uint64_t>(*n);
}

// Recurses once per nesting level. Signed and unsigned integers have separate overloads, so
// 18446744073709551615 stays exact and doesn't pass through a double.
json generic_value(const sj::Value& v) {
    struct Visitor {
        json operator()(std::nullptr_t) const { return nullptr; }
        json operator()(bool b) const { return b; }
        json operator()(std::int64_t n) const { return n; }
        json operator()(std::uint64_t n) const { return n; }
        json operator()(const sj::Float& f) const { return f.value; }
        json operator()(const std::string& t) const { return t; }
        json operator()(const sj::Array& a) const {
            // Started as an array explicitly: a default json is null, so an empty list would
            // otherwise come out as null. The object case below does the same.
            json out = json::array();
            for (const auto& e : a) out.push_back(generic_value(e));
            return out;
        }
        json operator()(const sj::Object& o) const {
            json out = json::object();
            for (const auto& [key, value] : o) out[key] = generic_value(value);
            return out;
        }
    };
    return std::visit(Visitor{}, v.data);
}

}  // namespace vqn::daemon::routes
