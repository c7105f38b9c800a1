#include "chat/generation.h"

#include "base/unicode_text.h"
#include "chat/llama_steps.h"
#include "chat/query_rewrite.h"
#include "chat/sampler_chain.h"
#include "chat/streaming_decoder.h"
#include "chat/user_profile.h"
#include "models/app_state.h"
#include "models/llama_backend.h"
#include "models/model_loader.h"
#include "models/model_runtime.h"

namespace vestrion {
namespace {

constexpr const char* kStateNotRegistered = "AppState is not registered";
constexpr const char* kBackendNotInitialized = "llama backend not initialized";
constexpr std::string_view kUserRole = "user";
constexpr size_t kShortMessageScalars = 60;
constexpr uint32_t kContextFloor = 2048;
constexpr uint64_t kContextMargin = 64;
constexpr uint64_t kLargestContext = 2147483647;

std::optional<std::string> joined_passages(const std::vector<std::string>& passages) {
  if (passages.empty()) return std::nullopt;
  std::string context = passages.front();
  for (size_t i = 1; i < passages.size(); ++i) context.append(kContextSeparator).append(passages[i]);
  return context;
}

}  // namespace

GenerationTicket GenerationTicket::take(Shell& app) {
  GenerationTicket ticket;
  if (AppState* state = find_app_state(app)) ticket.cancels_seen = state->generation_cancels.load();
  return ticket;
}

std::vector<std::string> search_queries(const std::vector<ChatMessage>& messages,
                                        const std::function<std::optional<std::string>(const std::string&)>& rewrite) {
  std::vector<const std::string*> user;
  for (const ChatMessage& message : messages)
    if (message.role == kUserRole) user.push_back(&message.content);
  std::vector<std::string> queries;
  if (user.empty()) return queries;
  const std::string& last = *user.back();
  queries.push_back(last);
  if (user.size() >= 2 && count_scalars(last) < kShortMessageScalars)
    queries.push_back(*user[user.size() - 2] + "\n" + last);
  if (auto rewritten = rewrite(last)) {
    const std::string_view query = trim_white_space(*rewritten);
    if (!query.empty()) queries.emplace_back(query);
  }
  return queries;
}

Result<uint32_t> context_size(uint32_t max_tokens, uint64_t n_prompt) {
  // Summed wide: the 32-bit sum would wrap and give a context smaller than the reply.
  const uint64_t wanted = uint64_t{max_tokens} + n_prompt + kContextMargin;
  if (wanted > kLargestContext) return err(kContextTooLarge);
  return std::max(static_cast<uint32_t>(wanted), kContextFloor);
}

Result<std::string> run_token_loop(const TokenLoop& loop) {
  const llama_vocab* vocab = llama_model_get_vocab(llama_get_model(loop.ctx));
  StreamingDecoder decoder;
  std::string reply;
  uint32_t pos = loop.n_prompt;
  int32_t idx = static_cast<int32_t>(loop.n_prompt) - 1;
  for (uint32_t i = 0; i < loop.max_tokens; ++i, ++pos, idx = 0) {
    if (loop.cancelled()) break;
    // Samples and accepts into the chain's histories: once, so that the repetition window and DRY
    // see the reply as it is.
    const llama_token token = llama_sampler_sample(loop.chain, loop.ctx, idx);
    if (loop.sampled) *loop.sampled = i + 1;
    if (llama_vocab_is_eog(vocab, token)) break;
    auto bytes = token_bytes(vocab, token);
    if (!bytes) return Error{bytes.error()};
    if (i == 0 && loop.first_token) loop.first_token();
    std::string piece = decoder.decode(*bytes);
    if (!piece.empty()) {
      loop.piece(piece);
      reply += piece;
    }
    loop.batch->clear();
    if (auto added = loop.batch->add(token, static_cast<int32_t>(pos), true); !added) return Error{added.error()};
    if (auto decoded = decode(loop.ctx, *loop.batch); !decoded) return Error{decoded.error()};
  }
  return reply;
}

Result<std::string> run_generation(Shell& app, const ChatService& chat, const GenerateRequest& request,
                                   GenerationTicket ticket) {
  AppState* state = find_app_state(app);
  if (!state) return err(kStateNotRegistered);
  if (auto loaded = ensure_main_model(app); !loaded) return Error{loaded.error()};
  if (!llama_backend_ready()) return err(kBackendNotInitialized);
  chat.reached(GenerationStep::ModelReady);

  // Held to the end: the llama.cpp objects below are declared after it and so freed before it.
  auto slot = model_slot(app).lock();
  if (slot.poisoned()) return err(kPoisonedLock);
  if (!*slot) return err(kModelUnloaded);
  llama_model* model = slot->get();
  chat.reached(GenerationStep::SlotTaken);

  const auto queries = search_queries(request.messages, [&](const std::string& message) {
    return rewrite_search_query(model, message, chat.texts());
  });
  chat.reached(GenerationStep::QueryRewritten);
  const auto context = joined_passages(chat.retrieve(queries));
  chat.reached(GenerationStep::ContextRetrieved);

  const auto profile = read_user_profile(app);
  const std::string prompt =
      build_chat_prompt(request.messages, request.assistant_id, context, profile, chat.texts());
  auto tokens = tokenize_prompt(llama_model_get_vocab(model), prompt);
  if (!tokens) return Error{tokens.error()};
  chat.prompt_tokenized(*tokens);
  auto size = context_size(request.max_tokens, tokens->size());
  if (!size) return Error{size.error()};

  llama_context_ptr ctx = new_context(model, *size);
  if (!ctx) return err(kNullContext);
  Batch batch(static_cast<int32_t>(*size));
  if (auto decoded = decode_prompt(ctx.get(), batch, *tokens); !decoded) return Error{decoded.error()};
  llama_sampler_ptr chain = build_sampler_chain(model, request.seed);
  chat.reached(GenerationStep::PromptDecoded);

  uint32_t sampled = 0;
  auto reply = run_token_loop(TokenLoop{
      .ctx = ctx.get(),
      .batch = &batch,
      .chain = chain.get(),
      .max_tokens = request.max_tokens,
      .n_prompt = static_cast<uint32_t>(tokens->size()),
      .cancelled = [&] { return state->generation_cancels.load() != ticket.cancels_seen; },
      // A failed event is the shell's business; the piece is in the reply all the same.
      .piece = [&](const std::string& piece) { app.emit(kGenerationTokenEvent, json(piece)); },
      .first_token = [&] { chat.reached(GenerationStep::FirstToken); },
      .sampled = &sampled,
  });
  if (reply) {
    chat.loop_ended(sampled);
    chat.reached(GenerationStep::Finished);
  }
  return reply;
}

}  // namespace vestrion
