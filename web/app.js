// Page-side helpers shared by the embedded pages: talk to the native side when the bridge is there.
(function () {
  "use strict";

  function bridge() {
    return window.__NALVO__ && typeof window.__NALVO__.invoke === "function" ? window.__NALVO__ : null;
  }

  // Fills every [data-app="name"] and [data-app="version"] element from get_app_info.
  function showAppInfo() {
    var b = bridge();
    if (!b) return;
    b.invoke("get_app_info", {}).then(function (info) {
      document.querySelectorAll("[data-app]").forEach(function (el) {
        var key = el.getAttribute("data-app");
        if (info && typeof info[key] === "string") el.textContent = key === "version" ? "v" + info[key] : info[key];
      });
      document.documentElement.setAttribute("data-app-info", "shown");
    }, function () {
      document.documentElement.setAttribute("data-app-info", "unavailable");
    });
  }

  window.Nalvo = { bridge: bridge, showAppInfo: showAppInfo };
  document.addEventListener("DOMContentLoaded", showAppInfo);
})();
