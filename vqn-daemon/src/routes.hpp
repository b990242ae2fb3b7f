// The handlers the route table names, each taking the request and the parts of the daemon it
// serves (and no other), and the adapter that hands each its parts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/strict_json.hpp"
#include "vqn-daemon/parts.hpp"
#include "vqn-daemon/router.hpp"

namespace vqn::daemon::routes {

using AnswerTask = boost::asio::awaitable<route::Answer>;
using ComplianceHandle = std::shared_ptr<compliance::ComplianceState>;
using AddonsHandle = std::shared_ptr<agent::AddonStore>;

AnswerTask health(route::Request request, const ModelSettings& models, const Projects& projects);
AnswerTask get_metrics(route::Request request, MetricsStore& metrics, const Projects& projects);
AnswerTask sample_metrics_now(route::Request request, MetricsStore& metrics, const Projects& projects);
AnswerTask get_llm(route::Request request, const ModelSettings& models);
AnswerTask put_llm(route::Request request, const ModelSettings& models, nalvo::core::Runtime& runtime);
AnswerTask llm_models(route::Request request, const ModelSettings& models, nalvo::core::Runtime& runtime);
// The pages' views: the overview, the images and flavors, the diagram and the audit records.
AnswerTask overview(route::Request request, Projects& projects);
AnswerTask resources(route::Request request, const Projects& projects);
AnswerTask diagram_ir(route::Request request, const Projects& projects);
AnswerTask audit_records(route::Request request, const AuditTrail& audit);
// The pages' preferences, the service-mode context and the daemon's project.
AnswerTask prefs_get(route::Request request, const Preferences& prefs);
AnswerTask prefs_put(route::Request request, Preferences& prefs);
AnswerTask context_get(route::Request request, const Projects& projects);
AnswerTask context_put(route::Request request, const Projects& projects);
AnswerTask projects_get(route::Request request, const Projects& projects);
AnswerTask projects_post(route::Request request, const Projects& projects, const AuditTrail& audit);
AnswerTask project_put(route::Request request, const Projects& projects);
// Project management through clients scoped to each project, each change audited.
AnswerTask manage_projects_list(route::Request request, const Projects& projects);
AnswerTask manage_project_resources(route::Request request, const Projects& projects);
AnswerTask manage_project_update(route::Request request, const Projects& projects, const AuditTrail& audit);
AnswerTask manage_project_delete(route::Request request, const Projects& projects, const AuditTrail& audit);
AnswerTask manage_resource_create(route::Request request, const Projects& projects, const AuditTrail& audit);
AnswerTask manage_resource_delete(route::Request request, const Projects& projects, const AuditTrail& audit);
// The add-on store's list; [] without a store, 502 with the store's failure.
AnswerTask get_addons(route::Request request, AddonsHandle addons);

// ---- what the handlers share ------------------------------------------------------------------

// {"error": the failure's full text} with the given status.
[[nodiscard]] route::Answer error_answer(std::uint16_t status, const Error& error);
[[nodiscard]] route::Answer error_answer(std::uint16_t status, std::string_view message);
[[nodiscard]] inline route::Answer error_422(const Error& error) {
    return error_answer(422, error);
}
[[nodiscard]] inline route::Answer error_502(const Error& error) {
    return error_answer(502, error);
}
// 503 "chưa kết nối OpenStack".
[[nodiscard]] route::Answer no_cloud_answer();

// The reader of an optional string field: a present value must be a string.
[[nodiscard]] Result<std::optional<std::string>> read_present_string(
    const nalvo::core::strict_json::Value& v);
// The reader of an optional query number: a present value must be a decimal from 0 up.
[[nodiscard]] Result<std::optional<std::uint64_t>> read_present_count(
    const nalvo::core::strict_json::Value& v);
// A strictly read document as the daemon's JSON value; a member given twice keeps its last value,
// as the generic reader would keep it.
[[nodiscard]] json generic_value(const nalvo::core::strict_json::Value& v);

// ---- handing each handler its parts -----------------------------------------------------------

// The part of one type: the object itself for a reference parameter, the shared handle for the
// parts a handler keeps beyond the call or may find absent.
inline ModelSettings& part(const DaemonParts& p, std::type_identity<ModelSettings>) {
    return *p.models;
}
inline Projects& part(const DaemonParts& p, std::type_identity<Projects>) {
    return *p.projects;
}
inline MetricsStore& part(const DaemonParts& p, std::type_identity<MetricsStore>) {
    return *p.metrics;
}
inline Preferences& part(const DaemonParts& p, std::type_identity<Preferences>) {
    return *p.prefs;
}
inline AuditTrail& part(const DaemonParts& p, std::type_identity<AuditTrail>) {
    return *p.audit;
}
inline nalvo::core::Runtime& part(const DaemonParts& p, std::type_identity<nalvo::core::Runtime>) {
    return p.runtime;
}
inline const ComplianceHandle& part(const DaemonParts& p, std::type_identity<ComplianceHandle>) {
    return p.compliance;
}
inline const AddonsHandle& part(const DaemonParts& p, std::type_identity<AddonsHandle>) {
    return p.addons;
}

template <class... Parts>
AnswerTask invoke(AnswerTask (*handler)(route::Request, Parts...), const DaemonParts& p,
                  route::Request request) {
    return handler(std::move(request), part(p, std::type_identity<std::remove_cvref_t<Parts>>{})...);
}

// The compliance module serves its routes itself, each handler taking the compliance state first.
template <class Part>
AnswerTask invoke(AnswerTask (*handler)(Part, route::Request), const DaemonParts& p, route::Request request) {
    return handler(part(p, std::type_identity<std::remove_cvref_t<Part>>{}), std::move(request));
}

// The table's entry for `Handler`: what its parameters name is all it is handed.
template <auto Handler>
AnswerTask serve(const DaemonParts& p, route::Request request) {
    return invoke(Handler, p, std::move(request));
}

}  // namespace vqn::daemon::routes
