// One GET to the model server on libcurl, with the model-server client settings: its own client,
// connect and per-operation time-outs, up to 10 redirects, proxies only from ALL_PROXY,
// HTTP_PROXY, HTTPS_PROXY and NO_PROXY (either case), TLS verified, no content encoding asked for,
// so the body arrives byte for byte. Used by the manifest fetch and the verified download.
// Blocks the calling thread; the sink's callbacks run on it, and an exception they throw ends the
// transfer and propagates out of http_get. No shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/model_server.h"

namespace vestrion {

struct HttpSink {
  enum class BodyTimeout {
    PerRead,    // each read of the body waits at most operation_timeout for data
    WholeBody,  // the whole body must arrive within operation_timeout after the head
  };
  BodyTimeout body_timeout = BodyTimeout::PerRead;
  // The final response head arrived with a status outside 400-599 (status is that code). total is
  // the exactly announced body length, 0 when unknown. Returning false aborts the transfer
  // (HttpFailure::Sink).
  std::function<bool(long status, std::uint64_t total)> on_head;
  // One piece of the body, at most 64 KiB. Returning false aborts (HttpFailure::Sink).
  std::function<bool(std::string_view piece)> on_body;
};

struct HttpFailure {
  enum class Stage {
    Client,   // the client could not be made
    Request,  // before the final head: URL, connection, TLS, time-out, redirects, status 400-599
    Body,     // after the head: a broken or stalled body
    Sink,     // the sink said stop; its own error text applies
  };
  Stage stage;
  std::string text;  // the client's own words
};

// nullopt when the whole body was delivered to the sink.
std::optional<HttpFailure> http_get(const std::string& url, const ClientSettings& settings,
                                    HttpSink& sink);

}  // namespace vestrion
