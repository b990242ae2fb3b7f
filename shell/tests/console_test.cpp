// open_console against a scripted window host: the address rule, the window it asks for, the paste
// aid's texts, and the one navigation and the failure mark that the page-load handler and the
// watchdog share, with every watchdog wait ended by the test.
#include "shell/commands/console.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "command_deps.hpp"
#include "console_sleep.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/testing/temp_dir.hpp"
#include "reply_recorder.hpp"
#include "shell/dispatcher.hpp"

namespace {

using namespace std::chrono_literals;
using nalvo::platform::PageLoad;
using nalvo::shell::commands::kConsoleFailedScript;
using nalvo::shell::commands::kInvalidConsoleUrl;
using nlohmann::json;

// Records creations, loads and scripts; posted work waits until the test runs it, as the main loop
// would run it later.
class ScriptedWindows final : public nalvo::platform::WindowOps {
public:
    // The label counts as open from here on, which is what load and evaluate check. The options
    // are kept whole, so a test can later call the page-load and navigation handlers stored in
    // them.
    nalvo::core::Result<void> create(const nalvo::platform::WindowOptions& options) override {
        std::lock_guard lock(mutex_);
        created_.push_back(options);
        open_.insert(options.label);
        return {};
    }
    // Queued even when the caller is already on the test's thread, so a test can tell work done
    // inside a handler from work left for the main loop.
    void post(std::function<void()> fn) override {
        std::lock_guard lock(mutex_);
        posted_.push_back(std::move(fn));
    }
    // A window that is gone answers NotFound before the refusal is looked at. Only an accepted
    // load is recorded, so a refused navigation leaves the count of loads unchanged.
    nalvo::core::Result<void> load(std::string_view label, const std::string& url) override {
        std::lock_guard lock(mutex_);
        if (!open_.contains(std::string(label)))
            return nalvo::core::fail(nalvo::core::Code::NotFound, "window not found");
        if (refuse_loads_) return nalvo::core::fail(nalvo::core::Code::Unavailable, "navigation refused");
        loads_.push_back(url);
        return {};
    }
    // The refusal of loads is not consulted here: a window whose navigation was refused can still
    // be given the failure script.
    nalvo::core::Result<void> evaluate(std::string_view label, const std::string& script) override {
        std::lock_guard lock(mutex_);
        if (!open_.contains(std::string(label)))
            return nalvo::core::fail(nalvo::core::Code::NotFound, "window not found");
        scripts_.push_back(script);
        return {};
    }

    // Runs what was posted, as the main loop would.
    void run_posted() {
        // Goes round again after each batch, so work posted by the work just run is done in the
        // same call. It returns once the queue is found empty.
        for (;;) {
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard lock(mutex_);
                // The queue is emptied under the lock but run after it is released: the posted
                // functions call load and evaluate, which take the same non-recursive mutex and
                // would otherwise deadlock.
                batch.swap(posted_);
            }
            if (batch.empty()) return;
            for (auto& fn : batch) fn();
        }
    }
    std::size_t posted_count() {
        std::lock_guard lock(mutex_);
        return posted_.size();
    }
    // Only the label goes; the entry in created_ stays, so the window indexes the tests count by
    // do not shift.
    void close(const std::string& label) {
        std::lock_guard lock(mutex_);
        open_.erase(label);
    }
    // There is no way back: later loads in the same fixture are refused as well, so a table of
    // cases must use this in its last row.
    void refuse_loads() {
        std::lock_guard lock(mutex_);
        refuse_loads_ = true;
    }
    // Returns a copy taken under the lock, so the test can walk it, or call a handler from it,
    // while another thread adds to the list.
    std::vector<nalvo::platform::WindowOptions> created() {
        std::lock_guard lock(mutex_);
        return created_;
    }
    std::vector<std::string> loads() {
        std::lock_guard lock(mutex_);
        return loads_;
    }
    std::vector<std::string> scripts() {
        std::lock_guard lock(mutex_);
        return scripts_;
    }

private:
    // Guards every field below. A watchdog blocks in its sleep while the test goes on, so the two
    // run on different threads and both reach this object.
    std::mutex mutex_;
    std::vector<nalvo::platform::WindowOptions> created_;
    // Kept apart from created_, which is a history: a label leaves this set on close.
    std::set<std::string> open_;
    std::deque<std::function<void()>> posted_;
    std::vector<std::string> loads_;
    std::vector<std::string> scripts_;
    bool refuse_loads_ = false;
};

