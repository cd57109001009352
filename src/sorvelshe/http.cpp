// sorvelshe/http.cpp: the crawl's HTTP client on libcurl, and its policy.
// See http.h; the walk (crawl.cpp) is its caller.
#include "sorvelshe/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "sorvelshe/failure.h"
#include "sorvelshe/responsehead.h"
#include "sorvelshe/url.h"
#include "text/mimetype.h"
#include "text/pagetext.h"

namespace sorvelshe {

namespace {

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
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
  // HTTP/2 only where TLS negotiates it (ALPN), never h2c: a plain connection
  // always speaks HTTP/1, whatever a status line claims.
  setOption<CURLOPT_HTTP_VERSION>(handle, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // A proxy's answer to CONNECT is no head of the response asked for.
  setOption<CURLOPT_SUPPRESS_CONNECT_HEADERS>(handle, 1L);
  if (wanted == Wanted::pageText) {
    setOption<CURLOPT_ACCEPT_ENCODING>(handle, "");  // whatever curl can undo
  } else {
    // Pictures are compressed already, so none is asked for, and a body that a
    // server compresses unasked is kept as it came: framing alone then says
    // whether a picture is whole (curl does not fail a gzip stream that stops
    // early), and a few megabytes can never inflate into a file that fills
    // the disk. Chunks come as sent too, for the client to take apart by
    // rules stricter than curl's (Transfer); curl still finds where they end.
    setOption<CURLOPT_HTTP_CONTENT_DECODING>(handle, 0L);
    setOption<CURLOPT_HTTP_TRANSFER_DECODING>(handle, 0L);
  }
  // A name is looked up again for every new connection: a crawl runs for
  // hours, and a host that moves would otherwise be sought at its old address
  // until curl's own cache expired, whatever the name's TTL. The system's
  // resolver keeps its own cache by TTL; a kept-alive connection is reused
  // without a lookup, as before.
  setOption<CURLOPT_DNS_CACHE_TIMEOUT>(handle, 0L);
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

// A response's head (responsehead.h), and whether it redirects.
struct ReceivedHead : ResponseHead {
  bool redirects() const {
    return location && std::find(redirectStatuses.begin(), redirectStatuses.end(), status) !=
                           redirectStatuses.end();
  }
};

// One response as it arrives: its head, and its body, handed to `keep` unless
// the response only redirects. A picture's chunks come as they were sent and
// are taken apart here, by the same strict rules as its head.
//
// It also counts every byte of the response that curl shows: the lines of its
// heads, the raw bytes read after them (curl's debug callback shows them
// before it takes chunks apart or inflates them, and also what it reads past
// the body's end), and what it reports passing over after a head that frames
// no body. At a head line that begins with a NUL, libcurl 7.88 stops reading
// the head and drops the rest of that read unseen, then goes on with the next
// read as if nothing had been there; so one response could pass for another,
// or a head that never ended for one that did. Only the count tells.
struct Transfer {
  ReceivedHead head;
  const ByteSink& keep;
  bool rawChunks = false;
  ChunkedBody chunks = {};
  std::uint64_t bytesShown = 0;
  bool bodyTaken = false;      // bytes of a body went to `keep`
  bool endedByGoaway = false;  // the server ended its HTTP/2 connection, with no error

  // Forgets what arrived, for the request to be made again.
  void restart() {
    head = {};
    chunks = {};
    bytesShown = 0;
    endedByGoaway = false;
  }
};

size_t readHeaderLine(char* data, size_t size, size_t count, void* transfer) {
  Transfer& taken = *static_cast<Transfer*>(transfer);
  try {
    // A status line after the final head: curl asks again by itself, within
    // the same transfer, where an HTTP/2 server demands HTTP/1.1
    // (HTTP_1_1_REQUIRED), and hands the new answer to the same body. No
    // field name begins so, as "/" is no token character.
    if (taken.head.ended() && std::string_view(data, size * count).starts_with("HTTP/")) {
      if (taken.bodyTaken) {
        return 0;  // one picture of two answers
      }
      taken.restart();
    }
    // Trailers, after the final head, came within the raw bytes already.
    if (!taken.head.ended()) {
      taken.bytesShown += size * count;
    }
    return taken.head.read({data, size * count}) ? size * count : 0;
  } catch (...) {
    return 0;  // curl then fails the request and closes its connection
  }
}

// What curl's debug callback shows of the bytes it read: the raw bytes after
// a head, and the bytes it passes over after a head that frames no body.
int noteBytesRead(CURL*, curl_infotype type, char* data, size_t size, void* transfer) {
  Transfer& taken = *static_cast<Transfer*>(transfer);
  if (type == CURLINFO_DATA_IN) {
    taken.bytesShown += size;
  } else if (type == CURLINFO_TEXT) {
    // libcurl 7.88's own words; should they change, such bytes count as
    // unseen, or an HTTP/2 connection's end as a failure, and a response
    // fails rather than pass.
    constexpr std::string_view passedOver = "Excess found: excess = ";
    const std::string_view text(data, size);
    if (text.starts_with("recveived GOAWAY, error=0,")) {
      taken.endedByGoaway = true;
    }
    if (text.starts_with(passedOver) && text.ends_with("(zero-length body)\n")) {
      std::uint64_t excess = 0;
      const char* digits = text.data() + passedOver.size();
      if (std::from_chars(digits, text.data() + text.size(), excess).ec == std::errc()) {
        taken.bytesShown += excess;
      }
    }
  }
  return 0;
}

size_t takeBody(char* data, size_t size, size_t count, void* transfer) {
  Transfer& taken = *static_cast<Transfer*>(transfer);
  if (taken.head.redirects()) {
    return size * count;  // a redirect's own page is nobody's
  }
  try {
    taken.bodyTaken = taken.bodyTaken || size * count > 0;
    const bool kept = taken.rawChunks && taken.head.chunked()
                          ? taken.chunks.take({data, size * count}, taken.keep)
                          : taken.keep(data, size * count);
    return kept ? size * count : 0;
  } catch (...) {
    return 0;
  }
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

// What the connection of a request turned out to be.
struct ConnectionUsed {
  bool tls = false;              // it speaks TLS
  bool multiplexed = false;      // HTTP/2, as TLS negotiated it (ALPN)
  bool closeNotifyRead = false;  // the server's TLS close_notify came during the request
  bool closed = false;           // curl closed it before the request was over
};

// How many bytes of a TCP socket's stream the program has read so far, its
// FIN aside: what the system received on it, less what still waits to be
// read. Nothing when the system cannot tell.
std::optional<std::uint64_t> bytesReadFrom(curl_socket_t socket) {
  // The kernel's TCP states (its uapi header does not name them) in which
  // the peer's FIN has come, which counts as a byte of the stream received.
  constexpr std::array<std::uint8_t, 4> finReceived{8 /* CLOSE_WAIT */, 9 /* LAST_ACK */,
                                                    11 /* CLOSING */, 6 /* TIME_WAIT */};
  const auto tcpInfo = [socket](tcp_info& info) {
    socklen_t length = sizeof info;
    return ::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           length >= offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received;
  };
  // Bytes, and the FIN, may arrive between the questions, and the kernel
  // tells the state apart from the count: asked again until nothing came in
  // between. A sender cannot keep that up for long, as the bytes that nobody
  // reads soon fill the window; a count that does not settle within a
  // second is no count.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  do {
    int waitingBefore = 0;
    int waitingAfter = 0;
    tcp_info info{};
    tcp_info again{};
    if (::ioctl(socket, SIOCINQ, &waitingBefore) != 0 || !tcpInfo(info) || !tcpInfo(again) ||
        ::ioctl(socket, SIOCINQ, &waitingAfter) != 0) {
      return std::nullopt;
    }
    if (waitingBefore == waitingAfter && info.tcpi_state == again.tcpi_state &&
        info.tcpi_bytes_received == again.tcpi_bytes_received) {
      const bool fin =
          std::find(finReceived.begin(), finReceived.end(), again.tcpi_state) != finReceived.end();
      return again.tcpi_bytes_received - static_cast<std::uint64_t>(waitingAfter) - (fin ? 1 : 0);
    }
    std::this_thread::yield();
  } while (std::chrono::steady_clock::now() < giveUp);
  return std::nullopt;
}

// Whether curl speaks TLS through the very OpenSSL this program is linked
// with, so that its TLS objects can be asked about what they hold.
bool curlUsesOurOpenSsl() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  return curl && curl->ssl_version &&
         std::string_view(curl->ssl_version) ==
             "OpenSSL/" + std::string(OpenSSL_version(OPENSSL_VERSION_STRING));
}

// Whether `address` (from getsockname or getpeername) is the one curl names
// by its text and port.
bool isEndpoint(const sockaddr_storage& address, const char* text, int port) {
  if (address.ss_family == AF_INET) {
    const auto& ipv4 = reinterpret_cast<const sockaddr_in&>(address);
    in_addr named{};
    return ::inet_pton(AF_INET, text, &named) == 1 && named.s_addr == ipv4.sin_addr.s_addr &&
           ntohs(ipv4.sin_port) == port;
  }
  if (address.ss_family == AF_INET6) {
    const auto& ipv6 = reinterpret_cast<const sockaddr_in6&>(address);
    in6_addr named{};
    return ::inet_pton(AF_INET6, text, &named) == 1 &&
           std::memcmp(&named, &ipv6.sin6_addr, sizeof named) == 0 && ntohs(ipv6.sin6_port) == port;
  }
  return false;
}

// The connections curl keeps between requests, known by their sockets from
// the moment curl opens one to the moment it closes it (so that no file that
// happens to take a closed socket's number is ever mistaken for one), and
// looked at each time just before a request goes out on one.
//
// Bytes that a kept-alive HTTP/1 connection holds then, which nothing asked
// for, would be read as the answer to that request. They may wait in the
// kernel (they came while the connection was idle) or, over TLS, decrypted
// inside OpenSSL (the rest of a record whose first bytes ended a body of
// known length). Such a connection is shut down before the request is sent:
// curl then fails to send on it, closes it and sends the request again on a
// fresh connection, and every other connection stays; so is one that its
// server reset while it idled, or ended with its TLS close_notify. An HTTP/2
// frame names its stream, so an HTTP/2 connection cannot hold an answer to
// another request.
//
// Over plain TCP it also counts the bytes of its stream that a request's
// response took, from the kernel's own count, for the client to hold against
// what curl showed of them (Transfer). Over TLS the kernel counts encrypted
// bytes, and neither OpenSSL nor libcurl tells how many decrypted ones curl
// read, so there nothing is counted.
class ConnectionSockets {
 public:
  ConnectionSockets() : curlUsesOurOpenSsl_(curlUsesOurOpenSsl()) {}
  ConnectionSockets(const ConnectionSockets&) = delete;
  ConnectionSockets& operator=(const ConnectionSockets&) = delete;

