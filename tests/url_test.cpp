// The address parser (sorvelshe/url.h) case by case, against what the WHATWG
// URL Standard makes of each address: every state of the basic URL parser
// that an http or https address reaches, the host parser's domains and IPv4
// and IPv6 forms, and the serializer; then the reading of an address whose
// path is kept as written, and the address that is requested.
#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>

#include "sorvelshe/url.h"

namespace {

using namespace std::string_literals;

constexpr const char* noBase = nullptr;
constexpr const char* failure = nullptr;
// The base of most references: a path, a query and a fragment.
constexpr const char* base = "http://example.org/foo/bar?q#f";

struct Case {
  std::string name;
  std::string input;
  const char* relativeTo;  // a base address, or noBase
  const char* href;        // the address parsed and serialised, or failure
};

std::string shown(const std::optional<sorvelshe::Url>& url) {
  return url ? url->href() : "(failure)";
}

// Parses every case. An absolute address is read as written too: up to its
// path, that reading must agree with the standard's.
template <std::size_t size>
void expectParsed(const Case (&cases)[size]) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<sorvelshe::Url> baseUrl;
    if (c.relativeTo) {
      baseUrl = sorvelshe::parseUrl(c.relativeTo);
      ASSERT_TRUE(baseUrl) << c.relativeTo;
    }
    const auto url = sorvelshe::parseUrl(c.input, baseUrl ? &*baseUrl : nullptr);
    EXPECT_EQ(shown(url), c.href ? c.href : "(failure)") << "input: " << c.input;
    if (!c.relativeTo) {
      const auto asWritten = sorvelshe::parseUrlAsWritten(c.input);
      ASSERT_EQ(asWritten.has_value(), url.has_value()) << "as written: " << shown(asWritten);
      if (url) {
        EXPECT_EQ(asWritten->scheme, url->scheme);
        EXPECT_EQ(asWritten->username, url->username);
        EXPECT_EQ(asWritten->password, url->password);
        EXPECT_EQ(asWritten->host, url->host);
        EXPECT_EQ(asWritten->port, url->port);
      }
    }
  }
}

// Absolute addresses: what is trimmed and removed before parsing, slashes and
// backslashes after the scheme, and what has no host.
TEST(ParseUrl, ReadsAbsoluteAddresses) {
  const Case cases[] = {
      {"lower-case scheme and host", "HTTP://Example.ORG/a", noBase, "http://example.org/a"},
      {"https", "https://example.org", noBase, "https://example.org/"},
      {"leading and trailing spaces and controls trimmed", "\000\037 http://example.org/a \001 "s,
       noBase, "http://example.org/a"},
      {"a tab, line feed and carriage return removed anywhere",
       "ht\ttp://exa\nmple.org/a\rb?c\td#e\nf", noBase, "http://example.org/ab?cd#ef"},
      {"no path becomes /", "http://example.org", noBase, "http://example.org/"},
      {"an empty query and fragment stay", "http://example.org/?#", noBase,
       "http://example.org/?#"},
      {"only a query", "http://example.org?q", noBase, "http://example.org/?q"},
      {"only a fragment", "http://example.org#f", noBase, "http://example.org/#f"},
      {"backslashes as slashes", "http:\\\\example.org\\a\\b", noBase, "http://example.org/a/b"},
      {"a backslash ends the authority", "http://evil.example\\@127.0.0.1/x.jpg", noBase,
       "http://evil.example/@127.0.0.1/x.jpg"},
      {"any number of slashes before the host", "http:////example.org/a", noBase,
       "http://example.org/a"},
      {"a scheme without slashes and no base", "http:example.org/a", noBase,
       "http://example.org/a"},
      {"one slash and no base", "http:/example.org/a", noBase, "http://example.org/a"},
      {"https without slashes relative to an http base", "https:example.org/a", base,
       "https://example.org/a"},
      {"no host", "http://", noBase, failure},
      {"no host before the path", "http:///", noBase, failure},
      {"no host before a query", "http://?q", noBase, failure},
      {"a scheme-relative address without a base", "//example.org/a", noBase, failure},
      {"a path without a base", "a.jpg", noBase, failure},
      {"empty without a base", "", noBase, failure},
      {"a path-less address with a colon and @ on a base", "http::@c:29", base,
       "http://example.org/foo/:@c:29"},
      {"a scheme, one slash and credentials", "http:/a:b@www.example.com", noBase,
       "http://a:b@www.example.com/"},
      {"backslashes around credentials", "http:\\\\a\\b:c\\d@foo.com\\", noBase,
       "http://a/b:c/d@foo.com/"},
      {"a backslash then @ in the path", "http://foo.com/\\@", noBase, "http://foo.com//@"},
      {"two backslashes for a path", "http://example.org/\\\\", noBase, "http://example.org///"},
      {"spaces and a tab only, on a base", "  \t  ", base, "http://example.org/foo/bar?q"},
  };
  expectParsed(cases);
}

