// Shared pieces of the retrieval tests: small knowledge bases made in the test, and a RagState
// whose embedding model is the generated tiny one, loaded on the CPU.
#pragma once

#include <gtest/gtest.h>
#include <llama.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "models/llama_backend.h"
#include "rag/embed_setup.h"
#include "rag/embedding.h"
#include "rag/knowledge_base.h"
#include "rag/rag_state.h"
#include "support/test_support.h"

namespace vestrion::testing {

inline const std::filesystem::path kEmbedModel = std::filesystem::path(VESTRION_TEST_MODELS_DIR) / "embed.gguf";
// Same width as kEmbedModel, another file size.
inline const std::filesystem::path kOtherEmbedModel = std::filesystem::path(VESTRION_TEST_MODELS_DIR) / "embed-b.gguf";

inline std::shared_ptr<const KnowledgeBase> knowledge_of(const std::vector<std::string>& documents) {
  return std::make_shared<const KnowledgeBase>(build_knowledge_base(documents));
}

// Four sections of everyday questions, the shape of the built-in documents.
inline std::shared_ptr<const KnowledgeBase> small_knowledge() {
  return knowledge_of({
      "## Бюджет на месяц\nЗапишите доходы и расходы за месяц, разделите траты на обязательные и "
      "желательные.\n## Подушка безопасности\nОтложите три–шесть месячных расходов на отдельный счёт.",
      "## Ипотека и досрочное погашение\nДосрочное погашение ипотеки уменьшает переплату; ипотека "
      "выгоднее при низкой ставке.\n## Мошенники по телефону\nБанк никогда не просит перевести деньги "
      "на «безопасный счёт».",
  });
}

inline void quiet_llama() { llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr); }

// The tiny model loaded into the state's slot; fails the test when it does not load.
inline void load_embed_model(RagState& state, const std::filesystem::path& model = kEmbedModel) {
  auto loaded = load_embed_model_file(model);
  ASSERT_TRUE(loaded) << loaded.error();
  *PoisonGuard(state.embed_model_slot) = std::move(*loaded);
}

// Polls until the shell's embedding model is loaded (the setup runs on the blocking pool).
inline bool wait_for_embed_model(Shell& app, std::chrono::seconds timeout = std::chrono::seconds(120)) {
  return wait_until([&] { return embed_model_loaded(rag_state(app)); }, timeout);
}

class RagModelTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    quiet_llama();
    (void)init_llama_backend();
  }
};

}  // namespace vestrion::testing
