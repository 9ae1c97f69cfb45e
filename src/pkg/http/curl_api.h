// libcurl, opened on first use instead of linked: it pulls in dozens of shared objects that every run would
// otherwise pay for at start-up, also the runs that send no request.
#pragma once

#include <curl/curl.h>

#include <string>

namespace ostrel::http {

/// The libcurl functions the transport calls.
struct CurlApi {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_free) free = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_setopt) multi_setopt = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_socket_action) multi_socket_action = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_strerror) url_strerror = nullptr;
  decltype(&::curl_version) version = nullptr;
};

/// Opens libcurl once and initialises it; nullptr with `why` filled when it cannot be loaded.
const CurlApi* LoadCurl(std::string* why);
/// The loaded library; only valid after LoadCurl succeeded.
const CurlApi& curlApi();
/// libcurl's own version line ("libcurl/8.5.0 OpenSSL/3.0.13 ..."), or why libcurl could not be loaded.
std::string CurlVersion();

}  // namespace ostrel::http