// Only http and https can be requested: every other scheme fails, special
// (ftp, file, ws) or not, with or without a base.
TEST(ParseUrl, RefusesEveryOtherScheme) {
  const Case cases[] = {
      {"ftp", "ftp://example.org/a", noBase, failure},
      {"file", "file:///etc/passwd", noBase, failure},
      {"ws", "ws://example.org/", noBase, failure},
      {"wss", "wss://example.org/", noBase, failure},
      {"data", "data:image/png;base64,AAAA", noBase, failure},
      {"javascript", "javascript:alert(1)", noBase, failure},
      {"mailto", "mailto:a@example.org", noBase, failure},
      {"a scheme of its own", "web+x://example.org/", noBase, failure},
      {"ftp relative to an http base", "ftp:/x", base, failure},
      {"a scheme that merely starts with http", "httpx://example.org/", noBase, failure},
      {"a digit before the scheme, without a base", "1http://example.org/", noBase, failure},
  };
  expectParsed(cases);
}

// References against a base, as a redirect's Location is read against the
// address that got the redirect: fragments, queries, paths, scheme-relative
// references with slashes and backslashes, and a scheme without "//", which is
// relative when it is the base's own scheme.
TEST(ParseUrl, ResolvesReferencesAgainstTheBase) {
  const Case cases[] = {
      {"empty: the base without its fragment", "", base, "http://example.org/foo/bar?q"},
      {"a fragment only", "#top", base, "http://example.org/foo/bar?q#top"},
      {"an empty fragment", "#", base, "http://example.org/foo/bar?q#"},
      {"a query only", "?x=1", base, "http://example.org/foo/bar?x=1"},
      {"an empty query", "?", base, "http://example.org/foo/bar?"},
      {"a file name", "baz.jpg", base, "http://example.org/foo/baz.jpg"},
      {"a file name after a query-less base", "baz.jpg", "http://example.org/a/b/",
       "http://example.org/a/b/baz.jpg"},
      {"a path from the root", "/baz/q.jpg", base, "http://example.org/baz/q.jpg"},
      {"a backslash from the root", "\\baz\\q.jpg", base, "http://example.org/baz/q.jpg"},
      {"scheme-relative", "//other.example/x", base, "http://other.example/x"},
      {"scheme-relative with backslashes", "\\\\other.example\\x", base, "http://other.example/x"},
      {"slash then backslash", "/\\other.example/x", base, "http://other.example/x"},
      {"three slashes", "///other.example/x", base, "http://other.example/x"},
      {"http: and one slash on an http base", "http:/hs/z.jpg", base,
       "http://example.org/hs/z.jpg"},
      {"http: and no slash on an http base", "http:foo.com", base,
       "http://example.org/foo/foo.com"},
      {"http: and a backslash on an http base", "http:\\hs\\z.jpg", base,
       "http://example.org/hs/z.jpg"},
      {"http: and two slashes on an http base", "http://hs/z.jpg", base, "http://hs/z.jpg"},
      {"http: alone on an http base", "http:", base, "http://example.org/foo/bar?q"},
      {"https: alone on an http base", "https:", base, failure},
      {"http: and a query on an http base", "http:?x", base, "http://example.org/foo/bar?x"},
      {"a one-letter scheme", "a:b/c", base, failure},
      {"a colon after a character not of a scheme", "a$b:c", base, "http://example.org/foo/a$b:c"},
      {"a relative reference keeps the base's credentials and port", "x",
       "http://u:p@example.org:81/a/b", "http://u:p@example.org:81/a/x"},
      {"a query replaces the base's", "?y", "http://example.org/a?x#f", "http://example.org/a?y"},
      {"a path drops the base's query", "c", "http://example.org/a?x", "http://example.org/c"},
      {"against an https IPv6 base", "../x?y", "https://[::1]:8443/a/b/c",
       "https://[::1]:8443/a/x?y"},
      {"spaces around a relative reference", "  ../x  ", base, "http://example.org/x"},
      {"a colon and @ in a relative path", "http::b@www.example.com", base,
       "http://example.org/foo/:b@www.example.com"},
  };
  expectParsed(cases);
}

