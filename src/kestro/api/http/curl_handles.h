// Owning wrappers of libcurl handles, internal to the HTTP client (not included outside this
// folder). Each wrapper frees its handle on destruction; none is shared between threads.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

namespace kestro::api::http::detail {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using MimePtr = std::unique_ptr<curl_mime, MimeDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

// Makes sure curl_global_init has run once in this process (it is never undone: libcurl
// needs it for as long as any handle exists). Returns false if it failed.
bool ensure_curl_initialized();

}  // namespace kestro::api::http::detail
