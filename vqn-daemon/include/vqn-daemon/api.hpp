// The daemon's request as its server reads it off the connection (headers, target, peer), before
// a route's handler sees it in core's route shape.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/route.hpp"

namespace vqn::daemon {

using json = nlohmann::json;
using nalvo::core::Error;
using nalvo::core::Result;
namespace route = nalvo::core::route;

// The largest request body any route reads.
inline constexpr std::size_t kBodyLimit = 2'097'152;

// One request as the server read it. Header names are kept as sent; look-ups ignore letter case.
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

// The request in the shape a handler reads, with the route's path parameters by name; the body
// moves over.
[[nodiscard]] route::Request to_route_request(ApiRequest&& request,
                                              std::map<std::string, std::string> params);

}  // namespace vqn::daemon