// "." and ".." and their percent-encoded spellings, relative and absolute.
TEST(ParseUrl, ResolvesDotSegments) {
  const Case cases[] = {
      {".. against a base", "..", base, "http://example.org/"},
      {"../..", "../..", base, "http://example.org/"},
      {"far above the root", "../../../../x", base, "http://example.org/x"},
      {".", ".", base, "http://example.org/foo/"},
      {"./", "./", base, "http://example.org/foo/"},
      {"a/./b", "a/./b", base, "http://example.org/foo/a/b"},
      {"a/../b", "a/../b", base, "http://example.org/foo/b"},
      {"%2e", "%2e", base, "http://example.org/foo/"},
      {"%2E", "%2E", base, "http://example.org/foo/"},
      {".%2e", ".%2e", base, "http://example.org/"},
      {"%2e.", "%2e.", base, "http://example.org/"},
      {"%2E%2e", "%2E%2e", base, "http://example.org/"},
      {"%2e%2e inside", "a/%2e%2e/b", base, "http://example.org/foo/b"},
      {".%2E inside", "a/.%2E/b", base, "http://example.org/foo/b"},
      {"... is a name", "a/.../b", base, "http://example.org/foo/a/.../b"},
      {"%2e%2e%2f is one segment", "a/%2e%2e%2fb", base, "http://example.org/foo/a/%2e%2e%2fb"},
      {"trailing ..", "http://example.org/a/b/..", noBase, "http://example.org/a/"},
      {"trailing .", "http://example.org/a/b/.", noBase, "http://example.org/a/b/"},
      {"trailing %2e", "http://example.org/a/b/%2e", noBase, "http://example.org/a/b/"},
      {"../ from the root", "http://example.org/../a", noBase, "http://example.org/a"},
      {"a backslash before ..", "http://example.org/a/b\\..\\c", noBase, "http://example.org/a/c"},
      {"two slashes kept", "http://example.org//a//b/", noBase, "http://example.org//a//b/"},
      {".. after an empty segment", "http://example.org//../a", noBase, "http://example.org/a"},
      {"%2e%2 is a name", "http://example.com/foo/%2e%2", noBase, "http://example.com/foo/%2e%2"},
      {"every spelling of .. in a row", "http://example.com/foo/%2e./%2e%2e/.%2e/%2e.bar", noBase,
       "http://example.com/%2e.bar"},
      {"empty segments and ..", "http://example.com////../..", noBase, "http://example.com//"},
      {"an empty segment then .. twice", "http://example.com/foo/bar//../..", noBase,
       "http://example.com/foo/"},
      {"an empty segment then ..", "http://example.com/foo/bar//..", noBase,
       "http://example.com/foo/bar/"},
  };
  expectParsed(cases);
}

// Userinfo: split at the first colon, percent-encoded by the userinfo set,
// every "@" but the last one part of it.
TEST(ParseUrl, ReadsCredentialsButKeepsThemApart) {
  const Case cases[] = {
      {"user and password", "http://user:pass@example.org/", noBase,
       "http://user:pass@example.org/"},
      {"user only", "http://user@example.org/", noBase, "http://user@example.org/"},
      {"empty user and password", "http://:@example.org/", noBase, "http://example.org/"},
      {"password only", "http://:pass@example.org/", noBase, "http://:pass@example.org/"},
      {"a second @ is encoded", "http://a@b@example.org/", noBase, "http://a%40b@example.org/"},
      {"a colon in the password is encoded", "http://a:b:c@example.org/", noBase,
       "http://a:b%3Ac@example.org/"},
      {"an @ after a colon", "http://a:b@c:d@example.org/", noBase,
       "http://a:b%40c%3Ad@example.org/"},
      {"userinfo set", "http://a b\"#<>?`{}^|;=[]\\@example.org/", noBase, failure},
      {"userinfo set, without the backslash", "http://a \"<>`{}^|;=[]%:p @example.org/", noBase,
       "http://a%20%22%3C%3E%60%7B%7D%5E%7C%3B%3D%5B%5D%:p%20@example.org/"},
      {"non-ASCII userinfo", "http://ü:ß@example.org/", noBase,
       "http://%C3%BC:%C3%9F@example.org/"},
      {"percent escapes kept", "http://u%20s:p%40w@example.org/", noBase,
       "http://u%20s:p%40w@example.org/"},
      {"userinfo and no host", "http://user@/x", noBase, failure},
      {"userinfo and nothing else", "http://user@", noBase, failure},
      {"an @ alone", "http://@example.org/", noBase, "http://example.org/"},
      {"an @ and no host", "http://@/", noBase, failure},
      {"an & and brackets in credentials", "http://&a:foo(b]c@d:2/", noBase,
       "http://&a:foo(b%5Dc@d:2/"},
      {"colons and @ in credentials", "http://::@c@d:2", noBase, "http://:%3A%40c@d:2/"},
      {"a user that looks like a host and port", "http://foo.com:b@d/", noBase,
       "http://foo.com:b@d/"},
      {"an empty password", "http://a:@b/", noBase, "http://a@b/"},
      {"a user ending in a dot", "http://www.@pple.com", noBase, "http://www.@pple.com/"},
      {"@ before the colon of an empty host", "http:@:www.example.com", noBase, failure},
      {"an empty host between : and /", "http:/:@/www.example.com", noBase, failure},
  };
  expectParsed(cases);
}

