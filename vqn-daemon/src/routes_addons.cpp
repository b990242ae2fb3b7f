// GET /api/addons: the add-on store's list for the pages' security centre.
#include "routes.hpp"
#include "vqn-agent/security.hpp"
#include "vqn-daemon/daemon.hpp"

namespace vqn::daemon::routes {

AnswerTask get_addons(State state, route::Request) {
    const std::shared_ptr<agent::AddonStore> store = state->addons;
    json addons = json::array();
    if (store) {
        auto list = co_await store->list();
        if (!list) co_return route::api_error_response(route::ApiError{502, list.error().full()});
        for (const auto& a : *list) addons.push_back(agent::addon_json(a));
    }
    co_return route::json_response(json{{"addons", std::move(addons)}});
}

}  // namespace vqn::daemon::routes
