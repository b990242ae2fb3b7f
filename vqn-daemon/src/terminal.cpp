// The text terminal: six commands over the session's websocket, written for a terminal emulator
// (colours, CR LF), the server commands run as tool calls through the terminal's agent. Control
// characters in what the cloud hands back never reach the emulator.
#include "terminal.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/unicode.hpp"
#include "projects.hpp"
#include "vqn-llm/demo.hpp"
#include "work.hpp"

namespace vqn::daemon {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kUsageDelete = "servers delete <id>";
constexpr std::string_view kUsageCreate = "servers create <name> <image> <flavor> <network>";
constexpr std::string_view kNoServers = "(chưa có máy ảo nào)";
constexpr std::string_view kCreated = "đã tạo";
constexpr std::string_view kDeleted = "đã xoá";
constexpr std::string_view kErrorPrefix = "lỗi: ";
constexpr std::string_view kUsagePrefix = "dùng: ";
constexpr std::string_view kUnknownPrefix = "không có lệnh: ";
constexpr std::string_view kUnknownHint = "gõ 'help' để xem danh sách";
constexpr std::string_view kHelpTitle = "Lệnh có sẵn (không phải shell):";

// The reset at the end clears every attribute, so coloured text must not be nested inside another
// colour. Text is wrapped as it stands, so anything from the user or the cloud has to pass through
// without_controls first.
std::string colour(std::string_view code, std::string_view text) {
    return "\x1b[" + std::string(code) + "m" + std::string(text) + "\x1b[0m";
}
std::string red(std::string_view t) {
    return colour("31", t);
}
std::string green(std::string_view t) {
    return colour("32", t);
}
std::string dim(std::string_view t) {
    return colour("2", t);
}
std::string bold(std::string_view t) {
    return colour("1", t);
}

// Width counts Unicode scalars, not bytes: "đã" takes more bytes than its two characters, and byte
// counts would shift the columns. Pad before colouring, since escape sequences would be counted as
// characters. A cell wider than the column comes back unchanged; the test keeps the unsigned
// subtraction from wrapping.
std::string pad(const std::string& cell, std::size_t width) {
    const std::size_t n = nalvo::core::unicode::scalar_count(cell);
    return cell + std::string(width > n ? width - n : 0, ' ');
}

// Columns as wide as their widest cell (in characters), the header in bold, two spaces apart.
std::string table(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
    // The header fixes the number of columns. The line lambda below indexes widths once for each
    // cell, so a row must not hold more cells than the header.
    std::vector<std::size_t> widths;
    for (const auto& h : header) widths.push_back(nalvo::core::unicode::scalar_count(h));
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], nalvo::core::unicode::scalar_count(row[i]));
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (std::size_t i = 0; i < cells.size(); ++i) out += (i ? "  " : "") + pad(cells[i], widths[i]);
        return out;
    };
    // The bold codes go around the finished line, after padding, so they do not count towards a
    // width.
    std::string out = bold(line(header)) + std::string(kCrLf);
    for (const auto& row : rows) out += line(row) + std::string(kCrLf);
    return out;
}

std::string help_text() {
    struct Line {
        std::string_view command, arguments;
        // Blanks that bring the description to character 42: "catalog" is 7 and 7 + 35 = 42;
        // "servers delete <id>" is 19 and 19 + 23 = 42. The create line is already 48 characters
        // long, so it just gets 3. Change a command or its arguments and this number must change
        // too.
        std::size_t spaces;
        std::string_view description;
    };
    // "clear" has no branch in run_command, so a "clear" line that does arrive there is answered
    // as an unknown command.
    constexpr Line kLines[] = {
        {"catalog", "", 35, "dịch vụ và endpoint"},
        {"servers list", "", 30, "liệt kê máy ảo"},
        {"servers create", " <name> <image> <flavor> <network>", 3, "tạo máy ảo (cần duyệt)"},
        {"servers delete", " <id>", 23, "xoá máy ảo (rủi ro cao, cần duyệt)"},
        {"topology", "", 34, "đếm thành phần của sơ đồ"},
        {"clear", "", 37, "xoá màn hình (phía trình duyệt)"},
    };
    std::string out = std::string(kHelpTitle) + std::string(kCrLf);
    for (const auto& l : kLines) {
        out += bold(l.command) + std::string(l.arguments) + std::string(l.spaces, ' ') +
               std::string(l.description) + std::string(kCrLf);
    }
    return out;
}

