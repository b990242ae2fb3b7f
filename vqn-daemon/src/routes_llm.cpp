// The model settings routes: the settings view, saving new settings on the blocking pool, and the
// model listing of a provider.
#include "core/runtime.hpp"
#include "routes.hpp"
#include "vqn-daemon/daemon.hpp"

namespace vqn::daemon::routes {

namespace {

json view_json(const llm::SettingsView& view) {
    json providers = json::array();
    for (auto p : llm::kOfferedProviders) providers.push_back(std::string(p));
    return json{{"base_url", view.base_url}, {"has_key", view.has_key},
                {"label", view.label},       {"model", view.model},
                {"provider", view.provider}, {"providers", std::move(providers)}};
}

// The body of PUT /llm and POST /llm/models, or the body reader's plain-text refusal.
std::expected<llm::LlmBody, ApiAnswer> read_body(const ApiRequest& request) {
    auto parsed = read_json_body(request);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto body = llm::read_llm_body(request.body);
    if (!body) return std::unexpected(body_shape_refusal(body.error().full()));
    return std::move(*body);
}

}  // namespace

boost::asio::awaitable<ApiAnswer> get_llm(RouteContext& context) {
    co_return json_response(view_json(llm::settings_view(*context.state->llm)));
}

boost::asio::awaitable<ApiAnswer> put_llm(RouteContext& context) {
    auto body = read_body(context.request);
    if (!body) co_return std::move(body.error());
    DaemonState& s = *context.state;
    llm::LlmState& state = *s.llm;
    const llm::LlmBody& submitted = *body;
    auto saved =
        co_await nalvo::core::blocking(*s.runtime, [&] { return llm::save_settings(state, submitted); });
    if (!saved) co_return api_error_response(api_error(422, saved.error()));
    co_return json_response(view_json(*saved));
}

boost::asio::awaitable<ApiAnswer> llm_models(RouteContext& context) {
    auto body = read_body(context.request);
    if (!body) co_return std::move(body.error());
    if (auto checked = llm::validate_llm_body(*body); !checked) {
        co_return api_error_response(api_error(422, checked.error()));
    }
    DaemonState& s = *context.state;
    const llm::Settings current = s.llm->snapshot();
    auto models = co_await llm::list_models(current, *body, *s.runtime);
    if (!models) co_return api_error_response(api_error(502, models.error()));
    co_return json_response(json{{"models", *models}});
}

}  // namespace vqn::daemon::routes
