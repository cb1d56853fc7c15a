/*
 * Turns the JSON form of a parse tree into protobuf messages through reflection, without building
 * JSON values in between. The rapidjson reader calls a TreeBuilder method for each event; the
 * builder keeps a stack of open objects, looks up keys in a per-type table of fields and writes
 * values straight into the message on top. A handler that returns false stops the reader, and
 * read_json_tree then returns false too. Positions go through the same helper here and in
 * shift_positions, which walks a tree already built, so both ways move them alike.
 */
#include "pgquery/json_tree.h"

#include <google/protobuf/descriptor.h>
#include <rapidjson/reader.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pgquery/nodes.h"

namespace trob::pgquery {

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Whether a field is a position in the parsed text.
bool is_position(const FieldDescriptor* field) {
  // The type test lets shift_positions use GetInt32 and SetInt32 on whatever passes, since those
  // need a single 32-bit field.
  return field->cpp_type() == FieldDescriptor::CPPTYPE_INT32 && !field->is_repeated() &&
         (field->name() == "location" || field->name() == "stmt_location");
}

// A position moved on by `shift`; absent when it would pass what the field holds.
std::optional<std::int32_t> shifted(std::int64_t position, std::size_t shift) {
  // A negative position means none was recorded, so -1 stays -1 whatever the shift.
  if (position < 0) return static_cast<std::int32_t>(position);
  if (shift > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return std::nullopt;
  // Summed in 64 bits so that the limit can be tested before narrowing: 7 moved by 262144 gives
  // 262151, while 2147483647 moved by 1 gives nothing.
  const std::int64_t moved = position + static_cast<std::int64_t>(shift);
  if (moved > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(moved);
}

struct Table;

// A field, and the table of its message type once it was needed.
struct Entry {
  const FieldDescriptor* field;
  // Whether the field is a position in the text.
  bool position = false;
  Table* child = nullptr;
};

// What the reader needs of a message type: its fields by the names its JSON
// form gives them.
struct Table {
  const Reflection* reflection = nullptr;
  // Whether an empty object of the type says nothing of its value: the
  // library leaves an Integer's value out of its JSON form when it is zero
  // and when it is negative alike (a constant -1, the bound of `int[]`).
  bool empty_is_unknown = false;
  // The keys borrow the names held by the descriptors, which outlive the tables for a generated
  // schema.
  std::unordered_map<std::string_view, Entry> by_name;
};

// The table of a message's type, built the first time the type is met: a
// tree holds a few dozen types many times over.
Table& table_of(const Message& message) {
  // Each table sits behind a unique_ptr, so the Table pointers kept in entries and frames stay
  // good when the map grows.
  static std::unordered_map<const Descriptor*, std::unique_ptr<Table>> tables;
  const Descriptor* type = message.GetDescriptor();
  std::unique_ptr<Table>& table = tables[type];
  if (!table) {
    table = std::make_unique<Table>();
    table->reflection = message.GetReflection();
    table->empty_is_unknown = type == pg_query::Integer::descriptor();
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* field = type->field(i);
      table->by_name.emplace(field->json_name(),
                             Entry{.field = field, .position = is_position(field)});
    }
  }
  return *table;
}

// One open object of the tree, and the field whose value comes next.
struct Frame {
  Message* message;
  Table* table;
  Entry* entry = nullptr;
  // Set by Key and cleared once the value is in. Null means a key or the object's end may come
  // next; otherwise a value is still owed.
  const FieldDescriptor* field = nullptr;
  // Whether the field's value is an array whose elements are coming.
  bool in_array = false;
};

// The handler of rapidjson's events. Only the top frame takes keys and values, and every value
// must fit the field its key named, in type and in being repeated or not; otherwise the event
// returns false.
class TreeBuilder {
 public:
  TreeBuilder(Message& root, std::size_t shift) : root_(root), shift_(shift) {}

  bool StartObject() {
    if (frames_.empty()) {
      // The stack is empty both before the root and after it, so started_ is what tells a second
      // root object from the first.
      if (started_) return false;
      started_ = true;
      push(root_, table_of(root_));
      return true;
    }
    Frame& top = frames_.back();
    const FieldDescriptor* field = top.field;
    if (field == nullptr || field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return false;
    // Refuses a bare object for a repeated field, which must come inside an array.
    if (field->is_repeated() != top.in_array) return false;
    const Reflection* reflection = top.table->reflection;
    // The parent message owns the child; the frame only points to it. An array's elements are
    // separate messages, so adding one does not move those before it.
    Message* child = field->is_repeated() ? reflection->AddMessage(top.message, field)
                                          : reflection->MutableMessage(top.message, field);
    // A field's message type is fixed, so its table is looked up once and kept in the entry for
    // later values of that field.
    if (top.entry->child == nullptr) top.entry->child = &table_of(*child);
    // This may move the frames in memory, so `top` must not be used after it.
    push(*child, *top.entry->child);
    return true;
  }

  bool Key(const char* name, rapidjson::SizeType length, bool) {
    Frame& top = frames_.back();
    if (top.field != nullptr) return false;
    const auto found = top.table->by_name.find(std::string_view(name, length));
    if (found == top.table->by_name.end()) return false;
    // The entry can be held by pointer because by_name is not changed once its table is built.
    top.entry = &found->second;
    top.field = found->second.field;
    return true;
  }

  bool EndObject(rapidjson::SizeType members) {
    if (frames_.back().field != nullptr) return false;
    // Failing the whole read sends the caller to the binary form, where a guess would store 0 for
    // what may be -1.
    if (members == 0 && frames_.back().table->empty_is_unknown) return false;
    frames_.pop_back();
    // The closed object was the value of the parent's field. For the root there is no parent, and
    // the empty stack is what finished() looks for.
    if (!frames_.empty()) taken(frames_.back());
    return true;
  }

  bool StartArray() {
    if (frames_.empty()) return false;
    Frame& top = frames_.back();
    // Refuses an array for a single field, and an array directly inside another.
    if (top.field == nullptr || !top.field->is_repeated() || top.in_array) return false;
    top.in_array = true;
    return true;
  }

  bool EndArray(rapidjson::SizeType) {
    Frame& top = frames_.back();
    if (!top.in_array) return false;
    top.in_array = false;
    // taken() keeps the field while the array is open, so the closing bracket must clear it. An
    // empty array adds no element.
    top.field = nullptr;
    return true;
  }

  bool Null() { return false; }
  bool Bool(bool value) {
    return scalar(FieldDescriptor::CPPTYPE_BOOL, [&](const Frame& top) {
      if (top.in_array) {
        top.table->reflection->AddBool(top.message, top.field, value);
      } else {
        top.table->reflection->SetBool(top.message, top.field, value);
      }
    });
  }
  // The reader picks the event by a number's sign and size, not by the field, so these all meet in
  // integer(), which goes by the field's type.
  bool Int(int value) { return integer(value); }
  bool Uint(unsigned value) { return integer(value); }
  bool Int64(std::int64_t value) { return integer(value); }
  bool Uint64(std::uint64_t value) {
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return integer(static_cast<std::int64_t>(value));
    }
    // Only values from 2^63 up get here. They do not fit the signed type integer() takes, so an
    // unsigned 64-bit field is the one place for them.
    return scalar(FieldDescriptor::CPPTYPE_UINT64, [&](const Frame& top) {
      if (top.in_array) {
        top.table->reflection->AddUInt64(top.message, top.field, value);
      } else {
        top.table->reflection->SetUInt64(top.message, top.field, value);
      }
    });
  }
  // Takes numbers written with a fraction or an exponent; 1.5 for an integer field is refused
  // rather than cut to 1.
  bool Double(double value) {
    if (!expects_scalar()) return false;
    const Frame& top = frames_.back();
    switch (top.field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_DOUBLE:
        if (top.in_array) {
          top.table->reflection->AddDouble(top.message, top.field, value);
        } else {
          top.table->reflection->SetDouble(top.message, top.field, value);
        }
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        if (top.in_array) {
          top.table->reflection->AddFloat(top.message, top.field, static_cast<float>(value));
        } else {
          top.table->reflection->SetFloat(top.message, top.field, static_cast<float>(value));
        }
        break;
      default:
        return false;
    }
    taken(frames_.back());
    return true;
  }
  // The reader calls this only when told to pass numbers as strings, which read_json_tree's flags
  // do not do.
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }

  bool String(const char* text, rapidjson::SizeType length, bool) {
    if (!expects_scalar()) return false;
    const Frame& top = frames_.back();
    const FieldDescriptor* field = top.field;
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_STRING) {
      // Copied by length, since `text` points into the JSON buffer and may hold a NUL character.
      std::string value(text, length);
      if (top.in_array) {
        top.table->reflection->AddString(top.message, field, std::move(value));
      } else {
        top.table->reflection->SetString(top.message, field, std::move(value));
      }
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
      // Enum values come by name; a name the schema lacks ends the read instead of leaving a
      // default.
      const auto* value = field->enum_type()->FindValueByName(std::string(text, length));
      if (value == nullptr) return false;
      if (top.in_array) {
        top.table->reflection->AddEnumValue(top.message, field, value->number());
      } else {
        top.table->reflection->SetEnumValue(top.message, field, value->number());
      }
    } else {
      return false;
    }
    taken(frames_.back());
    return true;
  }

