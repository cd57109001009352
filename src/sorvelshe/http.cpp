// sorvelshe/http.cpp: the crawl's HTTP client on libcurl, and its policy.
// See http.h; the walk (crawl.cpp) is its caller.
#include "sorvelshe/http.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "sorvelshe/failure.h"
#include "sorvelshe/url.h"
#include "text/mimetype.h"
#include "text/pagetext.h"

namespace sorvelshe {

namespace {

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Share = std::unique_ptr<CURLSH, decltype(&curl_share_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using Address = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

void check(CURLcode code) {
  if (code != CURLE_OK) {
    throw Failure(curl_easy_strerror(code));
  }
}
void check(CURLUcode code) {
  if (code != CURLUE_OK) {
    throw Failure(curl_url_strerror(code));
  }
}
void check(CURLSHcode code) {
  if (code != CURLSHE_OK) {
    throw Failure(curl_share_strerror(code));
  }
}

// curl_easy_setopt, typed: curl numbers each option by the kind of argument it
// takes, so an argument of the wrong kind does not compile.
template <CURLoption option>
void setOption(CURL* handle, long value) {
  static_assert(option < CURLOPTTYPE_OBJECTPOINT, "the option takes no number");
  check(curl_easy_setopt(handle, option, value));
}
template <CURLoption option, typename Object>
void setOption(CURL* handle, Object* value) {
  static_assert(option >= CURLOPTTYPE_OBJECTPOINT && option < CURLOPTTYPE_FUNCTIONPOINT,
                "the option takes no object or text");
  check(curl_easy_setopt(handle, option, value));
}
template <CURLoption option>
void setOption(CURL* handle, const std::string& value) {
  setOption<option>(handle, value.c_str());
}
template <CURLoption option, typename Result, typename... Arguments>
void setOption(CURL* handle, Result (*value)(Arguments...)) {
  static_assert(option >= CURLOPTTYPE_FUNCTIONPOINT && option < CURLOPTTYPE_OFF_T,
                "the option takes no function");
  check(curl_easy_setopt(handle, option, value));
}

// What a request fetches.
enum class Wanted { pageText, pictureBytes };

// The statuses that redirect, as browsers follow them, and how many redirects
// in a row a request follows before it fails.
constexpr std::array<long, 5> redirectStatuses{301, 302, 303, 307, 308};
constexpr int redirectLimit = 10;

// How every request travels, pages and pictures alike; `left` bounds it from
// its start to its last byte: what its whole limit leaves after the redirects
// that led to it, however a server paces them.
void applyHttpPolicy(CURL* handle, const Settings& settings, Wanted wanted,
                     std::chrono::milliseconds left) {
  // curl also speaks file:, ftp:, dict: and more; a scraped address must never
  // reach them, neither directly nor through a redirect.
  setOption<CURLOPT_PROTOCOLS_STR>(handle, "http,https");
  // The client follows redirects itself (Session::fetch), so that each target
  // passes the same address rules as a scraped address.
  setOption<CURLOPT_FOLLOWLOCATION>(handle, 0L);
  if (wanted == Wanted::pageText) {
    setOption<CURLOPT_ACCEPT_ENCODING>(handle, "");  // whatever curl can undo
  } else {
    // Pictures are compressed already, so none is asked for, and a body that a
    // server compresses unasked is kept as it came: framing alone then says
    // whether a picture is whole (curl does not fail a gzip stream that stops
    // early), and a few megabytes can never inflate into a file that fills
    // the disk. Chunks are still taken apart.
    setOption<CURLOPT_HTTP_CONTENT_DECODING>(handle, 0L);
  }
  setOption<CURLOPT_CONNECTTIMEOUT>(handle, settings.connectTimeoutSeconds);
  // The connect limit covers the name lookup: without this, a request that
  // timed out still waits for its resolver thread, as long as the system's
  // resolver takes (its own time-outs, attempts, servers and search list).
  setOption<CURLOPT_QUICK_EXIT>(handle, 1L);
  setOption<CURLOPT_LOW_SPEED_LIMIT>(handle, 1L);
  setOption<CURLOPT_LOW_SPEED_TIME>(handle, settings.stallSeconds);
  setOption<CURLOPT_TIMEOUT_MS>(handle, static_cast<long>(left.count()));
  setOption<CURLOPT_NOSIGNAL>(handle, 1L);
  setOption<CURLOPT_SSL_VERIFYPEER>(handle, 1L);
  setOption<CURLOPT_SSL_VERIFYHOST>(handle, 2L);
  if (!settings.certificateAuthorities.empty()) {
    setOption<CURLOPT_CAINFO>(handle, settings.certificateAuthorities);
  }
  // Proxies come from http_proxy, https_proxy and no_proxy, which curl reads
  // itself. Cookies, HSTS and alt-svc caches stay off: no response changes
  // what a later request says.
}

// An address as curl is to request it: the URL's scheme, host, port, path
// and query exactly as serialised, never its credentials or fragment. curl
// takes the path as it stands: no dot segment is resolved and nothing is
// encoded again.
Address requestAddress(const Url& url) {
  Address address(curl_url(), &curl_url_cleanup);
  if (!address) {
    throw Failure("cannot parse an address");
  }
  check(curl_url_set(address.get(), CURLUPART_URL, url.hrefToRequest().c_str(), CURLU_PATH_AS_IS));
  return address;
}

// The address that a page names, to be requested as written (url.h).
Url namedAddress(std::string_view text) {
  std::optional<Url> url = parseUrlAsWritten(text);
  if (!url) {
    throw Failure("not an http or https address");
  }
  return std::move(*url);
}

// A response's head, read line by line as it arrives: what the client needs
// before the body comes, and whether its framing can be trusted.
struct ResponseHead {
  long status = 0;
  std::optional<std::string> location;
  std::optional<curl_off_t> contentLength;

  bool redirects() const {
    return location && std::find(redirectStatuses.begin(), redirectStatuses.end(), status) !=
                           redirectStatuses.end();
  }

  // Takes one line; false when the message's framing is broken.
  bool read(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    // A status line starts the head of the next response (an interim one, a
    // proxy's answer to CONNECT, or the real one).
    if (line.starts_with("HTTP/")) {
      *this = ResponseHead{};
      const std::size_t space = line.find(' ');
      const std::string_view code =
          space == std::string_view::npos ? "" : line.substr(space + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status);
      return true;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      return true;
    }
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimmed(line.substr(colon + 1));
    if (namesField(name, "Location")) {
      if (!location) {
        location.emplace(value);
      }
    } else if (namesField(name, "Content-Length")) {
      return takeContentLength(value);
    }
    return true;
  }

 private:
  static std::string_view trimmed(std::string_view text) {
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
      return {};
    }
    return text.substr(start, text.find_last_not_of(" \t") - start + 1);
  }
  static bool namesField(std::string_view name, std::string_view field) {
    return std::equal(name.begin(), name.end(), field.begin(), field.end(), [](char a, char b) {
      return std::tolower(static_cast<unsigned char>(a)) ==
             std::tolower(static_cast<unsigned char>(b));
    });
  }

  // A length that differs from one given before, in this field or another,
  // or one that is no number, leaves the message's end unknown (RFC 9112,
  // section 6.3): curl would take the last value, and the rest of the body
  // would answer the next request on the connection.
  bool takeContentLength(std::string_view values) {
    while (true) {
      const std::size_t comma = values.find(',');
      const std::string_view value = trimmed(values.substr(0, comma));
      curl_off_t length = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
          length < 0 || (contentLength && *contentLength != length)) {
        return false;
      }
      contentLength = length;
      if (comma == std::string_view::npos) {
        return true;
      }
      values.remove_prefix(comma + 1);
    }
  }
};

// One response as it arrives: its head, and its body, handed to `keep` unless
// the response only redirects.
struct Transfer {
  ResponseHead head;
  const ByteSink& keep;
};

size_t readHeaderLine(char* data, size_t size, size_t count, void* transfer) {
  try {
    return static_cast<Transfer*>(transfer)->head.read({data, size * count}) ? size * count : 0;
  } catch (...) {
    return 0;  // curl then fails the request and closes its connection
  }
}

size_t takeBody(char* data, size_t size, size_t count, void* transfer) {
  const Transfer& taken = *static_cast<Transfer*>(transfer);
  if (taken.head.redirects()) {
    return size * count;  // a redirect's own page is nobody's
  }
  return taken.keep(data, size * count) ? size * count : 0;
}

// A page's bytes as they arrive, up to a limit counted after curl has undone
// any compression: an endless page, or a small one that inflates without end,
// must fail, not take the memory of a crawl that has hours to go.
struct PageBody {
  std::string bytes;
  std::size_t limit;

