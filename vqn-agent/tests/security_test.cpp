// The add-on store and its tools: argument refusals, repeated specs, ids within one millisecond,
// the file's exact text, damaged files at open, a write that fails, concurrent deploys, and a child
// killed while it deploys in a loop (this test binary runs itself as that child).
#include "vqn-agent/security.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "core/files.hpp"
#include "core/testing/child_process.hpp"
#include "core/testing/log_capture.hpp"
#include "core/testing/run_task.hpp"
#include "core/testing/temp_dir.hpp"

namespace vqn::agent {
namespace {

namespace fs = std::filesystem;
using nalvo::testing::TempDir;

// Checks the add-on store both directly and through its list, deploy and remove tools, comparing
// results, the in-memory list and the file on disk. Most tests open a store in a fresh temporary
// folder with a frozen clock, which makes ids and times predictable. The kill test starts this
// same binary again with this environment variable set to the store's file. A static initialiser
// sees the variable and deploys until killed, so the child never reaches the tests.
constexpr const char* kChildFile = "NALVO_ADDON_CHILD_FILE";
// Ids end in the clock value in hex, changed by a counter, so a fixed time lets the tests spell
// out ids such as addon-waf-18bcfe56800.
constexpr std::uint64_t kNow = 1700000000000;  // 0x18bcfe56800

// Waits for the coroutine on the shared test runtime and hands back its result, so the test bodies
// can stay ordinary functions.
template <class T>
T run(boost::asio::awaitable<T> task) {
    return nalvo::testing::run_task(std::move(task), nalvo::testing::test_runtime());
}

// The clock captures the time by value and stays frozen for the store's life. Tests that need time
// to move call AddonFileStore::open themselves.
std::shared_ptr<AddonFileStore> open_store(const fs::path& path, std::uint64_t now = kNow) {
    return AddonFileStore::open(path, nalvo::testing::test_runtime(), [now] { return now; });
}

// The marker keeps a file that can't be read apart from an empty one. It is not valid JSON either,
// so parsing it fails too.
std::string read_text(const fs::path& p) {
    return nalvo::core::read_file(p).value_or("(missing)");
}

// The stream is a temporary, so it is flushed and closed at the end of this statement and the file
// is complete before a store opens it. Binary mode keeps the bytes as given.
void write_text(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

// A failed list is recorded as a test failure before the empty vector is returned, so a test that
// expects an empty list can't pass on an error.
std::vector<Addon> listed(AddonStore& store) {
    auto got = run(store.list());
    EXPECT_TRUE(got);
    return got ? *got : std::vector<Addon>{};
}

Result<json> call(const ToolHandle& tool, json arguments) {
    return run(tool->call(std::move(arguments)));
}

json deploy_args(std::string kind, std::string name, std::string scope = "project",
                 std::string scope_id = "p-1") {
    return {{"kind", std::move(kind)},
            {"name", std::move(name)},
            {"scope", std::move(scope)},
            {"scope_id", std::move(scope_id)}};
}

// The child's whole life: deploy add-ons one after another until it is killed.
[[noreturn]] void deploy_forever(const char* file) {
    // This runs during static initialisation, before main, on a runtime of its own instead of the
    // one the tests share.
    nalvo::core::Runtime runtime(1);
    auto store = AddonFileStore::open(file, runtime, nalvo::core::now_unix_ms);
    auto loaded = nalvo::testing::run_task(store->list(), runtime);
    // Numbering goes on from the add-ons already in the file: with 12 loaded, the next name is
    // n12. Starting again at n0 would repeat known specs, which don't rewrite the file, and the
    // parent counts rewrites to see progress.
    for (std::size_t i = loaded ? loaded->size() : 0;; ++i) {
        // The padding makes each record longer, so the file grows quickly and a kill has more
        // chance to land during a write.
        AddonSpec spec{AddonKind::Siem, "n" + std::to_string(i), AddonScope::Tenant, "t-1",
                       json{{"i", i}, {"pad", std::string(64, 'x')}}};
        (void)nalvo::testing::run_task(store->deploy(std::move(spec)), runtime);
    }
}

// Runs before the tests when this binary was started as the deploying child.
[[maybe_unused]] const bool kIsChild = [] {
    // In a normal run the variable is unset and the initialiser just yields false. In the child
    // this call never returns, so main isn't reached.
    if (const char* file = std::getenv(kChildFile)) deploy_forever(file);
    return false;
}();

TEST(AddonTools, DeclarationsAndRisks) {
    TempDir dir;
    auto tools = addon_tools(open_store(dir / "addons.json"));
    // A fatal check, because the lines below index the vector and rely on the order list, deploy,
    // remove.
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(tools[0]->name(), "addon_list");
    EXPECT_EQ(tools[1]->name(), "addon_deploy");
    EXPECT_EQ(tools[2]->name(), "addon_remove");
    // Constant risks, whatever the arguments.
    for (const json& args : {json(), json{{"kind", "waf"}}}) {
        EXPECT_EQ(tools[0]->risk(args), Risk::Safe);
        EXPECT_EQ(tools[1]->risk(args), Risk::Medium);
        EXPECT_EQ(tools[2]->risk(args), Risk::High);
    }
    EXPECT_TRUE(is_write_tool("addon_deploy"));
    EXPECT_EQ(tools[0]->parameters(), json::parse(R"({"type":"object","properties":{}})"));
    // The comparison is between parsed values, so the order of object members doesn't matter, but
    // the order inside "required" and "enum" does.
    EXPECT_EQ(tools[1]->parameters(), json::parse(R"({"type":"object",
        "required":["kind","name","scope","scope_id"],
        "properties":{"kind":{"type":"string","enum":["firewall","waf","ids","siem","hsm","antimalware","bastion"]},
          "name":{"type":"string"},"scope":{"type":"string","enum":["regional","tenant","project"]},
          "scope_id":{"type":"string"},"config":{"type":"object"}}})"));
    EXPECT_EQ(tools[2]->parameters(),
              json::parse(R"({"type":"object","required":["id"],"properties":{"id":{"type":"string"}}})"));
}

TEST(AddonTools, ArgumentRefusalsWriteNothing) {
    const std::string kinds = "(firewall | waf | ids | siem | hsm | antimalware | bastion)";
    struct Case {
        const char* why;
        const char* tool;
        json arguments;
        std::string error;
    };
    // Rows with two wrong arguments fix the order of the checks: kind comes before scope, and
    // scope before name. Matching is case sensitive, so "WAF" and "Global" are refused. A value of
    // the wrong type or made only of blanks counts as missing, and an unknown value is quoted in
    // the message.
    const Case cases[] = {
        {"kind in capitals", "addon_deploy", deploy_args("WAF", "waf1"), "kind 'WAF' không hỗ trợ " + kinds},
        {"kind missing", "addon_deploy", json{{"name", "x"}, {"scope", "project"}, {"scope_id", "p"}},
         "thiếu tham số 'kind'"},
        {"kind that is no text", "addon_deploy",
         json{{"kind", 3}, {"name", "x"}, {"scope", "project"}, {"scope_id", "p"}}, "thiếu tham số 'kind'"},
        {"kind blank", "addon_deploy", deploy_args(" \t", "x"), "thiếu tham số 'kind'"},
        {"kind before scope", "addon_deploy", deploy_args("ips", "x", "global"),
         "kind 'ips' không hỗ trợ " + kinds},
        {"scope unknown", "addon_deploy", deploy_args("waf", "x", "Global"),
         "scope 'Global' không hợp lệ (regional | tenant | project)"},
        {"scope before name", "addon_deploy", deploy_args("waf", " ", "zone"),
         "scope 'zone' không hợp lệ (regional | tenant | project)"},
        {"name blank", "addon_deploy", deploy_args("waf", "  "), "thiếu tham số 'name'"},
        {"scope_id missing", "addon_deploy", json{{"kind", "waf"}, {"name", "x"}, {"scope", "tenant"}},
         "thiếu tham số 'scope_id'"},
        {"arguments that are no object", "addon_deploy", json::array({"waf"}), "thiếu tham số 'kind'"},
        {"remove without id", "addon_remove", json::object(), "thiếu tham số 'id'"},
        {"remove with a blank id", "addon_remove", json{{"id", " "}}, "thiếu tham số 'id'"},
        {"remove of an unknown id", "addon_remove", json{{"id", " addon-waf-1 "}},
         "không có add-on 'addon-waf-1'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case gets its own folder, so a file written by one case can't affect the next.
        TempDir dir;
        auto store = open_store(dir / "addons.json");
        for (const auto& tool : addon_tools(store)) {
            if (tool->name() != c.tool) continue;
            auto got = call(tool, c.arguments);
            ASSERT_FALSE(got) << got->dump();
            EXPECT_EQ(got.error().message, c.error);
        }
        // The file's absence shows two things: opening a store doesn't create it, and a refused
        // call writes nothing.
        EXPECT_FALSE(fs::exists(dir / "addons.json"));
        EXPECT_TRUE(listed(*store).empty());
    }
}

TEST(AddonTools, DeployListAndRemoveThroughTheTools) {
    TempDir dir;
    auto store = open_store(dir / "addons.json");
    auto tools = addon_tools(store);
    // Texts are trimmed; a config that is no object is stored as {}.
    json args = deploy_args(" waf ", " web-edge ", " regional ", " r-1 ");
    args["config"] = "mode=block";
    auto deployed = call(tools[1], args);
    ASSERT_TRUE(deployed) << deployed.error().message;
    // The id is "addon-", the kind, and the clock in hex: 1700000000000 is 18bcfe56800. The blanks
    // around all four texts are gone, and the config given as text has become {}.
    EXPECT_EQ(*deployed, json::parse(R"({"config":{},"created_ms":1700000000000,"id":"addon-waf-18bcfe56800",
        "kind":"waf","name":"web-edge","scope":"regional","scope_id":"r-1","status":"active"})"));
    auto all = call(tools[0], json());
    ASSERT_TRUE(all);
    // The list tool returns the same object for an add-on as the deploy did.
    EXPECT_EQ(*all, json::array({*deployed}));
    // The id is trimmed like every text argument.
    auto removed = call(tools[2], json{{"id", "  addon-waf-18bcfe56800\n"}});
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(*removed, json::parse(R"({"removed":"addon-waf-18bcfe56800"})"));
    EXPECT_TRUE(listed(*store).empty());
    // Removing the last add-on writes an empty list and doesn't delete the file.
    EXPECT_EQ(read_text(dir / "addons.json"), "[]");
}

// The store changes its file by putting a new one in its place, which gives the path a new inode.
// An unchanged inode therefore shows that no write took place, even one with identical text.
ino_t inode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_ino;
}

TEST(AddonFileStore, ARepeatedSpecIsTheFirstAddonAndLeavesTheFileAlone) {
    TempDir dir;
    const fs::path file = dir / "addons.json";
    std::uint64_t now = kNow;
    // The clock captures now by reference, so the test can move time forward while the store is
    // open.
    auto store = AddonFileStore::open(file, nalvo::testing::test_runtime(), [&now] { return now; });
    // An add-on is identified by kind, name, scope and scope_id together. The config is not part
    // of that identity.
    auto first = run(store->deploy({AddonKind::Ids, "ids1", AddonScope::Tenant, "t-1", json{{"a", 1}}}));
    ASSERT_TRUE(first);
    const std::string text = read_text(file);
    const ino_t inode = inode_of(file);

    // With the clock moved, an add-on created by mistake would show a different created_ms and
    // fail the comparison below.
    now += 5000;
    auto again = run(store->deploy({AddonKind::Ids, "ids1", AddonScope::Tenant, "t-1", json{{"b", 2}}}));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);  // same id, time and config: the new config is ignored
    EXPECT_EQ(read_text(file), text);
    EXPECT_EQ(inode_of(file), inode);  // not even rewritten

    // Only scope_id differs here, and that is enough for a second add-on, stamped with the later
    // time.
    auto other = run(store->deploy({AddonKind::Ids, "ids1", AddonScope::Tenant, "t-2", json::object()}));
    ASSERT_TRUE(other);
    EXPECT_NE(other->id, first->id);
    EXPECT_EQ(other->created_ms, kNow + 5000);
    EXPECT_EQ(listed(*store).size(), 2u);
}

TEST(AddonFileStore, IdsWithinOneMillisecondStayUniqueAfterARemoval) {
    TempDir dir;
    auto store = open_store(dir / "addons.json");
    auto a = run(store->deploy({AddonKind::Firewall, "a", AddonScope::Project, "p", {}}));
    auto b = run(store->deploy({AddonKind::Waf, "b", AddonScope::Project, "p", {}}));
    ASSERT_TRUE(a && b);
    // The number in an id is now ^ (count * 40503), where count starts at the number of add-ons
    // held. With none held, the clock is left unchanged.
    EXPECT_EQ(a->id, "addon-firewall-18bcfe56800");  // count 0
    // 40503 is 0x9e37, and 0x6800 ^ 0x9e37 is 0xf637, which gives the last four digits.
    EXPECT_EQ(b->id, "addon-waf-18bcfe5f637");       // count 1: now ^ 40503
    ASSERT_TRUE(run(store->remove(a->id)));
    // One add-on left, so the count is 1 again and would give B's id; the next count is free.
    auto c = run(store->deploy({AddonKind::Waf, "c", AddonScope::Project, "p", {}}));
    ASSERT_TRUE(c);
    // B and C are both of kind waf, so count 1 would repeat B's whole id. Trying count 2 gives
    // 0x56800 ^ 0x13c6e = 0x4546e.
    EXPECT_EQ(c->id, "addon-waf-18bcfe4546e");  // count 2: now ^ 81006
    ASSERT_TRUE(run(store->remove(c->id)));
    const auto left = listed(*store);
    ASSERT_EQ(left.size(), 1u);
    // Removal goes by id, so if C had taken B's id, removing C could have taken B away as well.
    EXPECT_EQ(left[0], *b);
}

TEST(AddonFileStore, TheFilesExactText) {
    TempDir dir;
    const fs::path file = dir / "addons.json";
    auto store = open_store(file);
    // The config is given with zone before allow to show how its members are ordered in the file.
    ASSERT_TRUE(run(store->deploy({AddonKind::Bastion, "jump", AddonScope::Regional, "hn-1",
                                   json{{"zone", "b"}, {"allow", {{"ssh", 22}}}}})));
    ASSERT_TRUE(run(store->deploy({AddonKind::Hsm, "keys", AddonScope::Project, "p-1", json::object()})));
    // The members of a record keep a fixed order that isn't alphabetical, while those inside
    // config are sorted, so allow comes before zone. The indent is two spaces and no line feed
    // follows the closing bracket. A change to the writer that alters any of this fails here.
    EXPECT_EQ(read_text(file), R"([
  {
    "id": "addon-bastion-18bcfe56800",
    "kind": "bastion",
    "name": "jump",
    "scope": "regional",
    "scope_id": "hn-1",
    "status": "active",
    "created_ms": 1700000000000,
    "config": {
      "allow": {
        "ssh": 22
      },
      "zone": "b"
    }
  },
  {
    "id": "addon-hsm-18bcfe5f637",
    "kind": "hsm",
    "name": "keys",
    "scope": "project",
    "scope_id": "p-1",
    "status": "active",
    "created_ms": 1700000000000,
    "config": {}
  }
])");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask removes the file type bits. What remains lets the owner read and write and gives
    // nobody else access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The next store reads back the same list.
    auto reopened = open_store(file);
    EXPECT_EQ(listed(*reopened), listed(*store));
}

TEST(AddonFileStore, AFileThatIsNoListOfAddonsOpensEmpty) {
    const std::string whole =
        R"({"id":"addon-waf-1","kind":"waf","name":"n","scope":"project","scope_id":"p","status":"active",)"
        R"("created_ms":5,"config":{}})";
    // Swaps the first match of from in the good record and wraps the result in a list. The text to
    // replace must occur in the record, because std::string::replace throws when find has returned
    // npos.
    auto with = [&](std::string_view from, std::string_view to) {
        std::string s = whole;
        s.replace(s.find(from), from.size(), to);
        return "[" + s + "]";
    };
    struct Case {
        const char* why;
        std::string text;
        std::size_t loaded;
    };
    // Loading is all or nothing: one good record followed by a 1 loads 0 add-ons, not 1. An array
    // is accepted for a record if its fields come in the file's order. Times must be written as
    // non-negative integers, so 5.0 is refused although it equals 5. The missing status row also
    // removes the comma, which keeps the JSON valid and tests the absent member alone.
    const Case cases[] = {
        {"a whole record", "[" + whole + "]", 1},
        {"unknown members are ignored", with(R"("config":{})", R"("config":{},"extra":1)"), 1},
        {"a record as an array of its fields", R"([["addon-waf-1","waf","n","project","p","active",5,{}]])",
         1},
        {"empty", "", 0},
        {"not json", "[{", 0},
        {"an object", "{}", 0},
        {"a number in the list", "[" + whole + ",1]", 0},
        {"an unknown kind", with(R"("kind":"waf")", R"("kind":"WAF")"), 0},
        {"an unknown scope", with(R"("scope":"project")", R"("scope":"zone")"), 0},
        {"a negative time", with(R"("created_ms":5)", R"("created_ms":-5)"), 0},
        {"a fractional time", with(R"("created_ms":5)", R"("created_ms":5.0)"), 0},
        {"config as text", with(R"("config":{})", R"("config":"x")"), 0},
        {"a missing status", with(R"("status":"active",)", ""), 0},
        {"a member given twice", with(R"("name":"n")", R"("name":"n","name":"m")"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        write_text(dir / "addons.json", c.text);
        auto store = open_store(dir / "addons.json");
        EXPECT_EQ(listed(*store).size(), c.loaded);
        // A damaged file is left as it is until the first change.
        EXPECT_EQ(read_text(dir / "addons.json"), c.text);
    }
    TempDir dir;
    // A missing file isn't an error: the store opens empty, just as it does for a damaged one.
    EXPECT_TRUE(listed(*open_store(dir / "missing.json")).empty());
}

TEST(AddonFileStore, AFailedWriteIsAWarningAndTheChangeStays) {
    TempDir dir;
    const fs::path file = dir / "addons.json";
    fs::create_directory(file);  // a folder where the file should be
    // The capture starts before the store is opened, so a warning from opening would also be
    // counted below.
    nalvo::testing::LogCapture log(nalvo::core::log::Level::Warn);
    auto store = open_store(file);
    auto a = run(store->deploy({AddonKind::Siem, "siem", AddonScope::Tenant, "t", {}}));
    ASSERT_TRUE(a) << a.error().message;
    // The list in memory is the store's answer even when the disk refuses the change, so the
    // deploy succeeds and the add-on is listed.
    EXPECT_EQ(listed(*store), std::vector<Addon>{*a});
    const auto warnings = log.messages(kAddonLogTarget);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(file.string()), std::string::npos) << warnings[0];
    // Nothing is left behind in the folder, and the folder is untouched.
    std::vector<fs::path> entries;
    for (const auto& e : fs::directory_iterator(dir.path())) entries.push_back(e.path());
    EXPECT_EQ(entries, std::vector<fs::path>{file});
    EXPECT_TRUE(fs::is_directory(file));
    ASSERT_TRUE(run(store->remove(a->id)));
    // Each change that can't be written logs its own warning, and the remove succeeds just as the
    // deploy did.
    EXPECT_EQ(log.messages(kAddonLogTarget).size(), 2u);
}

TEST(AddonFileStore, ConcurrentDeploysAndListsLeaveTheFileEqualToTheList) {
    TempDir dir;
    const fs::path file = dir / "addons.json";
    auto store = AddonFileStore::open(file, nalvo::testing::test_runtime(), nalvo::core::now_unix_ms);
    constexpr int kJobs = 8;
    constexpr int kEach = 25;
    auto& runtime = nalvo::testing::test_runtime();
    std::vector<std::future<void>> done;
    for (int j = 0; j < kJobs; ++j) {
        // The store and job number are parameters, not captures. A coroutine keeps copies of its
        // parameters, while captures live in the lambda object, which is destroyed at the end of
        // each loop pass while its coroutine may still be running.
        auto job = [](std::shared_ptr<AddonFileStore> s, int j) -> boost::asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) {
                // Named first: g++ 12 mishandles temporaries made inside a co_await expression.
                AddonSpec spec{AddonKind::Waf, fmt::format("j{}-{}", j, i), AddonScope::Project, "p",
                               json{{"i", i}}};
                auto a = co_await s->deploy(std::move(spec));
                EXPECT_TRUE(a);
                auto all = co_await s->list();  // as the pages' route reads it meanwhile
                EXPECT_TRUE(all);
                // True for i = 4, 9, 14, 19 and 24, so each job removes five of its own add-ons.
                // Jobs don't touch each other's, so every remove must succeed.
                if (i % 5 == 4 && a) {
                    std::string id = a->id;
                    auto removed = co_await s->remove(std::move(id));
                    EXPECT_TRUE(removed);
                }
            }
        };
        done.push_back(boost::asio::co_spawn(runtime.executor(), job(store, j), boost::asio::use_future));
    }
    // get() waits for the job and rethrows an exception that escaped from it. The list and file
    // are compared only once all jobs have ended.
    for (auto& f : done) f.get();
    const auto all = listed(*store);
    // 8 * (25 - 5) = 160 add-ons remain.
    EXPECT_EQ(all.size(), std::size_t{kJobs * (kEach - kEach / 5)});
    std::set<std::string> ids;
    for (const auto& a : all) ids.insert(a.id);
    EXPECT_EQ(ids.size(), all.size());
    // The file is parsed directly because opening a store would turn a damaged file into an empty
    // list and hide the cause.
    auto on_disk = parse_addons_file(read_text(file));
    ASSERT_TRUE(on_disk) << on_disk.error().message;
    // Vector equality also compares order, so the last write must match the final list in content
    // and sequence.
    EXPECT_EQ(*on_disk, all);
}

