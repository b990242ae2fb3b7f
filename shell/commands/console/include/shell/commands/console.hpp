// Virtual-machine consoles: open_console opens a window of its own on a local loading page, moves
// it once to the console's address, marks the loading page failed when the console fails to load or
// never starts, keeps the window off the application's pages after that first one, and gives every
// page of the window the paste aid that types text as key presses.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/window_ops.hpp"
#include "shell/command_registry.hpp"
#include "shell/permissions.hpp"

namespace nalvo::shell::commands {

inline constexpr std::string_view kInvalidConsoleUrl = "invalid console URL";

inline constexpr std::string_view kConsoleLabelPrefix = kConsoleWindowLabelPrefix;
// The loading page in the interface language, chosen as the pages choose theirs: Vietnamese, or
// English otherwise. Neither runs a script.
inline constexpr std::string_view kConsoleLoadingPage = "console-loading.html";
inline constexpr std::string_view kConsoleLoadingPageVi = "console-loading.vi.html";
inline constexpr std::size_t kConsoleTitleChars = 120;
inline constexpr double kConsoleWidth = 1100;
inline constexpr double kConsoleHeight = 760;
inline constexpr double kConsoleMinWidth = 640;
inline constexpr double kConsoleMinHeight = 480;

// The loading page shows its failed state once its document element has this class.
inline constexpr std::string_view kConsoleFailedScript = "document.documentElement.classList.add('failed')";
// Where the paste aid's script takes its texts: every occurrence becomes the texts as JSON.
inline constexpr std::string_view kPasteStringsMarker = "/*__VQN_PASTE_STRINGS__*/{}";

// The watchdog: the navigation fallback when the loading page never reports a finished load, then
// how much longer the console has to start loading before the loading page is marked failed.
inline constexpr std::chrono::milliseconds kConsoleFallbackWait{2000};
inline constexpr std::chrono::milliseconds kConsoleFailWait{18000};

// The address a console window goes to: `url` parsed, http or https in any letter case with a host, with
// "scale=true" and "resize=scale" appended when the query has no pair of that name. Everything
// else (pairs, their encoding, the fragment) stays as given. kInvalidConsoleUrl otherwise.
[[nodiscard]] core::Result<std::string> console_url(std::string_view url);

// The paste aid's twelve texts: English for exactly "en", Vietnamese for anything else or none.
nlohmann::ordered_json paste_texts(const std::string* lang);
// The paste aid as it is embedded, ending in its marker.
std::string_view paste_script_source();
// The paste aid with the texts for `lang` in place of every marker.
std::string paste_script(const std::string* lang);

// Blocks the watchdog's own thread for the given time; tests hand one they end themselves.
using ConsoleSleep = std::function<void(std::chrono::milliseconds)>;

struct ConsoleDeps {
    std::shared_ptr<platform::WindowOps> windows;  // required
    ConsoleSleep sleep;                            // unset: the thread sleeps for real
};

namespace console {
// The window operations are required.
void install(CommandRegistry& registry, const ConsoleDeps& deps);
}  // namespace console

}  // namespace nalvo::shell::commands