// The fallback is used when the member is missing or is not a string.
std::string text_or(const json& value, std::string_view key, std::string_view fallback) {
    const std::string* t = nalvo::core::json_text(nalvo::core::json_get(value, key));
    return without_controls(t ? *t : fallback);
}

// A result without a textual "error" is dumped whole, so the user still sees something. Cleaning
// comes before red(), because cleaning afterwards would damage the colour codes.
std::string error_line(const json& result) {
    const std::string* message = nalvo::core::json_text(nalvo::core::json_get(result, "error"));
    const std::string text = message ? *message : nalvo::core::dump(result);
    return red(std::string(kErrorPrefix) + without_controls(text)) + std::string(kCrLf);
}

// A result that is not an array is shown like an empty list, not as an error.
std::string servers_table(const json& result) {
    if (!result.is_array() || result.empty()) return dim(kNoServers) + std::string(kCrLf);
    std::vector<std::vector<std::string>> rows;
    for (const auto& server : result) {
        std::string addresses;
        const json& networks = nalvo::core::json_get(server, "addresses");
        if (networks.is_object()) {
            // Addresses of all networks go into one cell: two networks with one address each give
            // "a,b". The network names are not shown, and entries without a textual "addr" are
            // skipped without leaving a stray comma.
            for (const auto& [network, list] : networks.items()) {
                if (!list.is_array()) continue;
                for (const auto& entry : list) {
                    const std::string* addr = nalvo::core::json_text(nalvo::core::json_get(entry, "addr"));
                    if (!addr) continue;
                    addresses += (addresses.empty() ? "" : ",") + without_controls(*addr);
                }
            }
        }
        rows.push_back({text_or(server, "id", ""), text_or(server, "status", ""), text_or(server, "name", ""),
                        std::move(addresses)});
    }
    return table({"ID", "STATUS", "NAME", "ADDRESSES"}, rows);
}

// Reads the client's catalog directly, without a tool call. A service gives one row, from its
// first public endpoint, and a service without one gives no row.
std::string catalog_table(const Projects& projects) {
    const std::shared_ptr<openstack::OpenStackClient>& cloud = projects.client();
    if (!cloud) return red(kMsgNoCloud) + std::string(kCrLf);
    std::vector<std::vector<std::string>> rows;
    for (const auto& service : cloud->catalog_services()) {
        for (const auto& endpoint : service.endpoints) {
            if (endpoint.interface != "public") continue;
            rows.push_back({without_controls(service.type), without_controls(endpoint.url)});
            break;
        }
    }
    return table({"TYPE", "ENDPOINT"}, rows);
}

// The typed line is echoed back, so it is cleaned like text from the cloud.
std::string unknown_command(std::string_view line) {
    return red(std::string(kUnknownPrefix) + without_controls(nalvo::core::unicode::trim(line))) +
           std::string(kCrLf) + dim(std::string(kUnknownHint) + std::string(kCrLf));
}

std::string usage(std::string_view text) {
    return red(std::string(kUsagePrefix) + std::string(text)) + std::string(kCrLf);
}

// Runs one tool through the terminal's agent.
asio::awaitable<agent::DispatchResult> run_tool(agent::Agent& agent, std::uint64_t n, std::string name,
                                                json arguments) {
    // The id stays unique within the session because run_terminal_line draws a new n for each line
    // and a line runs at most one tool. The call lives in this coroutine's frame until the
    // dispatch has ended.
    llm::ToolCall call{"term-" + std::to_string(n), std::move(name), std::move(arguments)};
    auto op = agent::dispatch_tool_call(agent, call);
    agent::DispatchResult result = co_await std::move(op);
    co_return result;
}

