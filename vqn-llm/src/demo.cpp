// The model-less providers: the demo provider of an ordinary chat and the scripted lead and role
// providers of a team run, with the role table and the word splitter they share with the daemon.
#include "vqn-llm/demo.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"

namespace vqn::llm {
namespace {

namespace unicode = nalvo::core::unicode;

// ---- JSON reading as the demo texts need it --------------------------------------------------

using nalvo::core::dump;
using nalvo::core::json_get;
using nalvo::core::json_text;

// The member when it is a string, else `fallback`.
std::string string_or(const json& value, std::string_view key, std::string_view fallback) {
    // The text is copied out, so the result does not depend on `value` staying alive.
    const std::string* text = json_text(json_get(value, key));
    return text ? *text : std::string(fallback);
}

// The string "name" members of a list's entries, in order; entries without one are skipped.
std::vector<std::string> names_in_list(const json& list) {
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& entry : list) {
        // The pointer refers into `list`, so the name is copied at once. The result can be shorter
        // than the list.
        if (const std::string* name = json_text(json_get(entry, "name"))) out.push_back(*name);
    }
    return out;
}

// The separator goes between parts only: no parts give an empty text, one part is returned
// unchanged, and "a", "b" with ", " give "a, b".
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

// A plain, case-sensitive substring search, not a word match: "server" is also found in "servers".
// The needles passed in this file are lower case, so callers hand in text that has gone through
// `to_lower`.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (auto n : needles) {
        if (text.find(n) != std::string_view::npos) return true;
    }
    return false;
}

// The array check matters because `size()` of the JSON type is also defined for other values: an
// object gives its member count and a plain string or number gives 1.
std::size_t array_size(const json& value) {
    return value.is_array() ? value.size() : 0;
}

// The name of the call a result answers: newest assistant entry first, its calls in order.
std::optional<std::string> tool_name_for(const std::vector<ChatMessage>& messages, std::string_view call_id) {
    // Ids made by `demo_tool_call_reply` depend on the tool name alone and so recur from turn to
    // turn; searching backwards pairs a result with the latest call of that id.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const auto* assistant = std::get_if<AssistantMessage>(&*it);
        if (!assistant) continue;
        for (const auto& call : assistant->tool_calls) {
            if (call.id == call_id) return call.name;
        }
    }
    // No call carries the id; each caller supplies its own replacement name through `value_or`.
    return std::nullopt;
}

// A server id as the user wrote it: a word that, stripped of everything but ASCII letters,
// digits and "-" at its ends, is 36 bytes long with four "-".
std::optional<std::string> find_server_id(std::string_view text) {
    for (std::string_view word : split_words(text)) {
        // Trimming lets an id be recognised inside punctuation, as in "(id)," or "id.", while
        // hyphens and letters within the word stay untouched.
        auto keep = [](char c) { return nalvo::core::text::is_ascii_alnum(c) || c == '-'; };
        while (!word.empty() && !keep(word.front())) word.remove_prefix(1);
        while (!word.empty() && !keep(word.back())) word.remove_suffix(1);
        // The length is that of a UUID in its usual text form: 8+4+4+4+12 = 32 digits plus four
        // hyphens make 36 bytes. Only this shape is tested, and the first word that has it wins.
        if (word.size() == 36 && std::count(word.begin(), word.end(), '-') == 4) return std::string(word);
    }
    return std::nullopt;
}

// Builds a reply with exactly one tool call. A non-empty call list tells the caller that the turn
// goes on and that a result for `id` is expected.
LlmReply reply_with_call(std::string text, std::string id, std::string name, json arguments) {
    return LlmReply{std::move(text), {ToolCall{std::move(id), std::move(name), std::move(arguments)}}};
}

// ---- the demo provider -------------------------------------------------------------------

constexpr std::string_view kAskForId = "[demo] Cho tôi id máy ảo (UUID) cần xoá, ví dụ: xoá 1c0f…";

