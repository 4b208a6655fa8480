#include "app/update_http.hpp"

#include <curl/curl.h>
#include <dlfcn.h>

#include <memory>
#include <type_traits>

#include "app/version.hpp"

namespace mvk::app {

using core::fail;

namespace {

// libcurl, and the score of libraries it links (TLS, LDAP, Kerberos, SSH, ...), each with its own
// start-up work, are loaded by the first check or download, not by every start of the program:
// most starts never make one.
struct Curl {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* handle);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  void (*easy_cleanup)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
};

constexpr const char* kCurlLibrary = "libcurl.so.4";

core::Result<Curl, std::string> open_curl() {
  // Never closed: libcurl's global state stays for the process's life.
  void* lib = ::dlopen(kCurlLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    return fail(std::string("cannot load ") + kCurlLibrary + (why ? std::string(": ") + why : std::string()));
  }
  Curl c{};
  std::string missing;
  auto take = [&](auto& slot, const char* name) {
    void* symbol = ::dlsym(lib, name);
    if (!symbol) missing = name;
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
  };
  take(c.global_init, "curl_global_init");
  take(c.easy_init, "curl_easy_init");
  take(c.easy_setopt, "curl_easy_setopt");
  take(c.easy_perform, "curl_easy_perform");
  take(c.easy_getinfo, "curl_easy_getinfo");
  take(c.easy_cleanup, "curl_easy_cleanup");
  take(c.easy_strerror, "curl_easy_strerror");
  if (!missing.empty()) return fail(std::string(kCurlLibrary) + " has no " + missing);
  if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return fail(std::string("cannot start libcurl"));
  return c;
}

// Loaded once, by the first caller (the static's initialisation is thread-safe).
const core::Result<Curl, std::string>& curl_library() {
  static const core::Result<Curl, std::string> loaded = open_curl();
  return loaded;
}

struct Sink {
  const Curl* lib;
  const HttpsGet* options;
  CURL* curl;
  std::string body;
  bool too_large = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > sink->options->max_bytes) {
    sink->too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body.append(data, n);
  if (sink->options->on_chunk) {
    curl_off_t length = -1;
    std::optional<std::uint64_t> total;
    if (sink->lib->easy_getinfo(sink->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
      total = static_cast<std::uint64_t>(length);
    sink->options->on_chunk(n, total);
  }
  return n;
}

}  // namespace

core::Result<std::string, std::string> https_get(const std::string& url, const HttpsGet& options) {
  const auto& lib = curl_library();
  if (!lib) return fail(lib.error());
  std::unique_ptr<CURL, void (*)(CURL*)> curl(lib->easy_init(), lib->easy_cleanup);
  if (!curl) return fail(std::string("cannot start an https transfer"));
  CURL* c = curl.get();
  const auto set = lib->easy_setopt;
  Sink sink{&*lib, &options, c, {}, false};
  char error[CURL_ERROR_SIZE] = {};
  const std::string agent = std::string(kProductName) + "/" + std::string(kVersion);
  set(c, CURLOPT_URL, url.c_str());
  set(c, CURLOPT_PROTOCOLS_STR, "https");
  set(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(c, CURLOPT_FOLLOWLOCATION, 1L);
  set(c, CURLOPT_MAXREDIRS, 5L);
  set(c, CURLOPT_SSL_VERIFYPEER, 1L);
  set(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) set(c, CURLOPT_CAINFO, options.ca_file.c_str());
  set(c, CURLOPT_FAILONERROR, 1L);
  set(c, CURLOPT_NOSIGNAL, 1L);
  set(c, CURLOPT_CONNECTTIMEOUT, 30L);
  set(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(c, CURLOPT_LOW_SPEED_TIME, 60L);
  set(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  set(c, CURLOPT_USERAGENT, agent.c_str());
  set(c, CURLOPT_ERRORBUFFER, error);
  set(c, CURLOPT_WRITEFUNCTION, &on_data);
  set(c, CURLOPT_WRITEDATA, &sink);
  const CURLcode rc = lib->easy_perform(c);
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) return fail(std::string("the download is unexpectedly large"));
  if (rc != CURLE_OK) return fail(std::string(error[0] ? error : lib->easy_strerror(rc)));
  return std::move(sink.body);
}

}  // namespace mvk::app
