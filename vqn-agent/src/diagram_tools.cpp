// The diagram tools: topology_diagram reads the project and answers its model once the model passes
// its own rules; diagram_design checks a proposal rule by rule and answers it normalised.
#include "vqn-agent/diagram_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "cloud_tool.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "vqn-agent/catalogue.hpp"

namespace vqn::agent {

using detail::invalid;
using nalvo::core::json_get;
using nalvo::core::json_text;
namespace unicode = nalvo::core::unicode;
namespace text = nalvo::core::text;

namespace {

// ---- the model's own rules ----------------------------------------------------------------------

constexpr std::string_view kIrVersion = "schema_version phải là 1 và diagram_type là 'architecture'";
constexpr std::string_view kIrNoTitle = "meta.title rỗng";
constexpr std::string_view kIrOutput = "meta.output '{}' phải là đường dẫn HTML tương đối, không chứa '..'";
constexpr std::string_view kIrPreset = "meta.visual_preset '{}' không hợp lệ";
constexpr std::string_view kIrNoComponent = "cần ít nhất một component";
constexpr std::string_view kIrBadId = "id '{}' không hợp lệ (^[a-zA-Z][a-zA-Z0-9_-]*$)";
constexpr std::string_view kIrRepeatedId = "id '{}' bị trùng";
constexpr std::string_view kIrBoundaryKind =
    "boundary '{}' có kind '{}' không hợp lệ (region | security-group)";
constexpr std::string_view kIrBoundaryWraps = "boundary '{}' tham chiếu component không tồn tại";
constexpr std::string_view kIrConnectionEnd = "connection tham chiếu '{}' không tồn tại";

// Compared without regard to ASCII case, so an output of "Map.HTML" passes.
constexpr std::string_view kHtmlSuffix = ".html";
// A model may leave the preset out; these names apply only when it gives one.
constexpr std::string_view kVisualPresets[] = {"classic", "signal-flow", "blueprint", "editorial"};
constexpr std::string_view kBoundaryKinds[] = {"region", "security-group"};

// An ASCII letter, then ASCII letters, digits, "_" or "-".
bool is_diagram_id(std::string_view id) {
    // The empty test has to come first, because front() on an empty view is undefined behaviour.
    if (id.empty() || !text::is_ascii_alpha(id.front())) return false;
    // Runs over the first letter again, which passes here too. "web-1" is accepted, "1web" has
    // already failed on its first character, and "web.1" fails here on the dot.
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return text::is_ascii_alnum(c) || c == '_' || c == '-'; });
}

// N is deduced from the array, so a choice can be added to a list without touching its callers.
// The match is exact: case and surrounding spaces count.
template <std::size_t N>
bool one_of(std::string_view value, const std::string_view (&choices)[N]) {
    return std::find(std::begin(choices), std::end(choices), value) != std::end(choices);
}

// ---- diagram_design -----------------------------------------------------------------------------

constexpr std::string_view kDdNoId = "{}: thiếu id";
constexpr std::string_view kDdBadId = "{}: id '{}' không hợp lệ (chữ cái đầu, chỉ chữ/số/_/-)";
constexpr std::string_view kDdGroupIdLong = "group.id '{}' quá dài (tối đa {} ký tự)";
constexpr std::string_view kDdGroupNoLabel = "group: thiếu label";
constexpr std::string_view kDdGroupLabelLong = "group.label dài quá {} ký tự";
constexpr std::string_view kDdNoGroup =
    "thiếu group {id,label}: mỗi lần vẽ thuộc một cụm thiết kế (vd {\"id\":\"attt2\",\"label\":\"ATTT cấp độ "
    "2\"}); cụm mới cho phạm vi/cấp độ khác, giữ nguyên cụm cũ";
constexpr std::string_view kDdTooMany =
    "{} thành phần là quá nhiều cho một lần vẽ (tối đa {}): gộp các thành phần cùng vai trò thành một (vd "
    "'Web x2') hoặc chia nhiều lần theo tầng";
