#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/loopback_server.hpp"

namespace tarnbeck::testing {

// The cloud service on a loopback server. Answers are given by route (method
// and path, the query left out): answers queued for a route are used first,
// in order, then the route's standing answer, and a route with neither gets
// 404 with an HTML page, as a web server in front of the service would. Every
// answer keeps its connection open unless it says otherwise, so a client that
// reuses connections shows it in connection_count().
class FakeCloudService {
 public:
  using Handler = std::function<ScriptedAnswer(const RecordedRequest&)>;

  FakeCloudService();
  // Lets every held request go before the server stops: a held request would
  // otherwise keep its connection thread (and the join in stop) waiting.
  ~FakeCloudService();
  FakeCloudService(const FakeCloudService&) = delete;
  FakeCloudService& operator=(const FakeCloudService&) = delete;

  // "http://127.0.0.1:PORT" with no path.
  std::string url() const { return server_.url(); }
  LoopbackServer& server() { return server_; }

  // The next request of the route gets this answer (after those queued before).
  void enqueue(const std::string& method, const std::string& path, ScriptedAnswer answer);
  // Every request of the route that finds no queued answer gets this one.
  void set_route(const std::string& method, const std::string& path, Handler handler);
  // Every request of the route is answered 302 with the same path as its
  // Location: a client following redirects goes round until it gives up.
  void redirect_loop(const std::string& method, const std::string& path);

  // From now on requests of the route are held, unanswered, until release().
  void hold(const std::string& method, const std::string& path);
  // Answers every held request (and lets later ones through).
  void release();

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // The recorded requests of one route, in arrival order.
  std::vector<RecordedRequest> requests_to(const std::string& method, const std::string& path) const;
  std::size_t connection_count() const { return server_.connection_count(); }

  // A JSON answer with "content-type: application/json".
  static ScriptedAnswer json(int status, const nlohmann::json& body);
  // The service's error body {code, message, retryable[, action]}.
  static ScriptedAnswer api_error(int status, const std::string& code, const std::string& message,
                                  bool retryable = false);
  // A TokenPair answer.
  static ScriptedAnswer token_pair(const std::string& access, const std::string& refresh,
                                   const std::string& session = "session-1");

  // The path of a request target ("/a/b?x=1" gives "/a/b").
  static std::string path_of(const std::string& target);

 private:
  ScriptedAnswer answer(const RecordedRequest& request);

  using Route = std::pair<std::string, std::string>;
  mutable std::mutex mutex_;
  std::condition_variable released_cv_;
  std::map<Route, std::deque<ScriptedAnswer>> queued_;
  std::map<Route, Handler> routes_;
  std::vector<Route> held_;
  bool released_ = false;
  LoopbackServer server_;  // last: it stops first, while the routes still exist
};

}  // namespace tarnbeck::testing
