#include "services/tile_http_client.hpp"

#include <curl/curl.h>

#include <memory>

#include <fmt/format.h>

namespace vantrel::services {
namespace {

struct Transfer {
  CURL* handle = nullptr;
  std::size_t max_body = 0;
  std::string body;
  bool too_large = false;
  bool not_wanted = false;  // the final response is not a 2xx: its body is not needed
};

bool success(long status) { return status >= 200 && status < 300; }

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  // Bodies of redirects that are followed never reach this callback.
  if (!success(status)) {
    t.not_wanted = true;
    return 0;
  }
  if (t.body.size() + n > t.max_body) {
    t.too_large = true;
    return 0;
  }
  t.body.append(data, n);
  return n;
}

using ShareLocks = std::array<std::mutex, 8>;

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* locks) {
  auto& all = *static_cast<ShareLocks*>(locks);
  all[static_cast<std::size_t>(data) % all.size()].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* locks) {
  auto& all = *static_cast<ShareLocks*>(locks);
  all[static_cast<std::size_t>(data) % all.size()].unlock();
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

TileHttpClient::TileHttpClient(HttpClientLimits limits) : limits_(limits) {
  curl_global_init(CURL_GLOBAL_DEFAULT);  // reference-counted by libcurl
  share_ = curl_share_init();
  curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &lock_share);
  curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &unlock_share);
  curl_share_setopt(share_, CURLSHOPT_USERDATA, &share_locks_);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

TileHttpClient::~TileHttpClient() {
  curl_share_cleanup(share_);
  curl_global_cleanup();
}

HttpFetch TileHttpClient::get(const std::string& url) const {
  HttpFetch out;
  std::unique_ptr<CURLU, CurlDeleter> parsed(curl_url());
  // No scheme guessing: text that is not an absolute URL cannot be sent.
  if (CURLUcode uc = curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0); uc != CURLUE_OK) {
    out.error = fmt::format("{}: {}", curl_url_strerror(uc), url);
    return out;
  }
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) {
    out.error = "cannot create an HTTP request";
    return out;
  }
  CURL* h = handle.get();
  Transfer transfer;
  transfer.handle = h;
  transfer.max_body = limits_.max_body_bytes;
  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(h, CURLOPT_SHARE, share_);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limits_.connect_timeout_ms);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limits_.total_timeout_ms);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // no alarm signals in a threaded process
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  const CURLcode result = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  const auto error_message = [&] {
    if (transfer.too_large) return fmt::format("the tile is larger than {} bytes", limits_.max_body_bytes);
    return std::string(error_text[0] != '\0' ? error_text : curl_easy_strerror(result));
  };

  if (result == CURLE_OK || transfer.not_wanted) {
    out.status = status;
    if (success(status)) out.body = std::move(transfer.body);
    return out;
  }
  if (success(status)) {  // the head arrived, the body did not
    out.status = status;
    out.error = error_message();
    return out;
  }
  if (status >= 400) {  // a final answer whose body failed: the status decides
    out.status = status;
    return out;
  }
  // No response, or a redirect whose next hop failed.
  out.error = error_message();
  return out;
}

std::string http_status_text(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 103: reason = "Early Hints"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  if (reason == nullptr) return fmt::format("{}", status);
  return fmt::format("{} {}", status, reason);
}

}  // namespace vantrel::services
