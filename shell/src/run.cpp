// Start-up and the run loop.
#include "shell/run.hpp"

#include <malloc.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/fatal.hpp"
#include "core/log.hpp"
#include "platform/identity.hpp"
#include "platform/known_folders.hpp"
#include "shell/commands/pty.hpp"
#include "shell/commands/s3.hpp"
#include "shell/commands/update.hpp"
#include "shell/dispatcher.hpp"
#include "shell/shell_app.hpp"

namespace nalvo::shell {
namespace {

[[noreturn]] void build_failed(std::string_view why) {
    core::fatal(std::string(kBuildFailed) + ": " + std::string(why));
}

// The restart of an installed update: the local daemon and the terminals end first and the log is
// flushed, since nothing of this process image runs after the exec.
commands::update::UpdateResult<void> restart_after_update(platform::StateRegistry& registry,
                                                          vqns::ServiceSession& session,
                                                          core::Runtime& runtime,
                                                          const std::filesystem::path& exe) {
    session.stop_daemon(runtime).wait();
    close_terminals(registry);
    core::log::flush();
    return commands::update::exec_executable(exe, {exe.string()});
}

}  // namespace

void register_states(platform::StateRegistry& registry) {
    registry.manage(std::make_shared<UpdateState>(), std::string(kUpdateState.name));
    registry.manage(std::make_shared<PtyState>(), std::string(kPtyState.name));
    registry.manage(std::make_shared<S3State>(), std::string(kS3State.name));
}

void on_run_event(platform::StateRegistry& registry, RunEvent event) noexcept {
    if (event == RunEvent::Exit) close_terminals(registry);
}

void close_terminals(platform::StateRegistry& registry) noexcept {
    if (auto pty = registry.get<PtyState>(kPtyState.name)) close_all_terminals(**pty);
}

bool run_on_thread_with_stack(std::size_t stack_size, const std::function<void()>& fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    if (pthread_attr_setstacksize(&attr, stack_size) != 0) {
        pthread_attr_destroy(&attr);
        return false;
    }
    pthread_t thread;
    const int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            pthread_setname_np(pthread_self(), "nalvo-context");
            (*static_cast<const std::function<void()>*>(data))();
            return nullptr;
        },
        const_cast<std::function<void()>*>(&fn));
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    pthread_join(thread, nullptr);
    return true;
}

std::optional<AppContext> build_context_on_thread(const AssetTables& assets, std::size_t stack_size) {
    std::optional<AppContext> context;
    if (!run_on_thread_with_stack(stack_size, [&] { context = generated_context(assets); }))
        return std::nullopt;
    return context;
}

void run(const AssetTables& assets) {
    // The updater only takes part with complete settings.
    const auto updater = updater_config();
    // The path a restart after an update starts, taken before anything could rename the file.
    const auto executable = commands::update::current_executable();

    // The log writer opens its file before the context is built, so a warning from building the
    // context (the icon) reaches the file too.
    auto log_dir = platform::app_log_dir();
    if (!log_dir) build_failed(log_dir.error().message);
    if (auto started = core::log::start({*log_dir, std::string(platform::kProductName) + ".log", true});
        !started)
        build_failed(started.error().message);

    auto registry = std::make_shared<platform::StateRegistry>();
    register_states(*registry);

    auto context = build_context_on_thread(assets);
    if (!context) core::fatal(kThreadFailed);

    if (auto toolkit = platform::WindowHost::init_toolkit(); !toolkit) build_failed(toolkit.error().message);

    // The application data folder is looked up once; everything that keeps files is handed it.
    const commands::AppDataDir app_data_dir = platform::app_data_dir();
    std::shared_ptr<vqns::ServiceSession> session = vqns::make_service_session(
        app_data_dir ? std::optional<std::filesystem::path>(*app_data_dir) : std::nullopt);

    ShellOptions options = shell_options(*context, registry, updater.has_value(), app_data_dir, session);
    options.update.settings = updater;
    options.update.executable = executable;
    options.update.restart = [registry, session,
                              runtime = options.runtime](const std::filesystem::path& exe) {
        return restart_after_update(*registry, *session, *runtime, exe);
    };
    ShellApp shell(std::move(options));
    platform::WindowHost& host = shell.host();
    if (context->default_icon) host.set_default_icon(*context->default_icon);

    // Starting leaves free pages in the heap (the context built, the settings and the first page's
    // assets read, the web view set up); once the first page has loaded they go back to the
    // system, so a console left idle holds only what it uses.
    context->main_window.on_page_load = [&host, trimmed = false](const std::string&,
                                                                 platform::PageLoad event) mutable {
        if (event != platform::PageLoad::Finished || trimmed) return;
        trimmed = true;
        host.post([] { ::malloc_trim(0); });
    };

    const int code = host.run([&] {
        host.create_window(context->main_window);
        setup_app(host);
    });
    on_run_event(*registry, RunEvent::Exit);
    std::fflush(stdout);
    std::exit(code);
}

}  // namespace nalvo::shell
