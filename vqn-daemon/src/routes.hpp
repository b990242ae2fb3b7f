// The handlers the route table names; each lives beside the state it reads.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "vqn-daemon/router.hpp"

namespace vqn::daemon::routes {

using State = std::shared_ptr<DaemonState>;
using AnswerTask = boost::asio::awaitable<route::Answer>;

AnswerTask health(State state, route::Request request);
AnswerTask get_metrics(State state, route::Request request);
AnswerTask sample_metrics_now(State state, route::Request request);
AnswerTask get_llm(State state, route::Request request);
AnswerTask put_llm(State state, route::Request request);
AnswerTask llm_models(State state, route::Request request);
// The compliance reports, settings and the standard's look-up, on the daemon's compliance state.
AnswerTask compliance_report(State state, route::Request request);
AnswerTask compliance_report_md(State state, route::Request request);
AnswerTask compliance_level_get(State state, route::Request request);
AnswerTask compliance_level_put(State state, route::Request request);
AnswerTask compliance_attest(State state, route::Request request);
AnswerTask compliance_anchor(State state, route::Request request);
AnswerTask compliance_standard(State state, route::Request request);
// The pages' views: the overview, the images and flavors, the diagram and the audit records.
AnswerTask overview(State state, route::Request request);
AnswerTask resources(State state, route::Request request);
AnswerTask diagram_ir(State state, route::Request request);
AnswerTask audit_records(State state, route::Request request);
// The pages' preferences, the service-mode context and the daemon's project.
AnswerTask prefs_get(State state, route::Request request);
AnswerTask prefs_put(State state, route::Request request);
AnswerTask context_get(State state, route::Request request);
AnswerTask context_put(State state, route::Request request);
AnswerTask projects_get(State state, route::Request request);
AnswerTask projects_post(State state, route::Request request);
AnswerTask project_put(State state, route::Request request);
// Project management through clients scoped to each project.
AnswerTask manage_projects_list(State state, route::Request request);
AnswerTask manage_project_resources(State state, route::Request request);
AnswerTask manage_project_update(State state, route::Request request);
AnswerTask manage_project_delete(State state, route::Request request);
AnswerTask manage_resource_create(State state, route::Request request);
AnswerTask manage_resource_delete(State state, route::Request request);
// The add-on store's list; [] without a store, 502 with the store's failure.
AnswerTask get_addons(State state, route::Request request);

}  // namespace vqn::daemon::routes
