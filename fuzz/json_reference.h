// The reference that the JSON reader targets compare against: a strict parse
// by nlohmann/json into a tree that keeps every member in document order,
// duplicates included, and the member rules applied to that tree by a small
// model written apart from the reader.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel::fuzz {

struct Node {
  enum class Kind { kNull, kBool, kInteger, kUnsigned, kFloat, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  int64_t integer = 0;
  uint64_t unsignedInteger = 0;
  std::string text;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> members;  // in order
  std::vector<std::unique_ptr<Node>> items;
};

// Deeper documents may be refused by the reader ("exceeded max depth"); the
// reference does not judge them.
constexpr std::size_t kDepthLimit = 10000;

// Builds the tree from the parser's events.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return add(Node::Kind::kNull) != nullptr; }
  bool boolean(bool) { return add(Node::Kind::kBool) != nullptr; }
  bool number_integer(json::number_integer_t v) {
    Node* n = add(Node::Kind::kInteger);
    n->integer = v;
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Node* n = add(Node::Kind::kUnsigned);
    n->unsignedInteger = v;
    return true;
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    return add(Node::Kind::kFloat) != nullptr;
  }
  bool string(json::string_t& s) {
    add(Node::Kind::kString)->text = std::move(s);
    return true;
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Node::Kind::kObject); }
  bool key(json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Node::Kind::kArray); }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  std::unique_ptr<Node> take() { return std::move(root_); }

 private:
  Node* add(Node::Kind kind) {
    auto node = std::make_unique<Node>();
    node->kind = kind;
    Node* raw = node.get();
    if (open_.empty()) {
      root_ = std::move(node);
    } else if (open_.back()->kind == Node::Kind::kObject) {
      open_.back()->members.emplace_back(std::move(key_), std::move(node));
    } else {
      open_.back()->items.push_back(std::move(node));
    }
    return raw;
  }

  bool open(Node::Kind kind) {
    if (open_.size() >= kDepthLimit) {
      tooDeep_ = true;
      return false;
    }
    open_.push_back(add(kind));
    return true;
  }

  std::unique_ptr<Node> root_;
  std::vector<Node*> open_;
  std::string key_;
  bool tooDeep_ = false;
};

// What the reference says of a document.
struct Reference {
  // False when the reference cannot judge: nlohmann/json refuses the bytes
  // (the reader may read some documents it refuses, such as 1e400 in an
  // ignored member), or the nesting passes kDepthLimit.
  bool judged = false;
  std::unique_ptr<Node> root;  // when judged: the value, or null when unreadable
};

// whole: one value with only JSON white space around it; otherwise the first
// value, whatever follows it.
inline Reference referenceParse(std::string_view text, bool whole) {
  Reference ref;
  // A byte order mark and a NUL byte are no JSON white space and appear in no
  // token; nlohmann/json skips the former and stops at the latter.
  const bool bom = text.starts_with("\xEF\xBB\xBF");
  if (bom || (whole && text.find('\0') != std::string_view::npos)) {
    ref.judged = true;
    return ref;
  }
  TreeBuilder builder;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                   nlohmann::json::input_format_t::json, whole);
  } catch (...) {
    ok = false;
  }
  if (builder.tooDeep()) return ref;
  if (!ok) return ref;
  ref.judged = true;
  ref.root = builder.take();
  return ref;
}

// Member names compare under simple case folding; against our ASCII keys that
// is ASCII case plus two characters: KELVIN SIGN folds to "k", LATIN SMALL
// LETTER LONG S to "s".
inline bool keyMatches(std::string_view name, std::string_view key) {
  std::string folded;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const std::string_view rest = name.substr(i);
    if (rest.starts_with("\xE2\x84\xAA")) {
      folded += 'k';
      i += 2;
    } else if (rest.starts_with("\xC5\xBF")) {
      folded += 's';
      i += 1;
    } else {
      const char c = name[i];
      folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return folded == key;
}

// Applies one text member's rule: a string replaces, null leaves; false for
// any other kind.
inline bool applyText(const Node& v, std::string* out) {
  if (v.kind == Node::Kind::kNull) return true;
  if (v.kind != Node::Kind::kString) return false;
  *out = v.text;
  return true;
}

// Applies one integer member's rule: an integer that fits int64 replaces,
// null leaves; false for fractions, exponents, larger integers and any other
// kind.
inline bool applyInteger(const Node& v, int64_t* out) {
  switch (v.kind) {
    case Node::Kind::kNull:
      return true;
    case Node::Kind::kInteger:
      *out = v.integer;
      return true;
    case Node::Kind::kUnsigned:
      if (v.unsignedInteger > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return false;
      }
      *out = static_cast<int64_t>(v.unsignedInteger);
      return true;
    default:
      return false;
  }
}

}  // namespace tavrel::fuzz
