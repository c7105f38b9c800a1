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

constexpr const char* kBackendNotInitialized = "llama backend not initialized";
constexpr std::string_view kUserRole = "user";
constexpr size_t kShortMessageScalars = 60;
constexpr uint32_t kContextFloor = 2048;

std::optional<std::string> joined_passages(const std::vector<std::string>& passages) {
  if (passages.empty()) return std::nullopt;
  std::string context = passages.front();
  for (size_t i = 1; i < passages.size(); ++i) context.append(kContextSeparator).append(passages[i]);
  return context;
}

}  // namespace

GenerationTicket GenerationTicket::take(Shell& app) {
  GenerationTicket ticket;
  ticket.cancels_seen = app_state(app).generation_cancels.load();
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

uint32_t context_limit(const llama_model* model) {
  const int32_t trained = llama_model_n_ctx_train(model);
  return trained > 0 ? static_cast<uint32_t>(trained) : kContextFloor;
}

uint32_t context_size(uint32_t max_tokens, uint64_t n_prompt, uint32_t limit) {
  // Summed wide: the 32-bit sum would wrap and give a context smaller than the reply.
  const uint64_t wanted = std::max<uint64_t>(uint64_t{max_tokens} + n_prompt + kContextMargin, kContextFloor);
  return static_cast<uint32_t>(std::min<uint64_t>(wanted, limit));
}

Result<std::string> run_token_loop(const TokenLoop& loop) {
  const llama_vocab* vocab = llama_model_get_vocab(llama_get_model(loop.ctx));
  const uint32_t n_ctx = llama_n_ctx(loop.ctx);
  StreamingDecoder decoder;
  std::string reply;
  uint32_t pos = loop.n_prompt;
  // -1: the last logits of the last decode, the last prompt token's at first.
  int32_t idx = -1;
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
    // The context is full: this token was the last one it has room for.
    if (pos >= n_ctx) break;
    loop.batch->clear();
    if (auto added = loop.batch->add(token, static_cast<int32_t>(pos), true); !added) return Error{added.error()};
    if (auto decoded = decode(loop.ctx, *loop.batch); !decoded) {
      if (loop.cancelled()) break;
      return Error{decoded.error()};
    }
  }
  return reply;
}

namespace {

// Waits until a model is in model_slot, loading it when none is there and nobody else holds the
// slot. Ok(false) when the stop came first. The slot is not held on return.
Result<bool> wait_for_model(Shell& app, const StopCheck& stopped) {
  {
    PoisonGuard guard(model_slot(app), std::defer_lock);
    if (!lock_unless_stopped(guard, stopped) || stopped()) return false;
    if (guard.poisoned()) return err(kPoisonedLock);
    if (*guard) return true;
  }
  // Finds, downloads or loads the model itself; a stop meanwhile is seen once that has ended.
  if (auto ensured = ensure_main_model(app); !ensured) return Error{ensured.error()};
  return !stopped();
}

// Whether a prompt of n tokens leaves the reply its room in the model's context.
bool fits(uint64_t n_prompt, uint32_t limit) { return n_prompt + kContextMargin <= limit; }

}  // namespace

Result<std::string> run_generation(Shell& app, const ChatService& chat, const GenerateRequest& request,
                                   GenerationTicket ticket) {
  AppState* state = &app_state(app);
  const StopCheck stopped = [state, seen = ticket.cancels_seen] { return state->generation_cancels.load() != seen; };
  const std::string nothing_sent;

  auto ready = wait_for_model(app, stopped);
  if (!ready) return Error{ready.error()};
  if (!*ready) return nothing_sent;
  if (!llama_backend_ready()) return err(kBackendNotInitialized);
  chat.reached(GenerationStep::ModelReady);

  // Held to the end: the llama.cpp objects below are declared after it and so freed before it.
  PoisonGuard slot(model_slot(app), std::defer_lock);
  // A stop counted meanwhile comes first, whatever the slot now holds.
  if (!lock_unless_stopped(slot, stopped) || stopped()) return nothing_sent;
  if (slot.poisoned()) return err(kPoisonedLock);
  if (!*slot) return err(kModelUnloaded);
  llama_model* model = slot->get();
  const llama_vocab* vocab = llama_model_get_vocab(model);
  chat.reached(GenerationStep::SlotTaken);
  if (stopped()) return nothing_sent;

  // The conversation alone must leave the reply room before any work on it. A prompt that cannot
  // be tokenised is reported below, once it is whole.
  const uint32_t limit = context_limit(model);
  if (auto bare = tokenize_prompt(vocab, build_chat_prompt(request.messages, request.assistant_id, std::nullopt,
                                                           std::nullopt, chat.texts()));
      bare && !fits(bare->size(), limit)) {
    return err(kPromptTooLong);
  }

  const auto queries = search_queries(request.messages, [&](const std::string& message) {
    return rewrite_search_query(model, message, chat.texts(), stopped,
                                [&] { chat.decoding(DecodePhase::Rewrite); });
  });
  if (stopped()) return nothing_sent;
  chat.reached(GenerationStep::QueryRewritten);
  const auto context = joined_passages(chat.retrieve(queries, stopped));
  if (stopped()) return nothing_sent;
  chat.reached(GenerationStep::ContextRetrieved);

  const auto profile = read_user_profile(app);
  const std::string prompt =
      build_chat_prompt(request.messages, request.assistant_id, context, profile, chat.texts());
  auto tokens = tokenize_prompt(vocab, prompt);
  if (!tokens) return Error{tokens.error()};
  chat.prompt_tokenized(*tokens);
  if (!fits(tokens->size(), limit)) return err(kPromptTooLong);
  const uint32_t size = context_size(request.max_tokens, tokens->size(), limit);

  ComputeContext ctx = new_context(model, size, &stopped);
  if (!ctx) return err(kNullContext);
  Batch batch(static_cast<int32_t>(std::min(size, kDecodeBatch)));
  auto decoded = decode_prompt(ctx.get(), batch, *tokens, stopped, [&] { chat.decoding(DecodePhase::Prompt); });
  if (!decoded) return Error{decoded.error()};
  if (*decoded == Progress::Stopped) return nothing_sent;
  llama_sampler_ptr chain = build_sampler_chain(model, request.seed);
  chat.reached(GenerationStep::PromptDecoded);

  uint32_t sampled = 0;
  auto reply = run_token_loop(TokenLoop{
      .ctx = ctx.get(),
      .batch = &batch,
      .chain = chain.get(),
      .max_tokens = request.max_tokens,
      .n_prompt = static_cast<uint32_t>(tokens->size()),
      .cancelled = stopped,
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
