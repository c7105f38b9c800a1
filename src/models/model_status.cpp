/*
 * Turns each ModelStatus alternative into its JSON event body, stores and sends statuses, and
 * reads the stored one back; every access to the stored value goes through a PoisonGuard on
 * AppState's model_status.
 */
#include "models/model_status.h"

#include "models/app_state.h"

namespace vestrion {

json serialize_model_status(const ModelStatus& status) {
  json out;
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, ModelLoading>) {
          out["state"] = "loading";
        } else if constexpr (std::is_same_v<S, ModelDownloading>) {
          out["state"] = "downloading";
          out["downloaded"] = s.downloaded;
          out["total"] = s.total;
          out["percent"] = s.percent;
        } else if constexpr (std::is_same_v<S, ModelReady>) {
          out["state"] = "ready";
        } else {
          // ModelFailed is the only alternative left, so the final else serves it and reads its
          // error text.
          out["state"] = "failed";
          out["error"] = s.error;
        }
      },
      status);
  return out;
}

void set_model_status(Shell& app, AppState& state, const ModelStatus& status) {
  {
    PoisonGuard guard(state.model_status);
    if (!guard.poisoned()) *guard = status;
  }
  app.emit(kModelStatusEvent, serialize_model_status(status));
}

ModelStatus current_model_status(AppState& state) {
  PoisonGuard guard(state.model_status);
  // A poisoned mutex is answered with the loading form rather than an error.
  if (guard.poisoned()) return ModelLoading{};
  return *guard;
}

}  // namespace vestrion
