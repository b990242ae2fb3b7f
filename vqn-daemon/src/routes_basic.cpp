// The health route, the two metrics routes and the answer of routes not built yet.
#include <charconv>

#include "core/text.hpp"
#include "routes.hpp"
#include "vqn-daemon/daemon.hpp"

namespace vqn::daemon::routes {

namespace {

// The optional `since` of the metrics routes: a non-negative integer.
std::expected<std::optional<std::uint64_t>, ApiAnswer> read_since(const ApiRequest& request) {
    auto fields = read_query(request, {"since"});
    if (!fields) return std::unexpected(std::move(fields.error()));
    auto it = fields->values.find("since");
    if (it == fields->values.end()) return std::optional<std::uint64_t>{};
    const std::string& text = it->second;
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty()) return std::unexpected(query_refusal("cannot parse integer from empty string"));
    if (ec == std::errc::result_out_of_range) return std::unexpected(query_refusal("number too large"));
    if (ec != std::errc() || ptr != end)
        return std::unexpected(query_refusal("invalid digit found in string"));
    return std::optional<std::uint64_t>(value);
}

}  // namespace

boost::asio::awaitable<ApiAnswer> health(RouteContext& context) {
    const DaemonState& s = *context.state;
    co_return json_response(
        json{{"cloud", s.cloud_label}, {"llm", s.llm ? s.llm->label() : s.provider_label}, {"ok", true}});
}

boost::asio::awaitable<ApiAnswer> get_metrics(RouteContext& context) {
    auto since = read_since(context.request);
    if (!since) co_return std::move(since.error());
    DaemonState& s = *context.state;
    // The history of another project or region never reaches the pages.
    if (s.cloud) s.metrics->reset_on_context_change(s.cloud->scope_key());
    co_return json_response(s.metrics->metrics_json(*since));
}

boost::asio::awaitable<ApiAnswer> sample_metrics_now(RouteContext& context) {
    auto since = read_since(context.request);
    if (!since) co_return std::move(since.error());
    DaemonState& s = *context.state;
    if (s.cloud && s.metrics->claim_forced_collection()) co_await collect_sample(*s.cloud, *s.metrics);
    co_return json_response(s.metrics->metrics_json(*since));
}

boost::asio::awaitable<ApiAnswer> not_built_yet(RouteContext&) {
    co_return api_error_response(ApiError{std::string(kMsgNotBuilt), 501});
}

}  // namespace vqn::daemon::routes
