// Decodes a gzip-encoded response body as it streams in (zlib).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "status.h"

namespace tolvane {

class GzipDecoder {
 public:
  // Receives each piece of decoded data; a failure stops the decoding.
  using Sink = std::function<Status(std::string_view)>;

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Decodes the next piece of the encoded body. Several gzip members in a
  // row decode as one stream. Fails with "gzip: <reason>" (of kind
  // badEncoding) on corrupt data, or with the sink's own failure.
  Status decode(std::string_view input, const Sink& sink);

  // At the end of the body: fails when it ended inside a member.
  Status finish() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvane
