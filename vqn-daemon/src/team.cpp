// Team runs: the formation's checks, the proposal and the user's decision, the waves of role agents
// (each awaited whole, so a stop reaches every running job), one role agent's turn, the single-role
// task and the lead's chat turn.
#include "team.hpp"

#include <fmt/core.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "vqn-agent/catalogue.hpp"
#include "vqn-daemon/team_tools.hpp"
#include "work.hpp"

namespace vqn::daemon {

namespace asio = boost::asio;
using llm::AgentRole;

// The rules stated here that can be checked are enforced again in parse_formation: one job per
// agent, a non-empty task, and `after` numbers that start at 1 and point backwards. The warning
// that sub-agents do not see the chat holds because run_team_agent gives each of them an empty
// conversation, so the task text has to carry its own context.
const std::string_view kLeadPrompt =
    "Bạn là agent điều phối của một nhóm vận hành OpenStack gồm bốn agent chuyên trách: "
    "designer (thiết kế), deployer (triển khai, duy nhất có quyền ghi/xoá), monitor (giám sát), "
    "auditor (kiểm toán). Bạn không tự thao tác hạ tầng. Với mỗi yêu cầu, hãy gọi tool "
    "propose_team MỘT lần để đề xuất đội hình: mỗi agent tối đa một việc, task rõ ràng và đủ "
    "ngữ cảnh (agent con không thấy hội thoại), và `after` liệt kê số thứ tự (bắt đầu từ 1) của "
    "các việc phải xong trước (vd deployer sau designer; monitor và auditor sau deployer). Việc "
    "độc lập sẽ chạy song song. Chỉ đưa vào những agent thật sự cần. Người dùng có thể từ chối "
    "kèm phản hồi: khi đó hãy sửa đội hình và gọi lại, hoặc trả lời mà không giao việc. Khi "
    "nhận được kết quả, tóm tắt cho người dùng, nêu việc nào cần họ duyệt hoặc quyết định. Trả "
    "lời ngắn gọn bằng tiếng Việt.";

namespace {

// The promise not to change infrastructure is backed by the designer's list in team_role_tools,
// which holds no create or delete tool. The component and label limits live in this text, and a
// change to them has to stay in step with what diagram_design accepts.
constexpr std::string_view kDesignerPrompt =
    "Bạn là kiến trúc sư hạ tầng OpenStack trong một nhóm agent. Đọc hạ tầng hiện tại bằng "
    "tool, rồi đề xuất thiết kế (network, máy ảo, kết nối) cho yêu cầu được giao và VẼ đề xuất "
    "lên Sơ đồ bằng diagram_design (thành phần + kết nối). Mỗi phương án là một CỤM (group "
    "{id,label}). Khi người dùng nói thiết kế (lại) cho phạm vi/cấp độ/mục tiêu KHÁC cụm đã có "
    "(vd đang có cấp độ 3 mà bảo 'thiết kế lại cho cấp độ 2') thì đó là CỤM MỚI: mode=add với "
    "group mới, giữ nguyên cụm cũ, KHÔNG replace. Chỉ dùng mode=replace (kèm group của cụm đó) "
    "khi người dùng bảo rõ xoá/làm lại chính cụm ấy; chưa rõ thì hỏi lại. Chỉ bỏ vài thành phần "
    "thì dùng remove. Thiết kế phải cân đối, sạch, không chồng lấn: mỗi thành phần có tier (0 "
    "biên, 1 DMZ, 2 ứng dụng, 3 dữ liệu, 4 quản trị/giám sát), tối đa 16 thành phần (gộp thành "
    "phần giống nhau), label ≤ 32 ký tự và sublabel ≤ 48 ký tự, chỉ nối các tầng kề nhau theo "
    "luồng thật, nhãn kết nối ngắn (≤ 16 ký tự) và chỉ khi cần; sơ đồ phải tinh tế, gọn gàng: "
    "mỗi tầng 1–4 thành phần, nhãn là danh từ ngắn theo vai trò (≤ 20 ký tự, cùng một kiểu, "
    "không dùng id/UUID/tên project làm nhãn), chi tiết kỹ thuật (CIDR, flavor) chỉ để ở "
    "sublabel một dòng ngắn, mỗi thành phần tối đa 3 kết nối, không đường dư hay vòng; sơ đồ "
    "phải liền mạch với hạ tầng thật: thành phần tầng vào phải nối tới thành phần đang có (mạng "
    "ngoài, router, id lấy từ topology_diagram) chứ không vẽ lại chúng; chi tiết đầy đủ ở mô tả "
    "tool diagram_design (tool từ chối thiết kế vi phạm, hãy sửa rồi gọi lại). Bạn KHÔNG thay "
    "đổi hạ tầng. Nêu rõ giả định và các ID thực tế bạn đã thấy. Trả lời ngắn gọn bằng tiếng "
    "Việt.";
// The tools named in this text (resources_list, project_inventory, project_list, deploy_plan,
// addon_deploy) must also stand in the deployer's list in team_role_tools, or the agent is told to
// call something it does not hold. The step-by-step procedure is also why this role gets the
// larger iteration limit in run_team_agent.
constexpr std::string_view kDeployerPrompt =
    "Bạn là kỹ sư triển khai OpenStack trong một nhóm agent. Thực hiện đúng thay đổi được giao "
    "bằng tool; mọi thao tác ghi/xoá sẽ được người dùng duyệt, nên hãy nói rõ bạn định làm gì. "
    "Dùng resources_list để lấy ID image/flavor/network thật, không bịa ID. Khi được giao TRIỂN "
    "KHAI một thiết kế: (1) đọc hạ tầng hiện có bằng project_inventory (và project_list): tool "
    "tạo tài nguyên đã tự dùng lại cái có sẵn nên chỉ lập kế hoạch cho phần CÒN THIẾU, (2) gọi "
    "deploy_plan MỘT lần liệt kê các bước theo thứ tự (network → subnet → router → security "
    "group và quy tắc → máy ảo → add-on bảo mật), (3) sau khi người dùng duyệt thì thực hiện "
    "lần lượt, không hỏi lại những bước đã nằm trong kế hoạch. Máy ảo: MẶC ĐỊNH dùng flavor "
    "m1.tiny (lab chỉ có 28 GB đĩa, m1.small chiếm 20 GB mỗi máy); chỉ dùng flavor lớn hơn khi "
    "thiết kế hoặc người dùng nêu rõ, và nói rõ trong kế hoạch. Đặt tên mỗi tài nguyên/add-on "
    "đúng id thành phần trong thiết kế để dashboard đối chiếu được; thành phần loại security "
    "ánh xạ tới addon_deploy (firewall/waf/ids/siem/hsm…). Không làm thêm ngoài phạm vi được "
    "giao; gặp lỗi (kể cả máy ảo vào ERROR) thì DỪNG, báo bước nào lỗi, lý do và những gì đã "
    "tạo; tuyệt đối KHÔNG làm lại từ đầu, KHÔNG tạo project ngoài các cụm của thiết kế (không "
    "tạo project mới để thử lại), KHÔNG đổi tên tài nguyên để thử lại (tên luôn giữ nguyên, "
    "không có tiền tố hay hậu tố mới). Trả lời ngắn gọn bằng tiếng Việt.";
// The figures mentioned here come from metrics_snapshot, which run_team_agent registers for each
// run.
constexpr std::string_view kMonitorPrompt =
    "Bạn là kỹ sư giám sát OpenStack trong một nhóm agent. Đọc trạng thái và chỉ số bằng tool, "
    "báo bất thường (máy ảo lỗi, mức dùng hạn mức cao, port không hoạt động). Chỉ đọc, không "
    "thay đổi hạ tầng. Trả lời ngắn gọn bằng tiếng Việt.";
// This prompt depends on audit_recent by name, so renaming that tool means changing this text and
// the auditor's tool list together.
constexpr std::string_view kAuditorPrompt =
    "Bạn là kiểm toán viên trong một nhóm agent. Rà soát nhật ký thao tác bằng audit_recent: "
    "thao tác rủi ro cao, bị từ chối hoặc bị chặn, thao tác lỗi. Chỉ đọc. Nêu kết luận và các "
    "điểm cần người dùng chú ý. Trả lời ngắn gọn bằng tiếng Việt.";

// Returned to the lead model inside the tool result, both when the user declines and when no
// decision arrives. It names propose_team literally, so it has to follow kProposeTeamName.
constexpr std::string_view kRejectedInstruction =
    "Người dùng chưa duyệt đội hình này. Sửa đội hình theo phản hồi và gọi propose_team lại, hoặc trả lời "
    "mà không giao việc.";
// Returned to the lead model next to the job results, so that its next answer is a summary for the
// user.
constexpr std::string_view kApprovedInstruction =
    "Tổng hợp kết quả của các agent cho người dùng; nêu việc nào cần họ duyệt hoặc quyết định.";

// A stop takes the form of the error that asio itself raises for a cancelled operation, so callers
// see one kind of exception for both. Ordinary job failures do not come this way; they travel as
// values in Result or JobResult.
[[noreturn]] void throw_stopped() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

// Wraps a formation check's text as an input error. The text is written for the model, which can
// correct its arguments and call the tool again.
Error tool_error(std::string text) {
    return Error{std::move(text), {}, nalvo::core::Code::InvalidInput};
}

// The agent_state event of a role's job. Its texts are copied in: a coroutine keeps what it is
// handed until it ends.
[[nodiscard]] asio::awaitable<void> send_agent_state(SessionLink& link, AgentRole role, std::string state,
                                                     std::string task, std::optional<std::string> result) {
    // An absent result is sent as JSON null, so the event has the same five keys in each state.
    // The link is a plain reference, unlike the texts, so the caller must keep its TeamContext
    // alive until this coroutine has ended.
    auto pushing = link.out.push(json{{"agent", llm::team_agent_id(role)},
                                      {"result", result ? json(*result) : json(nullptr)},
                                      {"state", state},
                                      {"task", task},
                                      {"type", "agent_state"}});
    co_await std::move(pushing);
}

// ---- the waves ------------------------------------------------------------------------------------

// Runs every job in waves of at most `limit`, each wave awaited whole.
asio::awaitable<std::vector<std::optional<JobResult>>> run_waves(std::shared_ptr<const TeamContext> context,
                                                                 const std::vector<TeamJob>& jobs,
                                                                 std::size_t limit) {
    // One slot per job, in formation order. An empty slot means the job has not finished, so this
    // vector is both the return value and the state from which the next wave is chosen. Since
    // `jobs` is a reference, the caller must keep it alive across the whole await.
    std::vector<std::optional<JobResult>> results(jobs.size());
    auto ex = co_await asio::this_coro::executor;
    using Spawned = decltype(asio::co_spawn(ex, run_team_job(context, TeamJob{}, std::vector<Prerequisite>{}),
                                            asio::deferred));
    // Each round starts the jobs whose prerequisites have results. Take designer, deployer after
    // 1, monitor after 2 and auditor after 2: with a limit of 4 the waves are {0}, {1}, {2, 3};
    // with a limit of 1 they are {0}, {1}, {2}, {3}. The limit must be at least 1, or no job is
    // ever picked.
    for (;;) {
        std::vector<std::size_t> ready;
        // Scanning from the front makes formation order decide who goes first when more jobs are
        // ready than the limit allows.
        for (std::size_t i = 0; i < jobs.size() && ready.size() < limit; ++i) {
            if (results[i]) continue;
            bool prerequisites_done = true;
            // A prerequisite counts as done once it has a result, even a failed one. The dependent
            // job therefore still becomes ready, and run_team_job turns it into a skipped result
            // instead of leaving it waiting.
            for (std::size_t j : jobs[i].after)
                prerequisites_done = prerequisites_done && results[j].has_value();
            if (prerequisites_done) ready.push_back(i);
        }
        // Reached once all slots are filled. parse_formation lets `after` point only at earlier
        // jobs, so the first unfinished job always has finished prerequisites and a round cannot
        // come up empty while work remains.
        if (ready.empty()) break;
        // Deferred operations do not start when they are created; the jobs of a wave are launched
        // together when the group is awaited.
        std::vector<Spawned> wave;
        for (std::size_t i : ready) {
            std::vector<Prerequisite> prerequisites;
            // The dereference is valid because a job is ready only when these slots are filled.
            // Role and result are copied, so the spawned job owns its inputs and does not look
            // into `results`.
            for (std::size_t j : jobs[i].after)
                prerequisites.push_back(Prerequisite{jobs[j].agent, *results[j]});
            wave.push_back(
                asio::co_spawn(ex, run_team_job(context, jobs[i], std::move(prerequisites)), asio::deferred));
        }
        // Named, not a temporary of the co_await expression: g++ 12 destroys those twice.
        auto group = asio::experimental::make_parallel_group(std::move(wave));
        // wait_for_all lets the other jobs run on when one fails, and the wait completes only
        // after the last has ended. `failures` and `values` follow the order of `wave`, while
        // `order` tells who finished first and is not needed.
        auto [order, failures, values] =
            co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
        (void)order;
        // Checked before the values are stored, so that a stop during this wave prevents the next
        // one from being started.
        if (co_await stop_requested()) throw_stopped();
        for (std::size_t k = 0; k < ready.size(); ++k) {
            // A job only throws when it was stopped; a stop that reached one job alone still ends
            // the run rather than leaving a slot for ever empty.
            if (failures[k]) throw_stopped();
            // Position k in the wave is mapped back to the job's index: in a wave of jobs {2, 3},
            // values[0] fills results[2] and values[1] fills results[3].
            results[ready[k]] = std::move(values[k]);
        }
    }
    co_return results;
}

// The lead's link to the role agents. One call covers the whole team run: it checks the formation,
// asks the user, runs the waves and hands back a single JSON result. The lead's turn waits in that
// call until the last job has ended.
class ProposeTeamTool final : public agent::Tool {
public:
    explicit ProposeTeamTool(std::shared_ptr<const TeamContext> context) : context_(std::move(context)) {}

