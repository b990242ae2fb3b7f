// Assembly of the shell's parts, shared by start-up, the window tests and the benchmarks.
#include "shell/shell_app.hpp"

#include "platform/credential_store.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/identity.hpp"
#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "shell/command_args.hpp"
#include "shell/permissions.hpp"
#include "shell/run.hpp"

namespace nalvo::shell {
namespace {

// The handlers built here are stored in the window host and run later, so they must not refer back
// to the options parameter.
platform::WindowHost::Options host_options(const ShellOptions& options) {
    platform::WindowHost::Options out;
    out.website_data_dir = options.website_data_dir;
    const AssetTables* assets = options.assets;
    AssetRequestConfig config{platform::kAppOrigin, options.csp, options.never_extend};
    // The config is captured by value, but the asset tables only by pointer, so the tables must
    // outlive the window host. The answer's strings are moved out because it is local to one
    // request.
    out.scheme_handler = [assets, config](const std::string& uri) {
        auto answer = answer_asset_request(*assets, config, uri, platform::kAppOrigin);
        return platform::SchemeAnswer{answer.status, std::move(answer.content_type), std::move(answer.body),
                                      std::move(answer.headers)};
    };
    out.bridge_script = [](const std::string& key) { return bridge_script(key); };
    out.max_argument_depth = kMaxArgumentDepth;
    return out;
}

}  // namespace

// Runs inside the constructor's initialiser list to feed dispatcher_, so it may read only members
// that are initialised before dispatcher_. The pointer to web_view_ops_ and the lambdas holding
// this tie the result to this ShellApp object, at its present address.
CommandDeps ShellApp::command_deps() {
    CommandDeps deps;
    deps.web_views = &web_view_ops_;
    deps.app_data_dir = options_.app_data_dir;
    deps.session = options_.session;
    deps.pty = options_.pty;
    commands::TransferOptions transfers;
    transfers.seam_for_test = options_.transfer_seam_for_test;
    deps.s3 = commands::S3Deps{platform::make_gtk_file_dialogs(),
                               std::make_shared<const commands::TransferService>(std::move(transfers)),
                               [this](std::string_view event, const nlohmann::json& payload) {
                                   plugin_host_.emit_native(std::string(event), payload);
                               }};
    deps.console = commands::ConsoleDeps{window_ops_, options_.console_sleep};
    deps.update = options_.update;
    // The emitter is set after options_.update has been copied in; the other way round, the copy
    // would overwrite it.
    deps.update.emit = [this](std::string_view event, const nlohmann::json& payload) {
        plugin_host_.emit_native(std::string(event), payload);
    };
    deps.agent = options_.agent;
    return deps;
}

// The parameter is moved into options_ first, so the later initialisers read options_ and not the
// emptied parameter. The host comes before the parts that take host_ or its invoke key.
ShellApp::ShellApp(ShellOptions options)
    : options_(std::move(options)),
      host_(host_options(options_)),
      plugin_host_(host_),
      web_view_ops_(host_),
      window_ops_(std::make_shared<platform::HostWindowOps>(host_)),
      dispatcher_(CommandContext{options_.states, options_.runtime, &plugin_host_, options_.updater_enabled},
                  all_commands(command_deps())),
      entry_(IpcAuthority(host_.invoke_key()), dispatcher_,
             PluginContext{&plugin_host_, options_.launch_uri, {}}) {
    // Every label is passed on to the plugin host, but terminals end only when the main window can
    // no longer be found. A main window that merely shows another page is still found, so its
    // terminals keep running.
    host_.set_page_observer([this](const std::string& label) {
        plugin_host_.page_changed(label);
        // The terminals belong to the main window: they end with it, though console windows may
        // stay open.
        if (label == kMainWindowLabel && host_.window(label) == nullptr && options_.states)
            close_terminals(*options_.states);
    });
    host_.set_ipc_handler([this](platform::IpcRequest request, platform::IpcReply reply) {
        entry_.handle(std::move(request), std::move(reply));
    });
}

// window_ops_ is shared with the console commands, so a copy may outlive this object. This body
// runs before any member is destroyed, so the detach happens while host_ still exists.
ShellApp::~ShellApp() {
    window_ops_->detach();
}

ShellOptions shell_options(const AppContext& context, std::shared_ptr<platform::StateRegistry> states,
                           bool updater_enabled, const commands::AppDataDir& app_data_dir,
                           std::shared_ptr<vqns::ServiceSession> session) {
    ShellOptions options;
    options.assets = context.assets;
    options.csp = context.csp;
    options.never_extend = context.never_extend;
    // Without an application data folder the website folder stays unset. With /data/app it becomes
    // /data/app/webview.
    if (app_data_dir) options.website_data_dir = *app_data_dir / "webview";
    options.app_data_dir = app_data_dir;
    options.session = std::move(session);
    options.states = std::move(states);
    options.updater_enabled = updater_enabled;
    // The daemon keeps the model's key in the Secret Service; when none answers, in memory.
    options.agent.llm_key_store = platform::make_secret_service_store();
    // The one place that picks the process-wide runtime; everything below is handed it.
    options.runtime = &core::Runtime::global();
    return options;
}

}  // namespace nalvo::shell