// Ports: digits only, at most 65535, the scheme's default dropped, an empty
// port allowed.
TEST(ParseUrl, ReadsPorts) {
  const Case cases[] = {
      {"a port", "http://example.org:8080/", noBase, "http://example.org:8080/"},
      {"http's default port dropped", "http://example.org:80/", noBase, "http://example.org/"},
      {"https's default port dropped", "https://example.org:443/", noBase, "https://example.org/"},
      {"443 kept for http", "http://example.org:443/", noBase, "http://example.org:443/"},
      {"80 kept for https", "https://example.org:80/", noBase, "https://example.org:80/"},
      {"leading zeros", "http://example.org:00080/", noBase, "http://example.org/"},
      {"zero", "http://example.org:0/", noBase, "http://example.org:0/"},
      {"the largest", "http://example.org:65535/", noBase, "http://example.org:65535/"},
      {"one too large", "http://example.org:65536/", noBase, failure},
      {"far too large", "http://example.org:99999999999999999999/", noBase, failure},
      {"an empty port", "http://example.org:/", noBase, "http://example.org/"},
      {"an empty port and no path", "http://example.org:", noBase, "http://example.org/"},
      {"a port before a query", "http://example.org:81?q", noBase, "http://example.org:81/?q"},
      {"a port before a backslash", "http://example.org:81\\x", noBase, "http://example.org:81/x"},
      {"a port with a letter", "http://example.org:8a/", noBase, failure},
      {"a negative port", "http://example.org:-1/", noBase, failure},
      {"a port and no host", "http://:80/", noBase, failure},
      {"two ports", "http://example.org:80:81/", noBase, failure},
      {"a port relative to a base's port", "//example.org:80/x", "https://example.com:81/",
       "https://example.org:80/x"},
      {"fourteen zeros", "http://f:00000000000000/c", noBase, "http://f:0/c"},
      {"80 after many zeros", "http://f:0000000000000000000080/c", noBase, "http://f/c"},
      {"past 2^64", "http://f:18446744073709551697/c", noBase, failure},
      {"a line feed as the port", "http://f:\n/c", noBase, "http://f/c"},
      {"a space as the port", "http://f: /c", noBase, failure},
  };
  expectParsed(cases);
}

// Each part has its own percent-encode set: the path's, the special-query set
// (which holds ' but not `), the fragment's; "%" is never encoded.
TEST(ParseUrl, PercentEncodesEachPartByItsOwnSet) {
  const Case cases[] = {
      {"path set", "http://example.org/ \"#", noBase, "http://example.org/%20%22#"},
      {"path set, the rest", "http://example.org/\"<>`{}^|'!$&()*+,;=:@[]~%", noBase,
       "http://example.org/%22%3C%3E%60%7B%7D%5E|'!$&()*+,;=:@[]~%"},
      {"query set of special URLs", "http://example.org/?\"<>`{}^|'!$&()*+,;=:@[]~%\\?/", noBase,
       "http://example.org/?%22%3C%3E`{}^|%27!$&()*+,;=:@[]~%\\?/"},
      {"fragment set", "http://example.org/#\"<>`{}^|'!$&()*+,;=:@[]~%\\?/#", noBase,
       "http://example.org/#%22%3C%3E%60{}^|'!$&()*+,;=:@[]~%\\?/#"},
      {"spaces in each part", "http://example.org/a b?c d#e f", noBase,
       "http://example.org/a%20b?c%20d#e%20f"},
      {"controls and DEL in each part", "http://example.org/a\001\177?b\001\177#c\001\177", noBase,
       "http://example.org/a%01%7F?b%01%7F#c%01%7F"},
      {"UTF-8 in each part", "http://example.org/é图?é图#é图", noBase,
       "http://example.org/%C3%A9%E5%9B%BE?%C3%A9%E5%9B%BE#%C3%A9%E5%9B%BE"},
      {"a lone percent and bad escapes kept", "http://example.org/%?%zz#%1", noBase,
       "http://example.org/%?%zz#%1"},
      {"escapes keep their case", "http://example.org/%aa%BB?%cc#%DD", noBase,
       "http://example.org/%aa%BB?%cc#%DD"},
      {"a question mark inside the query", "http://example.org/?a?b", noBase,
       "http://example.org/?a?b"},
      {"spaces in every part", "http://f:21/ b ? d # e ", noBase,
       "http://f:21/%20b%20?%20d%20#%20e"},
      {"a bad escape before UTF-8", "http://example.com/foo%2Â©zbar", noBase,
       "http://example.com/foo%2%C3%82%C2%A9zbar"},
      {"a C1 control", "http://example.com/foo\t\u0091%91", noBase,
       "http://example.com/foo%C2%91%91"},
  };
  expectParsed(cases);
}

