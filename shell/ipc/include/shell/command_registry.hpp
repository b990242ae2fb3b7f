// The command registry: each command family declares its commands here, one entry per command with
// its name, whether it runs at once or as a task, the state it uses, its typed arguments and its
// body (or that it is not available yet). The dispatcher takes the finished registry and checks it
// against its list of names when the program starts.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime.hpp"
#include "platform/ipc.hpp"
#include "platform/state_registry.hpp"
#include "shell/command_args.hpp"

namespace nalvo::platform {
class PluginHost;
}

namespace nalvo::shell {

// The answer of a command whose work is not built yet.
inline constexpr std::string_view kCommandNotAvailable = "command not available yet";

enum class Runs : std::uint8_t { AtOnce, Task };

// What every command may reach besides its arguments. Set up once before the first call.
struct CommandContext {
    std::shared_ptr<platform::StateRegistry> states;
    core::Runtime* runtime = nullptr;  // tasks run here; required (the dispatcher refuses a context without)
    platform::PluginHost* host = nullptr;  // the window host, when there is one
    bool updater_enabled = false;          // the updater settings are complete
};

// One call as a body sees it; its arguments come to the body decoded, beside it.
struct CommandCall {
    std::string_view name;
    platform::IpcPayload payload;                // as the page sent it (raw-body commands read it)
    std::map<std::string, std::string> headers;  // names in lower case
    platform::IpcCaller caller;
    CommandContext context;
    // The host found the arguments nested too deeply to read; every command refuses them.
    bool arguments_too_deep = false;

