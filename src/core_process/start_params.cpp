/*
 * Turns a JSON body into two strings without building a document tree. `read_start_params` lets
 * nlohmann pull bytes through a `CountingIterator` and report each value to a `StartParamsReader`,
 * whose handlers return false to stop the parse. The iterator and the reader share one pointer to
 * the end of what has been read, from which `fail` works out the line and column. `result` is
 * taken once, after the parse, and gives either the stored error or both strings.
 */
#include "core_process/start_params.hpp"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>

namespace lumenwick {
namespace {

// Walks the body for nlohmann and remembers how far it has been read, since the
// library reports no usable line and column of its own.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Copies share `reach`, so the mark moves on whichever copy the parser advances.
  CountingIterator(const char* at, const char** reach) : at_(at), reach_(reach) {}
  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    *reach_ = ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.at_ == b.at_; }
  friend bool operator!=(const CountingIterator& a, const CountingIterator& b) { return a.at_ != b.at_; }

 private:
  const char* at_;
  const char** reach_;
};

// Line and column of the last byte read; column 0 when none on its line.
std::string position_text(std::string_view read) {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < read.size(); ++i)
    if (read[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  return " at line " + std::to_string(line) + " column " + std::to_string(read.size() - line_start);
}

// nlohmann's own text without its "[json.exception.…] parse error at …: " lead-in
// and without its "last read" quote, which shows stale bytes and can echo the whole body.
std::string syntax_message(const std::string& what) {
  std::string_view text = what;
  if (text.starts_with("[json.exception."))
    if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
  if (text.starts_with("parse error"))
    if (const auto colon = text.find(": "); colon != std::string_view::npos) text.remove_prefix(colon + 2);
  std::string message(text);
  constexpr std::string_view QUOTE = "; last read: '";
  if (const auto quote = message.find(QUOTE); quote != std::string::npos) {
    // Searched from the end, because the quoted bytes may contain the same words. The +1 drops the
    // closing quote mark but keeps the expectation: "x; last read: 'ab'; expected ']'" becomes "x;
    // expected ']'". Without an expectation, everything from the quote on goes.
    const auto expected = message.rfind("'; expected ");
    const auto end = expected != std::string::npos && expected >= quote + QUOTE.size() - 1 ? expected + 1
                                                                                           : message.size();
    message.erase(quote, end - quote);
  }
  return message;
}

// `depth_` is 0 before the outermost value, 1 directly inside it and more inside nested values.
// Only depth 1 can fill `path_` and `arg_`; what lies deeper belongs to a skipped member or a
// surplus element and is passed over, though its syntax is still checked.
class StartParamsReader {
 public:
  StartParamsReader(std::string_view body, const char** reach) : body_(body), reach_(reach) {}

  bool null() { return scalar("null"); }
  bool boolean(bool value) { return scalar(value ? "boolean `true`" : "boolean `false`"); }
  bool number_integer(std::int64_t value) { return number("integer `" + std::to_string(value) + "`"); }
  bool number_unsigned(std::uint64_t value) { return number("integer `" + std::to_string(value) + "`"); }
  bool number_float(double, const std::string& text) { return number("floating point `" + text + "`"); }
  bool binary(nlohmann::json::binary_t&) { return fail("invalid type: byte array, expected a string", false); }

  bool string(std::string& value) {
    if (depth_ == 0) return fail("invalid type: string " + nlohmann::json(value).dump() + ", expected struct StartParams", false);
    if (depth_ > 1) return true;
    // The slot is looked up before the count moves: for the second array element `elements_` is 1
    // and selects `arg_`, while after `next_element` it would be 2 and select nothing.
    std::optional<std::string>* target = slot();
    next_element();
    if (target != nullptr) *target = std::move(value);
    return true;
  }

  bool start_object(std::size_t) { return open(Shape::Object, "map"); }
  bool start_array(std::size_t) { return open(Shape::Array, "sequence"); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& name) {
    if (depth_ != 1) return true;
    if (name == "path" || name == "arg") {
      field_ = name == "path" ? Field::Path : Field::Arg;
      // `field_` must be set first, since `slot` reads it. An empty string counts as a value
      // already given, and repeated unknown names are accepted.
      if (*slot()) return fail("duplicate field `" + name + "`", false);
    } else {
      field_ = Field::Skip;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& e) {
    constexpr int NUMBER_OVERFLOW = 406;  // raised after the byte past the number was read
    return fail(syntax_message(e.what()), e.id == NUMBER_OVERFLOW);
  }

  Result<StartParams> result() && {
    // Tested first, because bytes after a complete value raise an error even though `close` has
    // already succeeded. Without an error, `close` has made sure that both strings are present.
    if (error_) return Failure(std::move(*error_));
    return StartParams{std::move(*path_), std::move(*arg_)};
  }

 private:
  enum class Shape { None, Object, Array };
  enum class Field { None, Path, Arg, Skip };

  // Where a string at depth 1 goes: null for a skipped member or a surplus element.
  std::optional<std::string>* slot() {
    if (shape_ == Shape::Object) return field_ == Field::Path ? &path_ : field_ == Field::Arg ? &arg_ : nullptr;
    return elements_ == 0 ? &path_ : elements_ == 1 ? &arg_ : nullptr;
  }
  void next_element() {
    if (shape_ == Shape::Array) ++elements_;
  }

  // A non-string value; `what` names it as the message does.
  bool scalar(const std::string& what, bool after_number = false) {
    if (depth_ == 0) return fail("invalid type: " + what + ", expected struct StartParams", after_number);
    if (depth_ > 1) return true;
    if (slot() != nullptr) return fail("invalid type: " + what + ", expected a string", after_number);
    next_element();
    return true;
  }
  // nlohmann has read one byte past the number unless it ended the body.
  bool number(const std::string& what) { return scalar(what, true); }

  bool open(Shape shape, const char* what) {
    if (depth_ == 0) {
      shape_ = shape;
    } else if (depth_ == 1) {
      // An object or array is refused where a string belongs. Elsewhere it counts as one element
      // when it opens, so its contents and its end add nothing to `elements_`.
      if (slot() != nullptr) return fail(std::string("invalid type: ") + what + ", expected a string", false);
      next_element();
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (--depth_ != 0) return true;
    if (shape_ == Shape::Array) {
      // Surplus elements are counted rather than refused on sight, so `["a","b",1]` fails here
      // with length 3.
      if (elements_ != 2)
        return fail("invalid length " + std::to_string(elements_) + ", expected struct StartParams with 2 elements",
                    false);
      return true;
    }
    if (!path_) return fail("missing field `path`", false);
    if (!arg_) return fail("missing field `arg`", false);
    return true;
  }

  bool fail(std::string message, bool after_number) {
    std::size_t read = static_cast<std::size_t>(*reach_ - body_.data());
    // Steps back over the byte read after a number, so the column is that of its last digit. In
    // `{"path":12}` eleven bytes have been read, the last being `}`, and column 10 is reported.
    // When the body is just `12`, the last byte read is a digit and stays, giving column 2.
    if (after_number && read > 0 && (body_[read - 1] < '0' || body_[read - 1] > '9')) --read;
    error_ = std::move(message) + position_text(body_.substr(0, read));
    return false;
  }

  std::string_view body_;
  const char** reach_;
  Shape shape_ = Shape::None;
  Field field_ = Field::None;
  std::size_t depth_ = 0;
  std::size_t elements_ = 0;
  std::optional<std::string> path_;
  std::optional<std::string> arg_;
  std::optional<std::string> error_;
};

}  // namespace

Result<StartParams> read_start_params(std::string_view body) {
  const char* reach = body.data();
  StartParamsReader reader(body, &reach);
  CountingIterator first(body.data(), &reach);
  CountingIterator last(body.data() + body.size(), &reach);
  // The returned bool is not needed: a handler that stops the parse has stored its message through
  // `fail`, and `result` looks there.
  nlohmann::json::sax_parse(first, last, &reader);
  return std::move(reader).result();
}

}  // namespace lumenwick