// Turns the result of a successful call into the closing sentence. The tool name selects the
// wording; a tool without wording of its own gets its name followed by "xong.".
std::string demo_result_text(const std::string& name, const json& content) {
    const std::string prefix(kDemoPrefix);
    if (name == "servers_list") {
        // A result that is not an array is reported like an empty list, so `size()` below counts
        // real entries.
        if (!content.is_array() || content.empty()) return prefix + "Chưa có máy ảo nào.";
        // The count covers the whole list while `names_in_list` drops nameless entries: three
        // entries of which one has no name read "Có 3 máy ảo: a, b.".
        return prefix + "Có " + std::to_string(content.size()) +
               " máy ảo: " + join(names_in_list(content), ", ") + ".";
    }
    if (name == "topology_diagram") {
        return prefix + "Đã dựng sơ đồ gồm " + std::to_string(array_size(json_get(content, "components"))) +
               " thành phần; xem ở khung Sơ đồ.";
    }
    if (name == "server_delete") return prefix + "Đã xoá máy ảo " + string_or(content, "deleted", "?") + ".";
    if (name == "compliance_check") return prefix + compliance_summary_text(content);
    return prefix + name + " xong.";
}

// Chooses the answer from the last entry alone, so no state is kept between calls. A user entry
// leads to a tool call or a text; a tool result leads to a text without calls, which ends the
// turn.
LlmReply demo_reply(const std::vector<ChatMessage>& messages) {
    if (messages.empty() || std::holds_alternative<AssistantMessage>(messages.back()))
        return demo_text_reply(std::string(kDemoReady));
    if (const auto* result = std::get_if<ToolResultMessage>(&messages.back())) {
        // The result holds only the call id, so the name has to be looked up in the earlier
        // assistant entries; "tool" stands in when none matches.
        const std::string name = tool_name_for(messages, result->tool_call_id).value_or("tool");
        if (result->is_error) {
            return demo_text_reply(std::string(kDemoPrefix) + name +
                                   " không thực hiện được: " + string_or(result->content, "error", "lỗi"));
        }
        return demo_text_reply(demo_result_text(name, result->content));
    }
    // Assistant and tool-result entries have returned above, so the last entry must be a user
    // message and `std::get` cannot throw here.
    const std::string& text = std::get<UserMessage>(messages.back()).text;
    const std::string lowered = unicode::to_lower(text);
    // Deletion is tested before the listing words because a request such as "xoá máy ảo …" also
    // contains "máy ảo" and would otherwise just list the servers. Both placements of the tone
    // mark, "xoá" and "xóa", are accepted.
    if (contains_any(lowered, {"xoá", "xóa", "delete"})) {
        // The id is taken from the original text rather than the lowered copy, so its letter case
        // reaches the tool as the user typed it.
        if (auto id = find_server_id(text)) return demo_tool_call_reply("server_delete", json{{"id", *id}});
        return demo_text_reply(std::string(kAskForId));
    }
    if (mentions_compliance(lowered)) return demo_tool_call_reply("compliance_check", json::object());
    // Tested before the listing words, so "sơ đồ máy ảo" gives the diagram and not the server
    // list.
    if (contains_any(lowered, {"sơ đồ", "so do", "topology", "diagram"}))
        return demo_tool_call_reply("topology_diagram", json::object());
    if (contains_any(lowered, {"danh sách", "list", "máy ảo", "server"}))
        return demo_tool_call_reply("servers_list", json::object());
    return demo_text_reply(std::string(kDemoHelp));
}

// ---- the lead of a team run --------------------------------------------------------------

struct Job {
    AgentRole agent;
    std::string task;
    // Positions, counted from 1, of the jobs in the same formation that come before this one.
    // Adding, removing or reordering jobs means renumbering these; an empty list means the job
    // waits for none.
    std::vector<unsigned> after;
};

constexpr std::string_view kLeadProposeId = "lead-propose";
constexpr std::string_view kProposeTeam = "propose_team";