constexpr std::string_view kDdRepeatedComponent = "thành phần '{}' bị khai báo hai lần";
constexpr std::string_view kDdFullIdLong =
    "id '{}' quá dài sau khi thêm tiền tố cụm (tối đa {} ký tự): rút gọn id";
constexpr std::string_view kDdBadType = "thành phần '{}': type không hợp lệ";
constexpr std::string_view kDdNoLabel = "thành phần '{}': thiếu label";
constexpr std::string_view kDdLabelLong =
    "thành phần '{}': label dài {} ký tự (tối đa {}): rút gọn theo vai trò, chi tiết đưa vào sublabel";
constexpr std::string_view kDdBadTier =
    "thành phần '{}': thiếu tier (số nguyên 0..6: 0 = biên, 1 = DMZ, 2 = ứng dụng, 3 = dữ liệu, 4 = quản "
    "trị/giám sát)";
constexpr std::string_view kDdSublabelLong =
    "thành phần '{}': sublabel dài {} ký tự (tối đa {}): chỉ giữ CIDR/vùng/chi tiết then chốt";
constexpr std::string_view kDdSelfLoop = "kết nối '{}' tự nối với chính nó";
constexpr std::string_view kDdRepeatedPair = "kết nối {} → {} bị khai báo hai lần: mỗi cặp một kết nối";
constexpr std::string_view kDdConnectionLabelLong =
    "nhãn kết nối {} → {} dài {} ký tự (tối đa {}): chỉ ghi giao thức/cổng (vd 'HTTPS')";
constexpr std::string_view kDdBadMode = "mode '{}' không hợp lệ (add | replace)";
constexpr std::string_view kDdNothing = "không có thành phần hay kết nối nào để vẽ";
constexpr std::string_view kNoteAdd = "đã vẽ lên sơ đồ làm việc (chưa triển khai)";
constexpr std::string_view kNoteReplace =
    "đã xoá bản thiết kế đề xuất cũ và vẽ lại trên sơ đồ làm việc (chưa triển khai)";

constexpr std::string_view kModeAdd = "add";
constexpr std::string_view kModeReplace = "replace";
// Both the check in design() and the enum in design_schema() read this list, so a type added here
// is advertised and accepted together.
constexpr std::string_view kComponentTypes[] = {"frontend", "backend",    "database", "cloud",
                                                "security", "messagebus", "external"};

// A group id is put in front of every component id with a "-". At the full 24 bytes it leaves 48 -
// 24 - 1 = 23 bytes for the component's own id.
constexpr std::size_t kMaxGroupId = 24;     // bytes
constexpr std::size_t kMaxId = 48;          // bytes, also a component id with its group prefix
constexpr std::size_t kMaxGroupLabel = 32;  // characters
// Going over this refuses the whole call, unlike kReadLimit, past which elements are dropped
// without an error.
constexpr std::size_t kMaxComponents = 16;
constexpr std::size_t kMaxLabel = 32;            // characters, trimmed
constexpr std::size_t kMaxSublabel = 48;         // characters, trimmed
constexpr std::size_t kMaxConnectionLabel = 16;  // characters, trimmed
// The text of kDdBadTier spells out the range 0..6 by itself, so a change here has to be made
// there as well.
constexpr std::uint64_t kMaxTier = 6;
// Connections and removed ids beyond these are not read at all.
constexpr std::size_t kReadLimit = 60;

// The diagram id rule under `field`: the id as given, nothing trimmed.
Result<std::string> diagram_id(const json& value, std::string_view field) {
    // A value without text is reported as a missing id. An empty string gets past this test and is
    // refused below as a malformed id.
    const std::string* id = json_text(value);
    if (!id) return invalid(fmt::format(kDdNoId, field));
    // The size is in bytes, which equals characters for every id that passes, since the id rule
    // admits only ASCII.
    if (id->size() > kMaxId || !is_diagram_id(*id)) return invalid(fmt::format(kDdBadId, field, *id));
    return *id;
}

