/*
 * Collects rendered text, growing one string when `sink_` is null and otherwise emptying it into
 * the sink piece by piece; a streamed text loses its tail unless finish() comes last.
 */
#include "render/text_out.h"

#include <algorithm>
#include <limits>

#include "render/format.h"

namespace trob::render {

namespace {

// What one part (a node's lines, a row) rarely passes, beyond the piece.
constexpr std::size_t kPartHeadroom = 4096;

}  // namespace

TextOut::TextOut(const Sink& sink, std::size_t piece) : sink_(&sink), piece_(piece) {
  text_.reserve(piece + kPartHeadroom);
}

std::size_t TextOut::piece_room() const {
  if (sink_ == nullptr) return std::numeric_limits<std::size_t>::max();
  // A part may overrun the piece, and the unsigned difference would then wrap to a huge room.
  return text_.size() < piece_ ? piece_ - text_.size() : 0;
}

void TextOut::expect(std::size_t bytes) {
  if (sink_ == nullptr) reserve_output(text_, bytes);
}

void TextOut::make_room(std::size_t bytes) {
  if (sink_ == nullptr && text_.capacity() - text_.size() < bytes) {
    // Growing by at least the present capacity keeps repeated small requests from copying the text
    // each time.
    reserve_output(text_, std::max(text_.capacity(), bytes));
  }
}

void TextOut::finish() {
  if (sink_ != nullptr && !text_.empty()) hand_over();
}

void TextOut::hand_over() {
  (*sink_)(text_);
  // The sink's view ends here; the capacity stays for the next piece.
  text_.clear();
}

}  // namespace trob::render
