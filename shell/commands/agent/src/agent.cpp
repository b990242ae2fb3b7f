// The agent commands' bodies: the daemon's start, context and calls on the session's daemon slot,
// and the pages' loopback requests. The slot's lock is held for a whole start and never across a
// call to the daemon.
#include "shell/commands/agent.hpp"

#include <array>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/unicode.hpp"
#include "shell/agentd_slot.hpp"
#include "shell/commands/agentd_transport.hpp"

namespace nalvo::shell::commands::agent {

namespace {

namespace asio = boost::asio;

// Carries out four commands around one daemon held in the session's slot. A start checks its
// context, reads the signed-in view and then, under the slot's lock, reuses the held daemon or
// replaces it. A context change goes to whichever daemon is held. A daemon call copies the address
// and key under the lock and makes its exchange after letting go, while a plain loopback request
// touches neither slot nor session. Errors travel as results until the handlers in install turn
// them into answers.
constexpr std::array<std::string_view, 3> kSubjectClaims = {"sub", "email", "preferred_username"};

// Maps the page's camel-case names to the members. It does not check lengths or characters;
// validate_agent_context does that when the command runs.
core::Result<AgentContext> read_agent_context(const nlohmann::json& value) {
    namespace record = core::json_record;
    static constexpr std::array<record::Field<nlohmann::json, AgentContext>, 4> kFields{{
        record::field<&AgentContext::project_id, &read_text>("projectId"),
        record::field<&AgentContext::project_name, &read_text>("projectName"),
        record::field<&AgentContext::region_id, &read_text>("regionId"),
        record::field<&AgentContext::region_name, &read_text>("regionName"),
    }};
    return read_argument_record(value, "AgentContext", kFields);
}

struct RequestArgs {
    std::string base;
    std::string method;
    std::string path;
    // Optional, which keeps a request without a body apart from one with an empty body.
    std::optional<std::string> body;
};
struct ContextArgs {
    AgentContext context;
};
struct CallArgs {
    std::string method;
    std::string path;
    std::optional<std::string> body;
};

bool valid_member(std::string_view text) {
    // Counts bytes, not letters: 255 ASCII letters pass, while 128 letters of two bytes each make
    // 256 and fail.
    if (text.size() > kAgentContextMemberLimit) return false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Moves pos past one whole character, which also ends the loop. Looking at single bytes
        // would go wrong: U+0085 is C2 85 and must be refused, yet the byte 85 is also part of
        // ordinary letters such as E1 BB 85.
        const char32_t c = core::unicode::next_scalar(text, pos);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
    }
    return true;
}

bool only_dots(std::string_view id) {
    // True for ".", ".." and "..."; false for "a.b" and for an empty id, which means that nothing
    // is chosen.
    return !id.empty() && id.find_first_not_of('.') == std::string_view::npos;
}

std::optional<std::string> identity_of(const vqns::SignedInView& view) {
    for (std::string_view claim : kSubjectClaims) {
        const std::string* text = core::json_text(core::json_get(view.claims, claim));
        // Trimming only decides whether the claim counts. With a sub of two spaces and an email
        // "a@b", the identity is the cloud URL, a line feed and "a@b". The URL is part of it, so
        // the same subject on another cloud is another identity.
        if (text && !core::unicode::trim(*text).empty()) return view.cloud + "\n" + *text;
    }
    return std::nullopt;
}

// The slot's daemon: the started daemon's handle and the identity it was started for. Stopping it
// closes its listener, its connections and its sessions.
class SlotDaemon final : public RunningDaemon {
public:
    SlotDaemon(std::string identity, vqn::daemon::DaemonHandle handle)
        : identity(std::move(identity)), handle(std::move(handle)) {}
    void cancel_server() override { handle.stop(); }

