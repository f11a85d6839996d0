/*
 * Gives an update's run id, taking it from the envelope for stored events and from the run_id
 * field otherwise, and renders any update as JSON text.
 */
#include "tarnbeck/local/local_run_update.hpp"

namespace tarnbeck::local {

const std::string& update_run_id(const LocalRunUpdate& update) {
  return std::visit(
      [](const auto& u) -> const std::string& {
        if constexpr (std::is_same_v<std::decay_t<decltype(u)>, LocalRunEvent>) {
          return u.envelope.run_id;
        } else {
          return u.run_id;
        }
      },
      update);
}

std::string local_run_update_to_text(const LocalRunUpdate& update) { return base::json::to_text(update); }

}  // namespace tarnbeck::local