    std::string_view name() const override { return kProposeTeamName; }
    std::string_view description() const override { return agent::catalogue::kProposeTeam; }
    // Describes the arguments to the model. parse_formation checks the same limits itself, so the
    // two must be changed together.
    json parameters() const override {
        // `after` is left out of `required`: a job without it has no prerequisites. The enum texts
        // must equal the ids from team_agent_id, because parse_agent_role compares them exactly.
        json job = {
            {"type", "object"},
            {"required", {"agent", "task"}},
            {"properties",
             {{"agent", {{"type", "string"}, {"enum", {"designer", "deployer", "monitor", "auditor"}}}},
              {"task", {{"type", "string"}}},
              {"after", {{"type", "array"}, {"items", {{"type", "integer"}, {"minimum", 1}}}}}}}};
        return {{"type", "object"},
                {"required", {"formation"}},
                {"properties",
                 {{"formation",
                   {{"type", "array"},
                    {"minItems", 1},
                    {"maxItems", kMaxTeamJobs},
                    {"items", std::move(job)}}}}}};
    }
    // Proposing changes nothing by itself, since no job starts until call holds an approving
    // reply.
    agent::Risk risk(const json&) const override { return agent::Risk::Safe; }

    asio::awaitable<Result<json>> call(json arguments) const override {
        // A malformed formation goes back to the model before any proposal is sent, so the user is
        // not asked about something that cannot run.
        auto jobs = parse_formation(arguments);
        if (!jobs) co_return std::unexpected(jobs.error());
        SessionLink& link = *context_->link;
        const SessionParts& parts = *link.parts;

        // Declared outside the block so that the reply outlives `asked`, whose lifetime ends
        // before the first wave starts.
        std::optional<TeamDecisionReply> reply;
        {
            // Created before the proposal is pushed, so the wait's id exists by the time the
            // client can answer. The same id goes out in the event and ties the decision to this
            // call.
            AskedReply<TeamDecisionReply> asked(link.decisions, "tp-" + std::to_string(link.draw_id()));
            json formation = json::array();
            for (const auto& job : *jobs) {
                json after = json::array();
                // Back to numbering from 1, as the model wrote it: an `after` of [1] is stored as
                // index 0 and shown as 1 again.
                for (std::size_t j : job.after) after.push_back(j + 1);
                // `writes` marks the deployer's job for the user, as that role's list is the one
                // with tools that create and delete resources.
                formation.push_back(json{{"after", std::move(after)},
                                         {"agent", llm::team_agent_id(job.agent)},
                                         {"label", llm::team_agent_name(job.agent)},
                                         {"task", job.task},
                                         {"writes", job.agent == AgentRole::Deployer}});
            }
            auto proposing = link.out.push(
                json{{"formation", std::move(formation)}, {"id", asked.id()}, {"type", "team_proposal"}});
            co_await std::move(proposing);
            // The wait is bounded by the configured decision_wait. It yields an empty optional
            // when no decision came, which is handled just below.
            auto waiting = asked.wait(*parts.timing, parts.agents->settings().decision_wait);
            reply = co_await std::move(waiting);
        }
        // Silence is treated as a rejection, never as consent. The explanatory text becomes the
        // feedback, so the lead learns why nothing was run.
        if (!reply) reply = TeamDecisionReply{false, true, std::string(kMsgNoDecision)};

        if (!reply->approved) {
            // A rejection is a successful tool result, not an error. The model receives the user's
            // feedback, or null if none was given, and may call the tool again with a changed
            // formation.
            co_return json{{"approved", false},
                           {"feedback", reply->feedback ? json(*reply->feedback) : json(nullptr)},
                           {"instruction", kRejectedInstruction}};
        }
        // A formation has at most kMaxTeamJobs entries, so that limit never holds back a ready
        // job. A limit of 1 runs the jobs one by one, in formation order.
        const std::size_t limit = reply->parallel ? kMaxTeamJobs : 1;
        auto running = run_waves(context_, *jobs, limit);
        std::vector<std::optional<JobResult>> results = co_await std::move(running);
        // The results are listed in formation order, whichever job finished first, so they line up
        // with the proposal the user saw.
        json out = json::array();
        for (std::size_t i = 0; i < jobs->size(); ++i) {
            const TeamJob& job = (*jobs)[i];
            const JobResult r = results[i] ? *results[i] : JobResult{false, std::string(kMsgNotRun)};
            out.push_back(json{{"agent", llm::team_agent_id(job.agent)},
                               {"label", llm::team_agent_name(job.agent)},
                               {"ok", r.ok},
                               {"result", r.result},
                               {"task", job.task}});
        }
        // `approved` speaks of the decision, not of success: a run with failed or skipped jobs
        // also ends here, with `ok` false on those entries.
        co_return json{{"approved", true},
                       {"instruction", kApprovedInstruction},
                       {"mode", reply->parallel ? "parallel" : "sequential"},
                       {"results", std::move(out)}};
    }

private:
    std::shared_ptr<const TeamContext> context_;
};

}  // namespace

std::optional<AgentRole> parse_agent_role(std::string_view text) {
    // The ids come from team_agent_id, the same source as those in the events, so what the client
    // is sent can be parsed back here. Case and surrounding spaces count.
    for (auto role : llm::kAgentRoles) {
        if (llm::team_agent_id(role) == text) return role;
    }
    return std::nullopt;
}

std::string_view team_role_prompt(AgentRole role) {
    // There is no default label, so a compiler that checks enum switches can point out a role
    // added later. The auditor case leaves the switch to reach the final return, which gives each
    // path a value.
    switch (role) {
        case AgentRole::Designer:
            return kDesignerPrompt;
        case AgentRole::Deployer:
            return kDeployerPrompt;
        case AgentRole::Monitor:
            return kMonitorPrompt;
        case AgentRole::Auditor:
            break;
    }
    return kAuditorPrompt;
}

// Sets the upper bound on what a role can do: run_team_agent registers tools from this list and no
// others. The lists are function statics, built on the first call, so the returned reference stays
// valid for the rest of the program.
const std::vector<std::string_view>& team_role_tools(AgentRole role) {
    // diagram_design draws a proposal on the diagram; the other names read or look things up.
    static const std::vector<std::string_view> designer = {
        "topology_diagram",     "diagram_design", "servers_list",     "resources_list",
        "security_groups_list", "addon_list",     "compliance_check", "tcvn_lookup"};
    // The one list with tools that create, delete or deploy resources. Adding such a name to
    // another role would contradict that role's prompt and the `writes` flag in the proposal.
    static const std::vector<std::string_view> deployer = {"servers_list",
                                                           "resources_list",
                                                           "server_create",
                                                           "server_delete",
                                                           "deploy_plan",
                                                           "project_list",
                                                           "project_inventory",
                                                           "project_create",
                                                           "project_switch",
                                                           "network_create",
                                                           "subnet_create",
                                                           "router_create",
                                                           "security_group_create",
                                                           "security_groups_list",
                                                           "security_group_rule_create",
                                                           "security_group_rule_delete",
                                                           "addon_list",
                                                           "addon_deploy",
                                                           "addon_remove",
                                                           "compliance_check"};
    static const std::vector<std::string_view> monitor = {"servers_list", "metrics_snapshot",
                                                          "topology_diagram", "addon_list"};
    static const std::vector<std::string_view> auditor = {"audit_recent",         "servers_list",
                                                          "security_groups_list", "addon_list",
                                                          "compliance_check",     "tcvn_lookup"};
    switch (role) {
        case AgentRole::Designer:
            return designer;
        case AgentRole::Deployer:
            return deployer;
        case AgentRole::Monitor:
            return monitor;
        case AgentRole::Auditor:
            break;
    }
    return auditor;
}

Result<std::vector<TeamJob>> parse_formation(const json& arguments) {
    using nalvo::core::json_get;
    using nalvo::core::json_text;
    const json& formation = json_get(arguments, "formation");
    // A missing formation, a value of another type and an empty array all get the same answer.
    if (!formation.is_array() || formation.empty())
        return std::unexpected(tool_error(std::string(kMsgNoFormation)));
    // Tested before the jobs are read, so an overlong list gets this message rather than one about
    // a repeated agent.
    if (formation.size() > kMaxTeamJobs)
        return std::unexpected(tool_error(fmt::format("tối đa {} việc (mỗi agent một việc)", kMaxTeamJobs)));
    std::vector<TeamJob> jobs;
    for (std::size_t i = 0; i < formation.size(); ++i) {
        // The job's number as the model counts it. It appears in the error texts and also bounds
        // `after` below.
        const std::size_t k = i + 1;
        const json& element = formation[i];
        const std::string* agent_id = json_text(json_get(element, "agent"));
        std::optional<AgentRole> role = agent_id ? parse_agent_role(*agent_id) : std::nullopt;
        if (!role)
            return std::unexpected(tool_error(
                fmt::format("việc {}: agent không hợp lệ (designer | deployer | monitor | auditor)", k)));
        // Each role may appear once. The agent_state events carry the role and no job number, so
        // two jobs of one role could not be told apart by their agent id.
        for (const auto& earlier : jobs) {
            if (earlier.agent == *role)
                return std::unexpected(tool_error(fmt::format(
                    "agent {} xuất hiện hai lần: gộp thành một việc", llm::team_agent_id(*role))));
        }
        const std::string* task = json_text(json_get(element, "task"));
        // Trimming comes before the emptiness test, so a task made of blanks counts as missing.
        // The trimmed text is what the user and the agent get.
        std::string trimmed = task ? std::string(nalvo::core::unicode::trim(*task)) : std::string();
        if (trimmed.empty()) return std::unexpected(tool_error(fmt::format("việc {}: thiếu task", k)));
        TeamJob job{*role, std::move(trimmed), {}};
        const json& after = json_get(element, "after");
        // Anything but an array, including an absent `after`, leaves the job without
        // prerequisites.
        if (after.is_array()) {
            for (const json& number : after) {
                // A job may point only at those before it, which rules out cycles and
                // self-references. The third job accepts 1 and 2; for the first job the range 1 to
                // 0 is empty, so any number is refused. A fraction such as 1.0 is no JSON integer
                // and fails too.
                const bool in_range = number.is_number_integer() && number.get<std::int64_t>() >= 1 &&
                                      static_cast<std::uint64_t>(number.get<std::int64_t>()) <= k - 1;
                if (!in_range)
                    return std::unexpected(tool_error(fmt::format(
                        "việc {}: `after` chỉ được trỏ tới việc đứng trước (số từ 1 đến {})", k, k - 1)));
                // Stored from 0, so that run_waves can index jobs and results with it directly.
                job.after.push_back(static_cast<std::size_t>(number.get<std::int64_t>() - 1));
            }
        }
        jobs.push_back(std::move(job));
    }
    return jobs;
}

agent::ToolHandle propose_team_tool(std::shared_ptr<const TeamContext> context) {
    return std::make_shared<const ProposeTeamTool>(std::move(context));
}

// `text` is what the model receives, possibly with earlier results added, while `shown_task` is
// the plain task repeated in the events. A failed turn comes back as an error value; a stop leaves
// as an exception from throw_stopped.
asio::awaitable<Result<std::string>> run_team_agent(std::shared_ptr<const TeamContext> context,
                                                    AgentRole role, std::string text,
                                                    std::string shown_task) {
    SessionLink& link = *context->link;
    const SessionParts& parts = *link.parts;
    auto starting = send_agent_state(link, role, "running", shown_task, std::nullopt);
    co_await std::move(starting);

    // A registry local to this run, to which the two reading tools are added. They take the
    // session's metrics store, audit path and runtime, so they are created here.
    agent::ToolRegistry all = parts.agents->tools();
    all.register_tool(metrics_snapshot_tool(parts.metrics));
    std::optional<std::filesystem::path> audit_path;
    // An empty path is passed on as no path at all, and audit_recent then summarises an empty text
    // without trying to read a file.
    if (!parts.audit->path().empty()) audit_path = parts.audit->path();
    all.register_tool(audit_recent_tool(std::move(audit_path), parts.runtime));
    AgentSpec spec;
    spec.prompt = team_role_prompt(role);
    // Gives names such as "agent:deployer", in the same form as the lead's kActorLead.
    spec.actor = fmt::format("agent:{}", llm::team_agent_id(role));
    spec.plan_mode = context->plan_mode;
    // The agent receives the tools that are both on its role's list and in the registry. A listed
    // name that is not registered is left out, and the agent runs without it.
    for (std::string_view name : team_role_tools(role)) {
        if (auto tool = all.lookup(name)) spec.tools.register_tool(std::move(tool));
    }
    // Both branches are converted to ProviderHandle explicitly, because the conditional operator
    // needs a common type.
    spec.provider = parts.models->demo_scripts()
                        ? llm::ProviderHandle(std::make_shared<llm::DemoAgentProvider>(role))
                        : llm::ProviderHandle(parts.models->provider());
    // A deployment may take many tool calls, one resource after another, so the deployer has its
    // own limit.
    spec.max_iterations = role == AgentRole::Deployer ? kDeployerIterations : agent::kDefaultMaxIterations;
    spec.tag = std::string(llm::team_agent_id(role));
    SessionAgent built(context->link, std::move(spec));

    // Starts empty and is dropped when the job ends: the agent knows its prompt and `text`, not
    // the lead's chat or another agent's turn. It must outlive the turn below, which works on it
    // by reference.
    std::vector<llm::ChatMessage> conversation;
    auto turn = agent::run_turn(built.agent(), conversation, std::move(text));
    Result<std::string> result = co_await std::move(turn);
    // Comes before the closing event, so a stopped job reports neither "done" nor "error".
    if (co_await stop_requested()) throw_stopped();
    // Awaited before the final state is sent, so the agent has finished when the client reads
    // "done" or "error".
    auto finishing = built.finish();
    co_await std::move(finishing);
    // The answer is copied into the event because `result` is still returned to the caller
    // afterwards.
    auto ending = result ? send_agent_state(link, role, "done", shown_task, *result)
                         : send_agent_state(link, role, "error", shown_task, result.error().full());
    co_await std::move(ending);
    co_return result;
}

asio::awaitable<JobResult> run_team_job(std::shared_ptr<const TeamContext> context, TeamJob job,
                                        std::vector<Prerequisite> prerequisites) {
    // One failed prerequisite is enough to skip the job before any agent is built. The skip is
    // itself a failed result, so it spreads: if job 1 fails, job 2 after it is skipped, and so is
    // job 3 after job 2. The client gets an "error" event with no "running" before it.
    for (const auto& p : prerequisites) {
        if (!p.result.ok) {
            auto skipping =
                send_agent_state(*context->link, job.agent, "error", job.task, std::string(kMsgSkipped));
            co_await std::move(skipping);
            co_return JobResult{false, std::string(kMsgSkipped)};
        }
    }
    std::string text = job.task;
    // The agent starts with an empty conversation, so its prerequisites' answers have to be
    // written into its text. Each becomes a line of the form "- name: result" below the task.
    if (!job.after.empty()) {
        text += "\n\nKết quả từ các bước trước:\n";
        for (const auto& p : prerequisites)
            text += fmt::format("- {}: {}\n", llm::team_agent_name(p.role), p.result.result);
    }
    // The extended text goes to the model, while the events keep showing the short task.
    auto running = run_team_agent(context, job.agent, std::move(text), job.task);
    Result<std::string> answer = co_await std::move(running);
    if (answer) co_return JobResult{true, std::move(*answer)};
    // A failure becomes an ordinary JobResult, which lets run_waves go on with the jobs that do
    // not depend on this one.
    co_return JobResult{false, answer.error().full()};
}

asio::awaitable<void> run_agent_task(AgentRole role, std::string text, std::shared_ptr<SessionLink> link,
                                     std::uint64_t generation, bool plan_mode) {
    // A single task gets a context of its own, so it can use the same path as a job of a team run.
    auto context = std::make_shared<const TeamContext>(TeamContext{link, plan_mode});
    auto running = run_team_agent(context, role, text, text);
    Result<std::string> result = co_await std::move(running);
    // A stopped task sends no closing event and does not call leave here. A stop noticed inside
    // run_team_agent ends this coroutine earlier, by exception.
    if (co_await stop_requested()) co_return;
    // "done" carries no answer, because the agent_state event sent by run_team_agent already did.
    json end = result ? json{{"type", "done"}} : error_event(result.error().full());
    auto pushing = link->out.push(std::move(end));
    co_await std::move(pushing);
    // Comes after the closing event has been pushed, so the session stays busy until then. The
    // generation is the one this task was started with.
    link->busy.leave(generation);
}

asio::awaitable<void> run_team_chat_turn(std::string text, std::shared_ptr<SessionLink> link,
                                         std::uint64_t generation, bool plan_mode) {
    const SessionParts& parts = *link->parts;
    // Holds its own share of the link, which is moved away at the end of this function. Through
    // the context, plan_mode also reaches the role agents.
    auto context = std::make_shared<const TeamContext>(TeamContext{link, plan_mode});
    AgentSpec spec;
    spec.prompt = kLeadPrompt;
    spec.actor = std::string(kActorLead);
    spec.plan_mode = plan_mode;
    // With propose_team as its one registered tool, the lead can act on infrastructure only
    // through an approved formation.
    spec.tools.register_tool(propose_team_tool(context));
    spec.provider = parts.models->demo_scripts()
                        ? llm::ProviderHandle(std::make_shared<llm::DemoLeadProvider>())
                        : llm::ProviderHandle(parts.models->provider());
    spec.tag = std::string(kLeadTag);
    // Takes a copy of the link, which has to happen before the link is moved into the call below.
    SessionAgent lead(link, std::move(spec));
    // Unlike a role agent's turn, this one runs on the session's conversation, so the lead
    // remembers earlier proposals and answers. The agent, text and link are handed over for as
    // long as the turn lasts.
    auto run = run_history_turn(std::move(lead), std::move(text), std::move(link), generation);
    co_await std::move(run);
}

}  // namespace vqn::daemon
