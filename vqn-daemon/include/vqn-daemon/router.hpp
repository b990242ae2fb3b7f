// The daemon's route table under "/api": one entry per route with its method, its path pattern
// and its handler; the access-key, Host and Origin checks that guard it; and the matching the
// server runs for every request.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vqn-daemon/api.hpp"

namespace vqn::daemon {

struct DaemonParts;

inline constexpr std::string_view kApiPrefix = "/api";
inline constexpr std::string_view kMsgBadKey = "thiếu hoặc sai khoá truy cập của daemon";
inline constexpr std::string_view kKeyHeader = "x-vqn-key";
// The only origin whose pages may reach the daemon; native callers send no Origin at all.
inline constexpr std::string_view kAppOrigin = "nalvo://app";

// A handler is given the daemon's parts, of which it takes the few it serves, and the request,
// whose path parameters are each a single percent-decoded segment named as in the route's pattern.
using RouteHandler = boost::asio::awaitable<route::Answer> (*)(const DaemonParts& parts,
                                                               route::Request request);

struct Route {
    std::string_view method;
    std::string_view path;  // under the prefix; "{name}" marks one segment
    RouteHandler handler = nullptr;
    bool websocket = false;  // admitted here, then handed to the websocket layer
};

// The 32 routes in the order they are added.
[[nodiscard]] const std::vector<Route>& route_table();

// The key the request carries matches `key`: the x-vqn-key header when its value is visible ASCII
// and tabs only, else the first "key=" piece of the query as written. Compared in constant time.
[[nodiscard]] bool daemon_key_matches(const ApiRequest& request, std::string_view key);
// Exactly one Host header naming 127.0.0.1, localhost or [::1] with the daemon's port.
[[nodiscard]] bool host_allowed(const ApiRequest& request, std::uint16_t port);
// No Origin header, or exactly one naming the application's origin. A page of any other origin can
// send a plain request without a preflight; it is refused like the websocket upgrade.
[[nodiscard]] bool origin_allowed(const ApiRequest& request);

struct RouteMatch {
    enum class Kind {
        NotFound,          // 404, empty, no key asked
        BadKey,            // 401
        MethodNotAllowed,  // 405 with Allow
        Found,
    };
    Kind kind = Kind::NotFound;
    const Route* route = nullptr;
    std::map<std::string, std::string> params;
    std::string allow;  // the methods of the path, ", "-separated
};

// The route of the request's path and method, the key checked before the method is looked at.
[[nodiscard]] RouteMatch match_route(const ApiRequest& request, std::string_view key);

}  // namespace vqn::daemon