    // Constant for the object's life: another user gets a new SlotDaemon, never a changed one.
    const std::string identity;
    vqn::daemon::DaemonHandle handle;
};

// The daemon in the slot when it is one of ours.
SlotDaemon* held(DaemonSlotGuard& guard) {
    // Gives null both for an empty slot and for a daemon of another type. The pointer belongs to
    // the slot, so use it only while the guard is held.
    return dynamic_cast<SlotDaemon*>(guard.slot().get());
}

bool usable_for(const SlotDaemon& daemon, const std::string& identity) {
    // The flag's pointer is tested before it is read. A daemon that fails here still sits in the
    // slot until a start replaces it.
    return daemon.identity == identity && daemon.handle.alive() && daemon.handle.alive()->load();
}

void set_context(SlotDaemon& daemon, const AgentContext& context) {
    // Without a backend there is nowhere to put the context, and it is dropped silently.
    if (daemon.handle.backend()) vqn::openstack::set_vqns_context(*daemon.handle.backend(), context);
}

core::Error no_session() {
    return core::Error{std::string(vqns::kNoSession), {}, core::Code::Unauthorized};
}

core::Error not_started() {
    return core::Error{std::string(kAgentNotStarted), {}, core::Code::Unavailable};
}

// The dependencies and the context are taken by value, so the coroutine owns them across its
// suspensions; the runtime is a reference and has to outlive it.
asio::awaitable<core::Result<AgentInfo>> start_daemon(std::shared_ptr<const AgentDeps> deps,
                                                      core::Runtime& runtime, AgentContext context) {
    // Every refusal up to the lock leaves a running daemon untouched.
    if (auto ok = validate_agent_context(context); !ok) co_return std::unexpected(ok.error());
    if (!deps->app_data_dir) co_return std::unexpected(deps->app_data_dir.error());
    // One read of the session gives both the identity and the base URLs it is started with.
    std::optional<vqns::SignedInView> view;
    if (deps->session) view = deps->session->signed_in();
    std::optional<std::string> identity;
    if (view) identity = identity_of(*view);
    // Covers no session, a signed-out one and one without a usable claim. Past this line both the
    // session and the view exist, which the code below relies on.
    if (!identity) co_return std::unexpected(no_session());

    DaemonSlot& slot = deps->session->daemon_slot();
    // Held until the coroutine ends, also while the new daemon is being built. Of two starts at
    // once for the same user, the second waits here, then finds the first one's daemon and reuses
    // it.
    auto guard = co_await slot.lock();
    if (SlotDaemon* running = held(guard); running && usable_for(*running, *identity)) {
        set_context(*running, context);
        // The same address and key as before, so pages that already hold them keep working.
        co_return AgentInfo{running->handle.url(), running->handle.key()};
    }
    // Another user's daemon, or one whose server ended: it goes before the new one is built, so a
    // failed start leaves none.
    slot.stop_in_background(runtime, std::move(guard.slot()));

    vqn::daemon::DaemonStart start;
    start.identity = *identity;
    start.context = std::move(context);
    start.app_data_dir = *deps->app_data_dir;
    start.provider = deps->options.provider;
    start.transport = std::make_shared<ShellTransport>(*deps->session, runtime);
    start.credential_store = deps->options.llm_key_store;
    start.base_urls =
        vqn::daemon::ServiceBaseUrls{view->iam, view->cloud, view->audit, view->migration, view->business};
    start.runtime = &runtime;
    start.timing = deps->options.timing;
    // Starting blocks, so it runs on the pool while this coroutine waits with the slot still
    // locked.
    auto started = co_await core::blocking(
        runtime, [&start] { return vqn::daemon::start_agent_daemon(std::move(start)); });
    if (!started) co_return std::unexpected(std::move(started.error()));
    // Copied out before the handle moves into the slot on the next line.
    AgentInfo info{started->url(), started->key()};
    guard.slot() = std::make_unique<SlotDaemon>(std::move(*identity), std::move(*started));
    co_return info;
}

asio::awaitable<core::Result<void>> set_daemon_context(std::shared_ptr<const AgentDeps> deps,
                                                       AgentContext context) {
    if (auto ok = validate_agent_context(context); !ok) co_return std::unexpected(ok.error());
    // With no session there is no slot and so no daemon to tell, which counts as success.
    if (!deps->session) co_return core::Result<void>{};
    // Waits for a start under way, so the new context reaches the daemon that start leaves behind.
    // If the slot is empty the context is not kept; the next start brings its own.
    auto guard = co_await deps->session->daemon_slot().lock();
    // Whoever's daemon it is, and whether or not it still serves.
    if (SlotDaemon* running = held(guard)) set_context(*running, context);
    co_return core::Result<void>{};
}

// Blocking, on the pool: the slot is held only to read the daemon's address and key, so a call
// waits for a start under way but never holds the slot across its exchange.
core::Result<AgentResponse> call_daemon(const AgentDeps& deps, const CallArgs& args) {
    std::optional<std::string> identity;
    if (deps.session) identity = daemon_identity(*deps.session);
    if (!identity) return std::unexpected(no_session());
    std::string url;
    std::optional<std::string> key;
    {
        auto guard = deps.session->daemon_slot().lock_blocking();
        SlotDaemon* running = held(guard);
        // A daemon started for another identity counts as not started, so its key is not used for
        // the user signed in now.
        if (!running || !usable_for(*running, *identity)) return std::unexpected(not_started());
        url = running->handle.url();
        key = running->handle.key();
    }
    // Works on copies, since the daemon may be stopped or replaced while the exchange runs.
    return call_agent_http(url, args.method, args.path, args.body, key, deps.options.http,
                           deps.options.timing.get());
}

core::Result<AgentResponse> loopback_request(const AgentDeps& deps, const RequestArgs& args) {
    // No key is passed: the page chose this address, and the daemon's key must not go to it.
    return call_agent_http(args.base, args.method, args.path, args.body, std::nullopt, deps.options.http,
                           deps.options.timing.get());
}

}  // namespace

