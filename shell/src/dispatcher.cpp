// The command table and the one place that enforces it: name lookup, state look-up, argument
// decoding, at-once versus task, and the boundary that answers every call exactly once.
#include "shell/dispatcher.hpp"

#include <array>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "core/fatal.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "platform/plugin_host.hpp"

namespace nalvo::shell {

namespace {

using A = ArgSpec;
// Turns a named call into one answer. The name is looked up in a fixed table, and the row's index
// also selects the body from one of two parallel arrays, for at-once or task bodies. Preparation
// gathers the managed states and decoded arguments into a CommandCall; the body then runs on the
// calling thread or as a spawned coroutine, and its result or exception goes out through the
// reply. A command whose body has not been installed answers that it is not available.
constexpr Presence kOpt = Presence::Optional;

// Argument lists, in the order they are decoded.
constexpr std::array<A, 0> kNone{};
constexpr std::array<A, 1> kTitleOpt{{{"title", ArgType::Text, kOpt}}};
constexpr std::array<A, 2> kPickSave{{{"fileName", ArgType::Text}, {"title", ArgType::Text, kOpt}}};
constexpr std::array<A, 1> kToken{{{"token", ArgType::Text}}};
constexpr std::array<A, 6> kUpload{{{"transferId", ArgType::Text},
                                    {"token", ArgType::Text},
                                    {"url", ArgType::Text},
                                    {"headers", ArgType::HeaderList, kOpt},
                                    {"offset", ArgType::U64},
                                    {"length", ArgType::U64}}};
constexpr std::array<A, 3> kDownload{
    {{"transferId", ArgType::Text}, {"token", ArgType::Text}, {"url", ArgType::Text}}};
constexpr std::array<A, 1> kTransferId{{{"transferId", ArgType::Text}}};
constexpr std::array<A, 3> kOpenConsole{
    {{"url", ArgType::Text}, {"title", ArgType::Text}, {"lang", ArgType::Text, kOpt}}};
constexpr std::array<A, 2> kSaveDownload{{{"fileName", ArgType::Text}, {"text", ArgType::Text}}};
constexpr std::array<A, 4> kAgentRequest{{{"base", ArgType::Text},
                                          {"method", ArgType::Text},
                                          {"path", ArgType::Text},
                                          {"body", ArgType::Text, kOpt}}};
constexpr std::array<A, 1> kAgentContext{{{"context", ArgType::AgentContext}}};
constexpr std::array<A, 3> kAgentCall{
    {{"method", ArgType::Text}, {"path", ArgType::Text}, {"body", ArgType::Text, kOpt}}};
constexpr std::array<A, 4> kLogin{{{"config", ArgType::VqnsConfig},
                                   {"email", ArgType::Text},
                                   {"password", ArgType::Text},
                                   {"remember", ArgType::Boolean}}};
constexpr std::array<A, 5> kVqnsRequest{{{"method", ArgType::Text},
                                         {"path", ArgType::Text},
                                         {"body", ArgType::Text, kOpt},
                                         {"idempotencyKey", ArgType::Text, kOpt},
                                         {"target", ArgType::Text, kOpt}}};
constexpr std::array<A, 1> kConfig{{{"config", ArgType::VqnsConfig}}};
constexpr std::array<A, 1> kEnabled{{{"enabled", ArgType::Boolean}}};
constexpr std::array<A, 1> kOrganization{{{"organizationId", ArgType::Text}}};
constexpr std::array<A, 2> kMfaVerify{{{"code", ArgType::Text}, {"recovery", ArgType::Boolean, kOpt}}};
constexpr std::array<A, 1> kNewPassword{{{"newPassword", ArgType::Text}}};
constexpr std::array<A, 1> kCode{{{"code", ArgType::Text}}};
constexpr std::array<A, 2> kForgot{{{"config", ArgType::VqnsConfig}, {"email", ArgType::Text}}};
constexpr std::array<A, 4> kReset{{{"config", ArgType::VqnsConfig},
                                   {"email", ArgType::Text},
                                   {"code", ArgType::Text},
                                   {"newPassword", ArgType::Text}}};
constexpr std::array<A, 1> kRel{{{"rel", ArgType::Text}}};
constexpr std::array<A, 1> kDossier{{{"dossier", ArgType::DossierExport}}};
constexpr std::array<A, 4> kKubeconfig{{{"path", ArgType::Text},
                                        {"user", ArgType::Text},
                                        {"group", ArgType::Text},
                                        {"idempotencyKey", ArgType::Text}}};
constexpr std::array<A, 3> kVpnPeer{
    {{"path", ArgType::Text}, {"deviceName", ArgType::Text}, {"idempotencyKey", ArgType::Text}}};
constexpr std::array<A, 5> kPtyOpen{{{"id", ArgType::Text},
                                     {"cols", ArgType::U16},
                                     {"rows", ArgType::U16},
                                     {"onData", ArgType::Channel},
                                     {"onExit", ArgType::Channel}}};
constexpr std::array<A, 2> kPtyWrite{{{"id", ArgType::Text}, {"data", ArgType::Text}}};
constexpr std::array<A, 2> kPtyAck{{{"id", ArgType::Text}, {"bytes", ArgType::U32}}};
constexpr std::array<A, 3> kPtyResize{
    {{"id", ArgType::Text}, {"cols", ArgType::U16}, {"rows", ArgType::U16}}};
constexpr std::array<A, 1> kId{{{"id", ArgType::Text}}};

constexpr Runs kNow = Runs::AtOnce;
constexpr Runs kTask = Runs::Task;

// A row holds the name, the way it runs, the states it needs and its arguments. Its position is
// also the index of its body in the dispatcher's arrays, which are sized from this table, so rows
// can be reordered freely. The row count is written out, so adding a row means raising it.
constexpr std::array<CommandSpec, 50> kTable{{
    {"get_system_language", kNow, kNoState, kNone},
    {"s3_pick_upload", kTask, kNeedsS3, kTitleOpt},
    {"s3_pick_save", kTask, kNeedsS3, kPickSave},
    {"s3_forget", kNow, kNeedsS3, kToken},
    {"s3_upload", kTask, kNeedsS3, kUpload},
    {"s3_download", kTask, kNeedsS3, kDownload},
    {"s3_cancel", kNow, kNeedsS3, kTransferId},
    {"get_app_info", kNow, kNoState, kNone},
    {"print_page", kNow, kNoState, kNone},
    {"open_console", kTask, kNoState, kOpenConsole},
    {"devtools_available", kNow, kNoState, kNone},
    {"toggle_devtools", kNow, kNoState, kNone},
    {"save_download", kNow, kNoState, kSaveDownload},
    {"save_download_bytes", kNow, kNoState, kNone},
    {"agent_request", kTask, kNoState, kAgentRequest},
    {"agent_start", kTask, kNoState, kAgentContext},
    {"agent_context", kTask, kNoState, kAgentContext},
    {"agent_call", kTask, kNoState, kAgentCall},
    {"vqns_login", kTask, kNoState, kLogin},
    {"vqns_request", kTask, kNoState, kVqnsRequest},
    {"vqns_restore", kTask, kNoState, kConfig},
    {"vqns_logout", kTask, kNoState, kNone},
    {"vqns_set_auto_renew", kNow, kNoState, kEnabled},
    {"vqns_renew", kTask, kNoState, kNone},
    {"vqns_switch_org", kTask, kNoState, kOrganization},
    {"vqns_session_exp", kNow, kNoState, kNone},
    {"vqns_mfa_verify", kTask, kNoState, kMfaVerify},
    {"vqns_mfa_cancel", kTask, kNoState, kNone},
    {"vqns_password_change", kTask, kNoState, kNewPassword},
    {"vqns_mfa_enroll_start", kTask, kNoState, kNone},
    {"vqns_mfa_enroll_complete", kTask, kNoState, kCode},
    {"vqns_recovery_ack", kTask, kNoState, kNone},
    {"vqns_password_forgot", kTask, kNoState, kForgot},
    {"vqns_password_reset", kTask, kNoState, kReset},
    {"evidence_save", kNow, kNoState, kNone},
    {"evidence_open", kNow, kNoState, kRel},
    {"evidence_delete", kNow, kNoState, kRel},
    {"dossier_export", kNow, kNoState, kDossier},
    {"k8s_kubeconfig", kTask, kNoState, kKubeconfig},
    {"vpn_peer_config", kTask, kNoState, kVpnPeer},
    {"pty_open", kTask, kNeedsPty, kPtyOpen},
    {"pty_write", kTask, kNeedsPty, kPtyWrite},
    {"pty_ack", kTask, kNeedsPty, kPtyAck},
    {"pty_resize", kTask, kNeedsPty, kPtyResize},
    {"pty_detach", kTask, kNeedsPty, kId},
    {"pty_close", kTask, kNeedsPty, kId},
    {"update_status", kNow, kNeedsUpdate, kNone},
    {"update_check", kTask, kNeedsUpdate, kNone},
    {"update_install", kTask, kNeedsUpdate, kNone},
    {"update_show_app", kTask, kNeedsUpdate, kNone},
}};

constexpr std::size_t kCommandCount = kTable.size();

// Fills the at-once rows that have no body yet, so a call to one gets an error answer instead of
// reaching an empty function.
CommandAnswer not_available(CommandCall&) {
    return answer_error(kCommandNotAvailable);
}

// The same filler for task rows, written as a coroutine because a task body must return an
// awaitable.
boost::asio::awaitable<CommandAnswer> not_available_task(CommandCall&) {
    co_return answer_error(kCommandNotAvailable);
}

// The one command whose failure is a record rather than a text.
constexpr std::string_view kObjectErrorCommand = "update_install";

// One warning line per failed call, for support: the command and its error text. Neither the
// arguments nor anything else of the call is written; error texts name no secret.
void log_failure(std::string_view command, std::string_view text) {
    core::log::warn(kCommandLogTarget, "command {} failed: {}", command, core::log::one_line(text));
}

// A string error is logged as it stands, since dumping it would add quotes and escapes. Any other
// value is logged as its JSON text.
void log_failed_answer(std::string_view command, const nlohmann::ordered_json& error) {
    if (error.is_string()) {
        log_failure(command, std::string_view(error.get_ref<const std::string&>()));
        return;
    }
    // The dumped text is a temporary that lives until this statement ends, which is long enough
    // for the view passed on.
    log_failure(command, std::string_view(core::dump(error)));
}

// Sends one reply for a finished body. An error object such as {"code":1} reaches the caller as an
// object when it comes from update_install, but as the text {"code":1} when it comes from another
// command. A string error is passed on unchanged in both cases.
void deliver(const platform::IpcReply& reply, std::string_view command, CommandAnswer answer) {
    // Logged first, because the branches below move the error out of the answer.
    if (!answer) log_failed_answer(command, answer.error());
    if (answer) {
        reply.ok(std::move(*answer));
    } else if (answer.error().is_string() || command == kObjectErrorCommand) {
        reply.err(std::move(answer.error()));
    } else {
        // Every other command fails with text only; a body that returned a value is answered with
        // that value written as text.
        reply.err(core::dump(answer.error()));
    }
}

// Answers for an exception by rethrowing it to read its text. An empty what(), or a thrown value
// that is not a std::exception, leaves the general failure text in place, so the caller does not
// get an empty error.
void deliver_failure(const platform::IpcReply& reply, std::string_view command, std::exception_ptr failure) {
    std::string text(kCommandFailed);
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        if (*e.what()) text = e.what();
    } catch (...) {
    }
    log_failure(command, std::string_view(text));
    reply.err(std::move(text));
}

// A call refused before its body ran (a missing state, an argument error).
void deliver_refusal(const platform::IpcReply& reply, std::string_view command, std::string text) {
    // The log line has to come before the reply, which takes the text over.
    log_failure(command, std::string_view(text));
    reply.err(std::move(text));
}

// With no state container at all the error is made here; otherwise the container's own result is
// passed on. The shared pointer keeps the state alive for as long as the call holds it.
template <class T>
[[nodiscard]] core::Result<std::shared_ptr<T>> state_of(const CommandContext& context,
                                                        std::string_view name) {
    if (!context.states) return core::fail("state not managed for field " + std::string(name));
    return context.states->get<T>(name);
}

// Everything a body needs, in the order the call's parts are taken: the managed states, then the
// arguments in table order. A failure is the call's answer text.
[[nodiscard]] core::Result<CommandCall> prepare_call(const CommandSpec& spec, const CommandContext& context,
                                                     platform::IpcRequest&& request) {
    CommandCall call;
    call.name = spec.name;
    call.context = context;
    // The needs are bit flags, so one row may ask for several states. They are tested in this
    // fixed order, and the first one missing ends the call before an argument is decoded, so a
    // call with both problems reports the state.
    if (spec.states & kNeedsS3) {
        auto s = state_of<S3State>(context, kS3StateName);
        if (!s) return std::unexpected(std::move(s.error()));
        call.s3 = std::move(*s);
    }
    if (spec.states & kNeedsUpdate) {
        auto s = state_of<UpdateState>(context, kUpdateStateName);
        if (!s) return std::unexpected(std::move(s.error()));
        call.update = std::move(*s);
    }
    if (spec.states & kNeedsPty) {
        auto s = state_of<PtyState>(context, kPtyStateName);
        if (!s) return std::unexpected(std::move(s.error()));
        call.pty = std::move(*s);
    }
    // Arguments the host would not read are refused whatever the command declares.
    if (request.arguments_too_deep)
        return core::fail(core::Code::InvalidInput, std::string(kArgumentsTooDeep));
    // The opener refers to the caller inside the request instead of copying it, so it may be used
    // only until the caller is moved out below. Without a host it stays empty.
    ChannelOpener opener;
    if (context.host) {
        opener = [host = context.host, &caller = request.caller](std::uint32_t id) {
            return host->open_channel(caller, id);
        };
    }
    auto args = decode_args(spec.name, spec.args, request.payload, opener);
    if (!args) return std::unexpected(std::move(args.error()));
    call.args = std::move(*args);
    // These moves must follow the decoding, which reads the payload and, through the opener, the
    // caller. After them the call owns what the body needs and the request is spent.
    call.payload = std::move(request.payload);
    call.headers = std::move(request.headers);
    call.caller = std::move(request.caller);
    return call;
}

}  // namespace

