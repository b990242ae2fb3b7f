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
std::expected<llm::LlmBody, route::Answer> read_body(const route::Request& request) {
    auto document = route::json_body_document(request);
    if (!document) return std::unexpected(std::move(document.error()));
    auto body = llm::read_llm_body(request.body);
    if (!body) return std::unexpected(route::json_shape_rejection(body.error()));
    return std::move(*body);
}

route::Answer error_answer(std::uint16_t status, const Error& error) {
    return route::api_error_response(route::ApiError{status, error.full()});
}

}  // namespace

AnswerTask get_llm(State state, route::Request) {
    co_return route::json_response(view_json(llm::settings_view(*state->llm)));
}

AnswerTask put_llm(State state, route::Request request) {
    auto body = read_body(request);
    if (!body) co_return std::move(body.error());
    DaemonState& s = *state;
    llm::LlmState& llm_state = *s.llm;
    const llm::LlmBody& submitted = *body;
    auto saved =
        co_await nalvo::core::blocking(*s.runtime, [&] { return llm::save_settings(llm_state, submitted); });
    if (!saved) co_return error_answer(422, saved.error());
    co_return route::json_response(view_json(*saved));
}

AnswerTask llm_models(State state, route::Request request) {
    auto body = read_body(request);
    if (!body) co_return std::move(body.error());
    if (auto checked = llm::validate_llm_body(*body); !checked) co_return error_answer(422, checked.error());
    DaemonState& s = *state;
    const llm::Settings current = s.llm->snapshot();
    auto models = co_await llm::list_models(current, *body, *s.runtime);
    if (!models) co_return error_answer(502, models.error());
    co_return route::json_response(json{{"models", *models}});
}

}  // namespace vqn::daemon::routes
