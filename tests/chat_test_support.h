// What the generation tests share: the generated chat models, the scripted story, conversations.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vestrion::testing {

inline const std::filesystem::path kChatModels = VESTRION_TEST_MODELS_DIR;
// "One", " two", ... " fifteen", one token each, then the end token: the reply of chat-story.gguf.
inline const std::vector<std::string> kStory = {"One",   " two",    " three",  " four",     " five",
                                                " six",  " seven",  " eight",  " nine",     " ten",
                                                " eleven", " twelve", " thirteen", " fourteen", " fifteen"};
// Generations share the machine with other work, and llama.cpp's four threads suffer for it.
inline constexpr std::chrono::seconds kGenerationTimeout{300};

inline nlohmann::ordered_json user_turn(const std::string& text) {
  return nlohmann::ordered_json::object({{"role", "user"}, {"content", text}});
}

// One user message.
inline nlohmann::ordered_json conversation(const std::string& text, uint32_t max_tokens) {
  return nlohmann::ordered_json::object(
      {{"messages", nlohmann::ordered_json::array({user_turn(text)})}, {"maxTokens", max_tokens}});
}

// A conversation without a user message: no rewrite pass runs before the reply.
inline nlohmann::ordered_json opening(const std::string& text, uint32_t max_tokens) {
  return nlohmann::ordered_json::object(
      {{"messages", nlohmann::ordered_json::array({nlohmann::ordered_json::array({"assistant", text})})},
       {"maxTokens", max_tokens}});
}

inline std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces) all += p;
  return all;
}

}  // namespace vestrion::testing