namespace detail {

// Owned jointly by the dispatcher and its running tasks. Both arrays have a slot for each table
// row, but just the one that matches the row's way of running is filled; its counterpart stays
// empty and is not called.
struct DispatcherTables {
    CommandContext context;
    std::array<AtOnceBody, kCommandCount> at_once;
    std::array<TaskBody, kCommandCount> tasks;
};

}  // namespace detail

namespace {

void run_at_once(const detail::DispatcherTables& impl, std::size_t index, platform::IpcRequest&& request,
                 const platform::IpcReply& reply);

}  // namespace

// The span views a constant that exists for the whole run, so callers may keep it.
std::span<const CommandSpec> command_table() {
    return kTable;
}

// Scans in table order for an exact, case-sensitive match: "s3_cancel" gives 6, while "s3_can"
// fails on its length. The first match wins, so names in the table must be unique. An unknown name
// gives -1, which has to be tested before the value is used as an index.
int find_command(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kTable.size(); ++i) {
        const auto candidate = kTable[i].name;
        if (candidate.size() == name.size() &&
            std::char_traits<char>::compare(candidate.data(), name.data(), name.size()) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

// The pointer leads into the call's own payload, so it is valid only while the call lives and the
// payload stays in place. Null means the payload is not raw bytes.
const std::string* CommandCall::raw_body() const {
    const auto* raw = std::get_if<platform::RawBytes>(&payload);
    return raw ? &raw->data : nullptr;
}

// Forgetting an unknown token succeeds too, so repeating the call changes nothing. A transfer that
// has already looked the token up works on its own copy of the path and carries on.
CommandAnswer s3_forget(CommandCall& call) {
    const auto& token = call.args.text("token");
    {
        std::lock_guard lock(call.s3->picked_mutex);
        call.s3->picked.erase(token);
    }
    return nlohmann::ordered_json();
}

// Only raises the flag; the entry is removed by the transfer itself when it ends. An unknown or
// finished id also answers null, so this answer does not tell that a transfer was running or has
// stopped.
CommandAnswer s3_cancel(CommandCall& call) {
    const auto& id = call.args.text("transferId");
    {
        std::lock_guard lock(call.s3->transfers_mutex);
        auto it = call.s3->transfers.find(id);
        if (it != call.s3->transfers.end() && it->second) it->second->store(true);
    }
    return nlohmann::ordered_json();
}

// Answers from what is already known and starts neither a check nor the probe, since it runs at
// once on the calling thread. The kept result and the live install state are combined into one
// answer.
CommandAnswer update_status(CommandCall& call) {
    auto& state = *call.update;
    // The install block comes from the probe only when some command has already run it.
    const InstallProbe* probe = state.probe_if_computed();
    const InstallBlock block = probe ? probe->block : InstallBlock::None;
    UpdateInfo info;
    {
        std::lock_guard lock(state.last_info_mutex);
        if (state.last_info) {
            // Works on a clone, so the stored result keeps its own block value. A block known from
            // the probe replaces the one in the clone, while None leaves it as it was.
            info = clone_update_info(*state.last_info);
            if (block != InstallBlock::None) info.install_block = block;
        } else {
            info = initial_update_info(call.context.updater_enabled, block);
        }
    }
    // Read after the lock is released and written over whatever the clone carried, so an install
    // that began after the last check still shows.
    info.installing = state.installing.load();
    info.install_failure = kept_install_failure(state);
    return serialize_update_info(info);
}

Dispatcher::Dispatcher(CommandContext context) : impl_(std::make_shared<detail::DispatcherTables>()) {
    // Bodies reach the blocking pool through the context, so it always names a runtime.
    if (!context.runtime) core::fatal("dispatcher: the command context names no runtime");
    impl_->context = std::move(context);
    // The fillers go in before any real body, because this loop would otherwise overwrite it. The
    // three bodies defined in this file follow, and the other families install theirs on the
    // finished dispatcher.
    for (std::size_t i = 0; i < kCommandCount; ++i) {
        if (kTable[i].runs == Runs::AtOnce)
            impl_->at_once[i] = &not_available;
        else
            impl_->tasks[i] = &not_available_task;
    }
    install("s3_forget", AtOnceBody(&s3_forget));
    install("s3_cancel", AtOnceBody(&s3_cancel));
    install("update_status", AtOnceBody(&update_status));
}

// Gives up just the dispatcher's share of the tables; a running task holds its own share until it
// ends.
Dispatcher::~Dispatcher() = default;

// Returns false and leaves the slot unchanged for an unknown name, a task row or an empty body.
// The row's way of running is checked because a call picks the array by it, so a body stored in
// the wrong array would not be reached. Setting a name again replaces its earlier body.
bool Dispatcher::set_body(std::string_view name, AtOnceBody body) {
    const int i = find_command(name);
    if (i < 0 || kTable[i].runs != Runs::AtOnce || !body) return false;
    impl_->at_once[i] = std::move(body);
    return true;
}

// The counterpart for task rows: "vqns_login" is accepted here, while "vqns_session_exp", an
// at-once row, gives false.
bool Dispatcher::set_body(std::string_view name, TaskBody body) {
    const int i = find_command(name);
    if (i < 0 || kTable[i].runs != Runs::Task || !body) return false;
    impl_->tasks[i] = std::move(body);
    return true;
}

// Turns a refusal into a fatal error, so a misspelt name or a body of the wrong kind shows when it
// is installed, not when the command is first called.
void Dispatcher::install(std::string_view name, AtOnceBody body) {
    if (!set_body(name, std::move(body))) core::fatal("cannot install the body of " + std::string(name));
}

// The type of the body selects the overload, which is why callers wrap a lambda in TaskBody or
// AtOnceBody before passing it.
void Dispatcher::install(std::string_view name, TaskBody body) {
    if (!set_body(name, std::move(body))) core::fatal("cannot install the body of " + std::string(name));
}

const CommandContext& Dispatcher::context() const {
    return impl_->context;
}

namespace {

// Runs the whole call before returning, on the thread that brought it, so an at-once body should
// be short and must not wait. Exceptions from preparation and from the body end here as error
// answers and do not reach the host.
void run_at_once(const detail::DispatcherTables& impl, std::size_t index, platform::IpcRequest&& request,
                 const platform::IpcReply& reply) {
    try {
        auto call = prepare_call(kTable[index], impl.context, std::move(request));
        if (!call) {
            deliver_refusal(reply, kTable[index].name, std::move(call.error().message));
            return;
        }
        deliver(reply, kTable[index].name, impl.at_once[index](*call));
    } catch (...) {
        deliver_failure(reply, kTable[index].name, std::current_exception());
    }
}

// The task keeps the dispatcher's tables alive and copies its body, so replacing a body or
// destroying the dispatcher never pulls the ground from under a running command.
boost::asio::awaitable<void> run_task(std::shared_ptr<const detail::DispatcherTables> impl, std::size_t index,
                                      platform::IpcRequest request, platform::IpcReply reply) {
    // Declared outside the try block so that the failure is answered after the handler has ended.
    // The request and reply are parameters by value, because the coroutine goes on after the
    // function that spawned it has returned.
    std::exception_ptr failure;
    try {
        // Preparation is part of the task, so for a task command a missing state or bad argument
        // is also reported from here, after invoke_handler may have returned true.
        auto call = prepare_call(kTable[index], impl->context, std::move(request));
        if (!call) {
            deliver_refusal(reply, kTable[index].name, std::move(call.error().message));
            co_return;
        }
        TaskBody body = impl->tasks[index];
        // The body receives the call by reference, so the call is kept in this frame, which lives
        // until the awaited body has finished.
        CommandCall owned = std::move(*call);
        CommandAnswer answer = co_await body(owned);
        deliver(reply, kTable[index].name, std::move(answer));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) deliver_failure(reply, kTable[index].name, failure);
}

}  // namespace

// The return value tells whether the name is in the table, not whether the command succeeded.
// False leaves the reply unused, so answering is then up to the host. After true, the answer has
// been sent or will come from the task, and the host must not add one.
bool Dispatcher::invoke_handler(platform::IpcRequest request, platform::IpcReply reply) {
    const int index = find_command(request.command);
    if (index < 0) return false;
    const auto i = static_cast<std::size_t>(index);
    if (kTable[i].runs == Runs::AtOnce) {
        run_at_once(*impl_, i, std::move(request), reply);
        return true;
    }
    // Dereferenced without a test because the constructor does not accept a context that has no
    // runtime.
    core::Runtime& runtime = *impl_->context.runtime;
    try {
        // The reply is copied, not moved, because the handler below still needs it if the task
        // cannot be created or spawned.
        runtime.spawn(run_task(impl_, i, std::move(request), reply));
    } catch (...) {
        deliver_failure(reply, kTable[i].name, std::current_exception());
    }
    return true;
}

}  // namespace nalvo::shell
