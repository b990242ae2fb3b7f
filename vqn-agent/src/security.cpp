// The add-on store over addons.json and the three add-on tools. Every change replaces the file
// whole under the store's mutex, so a crash or a full disk leaves the previous file intact.
#include "vqn-agent/security.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <span>

#include "cloud_tool.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/strict_json.hpp"
#include "core/unicode.hpp"
#include "json_tree.hpp"
#include "vqn-agent/catalogue.hpp"

namespace vqn::agent {

namespace sj = nalvo::core::strict_json;
using nalvo::core::Code;
using nalvo::core::json_get;
using nalvo::core::json_text;

namespace {

// The first placeholder takes the rejected value, the second the accepted names from joined().
// Being constexpr, these patterns let fmt check placeholders against arguments at compile time.
constexpr std::string_view kMsgBadKind = "kind '{}' không hỗ trợ ({})";
constexpr std::string_view kMsgBadScope = "scope '{}' không hợp lệ ({})";
constexpr std::string_view kMsgNoAddon = "không có add-on '{}'";
constexpr std::string_view kNameSeparator = " | ";
constexpr std::string_view kRecordName = "struct Addon";

// Ids differ by the count of add-ons before the new one, spread by this multiplier (0x9E37).
constexpr std::uint64_t kIdMultiplier = 40503;

// A file this large is still read; past it the file counts as malformed.
constexpr nalvo::core::JsonLimits kFileLimits{.max_depth = sj::kMaxDepth, .max_bytes = 64u << 20};

// The separator goes in once out holds text, so {"a", "b"} gives "a | b" with nothing at either
// end, and an empty table gives an empty string.
template <std::size_t N>
std::string joined(const std::array<std::string_view, N>& names) {
    std::string out;
    for (auto n : names) {
        if (!out.empty()) out += kNameSeparator;
        out += n;
    }
    return out;
}

// The position in the table is the enumerator's value, so a table must list its names in the
// enumerators' order, counting from 0: a match at i = 1 gives the enumerator with value 1. The
// comparison is exact, case included, and an unmatched name gives nullopt for the caller to
// report.
template <class E, std::size_t N>
std::optional<E> parse_name(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t i = 0; i < N; ++i) {
        if (names[i] == name) return static_cast<E>(i);
    }
    return std::nullopt;
}

Result<std::string> read_text_field(const sj::Value& v, std::string_view field) {
    auto text = sj::read_string(v);
    if (!text) return std::unexpected(sj::in_field(field, text.error()));
    return text;
}

// Stops at the first bad field, so no partly filled record gets out. Kind and scope must match
// their tables exactly: unlike tool arguments, values from the file are not trimmed.
Result<Addon> read_addon(const sj::Value& v) {
    // The reads f[0] to f[7] below follow the order of this list. Inserting or moving a name here
    // means renumbering them, or a value lands in the wrong member.
    auto fields = sj::record_fields(
        v, kRecordName,
        {{"id"}, {"kind"}, {"name"}, {"scope"}, {"scope_id"}, {"status"}, {"created_ms"}, {"config"}});
    if (!fields) return std::unexpected(fields.error());
    const auto& f = *fields;
    Addon a;
    auto id = read_text_field(*f[0], "id");
    if (!id) return std::unexpected(id.error());
    a.id = std::move(*id);
    auto kind = read_text_field(*f[1], "kind");
    if (!kind) return std::unexpected(kind.error());
    auto kind_value = parse_addon_kind(*kind);
    if (!kind_value) return nalvo::core::fail(Code::InvalidInput, "kind: unknown variant `" + *kind + "`");
    a.kind = *kind_value;
    auto name = read_text_field(*f[2], "name");
    if (!name) return std::unexpected(name.error());
    a.name = std::move(*name);
    auto scope = read_text_field(*f[3], "scope");
    if (!scope) return std::unexpected(scope.error());
    auto scope_value = parse_addon_scope(*scope);
    if (!scope_value) return nalvo::core::fail(Code::InvalidInput, "scope: unknown variant `" + *scope + "`");
    a.scope = *scope_value;
    auto scope_id = read_text_field(*f[4], "scope_id");
    if (!scope_id) return std::unexpected(scope_id.error());
    a.scope_id = std::move(*scope_id);
    auto status = read_text_field(*f[5], "status");
    if (!status) return std::unexpected(status.error());
    a.status = std::move(*status);
    auto created = sj::read_integer<std::uint64_t>(*f[6], "u64");
    if (!created) return std::unexpected(sj::in_field("created_ms", created.error()));
    a.created_ms = *created;
    // Checked before the conversion, so a config holding a list, say, is refused here and a loaded
    // Addon has an object as its config.
    if (!f[7]->as_object()) return nalvo::core::fail(Code::InvalidInput, "config: expected a map");
    auto config = detail::to_json(*f[7]);
    if (!config) return std::unexpected(sj::in_field("config", config.error()));
    a.config = std::move(*config);
    return a;
}

std::string lower_hex(std::uint64_t value) {
    return fmt::format("{:x}", value);
}

// A required text argument: a JSON string, trimmed of White_Space, not empty.
Result<std::string> text_argument(const json& arguments, std::string_view key) {
    auto value = required_str_param(arguments, key);
    if (!value) return value;
    const std::string_view trimmed = nalvo::core::unicode::trim(*value);
    if (trimmed.empty()) return detail::invalid(std::string(kMsgMissingParamPrefix) + std::string(key) + "'");
    return std::string(trimmed);
}

// Arguments are checked in the order kind, scope, name, scope_id and the first failure is
// returned, so two bad arguments are reported one at a time. All four are trimmed, which lets " x
// " and "x" count as the same name when deploy_now compares.
Result<AddonSpec> read_spec(const json& arguments) {
    AddonSpec spec;
    auto kind = text_argument(arguments, "kind");
    if (!kind) return std::unexpected(kind.error());
    auto kind_value = parse_addon_kind(*kind);
    if (!kind_value) return detail::invalid(fmt::format(kMsgBadKind, *kind, joined(kAddonKindNames)));
    spec.kind = *kind_value;
    auto scope = text_argument(arguments, "scope");
    if (!scope) return std::unexpected(scope.error());
    auto scope_value = parse_addon_scope(*scope);
    if (!scope_value) return detail::invalid(fmt::format(kMsgBadScope, *scope, joined(kAddonScopeNames)));
    spec.scope = *scope_value;
    auto name = text_argument(arguments, "name");
    if (!name) return std::unexpected(name.error());
    spec.name = std::move(*name);
    auto scope_id = text_argument(arguments, "scope_id");
    if (!scope_id) return std::unexpected(scope_id.error());
    spec.scope_id = std::move(*scope_id);
    const json& config = json_get(arguments, "config");
    // Anything but an object is replaced by {} instead of being refused. read_addon demands a map,
    // so this keeps a deployed record readable after a restart.
    spec.config = config.is_object() ? config : json::object();
    return spec;
}

// The names come from the same tables that parse_name searches, so the choices declared in the
// schema and the values a call accepts stay in step when a table changes.
json string_enum(std::span<const std::string_view> names) {
    json list = json::array();
    for (auto n : names) list.push_back(n);
    return {{"type", "string"}, {"enum", std::move(list)}};
}

json deploy_schema() {
    return {
        {"type", "object"},
        {"required", {"kind", "name", "scope", "scope_id"}},
        {"properties",
         {{"kind", string_enum(kAddonKindNames)},
          {"name", detail::string_schema()},
          {"scope", string_enum(kAddonScopeNames)},
          {"scope_id", detail::string_schema()},
          {"config", {{"type", "object"}}}}},
    };
}

json remove_schema() {
    return {{"type", "object"}, {"required", {"id"}}, {"properties", {{"id", detail::string_schema()}}}};
}

// One add-on tool: its declaration and the store operation a call runs.
class AddonTool final : public Tool {
public:
    using CallFn = boost::asio::awaitable<Result<json>> (*)(AddonStore& store, json arguments);
    // Name and description are kept as views, so both must point at text that outlives the tool.
    // The schema and the call are plain function pointers without captured state: what a call
    // needs reaches it through the store.
    AddonTool(std::string_view name, std::string_view description, json (*schema)(), Risk risk, CallFn call,
              std::shared_ptr<AddonStore> store)
        : name_(name),
          description_(description),
          schema_(schema),
          risk_(risk),
          call_(call),
          store_(std::move(store)) {}