class ConsoleTest : public ::testing::Test {
protected:
    ConsoleTest() {
        nalvo::shell::CommandContext context;
        context.states = std::make_shared<nalvo::platform::StateRegistry>();
        context.runtime = &runtime_;
        nalvo::shell::testing::CommandsForTest families;
        // Must be set before registry(), because deps() copies the console part at that moment.
        // The copies share windows_ and the sleep's state, so both outlive this local object. The
        // sleep installed here is the one extra holder that watchdogs_ended allows for by default.
        families.console = {windows_, sleep_.sleep()};
        dispatcher_ = std::make_unique<nalvo::shell::Dispatcher>(context, families.registry());
    }

    // Sends the command through the dispatcher and blocks until it is answered, so a caller can
    // read created() straight afterwards.
    nalvo::testing::Answered open_console(json args) {
        nalvo::testing::ReplyRecorder recorder;
        EXPECT_TRUE(dispatcher_->invoke_handler(nalvo::testing::request_for("open_console", std::move(args)),
                                                recorder.reply()));
        return recorder.wait();
    }

    // Tells the window's handler of a page load, as the host does on the main thread.
    void page(std::size_t window, const std::string& url, PageLoad event) {
        // Windows are indexed from 0 in order of creation, and at() throws if that window was not
        // made. The handler is called on a copy, with the recorder's lock released, so it is free
        // to post work.
        windows_->created().at(window).on_page_load(url, event);
    }

    // Members are destroyed from the last to the first, so this order matters: the dispatcher goes
    // first, then sleep_, whose destructor ends every wait still blocked, and the runtime goes
    // last, after both.
    nalvo::core::Runtime runtime_{2};
    std::shared_ptr<ScriptedWindows> windows_ = std::make_shared<ScriptedWindows>();
    nalvo::testing::ScriptedSleep sleep_;
    std::unique_ptr<nalvo::shell::Dispatcher> dispatcher_;
};

TEST_F(ConsoleTest, AnAddressThatIsNotAnHttpUrlOpensNoWindow) {
    const std::string cases[] = {
        "file:///etc/passwd",              // a local file
        "javascript:alert(1)",             // script, not a page
        "data:text/html,<b>x</b>",         // an inline page
        "",                                // nothing
        "https//x",                        // the colon missing: no scheme
        std::string("https://h/\0c", 12),  // a NUL is no URL character
        "ftp://h/c",                       // another scheme
        "http:c",                          // no host: the window would take it for one of our pages
        "https:///c",                      // an empty host
        "http://",                         // nothing at all after the scheme
        " https://h/c",                    // leading white space does not parse
        "https://h/c d",                   // nor does a bare space
        std::string(100 * 1024, '\x01'),   // 100 KB of control characters
        "https://h/\xff\xfe",              // bytes that are not UTF-8
    };
    for (const auto& url : cases) {
        auto answer = open_console({{"url", url}, {"title", "vm"}});
        EXPECT_FALSE(answer.ok) << url.substr(0, 40);
        // The reply is one fixed text for every bad address. The messages print at most 40
        // characters of the input, which keeps the 100 KB case readable.
        EXPECT_EQ(answer.value, json(std::string(kInvalidConsoleUrl))) << url.substr(0, 40);
        // The reply carries just the text, so the error code is checked by calling the address
        // rule directly.
        EXPECT_EQ(nalvo::shell::commands::console_url(url).error().code, nalvo::core::Code::InvalidInput);
    }
    EXPECT_TRUE(windows_->created().empty());
}