  bool append(const char* data, std::size_t length) noexcept {
    if (length > limit - bytes.size()) {
      return false;
    }
    try {
      // Grown by doubling as usual, but never past the limit.
      const std::size_t needed = bytes.size() + length;
      if (needed > bytes.capacity()) {
        bytes.reserve(std::min(std::max(needed, 2 * bytes.capacity()), limit));
      }
      bytes.append(data, length);
      return true;
    } catch (...) {
      return false;
    }
  }
};

// The sockets of curl's connections, known from the moment curl opens one to
// the moment it closes it, so that no file that happens to take a closed
// socket's number is ever mistaken for one.
class ConnectionSockets {
 public:
  ConnectionSockets() = default;
  ConnectionSockets(const ConnectionSockets&) = delete;
  ConnectionSockets& operator=(const ConnectionSockets&) = delete;

  // Has curl open and close its sockets through this table.
  void serve(CURL* handle) {
    setOption<CURLOPT_OPENSOCKETFUNCTION>(handle, &ConnectionSockets::open);
    setOption<CURLOPT_OPENSOCKETDATA>(handle, this);
    setOption<CURLOPT_CLOSESOCKETFUNCTION>(handle, &ConnectionSockets::close);
    setOption<CURLOPT_CLOSESOCKETDATA>(handle, this);
  }