  // Has curl open and close its sockets through this table, and look at a
  // connection before `handle`'s next request goes out on it.
  void serve(CURL* handle) {
    handle_ = handle;
    tls_ = nullptr;
    used_ = {};
    socket_ = CURL_SOCKET_BAD;
    readBefore_.reset();
    readAfter_.reset();
    setOption<CURLOPT_OPENSOCKETFUNCTION>(handle, &ConnectionSockets::open);
    setOption<CURLOPT_OPENSOCKETDATA>(handle, this);
    setOption<CURLOPT_CLOSESOCKETFUNCTION>(handle, &ConnectionSockets::close);
    setOption<CURLOPT_CLOSESOCKETDATA>(handle, this);
    setOption<CURLOPT_PREREQFUNCTION>(handle, &ConnectionSockets::beforeRequest);
    setOption<CURLOPT_PREREQDATA>(handle, this);
    if (curlUsesOurOpenSsl_) {
      setOption<CURLOPT_SSL_CTX_FUNCTION>(handle, &ConnectionSockets::watchTls);
      setOption<CURLOPT_SSL_CTX_DATA>(handle, this);
    }
  }

  // What the connection of the request since serve() turned out to be.
  const ConnectionUsed& used() const { return used_; }

  // How many bytes of its connection's stream the request since serve() has
  // read, response and all; nothing over TLS. Throws when the system cannot
  // tell.
  std::optional<std::uint64_t> bytesRead() {
    if (!readBefore_) {
      return std::nullopt;
    }
    if (!readAfter_ && socket_ != CURL_SOCKET_BAD) {
      readAfter_ = bytesReadFrom(socket_);
    }
    if (!readAfter_ || *readAfter_ < *readBefore_) {
      throw Failure("cannot count what a response took of its connection");
    }
    return *readAfter_ - *readBefore_;
  }