// Maps the request to a list of jobs. Compliance and deployment requests each get a fixed team and
// return at once; otherwise the team is put together from the roles whose words occur in the text.
std::vector<Job> choose_formation(const std::string& text) {
    const std::string lowered = unicode::to_lower(text);
    const std::string design_task = "Đề xuất thiết kế cho yêu cầu: " + text;
    if (mentions_compliance(lowered)) {
        return {{AgentRole::Designer, "Mô tả kiến trúc hiện tại làm cơ sở đánh giá", {}},
                {AgentRole::Auditor, "Đánh giá tuân thủ TCVN 14423:2026 theo cấp độ đã chọn", {}}};
    }
    // Tested before the single roles, so "thiết kế và triển khai" gets the whole deployment team
    // instead of a designer alone.
    if (contains_any(lowered, {"triển khai", "tạo", "deploy", "create"})) {
        // The order gives `after` its meaning: the designer is 1 and the deployer 2, so the
        // deployer follows the design, and the monitor and the auditor both follow the deployer
        // without waiting for each other.
        return {{AgentRole::Designer, design_task, {}},
                {AgentRole::Deployer, text, {1}},
                {AgentRole::Monitor, "Kiểm tra trạng thái hạ tầng sau khi triển khai", {2}},
                {AgentRole::Auditor, "Rà soát nhật ký thao tác vừa thực hiện", {2}}};
    }
    std::vector<Job> jobs;
    // These tests are independent and add up: "design" together with "audit" yields a designer and
    // an auditor, in this fixed order whatever the order in the text.
    if (contains_any(lowered, {"thiết kế", "design"})) jobs.push_back({AgentRole::Designer, design_task, {}});
    if (contains_any(lowered, {"giám sát", "monitor", "trạng thái", "chỉ số"}))
        jobs.push_back({AgentRole::Monitor, "Báo cáo trạng thái và chỉ số hiện tại", {}});
    if (contains_any(lowered, {"kiểm toán", "audit", "nhật ký"}))
        jobs.push_back({AgentRole::Auditor, "Rà soát nhật ký thao tác gần đây", {}});
    // No known word was found, so a general request gets a look at topology, status and log. This
    // also keeps the formation from being empty.
    if (jobs.empty()) {
        jobs = {{AgentRole::Designer, "Mô tả topology hiện tại", {}},
                {AgentRole::Monitor, "Báo cáo trạng thái và chỉ số hiện tại", {}},
                {AgentRole::Auditor, "Rà soát nhật ký thao tác gần đây", {}}};
    }
    return jobs;
}

// Words the outcome of the proposal. A refusal by the user is looked for first, then an error, and
// what remains is treated as the collected results of the team.
LlmReply lead_result_reply(const json& content) {
    const std::string prefix(kDemoPrefix);
    const json& approved = json_get(content, "approved");
    // The type is checked first because `get<bool>` throws on any other type. Only an explicit
    // false counts as a refusal; a missing or true "approved" goes on to the checks below.
    if (approved.is_boolean() && !approved.get<bool>()) {
        std::string text = prefix + "Bạn chưa duyệt đội hình nên tôi không giao việc.";
        const json& feedback = json_get(content, "feedback");
        if (feedback.is_string()) text += " Phản hồi: " + feedback.get<std::string>();
        return demo_text_reply(std::move(text));
    }
    // Failure is recognised by the "error" text in the content; the `is_error` flag of the message
    // is not passed to this function.
    const json& error = json_get(content, "error");
    if (error.is_string())
        return demo_text_reply(prefix + "Không đề xuất được đội hình: " + error.get<std::string>());
    std::vector<std::string> lines;
    const json& results = json_get(content, "results");
    // Without a results array `lines` stays empty and the summary consists of its heading alone.
    if (results.is_array()) {
        for (const auto& entry : results) {
            lines.push_back("• " + string_or(entry, "label", "?") + ": " + string_or(entry, "result", ""));
        }
    }
    std::string text = prefix + "Tổng hợp từ nhóm:\n" + join(lines, "\n");
    return demo_text_reply(std::move(text));
}

