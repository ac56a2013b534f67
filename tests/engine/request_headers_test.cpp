// The headers a download's requests carry: credentials and cookie by origin,
// the caller's range never, the file's own bytes always.
#include "engine/request_headers.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

// Runs download_headers over a table of target URIs and cookies against one fixed origin, and
// checks which headers come out. Authorization and the cookie survive when scheme, host and port
// all match the origin, with the host compared regardless of letter case. The remaining checks
// hold for each row alike, whatever the target.
TEST(DownloadHeaders, CredentialsAndCookieGoOnlyToTheirOrigin) {
  HeaderMap given;
  given.append("authorization", "Bearer t");
  given.append("range", "bytes=5-9");
  given.append("if-range", "\"v1\"");
  given.append("accept-encoding", "gzip");
  given.append("x-extra", "1");
  const std::string origin = "http://files.example:8080/a";
  const struct {
    const char* name;
    std::string uri;
    std::optional<std::string> cookie;
    std::optional<std::string> sent_cookie;
    // Set when a cookie due to this origin holds a byte that a header value cannot carry. Origin
    // is decided first: the mirror row has a line break in its cookie yet reports nothing, as that
    // cookie would not be sent there anyway.
    bool unsendable;
    bool credentials;
  } cases[] = {
      {"the same origin", "http://files.example:8080/b", "s=1", "s=1", false, true},
      {"the host in another case", "http://FILES.example:8080/b", "s=1", "s=1", false, true},
      {"another port", "http://files.example:8081/b", "s=1", std::nullopt, false, false},
      {"another scheme", "https://files.example:8080/b", "s=1", std::nullopt, false, false},
      {"another host", "http://mirror.example:8080/b", "s=1", std::nullopt, false, false},
      {"a cookie with a line break", "http://files.example:8080/b", "s=1\r\nx: y", std::nullopt, true, true},
      {"a cookie with DEL", "http://files.example:8080/b", "s=\x7f", std::nullopt, true, true},
      {"a cookie with a tab", "http://files.example:8080/b", "s=\t1", "s=\t1", false, true},
      {"an unsendable cookie elsewhere", "http://mirror.example/b", "s=\n", std::nullopt, false, false},
      {"no cookie", "http://files.example:8080/b", std::nullopt, std::nullopt, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DownloadHeaders out = download_headers(given, origin, c.uri, c.cookie, {"files.example"});
    EXPECT_EQ(out.cookie_unsendable, c.unsendable);
    const auto cookie = out.headers.first("cookie");
    EXPECT_EQ(cookie ? std::optional<std::string>(*cookie) : std::nullopt, c.sent_cookie);
    EXPECT_EQ(out.headers.contains("authorization"), c.credentials);
    EXPECT_FALSE(out.headers.contains("range"));
    EXPECT_FALSE(out.headers.contains("if-range"));
    // Range offsets count bytes of the encoded body, so under gzip they would not be offsets into
    // the file itself.
    EXPECT_EQ(out.headers.first("accept-encoding"), "identity");
    EXPECT_EQ(out.headers.first("x-extra"), "1");
  }
}

}  // namespace
}  // namespace korvel
