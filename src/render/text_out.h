#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace trob::render {

// Where a text renderer writes. Kept whole, the text grows to hold all of it,
// for a caller that wants it as one string. Given a sink, the text is handed
// over in pieces of about `piece` bytes as it fills, so that the output of a
// large plan (the tree, the table and the rollups run to megabytes each) is
// never held whole: only the piece being written stays in memory.
class TextOut {
 public:
  // The same type as util::JsonWriter::Sink, so one writer serves both.
  using Sink = std::function<void(std::string_view)>;

  TextOut() = default;
  // `sink` is called with each piece and must outlive this.
  TextOut(const Sink& sink, std::size_t piece);
  TextOut(const TextOut&) = delete;
  TextOut& operator=(const TextOut&) = delete;

  // What is written and not yet handed over; renderers append to it and call
  // done_part() where a piece may end.
  std::string& text() { return text_; }
  bool streamed() const { return sink_ != nullptr; }
  // The bytes a piece may still take before it is handed over; no bound for
  // a text kept whole.
  std::size_t piece_room() const;

  // Hands the piece over once it is full.
  void done_part() {
    if (sink_ != nullptr && text_.size() >= piece_) hand_over();
  }
  // Room for about `bytes` more, taken once for a text kept whole (and in
  // huge pages where it is large); a streamed text keeps its piece's room.
  void expect(std::size_t bytes);
  // Room for at least `bytes` more before the next part is written: a text
  // kept whole grows to twice its size where it lacks them, in huge pages
  // still; a piece grows as a string does, past its room only for a part
  // of unusual size.
  void make_room(std::size_t bytes);

  // Hands over what is left; a text kept whole keeps it.
  void finish();
  // The text kept whole.
  std::string take() && { return std::move(text_); }

 private:
  void hand_over();

  const Sink* sink_ = nullptr;
  std::size_t piece_ = 0;
  std::string text_;
};

// The piece the program's outputs are handed over in: it stays in the cache
// between being written and being sent.
inline constexpr std::size_t kOutputPiece = std::size_t{1} << 18;

// What `write` writes into a TextOut, as one text kept whole.
template <typename Write>
std::string written_whole(const Write& write) {
  TextOut out;
  write(out);
  return std::move(out).take();
}

// The same, handed to `sink` in pieces of kOutputPiece as it is written.
template <typename Write>
void written_to(const TextOut::Sink& sink, const Write& write) {
  TextOut out(sink, kOutputPiece);
  write(out);
  out.finish();
}

}  // namespace trob::render