// Runs in two steps, told apart by the conversation itself: with no tool result after the latest
// user entry it proposes a team, and with one it sums up that result.
LlmReply lead_reply(const std::vector<ChatMessage>& messages) {
    // The size serves as the "not found" mark, since no entry has that index.
    std::size_t user = messages.size();
    // `i` is one above the index it examines, so the unsigned counter stops at 0 without wrapping
    // round, and an empty conversation skips the loop.
    for (std::size_t i = messages.size(); i > 0; --i) {
        if (std::holds_alternative<UserMessage>(messages[i - 1])) {
            user = i - 1;
            break;
        }
    }
    if (user == messages.size()) return demo_text_reply(std::string(kDemoReady));
    // The search starts after the latest user entry, so a result from an earlier request is not
    // taken as the answer to the new one.
    for (std::size_t i = user + 1; i < messages.size(); ++i) {
        if (const auto* result = std::get_if<ToolResultMessage>(&messages[i]))
            return lead_result_reply(result->content);
    }
    const std::vector<Job> jobs = choose_formation(std::get<UserMessage>(messages[user]).text);
    json formation = json::array();
    std::vector<std::string> labels;
    // Jobs are written in their order, because the numbers in "after" refer to positions in this
    // array.
    for (const auto& job : jobs) {
        formation.push_back(
            json{{"after", job.after}, {"agent", team_agent_id(job.agent)}, {"task", job.task}});
        // The label view is turned into an owned string here; `emplace_back` is needed because
        // that conversion is explicit.
        labels.emplace_back(team_agent_name(job.agent));
    }
    std::string text = std::string(kDemoPrefix) + "Đề xuất đội hình: " + join(labels, " · ") +
                       ". Chờ bạn duyệt trước khi giao việc.";
    // The id can be the same in every round because `lead_reply` finds the result by its position
    // after the user entry, not by its id.
    return reply_with_call(std::move(text), std::string(kLeadProposeId), std::string(kProposeTeam),
                           json{{"formation", std::move(formation)}});
}

// ---- one role agent of a team run --------------------------------------------------------

constexpr std::string_view kAgentReady = "Sẵn sàng.";
constexpr std::string_view kDemoCreateId = "demo-create";
constexpr std::string_view kDemoVmName = "demo-vm";
constexpr std::string_view kNothingToCreateWith = "Thiếu image, flavor hoặc network phù hợp để tạo máy ảo.";

// The server's name from the agent's task: the word after "tên", "name" or "named", kept to ASCII
// letters, digits, "_" and "-".
std::string server_name_from_task(const std::vector<ChatMessage>& messages) {
    for (const auto& m : messages) {
        const auto* user = std::get_if<UserMessage>(&m);
        if (!user) continue;
        const auto words = split_words(user->text);
        // The bound leaves room for the following word, so a keyword at the very end of the task
        // is ignored, and with no words at all the loop does not run.
        for (std::size_t i = 0; i + 1 < words.size(); ++i) {
            const std::string lowered = unicode::to_lower(words[i]);
            // The whole word must match, unlike in `contains_any`: "rename" does not count as
            // "name".
            if (lowered != "tên" && lowered != "name" && lowered != "named") continue;
            std::string name;
            for (char c : words[i + 1]) {
                // Other characters are dropped rather than replaced, so quotes and punctuation
                // disappear: a following word of (web-01), gives web-01.
                if (nalvo::core::text::is_ascii_alnum(c) || c == '_' || c == '-') name += c;
            }
            // If nothing usable was left of the word, the search goes on to a later keyword before
            // the default name is used.
            if (!name.empty()) return name;
        }
        break;  // only the first user entry holds the task
    }
    return std::string(kDemoVmName);
}

// An entry without an unsigned "ram" counts as the largest possible.
std::uint64_t ram_of(const json& flavor) {
    // The sentinel makes such an entry lose against one with a known size, yet it can still be
    // chosen when there is nothing better.
    return nalvo::core::json_unsigned(json_get(flavor, "ram"))
        .value_or(std::numeric_limits<std::uint64_t>::max());
}