// Domains: percent-decoded, UTS #46 (nontransitional, CheckBidi and
// CheckJoiners; hyphens, STD3 rules and lengths unchecked) for a name that is
// not ASCII, lower case for one that is, then the forbidden domain code
// points.
TEST(ParseUrl, ReadsDomainsAsBrowsersDo) {
  const Case cases[] = {
      {"a domain in capitals", "http://EXAMPLE.ORG/", noBase, "http://example.org/"},
      {"a trailing dot kept", "http://example.org./", noBase, "http://example.org./"},
      {"empty labels kept", "http://a..b/", noBase, "http://a..b/"},
      {"percent-encoded ASCII", "http://ex%41mple.org/", noBase, "http://example.org/"},
      {"percent-encoded UTF-8", "http://%E5%9B%BE%E7%89%87.example/", noBase,
       "http://xn--wcsw84d.example/"},
      {"a percent-encoded percent", "http://ex%2541mple.org/", noBase, failure},
      {"a bad escape", "http://%zz/", noBase, failure},
      {"percent-encoded invalid UTF-8", "http://%FF.example/", noBase, failure},
      {"a percent-encoded NUL", "http://a%00b/", noBase, failure},
      {"a CJK name", "http://图片.example/", noBase, "http://xn--wcsw84d.example/"},
      {"a mixed-case Latin name", "http://Bücher.EXAMPLE/", noBase,
       "http://xn--bcher-kva.example/"},
      {"full-width dot", "http://图片．example/", noBase, "http://xn--wcsw84d.example/"},
      {"ideographic full stop", "http://图片。example/", noBase, "http://xn--wcsw84d.example/"},
      {"ß kept, nontransitional", "http://faß.de/", noBase, "http://xn--fa-hia.de/"},
      {"a symbol", "http://☕.example/", noBase, "http://xn--53h.example/"},
      {"soft hyphen ignored", "http://a\u00adb/", noBase, "http://ab/"},
      {"only a soft hyphen", "http://\u00ad/", noBase, failure},
      {"a joiner out of context", "http://a\u200db/", noBase, failure},
      {"a label breaking the Bidi Rule", "http://a\u05d0/", noBase, failure},
      {"a label of RTL and digits", "http://\u05d0\u05d1/", noBase, "http://xn--4dbc/"},
      {"hyphens unchecked", "http://-a-.example/", noBase, "http://-a-.example/"},
      {"hyphens 3 and 4 unchecked", "http://ab--cd.example/", noBase, "http://ab--cd.example/"},
      {"full-width percent maps to a forbidden code point", "http://％４１.com/", noBase, failure},
      {"punycode kept", "http://xn--wcsw84d.example/", noBase, "http://xn--wcsw84d.example/"},
      {"punycode in capitals", "http://XN--WCSW84D.example/", noBase,
       "http://xn--wcsw84d.example/"},
      // An ASCII name is only lower-cased, whatever ToASCII would say of it.
      {"invalid punycode in an ASCII name", "http://XN--ZZ.example/", noBase,
       "http://xn--zz.example/"},
      {"an empty punycode label in an ASCII name", "http://xn--/", noBase, "http://xn--/"},
      {"a long label",
       "http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example/",
       noBase,
       "http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.example/"},
      {"underscore and tilde allowed", "http://a_b~c/", noBase, "http://a_b~c/"},
      {"other ASCII punctuation allowed", "http://a!$&'()*+,;=b/", noBase, "http://a!$&'()*+,;=b/"},
      {"space forbidden", "http://a b/", noBase, failure},
      {"< forbidden", "http://a<b/", noBase, failure},
      {"> forbidden", "http://a>b/", noBase, failure},
      {"^ forbidden", "http://a^b/", noBase, failure},
      {"| forbidden", "http://a|b/", noBase, failure},
      {"% alone forbidden", "http://a%b/", noBase, failure},
      {"DEL forbidden", "http://a\177b/", noBase, failure},
      {"a C0 control forbidden", "http://a\001b/", noBase, failure},
      {"a bracket in a name", "http://a[b]/", noBase, failure},
      {"[ unclosed", "http://[::1/", noBase, failure},
      {"punctuation that no domain forbids", "http://!\"$&'()*+,-.;=_`{}~/", noBase,
       "http://!\"$&'()*+,-.;=_`{}~/"},
      {"only a dot", "http://./", noBase, "http://./"},
      {"only two dots", "http://../", noBase, "http://../"},
      {"a no-break space and an ideographic space", "http://GOO\u00a0\u3000goo.com", noBase,
       failure},
      {"zero-width characters ignored", "http://GOO\u200b\u2060\ufeffgoo.com", noBase,
       "http://googoo.com/"},
      {"a noncharacter", "http://\ufdd0zyx.com", noBase, failure},
      {"full-width letters", "http://Ｇｏ.com", noBase, "http://go.com/"},
      {"a name of CJK only", "http://你好你好", noBase, "http://xn--6qqa088eba/"},
      {"an emoji before a number", "http://💩.123/", noBase, failure},
      {"a tab, percent-encoded", "http://ho%09st/", noBase, failure},
      {"an invalid punycode label beside non-ASCII", "http://xn--zz.图片.example/", noBase,
       failure},
      {"valid punycode of an emoji", "http://xn--ls8h.example/", noBase,
       "http://xn--ls8h.example/"},
  };
  expectParsed(cases);
}