  // Shuts down the connection of the request since serve(), unless it is
  // gone already or is HTTP/2, whose streams frame themselves: what it holds
  // can no longer be trusted, and curl opens a fresh one for the next request.
  void retire() const {
    if (socket_ != CURL_SOCKET_BAD && !used_.multiplexed) {
      ::shutdown(socket_, SHUT_RDWR);
    }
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
    ConnectionSockets& self = *static_cast<ConnectionSockets*>(table);
    if (socket == self.socket_) {
      if (self.readBefore_) {
        self.readAfter_ = bytesReadFrom(socket);
      }
      self.socket_ = CURL_SOCKET_BAD;
      self.used_.closed = true;
    }
    self.open_.erase(socket);
    return ::close(socket);
  }

  // Called once curl has a connection for the request, and before it sends.
  static int beforeRequest(void* table, char* remoteAddress, char* localAddress, int remotePort,
                           int localPort) {
    ConnectionSockets& self = *static_cast<ConnectionSockets*>(table);
    try {
      self.lookAtTls();
      const auto find = [&](auto&& peerMatches) {
        return std::find_if(self.open_.begin(), self.open_.end(), [&](const auto& candidate) {
          return endsAt(candidate.first, &::getsockname, localAddress, localPort) &&
                 peerMatches(candidate.first);
        });
      };
      // The connection curl chose, known by its two ends; one that its server
      // reset while it idled has lost its peer, and is known by its own end.
      auto connection = find([&](curl_socket_t socket) {
        return endsAt(socket, &::getpeername, remoteAddress, remotePort);
      });
      const bool reset = connection == self.open_.end();
      if (reset) {
        connection = find([](curl_socket_t socket) { return !hasPeer(socket); });
      }
      if (connection == self.open_.end()) {
        return CURL_PREREQFUNC_ABORT;  // a connection that cannot be looked at carries nothing
      }
      // A fresh connection holds no rest of an earlier exchange. (Over TLS
      // its kernel buffer may well hold the server's session tickets.)
      const bool carriedRequests = std::exchange(connection->second, true);
      if (reset || (carriedRequests &&
                    (self.endedByServer() ||
                     (!self.used_.multiplexed && self.holdsUnaskedBytes(connection->first))))) {
        ::shutdown(connection->first, SHUT_RDWR);
      }
      // The request goes out on this connection now, or curl retries on a
      // fresh one, and comes here again.
      self.socket_ = connection->first;
      self.readAfter_.reset();
      self.readBefore_.reset();
      if (!self.used_.tls) {
        self.readBefore_ = bytesReadFrom(connection->first);
        if (!self.readBefore_) {
          return CURL_PREREQFUNC_ABORT;
        }
      }
      return CURL_PREREQFUNC_OK;
    } catch (...) {
      return CURL_PREREQFUNC_ABORT;
    }
  }

