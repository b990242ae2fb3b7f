// The health route and the two metrics routes.
#include <array>
#include <limits>

#include "core/strict_json.hpp"
#include "routes.hpp"
#include "vqn-daemon/daemon.hpp"

namespace vqn::daemon::routes {

namespace {

namespace sj = nalvo::core::strict_json;
namespace record = nalvo::core::json_record;

// The query of the metrics routes: an optional non-negative `since`.
struct SinceQuery {
    std::optional<std::uint64_t> since;
};

Result<std::optional<std::uint64_t>> read_since_value(const sj::Value& v) {
    auto n = route::read_query_unsigned(v, std::numeric_limits<std::uint64_t>::max());
    if (!n) return std::unexpected(std::move(n.error()));
    return std::optional<std::uint64_t>(*n);
}

constexpr std::array<record::Field<sj::Value, SinceQuery>, 1> kSinceQuery{
    record::optional_field<&SinceQuery::since, &read_since_value>("since"),
};

}  // namespace

AnswerTask health(State state, route::Request) {
    const DaemonState& s = *state;
    co_return route::json_response(
        json{{"cloud", s.cloud_label}, {"llm", s.llm ? s.llm->label() : s.provider_label}, {"ok", true}});
}

AnswerTask get_metrics(State state, route::Request request) {
    auto query = route::extract_query(request, kSinceQuery);
    if (!query) co_return std::move(query.error());
    DaemonState& s = *state;
    // The history of another project or region never reaches the pages.
    if (s.cloud) s.metrics->reset_on_context_change(s.cloud->scope_key());
    co_return route::json_response(s.metrics->metrics_json(query->since));
}

AnswerTask sample_metrics_now(State state, route::Request request) {
    auto query = route::extract_query(request, kSinceQuery);
    if (!query) co_return std::move(query.error());
    DaemonState& s = *state;
    if (s.cloud && s.metrics->claim_forced_collection()) co_await collect_sample(*s.cloud, *s.metrics);
    co_return route::json_response(s.metrics->metrics_json(query->since));
}

}  // namespace vqn::daemon::routes
