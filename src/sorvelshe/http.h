// sorvelshe/http.h: the crawl's one HTTP client (http.cpp), and with it the
// one place that says how the program's requests travel: http and https only,
// redirects, time limits, compression, proxies, name lookups and certificate
// checks. Only http.cpp calls libcurl.
//
// The walk (crawl.cpp) makes one HttpClient per crawl and asks it for list
// pages, thread pages and pictures, one request at a time. Between requests
// it keeps only connections, the DNS cache and TLS sessions: no cookie, and
// no answer that a later request did not ask for.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "sorvelshe/sorvelshe.h"

namespace sorvelshe {

// A list or thread page as it came: its bytes, once curl has undone any
// compression, and the MIME type that the Content-Type fields of its final
// response give, as text ("" for none).
struct HttpPage {
  std::string bytes;
  std::string contentType;
};

// Takes a body's bytes as they arrive; false fails the request.
using ByteSink = std::function<bool(const char* data, std::size_t size)>;

class HttpClient {
 public:
  // A client for the forum and limits of `settings`, whose page requests name
  // `referer` as their Referer.
  HttpClient(const Settings& settings, std::string_view referer);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  // A list or thread page, requested with the page request headers. Throws
  // when it cannot be had whole, within its limits of time and length.
  HttpPage page(std::string_view address);

  // A picture's bytes as sent, requested with no header of the program's and
  // handed to `keep` as they arrive; returns the final response's status.
  // Throws when the picture cannot be had whole within its time limit.
  long picture(std::string_view address, const ByteSink& keep);

 private:
  class Session;
  std::unique_ptr<Session> session_;
};

}  // namespace sorvelshe
