// The health route and the two metrics routes.
#include <array>
#include <limits>

#include "core/strict_json.hpp"
#include "routes.hpp"

namespace vqn::daemon::routes {

namespace {

namespace sj = nalvo::core::strict_json;
namespace record = nalvo::core::json_record;

// The query of the metrics routes: an optional non-negative `since`.
struct SinceQuery {
    std::optional<std::uint64_t> since;
};

// Any value up to the largest 64-bit number is accepted; the reader's own error is passed on
// unchanged for a value it refuses.
Result<std::optional<std::uint64_t>> read_since_value(const sj::Value& v) {
    auto n = route::read_query_unsigned(v, std::numeric_limits<std::uint64_t>::max());
    if (!n) return std::unexpected(std::move(n.error()));
    return std::optional<std::uint64_t>(*n);
}

// An optional field, so a request without `since` still passes and leaves it unset for
// metrics_json.
constexpr std::array<record::Field<sj::Value, SinceQuery>, 1> kSinceQuery{
    record::optional_field<&SinceQuery::since, &read_since_value>("since"),
};

}  // namespace

AnswerTask health(route::Request, const ModelSettings& models, const Projects& projects) {
    co_return route::json_response(
        json{{"cloud", projects.cloud_label()}, {"llm", models.label()}, {"ok", true}});
}

AnswerTask get_metrics(route::Request request, MetricsStore& metrics, const Projects& projects) {
    auto query = route::extract_query(request, kSinceQuery);
    if (!query) co_return std::move(query.error());
    // The history of another project or region never reaches the pages.
    if (projects.client()) metrics.reset_on_context_change(projects.client()->scope_key());
    co_return route::json_response(metrics.metrics_json(query->since));
}

AnswerTask sample_metrics_now(route::Request request, MetricsStore& metrics, const Projects& projects) {
    auto query = route::extract_query(request, kSinceQuery);
    if (!query) co_return std::move(query.error());
    // The shared pointer is held in this frame, so the client stays alive while the sample is
    // being collected.
    const std::shared_ptr<openstack::OpenStackClient> cloud = projects.client();
    // The cloud is tested first, so a forced collection is claimed only when there is a client to
    // collect from. With no client, or when the claim is refused, the route skips the collection
    // and answers with the metrics the store already holds.
    if (cloud && metrics.claim_forced_collection()) {
        auto collecting = collect_sample(*cloud, metrics);
        co_await std::move(collecting);
    }
    co_return route::json_response(metrics.metrics_json(query->since));
}

}  // namespace vqn::daemon::routes
