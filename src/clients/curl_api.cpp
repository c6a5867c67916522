/*
 * Looks up each libcurl entry point by name in the first library file that loads, and runs the
 * library's global initialisation before any handle can be made.
 */
#include "clients/curl_api.hpp"

#include "utils/lazy_lib.hpp"

namespace zandrel {

const CurlApi& curl_api() {
  // This local static is initialised once, thread-safely. If a lookup throws, initialisation is
  // not complete, so the next call tries again.
  static const CurlApi api = [] {
    static LazyLibrary lib("libcurl", {"libcurl.so.4", "libcurl-gnutls.so.4", "libcurl.so"});
    CurlApi a{};
    a.global_init = lib.fn<decltype(a.global_init)>("curl_global_init");
    a.easy_init = lib.fn<decltype(a.easy_init)>("curl_easy_init");
    a.easy_cleanup = lib.fn<decltype(a.easy_cleanup)>("curl_easy_cleanup");
    a.easy_reset = lib.fn<decltype(a.easy_reset)>("curl_easy_reset");
    a.easy_setopt = lib.fn<decltype(a.easy_setopt)>("curl_easy_setopt");
    a.easy_perform = lib.fn<decltype(a.easy_perform)>("curl_easy_perform");
    a.easy_getinfo = lib.fn<decltype(a.easy_getinfo)>("curl_easy_getinfo");
    a.easy_strerror = lib.fn<decltype(a.easy_strerror)>("curl_easy_strerror");
    a.easy_escape = lib.fn<decltype(a.easy_escape)>("curl_easy_escape");
    a.free = lib.fn<decltype(a.free)>("curl_free");
    a.slist_append = lib.fn<decltype(a.slist_append)>("curl_slist_append");
    a.slist_free_all = lib.fn<decltype(a.slist_free_all)>("curl_slist_free_all");
    a.global_init(CURL_GLOBAL_DEFAULT);
    return a;
  }();
  return api;
}

}  // namespace zandrel
