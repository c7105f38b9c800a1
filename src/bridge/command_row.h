// The rows of the command table, which bind a command's arguments (read by bridge/arg_reader.h)
// to its body.
//
// A row is one line: `sync_command("save_profile", save_profile, "data")`. The body's parameters
// say what it receives: `Shell&` gets the application, `std::shared_ptr<Responder>` gets the
// responder (only for a sync body that returns void and answers later by itself), a type derived
// from TakenWhenAccepted gets the value taken when the call was accepted, and every other
// parameter is read from the payload by the next key, in order. A body returns Status (answered
// with null), Result<T> (answered with T as JSON) or, when it takes the responder, void.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "bridge/arg_reader.h"
#include "bridge/shell.h"

namespace vestrion {

// The base of a parameter kind: a value taken on the window's thread when a call is accepted, for
// what must be fixed at that moment rather than when the body runs (an async body may start long
// after requests that came later). A body parameter of a type T derived from TakenWhenAccepted has
// no key: `static T take(Shell& app)` runs inside the dispatch, before the arguments are read and,
// for an async row, before its task is queued, so every request the window's thread handles later
// comes after it. The value is dropped when an argument error answers the call. take runs on the
// window's thread: it must not block. Example: chat's GenerationTicket notes the count of stop
// requests, so that a stop reaches every generation accepted before it.
struct TakenWhenAccepted {};

// One row of the command table. run answers the request through its responder, at once or later.
struct Command {
  std::string_view name;  // a string literal
  std::function<void(Shell& app, InvokeRequest& request)> run;
};

namespace command_row_detail {

template <class P>
using Bare = std::remove_cvref_t<P>;
template <class P>
inline constexpr bool kIsShell = std::is_same_v<Bare<P>, Shell>;
template <class P>
inline constexpr bool kIsResponder = std::is_same_v<Bare<P>, std::shared_ptr<Responder>>;
template <class P>
inline constexpr bool kIsAccepted = std::is_base_of_v<TakenWhenAccepted, Bare<P>>;
template <class P>
inline constexpr bool kIsKey = !kIsShell<P> && !kIsResponder<P> && !kIsAccepted<P>;

// The value read for a key parameter or taken at acceptance; nothing for the others.
template <class P>
using Slot = std::conditional_t<kIsKey<P> || kIsAccepted<P>, std::optional<Bare<P>>, std::monostate>;

template <class... P>
using Slots = std::tuple<Slot<P>...>;

// For each parameter, the index of its key, or -1.
template <class... P>
constexpr std::array<int, sizeof...(P)> key_indexes() {
  int next = 0;
  return {(kIsKey<P> ? next++ : -1)...};
}

template <class... P>
constexpr size_t key_count() {
  return (size_t{0} + ... + (kIsKey<P> ? 1 : 0));
}

// Reads the key parameters in order; the first failure stops the reading and is returned.
template <class... P, size_t N, size_t... I>
std::optional<std::string> read_slots(const InvokeRequest& request, const std::array<std::string_view, N>& keys,
                                      Slots<P...>& slots, std::index_sequence<I...>) {
  constexpr auto indexes = key_indexes<P...>();
  std::optional<std::string> failure;
  auto read_one = [&]<size_t J>() {
    using Param = std::tuple_element_t<J, std::tuple<P...>>;
    if constexpr (kIsKey<Param>) {
      auto value = read_arg<Bare<Param>>(request, keys[indexes[J]]);
      if (!value) {
        failure = value.error();
        return false;
      }
      std::get<J>(slots).emplace(std::move(value).value());
    }
    return true;
  };
  (read_one.template operator()<I>() && ...);
  return failure;
}

// Fills the parameters that are taken when the call is accepted.
template <class... P, size_t... I>
void take_accepted(Shell& app, Slots<P...>& slots, std::index_sequence<I...>) {
  [[maybe_unused]] auto take_one = [&]<size_t J>() {
    using Param = std::tuple_element_t<J, std::tuple<P...>>;
    if constexpr (kIsAccepted<Param>) std::get<J>(slots).emplace(Bare<Param>::take(app));
  };
  (take_one.template operator()<I>(), ...);
}

template <class P>
decltype(auto) pass(Shell& app, const std::shared_ptr<Responder>& responder, Slot<P>& slot) {
  if constexpr (kIsShell<P>) return (app);
  else if constexpr (kIsResponder<P>) return responder;
  else return std::move(*slot);
}

template <class R, class... P, size_t... I>
R call(R (*body)(P...), Shell& app, const std::shared_ptr<Responder>& responder, Slots<P...>& slots,
       std::index_sequence<I...>) {
  return body(pass<P>(app, responder, std::get<I>(slots))...);
}

template <class T>
json to_answer(T value) {
  if constexpr (std::is_same_v<T, json>) {
    return value;
  } else if constexpr (kOptionalArg<T>) {
    return value ? to_answer(std::move(*value)) : json(nullptr);
  } else {
    return json(std::move(value));
  }
}

template <class R>
struct Answer;
template <>
struct Answer<Status> {
  static Result<json> of(Status s) { return s ? Result<json>(json(nullptr)) : Result<json>(Error{s.error()}); }
};
template <class T>
struct Answer<Result<T>> {
  static Result<json> of(Result<T> r) {
    if (!r) return Error{r.error()};
    return to_answer(std::move(r).value());
  }
};

inline void respond(Responder& responder, Result<json> answer) {
  if (answer) responder.resolve(std::move(answer).value());
  else responder.reject(answer.error());
}

}  // namespace command_row_detail

// A command run on the window's thread, inside the shell's handling of the request: its arguments
// are read, then its body runs and its result is the answer. A body that takes the responder and
// returns void answers by itself, whenever it is done.
template <class R, class... P, class... K>
Command sync_command(std::string_view name, R (*body)(P...), K... keys) {
  namespace d = command_row_detail;
  static_assert(sizeof...(K) == d::key_count<P...>(), "one key for each argument the body reads");
  static_assert(std::is_void_v<R> == (... || d::kIsResponder<P>),
                "a body answers by itself (takes the responder, returns void) or by its result");
  std::array<std::string_view, sizeof...(K)> key_list{std::string_view(keys)...};
  return Command{name, [body, key_list](Shell& app, InvokeRequest& request) {
                   check_window_thread(app, request.cmd);
                   d::Slots<P...> slots;
                   d::take_accepted<P...>(app, slots, std::index_sequence_for<P...>());
                   const auto responder = request.responder;
                   auto failure = d::read_slots<P...>(request, key_list, slots, std::index_sequence_for<P...>());
                   if (failure) return responder->reject(*failure);
                   if constexpr (std::is_void_v<R>) {
                     d::call(body, app, responder, slots, std::index_sequence_for<P...>());
                   } else {
                     d::respond(*responder,
                                d::Answer<R>::of(d::call(body, app, responder, slots, std::index_sequence_for<P...>())));
                   }
                 }};
}

// A command run as a task on the async runtime: the task reads the arguments, runs the body on the
// pool for blocking work and answers with its result when it ends. An exception escaping the body
// answers "join error: {}". When the pool cannot start a thread, the call is answered with the
// system's error text so that the page is never left waiting.
template <class R, class... P, class... K>
Command async_command(std::string_view name, R (*body)(P...), K... keys) {
  namespace d = command_row_detail;
  static_assert(sizeof...(K) == d::key_count<P...>(), "one key for each argument the body reads");
  static_assert(!std::is_void_v<R> && !(... || d::kIsResponder<P>), "an async body answers by its result");
  std::array<std::string_view, sizeof...(K)> key_list{std::string_view(keys)...};
  return Command{name, [body, key_list](Shell& app, InvokeRequest& request) {
                   auto slots = std::make_shared<d::Slots<P...>>();
                   d::take_accepted<P...>(app, *slots, std::index_sequence_for<P...>());
                   app.runtime().spawn([&app, body, key_list, slots, request = std::move(request)] {
                     const auto responder = request.responder;
                     auto failure =
                         d::read_slots<P...>(request, key_list, *slots, std::index_sequence_for<P...>());
                     if (failure) return responder->reject(*failure);
                     Status started = app.blocking_pool().spawn_blocking<json>(
                         [&app, body, slots, responder] {
                           return d::Answer<R>::of(
                               d::call(body, app, responder, *slots, std::index_sequence_for<P...>()));
                         },
                         [responder](Result<json> answer) { d::respond(*responder, std::move(answer)); });
                     if (!started) responder->reject(started.error());
                   });
                 }};
}

}  // namespace vestrion
