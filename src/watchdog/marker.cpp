#include "watchdog/marker.hpp"
#include "platform/ascii.hpp"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

namespace lumenwick::watchdog {
namespace {

enum class Kind { Integer, Text };

struct Member {
  std::string_view name;
  Kind kind;
};
constexpr std::array<Member, 6> MEMBERS{{{"schema_version", Kind::Integer},
                                         {"host", Kind::Text},
                                         {"port", Kind::Integer},
                                         {"proxy_server", Kind::Text},
                                         {"set_at", Kind::Text},
                                         {"pid", Kind::Integer}}};
constexpr int SKIP = -1;

// Takes the top-level object (members by name) or array (members by position);
// anything nested inside an unknown member is skipped without looking.
class MarkerSax final : public nlohmann::json_sax<nlohmann::json> {
 public:
  RawMarker marker;

  bool null() override { return scalar([](int) { return true; }); }
  bool boolean(bool) override { return scalar([](int) { return false; }); }
  bool number_integer(number_integer_t value) override { return integer(value); }
  bool number_unsigned(number_unsigned_t value) override {
    if (value > static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max()))
      return scalar([](int) { return false; });
    return integer(static_cast<std::int64_t>(value));
  }
  // Even 2.0 is a float: no integer member accepts it.
  bool number_float(number_float_t, const string_t&) override { return scalar([](int) { return false; }); }
  bool string(string_t& value) override {
    return scalar([&](int slot) {
      if (MEMBERS[slot].kind != Kind::Text) return false;
      text_member(slot) = std::move(value);
      return true;
    });
  }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(false); }
  bool start_array(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    if (depth_ != 1) return true;
    slot_ = SKIP;
    for (int i = 0; i < static_cast<int>(MEMBERS.size()); ++i) {
      if (MEMBERS[i].name != name) continue;
      if (seen_[i]) return false;  // a known member twice
      seen_[i] = true;
      slot_ = i;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // The member a top-level value fills: SKIP for an unknown name, absent past the sixth element.
  std::optional<int> take_slot() {
    if (!top_is_array_) return slot_;
    if (index_ >= static_cast<int>(MEMBERS.size())) return std::nullopt;
    return index_++;
  }

  template <typename Assign>
  bool scalar(Assign assign) {
    if (depth_ == 0) return false;  // the document must be an object or an array
    if (depth_ > 1) return true;
    const auto slot = take_slot();
    if (!slot) return false;
    if (*slot == SKIP) return true;
    return assign(*slot);
  }

  bool integer(std::int64_t value) {
    return scalar([&](int slot) {
      if (MEMBERS[slot].kind != Kind::Integer) return false;
      integer_member(slot) = value;
      return true;
    });
  }

  bool open(bool is_array) {
    if (depth_ == 0) {
      top_is_array_ = is_array;
    } else if (depth_ == 1) {
      // A container is the wrong type for every member; only unknown members may hold one.
      const auto slot = take_slot();
      if (!slot || *slot != SKIP) return false;
    }
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return depth_ != 0 || !top_is_array_ || index_ == static_cast<int>(MEMBERS.size());
  }

  std::optional<std::int64_t>& integer_member(int slot) {
    return slot == 0 ? marker.schema_version : slot == 2 ? marker.port : marker.pid;
  }
  std::optional<std::string>& text_member(int slot) {
    return slot == 1 ? marker.host : slot == 3 ? marker.proxy_server : marker.set_at;
  }

  int depth_ = 0;
  bool top_is_array_ = false;
  int slot_ = SKIP;
  int index_ = 0;
  std::array<bool, 6> seen_{};
};

// "+"? digits, at most `max`.
template <typename T>
std::optional<T> parse_field(std::string_view text, T max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parse_decimal(text, max);
}
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  return parse_field<std::uint32_t>(text, std::numeric_limits<std::uint32_t>::max());
}

// Cuts `text` at every `sep` into exactly N parts.
template <std::size_t N>
std::optional<std::array<std::string_view, N>> split_exact(std::string_view text, char sep) {
  std::array<std::string_view, N> parts;
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t cut = text.find(sep);
    if (i + 1 == N) {
      if (cut != std::string_view::npos) return std::nullopt;
      parts[i] = text;
    } else {
      if (cut == std::string_view::npos) return std::nullopt;
      parts[i] = text.substr(0, cut);
      text.remove_prefix(cut + 1);
    }
  }
  return parts;
}

// Days from 1970-01-01 (proleptic Gregorian); a day past the month's end runs on.
UnixMillis128 days_from_civil(UnixMillis128 y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const UnixMillis128 era = (y >= 0 ? y : y - 399) / 400;
  const UnixMillis128 yoe = y - era * 400;
  const UnixMillis128 doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const UnixMillis128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<RawMarker> read_raw_marker(std::string_view text) {
  // The JSON reader would skip a byte order mark and would take a NUL byte for the end
  // of the input; neither may appear in a marker (a NUL is never valid JSON text).
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return std::nullopt;
  MarkerSax sax;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &sax)) return std::nullopt;
  return std::move(sax.marker);
}

std::optional<UnixMillis128> parse_set_at(std::string_view text) {
  if (!text.ends_with('Z')) return std::nullopt;
  text.remove_suffix(1);
  const std::size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const std::string_view date_part = text.substr(0, t);
  std::string_view clock_part = text.substr(t + 1);

  std::string fraction = "0";
  if (const std::size_t dot = clock_part.find('.'); dot != std::string_view::npos) {
    fraction = clock_part.substr(dot + 1);
    clock_part = clock_part.substr(0, dot);
  }
  // The fraction's first three characters: only ASCII can be valid, and when the first
  // three bytes are ASCII they are the first three characters, so bytes suffice.
  if (fraction.size() > 3) fraction.resize(3);
  fraction.append(3 - fraction.size(), '0');

  const auto date = split_exact<3>(date_part, '-');
  const auto clock = split_exact<3>(clock_part, ':');
  if (!date || !clock) return std::nullopt;
  const auto year = parse_field<std::int64_t>((*date)[0], std::numeric_limits<std::int64_t>::max());
  const auto month = parse_u32((*date)[1]);
  const auto day = parse_u32((*date)[2]);
  const auto hour = parse_u32((*clock)[0]);
  const auto minute = parse_u32((*clock)[1]);
  const auto second = parse_u32((*clock)[2]);
  const auto millis = parse_u32(fraction);
  if (!year || !month || !day || !hour || !minute || !second || !millis) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;

  const UnixMillis128 days = days_from_civil(*year, *month, *day);
  const UnixMillis128 seconds =
      days * 86400 + static_cast<UnixMillis128>(*hour) * 3600 + static_cast<UnixMillis128>(*minute) * 60 + *second;
  return seconds * 1000 + *millis;
}

bool set_at_is_fresh(UnixMillis128 set_at, std::int64_t now_unix_ms) {
  return static_cast<UnixMillis128>(now_unix_ms) - set_at <= MARKER_MAX_AGE_MS;
}

}  // namespace lumenwick::watchdog
