#include "core_process/line_splitter.hpp"

#include "platform/utf8.hpp"

namespace lumenwick {
namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

bool is_continuation(char byte) noexcept { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Where a piece of a long line ends: at MAX_LINE_BYTES, or before a sequence that
// straddles that point, so that the sequence stays whole in the next piece.
std::size_t piece_end(std::string_view pending) noexcept {
  std::size_t cut = MAX_LINE_BYTES;
  while (cut > MAX_LINE_BYTES - 3 && is_continuation(pending[cut])) --cut;
  return is_continuation(pending[cut]) ? MAX_LINE_BYTES : cut;
}

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t subpart = 0;
  while (!text.empty()) {
    const std::size_t n = utf8_sequence_length(text, subpart);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t subpart = 0;
  while (!bytes.empty()) {
    const std::size_t n = utf8_sequence_length(bytes, subpart);
    if (n == 0) {
      text += REPLACEMENT_CHARACTER;
      bytes.remove_prefix(subpart);
    } else {
      text += bytes.substr(0, n);
      bytes.remove_prefix(n);
    }
  }
  return text;
}

void LineSplitter::feed(std::string_view bytes, const Deliver& deliver) {
  while (!bytes.empty()) {
    const auto lf = bytes.find('\n');
    pending_.append(bytes.substr(0, lf));
    deliver_pieces(deliver, true);
    if (lf == std::string_view::npos) return;
    bytes.remove_prefix(lf + 1);
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    emit(pending_, deliver);
    pending_.clear();
  }
}

void LineSplitter::finish(const Deliver& deliver) {
  deliver_pieces(deliver, false);
  if (!pending_.empty()) emit(pending_, deliver);
  pending_.clear();
}

void LineSplitter::deliver_pieces(const Deliver& deliver, bool line_goes_on) {
  // One byte more is kept while it is a CR that a LF may still turn into the terminator.
  while (pending_.size() > MAX_LINE_BYTES &&
         !(line_goes_on && pending_.size() == MAX_LINE_BYTES + 1 && pending_.back() == '\r')) {
    const std::size_t cut = piece_end(pending_);
    emit(std::string_view(pending_).substr(0, cut), deliver);
    pending_.erase(0, cut);
  }
}

void LineSplitter::emit(std::string_view bytes, const Deliver& deliver) {
  deliver(is_valid_utf8(bytes) ? std::string(bytes) : decode_utf8_lossy(bytes));
}

}  // namespace lumenwick