  // Notes that the connection the last request used carries HTTP/2 or later.
  void noteMultiplexed(CURL* handle) {
    long version = 0;
    check(curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version));
    if (version < CURL_HTTP_VERSION_2_0) {
      return;
    }
    curl_socket_t socket = CURL_SOCKET_BAD;
    check(curl_easy_getinfo(handle, CURLINFO_ACTIVESOCKET, &socket));
    if (open_.contains(socket)) {
      open_[socket] = true;
    }
  }

  // Whether a kept-alive HTTP/1 connection holds bytes that arrived while it
  // was idle: nothing asked for them, so they must not answer the next
  // request sent there. (An HTTP/2 frame names its stream, so it cannot.)
  bool holdUnaskedBytes() const {
    return std::any_of(open_.begin(), open_.end(), [](const auto& connection) {
      char byte;
      return !connection.second && ::recv(connection.first, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    });
  }

 private:
  static curl_socket_t open(void* table, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t socket =
        ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (socket == CURL_SOCKET_BAD) {
      return socket;
    }
    try {
      static_cast<ConnectionSockets*>(table)->open_.emplace(socket, false);
      return socket;
    } catch (...) {
      ::close(socket);
      return CURL_SOCKET_BAD;
    }
  }
  static int close(void* table, curl_socket_t socket) {
    static_cast<ConnectionSockets*>(table)->open_.erase(socket);
    return ::close(socket);
  }

  std::map<curl_socket_t, bool> open_;  // every open socket, and whether it is multiplexed
};

}  // namespace