// A member's text trimmed of White_Space, when it is text.
std::optional<std::string> trimmed_text(const json& object, std::string_view key) {
    // Callers treat the two empty outcomes alike: for a required label both nullopt and blank text
    // are refused, for an optional one both mean that it was not given.
    const std::string* value = json_text(json_get(object, key));
    if (!value) return std::nullopt;
    return std::string(unicode::trim(*value));
}

// Gives the tier as an unsigned number, or nullopt when the value breaks the rule: 6 is returned,
// 7 and "3" are not. The caller turns nullopt into kDdBadTier.
std::optional<std::uint64_t> tier_of(const json& value) {
    // Only a JSON integer: 2.0 is written with a fraction and fails like text does.
    if (!value.is_number_integer()) return std::nullopt;
    auto tier = nalvo::core::json_unsigned(value);
    if (!tier || *tier > kMaxTier) return std::nullopt;
    return tier;
}

// The first `limit` elements of an array member; none for anything else.
std::vector<const json*> first_elements(const json& arguments, std::string_view key, std::size_t limit) {
    // The pointers lead into the caller's arguments, so they hold only while that value is alive
    // and unchanged.
    std::vector<const json*> out;
    const json& list = json_get(arguments, key);
    if (!list.is_array()) return out;
    for (const auto& element : list) {
        // Tested before the push, so exactly `limit` elements are kept: with a limit of 60 the
        // 61st ends the loop.
        if (out.size() == limit) break;
        out.push_back(&element);
    }
    return out;
}

struct Group {
    std::string id;
    std::string label;
};

// Has three outcomes: an error for a malformed group, an empty optional when there is none, and
// otherwise the checked id with its trimmed label. Callers must test the Result first and the
// optional second.
Result<std::optional<Group>> read_group(const json& arguments) {
    const json& group = json_get(arguments, "group");
    // Anything but an object, such as a plain string, counts as no group and is not an error here.
    // design() refuses the absence only when the call brings components.
    if (!group.is_object()) return std::optional<Group>();
    auto id = diagram_id(json_get(group, "id"), "group");
    if (!id) return std::unexpected(id.error());
    // diagram_id() has already allowed up to 48 bytes; a group id is held to 24 because it becomes
    // a prefix.
    if (id->size() > kMaxGroupId) return invalid(fmt::format(kDdGroupIdLong, *id, kMaxGroupId));
    auto label = trimmed_text(group, "label");
    if (!label || label->empty()) return invalid(std::string(kDdGroupNoLabel));
    // Counted in Unicode characters after trimming, not in bytes: "cấp" counts as 3 although it
    // takes 5 bytes in UTF-8 with a precomposed vowel.
    if (unicode::scalar_count(*label) > kMaxGroupLabel)
        return invalid(fmt::format(kDdGroupLabelLong, kMaxGroupLabel));
    return std::optional<Group>(Group{std::move(*id), std::move(*label)});
}