TEST_F(ConsoleTest, TheWindowStartsOnTheLoadingPageWithThePasteAid) {
    // The scheme is in capitals on purpose: it must be accepted as http and still reach the window
    // unchanged.
    auto answer = open_console({{"url", "HTTP://h/c"}, {"title", "web-1"}, {"lang", "en"}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, json(nullptr));
    auto created = windows_->created();
    ASSERT_EQ(created.size(), 1u);
    const auto& w = created[0];
    EXPECT_EQ(w.label, "console-1");
    EXPECT_EQ(w.title, "web-1");
    EXPECT_EQ(w.url, "console-loading.html");
    EXPECT_EQ(w.width, 1100);
    EXPECT_EQ(w.height, 760);
    EXPECT_EQ(w.min_width, 640);
    EXPECT_EQ(w.min_height, 480);
    const std::string en = "en";
    EXPECT_EQ(w.init_script, nalvo::shell::commands::paste_script(&en));
    // An assertion that stops the test, because calling an empty std::function below would throw.
    ASSERT_TRUE(w.on_page_load);

    // The address keeps its letters as given; only the pairs are added.
    page(0, "nalvo://app/console-loading.html", PageLoad::Finished);
    // The handler has merely posted the navigation; until this runs, nothing has been loaded.
    windows_->run_posted();
    EXPECT_EQ(windows_->loads(), std::vector<std::string>{"HTTP://h/c?scale=true&resize=scale"});
}

TEST_F(ConsoleTest, TheLoadingPageFollowsTheInterfaceLanguage) {
    struct Case {
        const char* language;  // LANGUAGE, the first the interface language is read from
        const char* page;
    };
    const Case cases[] = {
        {"vi", "console-loading.vi.html"},
        {"vi_VN.UTF-8:en", "console-loading.vi.html"},
        {"en", "console-loading.html"},
        {"fr:vi", "console-loading.html"},  // only the first language counts
    };
    // With these three unset, LANGUAGE alone varies between the cases. The calls pass no lang
    // argument either.
    nalvo::testing::ScopedEnv lc_all("LC_ALL", nullptr), lc_messages("LC_MESSAGES", nullptr),
        lang("LANG", nullptr);
    std::size_t window = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        nalvo::testing::ScopedEnv language("LANGUAGE", c.language);
        ASSERT_TRUE(open_console({{"url", "https://h/c"}, {"title", "t"}}).ok);
        // Taken by index into a copy, so the navigation rule held here and the page-load handler
        // that page() calls are separate copies of the stored functions.
        const auto w = windows_->created().at(window);
        EXPECT_EQ(w.url, c.page);
        // Either page is the loading page: its finished load moves the window on, and it is refused
        // once the window has left it.
        const std::string loading = std::string("nalvo://app/") + c.page;
        EXPECT_TRUE(w.allow_navigation(loading));
        page(window, loading, PageLoad::Finished);
        windows_->run_posted();
        // The recorder adds up over the cases and each opens one window with one navigation: the
        // third case, at index 2, expects 3 loads.
        EXPECT_EQ(windows_->loads().size(), window + 1);
        // The order of these questions matters: the loading page is asked about first while it is
        // allowed, then the console's address, and after that the same loading page must be
        // refused.
        EXPECT_TRUE(w.allow_navigation("https://h/c?scale=true&resize=scale"));
        EXPECT_FALSE(w.allow_navigation(loading));
        ++window;
    }
}

TEST_F(ConsoleTest, TheQueryGetsScaleAndResizeWhenMissing) {
    struct Case {
        std::string url;
        std::string expected;
    };
    // Missing pairs are appended, scale before resize, after what is already there. In "sc%61le=1"
    // the escape %61 is the letter a, so scale is present and only resize is added. A name without
    // a value, as in "?scale", also counts as present.
    const Case cases[] = {
        {"https://h/c", "https://h/c?scale=true&resize=scale"},
        {"https://h/c?resize=scale", "https://h/c?resize=scale&scale=true"},
        {"https://h/c?scale=0&resize=1", "https://h/c?scale=0&resize=1"},  // both present: unchanged
        {"https://h/c#v", "https://h/c?scale=true&resize=scale#v"},        // the query before the fragment
        // Existing pairs keep their encoding; a pair named with an escape is still that name.
        {"https://h/c?token=a%2Fb%3D&x=%20#f", "https://h/c?token=a%2Fb%3D&x=%20&scale=true&resize=scale#f"},
        {"https://h/c?sc%61le=1", "https://h/c?sc%61le=1&resize=scale"},
        {"https://h/c?", "https://h/c?scale=true&resize=scale"},  // a bare "?" holds no pair
        {"http://10.0.0.5:6080/vnc_auto.html?path=%3Ftoken%3Dx",
         "http://10.0.0.5:6080/vnc_auto.html?path=%3Ftoken%3Dx&scale=true&resize=scale"},
        {"HTTPS://[::1]:8443/c?scale", "HTTPS://[::1]:8443/c?scale&resize=scale"},
    };
    for (const auto& c : cases) {
        auto url = nalvo::shell::commands::console_url(c.url);
        // Stops the test on failure, since the next line reads the value.
        ASSERT_TRUE(url.has_value()) << c.url;
        EXPECT_EQ(*url, c.expected) << c.url;
    }
}