    std::string_view name() const override { return name_; }
    std::string_view description() const override { return description_; }
    json parameters() const override { return schema_(); }
    // The risk ignores the arguments. In plan mode tool_specs therefore offers the list tool,
    // built with Risk::Safe, and leaves out deploy and remove.
    Risk risk(const json&) const override { return risk_; }
    boost::asio::awaitable<Result<json>> call(json arguments) const override {
        co_return co_await call_(*store_, std::move(arguments));
    }

private:
    std::string_view name_;
    std::string_view description_;
    json (*schema_)();
    Risk risk_;
    CallFn call_;
    std::shared_ptr<AddonStore> store_;
};

boost::asio::awaitable<Result<json>> list_call(AddonStore& store, json) {
    auto addons = co_await store.list();
    if (!addons) co_return nalvo::core::pass_error(std::move(addons));
    // Starting from an array makes an empty store answer [] and not null.
    json out = json::array();
    for (const auto& a : *addons) out.push_back(addon_json(a));
    co_return out;
}

boost::asio::awaitable<Result<json>> deploy_call(AddonStore& store, json arguments) {
    auto spec = read_spec(arguments);
    if (!spec) co_return nalvo::core::pass_error(std::move(spec));
    auto addon = co_await store.deploy(std::move(*spec));
    if (!addon) co_return nalvo::core::pass_error(std::move(addon));
    co_return addon_json(*addon);
}

boost::asio::awaitable<Result<json>> remove_call(AddonStore& store, json arguments) {
    auto id = text_argument(arguments, "id");
    if (!id) co_return nalvo::core::pass_error(std::move(id));
    // The id is passed as a copy, since the reply below still needs it. An id that matches nothing
    // comes back as the store's error.
    auto removed = co_await store.remove(*id);
    if (!removed) co_return nalvo::core::pass_error(std::move(removed));
    co_return json{{"removed", *id}};
}

}  // namespace