// The client's connections and caches. Every request starts from a fresh set
// of options.
class HttpClient::Session {
 public:
  Session(const Settings& settings, std::string_view referer)
      : settings_(settings),
        share_(curl_share_init(), &curl_share_cleanup),
        handle_(nullptr, &curl_easy_cleanup),
        address_(nullptr, &curl_url_cleanup),
        pageHeaders_(nullptr, &curl_slist_free_all) {
    if (!share_) {
      throw Failure("cannot start curl");
    }
    // Kept when the client starts afresh with new connections.
    check(curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS));
    check(curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION));
    startAfresh();
    addPageHeader(
        "User-Agent: Mozilla/5.0 (Macintosh; Intel Mac OS X 10_16_0) AppleWebKit/537.36 "
        "(KHTML, like Gecko) Chrome/80.0.3987.163 Safari/537.36");
    // List page 1's address as it is requested. A forum host that does not
    // parse fails every page request, so its Referer is never sent.
    const std::optional<Url> listPage1 = parseUrlAsWritten(referer);
    addPageHeader("Referer: " + (listPage1 ? listPage1->hrefToRequest() : std::string(referer)));
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  HttpPage page(std::string_view address) {
    PageBody body{{}, std::min(settings_.pageLimitBytes, largestPageBytes)};
    fetch(address, Wanted::pageText,
          [&](const char* data, std::size_t length) { return body.append(data, length); });
    return {std::move(body.bytes), finalContentType()};
  }

  long picture(std::string_view address, const ByteSink& keep) {
    return fetch(address, Wanted::pictureBytes, keep);
  }

 private:
  void addPageHeader(const std::string& header) {
    curl_slist* extended = curl_slist_append(pageHeaders_.get(), header.c_str());
    if (!extended) {
      throw Failure("cannot build the page request headers");
    }
    pageHeaders_.release();
    pageHeaders_.reset(extended);
  }

  // Drops every connection, but not the DNS cache and the TLS sessions,
  // which the share keeps.
  void startAfresh() {
    Easy fresh(curl_easy_init(), &curl_easy_cleanup);
    if (!fresh) {
      throw Failure("cannot start curl");
    }
    setOption<CURLOPT_SHARE>(fresh.get(), share_.get());
    handle_ = std::move(fresh);
  }

  // Requests `address`, following up to redirectLimit redirects, and hands
  // the last response's body to `keep`; returns that response's status.
  long fetch(std::string_view address, Wanted wanted, const ByteSink& keep) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(wanted == Wanted::pageText
                                                                    ? settings_.pageSeconds
                                                                    : settings_.pictureSeconds);
    Url target = namedAddress(address);
    for (int redirects = 0;; ++redirects) {
      Transfer transfer{{}, keep};
      perform(requestAddress(target), wanted, deadline, transfer);
      if (!transfer.head.redirects()) {
        return transfer.head.status;
      }
      if (redirects == redirectLimit) {
        throw Failure("too many redirects");
      }
      // Read as browsers read it, against the address that got the redirect.
      std::optional<Url> next = parseUrl(*transfer.head.location, &target);
      if (!next) {
        throw Failure("a redirect to no http or https address");
      }
      target = std::move(*next);
    }
  }

  void perform(Address target, Wanted wanted, std::chrono::steady_clock::time_point deadline,
               Transfer& transfer) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw Failure("a request past its time limit");
    }
    // Bytes that came on an idle connection would be read as the answer to
    // this request; curl looks for them at most once a second.
    if (sockets_.holdUnaskedBytes()) {
      startAfresh();
    }
    curl_easy_reset(handle_.get());
    applyHttpPolicy(handle_.get(), settings_, wanted, left);
    sockets_.serve(handle_.get());
    address_ = std::move(target);
    setOption<CURLOPT_CURLU>(handle_.get(), address_.get());
    if (wanted == Wanted::pageText) {
      setOption<CURLOPT_HTTPHEADER>(handle_.get(), pageHeaders_.get());
    }
    setOption<CURLOPT_HEADERFUNCTION>(handle_.get(), readHeaderLine);
    setOption<CURLOPT_HEADERDATA>(handle_.get(), &transfer);
    setOption<CURLOPT_WRITEFUNCTION>(handle_.get(), takeBody);
    setOption<CURLOPT_WRITEDATA>(handle_.get(), &transfer);
    check(curl_easy_perform(handle_.get()));
    sockets_.noteMultiplexed(handle_.get());
  }

  // The MIME type that the Content-Type fields of the last response give,
  // serialised; "" for none.
  std::string finalContentType() {
    std::vector<std::string> fields;
    curl_header* header = nullptr;
    for (std::size_t index = 0;; ++index) {
      const CURLHcode found =
          curl_easy_header(handle_.get(), "Content-Type", index, CURLH_HEADER, -1, &header);
      if (found == CURLHE_MISSING || found == CURLHE_NOHEADERS || found == CURLHE_BADINDEX) {
        break;
      }
      if (found != CURLHE_OK) {
        throw Failure("cannot read a response's headers");
      }
      fields.emplace_back(header->value);
      if (index + 1 == header->amount) {
        break;
      }
    }
    const std::optional<MimeType> mimeType = extractMimeType(fields);
    return mimeType ? mimeType->serialized() : "";
  }

  const Settings& settings_;
  Share share_;                // outlives every handle that uses it
  ConnectionSockets sockets_;  // outlives the handle, which closes its sockets through it
  Easy handle_;
  Address address_;  // read by curl until the next request
  HeaderList pageHeaders_;
};

HttpClient::HttpClient(const Settings& settings, std::string_view referer)
    : session_(std::make_unique<Session>(settings, referer)) {}

HttpClient::~HttpClient() = default;

HttpPage HttpClient::page(std::string_view address) {
  return session_->page(address);
}

long HttpClient::picture(std::string_view address, const ByteSink& keep) {
  return session_->picture(address, keep);
}

}  // namespace sorvelshe
