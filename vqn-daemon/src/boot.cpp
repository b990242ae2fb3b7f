// The start of a daemon for the signed-in user: its data folder, a fresh access key, the cloud
// client in service mode, the model state, the tools, the audit log and the metrics sampler, each
// made into the part that owns it and served on a loopback port.
#include <unistd.h>

#include <algorithm>

#include "core/files.hpp"
#include "core/random.hpp"
#include "server.hpp"
#include "vqn-agent/cloud_quota.hpp"
#include "vqn-agent/cloud_tools.hpp"
#include "vqn-agent/deploy_plan.hpp"
#include "vqn-agent/diagram_tools.hpp"
#include "vqn-agent/security.hpp"
#include "vqn-daemon/compliance_tools.hpp"
#include "vqn-daemon/parts.hpp"
#include "vqn-llm/demo.hpp"

namespace vqn::daemon {

namespace {

// The model reads this text at run time, so a change of wording changes how the agent acts. The
// pieces are joined with nothing between them, so each must carry its own trailing space.
const std::string_view kBaseSystemPrompt =
    "Bạn là agent vận hành OpenStack. Dùng tool để xem trạng thái thật trước khi kết luận; không bịa id hay "
    "tên tài nguyên. Thao tác ghi/xoá cần người dùng duyệt, hãy nói rõ bạn định làm gì. Khi vẽ thiết kế bằng "
    "diagram_design hãy theo các nguyên tắc trong mô tả tool (tier cho mỗi thành phần, ≤ 16 thành phần, nhãn "
    "ngắn, chỉ nối tầng kề nhau) để sơ đồ cân đối và không chồng lấn. Mỗi phương án thiết kế là một cụm "
    "(group): thiết kế (lại) cho phạm vi/cấp độ KHÁC thì tạo cụm mới bằng mode=add và giữ cụm cũ; chỉ "
    "replace khi người dùng bảo rõ xoá/làm lại chính cụm đó (hoặc remove vài thành phần). Khi được yêu cầu "
    "triển khai một thiết kế: đọc hạ tầng, tạo project OpenStack riêng cho cụm thiết kế bằng project_create "
    "(tài nguyên nằm trong project đó, tách khỏi hạ tầng đang chạy), gọi deploy_plan một lần để người dùng "
    "duyệt cả kế hoạch, rồi tạo tài nguyên lần lượt (network, subnet, router, security group, máy ảo, add-on "
    "bảo mật), đặt tên theo id thành phần trong thiết kế; máy ảo mặc định dùng flavor m1.tiny (lab ít đĩa) "
    "trừ khi thiết kế hoặc người dùng nêu flavor khác. Trả lời ngắn gọn bằng tiếng Việt.";

}  // namespace

// One identity gives the same folder name at every start, which is how a user's files are found
// again. The name is only a hash in hex, so no character of the identity reaches the path.
std::string identity_folder_name(std::string_view identity) {
    return llm::hash_hex(llm::fnv1a_hash(identity));
}

// Two things make the start return an error: the data folder cannot be made, or serve_parts fails.
// Trouble with the model settings, the add-on store, the compliance settings or the audit log
// leaves that part reduced and the start goes on. The order matters: the folder comes before the
// files in it, and the tools are all registered before the registry is moved into the AgentKit.
Result<DaemonHandle> start_agent_daemon(DaemonStart start) {
    if (!start.runtime || !start.transport) std::abort();  // wiring fault of the caller
    nalvo::core::Runtime& runtime = *start.runtime;
    // A clock the caller gives is used as it is; otherwise the steady timing and the system's wall
    // clock stand in. The parts below share these two, so they agree on the time.
    auto timing = start.timing ? start.timing : std::make_shared<nalvo::core::SteadyTiming>();
    auto wall_clock = start.wall_clock ? start.wall_clock : system_wall_clock_ms();
    const std::filesystem::path data_dir =
        start.app_data_dir / kAgentFolder / identity_folder_name(start.identity);
    const std::string cloud_label(kCloudLabel);

    // Stays null without a credential store, and start_llm_state is then handed the null pointer.
    std::shared_ptr<const llm::LlmKeychain> keychain;
    if (start.credential_store) {
        keychain = std::make_shared<const llm::LlmKeychain>(start.credential_store,
                                                            llm::llm_key_account(start.identity));
    }
    auto backend = std::make_shared<openstack::VqnsBackend>(start.transport, start.context, timing,
                                                            openstack::kOperationWaitLimit);
    // This one client is shared by the cloud tools, the sampler, the compliance evidence, the
    // quota guard and the projects, so they all go through the same backend.
    auto cloud = openstack::OpenStackClient::service_mode(backend, runtime);

    // Has to come before anything below opens a file in the folder. A failure here returns while
    // no sampler is running yet.
    if (auto made = nalvo::core::create_private_dirs(data_dir); !made) return std::unexpected(made.error());

    llm::LlmStartConfig llm_config{start.provider, std::nullopt, std::nullopt, nullptr};
    // The demo object is made for the demo provider alone; for any other the field stays null.
    if (start.provider == kDemoProvider) llm_config.demo = std::make_shared<const llm::DemoProvider>();
    auto llm_start = llm::start_llm_state(llm_config, data_dir / llm::kSettingsFileName, keychain,
                                          llm::HttpContext(runtime));
    // A warning is not a failure: it goes to standard error as one line, the outcome of the write
    // is ignored, and the start continues with the state that was returned.
    if (llm_start.warning) {
        const std::string line = *llm_start.warning + "\n";
        (void)nalvo::core::write_all(STDERR_FILENO, line);
    }

    // Tools are removed by name further down, so a removal must follow the registration it undoes.
    agent::ToolRegistry tools;
    for (auto& tool : agent::cloud_tools(cloud)) tools.register_tool(std::move(tool));
    tools.register_tool(agent::deploy_plan_tool());
    tools.register_tool(agent::diagram_design_tool());
    tools.register_tool(agent::topology_diagram_tool(cloud));
    // Service mode never creates or switches projects.
    tools.unregister_tool("project_create");
    tools.unregister_tool("project_switch");

    // A damaged or unreadable addons.json starts an empty store; it never stops the start.
    auto addons = agent::AddonFileStore::open(data_dir / kAddonsFile, runtime, [wall_clock] {
        // A clock before the epoch counts as 0. Cast directly, -1 would become
        // 18446744073709551615, a time in the far future.
        const std::int64_t ms = wall_clock();
        return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
    });
    // The tools and the daemon's parts hold the same store, so both see one set of add-ons.
    for (auto& tool : agent::addon_tools(addons)) tools.register_tool(std::move(tool));

    // The audit log and the compliance check are given these same two paths; if they differed, the
    // check would verify another file than the one being written.
    const auto audit_path = data_dir / kAuditFile;
    const auto anchor_path = data_dir / kAnchorFile;
    auto metrics = std::make_shared<MetricsStore>(start.metrics_interval, timing, wall_clock);

    // The sampler runs in the daemon's group from here on: a start that fails later ends it.
    auto group = std::make_unique<nalvo::core::TaskGroup>(runtime);
    // The store is passed on without a move, because the evidence below and the parts still need
    // it.
    auto sampler = run_metrics_sampler(metrics, cloud);
    (void)group->spawn(std::move(sampler));

    // compliance.json is read once here; a missing or damaged file keeps level 3 and no attestations.
    auto compliance = std::make_shared<compliance::ComplianceState>(runtime);
    // The same floor of 0 as for the add-on clock, for the same reason: a negative time would wrap
    // when made unsigned.
    compliance->clock = [wall_clock] {
        return static_cast<std::uint64_t>(std::max<std::int64_t>(0, wall_clock()));
    };
    // The settings path must be set before load_compliance_settings runs, since the state is all
    // that call is given.
    compliance->settings_path = data_dir / kComplianceFile;
    compliance->anchor_path = anchor_path;
    compliance->audit_log_path = audit_path;
    compliance->verify_chain = audit_chain_check;
    compliance::load_compliance_settings(*compliance);
    compliance->evidence.cloud_label = cloud_label;
    compliance->evidence.cloud = cloud;
    // The lambda keeps its own reference to the store, so it still works after metrics is moved
    // into the parts, and it reads the metrics when evidence is asked for, not now.
    compliance->evidence.metrics_json = [metrics] { return metrics->metrics_json(std::nullopt); };
    const ServiceBaseUrls& urls = start.base_urls;
    // Filled by position: iam, cloud, audit, migration, business. A changed order would still
    // compile if the types match, and would attach addresses to the wrong services.
    compliance->evidence.service_base_urls = {urls.iam, urls.cloud, urls.audit, urls.migration,
                                              urls.business};
    tools.register_tool(compliance_check_tool(compliance));
    tools.register_tool(tcvn_lookup_tool(compliance));

    // An audit log that cannot be opened leaves the daemon without one rather than unstarted.
    std::shared_ptr<agent::AuditSink> audit_log;
    // When opening fails the pointer stays null, and the AuditTrail below is made with that null
    // log and the path.
    if (auto log = agent::AuditLog::open(audit_path, anchor_path)) audit_log = std::move(*log);

    AgentKit::Settings kit;
    kit.quota = agent::cloud_quota_guard(cloud);
    kit.base_prompt = std::string(kBaseSystemPrompt);
    // The locals moved here are empty afterwards, so anything that needs metrics, compliance,
    // addons, tools or the audit log has to come earlier. The access key is drawn anew at each
    // start, so a key from an earlier run does not carry over.
    auto parts = std::make_shared<const DaemonParts>(DaemonParts{
        .runtime = runtime,
        .timing = timing,
        .access_key = nalvo::core::random_hex(kAccessKeyBytes),
        .models = std::make_shared<ModelSettings>(llm_start.state, start.provider == kDemoProvider),
        .projects = std::make_shared<Projects>(cloud_label, cloud),
        .metrics = std::move(metrics),
        .compliance = std::move(compliance),
        .addons = std::move(addons),
        .prefs = std::make_shared<Preferences>(data_dir / kPrefsFile, runtime),
        .audit = std::make_shared<AuditTrail>(std::move(audit_log), audit_path, runtime),
        .agents = std::make_shared<AgentKit>(std::move(tools), std::move(kit)),
    });
    // The group is handed over together with the parts, so the sampler's life is from here on tied
    // to what serve_parts does with it.
    return serve_parts(std::move(parts), std::move(start.serve), std::move(group));
}

}  // namespace vqn::daemon