  // Whether `socket` is still connected to a peer.
  static bool hasPeer(curl_socket_t socket) {
    sockaddr_storage end{};
    socklen_t length = sizeof end;
    return ::getpeername(socket, reinterpret_cast<sockaddr*>(&end), &length) == 0;
  }

  // Whether one end of `socket`, as `name` (getsockname or getpeername) gives
  // it, is the address and port that curl names.
  static bool endsAt(curl_socket_t socket, int (*name)(int, sockaddr*, socklen_t*),
                     const char* address, int port) {
    sockaddr_storage end{};
    socklen_t length = sizeof end;
    return name(socket, reinterpret_cast<sockaddr*>(&end), &length) == 0 &&
           isEndpoint(end, address, port);
  }

  // Notes whether the request's connection speaks TLS, and, through OpenSSL,
  // which TLS object it has and whether it negotiated HTTP/2.
  void lookAtTls() {
    tls_ = nullptr;
    used_ = {};
    curl_tlssessioninfo* info = nullptr;
    check(curl_easy_getinfo(handle_, CURLINFO_TLS_SSL_PTR, &info));
    if (!info || !info->internals) {
      return;
    }
    used_.tls = true;
    if (info->backend != CURLSSLBACKEND_OPENSSL || !curlUsesOurOpenSsl_) {
      return;
    }
    tls_ = static_cast<const SSL*>(info->internals);
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(tls_, &protocol, &length);
    used_.multiplexed = length == 2 && std::memcmp(protocol, "h2", 2) == 0;
  }

