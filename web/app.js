// Page-side helpers shared by the embedded pages: the bridge, the texts in the user's language, the
// service configuration the pages keep, and failures worded for a person.
(function () {
  "use strict";

  var TEXTS = {
    en: {
      titleHome: "Nalvo",
      titleLogin: "Sign in · Nalvo",
      lead: "Design, deploy, operate and audit your cloud infrastructure from one console.",
      signIn: "Sign in",
      serviceAddress: "Service address",
      email: "E-mail",
      password: "Password",
      remember: "Keep me signed in",
      forgotLink: "Forgot your password?",
      signingIn: "Signing in…",
      working: "Please wait…",
      notConnected: "The console is not connected to the application.",
      mfaTitle: "Two-step verification",
      mfaPrompt: "Enter the 6-digit code from your authenticator app.",
      mfaRecoveryPrompt: "Enter one of your recovery codes.",
      code: "Code",
      recoveryCode: "Recovery code",
      useRecovery: "Use a recovery code instead",
      useTotp: "Use the authenticator app instead",
      verify: "Verify",
      cancel: "Cancel",
      changeTitle: "Choose a new password",
      changePrompt: "Your password must be changed before you can go on.",
      newPassword: "New password",
      repeatPassword: "Repeat the new password",
      changeSubmit: "Change password",
      mismatch: "The two passwords are not the same.",
      enrollTitle: "Set up an authenticator app",
      enrollPrompt: "Your account needs two-step verification. Add this key to your authenticator app, " +
        "then enter the code it shows.",
      enrollLoading: "Fetching the key for your authenticator app…",
      secret: "Key",
      otpauth: "Set-up address (otpauth)",
      copy: "Copy",
      copied: "Copied.",
      copyFailed: "Could not copy: select the text and copy it yourself.",
      enrollSubmit: "Confirm",
      retry: "Try again",
      noSecret: "The service did not send a key for the authenticator app. Try again.",
      recoveryTitle: "Save your recovery codes",
      recoveryPrompt: "Each code signs you in once if you lose your authenticator app. Keep them somewhere " +
        "safe: they are not shown again.",
      recoveryAck: "I have stored these codes somewhere safe",
      continueLabel: "Continue",
      forgotTitle: "Reset your password",
      forgotPrompt: "Enter your e-mail address and the service will send you a code.",
      sendCode: "Send code",
      resetTitle: "Enter the code",
      resetPrompt: "If the service knows {email}, a code has been sent there.",
      resetCode: "Code from the e-mail",
      resetSubmit: "Set the new password",
      backToSignIn: "Back to sign-in",
      resetDone: "Your password has been changed. Sign in with the new password.",
      expired: "The sign-in has run out. Sign in again.",
      forbidden: "This account cannot use Nalvo.",
      noStep: "The service did not sign you in. Try again.",
      refused: "The service refused the request ({status}).",
      httpsRequired: "https is required: the service address must begin with https:// (plain http works " +
        "only for this computer).",
      errDns: "The service address cannot be found. Check the address and your network.",
      errConnect: "The service cannot be reached at this address: it refused the connection, or its " +
        "certificate is not trusted.",
      errNetwork: "The connection to the service failed. Check your network and try again.",
      errAddress: "The service address is not valid. Enter an address such as https://api.example.com.",
      errConfig: "The service configuration is not valid.",
      errCode: "The code is not valid: enter the 6 digits your app shows.",
      errRecoveryCode: "The recovery code is not valid.",
      errEmail: "Enter a valid e-mail address.",
      errInput: "Check the e-mail address, the 6-digit code and the new password.",
      errPassword: "The new password must have from 1 to 256 characters.",
      errNoSession: "You are not signed in.",
      errUnexpected: "Something went wrong: {detail}",
      homeTitle: "Welcome",
      signedInAs: "Signed in as",
      organization: "Organisation",
      expires: "Session expires",
      expiryUnknown: "not known",
      notKept: "You are signed in for this session only: it could not be kept in the keyring (was the " +
        "keyring prompt cancelled?), so you will sign in again next time.",
      signOut: "Sign out",
      signingOut: "Signing out…",
      signedOut: "You have signed out.",
      restoring: "Restoring your session…",
      titleNotFound: "Not found · Nalvo",
      notFoundTitle: "Page not found",
      notFoundLead: "This page does not exist in the console.",
      backHome: "Back to the home page"
    },
    vi: {
      titleHome: "Nalvo",
      titleLogin: "Đăng nhập · Nalvo",
      lead: "Thiết kế, triển khai, vận hành và kiểm toán hạ tầng đám mây của bạn từ một bảng điều khiển.",
      signIn: "Đăng nhập",
      serviceAddress: "Địa chỉ dịch vụ",
      email: "E-mail",
      password: "Mật khẩu",
      remember: "Duy trì đăng nhập",
      forgotLink: "Quên mật khẩu?",
      signingIn: "Đang đăng nhập…",
      working: "Vui lòng chờ…",
      notConnected: "Bảng điều khiển chưa được kết nối với ứng dụng.",
      mfaTitle: "Xác minh hai bước",
      mfaPrompt: "Nhập mã 6 chữ số từ ứng dụng xác thực của bạn.",
      mfaRecoveryPrompt: "Nhập một trong các mã khôi phục của bạn.",
      code: "Mã",
      recoveryCode: "Mã khôi phục",
      useRecovery: "Dùng mã khôi phục",
      useTotp: "Dùng ứng dụng xác thực",
      verify: "Xác minh",
      cancel: "Hủy",
      changeTitle: "Đặt mật khẩu mới",
      changePrompt: "Bạn cần đổi mật khẩu trước khi tiếp tục.",
      newPassword: "Mật khẩu mới",
      repeatPassword: "Nhập lại mật khẩu mới",
      changeSubmit: "Đổi mật khẩu",
      mismatch: "Hai mật khẩu không giống nhau.",
      enrollTitle: "Thiết lập ứng dụng xác thực",
      enrollPrompt: "Tài khoản của bạn cần xác minh hai bước. Hãy thêm khóa này vào ứng dụng xác thực, " +
        "rồi nhập mã mà ứng dụng hiển thị.",
      enrollLoading: "Đang lấy khóa cho ứng dụng xác thực…",
      secret: "Khóa",
      otpauth: "Địa chỉ thiết lập (otpauth)",
      copy: "Sao chép",
      copied: "Đã sao chép.",
      copyFailed: "Không sao chép được: hãy tự chọn và sao chép văn bản.",
      enrollSubmit: "Xác nhận",
      retry: "Thử lại",
      noSecret: "Dịch vụ không gửi khóa cho ứng dụng xác thực. Hãy thử lại.",
      recoveryTitle: "Lưu các mã khôi phục",
      recoveryPrompt: "Mỗi mã cho phép đăng nhập một lần nếu bạn mất ứng dụng xác thực. Hãy cất chúng ở nơi " +
        "an toàn: các mã sẽ không được hiển thị lại.",
      recoveryAck: "Tôi đã cất các mã này ở nơi an toàn",
      continueLabel: "Tiếp tục",
      forgotTitle: "Đặt lại mật khẩu",
      forgotPrompt: "Nhập địa chỉ e-mail, dịch vụ sẽ gửi cho bạn một mã.",
      sendCode: "Gửi mã",
      resetTitle: "Nhập mã",
      resetPrompt: "Nếu dịch vụ biết địa chỉ {email}, một mã đã được gửi tới đó.",
      resetCode: "Mã trong e-mail",
      resetSubmit: "Đặt mật khẩu mới",
      backToSignIn: "Quay lại đăng nhập",
      resetDone: "Mật khẩu của bạn đã được đổi. Hãy đăng nhập bằng mật khẩu mới.",
      expired: "Phiên đăng nhập đã hết hạn. Hãy đăng nhập lại.",
      forbidden: "Tài khoản này không được dùng Nalvo.",
      noStep: "Dịch vụ không cho bạn đăng nhập. Hãy thử lại.",
      refused: "Dịch vụ từ chối yêu cầu ({status}).",
      httpsRequired: "Cần dùng https: địa chỉ dịch vụ phải bắt đầu bằng https:// (http chỉ dùng được cho " +
        "chính máy này).",
      errDns: "Không tìm thấy địa chỉ dịch vụ. Hãy kiểm tra địa chỉ và kết nối mạng.",
      errConnect: "Không kết nối được tới dịch vụ ở địa chỉ này: dịch vụ từ chối kết nối, hoặc chứng chỉ " +
        "của nó không được tin cậy.",
      errNetwork: "Kết nối tới dịch vụ bị lỗi. Hãy kiểm tra mạng và thử lại.",
      errAddress: "Địa chỉ dịch vụ không hợp lệ. Hãy nhập địa chỉ dạng https://api.example.com.",
      errConfig: "Cấu hình dịch vụ không hợp lệ.",
      errCode: "Mã không hợp lệ: hãy nhập 6 chữ số mà ứng dụng hiển thị.",
      errRecoveryCode: "Mã khôi phục không hợp lệ.",
      errEmail: "Hãy nhập một địa chỉ e-mail hợp lệ.",
      errInput: "Hãy kiểm tra địa chỉ e-mail, mã 6 chữ số và mật khẩu mới.",
      errPassword: "Mật khẩu mới phải có từ 1 đến 256 ký tự.",
      errNoSession: "Bạn chưa đăng nhập.",
      errUnexpected: "Đã xảy ra lỗi: {detail}",
      homeTitle: "Xin chào",
      signedInAs: "Đã đăng nhập với tên",
      organization: "Tổ chức",
      expires: "Phiên hết hạn lúc",
      expiryUnknown: "không rõ",
      notKept: "Bạn chỉ được đăng nhập trong lần dùng này: không lưu được phiên vào kho khóa (có thể hộp " +
        "thoại kho khóa đã bị hủy), nên lần sau bạn sẽ phải đăng nhập lại.",
      signOut: "Đăng xuất",
      signingOut: "Đang đăng xuất…",
      signedOut: "Bạn đã đăng xuất.",
      restoring: "Đang khôi phục phiên đăng nhập…",
      titleNotFound: "Không tìm thấy · Nalvo",
      notFoundTitle: "Không tìm thấy trang",
      notFoundLead: "Trang này không có trong bảng điều khiển.",
      backHome: "Về trang chủ"
    }
  };

  var lang = "en";

  function bridge() {
    return window.__NALVO__ && typeof window.__NALVO__.invoke === "function" ? window.__NALVO__ : null;
  }

  // The text of `key` in the page's language, with {name} places filled from `values`.
  function t(key, values) {
    var text = TEXTS[lang][key];
    if (text === undefined) text = TEXTS.en[key];
    if (text === undefined) return key;
    return text.replace(/\{(\w+)\}/g, function (all, name) {
      return values && values[name] !== undefined ? String(values[name]) : all;
    });
  }

  // Elements carry the key of their text in data-t (and data-t-placeholder for a placeholder).
  function applyTexts(root) {
    root.querySelectorAll("[data-t]").forEach(function (el) { el.textContent = t(el.getAttribute("data-t")); });
    root.querySelectorAll("[data-t-placeholder]").forEach(function (el) {
      el.setAttribute("placeholder", t(el.getAttribute("data-t-placeholder")));
    });
  }

  // The pages follow the system language: Vietnamese or English, English otherwise.
  function loadLanguage() {
    var b = bridge();
    var asked = b ? b.invoke("get_system_language", {}) : Promise.resolve("en");
    return asked.then(function (answer) { lang = answer === "vi" ? "vi" : "en"; }, function () { lang = "en"; })
      .then(function () {
        document.documentElement.lang = lang;
        applyTexts(document);
      });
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

  // ---- the service configuration ----------------------------------------------------------------

  var CONFIG_KEY = "nalvo.serviceConfig";
  var SIGNED_IN_KEY = "nalvo.signedIn";

  // The configuration for one service address: identity and cloud on the same base URL.
  function configFor(address) {
    var base = String(address).trim().replace(/\/+$/, "");
    return { iam: base, cloud: base, loginPath: "/api/v1/auth/login", refreshPath: "/api/v1/auth/refresh",
             logoutPath: "/api/v1/auth/logout" };
  }

  // The configuration of the last sign-in that succeeded; kept only then, so a mistyped address never
  // replaces the one a kept session belongs to.
  function keptConfig() {
    try {
      var config = JSON.parse(localStorage.getItem(CONFIG_KEY));
      return config && typeof config.iam === "string" && typeof config.cloud === "string" ? config : null;
    } catch (e) {
      return null;
    }
  }

  function keepConfig(config) {
    try { localStorage.setItem(CONFIG_KEY, JSON.stringify(config)); } catch (e) {}
  }

  // Who is signed in during this run of the application (the web view's session storage does not
  // outlive it): the signed-in answer and whether the session could be kept.
  function signedInNote() {
    try { return JSON.parse(sessionStorage.getItem(SIGNED_IN_KEY)); } catch (e) { return null; }
  }

  function setSignedInNote(note) {
    try {
      if (note) sessionStorage.setItem(SIGNED_IN_KEY, JSON.stringify(note));
      else sessionStorage.removeItem(SIGNED_IN_KEY);
    } catch (e) {}
  }

  // Plain http is accepted only for this computer; anything else must be https.
  function needsHttps(address) {
    var url;
    try { url = new URL(String(address).trim()); } catch (e) { return false; }
    if (url.protocol !== "http:") return false;
    var host = url.hostname.toLowerCase();
    return !(host === "localhost" || host === "[::1]" || /^127\.\d+\.\d+\.\d+$/.test(host));
  }

  // ---- answers and failures ---------------------------------------------------------------------

  function parseBody(response) {
    try { return JSON.parse(response.body); } catch (e) { return null; }
  }

  // A refusal in the service's own words when its answer has them.
  function serviceMessage(response) {
    var body = parseBody(response);
    var found = [];
    if (body && typeof body === "object") {
      if (body.error && typeof body.error === "object" && typeof body.error.message === "string")
        found.push(body.error.message);
      if (typeof body.error === "string") found.push(body.error);
      ["message", "detail", "error_description"].forEach(function (name) {
        if (typeof body[name] === "string") found.push(body[name]);
      });
    } else if (typeof response.body === "string" && response.body.length <= 300 && !/^\s*</.test(response.body)) {
      found.push(response.body);
    }
    for (var i = 0; i < found.length; i++) {
      if (found[i].trim()) return found[i].trim();
    }
    return t("refused", { status: response.status });
  }

  var FAILURES = [
    [/^network: Dns Failed/, "errDns"],
    [/^network: Connection Failed/, "errConnect"],
    [/^network: (Bad URL|Unknown Scheme)/, "errAddress"],
    [/^network: /, "errNetwork"],
    [/^invalid server URL$/, "errAddress"],
    [/^invalid IAM path$/, "errConfig"],
    [/^invalid code$/, "errCode"],
    [/^invalid email$/, "errEmail"],
    [/^invalid input$/, "errInput"],
    [/^invalid password$/, "errPassword"],
    [/^no session$/, "errNoSession"]
  ];

  // A failure of a command (the application's own text) as a sentence for a person. `overrides` maps a
  // text key to another for the page's context.
  function failureText(error, overrides) {
    var text = String(error && error.message !== undefined ? error.message : error);
    for (var i = 0; i < FAILURES.length; i++) {
      if (FAILURES[i][0].test(text)) {
        var key = FAILURES[i][1];
        return t(overrides && overrides[key] ? overrides[key] : key);
      }
    }
    return t("errUnexpected", { detail: text });
  }

  function showStatus(el, text, kind) {
    el.textContent = text || "";
    el.setAttribute("data-kind", kind || "info");
  }

  var ready = new Promise(function (resolve) {
    if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", resolve);
    else resolve();
  }).then(loadLanguage).then(function () { document.documentElement.setAttribute("data-texts", lang); });

  window.Nalvo = {
    bridge: bridge, showAppInfo: showAppInfo, t: t, ready: ready, configFor: configFor, keptConfig: keptConfig,
    keepConfig: keepConfig, signedInNote: signedInNote, setSignedInNote: setSignedInNote, needsHttps: needsHttps,
    parseBody: parseBody, serviceMessage: serviceMessage, failureText: failureText, showStatus: showStatus
  };
  document.addEventListener("DOMContentLoaded", showAppInfo);
})();