// Both requests have the same address and title and are sent before either answer is awaited, so
// neither may be taken for a duplicate nor share the other's label.
TEST_F(ConsoleTest, TwoConsolesOpenedAtOnceBothOpen) {
    nalvo::testing::ReplyRecorder first, second;
    ASSERT_TRUE(dispatcher_->invoke_handler(
        nalvo::testing::request_for("open_console", json{{"url", "https://h/a"}, {"title", "a"}}),
        first.reply()));
    ASSERT_TRUE(dispatcher_->invoke_handler(
        nalvo::testing::request_for("open_console", json{{"url", "https://h/a"}, {"title", "a"}}),
        second.reply()));
    EXPECT_TRUE(first.wait().ok);
    EXPECT_TRUE(second.wait().ok);
    // Compared as a set, because which of the two windows is created first is not fixed.
    std::set<std::string> labels;
    for (const auto& w : windows_->created()) labels.insert(w.label);
    EXPECT_EQ(labels, (std::set<std::string>{"console-1", "console-2"}));
}

TEST_F(ConsoleTest, TheTitleIsCutAtACharacterAndMadeValid) {
    // The limit is in characters, not bytes: 200 of these take 600 bytes, and the expected cut
    // keeps 120 of them, 360 bytes. A cut at 120 bytes would leave just 40. The plain ASCII case
    // ends at 120 as well.
    std::string long_title;
    for (int i = 0; i < 200; ++i) long_title += "ệ";  // three bytes each
    std::string cut;
    for (int i = 0; i < 120; ++i) cut += "ệ";
    struct Case {
        std::string title;
        std::string expected;
    };
    // The literal is split after \xff because a hex escape takes every hex digit that follows;
    // joined, the "1" would become part of the escape.
    const Case cases[] = {
        {long_title, cut},
        {"vm\xff"
         "1",
         "vm\xef\xbf\xbd"
         "1"},                             // a stray byte becomes U+FFFD
        {"a\tb\x1b[2Jc", "a\tb\x1b[2Jc"},  // control characters are only text in a title
        {std::string(100 * 1024, 'x'), std::string(120, 'x')},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(open_console({{"url", "https://h/c"}, {"title", c.title}}).ok);
        EXPECT_EQ(windows_->created().back().title, c.expected);
    }
}

TEST_F(ConsoleTest, TheTextsAreEnglishOnlyForExactlyEn) {
    const auto source = nalvo::shell::commands::paste_script_source();
    // The marker must be the last argument of the script's closing call, so that putting a JSON
    // object in its place leaves a complete call.
    ASSERT_TRUE(source.ends_with(std::string(nalvo::shell::commands::kPasteStringsMarker) + ");\n"));
    struct Case {
        std::optional<std::string> lang;
        std::string open_text;
    };
    const Case cases[] = {
        {"en", "Paste text"},          {"EN", "Dán văn bản"},    {"vi-VN", "Dán văn bản"},
        {std::nullopt, "Dán văn bản"}, {"en-US", "Dán văn bản"}, {"\xff", "Dán văn bản"},
    };
    for (const auto& c : cases) {
        json args = {{"url", "https://h/c"}, {"title", "t"}};
        // Without a language the key is left out altogether, which tests an absent argument rather
        // than a null one. Like "EN" and "en-US", it must give the Vietnamese texts.
        if (c.lang) args["lang"] = *c.lang;
        ASSERT_TRUE(open_console(args).ok);
        const std::string script = windows_->created().back().init_script;
        EXPECT_EQ(script.find(nalvo::shell::commands::kPasteStringsMarker), std::string::npos);
        const auto texts = nalvo::shell::commands::paste_texts(c.lang ? &*c.lang : nullptr);
        EXPECT_EQ(texts.size(), 12u);
        EXPECT_EQ(texts["open"], c.open_text) << c.lang.value_or("none");
        // The texts stand where the marker stood, as JSON data.
        std::string expected(source);
        const std::string_view marker = nalvo::shell::commands::kPasteStringsMarker;
        // Searches from the end, where the assertion above has placed the marker. The whole script
        // is then compared, so the source around the texts must come through unchanged.
        expected.replace(expected.rfind(marker), marker.size(), nalvo::core::dump(texts));
        EXPECT_EQ(script, expected);
    }
}

