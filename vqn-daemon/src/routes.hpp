// The handlers the route table names; each lives beside the state it reads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "vqn-daemon/router.hpp"

namespace vqn::daemon::routes {

boost::asio::awaitable<ApiAnswer> health(RouteContext& context);
boost::asio::awaitable<ApiAnswer> get_metrics(RouteContext& context);
boost::asio::awaitable<ApiAnswer> sample_metrics_now(RouteContext& context);
boost::asio::awaitable<ApiAnswer> get_llm(RouteContext& context);
boost::asio::awaitable<ApiAnswer> put_llm(RouteContext& context);
boost::asio::awaitable<ApiAnswer> llm_models(RouteContext& context);
// The one answer of routes whose handlers are not part of this daemon yet: 501.
boost::asio::awaitable<ApiAnswer> not_built_yet(RouteContext& context);

}  // namespace vqn::daemon::routes
