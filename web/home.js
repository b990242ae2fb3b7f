// The home page: the landing for a visitor, or who is signed in, until when, and a sign-out. At start
// it restores a session kept from an earlier run, with the configuration of the last sign-in.
(function () {
  "use strict";
  var N = window.Nalvo;
  var expiryTimer = null;

  function byId(id) { return document.getElementById(id); }
  function say(text, kind) { N.showStatus(byId("status"), text, kind); }

  function setState(state) { document.documentElement.setAttribute("data-state", state); }

  function firstText(values) {
    for (var i = 0; i < values.length; i++) {
      if (typeof values[i] === "string" && values[i].trim()) return values[i].trim();
    }
    return "";
  }

  function showLanding(message, kind) {
    if (expiryTimer !== null) clearInterval(expiryTimer);
    expiryTimer = null;
    byId("home").hidden = true;
    byId("landing").hidden = false;
    setState("signed-out");
    say(message, kind);
  }

  // The expiry of the access token the session holds now (renewal moves it on).
  function showExpiry() {
    var b = N.bridge();
    if (!b) return;
    b.invoke("vqns_session_exp", {}).then(function (exp) {
      var el = byId("expiry");
      if (typeof exp === "number") {
        var when = new Date(exp * 1000);
        el.setAttribute("datetime", when.toISOString());
        el.setAttribute("data-exp", String(exp));
        el.textContent = when.toLocaleString(document.documentElement.lang === "vi" ? "vi-VN" : "en-GB");
      } else {
        el.removeAttribute("datetime");
        el.setAttribute("data-exp", "");
        el.textContent = N.t("expiryUnknown");
      }
    }, function () {});
  }

  function showHome(note) {
    var answer = note.answer || {};
    var claims = answer.claims && typeof answer.claims === "object" ? answer.claims : {};
    var user = answer.user && typeof answer.user === "object" ? answer.user : {};
    var email = firstText([claims.email, user.email]);
    var name = firstText([claims.name, user.name, claims.preferred_username, email, claims.sub]);
    byId("who").textContent = name;
    byId("who-email").textContent = email && email !== name ? "(" + email + ")" : "";
    var org = firstText([claims.org_name, typeof claims.organization === "string" ? claims.organization : ""]);
    byId("org").textContent = org;
    byId("org").hidden = byId("org-label").hidden = !org;
    byId("not-kept").hidden = !note.notKept;
    byId("landing").hidden = true;
    byId("home").hidden = false;
    setState("signed-in");
    say("");
    showExpiry();
    if (expiryTimer === null) expiryTimer = setInterval(showExpiry, 30000);
  }

  function restore(b) {
    var config = N.keptConfig();
    if (!config) { showLanding(); return; }
    setState("restoring");
    say(N.t("restoring"));
    b.invoke("vqns_restore", { config: config }).then(function (answer) {
      var result = answer ? N.parseBody(answer) : null;
      if (result && result.signedIn === true) {
        var note = { answer: result, notKept: false };
        N.setSignedInNote(note);
        showHome(note);
      } else if (result && result.step === "forbidden") {
        showLanding(N.t("forbidden"), "error");
      } else {
        showLanding();
      }
    }, function (error) { showLanding(N.failureText(error), "error"); });
  }

  function signOut() {
    var b = N.bridge();
    if (!b) return;
    byId("sign-out").disabled = true;
    say(N.t("signingOut"));
    b.invoke("vqns_logout", {}).then(function () {
      N.setSignedInNote(null);
      byId("sign-out").disabled = false;
      showLanding(N.t("signedOut"));
    }, function (error) {
      byId("sign-out").disabled = false;
      say(N.failureText(error), "error");
    });
  }

  document.addEventListener("DOMContentLoaded", function () {
    byId("sign-out").addEventListener("click", signOut);
    N.ready.then(function () {
      var b = N.bridge();
      if (!b) { showLanding(); return; }
      // A sign-in of this run is shown as it is; only a fresh start asks for the kept session.
      var note = N.signedInNote();
      if (note && note.answer) showHome(note);
      else restore(b);
    });
  });
})();