std::string_view addon_kind_name(AddonKind kind) {
    return kAddonKindNames[static_cast<std::size_t>(kind)];
}

std::string_view addon_scope_name(AddonScope scope) {
    return kAddonScopeNames[static_cast<std::size_t>(scope)];
}

std::optional<AddonKind> parse_addon_kind(std::string_view name) {
    return parse_name<AddonKind>(kAddonKindNames, name);
}

std::optional<AddonScope> parse_addon_scope(std::string_view name) {
    return parse_name<AddonScope>(kAddonScopeNames, name);
}

json addon_json(const Addon& a) {
    return {{"id", a.id},
            {"kind", addon_kind_name(a.kind)},
            {"name", a.name},
            {"scope", addon_scope_name(a.scope)},
            {"scope_id", a.scope_id},
            {"status", a.status},
            {"created_ms", a.created_ms},
            {"config", a.config}};
}

// Writes the same eight members that read_addon asks for, so what is saved can be loaded again; a
// new member needs a change in both. ordered_json keeps the members in the order of assignment,
// where plain json would sort them.
std::string addons_file_text(const std::vector<Addon>& addons) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& a : addons) {
        nlohmann::ordered_json record;
        record["id"] = a.id;
        record["kind"] = addon_kind_name(a.kind);
        record["name"] = a.name;
        record["scope"] = addon_scope_name(a.scope);
        record["scope_id"] = a.scope_id;
        record["status"] = a.status;
        record["created_ms"] = a.created_ms;
        // The generic value keeps its members sorted, and so does the copy.
        record["config"] = nlohmann::ordered_json(a.config);
        list.push_back(std::move(record));
    }
    return nalvo::core::dump(list, 2);
}

// The top level must be an array: "[]" gives an empty list, while "{}" fails with the invalid-type
// error.
Result<std::vector<Addon>> parse_addons_file(std::string_view text) {
    auto doc = sj::parse(text, kFileLimits);
    if (!doc) return std::unexpected(doc.error());
    if (!doc->as_array())
        return nalvo::core::fail(Code::InvalidInput,
                                 "invalid type: " + sj::describe(*doc) + ", expected a sequence");
    return sj::read_array<Addon>(*doc, read_addon);
}

// ---- the file store -----------------------------------------------------------------------------

struct AddonFileStore::State {
    std::filesystem::path path;
    // Borrowed: the runtime has to outlive the store, as deploy and remove run their work on it.
    nalvo::core::Runtime* runtime = nullptr;
    nalvo::core::WallClockMs clock;
    // Guards the list and also orders the file writes: a change holds it from its search to the
    // end of its write, so an older list cannot overwrite a newer one.
    std::mutex mutex;
    std::vector<Addon> addons;  // creation order

    // With the mutex held: the whole list replaces the file, or the old file stays as it was.
    void write_locked() {
        // std::mutex is not recursive, so this must not lock again. A failed write is logged and
        // not returned: the deploy or remove still succeeds, and since a write holds the full
        // list, the next one that works saves this change too.
        if (auto written = nalvo::core::replace_file(path, addons_file_text(addons)); !written) {
            nalvo::core::log::warn(kAddonLogTarget,
                                   "add-ons not saved to {}: {}; the change is kept until the "
                                   "daemon stops",
                                   path.string(), written.error().full());
        }
    }

