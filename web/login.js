// The sign-in page: one form per step of a sign-in (password, second factor, forced password change,
// authenticator enrolment, recovery codes, forgotten password), moved on by the commands' step answers.
(function () {
  "use strict";
  var N = window.Nalvo;

  // The sign-in in progress: where it goes, whether it is to be kept, and the step's own data.
  var flow = { config: null, remember: false, recovery: false, codes: [], resetConfig: null, resetEmail: "" };

  function byId(id) { return document.getElementById(id); }
  function status() { return byId("status"); }
  function say(text, kind) { N.showStatus(status(), text, kind); }

  // Shows the form of one step; passwords typed into the other forms are cleared.
  function show(step, message, kind) {
    document.querySelectorAll("form[data-step]").forEach(function (f) {
      var shown = f.getAttribute("data-step") === step;
      f.hidden = !shown;
      if (!shown) f.querySelectorAll("input[type=password]").forEach(function (i) { i.value = ""; });
    });
    document.documentElement.setAttribute("data-step", step);
    say(message, kind);
    var first = Array.prototype.find.call(byId(step).querySelectorAll("input"), function (input) {
      return !input.readOnly && input.type !== "checkbox" && input.offsetParent !== null;
    });
    if (first) first.focus();
  }

  function setBusy(form, busy) {
    form.querySelectorAll("button").forEach(function (b) { b.disabled = busy; });
    form.setAttribute("aria-busy", busy ? "true" : "false");
  }

  // Runs one command for a form; the answer goes to `done`, a failure to the status line (and to
  // `failed` when given). `overrides` words a failure for this form.
  function run(form, command, args, done, overrides, failed) {
    var b = N.bridge();
    if (!b) { say(N.t("notConnected"), "error"); return; }
    setBusy(form, true);
    say(N.t("working"));
    b.invoke(command, args).then(function (answer) {
      setBusy(form, false);
      done(answer);
    }, function (error) {
      setBusy(form, false);
      say(N.failureText(error, overrides), "error");
      if (failed) failed();
    });
  }

  function ok(response) { return response.status >= 200 && response.status <= 299; }

  // Where a step answer leads.
  function onStep(response) {
    var result = N.parseBody(response);
    if (!result || typeof result !== "object") result = {};
    if (result.step === "expired") { show("sign-in", N.t("expired"), "error"); return; }
    if (!ok(response)) { say(N.serviceMessage(response), "error"); return; }
    if (result.signedIn === true) { finish(result); return; }
    switch (result.step) {
      case "mfa": showMfa(result.methods); return;
      case "change": show("change"); return;
      case "enroll": startEnroll(); return;
      case "recovery": showRecovery(result.recoveryCodes); return;
      case "forbidden": show("sign-in", N.t("forbidden"), "error"); return;
      default: show("sign-in", N.t("noStep"), "error");
    }
  }

  function finish(result) {
    N.keepConfig(flow.config);
    N.setSignedInNote({ answer: result, notKept: flow.remember && result.kept === false });
    flow.codes = [];
    byId("recovery-codes").textContent = "";
    location.assign("/index.html");
  }

  function retext(el, key) {
    el.setAttribute("data-t", key);
    el.textContent = N.t(key);
  }

  // ---- second factor ----------------------------------------------------------------------------

  function setMfaMode() {
    var form = byId("mfa");
    retext(byId("mfa-prompt"), flow.recovery ? "mfaRecoveryPrompt" : "mfaPrompt");
    retext(byId("mfa-label"), flow.recovery ? "recoveryCode" : "code");
    retext(byId("mfa-switch"), flow.recovery ? "useTotp" : "useRecovery");
    form.code.setAttribute("inputmode", flow.recovery ? "text" : "numeric");
    form.code.value = "";
  }

  function showMfa(methods) {
    var list = Array.isArray(methods) ? methods : ["totp"];
    var totp = list.indexOf("totp") >= 0;
    var recovery = list.indexOf("recovery_code") >= 0;
    flow.recovery = recovery && !totp;
    byId("mfa-switch").hidden = !(totp && recovery);
    setMfaMode();
    show("mfa");
  }

  // ---- enrolment --------------------------------------------------------------------------------

  function startEnroll() {
    var form = byId("enroll");
    byId("enroll-key").hidden = true;
    byId("enroll-retry").hidden = true;
    form.code.value = "";
    show("enroll", N.t("enrollLoading"));
    var again = function () { byId("enroll-retry").hidden = false; };
    run(form, "vqns_mfa_enroll_start", {}, function (response) {
      var result = N.parseBody(response) || {};
      if (result.step === "expired") { show("sign-in", N.t("expired"), "error"); return; }
      if (!ok(response)) { say(N.serviceMessage(response), "error"); again(); return; }
      if (typeof result.secret !== "string") { say(N.t("noSecret"), "error"); again(); return; }
      form.secret.value = result.secret;
      form.otpauthUrl.value = typeof result.otpauthUrl === "string" ? result.otpauthUrl : "";
      form.otpauthUrl.closest("label").hidden = !form.otpauthUrl.value;
      byId("enroll-key").hidden = false;
      say("");
      form.code.focus();
    }, null, again);
  }

  function copyText(text) {
    var done = function () { say(N.t("copied")); };
    var legacy = function () {
      var area = document.createElement("textarea");
      area.value = text;
      area.setAttribute("readonly", "");
      area.className = "offscreen";
      document.body.appendChild(area);
      area.select();
      var copied = false;
      try { copied = document.execCommand("copy"); } catch (e) { copied = false; }
      document.body.removeChild(area);
      if (copied) done(); else say(N.t("copyFailed"), "error");
    };
    if (navigator.clipboard && navigator.clipboard.writeText) navigator.clipboard.writeText(text).then(done, legacy);
    else legacy();
  }

  // ---- recovery codes ---------------------------------------------------------------------------

  function showRecovery(codes) {
    flow.codes = Array.isArray(codes) ? codes.filter(function (c) { return typeof c === "string"; }) : [];
    var list = byId("recovery-codes");
    list.textContent = "";
    flow.codes.forEach(function (code) {
      var item = document.createElement("li");
      item.textContent = code;
      list.appendChild(item);
    });
    byId("recovery").ack.checked = false;
    show("recovery");
  }

  // ---- the forms --------------------------------------------------------------------------------

  function samePasswords(form) {
    if (form.newPassword.value === form.repeat.value) return true;
    say(N.t("mismatch"), "error");
    return false;
  }

  function wire() {
    byId("sign-in").addEventListener("submit", function (event) {
      event.preventDefault();
      var form = event.target;
      if (N.needsHttps(form.service.value)) { say(N.t("httpsRequired"), "error"); return; }
      flow.config = N.configFor(form.service.value);
      flow.remember = form.remember.checked;
      run(form, "vqns_login", { config: flow.config, email: form.email.value, password: form.password.value,
                                remember: flow.remember }, onStep);
    });

    byId("mfa").addEventListener("submit", function (event) {
      event.preventDefault();
      var form = event.target;
      run(form, "vqns_mfa_verify", { code: form.code.value, recovery: flow.recovery }, onStep,
          { errCode: flow.recovery ? "errRecoveryCode" : "errCode" });
    });
    byId("mfa-switch").addEventListener("click", function () {
      flow.recovery = !flow.recovery;
      setMfaMode();
      byId("mfa").code.focus();
    });

    byId("change").addEventListener("submit", function (event) {
      event.preventDefault();
      var form = event.target;
      if (!samePasswords(form)) return;
      run(form, "vqns_password_change", { newPassword: form.newPassword.value }, onStep);
    });

    byId("enroll").addEventListener("submit", function (event) {
      event.preventDefault();
      var form = event.target;
      run(form, "vqns_mfa_enroll_complete", { code: form.code.value }, onStep);
    });
    byId("enroll-retry").addEventListener("click", startEnroll);
    document.querySelectorAll("[data-copy]").forEach(function (button) {
      button.addEventListener("click", function () {
        copyText(byId("enroll")[button.getAttribute("data-copy")].value);
      });
    });

    byId("recovery-copy").addEventListener("click", function () { copyText(flow.codes.join("\n")); });
    byId("recovery").addEventListener("submit", function (event) {
      event.preventDefault();
      run(event.target, "vqns_recovery_ack", {}, onStep);
    });

    // Leaving a step abandons the sign-in on the native side too.
    document.querySelectorAll("[data-cancel]").forEach(function (button) {
      button.addEventListener("click", function () {
        var b = N.bridge();
        if (b) b.invoke("vqns_mfa_cancel", {}).catch(function () {});
        show("sign-in");
      });
    });

    document.querySelectorAll("[data-go]").forEach(function (button) {
      button.addEventListener("click", function () {
        var step = button.getAttribute("data-go");
        if (step === "forgot") {
          byId("forgot").service.value = byId("sign-in").service.value;
          byId("forgot").email.value = byId("sign-in").email.value;
        }
        show(step);
      });
    });

    byId("forgot").addEventListener("submit", function (event) {
      event.preventDefault();
      var form = event.target;
      if (N.needsHttps(form.service.value)) { say(N.t("httpsRequired"), "error"); return; }
      var config = N.configFor(form.service.value);
      var email = form.email.value;
      run(form, "vqns_password_forgot", { config: config, email: email }, function (response) {
        if (!ok(response)) { say(N.serviceMessage(response), "error"); return; }
        flow.resetConfig = config;
        flow.resetEmail = email;
        byId("reset-prompt").textContent = N.t("resetPrompt", { email: email.trim() });
        byId("reset").code.value = "";
        show("reset");
      });
    });

    byId("reset").addEventListener("submit", function (event) {
      event.preventDefault();
      var form = event.target;
      if (!samePasswords(form)) return;
      run(form, "vqns_password_reset", { config: flow.resetConfig, email: flow.resetEmail, code: form.code.value,
                                         newPassword: form.newPassword.value }, function (response) {
        if (!ok(response)) { say(N.serviceMessage(response), "error"); return; }
        byId("sign-in").service.value = flow.resetConfig.iam;
        byId("sign-in").email.value = flow.resetEmail.trim();
        show("sign-in", N.t("resetDone"));
      });
    });
  }

  document.addEventListener("DOMContentLoaded", function () {
    wire();
    var kept = N.keptConfig();
    if (kept) byId("sign-in").service.value = kept.iam;
    show("sign-in");
    document.documentElement.setAttribute("data-page", "login");
    N.ready.then(function () {
      if (!N.bridge()) say(N.t("notConnected"), "error");
    });
  });
})();