// What the window's pages report, in two rounds: before the watchdog's first wait ends, and between
// its two waits; then what reached the window.
struct Flow {
    const char* why;
    std::vector<std::pair<std::string, PageLoad>> early;
    std::vector<std::pair<std::string, PageLoad>> late;
    // Set before the early events, so the navigation they lead to is refused when the posted work
    // runs.
    bool refuse_loads = false;
    // Applied after the early events but before the posted work, so a navigation already queued
    // finds its window gone.
    bool close_window = false;
    // Navigations the window accepted, not attempts: a refused one or one for a closed window
    // counts as 0.
    std::size_t loads = 1;
    // How many times the failure script reached the window, over the whole flow.
    std::size_t failed_marks = 0;
};

constexpr auto kStarted = PageLoad::Started;
constexpr auto kFinished = PageLoad::Finished;
constexpr auto kFailed = PageLoad::Failed;
const std::string kLoading = "nalvo://app/console-loading.html";

// Plays each flow on a window of its own, in one fixture. The steps are kept in lockstep with the
// watchdog by its two waits, so no result depends on real time.
TEST_F(ConsoleTest, TheConsoleIsNavigatedToOnceAndTheLoadingPageMarkedFailedWhenNothingStarts) {
    const Flow flows[] = {
        {"the loading page finished: one navigation",
         {{kLoading, kStarted}, {kLoading, kFinished}},
         {{"https://h:8443/c?scale=true&resize=scale", kStarted}},
         false,
         false,
         1,
         0},
        {"finished twice, then the watchdog's fallback: still one",
         {{kLoading, kFinished}, {kLoading, kFinished}},
         {{"https://h:8443/c", kStarted}},
         false,
         false,
         1,
         0},
        {"no finished load: the watchdog navigates",
         {{kLoading, kStarted}},
         {{"https://h:8443/c", kStarted}},
         false,
         false,
         1,
         0},
        {"another page started", {}, {{"https://elsewhere/x", kStarted}}, false, false, 1, 0},
        {"the console's own origin serves a page of the loading page's name",
         {},
         {{"https://H:8443/console-loading.html", kStarted}},
         false,
         false,
         1,
         0},
        {"nothing started: marked failed",
         {{kLoading, kStarted}, {kLoading, kFinished}},
         {},
         false,
         false,
         1,
         1},
        {"the loading page starting again is not the console",
         {{kLoading, kFinished}},
         {{kLoading, kStarted}, {kLoading, kFinished}},
         false,
         false,
         1,
         1},
        {"another port is another origin",
         {},
         {{"https://h/console-loading.html", kStarted}, {"https://h:443/console-loading.html", kStarted}},
         false,
         false,
         1,
         1},
        {"a finished load is not a start", {}, {{"https://h:8443/c", kFinished}}, false, false, 1, 1},
        {"the loading page finishing on the console's origin moves nothing",
         {{"https://h:8443/console-loading.html", kFinished}},
         {},
         false,
         false,
         1,
         1},
        {"the console failed to load: marked failed at once, and once",
         {{kLoading, kFinished},
          {"https://h:8443/c", kStarted},
          {"https://h:8443/c", kFailed},
          {"https://h:8443/c", kFinished}},
         {},
         false,
         false,
         1,
         1},
        {"failed before the watchdog's fallback, then nothing started: once",
         {{kLoading, kStarted}},
         {{"https://h:8443/c", kFailed}},
         false,
         false,
         1,
         1},
        {"a failure after the console was shown marks nothing",
         {{kLoading, kFinished}, {"https://h:8443/c", kStarted}, {"https://h:8443/c", kFinished}},
         {{"https://h:8443/next", kStarted}, {"https://h:8443/next", kFailed}},
         false,
         false,
         1,
         0},
        {"the loading page's own failure is not the console's",
         {{kLoading, kFailed}, {kLoading, kFinished}, {"https://h:8443/c", kStarted}},
         {},
         false,
         false,
         1,
         0},
        {"a closed window gets nothing", {{kLoading, kFinished}}, {}, false, true, 0, 0},
        {"a refused navigation is ignored: marked failed", {{kLoading, kFinished}}, {}, true, false, 0, 1},
    };
    // Also the key to the numbering of waits: each window uses two, so the flow at index 2 owns
    // waits 5 and 6.
    std::size_t window = 0;
    for (const auto& f : flows) {
        SCOPED_TRACE(f.why);
        ASSERT_TRUE(open_console({{"url", "https://h:8443/c"}, {"title", "t"}}).ok);
        const std::string label = windows_->created().at(window).label;
        // The recorder keeps what earlier flows did, so the results are taken as differences from
        // these two counts.
        const std::size_t loads_before = windows_->loads().size();
        const std::size_t scripts_before = windows_->scripts().size();
        if (f.refuse_loads) windows_->refuse_loads();
        for (const auto& [url, event] : f.early) page(window, url, event);
        // The handler never navigates inside the signal: the navigation waits on the main loop.
        EXPECT_EQ(windows_->loads().size(), loads_before);
        if (f.close_window) windows_->close(label);
        windows_->run_posted();

        // The watchdog is still held here, so everything up to this point happened before its
        // first wait ended.
        ASSERT_TRUE(sleep_.wait_asked(2 * window + 1));
        sleep_.end_one();
        // Once the second wait is asked for, the watchdog has finished what it does after the
        // first, so any fallback navigation is already queued for the next line to run.
        ASSERT_TRUE(sleep_.wait_asked(2 * window + 2));
        windows_->run_posted();
        // Reported before the second wait is ended, so a start counts as in time when the watchdog
        // decides whether to mark the page.
        for (const auto& [url, event] : f.late) page(window, url, event);
        windows_->run_posted();
        sleep_.end_one();
        // Waits for the watchdog to finish, so a mark it posts is in the queue before the last
        // run. It also keeps this watchdog from reaching into the next flow.
        ASSERT_TRUE(sleep_.watchdogs_ended());
        windows_->run_posted();

        const auto loads = windows_->loads();
        EXPECT_EQ(loads.size() - loads_before, f.loads);
        // Every load must carry the added pairs, although the pages in the flows mostly report the
        // address without them.
        for (std::size_t i = loads_before; i < loads.size(); ++i)
            EXPECT_EQ(loads[i], "https://h:8443/c?scale=true&resize=scale");
        const auto scripts = windows_->scripts();
        ASSERT_EQ(scripts.size() - scripts_before, f.failed_marks);
        // Read only when this flow added a script: otherwise back() would give an earlier window's
        // script, or fail on an empty list.
        if (f.failed_marks == 1) {
            EXPECT_EQ(scripts.back(), kConsoleFailedScript);
        }
        ++window;
    }
    // Every watchdog waited 2 s, then 18 s.
    const auto asked = sleep_.asked();
    // Two waits per window hold even for the closed window and for a console that failed early: 16
    // flows make 32 waits. The check also keeps asked[i + 1] in range below.
    ASSERT_EQ(asked.size(), 2 * window);
    for (std::size_t i = 0; i < asked.size(); i += 2) {
        EXPECT_EQ(asked[i], 2000ms);
        EXPECT_EQ(asked[i + 1], 18000ms);
    }
}