// Checks the group, the components, the connections, the mode and the removed ids in that order,
// and the first broken rule ends the call with its message and no partial result. Components must
// come before connections, because connection ends are resolved through the ids collected from
// them.
Result<json> design(const json& arguments) {
    // Read even when no components follow, so a malformed group also fails a call that only adds
    // connections.
    auto group = read_group(arguments);
    if (!group) return std::unexpected(group.error());

    const json& given_components = json_get(arguments, "components");
    // A `components` value that is not an array counts as zero components, the same as leaving it
    // out.
    const std::size_t component_count = given_components.is_array() ? given_components.size() : 0;
    if (component_count > 0) {
        // The loop below dereferences the optional group for each component, and this test is what
        // guarantees that it holds one.
        if (!*group) return invalid(std::string(kDdNoGroup));
        if (component_count > kMaxComponents)
            return invalid(fmt::format(kDdTooMany, component_count, kMaxComponents));
    }

    // Ids of this call's components, as given, to their group-prefixed form.
    std::map<std::string, std::string, std::less<>> full_ids;
    json components = json::array();
    for (std::size_t i = 0; i < component_count; ++i) {
        const json& c = given_components[i];
        auto id = diagram_id(json_get(c, "id"), "components");
        if (!id) return std::unexpected(id.error());
        // Tested on the id as given. Every component in the call gets the same prefix, so two ids
        // collide here exactly when their full forms would.
        if (full_ids.contains(*id)) return invalid(fmt::format(kDdRepeatedComponent, *id));
        // Group "attt2" and id "web" give "attt2-web". From here on the messages about this
        // component name the full form.
        std::string full = (*group)->id + "-" + *id;
        if (full.size() > kMaxId) return invalid(fmt::format(kDdFullIdLong, full, kMaxId));
        full_ids.emplace(*id, full);

        const std::string* type = json_text(json_get(c, "type"));
        // The type is compared as given, so " backend" with a leading space is refused, while the
        // label below is trimmed first.
        if (!type || !one_of(*type, kComponentTypes)) return invalid(fmt::format(kDdBadType, full));
        auto label = trimmed_text(c, "label");
        if (!label || label->empty()) return invalid(fmt::format(kDdNoLabel, full));
        // Both the limit and the number in the message refer to the trimmed label: 32 characters
        // pass, 33 fail.
        if (const std::size_t n = unicode::scalar_count(*label); n > kMaxLabel)
            return invalid(fmt::format(kDdLabelLong, full, n, kMaxLabel));
        auto tier = tier_of(json_get(c, "tier"));
        if (!tier) return invalid(fmt::format(kDdBadTier, full));

        json out = {{"group", (*group)->label},
                    {"group_id", (*group)->id},
                    {"id", full},
                    {"label", *label},
                    {"tier", *tier},
                    {"type", *type}};
        // A sublabel that is blank or not text is left out of the answer instead of failing the
        // call; only one that is too long is an error.
        if (auto sublabel = trimmed_text(c, "sublabel"); sublabel && !sublabel->empty()) {
            if (const std::size_t n = unicode::scalar_count(*sublabel); n > kMaxSublabel)
                return invalid(fmt::format(kDdSublabelLong, full, n, kMaxSublabel));
            out["sublabel"] = std::move(*sublabel);
        }
        components.push_back(std::move(out));
    }

    // Turns a connection end that names a component of this call into its full id and leaves any
    // other end as it is. With "web" declared under group "attt2", "web" becomes "attt2-web" while
    // "attt1-db" stays. An end that matches nothing here is not reported, so a connection can
    // point at something drawn earlier.
    auto mapped = [&full_ids](std::string end) {
        auto it = full_ids.find(end);
        return it == full_ids.end() ? end : it->second;
    };
    // Holds directed pairs of mapped ids: a to b and b to a may both appear, but a second a to b
    // is refused even when its label differs.
    std::set<std::pair<std::string, std::string>> pairs;
    json connections = json::array();
    for (const json* c : first_elements(arguments, "connections", kReadLimit)) {
        auto from = diagram_id(json_get(*c, "from"), "connections");
        if (!from) return std::unexpected(from.error());
        auto to = diagram_id(json_get(*c, "to"), "connections");
        if (!to) return std::unexpected(to.error());
        std::string a = mapped(std::move(*from));
        std::string b = mapped(std::move(*to));
        // Compared after mapping, so a connection from "web" to "attt2-web" is also caught as a
        // loop.
        if (a == b) return invalid(fmt::format(kDdSelfLoop, a));
        if (!pairs.emplace(a, b).second) return invalid(fmt::format(kDdRepeatedPair, a, b));
        json out = {{"from", a}, {"to", b}};
        if (auto label = trimmed_text(*c, "label"); label && !label->empty()) {
            if (const std::size_t n = unicode::scalar_count(*label); n > kMaxConnectionLabel)
                return invalid(fmt::format(kDdConnectionLabelLong, a, b, n, kMaxConnectionLabel));
            out["label"] = std::move(*label);
        }
        connections.push_back(std::move(out));
    }

    // Stays in force when the call gives no mode or one that is not text; only a text with another
    // word is refused.
    std::string mode(kModeAdd);
    if (const std::string* given = json_text(json_get(arguments, "mode"))) {
        if (*given != kModeAdd && *given != kModeReplace) return invalid(fmt::format(kDdBadMode, *given));
        mode = *given;
    }

    // These ids are only checked for form, not mapped through full_ids: "web" stays "web" even
    // when this call declares a component "web". Repeated ids are kept.
    json removed = json::array();
    for (const json* r : first_elements(arguments, "remove", kReadLimit)) {
        auto id = diagram_id(*r, "remove");
        if (!id) return std::unexpected(id.error());
        removed.push_back(std::move(*id));
    }

    // Replace mode counts as work by itself, so {"mode": "replace"} passes with empty lists while
    // {} is refused.
    if (components.empty() && connections.empty() && mode == kModeAdd && removed.empty())
        return invalid(std::string(kDdNothing));

    // The answer keeps its "group" member in every case, as null when the call gave no group.
    json group_out = *group ? json{{"id", (*group)->id}, {"label", (*group)->label}} : json(nullptr);
    return json{{"components", std::move(components)},
                {"connections", std::move(connections)},
                {"group", std::move(group_out)},
                {"mode", mode},
                {"note", mode == kModeAdd ? kNoteAdd : kNoteReplace},
                {"remove", std::move(removed)}};
}

