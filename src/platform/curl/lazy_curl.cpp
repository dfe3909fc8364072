// libcurl, opened on first use. The program's HTTP users (the S3 chunk store, the relay
// backup, the extension store) call the libcurl functions below as usual; they are defined
// here and forward to libcurl.so.4, which the dynamic loader opens the first time one of them
// runs. A command that never speaks HTTP (most of them, and every short command that a
// follower forwards to its leader) no longer loads libcurl and the twenty libraries beneath
// it at start-up. When the library cannot be opened, curl_global_init and curl_easy_init
// fail and curl_easy_strerror says why, so each user reports it as an HTTP failure.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

using Callback = void (*)();

struct Api {
  void* handle = nullptr;
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
};

template <class F>
bool bind(void* handle, F& slot, const char* name) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  return slot != nullptr;
}

Api open_api() {
  Api api;
  void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return api;
  const bool complete =
      bind(handle, api.global_init, "curl_global_init") && bind(handle, api.easy_init, "curl_easy_init") &&
      bind(handle, api.easy_setopt, "curl_easy_setopt") && bind(handle, api.easy_perform, "curl_easy_perform") &&
      bind(handle, api.easy_cleanup, "curl_easy_cleanup") && bind(handle, api.easy_reset, "curl_easy_reset") &&
      bind(handle, api.easy_getinfo, "curl_easy_getinfo") && bind(handle, api.easy_strerror, "curl_easy_strerror") &&
      bind(handle, api.slist_append, "curl_slist_append") && bind(handle, api.slist_free_all, "curl_slist_free_all");
  if (!complete) return Api{};  // the handle stays open: other users may hold it too
  api.handle = handle;
  return api;
}

// Opened once, by whichever thread asks first; never closed.
const Api* api() {
  static const Api opened = open_api();
  return opened.handle != nullptr ? &opened : nullptr;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const Api* a = api();
  return a ? a->global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Api* a = api();
  return a ? a->easy_init() : nullptr;
}

// The option's number says the type of its one argument.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  const Api* a = api();
  if (a == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = a->easy_setopt(curl, option, va_arg(args, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    result = a->easy_setopt(curl, option, va_arg(args, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    result = a->easy_setopt(curl, option, va_arg(args, Callback));
  } else if (option < CURLOPTTYPE_BLOB) {
    result = a->easy_setopt(curl, option, va_arg(args, curl_off_t));
  } else {
    result = a->easy_setopt(curl, option, va_arg(args, void*));
  }
  va_end(args);
  return result;
}

CURLcode curl_easy_perform(CURL* curl) {
  const Api* a = api();
  return a ? a->easy_perform(curl) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* curl) {
  if (const Api* a = api()) a->easy_cleanup(curl);
}

void curl_easy_reset(CURL* curl) {
  if (const Api* a = api()) a->easy_reset(curl);
}

// Every kind of information is answered through one pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  const Api* a = api();
  if (a == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);
  va_end(args);
  return a->easy_getinfo(curl, info, out);
}

const char* curl_easy_strerror(CURLcode code) {
  const Api* a = api();
  return a ? a->easy_strerror(code) : "libcurl (libcurl.so.4) could not be loaded";
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Api* a = api();
  return a ? a->slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const Api* a = api()) a->slist_free_all(list);
}

}  // extern "C"