// A domain that ends in a number is an IPv4 address or nothing: hex, octal,
// fewer than four parts, and every way of overflowing.
TEST(ParseUrl, ReadsIpv4AddressesInAllTheirForms) {
  const Case cases[] = {
      {"dotted", "http://127.0.0.1/", noBase, "http://127.0.0.1/"},
      {"full-width 0x", "http://０x7f.1/", noBase, "http://127.0.0.1/"},
      {"hex and two parts", "http://0x7f.1/", noBase, "http://127.0.0.1/"},
      {"octal", "http://0177.0.0.1/", noBase, "http://127.0.0.1/"},
      {"one number", "http://2130706433/", noBase, "http://127.0.0.1/"},
      {"the largest number", "http://4294967295/", noBase, "http://255.255.255.255/"},
      {"one more", "http://4294967296/", noBase, failure},
      {"hex, the largest", "http://0xffffffff/", noBase, "http://255.255.255.255/"},
      {"hex, one more", "http://0x100000000/", noBase, failure},
      {"three parts", "http://1.2.65535/", noBase, "http://1.2.255.255/"},
      {"three parts, too large", "http://1.2.65536/", noBase, failure},
      {"two parts", "http://1.16777215/", noBase, "http://1.255.255.255/"},
      {"two parts, too large", "http://1.16777216/", noBase, failure},
      {"a part above 255", "http://999.1.1.1/", noBase, failure},
      {"256 first", "http://256.0.0.1/", noBase, failure},
      {"256 last", "http://1.2.3.256/", noBase, failure},
      {"five parts", "http://1.2.3.4.5/", noBase, failure},
      {"five parts and a trailing dot", "http://1.2.3.4.5./", noBase, failure},
      {"a trailing dot", "http://1.2.3.4./", noBase, "http://1.2.3.4/"},
      {"two trailing dots", "http://1.2.3.4../", noBase, "http://1.2.3.4../"},
      {"an empty part", "http://1..2.3/", noBase, failure},
      {"a leading dot", "http://.1.2.3/", noBase, failure},
      {"letters before a number", "http://a.b.c.1/", noBase, failure},
      {"a bad octal digit", "http://1.2.3.08/", noBase, failure},
      {"09 alone", "http://09/", noBase, failure},
      {"0x alone", "http://0x/", noBase, "http://0.0.0.0/"},
      {"0x parts", "http://0x.0x.0/", noBase, "http://0.0.0.0/"},
      {"hex digits that are no number", "http://0xg.1/", noBase, failure},
      {"a name ending in 0x", "http://foo.0x/", noBase, failure},
      {"a name ending in hex", "http://foo.0x4/", noBase, failure},
      {"a name ending in 09", "http://foo.09/", noBase, failure},
      {"a name ending in a letter after hex", "http://foo.0xg/", noBase, "http://foo.0xg/"},
      {"a number label before a name", "http://1.example/", noBase, "http://1.example/"},
      {"zero", "http://0/", noBase, "http://0.0.0.0/"},
      {"percent-encoded digits", "http://%30%78%37%66.1/", noBase, "http://127.0.0.1/"},
      {"a long octal", "http://017700000001/", noBase, "http://127.0.0.1/"},
      {"many leading zeros", "http://00000000000000000001/", noBase, "http://0.0.0.1/"},
      {"a huge decimal", "http://99999999999999999999/", noBase, failure},
      {"full-width digits", "http://１２７.０.０.１/", noBase, "http://127.0.0.1/"},
      {"hex that is no number at the end", "http://0x7f.0.0.0x7g", noBase, "http://0x7f.0.0.0x7g/"},
      {"the same in capitals", "http://0X7F.0.0.0X7G", noBase, "http://0x7f.0.0.0x7g/"},
      {"a hex part for the last three bytes", "http://192.0x00A80001", noBase,
       "http://192.168.0.1/"},
      {"full-width hex and octal", "http://０Ｘｃ０．０２５０．０１", noBase,
       "http://192.168.0.1/"},
      {"a huge hex part", "http://foo.0XFfFfFfFfFfFfFfFfFfAcE123", noBase, failure},
      {"an octal with a 9", "http://0999999999999999999/", noBase, failure},
      {"a bad octal digit and a trailing dot", "http://1.2.3.08.", noBase, failure},
      {"09 first and a trailing dot", "http://09.2.3.4.", noBase, failure},
      {"percent escapes that do not decode", "http://%3g%78%63%30%2e%30%32%35%30%2E.06", noBase,
       failure},
  };
  expectParsed(cases);
}

