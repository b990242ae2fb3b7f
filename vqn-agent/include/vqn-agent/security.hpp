// Security add-ons: the records the daemon keeps in addons.json, the store behind the agent's three
// add-on tools and the pages' list, and those tools.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/runtime.hpp"
#include "vqn-agent/tool.hpp"

namespace vqn::agent {

// In this order, which is also the order of texts and schemas.
enum class AddonKind : std::uint8_t { Firewall, Waf, Ids, Siem, Hsm, Antimalware, Bastion };
enum class AddonScope : std::uint8_t { Regional, Tenant, Project };

inline constexpr std::array<std::string_view, 7> kAddonKindNames = {
    "firewall", "waf", "ids", "siem", "hsm", "antimalware", "bastion"};
inline constexpr std::array<std::string_view, 3> kAddonScopeNames = {"regional", "tenant", "project"};
inline constexpr std::string_view kAddonActive = "active";

[[nodiscard]] std::string_view addon_kind_name(AddonKind kind);
[[nodiscard]] std::string_view addon_scope_name(AddonScope scope);
// Exact names only ("WAF" is none).
[[nodiscard]] std::optional<AddonKind> parse_addon_kind(std::string_view name);
[[nodiscard]] std::optional<AddonScope> parse_addon_scope(std::string_view name);

// One add-on, fields in the order of addons.json.
struct Addon {
    std::string id;  // "addon-{kind}-{hex}"
    AddonKind kind = AddonKind::Firewall;
    std::string name;  // by convention the id of the design component it implements
    AddonScope scope = AddonScope::Project;
    std::string scope_id;
    std::string status{kAddonActive};
    std::uint64_t created_ms = 0;
    json config = json::object();
    friend bool operator==(const Addon&, const Addon&) = default;
};

struct AddonSpec {
    AddonKind kind = AddonKind::Firewall;
    std::string name;
    AddonScope scope = AddonScope::Project;
    std::string scope_id;
    json config = json::object();
};

// An add-on as tool results and the daemon's answers carry it (members in key order).
[[nodiscard]] json addon_json(const Addon& addon);
// The text of addons.json: the whole list, fields in declared order, two-space indentation.
[[nodiscard]] std::string addons_file_text(const std::vector<Addon>& addons);
// The list in a file's text; anything that is not an array of whole add-on records is refused.
[[nodiscard]] Result<std::vector<Addon>> parse_addons_file(std::string_view text);

// The store of add-ons. Each operation may fail with an error text.
class AddonStore {
public:
    virtual ~AddonStore() = default;
    [[nodiscard]] virtual boost::asio::awaitable<Result<std::vector<Addon>>> list() = 0;
    // An add-on of the same kind, name, scope and scope id is answered as it is; else a new one.
    [[nodiscard]] virtual boost::asio::awaitable<Result<Addon>> deploy(AddonSpec spec) = 0;
    // Every add-on of that id; "không có add-on '{id}'" when there is none.
    [[nodiscard]] virtual boost::asio::awaitable<Result<void>> remove(std::string id) = 0;
};

// The add-ons of addons.json in creation order. The file is read once, when the store is opened
// (a missing, unreadable or malformed file gives an empty store), and replaced whole after every
// change while the list is locked, so the file always holds one state of the list. A write that
// fails is logged as a warning and the change stays in memory.
class AddonFileStore final : public AddonStore {
public:
    // `runtime` runs the file work on its blocking pool; `clock` gives the times of new add-ons.
    [[nodiscard]] static std::shared_ptr<AddonFileStore> open(std::filesystem::path path,
                                                              nalvo::core::Runtime& runtime,
                                                              nalvo::core::WallClockMs clock);

    boost::asio::awaitable<Result<std::vector<Addon>>> list() override;
    boost::asio::awaitable<Result<Addon>> deploy(AddonSpec spec) override;
    boost::asio::awaitable<Result<void>> remove(std::string id) override;

    const std::filesystem::path& path() const;

    struct State;
    explicit AddonFileStore(std::unique_ptr<State> state);
    ~AddonFileStore() override;

private:
    std::unique_ptr<State> state_;
};

inline constexpr std::string_view kAddonListName = "addon_list";
inline constexpr std::string_view kAddonDeployName = "addon_deploy";
inline constexpr std::string_view kAddonRemoveName = "addon_remove";
// The target of the store's warnings.
inline constexpr std::string_view kAddonLogTarget = "vqn_agent::security";

// Safe, medium and high whatever the arguments; each holds the store.
[[nodiscard]] ToolHandle addon_list_tool(std::shared_ptr<AddonStore> store);
[[nodiscard]] ToolHandle addon_deploy_tool(std::shared_ptr<AddonStore> store);
[[nodiscard]] ToolHandle addon_remove_tool(std::shared_ptr<AddonStore> store);
// The three, in that order.
[[nodiscard]] std::vector<ToolHandle> addon_tools(const std::shared_ptr<AddonStore>& store);

}  // namespace vqn::agent
