// sorvelshe/url.h: addresses read as browsers read them. The WHATWG URL
// Standard's basic URL parser, its host parser (UTS #46 through ICU, the IPv4
// forms, IPv6) and its URL serializer, for the two schemes the crawl can
// request, http and https.
//
// The HTTP client (http.cpp) reads every address it requests through here,
// and so do the tests. Nothing here knows of HTTP or of curl: it is text in,
// text out, and keeps no state.
//
// Two ways in, one parser:
// - parseUrl reads an address as the standard does, optionally relative to a
//   base: the client reads a redirect's Location with it, against the address
//   of the request that got the redirect.
// - parseUrlAsWritten reads an address that a page names, which the crawl
//   requests as written: its scheme, credentials, host and port exactly as
//   parseUrl reads them (so "http://０x7f.1/" is 127.0.0.1, and a host that
//   the standard refuses is refused), its path and query as they stand. A
//   thread link's "//" and "../" are requested so, not resolved.
//
// Both take UTF-8 text. A byte that is not part of valid UTF-8 reads as
// U+FFFD, as the Encoding Standard's UTF-8 decoder reads it: a browser parses
// text it has decoded already. In a path, query or fragment it becomes
// %EF%BF%BD; in a host it fails. Both fail for every address whose scheme
// would not be http or https (ftp:, file:, data:, ws:, ...): the crawl cannot
// request those.
//
// A URL keeps its credentials, as parsed, but the address to request
// (Url::hrefToRequest) never holds them, and never a fragment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvelshe {

// An http or https URL, its parts as the URL Standard keeps them: every part
// ASCII, percent-encoded where the standard encodes.
struct Url {
  std::string scheme;                   // "http" or "https"
  std::string username;                 // "" for none
  std::string password;                 // "" for none
  std::string host;                     // a domain, a dotted IPv4 address or [an IPv6 address]
  std::optional<std::uint16_t> port;    // none for the scheme's default port
  std::string path;                     // "/" and the segments, each after a "/"
  std::optional<std::string> query;     // without its "?"
  std::optional<std::string> fragment;  // without its "#"

  // The whole URL as the standard serialises it (a browser's href).
  std::string href() const;
  // What is requested: the serialised URL without credentials and fragment.
  std::string hrefToRequest() const;
};

// The URL that `input` names, read by the standard's basic URL parser
// relative to `base` when one is given; nothing where the standard fails, or
// where the result's scheme is not http or https.
std::optional<Url> parseUrl(std::string_view input, const Url* base = nullptr);

// The URL that an absolute address names, with its path and query as
// written: everything up to the path read as parseUrl reads it; after that,
// no dot segment is resolved and a backslash stays a backslash, and only
// spaces, control characters and bytes beyond ASCII are percent-encoded
// (UTF-8). Tabs, line breaks and the spaces and controls at either end are
// dropped first, as for every address. Nothing where parseUrl(input) fails.
std::optional<Url> parseUrlAsWritten(std::string_view input);

}  // namespace sorvelshe