// IPv6 in brackets, IPv4 inside included, serialised lower case with the
// first longest run of zero pieces compressed.
TEST(ParseUrl, ReadsIpv6AddressesAndWritesThemCompressed) {
  const Case cases[] = {
      {"loopback", "http://[::1]/", noBase, "http://[::1]/"},
      {"IPv4 inside", "http://[::127.0.0.1]/", noBase, "http://[::7f00:1]/"},
      {"IPv4-mapped", "http://[::ffff:192.168.1.1]/", noBase, "http://[::ffff:c0a8:101]/"},
      {"all zeros", "http://[::]/", noBase, "http://[::]/"},
      {"written out", "http://[0:0:0:0:0:0:0:1]/", noBase, "http://[::1]/"},
      {"leading zeros and capitals", "http://[0001:0DB8::00A0]/", noBase, "http://[1:db8::a0]/"},
      {"the longest zero run compressed", "http://[1:0:0:2:0:0:0:3]/", noBase,
       "http://[1:0:0:2::3]/"},
      {"the first of equal runs", "http://[1:0:0:2:0:0:3:4]/", noBase, "http://[1::2:0:0:3:4]/"},
      {"a single zero not compressed", "http://[1:0:2:3:4:5:6:7]/", noBase,
       "http://[1:0:2:3:4:5:6:7]/"},
      {"compression at the end", "http://[1::]/", noBase, "http://[1::]/"},
      {"eight pieces and ::", "http://[1:2:3:4:5:6:7::]/", noBase, "http://[1:2:3:4:5:6:7:0]/"},
      {"with a port", "http://[::1]:8080/", noBase, "http://[::1]:8080/"},
      {"with the default port", "http://[::1]:80/", noBase, "http://[::1]/"},
      {"nine pieces", "http://[1:2:3:4:5:6:7:8:9]/", noBase, failure},
      {"two compressions", "http://[1::2::3]/", noBase, failure},
      {"a lone colon first", "http://[:1]/", noBase, failure},
      {"a colon last", "http://[1:]/", noBase, failure},
      {"too few pieces", "http://[1:2:3]/", noBase, failure},
      {"five hex digits", "http://[12345::]/", noBase, failure},
      {"a non-hex digit", "http://[g::]/", noBase, failure},
      {"empty brackets", "http://[]/", noBase, failure},
      {"a colon alone", "http://[:]/", noBase, failure},
      {"IPv4 with too few parts", "http://[::1.2.3]/", noBase, failure},
      {"IPv4 with too many parts", "http://[::1.2.3.4.5]/", noBase, failure},
      {"IPv4 with a leading zero", "http://[::1.2.3.04]/", noBase, failure},
      {"IPv4 part above 255", "http://[::1.2.3.256]/", noBase, failure},
      {"IPv4 too late", "http://[1:2:3:4:5:6:7:1.2.3.4]/", noBase, failure},
      {"IPv4 after six pieces", "http://[1:2:3:4:5:6:1.2.3.4]/", noBase,
       "http://[1:2:3:4:5:6:102:304]/"},
      {"IPv4 ending in a dot", "http://[::1.2.3.]/", noBase, failure},
      {"IPv4 with hex", "http://[::0x1.2.3.4]/", noBase, failure},
      {"a zone", "http://[fe80::1%25eth0]/", noBase, failure},
      {"text after the bracket", "http://[::1]x/", noBase, failure},
      {"a percent-encoded bracket", "http://%5B::1%5D/", noBase, failure},
      {"full-width brackets", "http://［::1］/", noBase, failure},
      {"IPv4 after six zero pieces", "http://[0:0:0:0:0:0:13.1.68.3]", noBase,
       "http://[::d01:4403]/"},
  };
  expectParsed(cases);
}
// Input is UTF-8; a byte that is not part of valid UTF-8 reads as U+FFFD, one
// for each maximal invalid sequence, as a browser that decoded the text first
// would have it.
TEST(ParseUrl, ReadsBytesThatAreNoUtf8AsReplacementCharacters) {
  const Case cases[] = {
      {"two stray bytes in the path", "http://example.org/a\377\376b", noBase,
       "http://example.org/a%EF%BF%BD%EF%BF%BDb"},
      {"a cut sequence in each part", "http://example.org/\345\233?\303#\200", noBase,
       "http://example.org/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD"},
      {"an encoded surrogate", "http://example.org/\355\240\200", noBase,
       "http://example.org/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"an overlong slash in the userinfo", "http://u\300\257:p@example.org/", noBase,
       "http://u%EF%BF%BD%EF%BF%BD:p@example.org/"},
      {"a stray byte in the host", "http://example\377.org/", noBase, failure},
      {"a stray byte in a relative reference", "\377", base, "http://example.org/foo/%EF%BF%BD"},
  };
  expectParsed(cases);
}

