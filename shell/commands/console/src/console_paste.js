// The console windows' paste aid: a small box on a console page that types text into the virtual
// machine as key presses on the console screen's canvas, as a person would on a US keyboard.
// It runs at document start of every page of a console window; the texts come as its argument.
(function (T) {
  'use strict';
  var W = window;
  var D = document;
  if (W.location.protocol === 'nalvo:') return; // our own pages have no console screen

  // Taken before any script of the page runs, so the page cannot change what the box calls.
  var apply = Reflect.apply;
  var ETP = EventTarget.prototype;
  var addListener = ETP.addEventListener;
  var dispatch = ETP.dispatchEvent;
  var stopAll = Event.prototype.stopImmediatePropagation;
  var preventDefault = Event.prototype.preventDefault;
  var KeyEvent = W.KeyboardEvent;
  var setTimer = W.setTimeout;
  var clearTimer = W.clearTimeout;
  var setRepeat = W.setInterval;
  var attachShadow = Element.prototype.attachShadow;
  var makeElement = Document.prototype.createElement;
  var focusElement = HTMLElement.prototype.focus;
  var valueOf = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value');
  var getValue = valueOf.get;
  var setValue = valueOf.set;
  var select = HTMLTextAreaElement.prototype.setSelectionRange;
  var connected = Object.getOwnPropertyDescriptor(Node.prototype, 'isConnected').get;
  var rectsOf = Element.prototype.getClientRects;
  var boxOf = Element.prototype.getBoundingClientRect;
  var allByTag = Document.prototype.getElementsByTagName;
  var appendChild = Node.prototype.appendChild;
  var parentOf = Object.getOwnPropertyDescriptor(Node.prototype, 'parentNode').get;
  var bodyOf = Object.getOwnPropertyDescriptor(Document.prototype, 'body').get;

  var MAX_CHARS = 4000;
  var STEP_MS = 25;
  var CHECK_MS = 800;
  var SHIFTED = '~!@#$%^&*()_+{}|:"<>?';
  var PRIVATE = ['keydown', 'keyup', 'keypress', 'beforeinput', 'input', 'textInput', 'paste', 'copy', 'cut',
    'drop', 'compositionstart', 'compositionupdate', 'compositionend'];
  var HAND_KEYS = ['keydown', 'keyup', 'keypress'];

  function text(key) { return typeof T[key] === 'string' ? T[key] : ''; }
  function fill(template, values) {
    return template.replace(/\{(\w+)\}/g, function (whole, name) {
      return Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole;
    });
  }
  function el(tag, cls) {
    var e = apply(makeElement, D, [tag]);
    if (cls) e.className = cls;
    return e;
  }
  function isConnected(node) { return apply(connected, node, []); }
  function focus(node) { if (node) apply(focusElement, node, []); }

  // ---- the plan: the text as Shift and key steps, or why it cannot be typed ----

  function plan(input) {
    var t = input.replace(/\r\n?/g, '\n');
    if (t.length > MAX_CHARS) return { refusal: 'long' };
    var steps = [];
    var shift = false;
    var line = 1;
    var col = 1;
    for (var i = 0; i < t.length; i++) {
      var ch = t[i];
      var code = t.charCodeAt(i);
      var key;
      var need = false;
      if (ch === '\n') {
        key = 'Enter';
      } else if (ch === '\t') {
        key = 'Tab';
      } else if (code < 0x20 || code > 0x7e) {
        var wide = code >= 0xd800 && code <= 0xdbff && i + 1 < t.length &&
          t.charCodeAt(i + 1) >= 0xdc00 && t.charCodeAt(i + 1) <= 0xdfff;
        return { refusal: 'char', index: i, size: wide ? 2 : 1, line: line, col: col };
      } else {
        key = ch;
        need = (code >= 65 && code <= 90) || SHIFTED.indexOf(ch) >= 0;
      }
      if (need !== shift) {
        steps.push({ shift: need });
        shift = need;
      }
      steps.push({ key: key, at: i + 1 });
      if (ch === '\n') {
        line++;
        col = 1;
      } else {
        col++;
      }
    }
    if (shift) steps.push({ shift: false });
    return { steps: steps, total: t.length };
  }

  // ---- the box ----

  var host = null;
  var ui = null;
  var screen = null; // the console screen: the largest displayed canvas
  var run = null;

  var STYLE = [
    ':host{all:initial}',
    '*{box-sizing:border-box;font:13px/1.4 system-ui,sans-serif}',
    '.open{display:flex;align-items:center;gap:6px;padding:8px 12px;border-radius:18px;border:1px solid #c8ccd2;',
    'background:#fff;color:#1d2330;cursor:pointer;box-shadow:0 2px 8px rgba(0,0,0,.2)}',
    '.open b{font-weight:700}',
    '.panel{position:relative;width:380px;max-width:calc(100vw - 32px);padding:14px;border-radius:12px;',
    'border:1px solid #c8ccd2;background:#fff;color:#1d2330;box-shadow:0 6px 24px rgba(0,0,0,.25);overflow:hidden}',
    '[hidden]{display:none!important}',
    '.bar{position:absolute;left:0;top:0;height:3px;width:100%;background:#2f6fed;transform-origin:left;',
    'transform:scaleX(0);transition:transform .1s linear}',
    'h2{margin:0 0 4px;font-size:15px;font-weight:600}',
    '.hint{margin:0 0 8px;color:#5a6270;font-size:12px}',
    'textarea{width:100%;resize:vertical;padding:6px;border-radius:8px;border:1px solid #c8ccd2;',
    'background:#fff;color:inherit;font-family:ui-monospace,monospace}',
    '.msg{min-height:1.4em;margin:6px 0;font-size:12px}',
    '.msg.error,.count.danger{color:#c62828}',
    '.foot{display:flex;align-items:center;gap:8px}',
    '.count,.progress{flex:1;color:#5a6270;font-size:12px}',
    '.progress:empty{display:none}',
    'button{padding:6px 12px;border-radius:8px;border:1px solid #c8ccd2;background:#f4f5f7;color:inherit;cursor:pointer}',
    'button.type{background:#2f6fed;border-color:#2f6fed;color:#fff}',
    'button:disabled{opacity:.5;cursor:default}',
    '@media (prefers-color-scheme:dark){.open,.panel,textarea{background:#1f232b;color:#e6e8ec;border-color:#3a404b}',
    'button{background:#2a2f39;border-color:#3a404b}.hint,.count,.progress{color:#a4abb8}}',
    '@media (prefers-reduced-motion:reduce){.bar{transition:none}}'
  ].join('');

  function style(shadow) {
    try {
      var sheet = new CSSStyleSheet();
      sheet.replaceSync(STYLE);
      shadow.adoptedStyleSheets = [sheet];
    } catch (e) {
      var s = el('style');
      s.textContent = STYLE;
      apply(appendChild, shadow, [s]);
    }
  }

  function hostStyle(shown) {
    var s = host.style;
    s.setProperty('position', 'fixed', 'important');
    s.setProperty('right', '16px', 'important');
    s.setProperty('bottom', '16px', 'important');
    s.setProperty('z-index', '2147483000', 'important');
    s.setProperty('display', shown ? 'block' : 'none', 'important');
  }

  function build() {
    if (host) return true;
    var h = el('vqn-paste');
    var shadow;
    try {
      shadow = apply(attachShadow, h, [{ mode: 'closed' }]);
    } catch (e) {
      return false; // the page took the name for an element of its own: no box on this page
    }
    host = h;
    hostStyle(false);
    style(shadow);
    var u = {};
    u.open = el('button', 'open');
    u.open.type = 'button';
    var glyph = el('b');
    glyph.textContent = 'T\u21b5';
    var label = el('span');
    label.textContent = text('open');
    u.open.append(glyph, label);
    u.panel = el('div', 'panel');
    u.panel.hidden = true;
    u.panel.setAttribute('role', 'dialog');
    u.panel.setAttribute('aria-label', text('title'));
    u.bar = el('div', 'bar');
    var heading = el('h2');
    heading.textContent = text('title');
    var hint = el('p', 'hint');
    hint.textContent = fill(text('hint'), { max: MAX_CHARS });
    u.box = el('textarea');
    u.box.rows = 7;
    u.box.spellcheck = false;
    u.box.setAttribute('autocomplete', 'off');
    u.box.setAttribute('autocorrect', 'off');
    u.box.setAttribute('autocapitalize', 'off');
    u.box.setAttribute('aria-label', text('label'));
    u.box.placeholder = text('placeholder');
    u.msg = el('div', 'msg');
    u.msg.setAttribute('role', 'status');
    var foot = el('div', 'foot');
    u.count = el('span', 'count');
    u.progress = el('span', 'progress');
    u.close = el('button', 'close');
    u.close.type = 'button';
    u.type = el('button', 'type');
    u.type.type = 'button';
    u.type.textContent = text('type');
    foot.append(u.count, u.progress, u.close, u.type);
    u.panel.append(u.bar, heading, hint, u.box, u.msg, foot);
    shadow.append(u.open, u.panel);
    ui = u;
    apply(addListener, u.open, ['click', openPanel]);
    apply(addListener, u.close, ['click', function () {
      if (run) finish(false);
      else closePanel(true);
    }]);
    apply(addListener, u.type, ['click', start]);
    paint();
    return true;
  }

  function boxText() { return apply(getValue, ui.box, []); }
  function clearBox() { apply(setValue, ui.box, ['']); }

  function message(msg, isError) {
    ui.msg.textContent = msg;
    ui.msg.className = isError ? 'msg error' : 'msg';
  }

  function paint() {
    if (!ui) return;
    var typing = run !== null;
    var length = boxText().length;
    ui.panel.classList.toggle('typing', typing);
    ui.box.readOnly = typing;
    ui.type.disabled = typing || length === 0;
    ui.close.textContent = typing ? text('stop') : text('close');
    ui.count.hidden = typing;
    ui.progress.textContent = typing ? fill(text('typing'), { n: run.done, total: run.total }) : '';
    ui.bar.style.transform = 'scaleX(' + (typing && run.total > 0 ? run.done / run.total : 0) + ')';
    if (!typing) {
      ui.count.textContent = length + '/' + MAX_CHARS;
      ui.count.classList.toggle('danger', length > MAX_CHARS);
    }
  }

  function panelOpen() { return ui !== null && !ui.panel.hidden; }

  function openPanel() {
    ui.open.hidden = true;
    ui.panel.hidden = false;
    message('', false);
    paint();
    focus(ui.box);
  }

  // Stops any run, clears the text and hides the panel; `toScreen` gives the focus back to the
  // console screen (Close and Escape do, the screen going away and leaving the page do not).
  function closePanel(toScreen) {
    if (!ui) return;
    if (run) finish(false);
    clearBox();
    message('', false);
    ui.panel.hidden = true;
    ui.open.hidden = false;
    paint();
    if (toScreen && screen && isConnected(screen)) focus(screen);
  }

  // ---- typing ----

  function key(canvas, type, name, code, location, shift) {
    var e = new KeyEvent(type, {
      key: name, code: code, location: location, shiftKey: shift,
      bubbles: true, cancelable: true, composed: true
    });
    apply(dispatch, canvas, [e]);
  }

  function start() {
    if (run || !screen) return;
    var p = plan(boxText());
    if (p.refusal === 'long') {
      message(fill(text('long'), { max: MAX_CHARS }), true);
      return;
    }
    if (p.refusal === 'char') {
      focus(ui.box);
      apply(select, ui.box, [p.index, p.index + p.size]);
      message(fill(text('bad'), { line: p.line, col: p.col }), true);
      return;
    }
    if (p.steps.length === 0) return;
    run = { steps: p.steps, next: 0, done: 0, total: p.total, shift: false, canvas: screen, timer: 0 };
    message('', false);
    paint();
    focus(ui.close);
    step();
  }

  function step() {
    var r = run;
    if (!r) return;
    r.timer = 0;
    if (!isConnected(r.canvas)) {
      finish(false);
      return;
    }
    var s = r.steps[r.next++];
    if (s.key === undefined) {
      key(r.canvas, s.shift ? 'keydown' : 'keyup', 'Shift', 'ShiftLeft', 1, s.shift);
      r.shift = s.shift;
    } else {
      key(r.canvas, 'keydown', s.key, '', 0, r.shift);
      key(r.canvas, 'keyup', s.key, '', 0, r.shift);
      r.done = s.at;
    }
    paint();
    if (r.next >= r.steps.length) {
      finish(true);
      return;
    }
    r.timer = apply(setTimer, W, [step, STEP_MS]);
  }

  function finish(done) {
    var r = run;
    if (!r) return;
    run = null;
    if (r.timer) apply(clearTimer, W, [r.timer]);
    if (r.shift && isConnected(r.canvas)) key(r.canvas, 'keyup', 'Shift', 'ShiftLeft', 1, false);
    clearBox();
    paint();
    if (done) {
      closePanel(false);
      focus(r.canvas);
    } else {
      message(fill(text('stopped'), { n: r.done, total: r.total }), false);
      focus(ui.box);
    }
  }

  // ---- the screen check ----

  function findScreen() {
    var best = null;
    var bestArea = -1;
    var canvases = apply(allByTag, D, ['canvas']);
    for (var i = 0; i < canvases.length; i++) {
      var c = canvases[i];
      if (apply(rectsOf, c, []).length === 0) continue; // not displayed
      var b = apply(boxOf, c, []);
      var area = b.width * b.height;
      if (area > bestArea) {
        best = c;
        bestArea = area;
      }
    }
    return best;
  }

  function check() {
    var body = apply(bodyOf, D, []);
    if (!body) return;
    if (!build()) return;
    if (apply(parentOf, host, []) !== body) apply(appendChild, body, [host]);
    screen = findScreen();
    if (!screen) {
      if (panelOpen()) closePanel(false);
      hostStyle(false);
    } else {
      hostStyle(true);
    }
  }

  // ---- the guard: the box's keys and text never reach the page ----

  function boxKey(e) {
    if (e.key === 'Escape') {
      if (run) finish(false);
      else closePanel(true);
    } else if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      apply(preventDefault, e, []);
      start();
    }
  }

  function guard(e) {
    if (host !== null && e.target === host) {
      apply(stopAll, e, []); // the default action (typing, pasting into the box) still happens
      if (e.type === 'keydown' && panelOpen()) boxKey(e);
      else if (e.type === 'input') {
        message('', false);
        paint();
      }
      return;
    }
    if (run && e.isTrusted && HAND_KEYS.indexOf(e.type) >= 0) {
      apply(stopAll, e, []);
      apply(preventDefault, e, []);
      if (e.type === 'keydown' && e.key === 'Escape') finish(false);
    }
  }

  for (var i = 0; i < PRIVATE.length; i++) apply(addListener, W, [PRIVATE[i], guard, true]);
  apply(addListener, W, ['pagehide', function () { closePanel(false); }]);
  apply(addListener, D, ['DOMContentLoaded', check]);
  apply(setRepeat, W, [check, CHECK_MS]);
})(/*__VQN_PASTE_STRINGS__*/{});
