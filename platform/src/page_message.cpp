// The bridge's envelope: {cmd, key, args | bytes, headers} for a call, {dialog, key, message} for
// the confirm. Anything else is not ours and gets no answer.
#include "platform/page_message.hpp"

#include <cstddef>

#include "core/codec.hpp"
#include "core/text.hpp"

namespace nalvo::platform {

namespace {

PageMessage read_confirm(const nlohmann::json& message) {
    if (message["dialog"] != "confirm") return IgnoredMessage{};
    ConfirmMessage confirm;
    if (auto k = message.find("key"); k != message.end() && k->is_string()) confirm.invoke_key = *k;
    if (auto t = message.find("message"); t != message.end() && t->is_string()) confirm.text = *t;
    return confirm;
}

}  // namespace

PageMessage read_page_message(std::string_view text, std::size_t max_depth, std::size_t max_argument_depth) {
    auto parsed = parse_bridge_message(text, max_depth, max_argument_depth);
    if (!parsed) return IgnoredMessage{};  // not the bridge's own envelope
    nlohmann::json message = std::move(parsed->envelope);
    if (message.contains("dialog")) return read_confirm(message);
    // Only the bridge's own envelope is understood; anything else gets no answer.
    if (!message.contains("cmd") || !message["cmd"].is_string()) return IgnoredMessage{};
    IpcRequest request;
    request.command = message["cmd"].get<std::string>();
    if (auto k = message.find("key"); k != message.end() && k->is_string()) request.invoke_key = *k;
    if (auto b = message.find("bytes"); b != message.end() && b->is_string()) {
        // The bridge sends the standard padded form; anything else is no message of ours.
        auto raw = core::codec::base64_decode(b->get_ref<const std::string&>(),
                                              core::codec::Base64Alphabet::Standard,
                                              core::codec::Base64Padding::Padded);
        if (!raw) return IgnoredMessage{};
        request.payload = RawBytes{std::move(*raw)};
    } else if (parsed->arguments_too_deep) {
        request.payload = nlohmann::json::object();
        request.arguments_too_deep = true;
    } else if (auto a = message.find("args"); a != message.end()) {
        request.payload = std::move(*a);
    } else {
        request.payload = nlohmann::json::object();
    }
    if (auto h = message.find("headers"); h != message.end() && h->is_object()) {
        for (auto& [name, v] : h->items()) {
            if (!v.is_string()) continue;
            request.headers[core::text::ascii_lower(name)] = v.get<std::string>();
        }
    }
    return request;
}

}  // namespace nalvo::platform
