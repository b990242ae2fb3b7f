// libcurl, loaded when the first HTTP client is made rather than when the program starts. The
// library and what it links (two TLS stacks, LDAP, SSH, Kerberos) cost a process that has not
// talked HTTP yet a few megabytes of resident memory and its loader's time at every start; the
// shell starts long before anyone signs in, and makes no client until then.
#pragma once

#include <curl/curl.h>

#include <string>

namespace nalvo::core::http::detail {

// The functions the client calls, resolved from the loaded library.
struct CurlLibrary {
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL*);
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
    CURLcode (*easy_perform)(CURL*);
    const char* (*easy_strerror)(CURLcode);
    curl_slist* (*slist_append)(curl_slist*, const char*);
    void (*slist_free_all)(curl_slist*);
    CURLSH* (*share_init)();
    CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
    CURLSHcode (*share_cleanup)(CURLSH*);
};

// The library, loaded and globally initialised once for the whole process; null when it cannot
// be, with `why` (when given) saying what failed.
const CurlLibrary* curl_library(std::string* why = nullptr);

}  // namespace nalvo::core::http::detail