    // Search and insert happen under one lock, so two equal deploys at the same time yield one
    // record. Kind, name, scope and scope_id make up the identity; config is not compared, so a
    // repeat with another config returns the stored record unchanged and writes nothing.
    Addon deploy_now(const AddonSpec& spec) {
        std::lock_guard lock(mutex);
        for (const auto& a : addons) {
            if (a.kind == spec.kind && a.name == spec.name && a.scope == spec.scope &&
                a.scope_id == spec.scope_id)
                return a;
        }
        const std::uint64_t now_ms = clock();
        const std::string prefix = "addon-" + std::string(addon_kind_name(spec.kind)) + "-";
        // After a removal the count can repeat an earlier one, so an id may already be taken within
        // the same millisecond: the next count gives the next candidate until one is free.
        std::string id;
        // With now_ms = 1000 (0x3e8), count 0 gives 3e8, count 1 gives 9ddf and count 2 gives
        // 13f86. The multiplier is odd, so different counts give different candidates, and with n
        // add-ons stored at most n + 1 tries are needed.
        for (std::uint64_t count = addons.size();; ++count) {
            id = prefix + lower_hex(now_ms ^ (count * kIdMultiplier));
            const bool taken =
                std::any_of(addons.begin(), addons.end(), [&](const Addon& a) { return a.id == id; });
            if (!taken) break;
        }
        // The braces fill Addon by position, so they depend on the order of its members.
        // created_ms is a second clock reading and need not equal the time mixed into the id.
        Addon addon{std::move(id), spec.kind,     spec.name,
                    spec.scope,    spec.scope_id, std::string(kAddonActive),
                    clock(),       spec.config};
        addons.push_back(addon);
        write_locked();
        return addon;
    }

    Result<void> remove_now(const std::string& id) {
        std::lock_guard lock(mutex);
        // The remaining add-ons keep their creation order. A count of zero means the list is
        // unchanged, so the write is skipped.
        const auto removed = std::erase_if(addons, [&](const Addon& a) { return a.id == id; });
        if (removed == 0) return nalvo::core::fail(Code::NotFound, fmt::format(kMsgNoAddon, id));
        write_locked();
        return {};
    }
};

AddonFileStore::AddonFileStore(std::unique_ptr<State> state) : state_(std::move(state)) {}
AddonFileStore::~AddonFileStore() = default;

std::shared_ptr<AddonFileStore> AddonFileStore::open(std::filesystem::path path,
                                                     nalvo::core::Runtime& runtime,
                                                     nalvo::core::WallClockMs clock) {
    auto state = std::make_unique<State>();
    state->path = std::move(path);
    state->runtime = &runtime;
    // Calling an empty std::function would throw, so the wall clock stands in when the caller
    // passes none.
    state->clock = clock ? std::move(clock) : nalvo::core::WallClockMs(nalvo::core::now_unix_ms);
    // A file that cannot be read as a list of add-ons starts an empty store, without a word.
    if (auto text = nalvo::core::read_file(state->path)) {
        if (auto addons = parse_addons_file(*text)) state->addons = std::move(*addons);
    }
    return std::make_shared<AddonFileStore>(std::move(state));
}

const std::filesystem::path& AddonFileStore::path() const {
    return state_->path;
}

// Hands out a copy, so the caller can go through it while changes run. Nothing suspends while the
// lock is held, so the thread that took the mutex also releases it. A list waits for a running
// change, file write included.
boost::asio::awaitable<Result<std::vector<Addon>>> AddonFileStore::list() {
    std::lock_guard lock(state_->mutex);
    co_return state_->addons;
}

boost::asio::awaitable<Result<Addon>> AddonFileStore::deploy(AddonSpec spec) {
    State& state = *state_;
    // The file work runs on the blocking pool; the mutex is taken and released there.
    co_return co_await nalvo::core::blocking(*state.runtime, [&] { return state.deploy_now(spec); });
}

boost::asio::awaitable<Result<void>> AddonFileStore::remove(std::string id) {
    State& state = *state_;
    co_return co_await nalvo::core::blocking(*state.runtime, [&] { return state.remove_now(id); });
}

// ---- the tools ----------------------------------------------------------------------------------

ToolHandle addon_list_tool(std::shared_ptr<AddonStore> store) {
    return std::make_shared<const AddonTool>(kAddonListName, catalogue::kAddonList,
                                             detail::no_arguments_schema, Risk::Safe, list_call,
                                             std::move(store));
}

ToolHandle addon_deploy_tool(std::shared_ptr<AddonStore> store) {
    return std::make_shared<const AddonTool>(kAddonDeployName, catalogue::kAddonDeploy, deploy_schema,
                                             Risk::Medium, deploy_call, std::move(store));
}

ToolHandle addon_remove_tool(std::shared_ptr<AddonStore> store) {
    return std::make_shared<const AddonTool>(kAddonRemoveName, catalogue::kAddonRemove, remove_schema,
                                             Risk::High, remove_call, std::move(store));
}

// The three tools share one store, and so one list and one mutex: what the deploy tool adds shows
// in the next call of the list tool.
std::vector<ToolHandle> addon_tools(const std::shared_ptr<AddonStore>& store) {
    return {addon_list_tool(store), addon_deploy_tool(store), addon_remove_tool(store)};
}

}  // namespace vqn::agent