    // The raw body, or nullptr when the page sent a JSON value.
    const std::string* raw_body() const;
    // Turns a channel id the page passed into its send handle (none without a window host).
    ChannelOpener channel_opener() const;
};

// Success with a JSON value, or failure with a JSON value (a string for every command but the
// updater's install, whose failure is an object). Records keep their declared member order.
using CommandAnswer = std::expected<nlohmann::ordered_json, nlohmann::ordered_json>;

inline CommandAnswer answer_error(std::string_view text) {
    return std::unexpected(nlohmann::ordered_json(std::string(text)));
}

// A result as the call's answer: the value (a record through its to_json, which may take what the
// record holds), or the error text.
template <class T>
CommandAnswer answer_of(core::Result<T> result) {
    if (!result) return answer_error(result.error().message);
    if constexpr (requires { std::move(*result).to_json(); }) {
        return std::move(*result).to_json();
    } else {
        return nlohmann::ordered_json(std::move(*result));
    }
}

// The bodies as the dispatcher runs them: the declaration wraps a family's typed body into one of
// these (state look-up, then argument decoding, then the body). Task bodies await blocking work
// through core::blocking(*call.context.runtime, ...).
using AtOnceBody = std::function<CommandAnswer(CommandCall&)>;
using TaskBody = std::function<boost::asio::awaitable<CommandAnswer>(CommandCall&)>;

// A managed state a command uses, by type and by the name it is registered under. A family
// declares its own: `inline constexpr StateOf<PtyState> kPtyState{"PtyState"};`.
template <class T>
struct StateOf {
    std::string_view name;
};

namespace detail {

// The state an at-once command uses, kept once found: a registry never replaces or drops what it
// holds, so what it gave stays right for it. The cache keeps that registry alive (no other can
// come to have its address); a call with any other registry is looked up each time.
template <class T>
class StateCache {
public:
    template <class Lookup>
    [[nodiscard]] core::Result<T*> find(const std::shared_ptr<platform::StateRegistry>& registry,
                                        const Lookup& lookup) {
        if (registry && owner_.load(std::memory_order_acquire) == registry.get()) return value_;
        core::Result<std::shared_ptr<T>> found = lookup();
        if (!found) return std::unexpected(std::move(found.error()));
        T* value = found->get();
        std::lock_guard lock(claim_);
        if (!kept_ && registry) {
            kept_ = registry;
            value_ = value;
            owner_.store(registry.get(), std::memory_order_release);
        }
        return value;
    }

private:
    std::mutex claim_;
    std::shared_ptr<platform::StateRegistry> kept_;
    T* value_ = nullptr;  // written once, before owner_ is published
    std::atomic<const platform::StateRegistry*> owner_{nullptr};
};

}  // namespace detail

// One declared command.
struct CommandEntry {
    std::string_view name;
    Runs runs = Runs::AtOnce;
    std::string_view state;  // the managed state it is handed, or empty
    bool available = true;   // false: answers kCommandNotAvailable once state and arguments passed
    AtOnceBody at_once;      // set when runs is AtOnce
    TaskBody task;           // set when runs is Task, unless `blocking` is
    // Set instead of `task` for a task whose whole body is blocking work: it runs on the blocking
    // pool from the start and answers from there, without a turn on the runtime's threads.
    AtOnceBody blocking;
};

// The registry families fill. Every declaration looks up the command's state first (a missing one
// is the answer), then decodes its arguments in table order (the first failing one is the answer),
// then runs the body. An at-once body is handed its state as `T&`, a task body as a
// `std::shared_ptr<T>` it may keep past the call:
//
//   struct SaveArgs { std::string file_name; std::string text; };
//   constexpr std::array kSaveArgs{arg<&SaveArgs::file_name>("fileName"), arg<&SaveArgs::text>("text")};
//   registry.at_once("save_download", kSaveArgs, [](CommandCall&, const SaveArgs& a) -> CommandAnswer {
//       ...
//   });
//   registry.task("pty_write", kPtyState, kWriteArgs,
//                 [](CommandCall& call, std::shared_ptr<PtyState> state, const WriteArgs& a)
//                     -> asio::awaitable<CommandAnswer> {
//                     ...
//                 });
//   registry.blocking_task("agent_request", kRequestArgs,
//                          [](CommandCall& call, const RequestArgs& a) -> CommandAnswer { ... });
//   registry.not_available_yet("update_check", Runs::Task, kUpdateState);
class CommandRegistry {
public:
    // ---- at once ----
    template <class F>
    void at_once(std::string_view name, F body) {
        at_once(name, std::array<ArgField<NoArgs>, 0>{},
                [body = std::move(body)](CommandCall& call, const NoArgs&) { return body(call); });
    }
    template <class A, std::size_t N, class F>
    void at_once(std::string_view name, const std::array<ArgField<A>, N>& fields, F body) {
        add({name,
             Runs::AtOnce,
             {},
             true,
             [fields, body = std::move(body)](CommandCall& call) -> CommandAnswer {
                 auto args = decode(call, fields);
                 if (!args) return answer_error(args.error().message);
                 return body(call, *args);
             },
             {}});
    }
    template <class T, class A, std::size_t N, class F>
    void at_once(std::string_view name, StateOf<T> state, const std::array<ArgField<A>, N>& fields, F body) {
        add({name,
             Runs::AtOnce,
             state.name,
             true,
             [state, fields, body = std::move(body),
              cache = std::make_shared<detail::StateCache<T>>()](CommandCall& call) -> CommandAnswer {
                 auto held = cache->find(call.context.states, [&] { return state_for(call, state); });
                 if (!held) return answer_error(held.error().message);
                 auto args = decode(call, fields);
                 if (!args) return answer_error(args.error().message);
                 return body(call, **held, *args);
             },
             {}});
    }

    // ---- tasks ----
    template <class F>
    void task(std::string_view name, F body) {
        task(name, kNoArgs,
             [body = std::move(body)](CommandCall& call, const NoArgs&) { return body(call); });
    }
    template <class A, std::size_t N, class F>
    void task(std::string_view name, const std::array<ArgField<A>, N>& fields, F body) {
        add({name,
             Runs::Task,
             {},
             true,
             {},
             [fields, body = std::move(body)](CommandCall& call) -> boost::asio::awaitable<CommandAnswer> {
                 auto args = decode(call, fields);
                 if (!args) co_return answer_error(args.error().message);
                 auto work = body(call, *args);
                 co_return co_await std::move(work);
             }});
    }
    template <class T, class A, std::size_t N, class F>
    void task(std::string_view name, StateOf<T> state, const std::array<ArgField<A>, N>& fields, F body) {
        add({name,
             Runs::Task,
             state.name,
             true,
             {},
             [state, fields,
              body = std::move(body)](CommandCall& call) -> boost::asio::awaitable<CommandAnswer> {
                 auto held = state_for(call, state);
                 if (!held) co_return answer_error(held.error().message);
                 auto args = decode(call, fields);
                 if (!args) co_return answer_error(args.error().message);
                 // Made outside the co_await: g++ 12 destroys temporaries made inside one twice.
                 auto work = body(call, std::move(*held), *args);
                 co_return co_await std::move(work);
             }});
    }

