/*
 * Once chat_service has made a dependency-free service, register_chat_service returns false and
 * its dependencies go unused.
 */
#include "chat/chat_service.h"

#include <memory>

namespace vestrion {

bool register_chat_service(Shell& app, ChatDependencies dependencies) {
  return app.store().manage(std::make_shared<ChatService>(std::move(dependencies)));
}

ChatService& chat_service(Shell& app) { return app.store().get_or_make<ChatService>(); }

}  // namespace vestrion