  // Whether the server has ended the connection with its close_notify while
  // it idled. libcurl 7.88 reads that alert when it checks an idle HTTP/2
  // connection, and still takes the connection for alive: the request would
  // go out on it and fail, where a fresh one would do.
  bool endedByServer() const {
    return tls_ && (SSL_get_shutdown(tls_) & SSL_RECEIVED_SHUTDOWN) != 0;
  }

  bool holdsUnaskedBytes(curl_socket_t socket) const {
    char byte;
    return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0 ||
           (tls_ && (SSL_pending(tls_) > 0 || SSL_has_pending(tls_) == 1));
  }

  // Has OpenSSL tell the TLS events of a new connection.
  static CURLcode watchTls(CURL*, void* context, void* table) {
    SSL_CTX_set_app_data(static_cast<SSL_CTX*>(context), table);
    SSL_CTX_set_info_callback(static_cast<SSL_CTX*>(context), &ConnectionSockets::noteTlsEvent);
    return CURLE_OK;
  }

  // Notes a close_notify that the server sent on the request's connection.
  // Only an alert read counts: `where` also has SSL_CB_ALERT's bit set for
  // the alert this client sends itself when it closes a connection.
  static void noteTlsEvent(const SSL* tls, int where, int alert) {
    if (where != SSL_CB_READ_ALERT || (alert & 0xFF) != SSL_AD_CLOSE_NOTIFY) {
      return;
    }
    auto* self = static_cast<ConnectionSockets*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(tls)));
    if (self && tls == self->tls_) {
      self->used_.closeNotifyRead = true;
    }
  }

  const bool curlUsesOurOpenSsl_;
  CURL* handle_ = nullptr;    // of the request under way
  const SSL* tls_ = nullptr;  // the TLS object of its connection, through OpenSSL
  ConnectionUsed used_;
  curl_socket_t socket_ = CURL_SOCKET_BAD;   // its connection, while open
  std::optional<std::uint64_t> readBefore_;  // of that stream, read before it (plain TCP)
  std::optional<std::uint64_t> readAfter_;   // read once its connection closed
  std::map<curl_socket_t, bool> open_;  // every open socket, and whether it has carried a request
};

}  // namespace

