#include "json_record.h"

#include <charconv>
#include <string>
#include <vector>

#include "json_tokenizer.h"
#include "text.h"

namespace tavrel::jsonrecord {
namespace {

using json::Token;
using json::TokenKind;

// Member names are kept this far. Every key we look for is short ASCII, and
// under case folding one of its letters is at most three bytes (the Kelvin
// sign), so a longer name matches none and need not be kept whole.
constexpr std::size_t kNameKeep = 256;

void reset(const Record& rec) {
  for (const Member& m : rec.members) {
    if (m.text != nullptr) m.text->clear();
    if (m.integer != nullptr) *m.integer = 0;
    if (m.record != nullptr) reset(*m.record);
  }
}

std::string_view typeName(const Member& m) {
  if (m.text != nullptr) return "string";
  if (m.integer != nullptr) return "int64";
  return m.record->type;
}

// The exact key first; failing that, the first key equal under case folding.
const Member* findMember(const Record& rec, std::string_view key) {
  for (const Member& m : rec.members) {
    if (m.key == key) return &m;
  }
  for (const Member& m : rec.members) {
    if (equalFold(m.key, key)) return &m;
  }
  return nullptr;
}

// A number literal as a signed 64-bit integer: no fraction, no exponent and
// within range.
bool toInt64(const Token& t, int64_t* out) {
  if (t.truncated) return false;
  const char* first = t.text.data();
  const char* last = first + t.text.size();
  const auto [end, ec] = std::from_chars(first, last, *out);
  return ec == std::errc() && end == last;
}

std::string describe(const Token& t) {
  switch (t.kind) {
    case TokenKind::BeginObject: return "object";
    case TokenKind::BeginArray: return "array";
    case TokenKind::String: return "string";
    case TokenKind::True:
    case TokenKind::False: return "bool";
    case TokenKind::Number: return "number " + t.text + (t.truncated ? "..." : "");
    default: return "value";
  }
}

// Walks the tokens against the record description: fills the described
// members and passes over everything else without keeping it.
class RecordReader {
 public:
  RecordReader(json::Tokenizer& tokens, const Record& top, std::size_t maxKept)
      : tokens_(tokens), top_(top), maxKept_(maxKept) {}

  Error run() {
    Token t;
    for (;;) {
      const Member* kept = keptText();
      const std::size_t keep = kept != nullptr ? keptRoom(*kept) : keepLimit();
      Error err = tokens_.next(&t, keep, kept != nullptr ? json::Tokenizer::Cut::Stop
                                                         : json::Tokenizer::Cut::Quietly);
      // A kept text that does not fit: refused as soon as that is known,
      // with the tokenizer's stop (or a cut found at the closing quote). A
      // number cut short is refused below as no string.
      if (kept != nullptr && t.kind == TokenKind::String && t.truncated) {
        return Error("json: member \"" + std::string(kept->key) +
                     "\" makes the texts kept longer than " + std::to_string(maxKept_) +
                     " bytes");
      }
      if (err.failed()) return err;
      if (t.kind == TokenKind::End) return Error();
      if (skip_ > 0) {
        if (t.kind == TokenKind::BeginObject || t.kind == TokenKind::BeginArray) ++skip_;
        if (t.kind == TokenKind::EndObject || t.kind == TokenKind::EndArray) --skip_;
        continue;
      }
      if (t.kind == TokenKind::Name) {
        member_ = t.truncated ? nullptr : findMember(*open_.back(), t.text);
        valueNext_ = true;
        continue;
      }
      if (t.kind == TokenKind::EndObject) {
        // Only objects being filled get here; ignored ones end in skip_.
        open_.pop_back();
        continue;
      }
      if (Error err = value(t); err.failed()) return err;
    }
  }

 private:
  // The text member whose value comes next, if any.
  const Member* keptText() const {
    if (skip_ > 0 || !valueNext_ || member_ == nullptr || member_->text == nullptr) return nullptr;
    return member_;
  }

  // What the texts kept may still grow by when m's value replaces its
  // current text.
  std::size_t keptRoom(const Member& m) const {
    const std::size_t others = keptBytes(top_) - m.text->size();
    return others >= maxKept_ ? 0 : maxKept_ - others;
  }

  static std::size_t keptBytes(const Record& rec) {
    std::size_t n = 0;
    for (const Member& m : rec.members) {
      if (m.text != nullptr) n += m.text->size();
      if (m.record != nullptr) n += keptBytes(*m.record);
    }
    return n;
  }

  // Outside kept texts: a name needs only its start; a value we do not
  // keep, and anything inside ignored values, nothing.
  std::size_t keepLimit() const {
    if (skip_ > 0 || valueNext_) return 0;
    return kNameKeep;
  }

  // A value at the top, or for the member named last.
  Error value(Token& t) {
    const bool atTop = open_.empty();
    const Member* m = atTop ? nullptr : member_;
    valueNext_ = false;
    if (!atTop && m == nullptr) {
      // A member we lack: pass over whatever it holds.
      if (t.kind == TokenKind::BeginObject || t.kind == TokenKind::BeginArray) skip_ = 1;
      return Error();
    }
    switch (t.kind) {
      case TokenKind::Null:
        // Leaves the top record, or the member, as it is.
        return Error();
      case TokenKind::BeginObject:
        if (atTop) {
          open_.push_back(&top_);
          return Error();
        }
        if (m->record == nullptr) break;
        // A later occurrence replaces the earlier one whole.
        reset(*m->record);
        open_.push_back(m->record);
        return Error();
      case TokenKind::String:
        if (m == nullptr || m->text == nullptr) break;
        *m->text = std::move(t.text);
        return Error();
      case TokenKind::Number:
        if (m == nullptr || m->integer == nullptr) break;
        if (!toInt64(t, m->integer)) break;
        return Error();
      default:
        break;
    }
    return refuse(t, m);
  }

  Error refuse(const Token& t, const Member* m) const {
    std::string text = "json: cannot read " + describe(t) + " into ";
    if (m == nullptr) {
      text += "value of type " + std::string(top_.type);
    } else {
      text += "member \"" + std::string(m->key) + "\" of type " + std::string(typeName(*m));
    }
    return Error(std::move(text));
  }

  json::Tokenizer& tokens_;
  const Record& top_;
  const std::size_t maxKept_;
  std::vector<const Record*> open_;  // the objects being filled, innermost last
  const Member* member_ = nullptr;   // named by the last name in the innermost object
  bool valueNext_ = false;           // a name was read; its value comes next
  std::size_t skip_ = 0;             // depth inside an ignored object or array
};

Error read(json::Input& input, json::DocumentEnd end, const Record& rec, std::size_t maxKept) {
  json::Tokenizer tokens(input, end);
  RecordReader reader(tokens, rec, maxKept);
  return reader.run();
}

}  // namespace

Error readWhole(std::string_view document, const Record& rec) {
  json::Input input(document, std::numeric_limits<uint64_t>::max());
  return read(input, json::DocumentEnd::Whole, rec, SIZE_MAX);
}

Error readFirstValue(std::istream& in, const Record& rec, std::size_t maxKeptBytes) {
  std::streambuf* buf = in.rdbuf();
  if (buf == nullptr) return Error("json: no input to read");
  json::Input input(buf, std::numeric_limits<uint64_t>::max());
  return read(input, json::DocumentEnd::FirstValue, rec, maxKeptBytes);
}

}  // namespace tavrel::jsonrecord
