#include "parse/structured/xml_reader.h"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "parse/structured/structured_plan.h"
#include "parse/structured/value.h"
#include "util/text.h"

namespace trob::parse_structured {

std::string xml_tag_of_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t pos = 0; pos < key.size();) {
    const util::Decoded d = util::decode_utf8(key, pos);
    if (util::is_alphanumeric(d.scalar)) {
      out.append(key.substr(pos, d.length));
    } else {
      out.push_back('-');
    }
    pos += d.length;
  }
  return out;
}

namespace {

using model::PlanInputError;

struct OpenElement {
  std::string key;
  Value::Object children;
  std::string text;
};

std::string element_key(std::string_view name) {
  const auto colon = name.rfind(':');
  if (colon != std::string_view::npos) name.remove_prefix(colon + 1);
  static const std::vector<std::pair<std::string, std::string_view>> exceptions = [] {
    std::vector<std::pair<std::string, std::string_view>> out;
    for (std::string_view key : TAG_EXCEPTION_KEYS) out.emplace_back(xml_tag_of_key(key), key);
    return out;
  }();
  for (const auto& [tag, key] : exceptions) {
    if (name == tag) return std::string(key);
  }
  // Expat has already checked that the name is well-formed UTF-8.
  std::string key(name);
  std::replace(key.begin(), key.end(), '-', ' ');
  return key;
}

// EXPLAIN writes a list of child plans as a wrapper element holding one
// element per child; in the tree such a wrapper becomes the array itself.
void unwrap_list(Value& object, std::string_view wrapper, std::string_view element) {
  Value* list = object.find(wrapper);
  if (list == nullptr) return;
  Value* inner = list->find(element);
  if (inner == nullptr) return;
  Value items = std::move(*inner);
  if (items.is_array()) {
    *list = std::move(items);
  } else {
    Value::Array one;
    one.push_back(std::move(items));
    *list = Value::array(std::move(one));
  }
}

// Takes the members out of `children`, which the caller clears and reuses;
// `order` is room for the places of the children, kept between calls.
Value element_to_value(Value::Object& children, std::string_view text,
                       std::vector<std::uint32_t>& order) {
  if (children.empty()) return Value::text(std::string(util::trim(text)));
  const bool all_items = std::all_of(children.begin(), children.end(),
                                     [](const Member& m) { return m.key == "Item"; });
  if (all_items) {
    Value::Array items;
    items.reserve(children.size());
    for (Member& m : children) items.push_back(std::move(m.value));
    return Value::array(std::move(items));
  }
  // Group repeated keys into arrays in document order; the object ends up
  // sorted by key, so an order by key and then by place groups them without
  // losing that order. The places are sorted rather than the members, so that
  // each member is moved once, into the object.
  order.resize(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int by_key = children[a].key.compare(children[b].key);
    return by_key < 0 || (by_key == 0 && a < b);
  });
  Value::Object members;
  members.reserve(children.size());
  for (std::size_t i = 0; i < order.size();) {
    Member& first = children[order[i]];
    std::size_t j = i + 1;
    while (j < order.size() && children[order[j]].key == first.key) ++j;
    if (j - i == 1) {
      members.push_back(std::move(first));
    } else {
      Value::Array items;
      items.reserve(j - i);
      for (std::size_t k = i; k < j; ++k) items.push_back(std::move(children[order[k]].value));
      members.push_back(Member{std::move(first.key), Value::array(std::move(items))});
    }
    i = j;
  }
  // The XML form names both groups of an incremental sort by the element
  // "Incremental-Sort-Groups", full-sort groups first, where the JSON form
  // labels them "Full-sort Groups" and "Pre-sorted Groups".
  for (Member& m : members) {
    if (m.key != "Incremental Sort Groups") continue;
    if (m.value.is_array() && m.value.as_array().size() == 2) {
      Value presorted = std::move(m.value.as_array()[1]);
      Value full = std::move(m.value.as_array()[0]);
      m = Member{"Full-sort Groups", std::move(full)};
      members.push_back(Member{"Pre-sorted Groups", std::move(presorted)});
      std::sort(members.begin(), members.end(),
                [](const Member& a, const Member& b) { return a.key < b.key; });
    } else if (!m.value.is_array()) {
      m.key = "Full-sort Groups";
      std::sort(members.begin(), members.end(),
                [](const Member& a, const Member& b) { return a.key < b.key; });
    }
    break;
  }
  Value object = Value::object(std::move(members));
  unwrap_list(object, "Plans", "Plan");
  // The JSON form gives triggers as an array; so that both forms yield the
  // same plan, a "Triggers" element holding "Trigger" elements reads the same.
  unwrap_list(object, "Triggers", "Trigger");
  return object;
}

