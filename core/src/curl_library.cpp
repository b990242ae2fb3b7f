/*
 * Loads libcurl at run time and hands out a table of its functions, so that the program can start
 * without the library and learn why it is missing. The first call to curl_library opens it,
 * resolves each symbol and runs curl's global initialisation; later calls reuse that outcome, good
 * or bad.
 */
#include "curl_library.hpp"

#include <dlfcn.h>

#include <mutex>

namespace nalvo::core::http::detail {

namespace {

// The soname the headers we build with belong to.
constexpr const char* kSoname = "libcurl.so.4";

struct Loaded {
    CurlLibrary library{};
    bool ok = false;
    std::string why;
};

// `F` is deduced from the pointer being filled, and the cast checks nothing: `name` must be the
// function that pointer's type describes.
template <class F>
bool resolve(void* handle, const char* name, F& out, std::string& why) {
    void* symbol = ::dlsym(handle, name);
    if (!symbol) {
        why = std::string(kSoname) + ": no " + name;
        return false;
    }
    out = reinterpret_cast<F>(symbol);
    return true;
}

Loaded load() {
    Loaded loaded;
    // Never unloaded: its handles and global state live until the process ends.
    void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Read at once, as a later dl call may replace the message; it can be null, hence the
        // fallback.
        const char* error = ::dlerror();
        loaded.why = error ? error : kSoname;
        return loaded;
    }
    CurlLibrary& l = loaded.library;
    CURLcode (*global_init)(long) = nullptr;
    std::string& why = loaded.why;
    // The chain stops at the first missing symbol, so `why` names that one.
    const bool all = resolve(handle, "curl_global_init", global_init, why) &&
                     resolve(handle, "curl_easy_init", l.easy_init, why) &&
                     resolve(handle, "curl_easy_cleanup", l.easy_cleanup, why) &&
                     resolve(handle, "curl_easy_setopt", l.easy_setopt, why) &&
                     resolve(handle, "curl_easy_getinfo", l.easy_getinfo, why) &&
                     resolve(handle, "curl_easy_perform", l.easy_perform, why) &&
                     resolve(handle, "curl_easy_strerror", l.easy_strerror, why) &&
                     resolve(handle, "curl_slist_append", l.slist_append, why) &&
                     resolve(handle, "curl_slist_free_all", l.slist_free_all, why) &&
                     resolve(handle, "curl_share_init", l.share_init, why) &&
                     resolve(handle, "curl_share_setopt", l.share_setopt, why) &&
                     resolve(handle, "curl_share_cleanup", l.share_cleanup, why);
    if (!all) return loaded;
    // Runs after all symbols are resolved, because a failure here is worded by curl's own
    // easy_strerror.
    if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        loaded.why = std::string(kSoname) + ": " + l.easy_strerror(code);
        return loaded;
    }
    loaded.ok = true;
    return loaded;
}

}  // namespace

const CurlLibrary* curl_library(std::string* why) {
    // Initialised once even when threads race here, which keeps the global initialisation to a
    // single run. A failed load is kept too and not tried again.
    static const Loaded loaded = load();
    // `why` is written only on failure and may be null.
    if (!loaded.ok && why) *why = loaded.why;
    return loaded.ok ? &loaded.library : nullptr;
}

}  // namespace nalvo::core::http::detail
