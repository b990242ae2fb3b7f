// The pages' preferences in ui-prefs.json, the service-mode context of the top bar, and the list,
// creation and switch of the project the daemon's cloud client works in.
#include <algorithm>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "projects.hpp"
#include "routes.hpp"
#include "vqn-agent/cloud_tools.hpp"
#include "vqn-openstack/identity.hpp"

namespace vqn::daemon::routes {

namespace {

namespace sj = nalvo::core::strict_json;
namespace record = nalvo::core::json_record;

inline constexpr std::size_t kMaxPrefKeys = 100;
inline constexpr std::size_t kMaxPrefKeyBytes = 80;
inline constexpr std::size_t kMaxPrefsBytes = 524'288;
inline constexpr std::string_view kPrefKeyPrefix = "vqn.";
inline constexpr std::string_view kMsgTooManyKeys = "quá nhiều khoá";
inline constexpr std::string_view kMsgBadKey = "chỉ nhận khoá bắt đầu bằng 'vqn.'";
inline constexpr std::string_view kMsgTooLarge = "dữ liệu quá lớn";
inline constexpr std::string_view kMsgNotServiceMode = "daemon không chạy ở chế độ VQNS";
inline constexpr std::string_view kMsgBadContext = "ngữ cảnh không hợp lệ";
inline constexpr std::size_t kMaxContextBytes = 255;
inline constexpr std::string_view kMsgBadProjectName = "tên project 3-48 ký tự, chỉ gồm chữ, số, '-' và '_'";
inline constexpr std::string_view kAdminHint = " (tài khoản chưa có quyền tạo project: cần vai trò admin)";

// ---- bodies ---------------------------------------------------------------------------------------

// The value as the daemon's JSON type; a member given twice keeps its last value.
json to_json_value(const sj::Value& v) {
    struct Visitor {
        json operator()(std::nullptr_t) const { return nullptr; }
        json operator()(bool b) const { return b; }
        json operator()(std::int64_t n) const { return n; }
        json operator()(std::uint64_t n) const { return n; }
        json operator()(const sj::Float& f) const { return f.value; }
        json operator()(const std::string& t) const { return t; }
        json operator()(const sj::Array& a) const {
            json out = json::array();
            for (const auto& e : a) out.push_back(to_json_value(e));
            return out;
        }
        json operator()(const sj::Object& o) const {
            json out = json::object();
            for (const auto& [key, value] : o) out[key] = to_json_value(value);
            return out;
        }
    };
    return std::visit(Visitor{}, v.data);
}

Result<json> read_prefs_object(const sj::Value& v) {
    if (!v.as_object())
        return nalvo::core::fail(nalvo::core::Code::InvalidInput,
                                 "invalid type: " + sj::describe(v) + ", expected a map");
    return to_json_value(v);
}

struct PrefsBody {
    json prefs;
};
constexpr std::array<record::Field<sj::Value, PrefsBody>, 1> kPrefsBody{
    record::field<&PrefsBody::prefs, &read_prefs_object>("prefs"),
};

Result<std::string> read_text_or_empty(const sj::Value& v) {
    return sj::read_string(v);
}
constexpr std::array<record::Field<sj::Value, openstack::VqnsContext>, 4> kContextBody{
    record::field<&openstack::VqnsContext::project_id, &sj::read_string>("project_id"),
    record::optional_field<&openstack::VqnsContext::project_name, &read_text_or_empty>("project_name"),
    record::field<&openstack::VqnsContext::region_id, &sj::read_string>("region_id"),
    record::optional_field<&openstack::VqnsContext::region_name, &read_text_or_empty>("region_name"),
};

struct ProjectCreateBody {
    std::string name;
    std::optional<std::string> description;
};
Result<std::optional<std::string>> read_optional_text(const sj::Value& v) {
    auto t = sj::read_string(v);
    if (!t) return std::unexpected(std::move(t.error()));
    return std::optional<std::string>(std::move(*t));
}
constexpr std::array<record::Field<sj::Value, ProjectCreateBody>, 2> kProjectCreateBody{
    record::field<&ProjectCreateBody::name, &sj::read_string>("name"),
    record::optional_field<&ProjectCreateBody::description, &read_optional_text>("description"),
};

struct ProjectBody {
    std::string name;
};
constexpr std::array<record::Field<sj::Value, ProjectBody>, 1> kProjectBody{
    record::field<&ProjectBody::name, &sj::read_string>("name"),
};

// ---- checks ---------------------------------------------------------------------------------------

bool is_control(char32_t c) {
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

bool context_member_ok(std::string_view text) {
    if (text.size() > kMaxContextBytes) return false;
    // An id of dots alone would become a "." or ".." segment of every service path.
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (is_control(nalvo::core::unicode::next_scalar(text, pos))) return false;
    }
    return true;
}

bool dots_only(std::string_view id) {
    return !id.empty() && id.find_first_not_of('.') == std::string_view::npos;
}

bool is_project_name(std::string_view name) {
    return name.size() >= 3 && name.size() <= 48 && std::all_of(name.begin(), name.end(), [](char c) {
               return nalvo::core::text::is_ascii_alnum(c) || c == '-' || c == '_';
           });
}

// The description without control characters, cut to its first 200 scalar values, not trimmed.
std::string clean_description(std::string_view given) {
    std::string out;
    std::size_t kept = 0;
    std::size_t pos = 0;
    while (pos < given.size() && kept < 200) {
        const std::size_t start = pos;
        if (is_control(nalvo::core::unicode::next_scalar(given, pos))) continue;
        out.append(given.substr(start, pos - start));
        ++kept;
    }
    return out;
}

json context_json(const openstack::VqnsContext& c) {
    return json{{"project_id", c.project_id},
                {"project_name", c.project_name},
                {"region_id", c.region_id},
                {"region_name", c.region_name}};
}

}  // namespace

// ---- preferences ----------------------------------------------------------------------------------

AnswerTask prefs_get(State state, route::Request) {
    const DaemonState& s = *state;
    if (s.prefs_path.empty()) co_return route::json_response(json{{"prefs", json::object()}});
    const std::filesystem::path path = s.prefs_path;
    auto text = co_await nalvo::core::blocking(*s.runtime, [&path]() -> Result<std::optional<std::string>> {
        auto read = nalvo::core::read_file(path);
        if (read) return std::optional<std::string>(std::move(*read));
        std::error_code ec;
        if (!std::filesystem::exists(path, ec) && !ec) return std::optional<std::string>();
        return std::unexpected(std::move(read.error()));
    });
    if (!text) co_return error_answer(500, text.error());
    json prefs = json::object();
    if (*text) {
        // A damaged file reads as no preferences; the next PUT replaces it.
        auto parsed = nalvo::core::parse_untrusted(**text);
        if (parsed) prefs = std::move(*parsed);
    }
    co_return route::json_response(json{{"prefs", std::move(prefs)}});
}

AnswerTask prefs_put(State state, route::Request request) {
    auto body = route::extract_json_body(request, "struct PrefsBody", kPrefsBody);
    if (!body) co_return std::move(body.error());
    const json& prefs = body->prefs;
    if (prefs.size() > kMaxPrefKeys) co_return error_answer(422, kMsgTooManyKeys);
    for (const auto& [key, value] : prefs.items()) {
        if (!std::string_view(key).starts_with(kPrefKeyPrefix) || key.size() > kMaxPrefKeyBytes)
            co_return error_answer(422, kMsgBadKey);
    }
    const std::string text = nalvo::core::dump(prefs);
    if (text.size() > kMaxPrefsBytes) co_return error_answer(422, kMsgTooLarge);
    DaemonState& s = *state;
    if (s.prefs_path.empty()) co_return route::json_response(json{{"saved", false}});
    const std::filesystem::path path = s.prefs_path;
    std::mutex& write_lock = *s.prefs_write;
    auto written = co_await nalvo::core::blocking(*s.runtime, [&] {
        // One write at a time, held on the blocking pool: the file is always one whole body.
        std::lock_guard lock(write_lock);
        return nalvo::core::replace_file(path, text, 0600);
    });
    if (!written) co_return error_answer(500, written.error());
    co_return route::json_response(json{{"saved", true}});
}

// ---- context --------------------------------------------------------------------------------------

AnswerTask context_get(State state, route::Request) {
    if (!state->service_backend) co_return error_answer(404, kMsgNotServiceMode);
    co_return route::json_response(
        json{{"context", context_json(openstack::vqns_context_snapshot(*state->service_backend))}});
}

AnswerTask context_put(State state, route::Request request) {
    auto body = route::extract_json_body(request, "struct VqnsContext", kContextBody);
    if (!body) co_return std::move(body.error());
    if (!state->service_backend) co_return error_answer(404, kMsgNotServiceMode);
    const openstack::VqnsContext& c = *body;
    const bool ok = context_member_ok(c.project_id) && context_member_ok(c.project_name) &&
                    context_member_ok(c.region_id) && context_member_ok(c.region_name) &&
                    !dots_only(c.project_id) && !dots_only(c.region_id);
    if (!ok) co_return error_answer(422, kMsgBadContext);
    openstack::set_vqns_context(*state->service_backend, std::move(*body));
    co_return route::json_response(
        json{{"context", context_json(openstack::vqns_context_snapshot(*state->service_backend))}});
}

// ---- projects -------------------------------------------------------------------------------------

AnswerTask projects_get(State state, route::Request) {
    const std::shared_ptr<openstack::OpenStackClient> cloud = state->cloud;
    if (!cloud) co_return no_cloud_answer();
    const std::string active = cloud->current_project_name();
    auto names = co_await openstack::list_project_names(*cloud);
    co_return route::json_response(
        json{{"active", active}, {"base", cloud->base_project_name()}, {"projects", std::move(names)}});
}

AnswerTask projects_post(State state, route::Request request) {
    auto body = route::extract_json_body(request, "struct ProjectCreateBody", kProjectCreateBody);
    if (!body) co_return std::move(body.error());
    const std::shared_ptr<openstack::OpenStackClient> cloud = state->cloud;
    if (!cloud) co_return no_cloud_answer();
    const std::string name(nalvo::core::unicode::trim(body->name));
    if (!is_project_name(name)) co_return error_answer(422, kMsgBadProjectName);
    const std::string description = clean_description(body->description.value_or(""));

    // The agent's creation: find the app-made project of that name or make it, grant the token's
    // roles on it, then switch the client there.
    const agent::ToolHandle create = agent::project_create_tool(cloud);
    json arguments = {{"description", description}, {"name", name}};
    auto made = co_await create->call(std::move(arguments));
    audit_ui_action(*state, "project_create", json{{"description", description}, {"name", name}},
                    agent::Risk::Medium, made.has_value());
    if (!made) {
        std::string text = made.error().full();
        if (text.find("403") != std::string::npos) text += kAdminHint;
        co_return error_answer(422, text);
    }
    const json& answer = *made;
    co_return route::json_response(json{{"active", nalvo::core::json_get(answer, "active")},
                                        {"existing", nalvo::core::json_get(answer, "existing")},
                                        {"id", nalvo::core::json_get(answer, "id")},
                                        {"name", name}});
}

AnswerTask project_put(State state, route::Request request) {
    auto body = route::extract_json_body(request, "struct ProjectBody", kProjectBody);
    if (!body) co_return std::move(body.error());
    const std::shared_ptr<openstack::OpenStackClient> cloud = state->cloud;
    if (!cloud) co_return no_cloud_answer();
    std::string name(nalvo::core::unicode::trim(body->name));
    auto switched = co_await openstack::client_switch_project(*cloud, std::move(name));
    if (!switched) co_return error_422(switched.error());
    co_return route::json_response(json{{"active", cloud->current_project_name()}});
}

}  // namespace vqn::daemon::routes