// The client's connections and caches. Every request starts from a fresh set
// of options.
class HttpClient::Session {
 public:
  Session(const Settings& settings, std::string_view referer)
      : settings_(settings),
        handle_(curl_easy_init(), &curl_easy_cleanup),
        address_(nullptr, &curl_url_cleanup),
        pageHeaders_(nullptr, &curl_slist_free_all) {
    if (!handle_) {
      throw Failure("cannot start curl");
    }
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

  // Requests `address`, following up to redirectLimit redirects, and hands
  // the last response's body to `keep`; returns that response's status.
  long fetch(std::string_view address, Wanted wanted, const ByteSink& keep) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(wanted == Wanted::pageText
                                                                    ? settings_.pageSeconds
                                                                    : settings_.pictureSeconds);
    Url target = namedAddress(address);
    // A page's address is requested as written, but a Location is read as
    // browsers read it, against the address that got the redirect as the URL
    // Standard reads that: "../" in it resolved, never built on.
    std::optional<Url> base = parseUrl(address);
    if (!base) {
      throw Failure("not an http or https address");
    }
    for (int redirects = 0;; ++redirects) {
      Transfer transfer{{}, keep, wanted == Wanted::pictureBytes};
      perform(requestAddress(target), wanted, deadline, transfer);
      if (!transfer.head.redirects()) {
        return transfer.head.status;
      }
      if (redirects == redirectLimit) {
        throw Failure("too many redirects");
      }
      std::optional<Url> next = parseUrl(*transfer.head.location, &*base);
      if (!next) {
        throw Failure("a redirect to no http or https address");
      }
      target = std::move(*next);
      base = target;
    }
  }

  void perform(Address target, Wanted wanted, std::chrono::steady_clock::time_point deadline,
               Transfer& transfer) {
    address_ = std::move(target);
    const CURLcode result = performOnce(wanted, deadline, transfer, false);
    if (result != CURLE_OK && diedBeforeAnAnswer(result, transfer)) {
      // A kept-alive connection that its server ended just as the request
      // went out: curl sends again by itself over HTTP/1, but not over
      // HTTP/2. Each request is the crawl's own, and a connection kept for it
      // must not be what fails it.
      transfer.restart();
      check(performOnce(wanted, deadline, transfer, true));
    } else {
      check(result);
    }
    try {
      checkWhole(wanted, transfer);
    } catch (...) {
      // curl would keep the connection for the next request, but it holds
      // what this response left: a reading of it that cannot be trusted.
      sockets_.retire();
      throw;
    }
    // A response that gives a length beside its transfer codings may have
    // been meant for a reader that takes the length (RFC 9112, section 6.3).
    if (transfer.head.transferEncoding && transfer.head.contentLength) {
      sockets_.retire();
    }
  }

  // Whether a request that failed with `result` went out on a connection kept
  // from an earlier one, which ended before any byte of an answer came.
  bool diedBeforeAnAnswer(CURLcode result, const Transfer& transfer) const {
    constexpr std::array<CURLcode, 6> connectionEnded{CURLE_GOT_NOTHING, CURLE_PARTIAL_FILE,
                                                      CURLE_RECV_ERROR,  CURLE_SEND_ERROR,
                                                      CURLE_HTTP2,       CURLE_HTTP2_STREAM};
    long newConnections = 0;
    return std::find(connectionEnded.begin(), connectionEnded.end(), result) !=
               connectionEnded.end() &&
           curl_easy_getinfo(handle_.get(), CURLINFO_NUM_CONNECTS, &newConnections) == CURLE_OK &&
           newConnections == 0 && transfer.head.status == 0 && transfer.bytesShown == 0;
  }

