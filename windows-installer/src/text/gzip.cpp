/*
 * Decodes gzip bodies through one zlib inflate stream kept in State behind the decoder. decode
 * feeds each input piece to inflate, passing every 64 KiB output chunk to the sink, and resets the
 * stream after each member's trailer so that members in a row decode as one body. finish checks
 * afterwards that the body did not stop inside a member. After corrupt data, every later call
 * fails.
 */
#include "gzip.h"

#include <zlib.h>

#include <string>

namespace tolvane {

struct GzipDecoder::State {
  z_stream stream{};
  bool initialized = false;
  // Starts false, so the first decode resets the stream before reading the first member's header.
  bool inMember = false;  // between a member's first byte and its trailer
  bool failed = false;
};

GzipDecoder::GzipDecoder() : state_(std::make_unique<State>()) {
  // 16 + 15: gzip wrapper only, largest window.
  state_->initialized = inflateInit2(&state_->stream, 16 + MAX_WBITS) == Z_OK;
}

GzipDecoder::~GzipDecoder() {
  if (state_->initialized) inflateEnd(&state_->stream);
}

namespace {

Status gzipFailure(const char* reason) {
  return Status::failure(std::string("gzip: ") + reason, ErrorKind::badEncoding);
}

}  // namespace

Status GzipDecoder::decode(std::string_view input, const Sink& sink) {
  if (!state_->initialized) return gzipFailure("cannot initialize the decoder");
  // A stream that hit corrupt data is never fed again.
  if (state_->failed) return gzipFailure("invalid data");
  z_stream& stream = state_->stream;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  unsigned char out[64 * 1024];
  while (stream.avail_in > 0) {
    if (!state_->inMember) {
      // A new member after the previous one's trailer (or the first one).
      inflateReset(&stream);
      state_->inMember = true;
    }
    stream.next_out = out;
    stream.avail_out = sizeof out;
    const int result = inflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
      state_->failed = true;
      return gzipFailure(stream.msg != nullptr ? stream.msg : "invalid data");
    }
    const size_t produced = sizeof out - stream.avail_out;
    if (produced > 0) {
      if (Status status = sink(std::string_view(reinterpret_cast<char*>(out), produced));
          !status.ok()) {
        return status;
      }
    }
    // Clearing this makes the next pass call inflateReset before the following member's header;
    // without the reset, inflate would keep returning Z_STREAM_END.
    if (result == Z_STREAM_END) state_->inMember = false;
    // inflate produced nothing with the input left, so another pass would loop without progress.
    if (result == Z_BUF_ERROR && produced == 0) break;  // needs more input
  }
  return Status();
}

Status GzipDecoder::finish() const {
  // A body cut before a member's trailer leaves inMember true.
  if (state_->inMember || state_->failed) return gzipFailure("unexpected end of data");
  return Status();
}

}  // namespace tolvane
