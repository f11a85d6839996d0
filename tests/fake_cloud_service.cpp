/*
 * Answers requests on a LoopbackServer by route, through a fallback the constructor installs, so
 * the server's own FIFO queue stays empty and every request reaches answer(). For a route, the
 * queued answers come first, then its handler, then a 404 page. All route tables share mutex_.
 * hold() and release() gate answer() through released_ and released_cv_, so a held request's
 * connection thread waits inside the fallback until release() runs.
 */
#include "tests/fake_cloud_service.hpp"

#include <algorithm>

namespace tarnbeck::testing {

FakeCloudService::FakeCloudService() {
  server_.set_fallback([this](const RecordedRequest& request) { return answer(request); });
}

FakeCloudService::~FakeCloudService() {
  release();
  server_.stop();
}

// find gives npos when there is no '?', and substr(0, npos) keeps the whole target, so "/v1/x"
// stays "/v1/x".
std::string FakeCloudService::path_of(const std::string& target) {
  return target.substr(0, target.find('?'));
}

void FakeCloudService::enqueue(const std::string& method, const std::string& path,
                               ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  queued_[{method, path}].push_back(std::move(answer));
}

void FakeCloudService::set_route(const std::string& method, const std::string& path,
                                 Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[{method, path}] = std::move(handler);
}

void FakeCloudService::redirect_loop(const std::string& method, const std::string& path) {
  set_route(method, path, [path](const RecordedRequest&) {
    return ScriptedAnswer::keep_alive(302, "", {{"Location", path}});
  });
}

// Resetting released_ means a hold made after a release() blocks again until the next release().
void FakeCloudService::hold(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  held_.emplace_back(method, path);
  released_ = false;
}

// The flag is set and held_ cleared under the lock, and waiters are woken after it is dropped; a
// request arriving later finds its route no longer held and does not wait.
void FakeCloudService::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    held_.clear();
  }
  released_cv_.notify_all();
}

std::vector<RecordedRequest> FakeCloudService::requests_to(const std::string& method,
                                                          const std::string& path) const {
  std::vector<RecordedRequest> out;
  // requests() returns a fresh copy, so its elements can be moved into out.
  for (auto& r : server_.requests()) {
    if (r.method == method && path_of(r.target) == path) out.push_back(std::move(r));
  }
  return out;
}

ScriptedAnswer FakeCloudService::answer(const RecordedRequest& request) {
  Route route{request.method, path_of(request.target)};
  std::unique_lock lock(mutex_);
  // The hold is checked before the queue, so a held route's queued answer is only taken after
  // release().
  if (std::find(held_.begin(), held_.end(), route) != held_.end()) {
    released_cv_.wait(lock, [&] { return released_; });
  }
  if (auto q = queued_.find(route); q != queued_.end() && !q->second.empty()) {
    ScriptedAnswer a = std::move(q->second.front());
    q->second.pop_front();
    return a;
  }
  if (auto r = routes_.find(route); r != routes_.end()) {
    // The handler is copied and the lock dropped before the call, so a handler may itself call
    // enqueue or set_route without deadlocking, and a slow handler does not block other routes.
    Handler handler = r->second;
    lock.unlock();
    return handler(request);
  }
  return ScriptedAnswer::keep_alive(404, "<html><body><h1>404 Not Found</h1></body></html>",
                                    {{"Content-Type", "text/html"}});
}

ScriptedAnswer FakeCloudService::json(int status, const nlohmann::json& body) {
  return ScriptedAnswer::keep_alive(status, body.dump(), {{"Content-Type", "application/json"}});
}

ScriptedAnswer FakeCloudService::api_error(int status, const std::string& code,
                                           const std::string& message, bool retryable) {
  return json(status, {{"code", code}, {"message", message}, {"retryable", retryable}});
}

ScriptedAnswer FakeCloudService::token_pair(const std::string& access, const std::string& refresh,
                                            const std::string& session) {
  return json(200, {{"access_token", access},
                    {"refresh_token", refresh},
                    {"token_type", "Bearer"},
                    {"expires_in", 3600},
                    {"session_id", session}});
}

}  // namespace tarnbeck::testing
