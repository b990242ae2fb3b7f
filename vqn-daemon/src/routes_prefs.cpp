// The pages' preferences in ui-prefs.json, the service-mode context of the top bar, and the list,
// creation and switch of the project the daemon's cloud client works in.
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "projects.hpp"
#include "routes.hpp"
#include "vqn-agent/cloud_tools.hpp"
#include "vqn-openstack/identity.hpp"

namespace vqn::daemon::routes {

namespace {

namespace sj = nalvo::core::strict_json;
namespace record = nalvo::core::json_record;

// Answers page requests as coroutines that decode a body through a constexpr field table, check or
// trim its values, and only then pass them to the preference store, the VqnsBackend or the
// OpenStack client. Preferences are one JSON object, checked and replaced as a whole. The context
// handlers need a backend from Projects and answer 404 without one, while the project handlers
// need a client. Both are shared pointers kept in locals, so the object outlives a suspension even
// if Projects lets go of it. After a context change or a project switch the answer is read back
// from that object, not copied from the request.
inline constexpr std::size_t kMaxPrefKeys = 100;
// The prefix counts too, so 76 bytes are left after `vqn.`. A longer key gets the same message as
// a key with another prefix.
inline constexpr std::size_t kMaxPrefKeyBytes = 80;
inline constexpr std::size_t kMaxPrefsBytes = 524'288;
inline constexpr std::string_view kPrefKeyPrefix = "vqn.";
inline constexpr std::string_view kMsgTooManyKeys = "quá nhiều khoá";
inline constexpr std::string_view kMsgBadKey = "chỉ nhận khoá bắt đầu bằng 'vqn.'";
inline constexpr std::string_view kMsgTooLarge = "dữ liệu quá lớn";
inline constexpr std::string_view kMsgNotServiceMode = "daemon không chạy ở chế độ VQNS";
inline constexpr std::string_view kMsgBadContext = "ngữ cảnh không hợp lệ";
// Bytes, not characters: 85 letters of three UTF-8 bytes each just fit (85 × 3 = 255).
inline constexpr std::size_t kMaxContextBytes = 255;
inline constexpr std::string_view kMsgBadProjectName = "tên project 3-48 ký tự, chỉ gồm chữ, số, '-' và '_'";
inline constexpr std::string_view kAdminHint = " (tài khoản chưa có quyền tạo project: cần vai trò admin)";

// ---- bodies ---------------------------------------------------------------------------------------

Result<json> read_prefs_object(const sj::Value& v) {
    // prefs_put counts and walks this value as an object. Without this test an empty array would
    // pass there, having no keys to refuse, and would be stored.
    if (!v.as_object())
        return nalvo::core::fail(nalvo::core::Code::InvalidInput,
                                 "invalid type: " + sj::describe(v) + ", expected a map");
    return generic_value(v);
}

struct PrefsBody {
    json prefs;
};
constexpr std::array<record::Field<sj::Value, PrefsBody>, 1> kPrefsBody{
    record::field<&PrefsBody::prefs, &read_prefs_object>("prefs"),
};

// Both ids must be present, while the display names may be left out. The context is the body
// itself, not an object under a `context` member as in the answers.
constexpr std::array<record::Field<sj::Value, openstack::VqnsContext>, 4> kContextBody{
    record::field<&openstack::VqnsContext::project_id, &sj::read_string>("project_id"),
    record::optional_field<&openstack::VqnsContext::project_name, &sj::read_string>("project_name"),
    record::field<&openstack::VqnsContext::region_id, &sj::read_string>("region_id"),
    record::optional_field<&openstack::VqnsContext::region_name, &sj::read_string>("region_name"),
};

struct ProjectCreateBody {
    std::string name;
    std::optional<std::string> description;
};
// An absent description stays an empty optional, which projects_post turns into an empty string.
constexpr std::array<record::Field<sj::Value, ProjectCreateBody>, 2> kProjectCreateBody{
    record::field<&ProjectCreateBody::name, &sj::read_string>("name"),
    record::optional_field<&ProjectCreateBody::description, &read_present_string>("description"),
};

struct ProjectBody {
    std::string name;
};
constexpr std::array<record::Field<sj::Value, ProjectBody>, 1> kProjectBody{
    record::field<&ProjectBody::name, &sj::read_string>("name"),
};

// ---- checks ---------------------------------------------------------------------------------------

bool context_member_ok(std::string_view text) {
    if (text.size() > kMaxContextBytes) return false;
    // An id of dots alone would become a "." or ".." segment of every service path.
    std::size_t pos = 0;
    // next_scalar moves `pos` past the scalar it returns, which is what ends the loop. Empty text
    // never enters it and passes.
    while (pos < text.size()) {
        if (is_control(nalvo::core::unicode::next_scalar(text, pos))) return false;
    }
    return true;
}

// True for "." and "..", false for "a..". The explicit empty test is needed because
// find_first_not_of also gives npos for an empty string, which would otherwise count as dots.
bool dots_only(std::string_view id) {
    return !id.empty() && id.find_first_not_of('.') == std::string_view::npos;
}

// Gives both context handlers the same answer shape. The four keys are the ones kContextBody
// reads, so a page can edit this object and send it back.
json context_json(const openstack::VqnsContext& c) {
    return json{{"project_id", c.project_id},
                {"project_name", c.project_name},
                {"region_id", c.region_id},
                {"region_name", c.region_name}};
}

}  // namespace

// ---- preferences ----------------------------------------------------------------------------------

AnswerTask prefs_get(route::Request, const Preferences& prefs) {
    auto reading = prefs.read();
    auto text = co_await std::move(reading);
    if (!text) co_return error_answer(500, text.error());
    json stored = json::object();
    // When nothing is stored yet, `stored` stays an empty object and the page gets `{"prefs": {}}`
    // instead of an error.
    if (*text) {
        // A damaged file reads as no preferences; the next PUT replaces it.
        auto parsed = nalvo::core::parse_untrusted(**text);
        if (parsed) stored = std::move(*parsed);
    }
    co_return route::json_response(json{{"prefs", std::move(stored)}});
}

AnswerTask prefs_put(route::Request request, Preferences& prefs) {
    auto body = route::extract_json_body(request, "struct PrefsBody", kPrefsBody);
    if (!body) co_return std::move(body.error());
    const json& submitted = body->prefs;
    // All checks come before the store is touched, so a refused request leaves the saved
    // preferences as they were. One bad key refuses the whole object; the good keys are not saved
    // on their own.
    if (submitted.size() > kMaxPrefKeys) co_return error_answer(422, kMsgTooManyKeys);
    for (const auto& [key, value] : submitted.items()) {
        if (!std::string_view(key).starts_with(kPrefKeyPrefix) || key.size() > kMaxPrefKeyBytes)
            co_return error_answer(422, kMsgBadKey);
    }
    // The size limit applies to the text that will be stored, not to the request as sent. That
    // text holds only the submitted keys: nothing is merged with the stored ones, so a page has to
    // send every key it wants to keep.
    std::string text = nalvo::core::dump(submitted);
    if (text.size() > kMaxPrefsBytes) co_return error_answer(422, kMsgTooLarge);
    auto replacing = prefs.replace(std::move(text));
    auto saved = co_await std::move(replacing);
    if (!saved) co_return error_answer(500, saved.error());
    co_return route::json_response(json{{"saved", *saved}});
}

// ---- context --------------------------------------------------------------------------------------

AnswerTask context_get(route::Request, const Projects& projects) {
    const std::shared_ptr<openstack::VqnsBackend> backend = projects.backend();
    if (!backend) co_return error_answer(404, kMsgNotServiceMode);
    co_return route::json_response(
        json{{"context", context_json(openstack::vqns_context_snapshot(*backend))}});
}

AnswerTask context_put(route::Request request, const Projects& projects) {
    // The body is decoded before the mode is looked at, so a malformed body gets its own error
    // even when the daemon has no backend.
    auto body = route::extract_json_body(request, "struct VqnsContext", kContextBody);
    if (!body) co_return std::move(body.error());
    const std::shared_ptr<openstack::VqnsBackend> backend = projects.backend();
    if (!backend) co_return error_answer(404, kMsgNotServiceMode);
    const openstack::VqnsContext& c = *body;
    // The four members share the length and control character checks, but only the ids are tested
    // for dots. A project named ".." is accepted as a display name and refused as an id.
    const bool ok = context_member_ok(c.project_id) && context_member_ok(c.project_name) &&
                    context_member_ok(c.region_id) && context_member_ok(c.region_name) &&
                    !dots_only(c.project_id) && !dots_only(c.region_id);
    if (!ok) co_return error_answer(422, kMsgBadContext);
    // `c` refers into `*body` and must not be read after this move, so the answer is built from a
    // new snapshot of the backend.
    openstack::set_vqns_context(*backend, std::move(*body));
    co_return route::json_response(
        json{{"context", context_json(openstack::vqns_context_snapshot(*backend))}});
}

// ---- projects -------------------------------------------------------------------------------------

AnswerTask projects_get(route::Request, const Projects& projects) {
    const std::shared_ptr<openstack::OpenStackClient> cloud = projects.client();
    if (!cloud) co_return no_cloud_answer();
    // Copied before the listing suspends: a switch made by another request during the wait does
    // not show in `active`.
    const std::string active = cloud->current_project_name();
    auto names = co_await openstack::list_project_names(*cloud);
    co_return route::json_response(
        json{{"active", active}, {"base", cloud->base_project_name()}, {"projects", std::move(names)}});
}

AnswerTask projects_post(route::Request request, const Projects& projects, const AuditTrail& audit) {
    auto body = route::extract_json_body(request, "struct ProjectCreateBody", kProjectCreateBody);
    if (!body) co_return std::move(body.error());
    const std::shared_ptr<openstack::OpenStackClient> cloud = projects.client();
    if (!cloud) co_return no_cloud_answer();
    // The trimmed name is what gets checked, created, audited and returned, so " demo " becomes
    // "demo" everywhere.
    const std::string name(nalvo::core::unicode::trim(body->name));
    if (!is_project_name(name)) co_return error_answer(422, kMsgBadProjectName);
    const std::string description = without_controls(body->description.value_or(""), kMaxDescription);

    // The agent's creation: find the app-made project of that name or make it, grant the token's
    // roles on it, then switch the client there.
    const agent::ToolHandle create = agent::project_create_tool(cloud);
    // These arguments are moved into the call, so the audit record below builds its own object
    // from `name` and `description`, which stay intact.
    json arguments = {{"description", description}, {"name", name}};
    auto creating = create->call(std::move(arguments));
    auto made = co_await std::move(creating);
    // Recorded before the result is examined, so a failed creation leaves a record too. Requests
    // turned away earlier, for a bad name or a missing client, never reach the tool and leave
    // none.
    audit.record_ui_action("project_create", json{{"description", description}, {"name", name}},
                           agent::Risk::Medium, made.has_value());
    if (!made) {
        std::string text = made.error().full();
        // The tool reports failure as text, so the refusal is recognised by its "403" and the hint
        // about the admin role is appended to the cloud's own message.
        if (text.find("403") != std::string::npos) text += kAdminHint;
        co_return error_answer(422, text);
    }
    const json& answer = *made;
    co_return route::json_response(json{{"active", nalvo::core::json_get(answer, "active")},
                                        {"existing", nalvo::core::json_get(answer, "existing")},
                                        {"id", nalvo::core::json_get(answer, "id")},
                                        {"name", name}});
}

AnswerTask project_put(route::Request request, const Projects& projects) {
    auto body = route::extract_json_body(request, "struct ProjectBody", kProjectBody);
    if (!body) co_return std::move(body.error());
    const std::shared_ptr<openstack::OpenStackClient> cloud = projects.client();
    if (!cloud) co_return no_cloud_answer();
    // Only trimmed here: is_project_name is not applied, and client_switch_project decides whether
    // the name can be used. Its refusal is answered as 422.
    std::string name(nalvo::core::unicode::trim(body->name));
    auto switched = co_await openstack::client_switch_project(*cloud, std::move(name));
    if (!switched) co_return error_422(switched.error());
    // `name` was moved into the switch, so the answer asks the client which project it is in now.
    co_return route::json_response(json{{"active", cloud->current_project_name()}});
}

}  // namespace vqn::daemon::routes