// Linux exposes the running program as this link. It is resolved in the parent, giving a real path
// to start the child from.
fs::path self_exe() {
    return fs::read_symlink("/proc/self/exe");
}

TEST(AddonFileStore, AChildKilledWhileDeployingAlwaysLeavesALoadableFile) {
    TempDir dir;
    const fs::path file = dir / "addons.json";
    constexpr int kKills = 15;
    // The seed goes into the trace so that a failing run's targets can be repeated, though the
    // exact moment of each kill still varies.
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> changes(1, 40);
    // The file is kept from one round to the next, so this count carries over and each child
    // builds on what earlier ones wrote.
    std::size_t seen = 0;
    for (int k = 0; k < kKills; ++k) {
        const fs::path out = dir / ("k" + std::to_string(k));
        fs::create_directories(out);
        auto env = nalvo::testing::minimal_environment(out);
        env[kChildFile] = file.string();
        auto child = std::make_unique<nalvo::testing::ChildProcess>(self_exe().string(),
                                                                    std::vector<std::string>{}, env, out);
        // Let the child replace the file a random number of times, then kill it wherever it is.
        const int target = changes(random);
        // A replacement is noticed by a changed inode. Polling can miss some, so this is a lower
        // bound. Since last starts at 0, a file left by the previous round counts as the first
        // change at once.
        int replaced = 0;
        ino_t last = 0;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (replaced < target) {
            // The two checks end the loop if the child hangs or exits early, and both show what it
            // wrote to stderr.
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no progress: " << child->stderr_text();
            ASSERT_FALSE(child->wait(std::chrono::milliseconds(0)))
                << "child ended: " << child->stderr_text();
            struct stat st {};
            if (::stat(file.c_str(), &st) == 0 && st.st_ino != last) {
                last = st.st_ino;
                ++replaced;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        // The child must be gone before the file is read, or it could replace the file between the
        // two reads below.
        child.reset();  // SIGKILL to its process group, then reaped

        auto loaded = parse_addons_file(read_text(file));
        ASSERT_TRUE(loaded) << "kill " << k << ": " << loaded.error().message;
        // Equal is allowed because a child may be killed before it adds anything.
        EXPECT_GE(loaded->size(), seen);  // nothing written before is lost
        seen = loaded->size();
        // The store must load the same number of records as the direct parse, so the next child
        // really does carry on from them.
        EXPECT_EQ(listed(*open_store(file)).size(), seen);
    }
    // Guards against a run in which every round left a valid but empty list.
    EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace vqn::agent