json string_enum(std::initializer_list<std::string_view> values) {
    json list = json::array();
    for (auto v : values) list.push_back(v);
    return {{"type", "string"}, {"enum", std::move(list)}};
}

// JSON Schema counts maxLength in characters, the unit design() uses for labels. The group id is
// measured in bytes there, which comes to the same for ASCII ids.
json max_length_string(std::size_t limit) {
    return {{"type", "string"}, {"maxLength", limit}};
}

// Built from the constants design() checks against, so the limits shown here follow them. The form
// and length of component ids, the cut at 60 connections and the need for a group once there are
// components are not expressed here; design() applies those itself.
json design_schema() {
    json component_types = json::array();
    for (auto t : kComponentTypes) component_types.push_back(t);
    json component = {
        {"type", "object"},
        {"required", {"id", "type", "label", "tier"}},
        {"properties",
         {{"id", detail::string_schema()},
          {"type", {{"type", "string"}, {"enum", std::move(component_types)}}},
          {"label", max_length_string(kMaxLabel)},
          {"sublabel", max_length_string(kMaxSublabel)},
          {"tier", {{"type", "integer"}, {"minimum", 0}, {"maximum", kMaxTier}}}}},
    };
    json connection = {
        {"type", "object"},
        {"required", {"from", "to"}},
        {"properties",
         {{"from", detail::string_schema()},
          {"to", detail::string_schema()},
          {"label", max_length_string(kMaxConnectionLabel)}}},
    };
    json group = {
        {"type", "object"},
        {"required", {"id", "label"}},
        {"properties",
         {{"id", max_length_string(kMaxGroupId)}, {"label", max_length_string(kMaxGroupLabel)}}},
    };
    // No member is required at the top level, since a call may consist of only a mode, only
    // removals or only connections.
    return {
        {"type", "object"},
        {"properties",
         {{"mode", string_enum({kModeAdd, kModeReplace})},
          {"group", std::move(group)},
          {"remove", {{"type", "array"}, {"items", detail::string_schema()}}},
          {"components", {{"type", "array"}, {"maxItems", kMaxComponents}, {"items", std::move(component)}}},
          {"connections", {{"type", "array"}, {"items", std::move(connection)}}}}},
    };
}

// Has no state and needs no client: a call only checks and reshapes its arguments, so the risk is
// the same for any input.
class DiagramDesignTool final : public Tool {
public:
    std::string_view name() const override { return kDiagramDesignName; }
    std::string_view description() const override { return catalogue::kDiagramDesign; }
    json parameters() const override { return design_schema(); }
    Risk risk(const json&) const override { return Risk::Safe; }
    // The coroutine owns `arguments` by value, which keeps the references and pointers that
    // design() takes into it valid for the whole check.
    boost::asio::awaitable<Result<json>> call(json arguments) const override { co_return design(arguments); }
};

// ---- topology_diagram ---------------------------------------------------------------------------