nlohmann::ordered_json AgentInfo::to_json() const {
    nlohmann::ordered_json out;
    // ordered_json keeps the order of insertion; the plain type would sort "key" before "url".
    out["url"] = url;
    out["key"] = key;
    return out;
}

core::Result<void> validate_agent_context(const AgentContext& context) {
    // The dot rule applies to the two ids only, so a project named ".." passes. The error does not
    // say which member failed.
    const bool valid = valid_member(context.project_id) && valid_member(context.project_name) &&
                       valid_member(context.region_id) && valid_member(context.region_name) &&
                       !only_dots(context.project_id) && !only_dots(context.region_id);
    if (!valid) return core::fail(core::Code::InvalidInput, std::string(kInvalidAgentContext));
    return {};
}

std::optional<std::string> daemon_identity(const vqns::ServiceSession& session) {
    auto view = session.signed_in();
    if (!view) return std::nullopt;
    return identity_of(*view);
}

std::shared_ptr<std::atomic<bool>> daemon_alive_flag_for_test(DaemonSlotGuard& guard) {
    SlotDaemon* running = held(guard);
    // Sharing the flag keeps it valid for the caller even after the daemon has left the slot.
    return running ? running->handle.alive() : nullptr;
}

void install(CommandRegistry& registry, AgentDeps deps) {
    static constexpr std::array kRequestArgs{
        arg<&RequestArgs::base>("base"), arg<&RequestArgs::method>("method"), arg<&RequestArgs::path>("path"),
        arg<&RequestArgs::body>("body")};
    static constexpr std::array kContextArgs{arg<&ContextArgs::context, &read_agent_context>("context")};
    static constexpr std::array kCallArgs{arg<&CallArgs::method>("method"), arg<&CallArgs::path>("path"),
                                          arg<&CallArgs::body>("body")};
    // One constant copy for the four handlers; it lives as long as any of them does.
    auto shared = std::make_shared<const AgentDeps>(std::move(deps));

    // The two exchanges are nothing but blocking HTTP: they run on the blocking pool from the start.
    registry.blocking_task("agent_request", kRequestArgs, [shared](CommandCall&, const RequestArgs& a) {
        return answer_of(loopback_request(*shared, a));
    });
    registry.task("agent_start", kContextArgs,
                  [shared](CommandCall& call, const ContextArgs& a) -> asio::awaitable<CommandAnswer> {
                      auto work = start_daemon(shared, *call.context.runtime, a.context);
                      auto result = co_await std::move(work);
                      co_return answer_of(std::move(result));
                  });
    registry.task("agent_context", kContextArgs,
                  [shared](CommandCall&, const ContextArgs& a) -> asio::awaitable<CommandAnswer> {
                      auto work = set_daemon_context(shared, a.context);
                      auto done = co_await std::move(work);
                      if (!done) co_return answer_error(done.error().message);
                      // Success has nothing to report and answers JSON null, also when no daemon
                      // was there to take the context.
                      co_return nlohmann::ordered_json(nullptr);
                  });
    registry.blocking_task("agent_call", kCallArgs, [shared](CommandCall&, const CallArgs& a) {
        return answer_of(call_daemon(*shared, a));
    });
}

}  // namespace nalvo::shell::commands::agent
