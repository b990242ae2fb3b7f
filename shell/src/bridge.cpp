// The bridge script. It gives the page window.__NALVO__: invoke(command, args, options) returning a
// promise that settles exactly once, and the event functions.
#include "shell/bridge.hpp"

#include <nlohmann/json.hpp>

#include "core/json.hpp"

namespace nalvo::shell {
namespace {

// Builds the script that links a page to the native side through the WebKit message handler named
// nalvo. The script stops early in a subframe, on a second run or where that handler is absent.
// Otherwise invoke posts a message with the key, and settle parses the JSON answer and resolves or
// rejects. listen files the function under a local id before asking the native side, then keeps
// the returned id for unlisten. Two entries lead back in: __deliver runs an event's functions, and
// __channelWake fetches a channel's items through invoke.
constexpr const char* kBridge = R"JS((function () {
  "use strict";
  if (window.__NALVO__ || window.top !== window) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var port = handlers && handlers.nalvo;
  if (!port) return;
  var KEY = __KEY__;
  var post = port.postMessage.bind(port);
  var listeners = new Map();   // event name -> Map(handler id -> function)
  var eventIds = new Map();    // handler id -> the native listener id
  var channels = new Map();    // channel id -> Channel
  var nextId = 1;

  function toBase64(data) {
    var bytes = data instanceof ArrayBuffer ? new Uint8Array(data)
      : new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    var parts = [];
    for (var i = 0; i < bytes.length; i += 32768) {
      parts.push(String.fromCharCode.apply(null, bytes.subarray(i, i + 32768)));
    }
    return btoa(parts.join(""));
  }

  function fromBase64(text) {
    var raw = atob(text);
    var bytes = new Uint8Array(raw.length);
    for (var i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
    return bytes;
  }

  function settle(promise) {
    return new Promise(function (resolve, reject) {
      promise.then(function (text) {
        var answer;
        try { answer = JSON.parse(text); } catch (e) { reject("invalid answer"); return; }
        if (answer.ok) resolve(answer.value); else reject(answer.error);
      }, function (e) { reject(String(e && e.message || e)); });
    });
  }

  // The message that carries the key is written as one literal, its members defined rather than
  // assigned: a setter a page put on Object.prototype never sees the object.
  function invoke(command, args, options) {
    var name = String(command);
    var headers = (options && options.headers) || {};
    var message;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      message = { cmd: name, key: KEY, headers: headers, bytes: toBase64(args) };
    } else {
      var value = args === undefined ? {} : JSON.parse(JSON.stringify(args));
      message = { cmd: name, key: KEY, headers: headers, args: value };
    }
    return settle(post(message));
  }

  // A channel a command streams through: pass it as an argument, receive with onmessage.
  function Channel(onmessage) {
    this.id = nextId++;
    this.onmessage = onmessage || function () {};
    channels.set(this.id, this);
  }
  Channel.prototype.toJSON = function () { return "__nalvo_channel__:" + this.id; };
  Channel.prototype.close = function () { channels.delete(this.id); };

  function channelWake(id) {
    var channel = channels.get(id);
    if (!channel) return;
    invoke("plugin:__channel|fetch", { id: id }).then(function (items) {
      items.forEach(function (item) {
        try { channel.onmessage("bytes" in item ? fromBase64(item.bytes) : item.message); }
        catch (e) { console.error(e); }
      });
    });
  }

  function deliver(message) {
    var list = listeners.get(message.event);
    if (!list) return;
    list.forEach(function (fn) {
      try { fn({ event: message.event, payload: message.payload }); } catch (e) { console.error(e); }
    });
  }

  function unlisten(event, handler) {
    var list = listeners.get(event);
    if (list) list.delete(handler);
    var eventId = eventIds.get(handler);
    eventIds.delete(handler);
    if (eventId === undefined) return Promise.resolve(null);
    return invoke("plugin:event|unlisten", { event: event, eventId: eventId });
  }

  function listen(event, fn) {
    var handler = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(handler, fn);
    return invoke("plugin:event|listen", { event: event, handler: handler, target: { kind: "Any" } })
      .then(function (eventId) {
        eventIds.set(handler, eventId);
        return function () { return unlisten(event, handler); };
      }, function (error) { listeners.get(event).delete(handler); throw error; });
  }

  function emit(event, payload) { return invoke("plugin:event|emit", { event: event, payload: payload }); }
  function emitTo(target, event, payload) {
    return invoke("plugin:event|emit_to", { target: target, event: event, payload: payload });
  }

  // Links meant for a new window go to the desktop's own handler, never into the web view.
  var OPENABLE = /^(https?:\/\/|mailto:|tel:)/;
  document.addEventListener("click", function (event) {
    var node = event.target;
    while (node && !(node.tagName === "A" && node.hasAttribute("href"))) node = node.parentElement;
    if (!node || node.target !== "_blank") return;
    var href = node.href;
    if (!OPENABLE.test(href)) return;
    event.preventDefault();
    invoke("plugin:shell|open", { path: href }).catch(function (e) { console.error(e); });
  }, true);

  // confirm() answers asynchronously: a promise of true (OK) or false.
  window.confirm = function (message) {
    return settle(post({ dialog: "confirm", key: KEY, message: String(message === undefined ? "" : message) }));
  };

  Object.defineProperty(window, "__NALVO__", {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, emit: emit, emitTo: emitTo,
                           Channel: Channel, __deliver: deliver, __channelWake: channelWake }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";

}  // namespace

// Returns a fresh copy of the script with invoke_key written into it, so calls with different keys
// do not affect one another. Inside the script the key is a local variable of the enclosing
// function, sent with the messages of invoke and confirm. It is not a member of window.__NALVO__,
// and a new member added there should not expose it.
std::string bridge_script(const std::string& invoke_key) {
    std::string script = kBridge;
    // The template holds this marker once, as a bare expression without quotes after "var KEY =".
    // find takes the first occurrence, so the same text placed earlier in the template, even in a
    // script comment, would be replaced instead. If the marker were gone, find would return npos
    // and replace would throw std::out_of_range.
    const std::string marker = "__KEY__";
    // Dumping the key as JSON supplies the surrounding quotes and escapes quotes, backslashes and
    // control characters, so the key arrives as one JavaScript string literal. The key ab"c turns
    // the line into var KEY = "ab\"c"; whereas the raw text would break the script's syntax. One
    // replacement is enough, because the messages refer to the variable and not to the marker.
    script.replace(script.find(marker), marker.size(), core::dump(nlohmann::json(invoke_key)));
    return script;
}

}  // namespace nalvo::shell