asio::awaitable<std::string> run_command(const std::string& line, agent::Agent& agent, std::uint64_t n,
                                         const Projects& projects) {
    // The words are views into line, which the caller must keep alive across every wait below.
    const std::vector<std::string_view> words = llm::split_words(line);
    // An empty answer tells run_terminal_line to send no text, though the line still gets its turn
    // end.
    if (words.empty()) co_return std::string();
    const std::string_view first = words[0];
    // Word counts are matched exactly, so "help servers" falls through to the unknown-command
    // answer.
    if (words.size() == 1 && (first == "help" || first == "?")) co_return help_text();
    if (words.size() == 1 && first == "catalog") co_return catalog_table(projects);
    if (words.size() == 1 && first == "topology") {
        auto op = run_tool(agent, n, "topology_diagram", json::object());
        agent::DispatchResult r = co_await std::move(op);
        if (r.is_error) co_return error_line(r.value);
        const json& components = nalvo::core::json_get(r.value, "components");
        const std::size_t count = components.is_array() ? components.size() : 0;
        co_return "sơ đồ gồm " + std::to_string(count) + " thành phần" + std::string(kCrLf);
    }
    if (first == "servers" && (words.size() == 1 || (words.size() == 2 && words[1] == "list"))) {
        auto op = run_tool(agent, n, "servers_list", json::object());
        agent::DispatchResult r = co_await std::move(op);
        if (r.is_error) co_return error_line(r.value);
        co_return servers_table(r.value);
    }
    if (first == "servers" && words.size() >= 2 && words[1] == "delete") {
        if (words.size() != 3) co_return usage(kUsageDelete);
        // The sizes tested in this branch include the two command words: 3 is "servers delete"
        // plus one id.
        const std::string id(words[2]);
        auto op = run_tool(agent, n, "server_delete", json{{"id", id}});
        agent::DispatchResult r = co_await std::move(op);
        if (r.is_error) co_return error_line(r.value);
        co_return green(kDeleted) + " " + without_controls(id) + std::string(kCrLf);
    }
    if (first == "servers" && words.size() >= 2 && words[1] == "create") {
        if (words.size() != 6) co_return usage(kUsageCreate);
        json arguments{{"name", std::string(words[2])},
                       {"image", std::string(words[3])},
                       {"flavor", std::string(words[4])},
                       {"network", std::string(words[5])}};
        auto op = run_tool(agent, n, "server_create", std::move(arguments));
        agent::DispatchResult r = co_await std::move(op);
        if (r.is_error) co_return error_line(r.value);
        // The tool's answer may lack these members; "?" then stands in, as the creation itself has
        // succeeded.
        co_return green(kCreated) + " " + text_or(r.value, "id", "?") + " (" +
            text_or(r.value, "status", "?") + ")" + std::string(kCrLf);
    }
    // Also reached by "servers" followed by an unknown second word, or by "servers list" with
    // extra words.
    co_return unknown_command(line);
}

}  // namespace

asio::awaitable<void> run_terminal_line(std::string line, std::shared_ptr<SessionLink> link,
                                        std::uint64_t generation, bool plan_mode) {
    SessionAgent terminal(link, plain_agent(*link, kActorTerminal, plan_mode));
    const std::uint64_t n = link->draw_id();
    // line is a parameter held in this frame, so the reference given to run_command stays valid
    // until the answer is back.
    auto op = run_command(line, terminal.agent(), n, *link->parts->projects);
    const std::string text = co_await std::move(op);
    // A stopped line sends nothing and does not release busy.
    if (co_await stop_requested()) co_return;
    if (!text.empty()) {
        auto pushing = link->out.push(json{{"text", text}, {"type", "term_out"}});
        co_await std::move(pushing);
    }
    // A failed tool is already part of the text, so the unit of work itself ends with "done", not
    // "error".
    const Result<std::string> ok = std::string();
    // The text above goes straight to the queue and may overtake tool events still in the agent's
    // channel; the turn end waits for those events and so comes after both.
    auto ending = send_turn_end(terminal, ok, *link);
    co_await std::move(ending);
    link->busy.leave(generation);
}

}  // namespace vqn::daemon
