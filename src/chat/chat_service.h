// What the chat subsystem keeps for the run, registered in the shell's store of managed values:
// its dependencies (retrieval, the prompt texts) and, in the test builds only, an optional probe
// that watches generations. Nothing of a single generation is kept here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <llama.h>

#include "base/stop_check.h"
#include "chat/chat_prompt.h"
#include "bridge/shell.h"

namespace vestrion {

// Retrieval as the worker sees it: the search queries in, at most three passages out, best first.
// Never fails; once `stopped` says so it may end early with what it has (the worker then looks at
// the check itself). Called while the worker holds model_slot.
using RetrieveContext =
    std::function<std::vector<std::string>(const std::vector<std::string>& queries, const StopCheck& stopped)>;

// Points a generation passes, in this order (a generation that fails stops reporting).
enum class GenerationStep {
  ModelReady,        // the model is loaded; model_slot is not held yet
  SlotTaken,         // model_slot held, model present
  QueryRewritten,    // the rewrite pass is over (also when it did not run)
  ContextRetrieved,  // retrieval has answered
  PromptDecoded,     // prompt tokenised and decoded, sampler chain built: the token loop starts
  FirstToken,        // the first token has been sampled and rendered (not reached with maxTokens 0)
  Finished,          // the loop has ended without an error
};

// The decodes before the token loop: the rewrite pass's (its prompt, then one per token) and the
// prompt's (one per step of at most kDecodeBatch tokens).
enum class DecodePhase { Rewrite, Prompt };

#ifdef VESTRION_TEST_HOOKS
// Watches generations from inside, for the tests and benchmarks; only their builds
// (VESTRION_TEST_HOOKS, cmake/layers.cmake) have it. Called on the worker's thread.
class GenerationProbe {
 public:
  virtual ~GenerationProbe() = default;
  virtual void reached(GenerationStep step) {}
  // Right before each llama_decode of the phase.
  virtual void decoding(DecodePhase phase) {}
  virtual void prompt_tokenized(const std::vector<llama_token>& tokens) {}
  // The token loop has ended without an error after sampling this many tokens (an end token
  // included).
  virtual void loop_ended(uint32_t tokens_sampled) {}
};
#endif

struct ChatDependencies {
  RetrieveContext retrieve{};           // none: retrieval gives no passages
  const PromptTexts* texts = nullptr;   // none: the built-in texts
#ifdef VESTRION_TEST_HOOKS
  GenerationProbe* probe = nullptr;     // none: nobody watches
#endif
};

class ChatService {
 public:
  explicit ChatService(ChatDependencies dependencies = {}) : deps_(std::move(dependencies)) {}

  std::vector<std::string> retrieve(const std::vector<std::string>& queries, const StopCheck& stopped = {}) const {
    return deps_.retrieve ? deps_.retrieve(queries, stopped) : std::vector<std::string>();
  }
  const PromptTexts& texts() const { return deps_.texts ? *deps_.texts : builtin_prompt_texts(); }
  // The points a generation passes, told to the probe of a test build; nothing elsewhere.
#ifdef VESTRION_TEST_HOOKS
  void reached(GenerationStep step) const {
    if (deps_.probe) deps_.probe->reached(step);
  }
  void decoding(DecodePhase phase) const {
    if (deps_.probe) deps_.probe->decoding(phase);
  }
  void prompt_tokenized(const std::vector<llama_token>& tokens) const {
    if (deps_.probe) deps_.probe->prompt_tokenized(tokens);
  }
  void loop_ended(uint32_t tokens_sampled) const {
    if (deps_.probe) deps_.probe->loop_ended(tokens_sampled);
  }
#else
  void reached(GenerationStep) const {}
  void decoding(DecodePhase) const {}
  void prompt_tokenized(const std::vector<llama_token>&) const {}
  void loop_ended(uint32_t) const {}
#endif

 private:
  const ChatDependencies deps_;
};

// Registers the chat subsystem with its dependencies; false when one is registered already.
bool register_chat_service(Shell& app, ChatDependencies dependencies);

// The registered ChatService; one without dependencies is registered first when there is none.
// Thread-safe.
ChatService& chat_service(Shell& app);

}  // namespace vestrion