  // Whether the whole tree was read.
  bool finished() const { return started_ && frames_.empty(); }

 private:
  void push(Message& message, Table& table) {
    frames_.push_back(Frame{.message = &message, .table = &table});
  }

  // The field's value is in; an array's next element goes to the same field.
  static void taken(Frame& frame) {
    if (!frame.in_array) frame.field = nullptr;
  }

  // Whether a scalar may come: a field was named, and it is repeated just
  // when an array is open.
  bool expects_scalar() const {
    if (frames_.empty()) return false;
    const Frame& top = frames_.back();
    return top.field != nullptr && top.field->is_repeated() == top.in_array;
  }

  // `set` runs only after the checks, because reflection calls abort on a field of the wrong type.
  template <typename Set>
  bool scalar(FieldDescriptor::CppType type, Set set) {
    if (!expects_scalar()) return false;
    Frame& top = frames_.back();
    if (top.field->cpp_type() != type) return false;
    set(top);
    taken(top);
    return true;
  }

  bool integer(std::int64_t value) {
    if (!expects_scalar()) return false;
    const Frame& top = frames_.back();
    const FieldDescriptor* field = top.field;
    // Only a position written in the JSON is moved. One left out stays 0, which is why read_part
    // keeps nodes off a later part's first byte.
    if (top.entry->position) {
      const std::optional<std::int32_t> moved = shifted(value, shift_);
      if (!moved) return false;
      value = *moved;
    }
    const Reflection* r = top.table->reflection;
    Message* m = top.message;
    const bool add = top.in_array;
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32:
        if (value < std::numeric_limits<std::int32_t>::min() ||
            value > std::numeric_limits<std::int32_t>::max()) {
          return false;
        }
        add ? r->AddInt32(m, field, static_cast<std::int32_t>(value))
            : r->SetInt32(m, field, static_cast<std::int32_t>(value));
        break;
      case FieldDescriptor::CPPTYPE_INT64:
        add ? r->AddInt64(m, field, value) : r->SetInt64(m, field, value);
        break;
      case FieldDescriptor::CPPTYPE_UINT32:
        // Without this test -1 would be stored as 4294967295.
        if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) return false;
        add ? r->AddUInt32(m, field, static_cast<std::uint32_t>(value))
            : r->SetUInt32(m, field, static_cast<std::uint32_t>(value));
        break;
      case FieldDescriptor::CPPTYPE_UINT64:
        if (value < 0) return false;
        add ? r->AddUInt64(m, field, static_cast<std::uint64_t>(value))
            : r->SetUInt64(m, field, static_cast<std::uint64_t>(value));
        break;
      // A whole number such as 2 arrives as an integer even for a floating-point field, so it is
      // converted here.
      case FieldDescriptor::CPPTYPE_DOUBLE:
        add ? r->AddDouble(m, field, static_cast<double>(value))
            : r->SetDouble(m, field, static_cast<double>(value));
        break;
      case FieldDescriptor::CPPTYPE_FLOAT:
        add ? r->AddFloat(m, field, static_cast<float>(value))
            : r->SetFloat(m, field, static_cast<float>(value));
        break;
      default:
        return false;
    }
    taken(frames_.back());
    return true;
  }

  Message& root_;
  const std::size_t shift_;
  std::vector<Frame> frames_;
  bool started_ = false;
};

}  // namespace

