// Which URLs belong to the application's own origin: the one rule the window host (bridge events,
// the confirm dialog) and the shell's permission check both use.
#include "platform/identity.hpp"

#include <gtest/gtest.h>

namespace {

// Runs a table of URLs through is_local_origin and compares each answer with the expected one. A
// URL is local when its scheme and host are exactly nalvo and app in either case, with no port and
// no user information, whatever path, query or fragment follows. The rows share no state, so one
// can be added or moved without touching the rest.
TEST(LocalOrigin, ExactlyTheApplicationsOrigin) {
    struct Case {
        std::string_view url;
        bool local;
        const char* why;
    } cases[] = {
        {"nalvo://app", true, "the origin alone"},
        {"nalvo://app/", true, "its root"},
        {"nalvo://app/index.html", true, "a page"},
        {"nalvo://app?x=1", true, "a query straight after the host"},
        {"nalvo://app#top", true, "a fragment straight after the host"},
        {"NALVO://APP/index.html", true, "schemes and host names compare without case"},
        {"nalvo://app/index.html#a{b}|c", true, "what follows the origin is not judged"},
        {"nalvo://app/%zz", true, "nor is an odd escape in the path"},
        {"nalvo://app.evil/index.html", false, "a longer host"},
        {"nalvo://apps/index.html", false, "another host"},
        {"nalvo://app:8080/index.html", false, "a port"},
        {"nalvo://app:/index.html", false, "an empty port"},
        {"nalvo://app@evil/index.html", false, "the name as user information"},
        {"nalvo://evil@app/index.html", false, "user information"},
        {"nalvo:app/index.html", false, "no authority"},
        {"nalvo:/app/index.html", false, "no authority"},
        {"http://app/index.html", false, "another scheme"},
        {"xnalvo://app/", false, "a longer scheme"},
        {" nalvo://app/", false, "a leading space"},
        {"nalvo://ap", false, "cut short"},
        {"", false, "empty"},
    };
    // EXPECT rather than ASSERT keeps the loop going after a mismatch, so one run names each
    // failing row by its reason and URL.
    for (const auto& c : cases)
        EXPECT_EQ(nalvo::platform::is_local_origin(c.url), c.local) << c.why << ": " << c.url;
}

}  // namespace