// Second step of the deployer: picks an image, a flavor and a network from the "resources_list"
// result and asks for the server. The three pointers refer into `content` and stay valid only as
// long as that message does.
LlmReply server_creation_step(const std::vector<ChatMessage>& messages, const json& content) {
    const json* image = nullptr;
    if (const json& images = json_get(content, "images"); images.is_array()) {
        for (const auto& entry : images) {
            const std::string* status = json_text(json_get(entry, "status"));
            // The first active image in list order is taken; images without a text status are
            // passed over.
            if (status && *status == "active") {
                image = &entry;
                break;
            }
        }
    }
    const json* flavor = nullptr;
    if (const json& flavors = json_get(content, "flavors"); flavors.is_array()) {
        for (const auto& entry : flavors) {
            // The first entry is accepted unconditionally and later ones only when strictly
            // smaller, so ties keep the earlier one: of 4096, 2048 and 2048 the second entry is
            // chosen.
            if (!flavor || ram_of(entry) < ram_of(*flavor)) flavor = &entry;
        }
    }
    const json* network = nullptr;
    if (const json& networks = json_get(content, "networks"); networks.is_array()) {
        for (const auto& entry : networks) {
            // In OpenStack "router:external" marks a network that leads outside; the new server is
            // to be attached to an internal one, and the first such network is taken.
            if (!nalvo::core::json_true(json_get(entry, "router:external"))) {
                network = &entry;
                break;
            }
        }
    }
    // All three parts are needed for the call. Returning a text without a call ends the deployer's
    // turn, and this check also guards the dereferences below.
    if (!image || !flavor || !network) return demo_text_reply(std::string(kNothingToCreateWith));
    std::string text = "Sẽ tạo máy ảo với image " + dump(json_get(*image, "name")) + ", flavor " +
                       dump(json_get(*flavor, "name")) + ", network " + dump(json_get(*network, "name")) +
                       ".";
    // The call carries ids, while the sentence above shows names for the reader.
    json arguments = {{"flavor", json_get(*flavor, "id")},
                      {"image", json_get(*image, "id")},
                      {"name", server_name_from_task(messages)},
                      {"network", json_get(*network, "id")}};
    // The result of this call comes back through `agent_reply`, where `tool_name_for` resolves the
    // id to "server_create" and `agent_result_text` words it.
    return reply_with_call(std::move(text), std::string(kDemoCreateId), "server_create",
                           std::move(arguments));
}

// Words a successful result for the team. The tool name decides the text; `role` matters only for
// the topology, where the designer adds the component labels and a proposal.
std::string agent_result_text(AgentRole role, const std::string& name, const json& content) {
    if (name == "topology_diagram") {
        const json& components = json_get(content, "components");
        const std::string count = std::to_string(array_size(components));
        if (role != AgentRole::Designer) return "Sơ đồ gồm " + count + " thành phần.";
        std::vector<std::string> labels;
        if (components.is_array()) {
            for (const auto& c : components) {
                const json& label = json_get(c, "label");
                // Components without a text label are left out of the list but remain in `count`,
                // so the two can differ.
                if (label.is_string()) labels.push_back(label.get<std::string>());
            }
        }
        return "Hạ tầng hiện có " + count + " thành phần (" + join(labels, ", ") +
               "). Đề xuất: dùng network nội bộ sẵn có cho máy ảo mới, không cần đổi topology.";
    }
    if (name == "server_create") {
        return "Đã gửi lệnh tạo máy ảo " + string_or(content, "name", "?") + " (id " +
               string_or(content, "id", "?") + ").";
    }
    if (name == "servers_list") return "Có " + std::to_string(array_size(content)) + " máy ảo.";
    if (name == "metrics_snapshot") {
        const json& latest = json_get(content, "latest");
        // A null "latest" means there is no sample to report, so the member lookups below are
        // skipped.
        if (latest.is_null()) return "Chưa có chỉ số nào.";
        // Values go through `dump`, so the sentence does not depend on a figure having a
        // particular JSON type.
        auto v = [&](std::string_view key) { return dump(json_get(latest, key)); };
        return v("servers") + " máy ảo (" + v("servers_active") + " đang chạy, " + v("servers_error") +
               " lỗi); vCPU " + v("cores_used") + "/" + v("cores_max") + "; RAM " + v("ram_used_mb") + "/" +
               v("ram_max_mb") + " MB; " + v("ports_down") + " port không hoạt động.";
    }
    if (name == "compliance_check") return compliance_summary_text(content);
    if (name == "audit_recent") {
        auto v = [&](std::string_view key) { return dump(json_get(content, key)); };
        return v("count") + " bản ghi gần nhất: theo quyết định " + v("by_decision") + ", theo rủi ro " +
               v("by_risk") + "; " + v("failed") + " thao tác lỗi.";
    }
    return name + " xong.";
}

