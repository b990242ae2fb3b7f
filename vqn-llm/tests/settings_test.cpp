// LLM settings: the pages' body and its checks, the origin rule for stored keys, "llm.json", the
// daemon's model start (key migration included), the settings view and saving new settings, with
// failing stores and failing file writes.
#include "vqn-llm/settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/files.hpp"
#include "core/testing/temp_dir.hpp"
#include "model_peer.hpp"
#include "platform/testing/failing_credential_store.hpp"

namespace vqn::llm {
namespace {

namespace fs = std::filesystem;
using nalvo::platform::CredentialErrorKind;
using nalvo::platform::CredentialKey;
using nalvo::platform::MemoryCredentialStore;
using nalvo::testing::FailingCredentialStore;
using nalvo::testing::ScopedEnv;
using nalvo::testing::TempDir;
using testing::ModelPeer;
using testing::run;

// Starts and saves LLM settings over a temporary folder and a memory or failing credential store,
// then checks the places a key or setting can end up: the view, "llm.json", the store entry and
// the header a peer receives. A restart is a second start over the same path and store, so what
// survives it must have come from those two. Start reads the file and moves an old key out of it;
// save checks the body, then changes store, file and provider together or not at all. Keys are
// tied to an origin, which is why some tests need two peers.
constexpr const char* kAccount = "llm-0123456789abcdef";
// The entry that an LlmKeychain for kAccount uses, so the tests can look into the store or fill it
// without going through the keychain.
const CredentialKey kEntry{"Nalvo", kAccount};

// A key variable set on the machine running the tests would stand in for a missing key and change
// both has_key and the header a peer sees.
struct CleanEnv {
    ScopedEnv a{"ANTHROPIC_API_KEY", nullptr};
    ScopedEnv o{"OPENAI_API_KEY", nullptr};
    ScopedEnv r{"RELAYGATE_API_KEY", nullptr};
};

std::string read_text(const fs::path& p) {
    return *nalvo::core::read_file(p);
}

// The assertion is fatal only for this helper: after a failed write the calling test goes on.
void write_text(const fs::path& p, std::string_view text) {
    ASSERT_TRUE(nalvo::core::replace_file(p, text));
}

// Leaving out the key and giving "" are different requests: without one the known key is kept if
// the origin matches, while "" clears it.
LlmBody body(std::string provider, std::string base_url, std::string model,
             std::optional<std::string> key = std::nullopt) {
    return LlmBody{std::move(provider), std::move(base_url), std::move(model), std::move(key)};
}

// Chats once through the state's slot and gives the authorization header the peer saw.
std::optional<std::string> authorization_seen(const LlmState& state, ModelPeer& peer) {
    // The answer is scripted here, so callers hand over a peer without preparing it. The header
    // shows which key is really sent, where has_key tells only that there is one.
    peer.openai_message({{"content", "ok"}});
    const std::vector<ChatMessage> hello{UserMessage{"hi"}};
    auto reply = run(state.provider()->chat("", hello, {}));
    EXPECT_TRUE(reply) << reply.error().message;
    return peer.last().header("authorization");
}

// "none" is no provider that can be built, so such a start is unconfigured unless "llm.json" has
// settings to load.
const LlmStartConfig kDesktopStart{"none", std::nullopt, std::nullopt, nullptr};

TEST(LlmBodyReader, Table) {
    struct Case {
        const char* why;
        const char* text;
        bool ok;
        std::optional<std::string> key = std::nullopt;
    };
    // A null api_key reads as absent and "" as present, and the rest of the code depends on that
    // difference. A null base_url is refused, though leaving it out is fine. A repeated member is
    // refused too, where a plain JSON parse would quietly keep one of the two.
    const Case cases[] = {
        {"all members", R"({"provider":"openai","base_url":"u","model":"m","api_key":"k","extra":1})", true,
         "k"},
        {"only provider", R"({"provider":"openai"})", true},
        {"null api_key is absent", R"({"provider":"openai","api_key":null})", true},
        {"empty api_key is present", R"({"provider":"openai","api_key":""})", true, ""},
        {"provider missing", R"({"model":"m"})", false},
        {"provider null", R"({"provider":null})", false},
        {"base_url null is refused", R"({"provider":"openai","base_url":null})", false},
        {"model of another type", R"({"provider":"openai","model":3})", false},
        {"a member given twice", R"({"provider":"openai","provider":"anthropic"})", false},
        {"an array is not an object", R"(["openai"])", false},
        {"not JSON", "provider=openai", false},
    };
    for (const auto& c : cases) {
        auto r = read_llm_body(c.text);
        // Fatal, because the next check reads through r.
        ASSERT_EQ(r.has_value(), c.ok) << c.why;
        if (c.ok) {
            EXPECT_EQ(r->api_key, c.key) << c.why;
        }
    }
}

TEST(ValidateLlmBody, Table) {
    struct Case {
        const char* why;
        LlmBody body;
        const char* error;  // nullptr: accepted
    };
    // An empty model passes here, since a listing has to work before a model is chosen; saving
    // asks for one later. The scheme must be in small letters, although the origin rule below
    // ignores letter case.
    const Case cases[] = {
        {"demo is not offered here", body("demo", "", "m"), "provider không hỗ trợ"},
        {"capital letter", body("OpenAI", "", "m"), "provider không hỗ trợ"},
        {"another scheme", body("openai", "ftp://h/v1", ""),
         "base URL phải bắt đầu bằng http:// hoặc https://"},
        {"a bare host", body("openai", "api.example.com", ""),
         "base URL phải bắt đầu bằng http:// hoặc https://"},
        {"scheme in capitals", body("openai", "HTTPS://h", ""),
         "base URL phải bắt đầu bằng http:// hoặc https://"},
        {"blanks count as absent for relaygate", body("relaygate", "  \t", "m"),
         "Relaygate cần base URL (vd https://<host>/v1)"},
        {"relaygate refused before the model is looked at", body("relaygate", "", ""),
         "Relaygate cần base URL (vd https://<host>/v1)"},
        {"blanks count as absent for openai", body("openai", "   ", ""), nullptr},
        {"anthropic without base URL", body("anthropic", "", ""), nullptr},
        {"trimmed http URL", body("relaygate", "  http://g/v1 ", ""), nullptr},
    };
    for (const auto& c : cases) {
        auto r = validate_llm_body(c.body);
        if (!c.error) {
            EXPECT_TRUE(r) << c.why;
        } else {
            ASSERT_FALSE(r) << c.why;
            EXPECT_EQ(r.error().message, c.error) << c.why;
        }
    }
}

TEST(ResolveLlmKey, TheOriginRule) {
    // With no base URL the origin comes from the provider's default address, so the saved key is
    // still tied to a known place.
    Settings saved{"openai", "", "m", "sk-saved", key_origin_for("openai", "")};
    EXPECT_EQ(saved.key_origin, "https://api.openai.com");
    struct Case {
        const char* why;
        LlmBody body;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"the body's key wins", body("openai", "", "", "sk-body"), "sk-body"},
        {"an empty body key does not fall back", body("openai", "", "", ""), ""},
        {"same origin, other path and letter case", body("openai", "HTTPS://API.OpenAI.com:443/v2/", ""),
         "sk-saved"},
        {"another provider with the same origin", body("relaygate", "https://api.openai.com/v1", ""),
         "sk-saved"},
        {"another host", body("relaygate", "https://gateway.example/v1", ""), std::nullopt},
        {"another scheme", body("openai", "http://api.openai.com/v1", ""), std::nullopt},
        {"another port", body("openai", "https://api.openai.com:8443/v1", ""), std::nullopt},
        {"anthropic's default origin", body("anthropic", "", ""), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_llm_key(saved, c.body), c.key) << c.why;
    // An old key whose origin is not known is withheld even from the provider it was saved with.
    Settings no_origin{"openai", "", "m", "sk-old", ""};
    EXPECT_EQ(resolve_llm_key(no_origin, body("openai", "", "")), std::nullopt)
        << "an unknown origin matches nothing";
}

TEST(SettingsFile, LayoutAndReading) {
    // The origin, "ignored" here, is not written to the file. The layout is fixed: two blanks of
    // indent, provider first, letters outside ASCII as plain UTF-8, no line break at the end.
    const Settings s{"relaygate", "https://g/v1", "m\xc3\xa1", "", "ignored"};
    EXPECT_EQ(
        settings_file_text(s),
        "{\n  \"provider\": \"relaygate\",\n  \"base_url\": \"https://g/v1\",\n  \"model\": \"m\xc3\xa1\",\n"
        "  \"api_key\": \"\"\n}");
    auto back = parse_settings_file(settings_file_text(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->model, "m\xc3\xa1");
    // Only the provider is required. Other members default to empty and unknown ones are skipped.
    auto minimal = parse_settings_file(R"({"provider":"openai","other":1})");
    ASSERT_TRUE(minimal);
    EXPECT_EQ(minimal->base_url, "");
    EXPECT_FALSE(parse_settings_file(R"({"model":"m"})")) << "provider is required";
    EXPECT_FALSE(parse_settings_file(R"({"provider":1})"));
    EXPECT_FALSE(parse_settings_file("not json"));
}

TEST(LlmStart, DesktopStartWithoutSavedSettings) {
    TempDir dir;
    auto store = std::make_shared<MemoryCredentialStore>();
    auto start = start_llm_state(kDesktopStart, dir / "llm.json",
                                 std::make_shared<LlmKeychain>(store, kAccount), testing::test_http());
    // A start that cannot build its provider is a warning and not a failure: the state exists and
    // its slot answers with the unconfigured error until settings are saved.
    ASSERT_TRUE(start.warning);
    EXPECT_EQ(*start.warning,
              "cảnh báo: chưa dựng được LLM (provider không hỗ trợ: none); cấu hình trong UI");
    EXPECT_EQ(start.state->label(), "chưa cấu hình");
    EXPECT_FALSE(start.state->settings_applied());
    EXPECT_EQ(settings_view(*start.state), (SettingsView{"", "", "", false, "chưa cấu hình"}));
    // The providers the pages are offered, in the order they are offered.
    EXPECT_EQ(std::vector<std::string_view>(std::begin(kOfferedProviders), std::end(kOfferedProviders)),
              (std::vector<std::string_view>{"relaygate", "openai", "anthropic"}));
    auto reply = run(start.state->provider()->chat("", {UserMessage{"hi"}}, {}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, kErrUnconfigured);
    // Starting alone writes nothing; the file appears with the first save.
    EXPECT_FALSE(fs::exists(dir / "llm.json"));
}

TEST(LlmStart, OldKeyInTheFileMovesIntoTheStore) {
    CleanEnv env;
    TempDir dir;
    ModelPeer peer;
    // A settings file that still holds its key in plain text, as the migration finds it.
    write_text(dir / "llm.json", json{{"provider", "relaygate"},
                                      {"base_url", peer.openai_base()},
                                      {"model", "m"},
                                      {"api_key", "sk-old"}}
                                     .dump());
    auto store = std::make_shared<MemoryCredentialStore>();
    auto start = start_llm_state(kDesktopStart, dir / "llm.json",
                                 std::make_shared<LlmKeychain>(store, kAccount), testing::test_http());
    EXPECT_EQ(store->get(kEntry).value(), "sk-old");
    // The origin is worked out from the file's base URL: "/v1" is dropped, which leaves the peer's
    // root.
    EXPECT_EQ(store->attributes(kEntry)->at("origin"), peer.root());
    auto file = parse_settings_file(read_text(dir / "llm.json"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->api_key, "") << "the file no longer holds the key";
    EXPECT_EQ(file->model, "m");
    EXPECT_TRUE(start.state->settings_applied());
    EXPECT_EQ(start.state->label(), "relaygate:m");
    EXPECT_EQ(authorization_seen(*start.state, peer), "Bearer sk-old") << "the key stays in memory";
}

TEST(LlmStart, UnbuildableFileStillLosesItsKeyButIsNotLoaded) {
    TempDir dir;
    // The provider cannot be built and has no base URL, yet its key must leave the file all the
    // same. The migration does not wait for a working provider.
    write_text(dir / "llm.json", R"({"provider":"mystery","api_key":"sk-x"})");
    auto store = std::make_shared<MemoryCredentialStore>();
    auto start = start_llm_state(kDesktopStart, dir / "llm.json",
                                 std::make_shared<LlmKeychain>(store, kAccount), testing::test_http());
    EXPECT_EQ(store->get(kEntry).value(), "sk-x");
    EXPECT_EQ(parse_settings_file(read_text(dir / "llm.json"))->api_key, "");
    EXPECT_EQ(settings_view(*start.state).provider, "") << "the initial settings, not the file's";
    EXPECT_EQ(start.state->label(), "chưa cấu hình");
    EXPECT_FALSE(start.state->settings_applied());
}

TEST(LlmStart, StoreRefusingTheOldKeyLeavesTheFileAlone) {
    CleanEnv env;
    TempDir dir;
    ModelPeer peer;
    const std::string text = json{
        {"provider", "relaygate"},
        {"base_url", peer.openai_base()},
        {"model", "m"},
        {"api_key", "sk-old"}}.dump();
    write_text(dir / "llm.json", text);
    // The second flag makes the store refuse to take a key, while reading and removing still work.
    auto store = std::make_shared<FailingCredentialStore>(
        FailingCredentialStore::Failures{false, true, false}, CredentialErrorKind::Failed);
    auto start = start_llm_state(kDesktopStart, dir / "llm.json",
                                 std::make_shared<LlmKeychain>(store, kAccount), testing::test_http());
    EXPECT_EQ(read_text(dir / "llm.json"), text) << "removed from the file only after the store took it";
    // The key from the file is used for this run although it could not be stored, and the
    // untouched file lets the next start try again.
    EXPECT_EQ(authorization_seen(*start.state, peer), "Bearer sk-old");
}

TEST(LlmStart, StoredKeyGoesOnlyToItsOrigin) {
    CleanEnv env;
    TempDir dir;
    ModelPeer saved_for;
    ModelPeer other("127.0.0.2");
    auto store = std::make_shared<MemoryCredentialStore>();
    // The entry is put in place directly, with an origin, as if an earlier run had saved it for
    // the first peer.
    ASSERT_TRUE(store->set(kEntry, "sk-stored", {{"origin", saved_for.root()}}));
    write_text(dir / "llm.json", settings_file_text({"relaygate", other.openai_base(), "m", "", ""}));
    auto start = start_llm_state(kDesktopStart, dir / "llm.json",
                                 std::make_shared<LlmKeychain>(store, kAccount), testing::test_http());
    EXPECT_TRUE(start.state->settings_applied());
    EXPECT_FALSE(settings_view(*start.state).has_key);
    // has_key alone would not prove this: the peer's record shows that the request really went out
    // without the header.
    EXPECT_EQ(authorization_seen(*start.state, other), std::nullopt)
        << "the second origin never sees the key";

    // Back to the first peer, with a slash added to the URL: the origin is still the same. The
    // entry also has to have survived the start for the other origin.
    write_text(dir / "llm.json",
               settings_file_text({"relaygate", saved_for.openai_base() + "/", "m", "", ""}));
    auto same = start_llm_state(kDesktopStart, dir / "llm.json",
                                std::make_shared<LlmKeychain>(store, kAccount), testing::test_http());
    EXPECT_EQ(authorization_seen(*same.state, saved_for), "Bearer sk-stored");
}

// A state started the way the desktop starts it, over a store and a settings path.
std::shared_ptr<LlmState> started(const fs::path& path,
                                  std::shared_ptr<nalvo::platform::CredentialStore> store) {
    // Each call makes a new LlmKeychain, so two states share nothing but the store and the file.
    return start_llm_state(kDesktopStart, path, std::make_shared<LlmKeychain>(std::move(store), kAccount),
                           testing::test_http())
        .state;
}

TEST(SaveSettings, RoundTripThroughARestart) {
    CleanEnv env;
    TempDir dir;
    ModelPeer peer;
    auto store = std::make_shared<MemoryCredentialStore>();
    auto state = started(dir / "llm.json", store);

    // Blanks around the URL and the model are trimmed before anything is kept: "  m1 " is saved,
    // shown and labelled as "m1".
    auto saved = save_settings(*state, body("relaygate", " " + peer.openai_base() + " ", "  m1 ", "sk-new"));
    ASSERT_TRUE(saved) << saved.error().full();
    EXPECT_EQ(*saved, (SettingsView{"relaygate", peer.openai_base(), "m1", true, "relaygate:m1"}));
    EXPECT_EQ(settings_view(*state), *saved);
    EXPECT_TRUE(state->settings_applied());
    // The file's api_key is empty although a key was given; the key is in the store alone.
    EXPECT_EQ(read_text(dir / "llm.json"),
              settings_file_text({"relaygate", peer.openai_base(), "m1", "", ""}));
    EXPECT_EQ(store->get(kEntry).value(), "sk-new");
    EXPECT_EQ(authorization_seen(*state, peer), "Bearer sk-new");

    // Without api_key the known key stays; the model is trimmed.
    ASSERT_TRUE(save_settings(*state, body("relaygate", peer.openai_base(), " m2")));
    // No key was given this time and the origin is unchanged, so the known key is carried over.
    EXPECT_TRUE(settings_view(*state).has_key);

    auto restarted = started(dir / "llm.json", store);
    // Equal views after a restart mean that file and store together hold everything the view
    // shows.
    EXPECT_EQ(settings_view(*restarted), settings_view(*state));
    EXPECT_EQ(authorization_seen(*restarted, peer), "Bearer sk-new");

    // A cleared key stays cleared after a restart.
    ASSERT_TRUE(save_settings(*restarted, body("relaygate", peer.openai_base(), "m2", "")));
    EXPECT_FALSE(settings_view(*restarted).has_key);
    // A third start over the same store: had clearing only emptied the memory, the old entry would
    // bring the key back here.
    auto again = started(dir / "llm.json", store);
    EXPECT_FALSE(settings_view(*again).has_key);
    EXPECT_EQ(authorization_seen(*again, peer), std::nullopt);
}

TEST(SaveSettings, RefusalsLeaveProviderSettingsAndFileAsTheyWere) {
    CleanEnv env;
    ModelPeer peer;
    struct Case {
        const char* why;
        LlmBody body;
        std::string error_prefix;
        // The store starts to refuse keys after the first save has gone through.
        bool fail_store = false;
        bool file_is_folder = false;  // the rename over "llm.json" fails
        bool folder_missing = false;  // the temporary file cannot be written
    };
    const Case cases[] = {
        {"relaygate without base URL", body("relaygate", "", "m"),
         "Relaygate cần base URL (vd https://<host>/v1)"},
        {"another scheme", body("openai", "ftp://h", "m"),
         "base URL phải bắt đầu bằng http:// hoặc https://"},
        {"no model", body("openai", "", "   "), "chưa chọn model"},
        {"anthropic without any key", body("anthropic", "", "m", ""), "thiếu ANTHROPIC_API_KEY"},
        {"the store refuses the key", body("openai", peer.openai_base(), "m", "sk-2"),
         "không lưu được khoá vào Keychain của hệ điều hành: ", true},
        {"the rename fails", body("openai", peer.openai_base(), "m", "sk-2"), "lưu cấu hình LLM: ", false,
         true},
        {"the write fails", body("openai", peer.openai_base(), "m", "sk-2"), "ghi cấu hình LLM: ", false,
         false, true},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // The case that deletes the folder works in a subfolder, so the TempDir itself stays in
        // place for its own cleanup.
        const fs::path folder = c.folder_missing ? dir / "gone" : dir.path();
        fs::create_directories(folder);
        // All flags are off at first, because the starting save must succeed before the store is
        // told to fail.
        auto store =
            std::make_shared<FailingCredentialStore>(FailingCredentialStore::Failures{false, false, false});
        auto state = started(folder / "llm.json", store);
        // Good settings come first. Without them a refusal would have nothing to damage, and the
        // comparisons below would hold trivially.
        ASSERT_TRUE(save_settings(*state, body("relaygate", peer.openai_base(), "m0", "sk-1"))) << c.why;
        const std::string before = read_text(folder / "llm.json");
        const SettingsView view = settings_view(*state);
        // Kept as a pointer: comparing it later shows that the very same provider is still in the
        // slot, not an equal one built again.
        const auto provider = state->provider()->current();

        if (c.fail_store) store->set_failures({false, true, false});
        if (c.file_is_folder) {
            fs::remove(folder / "llm.json");
            // A folder that is not empty cannot be replaced by renaming a file over it, so the
            // temporary file is written and the step after it fails.
            fs::create_directories(folder / "llm.json" / "inside");
        }
        if (c.folder_missing) fs::remove_all(folder);

        auto refused = save_settings(*state, c.body);
        ASSERT_FALSE(refused) << c.why;
        const std::string error = refused.error().message;
        EXPECT_TRUE(error.starts_with(c.error_prefix)) << c.why << ": " << error;
        // The full text is searched, not just the message, because the key could also slip in
        // through the details of the cause.
        EXPECT_EQ(refused.error().full().find("sk-2"), std::string::npos) << c.why;
        EXPECT_EQ(settings_view(*state), view) << c.why;
        EXPECT_EQ(state->provider()->current(), provider) << c.why;
        // In the other two cases the test itself took the file away, so there is no old text to
        // compare.
        if (!c.file_is_folder && !c.folder_missing) {
            EXPECT_EQ(read_text(folder / "llm.json"), before) << c.why;
        }
        // The failed rename must not have cleared the folder out of its way.
        if (c.file_is_folder) {
            EXPECT_TRUE(fs::is_directory(folder / "llm.json" / "inside")) << c.why;
        }
        // No temporary file is left behind.
        if (fs::exists(folder)) {
            // The new text is written to a ".tmp" name before the rename, so a failure between the
            // two steps could leave that file behind.
            for (const auto& e : fs::directory_iterator(folder)) {
                EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << c.why;
            }
        }
    }
}

TEST(SaveSettings, WithoutASecretServiceTheKeyLivesInMemoryOnly) {
    CleanEnv env;
    TempDir dir;
    ModelPeer peer;
    auto store = std::make_shared<FailingCredentialStore>();  // every operation: Unavailable
    auto state = started(dir / "llm.json", store);
    // The start found the store unusable and dropped the keychain, so later saves do not try it
    // and do not fail because of it.
    EXPECT_EQ(state->keychain(), nullptr);
    auto saved = save_settings(*state, body("relaygate", peer.openai_base(), "m", "sk-mem"));
    ASSERT_TRUE(saved) << saved.error().full();
    EXPECT_TRUE(saved->has_key);
    // Without a store the key is not put into the file instead; it is lost when the daemon stops.
    EXPECT_EQ(parse_settings_file(read_text(dir / "llm.json"))->api_key, "") << "never written to the file";
    EXPECT_EQ(authorization_seen(*state, peer), "Bearer sk-mem");
}

TEST(SaveSettings, WithoutASettingsPathNothingIsWrittenYetTheChangeHolds) {
    CleanEnv env;
    ModelPeer peer;
    auto store = std::make_shared<MemoryCredentialStore>();
    // The keychain works here and only the path is missing, which is what separates this test from
    // the one before it.
    auto state = start_llm_state(kDesktopStart, std::nullopt, std::make_shared<LlmKeychain>(store, kAccount),
                                 testing::test_http())
                     .state;
    ASSERT_TRUE(save_settings(*state, body("relaygate", peer.openai_base(), "m", "sk-1")));
    // With no settings file for the key to belong to, the store is left alone too, so nothing of
    // this save outlives the state.
    EXPECT_EQ(store->size(), 0u);
    EXPECT_EQ(authorization_seen(*state, peer), "Bearer sk-1");
}

TEST(SaveSettings, StoredKeyIsNotCarriedToAnotherOrigin) {
    CleanEnv env;
    TempDir dir;
    ModelPeer saved_for;
    ModelPeer other("127.0.0.2");
    auto store = std::make_shared<MemoryCredentialStore>();
    auto state = started(dir / "llm.json", store);
    ASSERT_TRUE(save_settings(*state, body("relaygate", saved_for.openai_base(), "m", "sk-1")));

    // No key is given and the origin changes, so the save succeeds without one instead of sending
    // the first peer's key to the second.
    auto moved = save_settings(*state, body("relaygate", other.openai_base(), "m"));
    ASSERT_TRUE(moved);
    EXPECT_FALSE(moved->has_key);
    EXPECT_EQ(authorization_seen(*state, other), std::nullopt);
    // Only a body with "" clears the entry. Moving elsewhere keeps it, so going back to the first
    // origin can use it again.
    EXPECT_EQ(store->get(kEntry).value(), "sk-1") << "the entry is left for its own origin";
}

}  // namespace
}  // namespace vqn::llm