// An address read as written keeps its path and query as they stand, only
// percent-encoding what cannot be sent: spaces, controls and bytes beyond ASCII.
TEST(ParseUrlAsWritten, KeepsThePathAndQueryAsWritten) {
  struct AsWritten {
    std::string name;
    std::string input;
    const char* href;  // or failure
  };
  const AsWritten cases[] = {
      {"dot segments and double slashes", "http://h//a/../b/./c.jpg", "http://h//a/../b/./c.jpg"},
      {"percent-encoded dots", "http://h/%2e%2E/.%2e/x", "http://h/%2e%2E/.%2e/x"},
      {"a backslash in the path", "http://h/a\\b.jpg", "http://h/a\\b.jpg"},
      {"a backslash ending the host", "http://h\\a\\b.jpg", "http://h/a\\b.jpg"},
      {"spaces, controls and UTF-8", "http://h/a b\001\303\251?c d\177\345\233\276",
       "http://h/a%20b%01%C3%A9?c%20d%7F%E5%9B%BE"},
      {"the other sets' characters kept", "http://h/\"<>`{}^|'?\"<>`{}^|'\\",
       "http://h/\"<>`{}^|'?\"<>`{}^|'\\"},
      {"escapes kept", "http://h/%zz%41?%", "http://h/%zz%41?%"},
      {"a question mark inside the query", "http://h/?a?b", "http://h/?a?b"},
      {"a fragment read as the standard reads it", "http://h/a#b c", "http://h/a#b%20c"},
      {"tabs and line feeds removed, the ends trimmed", " \thttp://h/a\tb\nc.jpg \n",
       "http://h/abc.jpg"},
      {"a full address after the forum's", "http://h/http://e.example/t.html",
       "http://h/http://e.example/t.html"},
      {"no path", "http://h", "http://h/"},
      {"a query only", "http://h?q", "http://h/?q"},
      {"the host read as the standard reads it", "HTTP://u:p@\357\274\220x7f.1:80/../a",
       "http://u:p@127.0.0.1/../a"},
      {"no scheme", "//h/a.jpg", failure},
      {"a relative path", "images/a.jpg", failure},
      {"another scheme", "ftp://h/a.jpg", failure},
      {"a host the standard refuses", "http://1.2.3.08/a.jpg", failure},
  };
  for (const AsWritten& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(shown(sorvelshe::parseUrlAsWritten(c.input)), c.href ? c.href : "(failure)")
        << "input: " << c.input;
  }
}

// What is requested never carries the credentials or the fragment.
TEST(Url, RequestsNeitherCredentialsNorFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://u:p@h:81/a?b#c", "http://h:81/a?b"},
      {"https://u@[::1]/#x", "https://[::1]/"},
      {"http://:p@h/?#", "http://h/?"},
      {"http://h", "http://h/"},
  };
  for (const auto& [input, requested] : cases) {
    const auto url = sorvelshe::parseUrl(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->hrefToRequest(), requested) << input;
  }
}

}  // namespace
