// The start of a daemon for the signed-in user: its data folder, a fresh access key, the cloud
// client in service mode, the model state, the tools, the audit log and the metrics sampler,
// gathered into one shared state and served on a loopback port.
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
#include "vqn-daemon/daemon.hpp"
#include "vqn-llm/demo.hpp"

namespace vqn::daemon {

using nalvo::core::fail;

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

std::string identity_folder_name(std::string_view identity) {
    return llm::hash_hex(llm::fnv1a_hash(identity));
}

Result<DaemonHandle> start_agent_daemon(DaemonStart start) {
    if (!start.runtime || !start.transport) std::abort();  // wiring fault of the caller
    nalvo::core::Runtime& runtime = *start.runtime;
    auto timing = start.timing ? start.timing : std::make_shared<nalvo::core::SteadyTiming>();
    auto wall_clock = start.wall_clock ? start.wall_clock : system_wall_clock_ms();

    DaemonConfig config;
    config.data_dir = start.app_data_dir / kAgentFolder / identity_folder_name(start.identity);
    config.metrics_interval = start.metrics_interval;
    config.access_key = nalvo::core::random_hex(kAccessKeyBytes);
    config.provider = start.provider;

    std::shared_ptr<const llm::LlmKeychain> keychain;
    if (start.credential_store) {
        keychain = std::make_shared<const llm::LlmKeychain>(start.credential_store,
                                                            llm::llm_key_account(start.identity));
    }
    auto backend = std::make_shared<openstack::VqnsBackend>(start.transport, start.context, timing,
                                                            openstack::kOperationWaitLimit);
    auto cloud = openstack::OpenStackClient::service_mode(backend, runtime);

    if (auto made = nalvo::core::create_private_dirs(config.data_dir); !made) {
        return std::unexpected(made.error());
    }

    llm::LlmStartConfig llm_config{config.provider, config.model, config.base_url, nullptr};
    if (config.provider == kDemoProvider) llm_config.demo = std::make_shared<const llm::DemoProvider>();
    auto llm_start = llm::start_llm_state(llm_config, config.data_dir / llm::kSettingsFileName, keychain,
                                          llm::HttpContext(runtime));
    if (llm_start.warning) {
        const std::string line = *llm_start.warning + "\n";
        (void)nalvo::core::write_all(STDERR_FILENO, line);
    }

    auto state = std::make_shared<DaemonState>();
    state->runtime = &runtime;
    state->timing = timing;
    for (auto& tool : agent::cloud_tools(cloud)) state->tools.register_tool(std::move(tool));
    state->tools.register_tool(agent::deploy_plan_tool());
    state->tools.register_tool(agent::diagram_design_tool());
    state->tools.register_tool(agent::topology_diagram_tool(cloud));
    state->quota = agent::cloud_quota_guard(cloud);
    // Service mode never creates or switches projects.
    state->tools.unregister_tool("project_create");
    state->tools.unregister_tool("project_switch");

    // A damaged or unreadable addons.json starts an empty store; it never stops the start.
    auto addons = agent::AddonFileStore::open(config.data_dir / kAddonsFile, runtime, [wall_clock] {
        const std::int64_t ms = wall_clock();
        return ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms);
    });
    for (auto& tool : agent::addon_tools(addons)) state->tools.register_tool(std::move(tool));
    state->addons = std::move(addons);

    state->audit_path = config.data_dir / kAuditFile;
    const auto anchor_path = config.data_dir / kAnchorFile;
    state->metrics = std::make_shared<MetricsStore>(config.metrics_interval, timing, wall_clock);

    // The sampler runs in the daemon's group from here on: a start that fails later ends it.
    auto group = std::make_unique<nalvo::core::TaskGroup>(runtime);
    auto sampler = run_metrics_sampler(state->metrics, cloud);
    (void)group->spawn(std::move(sampler));

    // compliance.json is read once here; a missing or damaged file keeps level 3 and no attestations.
    auto compliance = std::make_shared<compliance::ComplianceState>(runtime);
    compliance->clock = [wall_clock] {
        return static_cast<std::uint64_t>(std::max<std::int64_t>(0, wall_clock()));
    };
    compliance->settings_path = config.data_dir / kComplianceFile;
    compliance->anchor_path = anchor_path;
    compliance->audit_log_path = state->audit_path;
    compliance->verify_chain = audit_chain_check;
    compliance::load_compliance_settings(*compliance);
    compliance->evidence.cloud_label = config.cloud_label;
    compliance->evidence.cloud = cloud;
    compliance->evidence.metrics_json = [metrics = state->metrics] {
        return metrics->metrics_json(std::nullopt);
    };
    const ServiceBaseUrls& urls = start.base_urls;
    compliance->evidence.service_base_urls = {urls.iam, urls.cloud, urls.audit, urls.migration,
                                              urls.business};
    state->tools.register_tool(compliance_check_tool(compliance));
    state->tools.register_tool(tcvn_lookup_tool(compliance));
    state->compliance = std::move(compliance);

    state->llm = llm_start.state;
    state->provider = state->llm->provider();
    state->provider_label = state->llm->label();
    state->demo = config.provider == kDemoProvider;
    // An audit log that cannot be opened leaves the daemon without one rather than unstarted.
    if (auto log = agent::AuditLog::open(state->audit_path, anchor_path)) state->audit = std::move(*log);
    state->system_prompt = std::string(kBaseSystemPrompt);
    state->prefs_path = config.data_dir / kPrefsFile;
    state->data_dir = config.data_dir;
    state->cloud_label = config.cloud_label;
    state->access_key = config.access_key;
    state->cloud = cloud;
    state->service_backend = backend;
    state->base_urls = std::move(start.base_urls);
    state->plan_mode = config.plan_mode;

    return serve_state(std::move(state), std::move(start.serve), std::move(group));
}

}  // namespace vqn::daemon