bool read_json_tree(char* json, Message& root, std::size_t shift) {
  TreeBuilder builder(root, shift);
  // Strings are unescaped in place, so the buffer must be writable and end in a NUL character.
  rapidjson::InsituStringStream stream(json);
  rapidjson::Reader reader;
  // Iterative: the tree may nest thousands of levels, which the reader then
  // keeps on its own stack rather than the call stack.
  constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag |
                             rapidjson::kParseFullPrecisionFlag;
  // An error is either malformed JSON or a handler's false; both leave in `root` what was written
  // before it.
  if (reader.Parse<flags>(stream, builder).IsError()) return false;
  return builder.finished();
}

bool shift_positions(Message& root, std::size_t shift) {
  if (shift == 0) return true;
  // A list of messages still to visit replaces recursion, so a deep tree does not use up the call
  // stack.
  std::vector<Message*> pending = {&root};
  std::vector<const FieldDescriptor*> fields;
  while (!pending.empty()) {
    Message& message = *pending.back();
    pending.pop_back();
    const Reflection* reflection = message.GetReflection();
    fields.clear();
    reflection->ListFields(message, &fields);
    for (const FieldDescriptor* field : fields) {
      if (is_position(field)) {
        const std::optional<std::int32_t> moved =
            shifted(reflection->GetInt32(message, field), shift);
        // Positions visited earlier have been moved by now, so the tree is of no use after a
        // failure; read_part gives it up.
        if (!moved) return false;
        reflection->SetInt32(&message, field, *moved);
      } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        if (field->is_repeated()) {
          for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
            pending.push_back(reflection->MutableRepeatedMessage(&message, field, i));
          }
        } else {
          // ListFields names only fields that are set, so this returns the existing message and
          // adds none.
          pending.push_back(reflection->MutableMessage(&message, field));
        }
      }
    }
  }
  return true;
}

}  // namespace trob::pgquery
