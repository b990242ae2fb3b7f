// GET /api/addons: the add-on store's list for the pages' security centre.
#include "routes.hpp"
#include "vqn-agent/security.hpp"

namespace vqn::daemon::routes {

AnswerTask get_addons(route::Request, AddonsHandle store) {
    json addons = json::array();
    if (store) {
        auto listing = store->list();
        auto list = co_await std::move(listing);
        if (!list) co_return route::api_error_response(route::ApiError{502, list.error().full()});
        for (const auto& a : *list) addons.push_back(agent::addon_json(a));
    }
    co_return route::json_response(json{{"addons", std::move(addons)}});
}

}  // namespace vqn::daemon::routes