json topology_schema() {
    return {{"type", "object"}, {"properties", {{"title", detail::string_schema()}}}};
}

// Fetches the project, builds the model from the snapshot, checks it, and only then converts it to
// JSON, so a model that breaks a rule is answered as an error and not as a diagram.
boost::asio::awaitable<Result<json>> topology_diagram(OpenStackClient& client, json arguments) {
    auto snapshot = co_await openstack::fetch_topology(client);
    if (!snapshot) co_return nalvo::core::pass_error(std::move(snapshot));
    const std::string* given = json_text(json_get(arguments, "title"));
    // The default replaces only a title that is not given as text. An empty string is passed on as
    // it is.
    std::string title = given ? *given : std::string(kTopologyDefaultTitle);
    const openstack::ArchitectureIr ir =
        openstack::build_topology_ir(*snapshot, std::move(title), std::string(kTopologyOutput));
    if (auto checked = validate_architecture_ir(ir); !checked) co_return std::unexpected(checked.error());
    co_return openstack::architecture_ir_to_json(ir);
}

}  // namespace

// Stops at the first broken rule and returns its message. The order matters for the last two
// loops, which look up references in the set of ids the component loop fills.
Result<void> validate_architecture_ir(const openstack::ArchitectureIr& ir) {
    if (ir.schema_version != 1 || ir.diagram_type != "architecture") return invalid(std::string(kIrVersion));
    if (ir.meta.title.empty()) return invalid(std::string(kIrNoTitle));
    const std::string_view output = ir.meta.output;
    // The size test guards the subtraction: for a shorter output it would wrap around and substr
    // would throw.
    const bool html = output.size() >= kHtmlSuffix.size() &&
                      text::ascii_iequal(output.substr(output.size() - kHtmlSuffix.size()), kHtmlSuffix);
    // ".." is refused anywhere in the text, not only as a path segment, so "a..b.html" fails like
    // "../map.html".
    if (!html || output.starts_with('/') || output.find("..") != std::string_view::npos ||
        output.find('\\') != std::string_view::npos)
        return invalid(fmt::format(kIrOutput, output));
    if (ir.meta.visual_preset && !one_of(*ir.meta.visual_preset, kVisualPresets))
        return invalid(fmt::format(kIrPreset, *ir.meta.visual_preset));
    if (ir.components.empty()) return invalid(std::string(kIrNoComponent));

    std::set<std::string, std::less<>> ids;
    for (const auto& c : ir.components) {
        if (!is_diagram_id(c.id)) return invalid(fmt::format(kIrBadId, c.id));
        if (!ids.insert(c.id).second) return invalid(fmt::format(kIrRepeatedId, c.id));
    }
    // A boundary that wraps nothing passes. When a wrapped id is unknown, the message names the
    // boundary's label, not the id.
    for (const auto& b : ir.boundaries) {
        if (!one_of(b.kind, kBoundaryKinds)) return invalid(fmt::format(kIrBoundaryKind, b.label, b.kind));
        for (const auto& wrapped : b.wraps) {
            if (!ids.contains(wrapped)) return invalid(fmt::format(kIrBoundaryWraps, b.label));
        }
    }
    // Only the existence of both ends is checked. Loops and repeated pairs, which design()
    // refuses, are accepted here.
    for (const auto& l : ir.connections) {
        for (const std::string* end : {&l.from, &l.to}) {
            if (!ids.contains(*end)) return invalid(fmt::format(kIrConnectionEnd, *end));
        }
    }
    return {};
}

ToolHandle topology_diagram_tool(ClientHandle client) {
    return detail::make_cloud_tool({kTopologyDiagramName, catalogue::kTopologyDiagram, topology_schema,
                                    detail::safe_risk, topology_diagram},
                                   std::move(client));
}

// The tool holds no state, so one instance, created on the first call, serves every caller. C++
// makes that first initialisation thread-safe.
ToolHandle diagram_design_tool() {
    static const ToolHandle tool = std::make_shared<const DiagramDesignTool>();
    return tool;
}

}  // namespace vqn::agent
