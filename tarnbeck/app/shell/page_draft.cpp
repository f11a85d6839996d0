/*
 * Registers a keep and a read operation that share one JSON string guarded by a mutex. Both
 * handlers capture the shared_ptr that holds it, so the string lives as long as they do. It starts
 * as null, so a read before any keep answers null.
 */
#include "tarnbeck/app/shell/page_draft.hpp"

#include <memory>
#include <mutex>
#include <string>

namespace tarnbeck::app::shell {

void add_page_draft(BridgeDispatcher& bridge) {
  struct Kept {
    std::mutex mutex;
    std::string json = "null";
  };
  auto kept = std::make_shared<Kept>();
  bridge.add_operation("draft", "keep", [kept](const nlohmann::json& args, CommandResolver reply) {
    auto draft = args.find("draft");
    if (draft == args.end()) {
      reply(CommandAnswer::failure("missing `draft`"));
      return;
    }
    // Serialized compactly; invalid UTF-8 is replaced instead of throwing.
    std::string json = draft->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    {
      std::lock_guard lock(kept->mutex);
      kept->json = std::move(json);
    }
    reply(CommandAnswer::success("null"));
  });
  bridge.add_operation("draft", "read", [kept](const nlohmann::json&, CommandResolver reply) {
    std::string json;
    {
      std::lock_guard lock(kept->mutex);
      json = kept->json;
    }
    reply(CommandAnswer::success(std::move(json)));
  });
}

}  // namespace tarnbeck::app::shell
