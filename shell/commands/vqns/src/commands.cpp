// The service session's commands: sign-in and its steps, the session's own commands, the gated
// request, restore and sign-out, each declared once with its arguments.
#include "shell/vqns/commands.hpp"

#include <array>
#include <optional>
#include <string>

#include "core/fatal.hpp"
#include "core/json_record.hpp"
#include "shell/command_args.hpp"
#include "shell/vqns/command_answer.hpp"
#include "shell/vqns/config.hpp"
#include "shell/vqns/service_http.hpp"
#include "shell/vqns/service_session.hpp"

namespace nalvo::shell::vqns {

namespace {

using SessionRef = std::shared_ptr<ServiceSession>;

// A task body that runs `fn(session, args)` on the blocking pool and answers its service result.
template <class A, class F>
auto on_blocking_pool(SessionRef session, F fn) {
    // The returned body holds its own share of the session. A coroutine lambda's captures stay in
    // the closure rather than in the coroutine frame, so the stored body, and the arguments it
    // takes by reference, must live until the awaitable finishes.
    return [session, fn](CommandCall& call, const A& args) -> boost::asio::awaitable<CommandAnswer> {
        // Capturing by reference works because the coroutine stays suspended here until the pool
        // job has its answer. Starting the job without awaiting it would leave `session`, `fn` and
        // `args` dangling.
        co_return co_await core::blocking(*call.context.runtime, [&] { return fn(*session, args); });
    };
}

// Keeps an absent text apart from an empty one: nullopt stays nullopt, while "" becomes a present
// view of length 0. The view borrows the argument's characters, so it must not outlive the
// argument struct.
std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

// The success answer with nothing to report, JSON null. Its declared return type matters: a lambda
// that returns this on one path and another answer on the next must deduce the same type from
// both.
CommandAnswer none() {
    return nlohmann::ordered_json(nullptr);
}

struct LoginArgs {
    VqnsConfig config;
    std::string email;
    std::string password;
    bool remember = false;
};
// The three optional texts reach the session as absent when they are not set, not as empty
// strings.
struct RequestArgs {
    std::string method;
    std::string path;
    std::optional<std::string> body;
    std::optional<std::string> idempotency_key;
    std::optional<std::string> target;
};
struct ConfigArgs {
    VqnsConfig config;
};
struct EnabledArgs {
    bool enabled = false;
};
struct OrganizationArgs {
    std::string organization_id;
};
struct MfaVerifyArgs {
    std::string code;
    // Left optional so that the default for an absent flag is chosen in the command body.
    std::optional<bool> recovery;
};
struct NewPasswordArgs {
    std::string new_password;
};
struct CodeArgs {
    std::string code;
};
struct ForgotArgs {
    VqnsConfig config;
    std::string email;
};
struct ResetArgs {
    VqnsConfig config;
    std::string email;
    std::string code;
    std::string new_password;
};

}  // namespace

// Pairs each command name with its argument table and body. The bodies copy the shared pointer, so
// `deps` may go away after this returns while the session lives on with the registry. Calls that
// may wait run as tasks; the two `at_once` commands answer directly, without a coroutine or the
// pool.
void install(CommandRegistry& registry, const VqnsDeps& deps) {
    // Checked once here, since every body below dereferences the session without a test of its
    // own.
    if (!deps.session) core::fatal("service session commands: installed without a session");
    const SessionRef session = deps.session;
    // Each entry binds a page's key to a struct field. The field and reader are template
    // arguments, so entries for a record, a text and a flag still share the one type `std::array`
    // deduces. The tables are static and so remain valid after install returns.
    static constexpr std::array kLoginArgs{
        arg<&LoginArgs::config, &read_vqns_config>("config"), arg<&LoginArgs::email>("email"),
        arg<&LoginArgs::password>("password"), arg<&LoginArgs::remember>("remember")};
    // The quoted keys are the names the page sends and may differ from the field names, as
    // `idempotencyKey` does. Changing one breaks its callers; renaming a field does not.
    static constexpr std::array kRequestArgs{
        arg<&RequestArgs::method>("method"), arg<&RequestArgs::path>("path"), arg<&RequestArgs::body>("body"),
        arg<&RequestArgs::idempotency_key>("idempotencyKey"), arg<&RequestArgs::target>("target")};
    static constexpr std::array kConfigArgs{arg<&ConfigArgs::config, &read_vqns_config>("config")};
    static constexpr std::array kEnabledArgs{arg<&EnabledArgs::enabled>("enabled")};
    static constexpr std::array kOrganizationArgs{arg<&OrganizationArgs::organization_id>("organizationId")};
    static constexpr std::array kMfaVerifyArgs{arg<&MfaVerifyArgs::code>("code"),
                                               arg<&MfaVerifyArgs::recovery>("recovery")};
    static constexpr std::array kNewPasswordArgs{arg<&NewPasswordArgs::new_password>("newPassword")};
    static constexpr std::array kCodeArgs{arg<&CodeArgs::code>("code")};
    static constexpr std::array kForgotArgs{arg<&ForgotArgs::config, &read_vqns_config>("config"),
                                            arg<&ForgotArgs::email>("email")};
    static constexpr std::array kResetArgs{arg<&ResetArgs::config, &read_vqns_config>("config"),
                                           arg<&ResetArgs::email>("email"), arg<&ResetArgs::code>("code"),
                                           arg<&ResetArgs::new_password>("newPassword")};

    registry.task("vqns_login", kLoginArgs,
                  on_blocking_pool<LoginArgs>(session, [](ServiceSession& s, const LoginArgs& a) {
                      return vqns_result_to_invoke_result(s.login(a.config, a.email, a.password, a.remember));
                  }));
    registry.task(
        "vqns_request", kRequestArgs,
        on_blocking_pool<RequestArgs>(session, [](ServiceSession& s, const RequestArgs& a) {
            // The request only borrows its optional texts from `a`, which outlives this call but
            // not the command.
            return vqns_result_to_invoke_result(s.page_request(
                {a.method, a.path, view_of(a.body), view_of(a.idempotency_key), view_of(a.target)}));
        }));
    registry.task("vqns_restore", kConfigArgs,
                  on_blocking_pool<ConfigArgs>(session, [](ServiceSession& s, const ConfigArgs& a) {
                      // Three outcomes: a failure answers its error text, success without a
                      // response answers null, and success with a response answers its JSON. The
                      // failure test must come first, because the next one dereferences the
                      // result.
                      auto restored = s.restore(a.config);
                      if (!restored) return answer_error(restored.error().message);
                      if (!*restored) return none();
                      return vqns_result_to_invoke_result(std::move(**restored));
                  }));
    // Awaits the session's own coroutine instead of going through `on_blocking_pool`, and hands it
    // the runtime. Once that completes the answer is null.
    registry.task("vqns_logout", [session](CommandCall& call) -> boost::asio::awaitable<CommandAnswer> {
        co_await session->logout_task(*call.context.runtime);
        co_return none();
    });
    registry.at_once("vqns_set_auto_renew", kEnabledArgs, [session](CommandCall&, const EnabledArgs& a) {
        session->set_auto_renew(a.enabled);
        return none();
    });
    registry.task("vqns_renew", kNoArgs,
                  on_blocking_pool<NoArgs>(session, [](ServiceSession& s, const NoArgs&) {
                      return vqns_result_to_invoke_result(s.renew());
                  }));
    registry.task(
        "vqns_switch_org", kOrganizationArgs,
        on_blocking_pool<OrganizationArgs>(session, [](ServiceSession& s, const OrganizationArgs& a) {
            return vqns_result_to_invoke_result(s.switch_org(a.organization_id));
        }));
    registry.at_once("vqns_session_exp", [session](CommandCall&) {
        // Tests presence, not value, so an expiry of 0 would be answered as 0 and only a missing
        // one as null.
        auto exp = session->session_exp();
        return CommandAnswer(exp ? nlohmann::ordered_json(*exp) : nlohmann::ordered_json(nullptr));
    });
    registry.task("vqns_mfa_verify", kMfaVerifyArgs,
                  on_blocking_pool<MfaVerifyArgs>(session, [](ServiceSession& s, const MfaVerifyArgs& a) {
                      // An absent flag counts as false, so a page that sends only `code` gets the
                      // same call as one sending `recovery: false`.
                      return vqns_result_to_invoke_result(s.mfa_verify(a.code, a.recovery.value_or(false)));
                  }));
    registry.task("vqns_mfa_cancel", kNoArgs,
                  on_blocking_pool<NoArgs>(session, [](ServiceSession& s, const NoArgs&) {
                      // The call yields nothing to convert, so the page gets null once it returns.
                      s.mfa_cancel();
                      return none();
                  }));
    registry.task("vqns_password_change", kNewPasswordArgs,
                  on_blocking_pool<NewPasswordArgs>(session, [](ServiceSession& s, const NewPasswordArgs& a) {
                      // No config is passed here, unlike in the forgot and reset commands, so the
                      // service addresses have to come from the session.
                      return vqns_result_to_invoke_result(s.password_change(a.new_password));
                  }));
    registry.task("vqns_mfa_enroll_start", kNoArgs,
                  on_blocking_pool<NoArgs>(session, [](ServiceSession& s, const NoArgs&) {
                      return vqns_result_to_invoke_result(s.mfa_enroll_start());
                  }));
    registry.task("vqns_mfa_enroll_complete", kCodeArgs,
                  on_blocking_pool<CodeArgs>(session, [](ServiceSession& s, const CodeArgs& a) {
                      return vqns_result_to_invoke_result(s.mfa_enroll_complete(a.code));
                  }));
    registry.task("vqns_recovery_ack", kNoArgs,
                  on_blocking_pool<NoArgs>(session, [](ServiceSession& s, const NoArgs&) {
                      return vqns_result_to_invoke_result(s.recovery_ack());
                  }));
    registry.task("vqns_password_forgot", kForgotArgs,
                  on_blocking_pool<ForgotArgs>(session, [](ServiceSession& s, const ForgotArgs& a) {
                      return vqns_result_to_invoke_result(s.password_forgot(a.config, a.email));
                  }));
    registry.task(
        "vqns_password_reset", kResetArgs,
        on_blocking_pool<ResetArgs>(session, [](ServiceSession& s, const ResetArgs& a) {
            return vqns_result_to_invoke_result(s.password_reset(a.config, a.email, a.code, a.new_password));
        }));
}

// Unqualified uses of this name in the argument tables above find this function, not the one of
// the same name in the enclosing `shell` namespace.
core::Result<VqnsConfig> read_vqns_config(const nlohmann::json& value) {
    namespace record = core::json_record;
    // Declaration order is the array form's element order; the required keys are then checked in
    // this order too: iam, loginPath, refreshPath, cloud.
    static constexpr std::array<record::Field<nlohmann::json, VqnsConfig>, 9> kFields{{
        record::field<&VqnsConfig::iam, &read_text>("iam"),
        record::field<&VqnsConfig::login_path, &read_text>("loginPath"),
        record::field<&VqnsConfig::refresh_path, &read_text>("refreshPath"),
        record::optional_field<&VqnsConfig::logout_path, &read_text>("logoutPath"),
        record::field<&VqnsConfig::cloud, &read_text>("cloud"),
        record::optional_field<&VqnsConfig::audit, &read_text>("audit"),
        record::optional_field<&VqnsConfig::migration, &read_text>("migration"),
        record::optional_field<&VqnsConfig::business, &read_text>("business"),
        record::optional_field<&VqnsConfig::mfa_path, &read_text>("mfaPath"),
    }};
    // For example, an object lacking both `loginPath` and `cloud` is refused over `loginPath`, the
    // earlier entry. In the array form index 3 is `logoutPath` and index 4 is `cloud`, so moving a
    // table line silently changes which address an element fills.
    return read_argument_record(value, "VqnsConfig", kFields);
}

}  // namespace nalvo::shell::vqns
