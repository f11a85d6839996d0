#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnbeck::base {

class UrlParser;

// A parsed WHATWG URL. Value type: the components are kept parsed and the
// serialisation (href) is rebuilt whenever one of them changes, so reading
// href never allocates.
class Url {
 public:
  // Parses input (against base when given). Throws tarnbeck::Error of kind
  // kInvalidInput whose message is exactly the failure description: "empty
  // host", "invalid port number", "invalid IPv4 address", "invalid IPv6
  // address", "invalid domain character", "invalid international domain
  // name", "relative URL without a base", "relative URL with a
  // cannot-be-a-base base", "URLs more than 4 GB are not supported".
  static Url parse(std::string_view input, const Url* base = nullptr);
  static std::optional<Url> try_parse(std::string_view input, const Url* base = nullptr);

  // parse(input, this): input resolved as a link on a page at this URL.
  Url join(std::string_view input) const;

  // The serialisation.
  const std::string& href() const { return href_; }
  // Without the ":".
  std::string scheme() const { return scheme_; }
  std::string username() const { return username_; }
  std::string password() const { return password_; }
  // The serialised host ("[::1]" for an IPv6 address), "" when there is none.
  std::string host() const { return host_.value_or(std::string()); }
  // None for the scheme's default port or no port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The serialised path: "/a/b", or the opaque path as it stands.
  std::string path() const;
  // Without the "?".
  std::optional<std::string> query() const { return query_; }
  // Without the "#".
  std::optional<std::string> fragment() const { return fragment_; }
  bool is_special() const;
  bool has_opaque_path() const { return opaque_path_; }
  // "scheme://host[:port]" for http, https, ws, wss and ftp; "null" for
  // every other URL (an opaque origin), as a page would see it.
  std::string origin() const;

  // Replaces the path, parsed as a path alone would be (dot segments
  // resolved, percent-encoded where needed). Used to end a base path with "/".
  void set_path(std::string_view serialized_path);
  // Replace the query or fragment (given without "?"/"#"), percent-encoding
  // as parsing would; nullopt removes it.
  void set_query(std::optional<std::string_view> q);
  void set_fragment(std::optional<std::string_view> f);

  // Two URLs are equal when their serialisations are.
  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class UrlParser;

  void update_href();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialised; nullopt when the URL has no host
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  // Path segments; an opaque path is the single element.
  std::vector<std::string> path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The application/x-www-form-urlencoded byte serialiser: a space is "+",
// every byte outside ASCII alphanumerics and "*-._" is percent-encoded ("~"
// is "%7E").
std::string form_urlencode(std::string_view bytes);
// "k=v&k=v", each name and value serialised as above.
std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace tarnbeck::base