    // ---- tasks that only block: the body runs on the blocking pool ----
    template <class A, std::size_t N, class F>
    void blocking_task(std::string_view name, const std::array<ArgField<A>, N>& fields, F body) {
        add({name,
             Runs::Task,
             {},
             true,
             {},
             {},
             [fields, body = std::move(body)](CommandCall& call) -> CommandAnswer {
                 auto args = decode(call, fields);
                 if (!args) return answer_error(args.error().message);
                 return body(call, *args);
             }});
    }

    // ---- not available yet: state and arguments are still checked as declared ----
    void not_available_yet(std::string_view name, Runs runs) {
        not_available_yet(name, runs, std::array<ArgField<NoArgs>, 0>{});
    }
    template <class A, std::size_t N>
    void not_available_yet(std::string_view name, Runs runs, const std::array<ArgField<A>, N>& fields) {
        declare_unavailable(name, runs, {}, [fields](CommandCall& call) -> CommandAnswer {
            auto args = decode(call, fields);
            if (!args) return answer_error(args.error().message);
            return answer_error(kCommandNotAvailable);
        });
    }
    template <class T>
    void not_available_yet(std::string_view name, Runs runs, StateOf<T> state) {
        not_available_yet(name, runs, state, std::array<ArgField<NoArgs>, 0>{});
    }
    template <class T, class A, std::size_t N>
    void not_available_yet(std::string_view name, Runs runs, StateOf<T> state,
                           const std::array<ArgField<A>, N>& fields) {
        declare_unavailable(name, runs, state.name, [state, fields](CommandCall& call) -> CommandAnswer {
            auto held = state_for(call, state);
            if (!held) return answer_error(held.error().message);
            auto args = decode(call, fields);
            if (!args) return answer_error(args.error().message);
            return answer_error(kCommandNotAvailable);
        });
    }

    const std::vector<CommandEntry>& entries() const { return entries_; }
    // The entries, taken out for the dispatcher.
    std::vector<CommandEntry> take_entries() && { return std::move(entries_); }

    // Takes a declared command out again, so a test can declare its own body under that name.
    void forget_for_test(std::string_view name);

private:
    // After the state and before the body: arguments the host would not read are refused whatever
    // the command declares, then the declared ones are decoded.
    // The channel opener is made only for a table that has a channel argument.
    template <class A, std::size_t N>
    [[nodiscard]] static core::Result<A> decode(const CommandCall& call,
                                                const std::array<ArgField<A>, N>& fields) {
        if (call.arguments_too_deep)
            return core::fail(core::Code::InvalidInput, std::string(kArgumentsTooDeep));
        if (has_channel_argument(fields))
            return decode_typed_args(call.name, fields, call.payload, call.channel_opener());
        return decode_typed_args(call.name, fields, call.payload);
    }

    template <class T>
    [[nodiscard]] static core::Result<std::shared_ptr<T>> state_for(const CommandCall& call,
                                                                    StateOf<T> state) {
        if (!call.context.states) return core::fail("state not managed for field " + std::string(state.name));
        return call.context.states->get<T>(state.name);
    }

    // An unavailable command runs as it is declared to; its check is the same either way.
    void declare_unavailable(std::string_view name, Runs runs, std::string_view state, AtOnceBody check);
    void add(CommandEntry entry) { entries_.push_back(std::move(entry)); }

    std::vector<CommandEntry> entries_;
};

}  // namespace nalvo::shell