// One step of a role agent, chosen from the last entry. Most roles take two steps, a tool call and
// then a text. A deployer asked to create goes further: "resources_list", then "server_create",
// then the closing text.
LlmReply agent_reply(AgentRole role, const std::vector<ChatMessage>& messages) {
    if (messages.empty() || std::holds_alternative<AssistantMessage>(messages.back()))
        return demo_text_reply(std::string(kAgentReady));
    if (const auto* user = std::get_if<UserMessage>(&messages.back())) {
        const std::string lowered = unicode::to_lower(user->text);
        // Each case returns, so the code after this block sees tool results only. A new role needs
        // its own case: without one, a user entry would reach the `std::get` below, which throws.
        switch (role) {
            case AgentRole::Designer:
                return demo_tool_call_reply("topology_diagram", json::object());
            case AgentRole::Deployer:
                // Only a task that speaks of creating starts the creation steps; any other task
                // makes the deployer list the servers and finish.
                if (contains_any(lowered, {"tạo", "triển khai", "create"}))
                    return demo_tool_call_reply("resources_list", json::object());
                return demo_tool_call_reply("servers_list", json::object());
            case AgentRole::Monitor:
                return demo_tool_call_reply("metrics_snapshot", json::object());
            case AgentRole::Auditor:
                if (mentions_compliance(lowered))
                    return demo_tool_call_reply("compliance_check", {{"phase", "audit"}});
                return demo_tool_call_reply("audit_recent", {{"limit", 50}});
        }
    }
    const auto& result = std::get<ToolResultMessage>(messages.back());
    const std::string name = tool_name_for(messages, result.tool_call_id).value_or("");
    if (result.is_error) {
        return demo_text_reply("Không thực hiện được (" + name +
                               "): " + string_or(result.content, "error", "lỗi"));
    }
    // The one result that leads to another call; it has to be caught before the general wording
    // below, which would end the turn.
    if (name == "resources_list") return server_creation_step(messages, result.content);
    return demo_text_reply(agent_result_text(role, name, result.content));
}

// Both tables are indexed by the numeric value of `AgentRole`, so their order must follow the
// enumerators, and a new role needs an entry in each.
constexpr std::array<std::string_view, 4> kRoleIds = {"designer", "deployer", "monitor", "auditor"};
constexpr std::array<std::string_view, 4> kRoleNames = {"Thiết kế", "Triển khai", "Giám sát", "Kiểm toán"};

}  // namespace

// The index is not checked, so `role` must be a real enumerator. The view refers to a string
// literal and stays valid for the whole run.
std::string_view team_agent_id(AgentRole role) {
    return kRoleIds[static_cast<std::size_t>(role)];
}

std::string_view team_agent_name(AgentRole role) {
    return kRoleNames[static_cast<std::size_t>(role)];
}

