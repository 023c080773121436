// Who the service takes a request from and what it lets through: address
// parsing, the forwarded client, tokens, form tokens, origins, and the
// request's own parts (target, cookies, Host, route patterns).
#include <gtest/gtest.h>

#include "inbox/http/access.h"
#include "inbox/http/request.h"
#include "inbox/http/router.h"

namespace {

namespace http = boost::beast::http;

// Uses EXPECT, so a bad text is reported with the parser's message but the test goes on with
// whatever list came back.
std::vector<inbox::Address> addresses(std::vector<std::string> texts) {
  std::vector<inbox::Address> out;
  std::string error;
  EXPECT_TRUE(inbox::parse_addresses(texts, out, error)) << error;
  return out;
}

TEST(InboxAccessTest, AddressesAreParsedNeverMatchedAsText) {
  for (const char* a : {"127.0.0.1", "127.8.9.10", "::1", "::ffff:127.0.0.1", "[::1]"}) EXPECT_TRUE(inbox::is_loopback(a)) << a;
  for (const char* a : {"10.0.0.1", "::ffff:10.0.0.1", "1270.0.0.1", "127.evil", "127.0.0.1.evil.example", ""}) {
    EXPECT_FALSE(inbox::is_loopback(a)) << a;
  }
  std::vector<inbox::Address> out;
  std::string error;
  // One entry that is not an address fails the whole list, and the error names it, so a host name
  // cannot be dropped from the setting unnoticed.
  EXPECT_FALSE(inbox::parse_addresses({"127.0.0.1", "proxy.example"}, out, error));
  EXPECT_NE(error.find("proxy.example"), std::string::npos);
  EXPECT_TRUE(inbox::is_trusted("::ffff:10.0.0.5", addresses({"10.0.0.5"})));
}

TEST(InboxAccessTest, TheClientIsTheRightmostAddressNoTrustedProxyAdded) {
  const auto one = addresses({"127.0.0.1"});
  const auto two = addresses({"127.0.0.1", "10.0.0.2"});
  const struct {
    const char* peer;
    const char* forwarded;  // every X-Forwarded-For line, joined
    std::vector<inbox::Address> trusted;
    const char* client;
  } cases[] = {
      {"127.0.0.1", "203.0.113.9", one, "203.0.113.9"},
      // What the client sent itself stands left of what the proxy added.
      {"127.0.0.1", "127.0.0.1, 203.0.113.9", one, "203.0.113.9"},
      // Two header lines: the last one's last entry is the proxy's.
      {"127.0.0.1", "127.0.0.1, 198.51.100.4", one, "198.51.100.4"},
      // A trailing comma names nobody.
      {"127.0.0.1", "203.0.113.9,", one, "203.0.113.9"},
      {"127.0.0.1", "127.evil", one, "127.evil"},
      // A chain of trusted proxies is walked through.
      {"127.0.0.1", "203.0.113.9, 10.0.0.2", two, "203.0.113.9"},
      {"127.0.0.1", "10.0.0.2", two, "10.0.0.2"},
      // Not a trusted proxy: its header says nothing.
      {"198.51.100.7", "127.0.0.1", one, "198.51.100.7"},
      {"127.0.0.1", "", one, "127.0.0.1"},
      {"127.0.0.1", "127.0.0.2", {}, "127.0.0.1"},
      {"127.0.0.1", "::ffff:203.0.113.9", one, "203.0.113.9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inbox::client_address(c.peer, c.forwarded, c.trusted), c.client) << c.peer << " / " << c.forwarded;
  }
}

TEST(InboxAccessTest, TokensNamesAndFormTokens) {
  // A bare token has no name, so a match yields an empty string, which is not the same as the
  // empty result for no match.
  EXPECT_EQ(inbox::matching_token("s3cret", "s3cret"), std::string());
  EXPECT_EQ(inbox::matching_token("t2", "alice:t1,bob:t2"), std::string("bob"));
  EXPECT_FALSE(inbox::matching_token("t3", "alice:t1,bob:t2"));
  // An empty token matches nothing, even where the list has an empty entry or a name without a
  // token.
  EXPECT_FALSE(inbox::matching_token("", "alice:t1,,bob:"));
  EXPECT_FALSE(inbox::matching_token("s3cret", ""));
  EXPECT_EQ(inbox::presented_token("Bearer abc", "cookie"), "abc");
  EXPECT_EQ(inbox::presented_token("BEARER  abc ", ""), "abc");
  // A header with another scheme does not count as a token, so the cookie is used; a Bearer header
  // takes precedence over it.
  EXPECT_EQ(inbox::presented_token("Basic abc", "cookie"), "cookie");
  EXPECT_EQ(inbox::presented_token("", ""), "");
  // The form token depends on the secret and the name alone, so it can be computed again for
  // checking, and one user's token does not fit another.
  const std::string alice = inbox::form_token("secret", "alice");
  EXPECT_EQ(alice.size(), 64u);
  EXPECT_EQ(alice, inbox::form_token("secret", "alice"));
  EXPECT_NE(alice, inbox::form_token("secret", "bob"));
  EXPECT_NE(alice, inbox::form_token("other secret", "alice"));
  EXPECT_NE(inbox::random_secret(), inbox::random_secret());
}

// Sec-Fetch-Site, where present, can settle the matter: "cross-site" refuses even a matching
// Origin, and "same-origin" makes up for a "null" one. Otherwise Origin must equal the scheme
// chosen by https plus the Host value, port included and letter case ignored. Two Origin lines are
// refused even when they agree.
TEST(InboxAccessTest, StateChangesOnlyFromTheSameOrigin) {
  const struct {
    std::vector<std::pair<const char*, const char*>> headers;
    bool https, same;
  } cases[] = {
      {{}, false, true},  // a tool: left to the form token
      {{{"Origin", "http://inbox:8080"}}, false, true},
      {{{"Origin", "HTTP://Inbox:8080"}}, false, true},
      {{{"Origin", "http://inbox:8081"}}, false, false},  // another port of the same host
      {{{"Origin", "https://inbox:8080"}}, false, false},
      {{{"Origin", "https://inbox:8080"}}, true, true},
      {{{"Origin", "null"}}, false, false},
      {{{"Origin", "null"}, {"Sec-Fetch-Site", "same-origin"}}, false, true},  // a no-referrer page of ours
      {{{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}, false, false},
      {{{"Sec-Fetch-Site", "same-origin"}}, false, true},
      {{{"Sec-Fetch-Site", "same-site"}}, false, false},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://inbox:8080"}}, false, false},
      {{{"Origin", "http://inbox:8080"}, {"Origin", "http://inbox:8080"}}, false, false},
  };
  for (const auto& c : cases) {
    inbox::Request r;
    r.set(http::field::host, "inbox:8080");
    // insert adds a line where set would replace it, which the case with two Origin headers needs.
    for (const auto& h : c.headers) r.insert(h.first, h.second);
    EXPECT_EQ(inbox::same_origin(r, c.https), c.same) << (c.headers.empty() ? "none" : c.headers[0].second);
  }
}

// Decoding happens once, so "%25" ends as "%" and is not read as the start of another escape. A
// broken escape like "%G1" stays as written. A '+' means a space in query values, but
// percent_decode leaves it alone when its second argument is false.
TEST(InboxRequestTest, TargetsAreDecodedOnce) {
  const auto t = inbox::parse_target("/reports/7?player=a+b&title=%E4%B8%AD&bad=%G1&pct=%25&empty&=x");
  EXPECT_EQ(t.path, "/reports/7");
  EXPECT_EQ(t.param("player"), "a b");
  EXPECT_EQ(t.param("title"), "\xE4\xB8\xAD");
  EXPECT_EQ(t.param("bad"), "%G1");
  EXPECT_EQ(t.param("pct"), "%");
  EXPECT_TRUE(t.has("empty"));
  EXPECT_TRUE(t.is_text());
  EXPECT_EQ(inbox::percent_decode("%4", false), "%4");
  EXPECT_EQ(inbox::percent_decode("a+b%2B", false), "a+b+");
  // None of these decodes to plain UTF-8 text: 0xFF never occurs in UTF-8, the second holds a NUL,
  // and C0 AF is an overlong form of '/'.
  for (const char* bad : {"/?player=%FF", "/?note=a%00b", "/%C0%AF"}) EXPECT_FALSE(inbox::parse_target(bad).is_text()) << bad;
}

TEST(InboxRequestTest, ACookieGivenTwiceIsSeen) {
  inbox::Request r;
  r.insert(http::field::cookie, "a=1; snagpost_token=abc; b=2");
  auto c = inbox::cookie_value(r, "snagpost_token");
  EXPECT_EQ(c.value, std::string("abc"));
  EXPECT_FALSE(c.duplicated);
  // Adds a second Cookie line. The first value is still the one returned, and the duplicated flag
  // lets the caller notice the clash.
  r.insert(http::field::cookie, "snagpost_token=planted");
  c = inbox::cookie_value(r, "snagpost_token");
  EXPECT_EQ(c.value, std::string("abc"));
  EXPECT_TRUE(c.duplicated);
  // Names are compared whole, so the start of a cookie's name does not find it.
  EXPECT_FALSE(inbox::cookie_value(r, "snagpost").value);
  EXPECT_EQ(inbox::joined_header(r, "Cookie"), "a=1; snagpost_token=abc; b=2, snagpost_token=planted");
  EXPECT_EQ(inbox::header_count(r, "Cookie"), 2u);
}

TEST(InboxRequestTest, PagesAnswerOnlyThisMachinesAndTheOperatorsNames) {
  const std::vector<std::string> allowed{"inbox.studio.example"};
  for (const char* host : {"127.0.0.1", "127.0.0.1:8080", "127.9.8.7", "localhost", "LOCALHOST:80", "[::1]",
                           "[::1]:8080", "inbox.studio.example", "Inbox.Studio.Example:443"}) {
    EXPECT_TRUE(inbox::host_allowed(host, allowed)) << host;
  }
  for (const char* host : {"", "evil.example", "127.0.0.1.evil.example", "localhost.evil.example", "127.0.0.1:x",
                           "[::1", "10.0.0.1", "studio.example", "inbox.studio.example.evil", "127.evil", "127.1"}) {
    EXPECT_FALSE(inbox::host_allowed(host, allowed)) << host;
  }
}

TEST(InboxRouteTest, PatternsAndTheTokensRedirect) {
  std::vector<std::string> captures;
  EXPECT_TRUE(inbox::match_pattern("/reports/{n}/entries/{n}", "/reports/12/entries/0", captures));
  EXPECT_EQ(captures, (std::vector<std::string>{"12", "0"}));
  // {n} takes digits only and at least one. The nineteen-digit number is refused even though it
  // would fit a signed 64-bit integer, and a trailing slash is not ignored.
  for (const char* path : {"/reports/", "/reports/x", "/reports/12/", "/reports/1234567890123456789", "/reports/-1"}) {
    EXPECT_FALSE(inbox::match_pattern("/reports/{n}", path, captures)) << path;
  }
  EXPECT_TRUE(inbox::match_pattern("/", "/", captures));
  EXPECT_FALSE(inbox::match_pattern("/", "//", captures));
  // Only the token is removed; the '?' goes too when no parameter is left. Leading slashes and
  // backslashes shrink to one slash, because a browser reads a Location starting with "//" as
  // another host. The decoded path is encoded again, so its space becomes "%20".
  const struct {
    const char* target;
    const char* location;
  } cases[] = {
      {"/?token=t", "/"},
      {"/reports/7?token=t&x=1", "/reports/7?x=1"},
      {"//evil.example/x?token=t", "/evil.example/x"},
      {"/\\evil.example?token=t", "/evil.example"},
      {"/a b/?token=t", "/a%20b/"},
  };
  for (const auto& c : cases) EXPECT_EQ(inbox::redirect_without_token(inbox::parse_target(c.target)), c.location) << c.target;
}

}  // namespace