TEST_F(ConsoleTest, AfterItsLoadingPageTheWindowRefusesTheApplicationsPages) {
    ASSERT_TRUE(open_console({{"url", "https://h:8443/c"}, {"title", "t"}}).ok);
    // One copy is kept and asked throughout, because the rule remembers what it has been asked. No
    // page load is reported in this test, so the questions alone move it on.
    const auto allow = windows_->created().back().allow_navigation;
    ASSERT_TRUE(allow);
    struct Step {
        const char* why;
        std::string url;
        bool allowed;
    };
    // In the order the window meets them.
    const Step steps[] = {
        {"the first page", kLoading, true},
        {"the loading page again, before the console", kLoading + "?again", true},
        {"another of our pages, even before the console", "nalvo://app/login.html", false},
        {"the console", "https://h:8443/c?scale=true&resize=scale", true},
        {"a link of the console to our sign-in page", "nalvo://app/login.html", false},
        {"our home page", "nalvo://app/index.html", false},
        {"the origin in capitals", "NALVO://APP/login.html", false},
        {"the origin alone", "nalvo://app", false},
        {"going back to the loading page", kLoading, false},
        {"another page of the console's", "https://h:8443/other", true},
        {"another site", "https://elsewhere.example/x", true},
    };
    // Each address is asked once and in order. The loading page is allowed in the first step and
    // refused after the console's address has been asked about; the added "?again" still counts as
    // the loading page, while the bare origin and its form in capitals count as the application's.
    for (const auto& step : steps) EXPECT_EQ(allow(step.url), step.allowed) << step.why;
}

}  // namespace
