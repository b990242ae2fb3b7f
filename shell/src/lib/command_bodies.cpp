// The command bodies, each a thin adapter from decoded arguments to its family's function.
#include "shell/command_bodies.hpp"

#include "shell/commands/credential_files.hpp"
#include "shell/commands/evidence.hpp"
#include "shell/commands/pty.hpp"
#include "shell/vqns/command_answer.hpp"
#include "shell/vqns/service_http.hpp"
#include "shell/vqns/service_session.hpp"

namespace nalvo::shell {
namespace {

// An at-once command's Result as its IPC answer: the value, or the error text as a JSON string.
template <class T>
CommandAnswer answer_of(core::Result<T> result) {
    // A failed result leaves here with its message, so the dereferences below only run when there
    // is a value.
    if (!result) return answer_error(result.error().message);
    // The choice is made at compile time for each T: a type that has to_json() renders itself, and
    // any other type has to convert to ordered_json. The branch not taken is discarded, so T needs
    // to support only one of them.
    if constexpr (requires { result->to_json(); }) {
        return result->to_json();
    } else {
        return nlohmann::ordered_json(*result);
    }
}

// A task body that runs `fn` on the blocking pool.
template <class F>
TaskBody on_blocking_pool(F fn) {
    // The captured fn lives in this closure and not in the coroutine frame. The stored body must
    // therefore stay alive, and in place, until a call it started has finished.
    return [fn](CommandCall& call) -> boost::asio::awaitable<CommandAnswer> {
        // The inner lambda borrows fn and call by reference, so both have to outlast the work on
        // the pool. The body runs there as a whole, including its reading of arguments.
        co_return co_await core::blocking(*call.context.runtime, [&] { return fn(call); });
    };
}

// Sign-in, the forgotten-password and reset steps, and restore take the service settings from the
// page through this. The other session bodies pass no settings and rely on what the session holds.
vqns::VqnsConfig vqns_config_of(const CommandCall& call) {
    return call.args.vqns_config("config");
}

}  // namespace

// The installed bodies keep references to web_views and session, so both must outlive the last
// call the dispatcher makes. A body that gives its answer directly is wrapped in AtOnceBody, while
// most of the session work goes through on_blocking_pool so that waiting for it does not hold up
// the awaiting coroutine's thread.
void install_command_bodies(Dispatcher& d, platform::WebViewOps& web_views, vqns::ServiceSession& session) {
    using commands::Headers;
    // Builds a fresh Headers from the call for the two commands that take a raw payload. It
    // captures nothing, so those bodies can hold their own copy instead of a reference to this
    // local.
    auto headers_of = [](const CommandCall& call) {
        return Headers(call.headers.begin(), call.headers.end());
    };

    d.install("get_system_language",
              AtOnceBody([](CommandCall&) { return answer_of(commands::get_system_language()); }));
    d.install("get_app_info", AtOnceBody([](CommandCall&) { return answer_of(commands::get_app_info()); }));
    d.install("print_page", AtOnceBody([&web_views](CommandCall& call) {
                  return answer_of(commands::print_page(web_views, call.caller));
              }));
    d.install("devtools_available",
              AtOnceBody([](CommandCall&) { return answer_of(commands::devtools_available()); }));
    d.install("toggle_devtools", AtOnceBody([&web_views](CommandCall& call) {
                  return answer_of(commands::toggle_devtools(web_views, call.caller));
              }));
    d.install(
        "save_download", AtOnceBody([](CommandCall& call) {
            return answer_of(commands::save_download(call.args.text("fileName"), call.args.text("text")));
        }));
    // The bytes come as the call's raw payload and not as a decoded argument, so anything that
    // describes them has to come from the headers. The same holds for evidence_save.
    d.install("save_download_bytes", AtOnceBody([headers_of](CommandCall& call) {
                  return answer_of(commands::save_download_bytes(call.payload, headers_of(call)));
              }));
    d.install("evidence_save", AtOnceBody([headers_of](CommandCall& call) {
                  return answer_of(commands::evidence_save(call.payload, headers_of(call)));
              }));
    d.install("evidence_open", AtOnceBody([](CommandCall& call) {
                  return answer_of(commands::evidence_open(call.args.text("rel")));
              }));
    d.install("evidence_delete", AtOnceBody([](CommandCall& call) {
                  return answer_of(commands::evidence_delete(call.args.text("rel")));
              }));
    d.install("dossier_export", AtOnceBody([](CommandCall& call) {
                  return answer_of(commands::dossier_export(call.args.dossier("dossier")));
              }));

    d.install("vqns_login", on_blocking_pool([&session](CommandCall& call) {
                  return vqns::vqns_result_to_invoke_result(
                      session.login(vqns_config_of(call), call.args.text("email"), call.args.text("password"),
                                    call.args.boolean("remember")));
              }));
    d.install("vqns_mfa_verify", on_blocking_pool([&session](CommandCall& call) {
                  // A page that leaves out "recovery" gets false, the same as sending false,
                  // whereas "code" is read as a plain text argument.
                  return vqns::vqns_result_to_invoke_result(session.mfa_verify(
                      call.args.text("code"), call.args.opt_boolean("recovery").value_or(false)));
              }));
    d.install("vqns_mfa_cancel", on_blocking_pool([&session](CommandCall&) {
                  session.mfa_cancel();
                  // The cancel yields nothing to report, so the answer is JSON null.
                  return CommandAnswer(nlohmann::ordered_json(nullptr));
              }));
    d.install(
        "vqns_password_change", on_blocking_pool([&session](CommandCall& call) {
            return vqns::vqns_result_to_invoke_result(session.password_change(call.args.text("newPassword")));
        }));
    d.install("vqns_password_forgot", on_blocking_pool([&session](CommandCall& call) {
                  return vqns::vqns_result_to_invoke_result(
                      session.password_forgot(vqns_config_of(call), call.args.text("email")));
              }));
    d.install("vqns_password_reset", on_blocking_pool([&session](CommandCall& call) {
                  return vqns::vqns_result_to_invoke_result(
                      session.password_reset(vqns_config_of(call), call.args.text("email"),
                                             call.args.text("code"), call.args.text("newPassword")));
              }));
    d.install("vqns_mfa_enroll_start", on_blocking_pool([&session](CommandCall&) {
                  return vqns::vqns_result_to_invoke_result(session.mfa_enroll_start());
              }));
    d.install(
        "vqns_mfa_enroll_complete", on_blocking_pool([&session](CommandCall& call) {
            return vqns::vqns_result_to_invoke_result(session.mfa_enroll_complete(call.args.text("code")));
        }));
    d.install("vqns_recovery_ack", on_blocking_pool([&session](CommandCall&) {
                  return vqns::vqns_result_to_invoke_result(session.recovery_ack());
              }));

    // This body and the expiry query below answer at once, without a trip through the blocking
    // pool.
    d.install("vqns_set_auto_renew", AtOnceBody([&session](CommandCall& call) {
                  session.set_auto_renew(call.args.boolean("enabled"));
                  return CommandAnswer(nlohmann::ordered_json(nullptr));
              }));
    d.install("vqns_session_exp", AtOnceBody([&session](CommandCall&) {
                  auto exp = session.session_exp();
                  // An empty optional becomes JSON null and a held value is sent as itself, so the
                  // page can tell no expiry from an expiry of 0. Both arms are spelled as
                  // ordered_json to give the conditional a single type.
                  return CommandAnswer(exp ? nlohmann::ordered_json(*exp) : nlohmann::ordered_json(nullptr));
              }));
    d.install("vqns_renew", on_blocking_pool([&session](CommandCall&) {
                  return vqns::vqns_result_to_invoke_result(session.renew());
              }));
    d.install(
        "vqns_switch_org", on_blocking_pool([&session](CommandCall& call) {
            return vqns::vqns_result_to_invoke_result(session.switch_org(call.args.text("organizationId")));
        }));
    d.install("vqns_request", on_blocking_pool([&session](CommandCall& call) {
                  // A key that is not there gives nullopt, while a key holding "" gives a view of
                  // length 0, so page_request can tell the two apart. The view points into the
                  // call's own arguments without copying and must not be kept beyond the call.
                  auto text_or_empty = [&](std::string_view key) -> std::optional<std::string_view> {
                      const std::string* v = call.args.opt_text(key);
                      if (!v) return std::nullopt;
                      return std::string_view(*v);
                  };
                  // The braces fill the request by position: method, path, body, idempotencyKey,
                  // target. Three neighbours share one type, so swapping them would still compile
                  // and send the wrong values.
                  return vqns::vqns_result_to_invoke_result(session.page_request(
                      {call.args.text("method"), call.args.text("path"), text_or_empty("body"),
                       text_or_empty("idempotencyKey"), text_or_empty("target")}));
              }));
    d.install("vqns_restore", on_blocking_pool([&session](CommandCall& call) {
                  // Restore has three outcomes, tested from the outside in: an error gives its
                  // message, success without a session gives null, and success with a response
                  // goes through the same conversion as the other session commands.
                  auto restored = session.restore(vqns_config_of(call));
                  if (!restored) return answer_error(restored.error().message);
                  if (!*restored) return CommandAnswer(nlohmann::ordered_json(nullptr));
                  // The first dereference opens the Result and the second the optional; both were
                  // checked above. The response is moved because restored is not used again.
                  return vqns::vqns_result_to_invoke_result(std::move(**restored));
              }));
    // These two families install their own bodies into the same dispatcher. The credential-file
    // bodies are handed session too, so its lifetime rule covers them as well.
    install_pty_bodies(d);
    commands::install_credential_file_bodies(d, session);

    // logout_task can be awaited itself and is handed the runtime, so this body awaits it directly
    // instead of going through on_blocking_pool. The null answer is produced only after that wait
    // has ended.
    d.install("vqns_logout", TaskBody([&session](CommandCall& call) -> boost::asio::awaitable<CommandAnswer> {
                  co_await session.logout_task(*call.context.runtime);
                  co_return CommandAnswer(nlohmann::ordered_json(nullptr));
              }));
}

}  // namespace nalvo::shell
