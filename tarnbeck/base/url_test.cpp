#include "tarnbeck/base/url.hpp"

#include <gtest/gtest.h>

#include "tarnbeck/base/error.hpp"

namespace tarnbeck::base {
namespace {

TEST(UrlTest, ParsesAndResolvesHttpUrls) {
  struct Case {
    const char* base;  // nullptr: parsed alone
    const char* input;
    const char* href;
  };
  const Case cases[] = {
      {nullptr, "HTTP://Example.COM:80/a/./b/../c?x=1 2#f g", "http://example.com/a/c?x=1%202#f%20g"},
      {nullptr, "https://example.com:443", "https://example.com/"},
      {nullptr, "https://example.com:8443/", "https://example.com:8443/"},
      {nullptr, "http://u:p@h/", "http://u:p@h/"},
      {nullptr, "  http://h/\t\na  ", "http://h/a"},
      {nullptr, "http://0x7f.1/", "http://127.0.0.1/"},
      {nullptr, "http://[0:0::1]:3000/", "http://[::1]:3000/"},
      {nullptr, "http://h/%2e/a/%2E%2e/b", "http://h/b"},
      {nullptr, "http://h/it's?it's", "http://h/it's?it%27s"},
      {"http://h/base/", "api/v1/workspaces", "http://h/base/api/v1/workspaces"},
      {"http://h/base/", "api/runs/r1/events?after=3", "http://h/base/api/runs/r1/events?after=3"},
      {"http://h/base", "api", "http://h/api"},
      {"http://h/base/?q#f", "api", "http://h/base/api"},
      {"http://h/a/b/", "../../../x", "http://h/x"},
      {"http://h/a/b", "/root", "http://h/root"},
      {"http://h/a/b", "//other:81/p", "http://other:81/p"},
      {"http://h/a/b?q", "?r", "http://h/a/b?r"},
      {"http://h/a/b?q", "#f", "http://h/a/b?q#f"},
      {"http://h/a/b", "", "http://h/a/b"},
      {"http://h/a/b", "https://other/", "https://other/"},
  };
  for (const auto& c : cases) {
    std::optional<Url> base;
    if (c.base != nullptr) base = Url::parse(c.base);
    const Url url = Url::parse(c.input, base ? &*base : nullptr);
    EXPECT_EQ(url.href(), c.href) << c.input << " against " << (c.base ? c.base : "nothing");
    if (base) {
      EXPECT_EQ(base->join(c.input), url);
    }
  }
}

TEST(UrlTest, ComponentsOfAnHttpUrl) {
  const Url url = Url::parse("https://user:pa%20ss@EXAMPLE.com:8080/a/b?q=1#top");
  EXPECT_EQ(url.scheme(), "https");
  EXPECT_EQ(url.username(), "user");
  EXPECT_EQ(url.password(), "pa%20ss");
  EXPECT_EQ(url.host(), "example.com");
  EXPECT_EQ(url.port(), 8080);
  EXPECT_EQ(url.path(), "/a/b");
  EXPECT_EQ(url.query(), "q=1");
  EXPECT_EQ(url.fragment(), "top");
  EXPECT_TRUE(url.is_special());
  EXPECT_FALSE(url.has_opaque_path());

  const Url bare = Url::parse("mailto:someone@example.com");
  EXPECT_EQ(bare.host(), "");
  EXPECT_EQ(bare.port(), std::nullopt);
  EXPECT_EQ(bare.path(), "someone@example.com");
  EXPECT_EQ(bare.query(), std::nullopt);
  EXPECT_EQ(bare.fragment(), std::nullopt);
  EXPECT_FALSE(bare.is_special());
  EXPECT_TRUE(bare.has_opaque_path());
}

TEST(UrlTest, FailureDescriptions) {
  struct Case {
    const char* base;
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {nullptr, "http://", "empty host"},
      {nullptr, "http://user@/x", "empty host"},
      {nullptr, "http://h:65536/", "invalid port number"},
      {nullptr, "http://h:8a/", "invalid port number"},
      {nullptr, "http://1.2.3.256/", "invalid IPv4 address"},
      {nullptr, "http://0x7f.1.2.3.4/", "invalid IPv4 address"},
      {nullptr, "http://[1::2::3]/", "invalid IPv6 address"},
      {nullptr, "http://[::1/", "invalid IPv6 address"},
      {nullptr, "http://a<b/", "invalid domain character"},
      {nullptr, "http://a%25b/", "invalid domain character"},
      {nullptr, "http://xn--a.\xC3\x9F/", "invalid international domain name"},
      {nullptr, "not a url", "relative URL without a base"},
      {nullptr, "/api/v1", "relative URL without a base"},
      {"mailto:x@y", "z", "relative URL with a cannot-be-a-base base"},
  };
  for (const auto& c : cases) {
    std::optional<Url> base;
    if (c.base != nullptr) base = Url::parse(c.base);
    try {
      const Url url = Url::parse(c.input, base ? &*base : nullptr);
      ADD_FAILURE() << c.input << " parsed as " << url.href();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message) << c.input;
      EXPECT_EQ(e.kind(), ErrorKind::kInvalidInput) << c.input;
    }
    EXPECT_EQ(Url::try_parse(c.input, base ? &*base : nullptr), std::nullopt) << c.input;
  }
}

TEST(UrlTest, SettersReencodeAndReserialise) {
  Url url = Url::parse("http://h/base?q=1#f");
  url.set_path(url.path() + "/");
  EXPECT_EQ(url.href(), "http://h/base/?q=1#f");
  EXPECT_EQ(url.join("api").href(), "http://h/base/api");

  url.set_path("/a b/../c/%2e/d");
  EXPECT_EQ(url.path(), "/c/d");
  url.set_query("x=<1> #2");
  EXPECT_EQ(url.query(), "x=%3C1%3E%20%232");
  url.set_fragment("a b");
  EXPECT_EQ(url.href(), "http://h/c/d?x=%3C1%3E%20%232#a%20b");
  url.set_query(std::nullopt);
  url.set_fragment(std::nullopt);
  EXPECT_EQ(url.href(), "http://h/c/d");
  url.set_query("");
  EXPECT_EQ(url.href(), "http://h/c/d?");
  EXPECT_EQ(url, Url::parse("http://h/c/d?"));
}

TEST(FormUrlencodeTest, BytesAndPairs) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"a b", "a+b"},
      {"~", "%7E"},
      {"AZaz09*-._", "AZaz09*-._"},
      {"!'()+&=/?#%", "%21%27%28%29%2B%26%3D%2F%3F%23%25"},
      {"src/\xC3\xA9t\xC3\xA9 1.txt", "src%2F%C3%A9t%C3%A9+1.txt"},
      {"\x01\x7F\xFF", "%01%7F%FF"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(form_urlencode(in), out) << in;
  EXPECT_EQ(form_urlencode({{"path", "a b/c"}, {"x~", "1&2"}}), "path=a+b%2Fc&x%7E=1%262");
  EXPECT_EQ(form_urlencode(std::vector<std::pair<std::string, std::string>>{}), "");
}

}  // namespace
}  // namespace tarnbeck::base
