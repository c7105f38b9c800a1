#include "chat/chat_service.h"

#include <memory>

namespace vestrion {

bool register_chat_service(Shell& app, ChatDependencies dependencies) {
  return app.store().manage(std::make_shared<ChatService>(std::move(dependencies)));
}

ChatService& chat_service(Shell& app) {
  if (ChatService* service = app.store().try_get<ChatService>()) return *service;
  // Two first callers at once: the store keeps the first value and drops the other.
  register_chat_service(app, {});
  return *app.store().try_get<ChatService>();
}

}  // namespace vestrion