// What the XML parser is not given as it stands: a raw control character
// (PostgreSQL writes those of a literal into its XML output unescaped) and a
// character reference that XML forbids (`&#0;`, `&#xD800;`, `&#x110000;`,
// `&#+65;`). The parser sees a copy of the same length with a space in their
// place, and their text is put back as the reference rules say when the
// parser reports the text around them.
struct Substitute {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

bool is_xml_char(std::uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// A numeric reference spelled `&#...;` at `at`: what it stands for, or
// absent when the parser reads it as it is.
std::optional<Substitute> numeric_reference(std::string_view input, std::size_t at) {
  const std::size_t semicolon = input.find(';', at + 2);
  // A reference is short; a lone "&#" is left to the parser to report.
  if (semicolon == std::string_view::npos || semicolon - at > 16) return std::nullopt;
  std::string_view digits = input.substr(at + 2, semicolon - at - 2);
  const std::string_view name = input.substr(at + 1, semicolon - at - 1);
  int base = 10;
  if (digits.starts_with('x') || digits.starts_with('X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  const bool plus = digits.starts_with('+');
  if (plus) digits.remove_prefix(1);
  std::uint64_t value = 0;
  bool well_formed = !digits.empty();
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0 || value > 0xFFFFFFFFu) {
      well_formed = false;
      break;
    }
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  const bool scalar = well_formed && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
  if (scalar && !plus && is_xml_char(static_cast<std::uint32_t>(value))) return std::nullopt;
  Substitute out{at, semicolon + 1, {}};
  if (scalar && value != 0) {
    util::append_utf8(out.text, static_cast<char32_t>(value));
  } else {
    out.text = std::string(name);
  }
  return out;
}

// Whether any of eight bytes may be a control character or an ampersand:
// none of them is when this is false.
bool may_hold_substitute(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  // A byte below 0x20 borrows into its high bit when 0x20 is taken from it,
  // and so does a zero byte, when one is taken from it.
  const std::uint64_t amp = word ^ ('&' * ones);
  return (((word - 0x20 * ones) & ~word) | ((amp - ones) & ~amp)) & high;
}

std::vector<Substitute> find_substitutes(std::string_view input) {
  std::vector<Substitute> out;
  for (std::size_t at = 0; at < input.size(); ++at) {
    // Eight bytes at a time go by while none of them can start a substitute.
    std::uint64_t word = 0;
    while (input.size() - at >= sizeof word) {
      std::memcpy(&word, input.data() + at, sizeof word);
      if (may_hold_substitute(word)) break;
      at += sizeof word;
    }
    if (at == input.size()) break;
    const auto c = static_cast<unsigned char>(input[at]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out.push_back({at, at + 1, std::string(1, static_cast<char>(c))});
    } else if (c == '&' && at + 1 < input.size() && input[at + 1] == '#') {
      if (auto reference = numeric_reference(input, at)) {
        at = reference->end - 1;
        out.push_back(std::move(*reference));
      }
    }
  }
  return out;
}

class XmlReader {
 public:
  explicit XmlReader(std::string_view input)
      : original_(input), substitutes_(find_substitutes(input)) {
    input_ = input;
    if (!substitutes_.empty()) {
      parsed_.assign(input);
      for (const Substitute& s : substitutes_)
        parsed_.replace(s.begin, s.end - s.begin, s.end - s.begin, ' ');
      input_ = parsed_;
    }
    parser_ = XML_ParserCreate(nullptr);
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlReader::on_start, &XmlReader::on_end);
    XML_SetCharacterDataHandler(parser_, &XmlReader::on_text);
    // References to entities that no declaration defines are kept as their
    // bare name. Expat reports them instead of failing only when the document
    // may have an external DTD, so it is told there is one, which is never
    // read. A default handler stops internal entities from being expanded,
    // so a declared entity gives its bare name too and cannot multiply.
    XML_UseForeignDTD(parser_, XML_TRUE);
    XML_SetExternalEntityRefHandler(parser_, &XmlReader::on_external_entity);
    XML_SetSkippedEntityHandler(parser_, &XmlReader::on_skipped_entity);
    XML_SetDefaultHandler(parser_, &XmlReader::on_other);
  }
  ~XmlReader() { XML_ParserFree(parser_); }
  XmlReader(const XmlReader&) = delete;
  XmlReader& operator=(const XmlReader&) = delete;

  std::expected<Value, PlanInputError> read() {
    // Expat copies what it is given into a buffer of its own before parsing
    // it; given in pieces, it reuses one small buffer instead of taking
    // fresh room the size of the whole input.
    constexpr std::size_t chunk = std::size_t{1} << 20;
    std::size_t offset = 0;
    XML_Status status = XML_STATUS_OK;
    do {
      const std::size_t length = std::min(chunk, input_.size() - offset);
      const bool last = offset + length == input_.size();
      status = XML_Parse(parser_, input_.data() + offset, static_cast<int>(length),
                         last ? XML_TRUE : XML_FALSE);
      offset += length;
    } while (status == XML_STATUS_OK && offset < input_.size());

    if (error_) return std::unexpected(std::move(*error_));
    if (document_) return std::move(*document_);
    if (status != XML_STATUS_OK) {
      const XML_Error code = XML_GetErrorCode(parser_);
      // A token the input ends inside of is a cut too.
      const bool cut = code == XML_ERROR_NO_ELEMENTS || code == XML_ERROR_UNCLOSED_TOKEN ||
                       code == XML_ERROR_PARTIAL_CHAR;
      if (!cut) {
        return std::unexpected(PlanInputError::Message(
            fmt::format("invalid XML at byte {}: {}", byte_position(), XML_ErrorString(code))));
      }
    }
    if (open_ == 0) {
      return std::unexpected(PlanInputError::Message("the XML document has no elements"));
    }
    // Input that runs out with elements still open was cut short: what it
    // holds may read as a smaller plan than the one that ran.
    return std::unexpected(PlanInputError::AtLine(
        last_line(),
        "invalid XML: the document ends before its root element is closed; the "
        "plan seems to have been cut short"));
  }

 private:
  // The line the input's last character is on.
  std::uint64_t last_line() const {
    std::size_t end = original_.size();
    while (end > 0 && (original_[end - 1] == '\n' || original_[end - 1] == '\r' ||
                       original_[end - 1] == ' ' || original_[end - 1] == '\t')) {
      --end;
    }
    return 1 +
           static_cast<std::uint64_t>(std::count(original_.begin(), original_.begin() + end, '\n'));
  }

  std::uint64_t byte_position() const {
    const XML_Index index = XML_GetCurrentByteIndex(parser_);
    return index < 0 ? 0 : static_cast<std::uint64_t>(index);
  }

  void fail(PlanInputError error) {
    error_ = std::move(error);
    XML_StopParser(parser_, XML_FALSE);
  }

  bool stopped() const { return error_.has_value() || document_.has_value(); }

  void start(const XML_Char* name) {
    if (stopped()) return;
    const XML_Index index = XML_GetCurrentByteIndex(parser_);
    const int count = XML_GetCurrentByteCount(parser_);
    if (index >= 0 && count >= 2) {
      const std::string_view tag =
          input_.substr(static_cast<std::size_t>(index), static_cast<std::size_t>(count));
      if (tag.ends_with("/>")) {
        // A self-closing element adds nothing; its end event follows at once.
        ++self_closing_;
        return;
      }
    }
    if (open_ >= MAX_XML_DEPTH) {
      fail(PlanInputError::Message(fmt::format(
          "XML nested more than {} elements deep at byte {}; no EXPLAIN plan is shaped like this",
          MAX_XML_DEPTH, byte_position())));
      return;
    }
    std::string key = element_key(name);
    // Plan levels are counted as they open, so that a plan nested too deep
    // is refused as one, in the same words as in the other forms.
    if (key == "Plan") {
      if (plans_open_ >= MAX_PLAN_DEPTH) {
        fail(plan_too_deep());
        return;
      }
      ++plans_open_;
    }
    if (open_ == stack_.size()) stack_.emplace_back();
    OpenElement& element = stack_[open_++];
    element.key = std::move(key);
    element.children.clear();
    element.text.clear();
  }

  void end() {
    if (stopped()) return;
    if (self_closing_ > 0) {
      --self_closing_;
      return;
    }
    if (open_ == 0) return;
    close_innermost();
    if (document_) XML_StopParser(parser_, XML_FALSE);
  }

  void close_innermost() {
    OpenElement& element = stack_[--open_];
    if (element.key == "Plan") --plans_open_;
    // The element's list of children keeps its room for the next element at
    // this depth.
    Value value = element_to_value(element.children, element.text, order_);
    element.children.clear();
    // The JSON form writes "Parallel Aware" and "Async Capable" as booleans;
    // the XML form only has their text, which must give the same prefixes.
    if ((element.key == "Parallel Aware" || element.key == "Async Capable") && value.is_text()) {
      if (value.as_text() == "true")
        value = Value::boolean(true);
      else if (value.as_text() == "false")
        value = Value::boolean(false);
    }
    if (open_ == 0) {
      document_ = std::move(value);
      return;
    }
    stack_[open_ - 1].children.push_back(Member{std::move(element.key), std::move(value)});
  }

  void text(std::string_view s) {
    if (stopped() || open_ == 0) return;
    stack_[open_ - 1].text.append(s);
  }

  // A text event from the parser: where it covers substituted bytes, its
  // text is rebuilt from the input with each substitute in their place.
  void parsed_text(std::string_view s) {
    if (substitutes_.empty() || stopped() || open_ == 0) return text(s);
    const XML_Index index = XML_GetCurrentByteIndex(parser_);
    const int count = XML_GetCurrentByteCount(parser_);
    if (index < 0 || static_cast<std::size_t>(count) != s.size()) return text(s);
    const auto begin = static_cast<std::size_t>(index);
    const std::size_t end = begin + s.size();
    auto next =
        std::lower_bound(substitutes_.begin(), substitutes_.end(), begin,
                         [](const Substitute& sub, std::size_t at) { return sub.end <= at; });
    if (next == substitutes_.end() || next->begin >= end) return text(s);
    std::string& out = stack_[open_ - 1].text;
    std::size_t at = begin;
    for (; next != substitutes_.end() && next->begin < end; ++next) {
      if (next->begin > at) out.append(original_.substr(at, next->begin - at));
      if (next->begin >= begin) out.append(next->text);
      at = std::min(end, next->end);
    }
    if (at < end) out.append(original_.substr(at, end - at));
  }

  static void XMLCALL on_start(void* self, const XML_Char* name, const XML_Char**) {
    static_cast<XmlReader*>(self)->start(name);
  }
  static void XMLCALL on_end(void* self, const XML_Char*) { static_cast<XmlReader*>(self)->end(); }
  static void XMLCALL on_text(void* self, const XML_Char* s, int length) {
    static_cast<XmlReader*>(self)->parsed_text(
        std::string_view(s, static_cast<std::size_t>(length)));
  }
  static void XMLCALL on_skipped_entity(void* self, const XML_Char* name, int is_parameter) {
    if (is_parameter == 0) static_cast<XmlReader*>(self)->text(name);
  }
  static void XMLCALL on_other(void*, const XML_Char*, int) {}
  static int XMLCALL on_external_entity(XML_Parser parser, const XML_Char* context, const XML_Char*,
                                        const XML_Char*, const XML_Char*) {
    // Nothing outside the input is ever read. A reference in content to an
    // entity declared as external keeps its bare name like any other
    // unresolved reference; the parameter entities of the DTD (no context)
    // give nothing.
    if (context != nullptr) {
      static_cast<XmlReader*>(XML_GetUserData(parser))->reference_at_current_position();
    }
    return XML_STATUS_OK;
  }

  // The reference being reported lies in the input itself, since no entity
  // is ever expanded.
  void reference_at_current_position() {
    const XML_Index index = XML_GetCurrentByteIndex(parser_);
    const int count = XML_GetCurrentByteCount(parser_);
    if (index < 0 || count < 2) return;
    std::string_view reference =
        input_.substr(static_cast<std::size_t>(index), static_cast<std::size_t>(count));
    if (!reference.starts_with('&') || !reference.ends_with(';')) return;
    reference.remove_prefix(1);
    reference.remove_suffix(1);
    text(reference);
  }

  std::string_view original_;
  std::vector<Substitute> substitutes_;
  std::string parsed_;
  std::string_view input_;
  XML_Parser parser_ = nullptr;
  std::vector<OpenElement> stack_;
  std::vector<std::uint32_t> order_;
  std::size_t open_ = 0;
  std::size_t self_closing_ = 0;
  std::size_t plans_open_ = 0;
  std::optional<Value> document_;
  std::optional<PlanInputError> error_;
};

}  // namespace

std::expected<Value, model::PlanInputError> read_xml_value(std::string_view text) {
  XmlReader reader(text);
  return reader.read();
}

std::expected<model::Plan, model::PlanInputError> read_xml_plan(std::string_view text) {
  auto document = read_xml_value(text);
  if (!document) return std::unexpected(std::move(document.error()));
  Value plan = std::move(*document);
  if (Value* query = plan.find("Query"); query != nullptr) {
    Value chosen;
    if (query->is_array()) {
      if (!query->as_array().empty()) chosen = std::move(query->as_array().front());
    } else {
      chosen = std::move(*query);
    }
    plan = std::move(chosen);
  }
  return read_structured_plan(std::move(plan), model::SourceFormat::xml);
}

}  // namespace trob::parse_structured
