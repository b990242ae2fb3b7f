// The server's request: its path, query and headers, and the route request built from it.
#include "vqn-daemon/api.hpp"

#include "core/text.hpp"

namespace vqn::daemon {

// Without a '?' find gives npos and substr takes the whole target. The view points into target, so
// it holds only while the request keeps that string.
std::string_view ApiRequest::path() const {
    std::string_view t = target;
    return t.substr(0, t.find('?'));
}

// Splits at the first '?' alone: "/a?x=1?y" gives "x=1?y", while "/a" and "/a?" both give an empty
// query.
std::string_view ApiRequest::query() const {
    std::string_view t = target;
    auto q = t.find('?');
    return q == std::string_view::npos ? std::string_view{} : t.substr(q + 1);
}

// The first match wins when a header is repeated; header_count tells whether there are more.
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

// Query and content type are copied because their views point into the request, which the result
// may outlive.
route::Request to_route_request(ApiRequest&& request, std::map<std::string, std::string> params) {
    route::Request out;
    out.method = request.method;
    out.params = std::move(params);
    out.query = std::string(request.query());
    if (auto type = request.header("content-type")) out.content_type = std::string(*type);
    out.body = std::move(request.body);
    return out;
}

}  // namespace vqn::daemon