// Splits at Unicode white space, decoding scalar by scalar. The words are views into `text`, which
// must outlive them. Runs of white space produce no empty words, and blank text gives an empty
// list.
std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    // `npos` means that no word is open; otherwise this is the byte offset at which the current
    // word began.
    std::size_t start = std::string_view::npos;
    while (pos < text.size()) {
        // `next_scalar` moves `pos` past the character, so its start is kept to end a word before
        // the space. In "xoá a" the letter "á" takes two bytes: the space is at 4, the first word
        // is bytes 0 to 3 and the next starts at 5.
        const std::size_t at = pos;
        const bool white = unicode::is_white_space(unicode::next_scalar(text, pos));
        if (white && start != std::string_view::npos) {
            words.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!white && start == std::string_view::npos) {
            start = at;
        }
    }
    // A word that runs to the end of the text has no white space after it to close it.
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

// The empty call list is what marks the turn as finished.
LlmReply demo_text_reply(std::string text) {
    return LlmReply{std::move(text), {}};
}

// The id follows from the tool, as in "demo-servers_list", which keeps replies reproducible. It is
// therefore not unique within a conversation; `tool_name_for` copes by searching from the newest
// entry.
LlmReply demo_tool_call_reply(std::string_view tool, json arguments) {
    return reply_with_call(std::string(), "demo-" + std::string(tool), std::string(tool),
                           std::move(arguments));
}

// Expects text that is already lower case: "TCVN" in capitals would not match. The bare number
// "14423" is enough.
bool mentions_compliance(std::string_view lowered) {
    return contains_any(lowered, {"tuân thủ", "tcvn", "compliance", "14423"});
}

// Gives one line of totals, then one line for each open item that failed or needs a look, then the
// closing note. The demo chat and the role agents share it, so their wording stays the same.
std::string compliance_summary_text(const json& result) {
    const json& summary = json_get(result, "summary");
    std::string out = "Tuân thủ TCVN 14423:2026 cấp độ " + dump(json_get(result, "level")) + ": " +
                      dump(json_get(summary, "pass")) + " đạt, " + dump(json_get(summary, "fail")) +
                      " không đạt, " + dump(json_get(summary, "warn")) + " cần xem xét, " +
                      dump(json_get(summary, "manual")) + " chờ xác nhận.";
    const json& open = json_get(result, "open");
    if (open.is_array()) {
        for (const auto& entry : open) {
            const std::string status = string_or(entry, "status", "");
            // The status texts are compared exactly, so they must agree with those the tool
            // writes. Items with another status appear in the totals at most, not in the list.
            if (status != "Không đạt" && status != "Cần xem xét") continue;
            std::vector<std::string> refs;
            if (const json& r = json_get(entry, "refs"); r.is_array()) {
                for (const auto& ref : r) {
                    if (ref.is_string()) refs.push_back(ref.get<std::string>());
                }
            }
            // A line reads "• title (Không đạt): detail [ref 1; ref 2]"; without references the
            // brackets stay, but empty.
            out += "\n• " + string_or(entry, "title", "") + " (" + status +
                   "): " + string_or(entry, "detail", "") + " [" + join(refs, "; ") + "]";
        }
    }
    out += "\n(Tự đánh giá, không thay thế đánh giá sự phù hợp.)";
    return out;
}

boost::asio::awaitable<Result<LlmReply>> DemoProvider::chat(const std::string&,
                                                            const std::vector<ChatMessage>& messages,
                                                            const std::vector<ToolSpec>&) const {
    // Nothing is awaited, so the answer is ready as soon as the coroutine runs. The tool list is
    // ignored: a tool is requested by name whether or not it was offered.
    co_return demo_reply(messages);
}

boost::asio::awaitable<Result<LlmReply>> DemoLeadProvider::chat(const std::string&,
                                                                const std::vector<ChatMessage>& messages,
                                                                const std::vector<ToolSpec>&) const {
    // The step is worked out anew from `messages` on each call, so one provider object can serve
    // several runs at once.
    co_return lead_reply(messages);
}

boost::asio::awaitable<Result<LlmReply>> DemoAgentProvider::chat(const std::string&,
                                                                 const std::vector<ChatMessage>& messages,
                                                                 const std::vector<ToolSpec>&) const {
    // The role belongs to the provider object and the progress to the conversation, so each role
    // needs an object of its own but no reset between tasks.
    co_return agent_reply(role_, messages);
}

}  // namespace vqn::llm
