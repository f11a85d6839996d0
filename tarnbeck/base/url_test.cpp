#include "tarnbeck/base/url.hpp"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tarnbeck/base/error.hpp"

namespace tarnbeck::base {
namespace {

// The web-platform URL test data, copied into the project (tests/data/wpt,
// with its source and licence) so that a plain clone runs these tests.
nlohmann::json load_wpt(const std::string& name) {
  const std::filesystem::path path = std::filesystem::path(TARNBECK_SOURCE_DIR) / "tests/data/wpt" / name;
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    ADD_FAILURE() << "cannot read " << path;
    return nlohmann::json::array();
  }
  std::stringstream text;
  text << file.rdbuf();
  return nlohmann::json::parse(text.str());
}

std::string optional_text(const std::optional<std::string>& s, const char* prefix) {
  return s && !s->empty() ? prefix + *s : std::string();
}

// The components as a page's URL object shows them, so that the test data's
// expectations compare directly.
nlohmann::json page_view(const Url& url) {
  const std::string port = url.port() ? std::to_string(*url.port()) : std::string();
  return {
      {"href", url.href()},
      {"protocol", url.scheme() + ":"},
      {"username", url.username()},
      {"password", url.password()},
      {"host", url.host() + (port.empty() ? "" : ":" + port)},
      {"hostname", url.host()},
      {"port", port},
      {"pathname", url.path()},
      {"search", optional_text(url.query(), "?")},
      {"hash", optional_text(url.fragment(), "#")},
      {"origin", url.origin()},
  };
}

// Hosts where libidn2 2.3.3 cannot give a page's answer, so the layer
// refuses them with "invalid international domain name": it applies the
// IDNA2008 table on top of the mapping and so refuses symbols a page accepts
// (U+2603, U+2020, U+2027, U+2665), and its mapping table is older than the
// one pages follow (U+180E and U+206B are now dropped; U+04C0, U+2183, U+1E9E
// and U+2F868 now map to U+04CF, U+2184, U+00DF and U+36FC). A listed host
// that starts to pass fails the test, so the list cannot go stale.
bool libidn2_cannot(std::string_view host_input) {
  static const std::vector<std::string> gaps = {
      "%e2%98%83", "a\\u2020--", "-\\u2020",
      "x01234567890123456789012345678901234567890123456789012345678901\\u2020",
      "www.lookout\\u2027net", "look\\u180eout.net", "look\\u206bout.net", "\\u2665.net", "\\u04c0.com",
      "\\ud87e\\udc68.com", "\\u2183.com", "\\u1e9e.com", "\\u1e9e.foo.com",
  };
  std::string escaped = nlohmann::json(std::string(host_input)).dump(-1, ' ', true);
  escaped = escaped.substr(1, escaped.size() - 2);
  for (auto& c : escaped) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& gap : gaps) {
    if (escaped.find(gap) != std::string::npos) return true;
  }
  return false;
}

std::string describe_case(const nlohmann::json& test) {
  return "input " + test["input"].dump() + " base " + test.value("base", nlohmann::json()).dump();
}

TEST(UrlWptTest, EveryParsingCase) {
  const auto data = load_wpt("urltestdata.json");
  for (const auto& test : data) {
    if (!test.is_object()) continue;  // section comments
    std::optional<Url> base;
    if (test["base"].is_string()) {
      base = Url::try_parse(test["base"].get<std::string>());
      if (!base) {
        ADD_FAILURE() << describe_case(test) << ": the base does not parse";
        continue;
      }
    }
    const auto url = Url::try_parse(test["input"].get<std::string>(), base ? &*base : nullptr);
    if (libidn2_cannot(test["input"].get<std::string>())) {
      EXPECT_FALSE(url && url->href() == test.value("href", "")) << describe_case(test) << " now passes: drop it from the gaps";
      continue;
    }
    if (test.value("failure", false)) {
      EXPECT_FALSE(url) << describe_case(test) << " parsed as " << url->href();
      continue;
    }
    if (!url) {
      ADD_FAILURE() << describe_case(test) << " failed; expected " << test["href"];
      continue;
    }
    const auto seen = page_view(*url);
    for (const auto& [key, value] : seen.items()) {
      if (!test.contains(key)) continue;
      EXPECT_EQ(value, test[key]) << describe_case(test) << ": " << key;
    }
    // A serialisation reads back as itself.
    const auto again = Url::try_parse(url->href());
    EXPECT_TRUE(again && again->href() == url->href()) << describe_case(test) << ": reparsing " << url->href();
  }
}

TEST(UrlWptTest, EveryDomainToAsciiCase) {
  const auto data = load_wpt("toascii.json");
  for (const auto& test : data) {
    if (!test.is_object()) continue;
    const std::string input = test["input"];
    const auto url = Url::try_parse("https://" + input + "/x");
    if (libidn2_cannot(input)) {
      EXPECT_FALSE(url && test["output"].is_string() && url->host() == test["output"])
          << "host " << test["input"] << " now passes: drop it from the gaps";
      continue;
    }
    if (test["output"].is_null()) {
      EXPECT_FALSE(url) << "host " << test["input"] << " parsed as " << url->href();
      continue;
    }
    const std::string output = test["output"];
    if (!url) {
      ADD_FAILURE() << "host " << test["input"] << " failed; expected " << output;
      continue;
    }
    EXPECT_EQ(url->host(), output) << "host " << test["input"];
    EXPECT_EQ(url->href(), "https://" + output + "/x") << "host " << test["input"];
  }
}

TEST(UrlWptTest, EveryPercentEncodingCase) {
  // Only UTF-8 applies: the layer never encodes a query in a page's legacy
  // encoding.
  const auto data = load_wpt("percent-encoding.json");
  for (const auto& test : data) {
    if (!test.is_object()) continue;
    const std::string input = test["input"];
    const std::string expected = test["output"]["utf-8"];
    const auto url = Url::parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    EXPECT_EQ(url.query(), expected) << "input " << test["input"];
    EXPECT_EQ(url.fragment(), expected) << "input " << test["input"];
  }
}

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
