// open_console: the console address, the window on its loading page, the one navigation to the
// console (from the page-load handler or the watchdog, whichever comes first), the window's refusal
// of the application's pages after its loading page, and the failure mark (from a failed
// navigation or the watchdog, once).
#include "shell/commands/console.hpp"

#include <array>
#include <atomic>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "core/fatal.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/unicode.hpp"
#include "platform/identity.hpp"
#include "shell/commands/app.hpp"

namespace nalvo::shell {
namespace detail {
std::string_view console_paste_source();  // embedded at build time
}

namespace commands {

namespace {

namespace urls = boost::urls;
namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "nalvo_lib::commands::console";

// Scheme, host and port, letter case folded and the default port filled in, as pages compare them.
struct Origin {
    std::string scheme;
    std::string host;
    std::uint32_t port = 0;
    friend bool operator==(const Origin&, const Origin&) = default;
};

Origin origin_of(const urls::url_view& u) {
    Origin o{core::text::ascii_lower(u.scheme()), core::text::ascii_lower(u.encoded_host()), 0};
    if (u.has_port() && !u.port().empty())
        o.port = u.port_number();
    else if (o.scheme == "http")
        o.port = 80;
    else if (o.scheme == "https")
        o.port = 443;
    return o;
}

// One console window's navigation state, shared by its page-load handler and its watchdog.
struct ConsoleWindow {
    std::string label;
    std::string url;
    Origin origin;
    std::shared_ptr<platform::WindowOps> windows;
    // Changed only by swap, so the console is navigated to at most once whoever comes first.
    std::atomic<bool> navigated{false};
    std::atomic<bool> console_started{false};
    // A page other than the loading page has finished loading (a failed load, too, is told as
    // finished, after its failure).
    std::atomic<bool> console_shown{false};
    // The window has been sent somewhere other than the application's pages.
    std::atomic<bool> left_loading_page{false};
    std::atomic<bool> failure_shown{false};
};

bool is_loading_page(const urls::url_view& page) {
    const std::string_view path = page.encoded_path();
    return path.starts_with('/') &&
           (path.substr(1) == kConsoleLoadingPage || path.substr(1) == kConsoleLoadingPageVi);
}

// The application's pages appear in a console window only as its first page, the script-free
// loading page: once the window has gone elsewhere, a console page that sends it to one of them
// (by a link, a script or going back) is refused, and the window never shows a page that finds the
// bridge.
bool allow_navigation(ConsoleWindow& w, const std::string& url) {
    if (!platform::is_local_origin(url)) {
        (void)w.left_loading_page.exchange(true);
        return true;
    }
    const auto parsed = urls::parse_uri(url);
    return !w.left_loading_page.load() && parsed && is_loading_page(*parsed);
}

// The loading page's failed state, shown once whoever asks first: a failed navigation to the
// console or the watchdog. Main thread.
void show_failure(const std::shared_ptr<ConsoleWindow>& w) {
    if (w->failure_shown.exchange(true)) return;
    (void)w->windows->evaluate(w->label, std::string(kConsoleFailedScript));
}

// Hands the navigation to the main loop, once per window. A refused navigation is left alone: the
// watchdog still marks the loading page failed.
void navigate_once(const std::shared_ptr<ConsoleWindow>& w) {
    if (w->navigated.exchange(true)) return;
    w->windows->post([w] { (void)w->windows->load(w->label, w->url); });
}

void on_page_load(const std::shared_ptr<ConsoleWindow>& w, const std::string& page,
                  platform::PageLoad event) {
    if (event == platform::PageLoad::Failed) {
        // The console did not load (its port closed, its name unknown): the window still shows the
        // loading page, which says so now rather than leave a blank window.
        if (!platform::is_local_origin(page) && !w->console_shown.load())
            w->windows->post([w] { show_failure(w); });
        return;
    }
    const auto parsed = urls::parse_uri(page);
    if (parsed && is_loading_page(*parsed)) {
        const bool console_origin = origin_of(*parsed) == w->origin;
        if (event == platform::PageLoad::Finished && !console_origin)
            navigate_once(w);
        else if (event == platform::PageLoad::Started && console_origin)
            (void)w->console_started.exchange(true);
        return;
    }
    if (event == platform::PageLoad::Started) (void)w->console_started.exchange(true);
    if (event == platform::PageLoad::Finished) (void)w->console_shown.exchange(true);
}

void watch(const std::shared_ptr<ConsoleWindow>& w, const ConsoleSleep& sleep) {
    sleep(kConsoleFallbackWait);
    navigate_once(w);
    sleep(kConsoleFailWait);
    if (w->console_started.load()) return;
    // Checked again on the main thread, where the page-load handler sets it; a closed window is
    // no longer found and gets nothing.
    w->windows->post([w] {
        if (!w->console_started.load()) show_failure(w);
    });
}

void start_watchdog(const std::shared_ptr<ConsoleWindow>& w, ConsoleSleep sleep) {
    try {
        std::thread([w, sleep = std::move(sleep)] {
            try {
                watch(w, sleep);
            } catch (...) {
                // A sleep that fails ends this watchdog only.
            }
        }).detach();
    } catch (const std::exception& e) {
        // Without a watchdog nothing would move the window on if the loading page never reports
        // its load: go to the console now.
        core::log::warn(kLogTarget, "console watchdog not started: {}", e.what());
        navigate_once(w);
    }
}

struct Installed {
    ConsoleDeps deps;
    std::atomic<std::uint64_t> counter{0};
};

struct OpenArgs {
    std::string url;
    std::string title;
    std::optional<std::string> lang;
};

asio::awaitable<CommandAnswer> open_console(CommandCall& call, OpenArgs args,
                                            std::shared_ptr<Installed> installed) {
    auto url = console_url(args.url);
    if (!url) co_return answer_error(url.error().message);
    auto w = std::make_shared<ConsoleWindow>();
    w->url = std::move(*url);
    w->origin = origin_of(*urls::parse_uri(w->url));
    w->windows = installed->deps.windows;
    w->label = std::string(kConsoleLabelPrefix) + std::to_string(++installed->counter);

    platform::WindowOptions options;
    options.label = w->label;
    options.url = std::string(interface_language(preferred_ui_languages()) == "vi" ? kConsoleLoadingPageVi
                                                                                   : kConsoleLoadingPage);
    options.title = std::string(
        core::unicode::scalar_prefix(core::unicode::to_valid_utf8(args.title), kConsoleTitleChars));
    options.width = kConsoleWidth;
    options.height = kConsoleHeight;
    options.min_width = kConsoleMinWidth;
    options.min_height = kConsoleMinHeight;
    options.init_script = paste_script(args.lang ? &*args.lang : nullptr);
    options.on_page_load = [w](const std::string& page, platform::PageLoad event) {
        on_page_load(w, page, event);
    };
    options.allow_navigation = [w](const std::string& url) { return allow_navigation(*w, url); };
    // A console that fails to load leaves the loading page up, to show why.
    options.show_load_errors = false;

    auto created =
        co_await core::blocking(*call.context.runtime, [&] { return w->windows->create(options); });
    if (!created) co_return answer_error(created.error().message);
    ConsoleSleep sleep = installed->deps.sleep;
    if (!sleep) sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    start_watchdog(w, std::move(sleep));
    co_return nlohmann::ordered_json(nullptr);
}

}  // namespace

core::Result<std::string> console_url(std::string_view text) {
    const auto parsed = urls::parse_uri(text);
    if (!parsed) return core::fail(core::Code::InvalidInput, std::string(kInvalidConsoleUrl));
    const std::string scheme = core::text::ascii_lower(parsed->scheme());
    if (scheme != "https" && scheme != "http")
        return core::fail(core::Code::InvalidInput, std::string(kInvalidConsoleUrl));
    // Without a host there is nothing to connect to, and the window would read the rest as one of
    // our own pages.
    if (!parsed->has_authority() || parsed->encoded_host().empty())
        return core::fail(core::Code::InvalidInput, std::string(kInvalidConsoleUrl));
    urls::url u(*parsed);
    // A bare "?" holds no pair: the appended ones start the query rather than follow an empty one.
    if (u.has_query() && u.encoded_query().empty()) u.remove_query();
    if (!u.params().contains("scale")) u.params().append({"scale", "true"});
    if (!u.params().contains("resize")) u.params().append({"resize", "scale"});
    return std::string(u.buffer());
}

nlohmann::ordered_json paste_texts(const std::string* lang) {
    if (lang != nullptr && *lang == "en")
        return {
            {"open", "Paste text"},
            {"title", "Type text into the VM"},
            {"hint",
             "Typed as on a US keyboard: plain letters, digits, symbols, Enter, Tab. Up to {max} characters. "
             "Never stored or logged."},
            {"label", "Text to type into the VM"},
            {"placeholder", "Paste (⌘V or Ctrl+V) or type here"},
            {"type", "Type into VM"},
            {"typing", "Typing {n}/{total}"},
            {"stop", "Stop"},
            {"close", "Close"},
            {"stopped", "Stopped at {n} of {total} characters. The box was cleared."},
            {"bad",
             "Line {line}, column {col} has a character that cannot be typed (selected in the box): use "
             "plain "
             "letters, digits, US keyboard symbols, Enter and Tab."},
            {"long", "Up to {max} characters at a time: split the text and type it in parts."},
        };
    return {
        {"open", "Dán văn bản"},
        {"title", "Gõ văn bản vào VM"},
        {"hint",
         "Gõ như bàn phím US: chữ không dấu, số, ký hiệu, Enter, Tab. Tối đa {max} ký tự. Không lưu, không "
         "ghi "
         "log."},
        {"label", "Văn bản cần gõ vào VM"},
        {"placeholder", "Dán (⌘V hoặc Ctrl+V) hay gõ ở đây"},
        {"type", "Gõ vào VM"},
        {"typing", "Đang gõ {n}/{total}"},
        {"stop", "Dừng"},
        {"close", "Đóng"},
        {"stopped", "Đã dừng ở {n}/{total} ký tự. Ô nhập đã được xoá."},
        {"bad",
         "Dòng {line}, cột {col} có ký tự không gõ được (đang chọn trong ô): chỉ dùng chữ không dấu, số, ký "
         "hiệu bàn phím US, Enter và Tab."},
        {"long", "Tối đa {max} ký tự mỗi lần: chia văn bản ra rồi gõ từng phần."},
    };
}

std::string_view paste_script_source() {
    return detail::console_paste_source();
}

std::string paste_script(const std::string* lang) {
    const std::string texts = core::dump(paste_texts(lang));
    const std::string_view source = paste_script_source();
    std::string out;
    out.reserve(source.size() + texts.size());
    std::size_t pos = 0;
    for (std::size_t at; (at = source.find(kPasteStringsMarker, pos)) != std::string_view::npos;
         pos = at + kPasteStringsMarker.size()) {
        out.append(source, pos, at - pos);
        out += texts;
    }
    out.append(source, pos);
    return out;
}

namespace console {

// The label counter belongs to this installation: one per shell, and so one per process.
void install(CommandRegistry& registry, const ConsoleDeps& deps) {
    if (!deps.windows) core::fatal("console commands: installed without window operations");
    static constexpr std::array kOpenArgs{arg<&OpenArgs::url>("url"), arg<&OpenArgs::title>("title"),
                                          arg<&OpenArgs::lang>("lang")};
    auto installed = std::make_shared<Installed>();
    installed->deps = deps;
    registry.task("open_console", kOpenArgs, [installed](CommandCall& call, const OpenArgs& args) {
        return open_console(call, args, installed);
    });
}

}  // namespace console

}  // namespace commands
}  // namespace nalvo::shell