  // One try at the request for address_, on a fresh connection when `fresh`
  // says so; curl's result.
  CURLcode performOnce(Wanted wanted, std::chrono::steady_clock::time_point deadline,
                       Transfer& transfer, bool fresh) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw Failure("a request past its time limit");
    }
    curl_easy_reset(handle_.get());
    applyHttpPolicy(handle_.get(), settings_, wanted, left);
    sockets_.serve(handle_.get());
    setOption<CURLOPT_FRESH_CONNECT>(handle_.get(), fresh ? 1L : 0L);
    setOption<CURLOPT_CURLU>(handle_.get(), address_.get());
    if (wanted == Wanted::pageText) {
      setOption<CURLOPT_HTTPHEADER>(handle_.get(), pageHeaders_.get());
    }
    setOption<CURLOPT_HEADERFUNCTION>(handle_.get(), readHeaderLine);
    setOption<CURLOPT_HEADERDATA>(handle_.get(), &transfer);
    setOption<CURLOPT_WRITEFUNCTION>(handle_.get(), takeBody);
    setOption<CURLOPT_WRITEDATA>(handle_.get(), &transfer);
    // Verbose only so that the debug callback sees what curl read; it writes
    // nothing anywhere.
    setOption<CURLOPT_DEBUGFUNCTION>(handle_.get(), noteBytesRead);
    setOption<CURLOPT_DEBUGDATA>(handle_.get(), &transfer);
    setOption<CURLOPT_VERBOSE>(handle_.get(), 1L);
    return curl_easy_perform(handle_.get());
  }

  // Throws unless the response that curl took whole is whole by the client's
  // reading too.
  void checkWhole(Wanted wanted, const Transfer& transfer) {
    // A head that stops short, at the connection's end, frames nothing.
    if (!transfer.head.ended()) {
      throw Failure("a response whose head never ended");
    }
    const std::optional<std::uint64_t> bytesRead = sockets_.bytesRead();
    if (bytesRead && *bytesRead != transfer.bytesShown) {
      throw Failure("a response with bytes that curl passed over unseen");
    }
    if (transfer.head.redirects()) {
      // One reader follows the first, another the last, and browsers
      // follow none.
      if (transfer.head.locationsDiffer) {
        throw Failure("a redirect to two places");
      }
      return;
    }
    if (transfer.head.unframed()) {
      checkUnframedBodyWhole(wanted);
    }
    // libcurl 7.88 ends an HTTP/2 picture with a length once that many bytes
    // came, whether or not its stream ended. Where the connection then fails
    // in the same read (a frame of the server's that breaks HTTP/2), DATA
    // beyond the length, which nghttp2 refuses, is lost unseen with it: such
    // a picture is not known to be whole. A server's GOAWAY ends a connection
    // in good order.
    const ConnectionUsed& used = sockets_.used();
    if (wanted == Wanted::pictureBytes && used.multiplexed && used.closed &&
        !transfer.endedByGoaway) {
      throw Failure("an HTTP/2 picture whose connection failed as it came");
    }
    if (transfer.rawChunks && transfer.head.chunked() && transfer.head.hasBody() &&
        !transfer.chunks.whole()) {
      throw Failure("a chunked body that did not end where curl ended it");
    }
  }

  // A body that neither a length nor chunks frame ends where its connection
  // or stream ends, and curl takes any such end for the end of the body.
  // Over TLS, a connection that ends without the server's close_notify may
  // have been cut by anyone on the way (RFC 9112, section 9.8). An HTTP/2
  // stream that the server resets (RST_STREAM, even NO_ERROR) before the
  // body's end looks to libcurl 7.88 the same as one that ends whole, so a
  // picture over HTTP/2 needs a length; a page cut short only names fewer
  // threads or pictures.
  void checkUnframedBodyWhole(Wanted wanted) const {
    const ConnectionUsed& used = sockets_.used();
    if (used.multiplexed) {
      if (wanted == Wanted::pictureBytes) {
        throw Failure("a picture over HTTP/2 without a length");
      }
    } else if (used.tls && !used.closeNotifyRead) {
      throw Failure("a body whose TLS connection ended without close_notify");
    }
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
