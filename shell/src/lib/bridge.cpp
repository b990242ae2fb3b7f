// The bridge script. It gives the page window.__NALVO__: invoke(command, args, options) returning a
// promise that settles exactly once, and the event functions.
#include "shell/bridge.hpp"

#include <nlohmann/json.hpp>

namespace nalvo::shell {
namespace {

// Supplies the page's half of the command channel as a script with the invoke key written in. Each
// call is posted with that key, and the JSON text that comes back settles the promise by its ok
// field; binary arguments travel as base64. Events use the same path: listen stores the function
// under a number before it tells the host, and __deliver hands an event to the stored functions,
// where one that throws does not stop the rest. In a sub-frame, without the native handler, or
// when already set up, the script does nothing.
constexpr const char* kBridge = R"JS((function () {
  "use strict";
  if (window.__NALVO__ || window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.nalvo;
  if (!channel) return;
  var KEY = __KEY__;
  var post = channel.postMessage.bind(channel);
  var listeners = new Map();
  var nextListener = 1;

  function toBase64(data) {
    var bytes = data instanceof ArrayBuffer ? new Uint8Array(data)
      : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    var parts = [];
    for (var i = 0; i < bytes.length; i += 32768) {
      parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 32768)));
    }
    return btoa(parts.join(""));
  }

  function invoke(command, args, options) {
    var message = { cmd: String(command), key: KEY, headers: (options && options.headers) || {} };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) message.bytes = toBase64(args);
    else message.args = args === undefined ? {} : args;
    return new Promise(function (resolve, reject) {
      post(message).then(function (text) {
        var answer;
        try { answer = JSON.parse(text); } catch (e) { reject("invalid answer"); return; }
        if (answer.ok) resolve(answer.value); else reject(answer.error);
      }, function (e) { reject(String(e && e.message || e)); });
    });
  }

  function deliver(message) {
    var list = listeners.get(message.event);
    if (!list) return;
    list.forEach(function (fn) {
      try { fn({ event: message.event, payload: message.payload }); } catch (e) { console.error(e); }
    });
  }

  function listen(event, fn) {
    var id = nextListener++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, fn);
    return invoke("plugin:event|listen", { event: event, handler: id }).then(function () {
      return function () { unlisten(event, id); };
    });
  }

  function unlisten(event, id) {
    var list = listeners.get(event);
    if (list) list.delete(id);
    return invoke("plugin:event|unlisten", { event: event, eventId: id });
  }

  function emit(event, payload) { return invoke("plugin:event|emit", { event: event, payload: payload }); }
  function emitTo(target, event, payload) {
    return invoke("plugin:event|emit_to", { target: target, event: event, payload: payload });
  }

  Object.defineProperty(window, "__NALVO__", {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, emit: emit, emitTo: emitTo,
                           __deliver: deliver }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";

}  // namespace

// Works on a new copy of the template, so each call can write in a different key.
std::string bridge_script(const std::string& invoke_key) {
    std::string script = kBridge;
    const std::string marker = "__KEY__";
    // Dumping the key as JSON gives a quoted and escaped literal that JavaScript can read: a"b
    // becomes "a\"b". Just the first marker is replaced, so the template must hold it exactly
    // once; if it were gone, find would return npos and replace would throw. A key that is not
    // valid UTF-8 makes dump throw as well.
    script.replace(script.find(marker), marker.size(), nlohmann::json(invoke_key).dump());
    return script;
}

}  // namespace nalvo::shell
