// The updater's own rules without a network: version order, release-notes cleaning, the mandatory
// flag, one-line texts, the progress spacing and the manifest reader.
#include <gtest/gtest.h>

#include "shell/commands/update.hpp"
#include "shell/commands/update/semver.hpp"
#include "update_fixture.hpp"

namespace nalvo::shell::commands::update {
namespace {

using nlohmann::json;

// The pairs cover numeric order, a pre-release against its release, and pre-release parts compared
// one by one: beta.2 is below beta.11 because 2 and 11 are compared as numbers.
TEST(UpdateSemver, OrdersReleasesAndPreReleases) {
    // Each pair is in ascending order.
    const std::pair<std::string, std::string> ascending[] = {
        {"1.0.68", "1.0.70"},
        {"1.0.70", "1.0.100"},  // numbers, not text
        {"1.9.0", "1.10.0"},
        {"1.0.70-rc.1", "1.0.70"},  // a pre-release is below its release
        {"1.0.70-alpha", "1.0.70-alpha.1"},
        {"1.0.70-alpha.1", "1.0.70-alpha.beta"},  // numeric below alphanumeric
        {"1.0.70-beta.2", "1.0.70-beta.11"},
        {"1.0.70-beta.11", "1.0.70-rc.1"},
    };
    for (const auto& [low, high] : ascending) {
        const auto a = parse_semver(low);
        const auto b = parse_semver(high);
        ASSERT_TRUE(a && b) << low << " " << high;
        // Both directions are checked, since a compare that answered "less" for everything would
        // pass the first check alone.
        EXPECT_TRUE(std::is_lt(compare(*a, *b))) << low << " < " << high;
        EXPECT_TRUE(std::is_gt(compare(*b, *a))) << high << " > " << low;
    }
    // Build metadata takes no part in the order.
    EXPECT_TRUE(std::is_eq(compare(*parse_semver("1.0.70+linux"), *parse_semver("1.0.70"))));
}

TEST(UpdateSemver, RefusesWhatIsNotOneVersion) {
    const char* refused[] = {
        "",
        "1.0",
        "1.0.70.1",
        "v1.0.70",  // the caller strips a "v" where it may stand
        "01.0.70",
        "1.0.070",
        "1.0.x",
        "1.0.70-",
        "1.0.70-a..b",
        "1.0.70-01",  // a leading zero
        "1.0.70+",
        " 1.0.70",
        "1.0.-1",
        "1.0.70-ä",
        "99999999999999999999.0.0",  // past 64 bits
    };
    for (const char* text : refused) EXPECT_FALSE(parse_semver(text)) << text;
    // These two guard against refusing too much: a lone 0 is no leading zero, and a hyphen may
    // stand inside a pre-release part, here "rc-1" followed by "2".
    EXPECT_TRUE(parse_semver("0.0.0"));
    EXPECT_TRUE(parse_semver("1.0.70-rc-1.2+build.5"));
}

TEST(UpdateNotes, KeepPrintableCharactersAndLineFeedsOnly) {
    struct Case {
        // Notes with nothing left after cleaning become nullopt, not an empty string.
        std::string notes;
        std::optional<std::string> cleaned;
    };
    // Some literals are split in two because a hex escape takes in every hex digit that follows
    // it: without the split, the c after \x7f and the d after \x85 would become part of the
    // escape.
    const Case cases[] = {
        {std::string(5000, 'a'), std::string(4000, 'a')},
        {" \t\x01\x7f\n \xc2\x85  ", std::nullopt},  // only controls and spaces
        // Of tab, DEL, U+0085 and LF, the LF alone is kept.
        {"a\tb\x7f"
         "c\xc2\x85"
         "d\ne",
         "abcd\ne"},
        {"  Fixes\n\n", "Fixes"},
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // letters beyond ASCII stay
    };
    for (const auto& c : cases) EXPECT_EQ(clean_notes(c.notes), c.cleaned) << c.notes.substr(0, 20);
    // The 4000 counts characters kept, not bytes and not the dropped ones.
    const std::string mixed = std::string(100, '\x01') + std::string(3999, 'b') + "\xc3\xa9" + "tail";
    // The 100 control characters use up none of the limit. The 3999 b's and the two-byte letter
    // make 4000 characters in 4001 bytes, and "tail" is cut off.
    EXPECT_EQ(clean_notes(mixed), std::string(3999, 'b') + "\xc3\xa9");
}

// The running version is 1.0.68. A minimum of 1.0.69 is above it and makes the update mandatory,
// while 1.0.68 itself does not. Leading v's are dropped, even two of them, and a minimum that is
// no version counts as none.
TEST(UpdateMandatory, FollowsTheMinimumVersion) {
    struct Case {
        json minimum;
        bool mandatory;
    };
    const Case cases[] = {
        {"v1.2.0", true}, {"1.0.69", true}, {"vv1.0.69", true}, {"1.0.68", false},
        {"1.0.1", false}, {5, false},       {"x", false},       {nullptr, false},
    };
    for (const auto& c : cases) {
        json manifest = {{"version", "1.0.70"}};
        // A null in the table stands for a manifest without the member, not for one that holds
        // null.
        if (!c.minimum.is_null()) manifest["minimumVersion"] = c.minimum;
        EXPECT_EQ(is_mandatory(manifest, "1.0.68"), c.mandatory) << c.minimum.dump();
    }
    // A manifest that is no object answers false instead of throwing.
    EXPECT_FALSE(is_mandatory(json::array(), "1.0.68"));
}

TEST(UpdateOneLine, TurnsLineFeedsToSpacesAndCutsAt240Characters) {
    // The line feed at the end becomes a space too; nothing is trimmed.
    EXPECT_EQ(one_line_cut("a\nb\n"), "a b ");
    const std::string long_text = std::string(239, 'x') + "\xc3\xa9\xc3\xa9";  // 241 characters
    // The cut falls after the 240th character, which is byte 241, so a two-byte letter is never
    // split.
    EXPECT_EQ(one_line_cut(long_text), std::string(239, 'x') + "\xc3\xa9");
}

// The spacing runs from the last report, not from the last chunk: after the report at 200 ms, 350
// is only 150 ms later and stays silent, while 400 is reported.
TEST(UpdateProgress, ReportsTheFirstChunkAtOnceThenEvery200Ms) {
    shell::testing::HandClock clock;
    std::vector<json> sent;
    DownloadProgress progress(clock.fn(), [&](std::string_view name, const json& payload) {
        EXPECT_EQ(name, kProgressEvent);
        sent.push_back(payload);
    });
    // The clock reading at each chunk of 10 bytes, and whether that chunk is reported.
    const std::pair<int, bool> chunks[] = {{0, true},    {0, false},  {199, false}, {200, true},
                                           {350, false}, {400, true}, {1000, true}, {1001, false}};
    std::size_t expected_events = 0;
    std::uint64_t downloaded = 0;
    for (const auto& [ms, reported] : chunks) {
        clock.ms->store(ms);
        progress.chunk(10, 80);
        downloaded += 10;
        if (reported) {
            ++expected_events;
            ASSERT_EQ(sent.size(), expected_events) << ms;
            // A report carries the running total with the silent chunks included: the report at
            // 200 ms is the second one sent but the fourth chunk, so it says 40.
            EXPECT_EQ(
                sent.back(),
                (json{{"downloaded", downloaded}, {"total", 80}, {"done", false}, {"failure", nullptr}}));
        }
        // For a silent chunk this is the real check: the count must not have moved.
        EXPECT_EQ(sent.size(), expected_events) << ms;
    }
    // The end is reported only 1 ms after the last chunk, so the spacing does not hold it back.
    // Its event starts over with 0 downloaded and no total instead of repeating the 80 bytes.
    progress.ended();
    EXPECT_EQ(sent.back(),
              (json{{"downloaded", 0}, {"total", nullptr}, {"done", true}, {"failure", nullptr}}));
}

TEST(UpdateManifest, TakesTheReleaseForThisPlatformOnly) {
    const std::string key(kPlatformKey);
    // Puts the entry under this platform's key in an otherwise valid manifest, so that only the
    // entry can be the cause of an error.
    auto with_entry = [&](json entry) {
        return json{{"version", "1.0.70"}, {"platforms", {{key, std::move(entry)}}}}.dump();
    };
    struct Case {
        std::string text;
        std::string_view error;  // empty: read
    };
    const Case cases[] = {
        {"not json", kManifestNotJson},
        {"[1,2]", kManifestNoVersion},
        {R"({"platforms":{}})", kManifestNoVersion},
        {R"({"version":170})", kManifestNoVersion},
        {R"({"version":"latest"})", kManifestNoVersion},
        {R"({"version":"1.0.70"})", kManifestNoPlatform},
        {R"({"version":"1.0.70","platforms":{"windows-x86_64":{"url":"https://h/a","signature":"s"}}})",
         kManifestNoPlatform},
        {with_entry({{"url", "http://releases.test/a"}, {"signature", "s"}}), kReleaseUrlNotHttps},
        {with_entry({{"url", "https:///a"}, {"signature", "s"}}), kReleaseUrlNotHttps},
        {with_entry({{"url", "releases.test/a"}, {"signature", "s"}}), kReleaseUrlNotHttps},
        {with_entry({{"url", 5}, {"signature", "s"}}), kReleaseUrlNotHttps},
        {with_entry({{"url", "https://releases.test/a"}}), kReleaseNoSignature},
        {with_entry({{"url", "HTTPS://releases.test/a?x=1"}, {"signature", "s"}}), ""},
    };
    for (const auto& c : cases) {
        auto release = read_manifest(c.text, kPlatformKey);
        if (c.error.empty()) {
            ASSERT_TRUE(release) << c.text << ": " << release.error().message;
            // The scheme is matched without regard to case, yet the URL is passed on exactly as
            // written, query included.
            EXPECT_EQ(release->url, "HTTPS://releases.test/a?x=1");
            EXPECT_EQ(release->signature, "s");
            EXPECT_EQ(release->notes, std::nullopt);
        } else {
            ASSERT_FALSE(release) << c.text;
            EXPECT_EQ(release.error().message, c.error) << c.text;
        }
    }
}

}  // namespace
}  // namespace nalvo::shell::commands::update
