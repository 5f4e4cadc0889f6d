#include "json_read.h"

#include <cstdint>
#include <exception>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json_record.h"
#include "text.h"

namespace tavrel {
namespace jsonrecord {
namespace {

using json = nlohmann::json;

// A UTF-8 byte order mark is skipped silently by the parser, but it is no JSON
// white space; a document may only start with one of those or with its value.
constexpr unsigned char kByteOrderMarkLead = 0xEF;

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

// The SAX handler: fills the described records and skips everything else.
// Each callback returns false to stop the parse.
class RecordReader {
 public:
  explicit RecordReader(const Record& top) : top_(top) {}

  bool null() {
    // Null leaves the top record, or the member, as it is.
    return true;
  }

  bool boolean(bool) { return refuseUnlessSkipped("bool"); }

  bool number_integer(json::number_integer_t v) {
    if (skipping()) return true;
    const Member* m = target();
    if (m != nullptr && m->integer != nullptr) {
      *m->integer = v;
      return true;
    }
    return refuse("number " + std::to_string(v));
  }

  bool number_unsigned(json::number_unsigned_t v) {
    if (skipping()) return true;
    const Member* m = target();
    if (m != nullptr && m->integer != nullptr &&
        v <= static_cast<json::number_unsigned_t>(std::numeric_limits<int64_t>::max())) {
      *m->integer = static_cast<int64_t>(v);
      return true;
    }
    return refuse("number " + std::to_string(v));
  }

  // Fractions, exponents and integers beyond 64 bits all arrive here.
  bool number_float(json::number_float_t, const json::string_t& raw) {
    return refuseUnlessSkipped("number " + raw);
  }

  bool string(json::string_t& s) {
    if (skipping()) return true;
    const Member* m = target();
    if (m != nullptr && m->text != nullptr) {
      *m->text = std::move(s);
      return true;
    }
    return refuse("string");
  }

  bool binary(json::binary_t&) { return refuseUnlessSkipped("binary"); }

  bool start_object(std::size_t) {
    if (skipping()) {
      ++skip_;
      return true;
    }
    if (open_.empty()) {
      open_.push_back(&top_);
      return true;
    }
    const Member* m = target();
    if (m == nullptr || m->record == nullptr) return refuse("object");
    // A later occurrence replaces the earlier one whole.
    reset(*m->record);
    open_.push_back(m->record);
    return true;
  }

  bool key(json::string_t& k) {
    if (skip_ == 0) member_ = findMember(*open_.back(), k);
    return true;
  }

  bool end_object() {
    if (skip_ > 0) {
      --skip_;
    } else {
      open_.pop_back();
    }
    return true;
  }

  bool start_array(std::size_t) {
    if (skipping()) {
      ++skip_;
      return true;
    }
    return refuse("array");
  }

  bool end_array() {
    --skip_;  // only ignored arrays are ever entered
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = Error(e.what());
    return false;
  }

  Error takeError(bool parsed) {
    if (error_.failed()) return std::move(error_);
    if (!parsed) return Error("json: cannot read the document");
    return Error();
  }

 private:
  // Inside an ignored value, or at a value whose key names no member.
  bool skipping() const { return skip_ > 0 || (!open_.empty() && member_ == nullptr); }

  // The member that the value starting now fills; nullptr for the top value.
  const Member* target() const { return open_.empty() ? nullptr : member_; }

  bool refuseUnlessSkipped(const std::string& what) { return skipping() || refuse(what); }

  bool refuse(const std::string& what) {
    const Member* m = target();
    std::string text = "json: cannot read " + what + " into ";
    if (m == nullptr) {
      text += "value of type " + std::string(top_.type);
    } else {
      text += "member \"" + std::string(m->key) + "\" of type " + std::string(typeName(*m));
    }
    error_ = Error(std::move(text));
    return false;
  }

  const Record& top_;
  std::vector<const Record*> open_;  // the objects being filled, innermost last
  const Member* member_ = nullptr;   // named by the last key of the innermost object
  int skip_ = 0;                     // depth inside an ignored object or array
  Error error_;
};

// Runs one parse; the parser reports through the handler, but the input
// adapters may still throw, so nothing is let through.
template <typename Parse>
Error parseWith(const Record& rec, bool startsWithBOMLead, Parse parse) {
  RecordReader reader(rec);
  try {
    const bool parsed = parse(&reader);
    if (Error err = reader.takeError(parsed); err.failed()) return err;
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  } catch (...) {
    return Error("json: cannot read the document");
  }
  // The parser accepted input that started with 0xEF only by skipping a mark.
  if (startsWithBOMLead) return Error("json: byte order mark before the value");
  return Error();
}

}  // namespace

Error readWhole(std::string_view document, const Record& rec) {
  // The parser takes a NUL byte for the end of its input, so a file with a
  // NUL and anything at all after the value would pass. No JSON text holds
  // a raw NUL, inside a string or out of one.
  if (document.find('\0') != std::string_view::npos) {
    return Error("json: NUL byte in the document");
  }
  const bool bom =
      !document.empty() && static_cast<unsigned char>(document[0]) == kByteOrderMarkLead;
  return parseWith(rec, bom, [&](RecordReader* reader) {
    return json::sax_parse(document.begin(), document.end(), reader,
                           json::input_format_t::json, /*strict=*/true);
  });
}

Error readFirstValue(std::istream& in, const Record& rec) {
  std::streambuf* buf = in.rdbuf();
  const bool bom = buf != nullptr && buf->sgetc() == kByteOrderMarkLead;
  return parseWith(rec, bom, [&](RecordReader* reader) {
    return json::sax_parse(in, reader, json::input_format_t::json, /*strict=*/false);
  });
}

}  // namespace jsonrecord

Error decodeClaimPayload(std::istream& body, claimPayload* out) {
  claimPayload payload;
  printJob& job = payload.Job;
  const jsonrecord::Record jobRecord{
      "printJob",
      {
          {.key = "id", .text = &job.ID},
          {.key = "file_name", .text = &job.FileName},
          {.key = "copies", .integer = &job.Copies},
          {.key = "color", .text = &job.Color},
          {.key = "duplex", .integer = &job.Duplex},
          {.key = "download_url", .text = &job.DownloadURL},
          {.key = "complete_url", .text = &job.CompleteURL},
      }};
  const jsonrecord::Record payloadRecord{"claimPayload", {{.key = "job", .record = &jobRecord}}};
  if (Error err = jsonrecord::readFirstValue(body, payloadRecord); err.failed()) return err;
  *out = std::move(payload);
  return Error();
}

}  // namespace tavrel
