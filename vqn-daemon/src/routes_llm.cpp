// The model settings routes: the settings view, saving new settings on the blocking pool, and the
// model listing of a provider.
#include "core/runtime.hpp"
#include "routes.hpp"

namespace vqn::daemon::routes {

namespace {

// The view tells the pages whether a key is set through has_key and has no field for the key
// itself. The offered providers are added to it each time, so the answers to reading and to saving
// have the same shape.
json view_json(const llm::SettingsView& view) {
    json providers = json::array();
    for (auto p : llm::kOfferedProviders) providers.push_back(std::string(p));
    return json{{"base_url", view.base_url}, {"has_key", view.has_key},
                {"label", view.label},       {"model", view.model},
                {"provider", view.provider}, {"providers", std::move(providers)}};
}

// The body of PUT /llm and POST /llm/models, or the body reader's plain-text refusal.
std::expected<llm::LlmBody, route::Answer> read_body(const route::Request& request) {
    // Two stages with separate refusals: first the body must parse as a document, then the
    // document must have the shape of an LlmBody.
    auto document = route::json_body_document(request);
    if (!document) return std::unexpected(std::move(document.error()));
    auto body = llm::read_llm_body(*document);
    if (!body) return std::unexpected(route::json_shape_rejection(body.error()));
    return std::move(*body);
}

}  // namespace

AnswerTask get_llm(route::Request, const ModelSettings& models) {
    co_return route::json_response(view_json(llm::settings_view(models.llm())));
}

AnswerTask put_llm(route::Request request, const ModelSettings& models, nalvo::core::Runtime& runtime) {
    auto body = read_body(request);
    if (!body) co_return std::move(body.error());
    llm::LlmState& llm_state = models.llm();
    const llm::LlmBody& submitted = *body;
    // The lambda captures by reference. That holds because this coroutine stays suspended, with
    // body in its frame, until the blocking call has finished.
    auto saved =
        co_await nalvo::core::blocking(runtime, [&] { return llm::save_settings(llm_state, submitted); });
    if (!saved) co_return error_answer(422, saved.error());
    co_return route::json_response(view_json(*saved));
}

AnswerTask llm_models(route::Request request, const ModelSettings& models, nalvo::core::Runtime& runtime) {
    auto body = read_body(request);
    if (!body) co_return std::move(body.error());
    // A body that fails validation is answered with 422 before any listing starts; a listing that
    // fails later gives 502.
    if (auto checked = llm::validate_llm_body(*body); !checked) co_return error_answer(422, checked.error());
    // Taken by value, so the listing works from one set of settings across the wait.
    const llm::Settings current = models.llm().snapshot();
    auto listing = llm::list_models(current, *body, runtime);
    auto listed = co_await std::move(listing);
    if (!listed) co_return error_answer(502, listed.error());
    co_return route::json_response(json{{"models", *listed}});
}

}  // namespace vqn::daemon::routes
