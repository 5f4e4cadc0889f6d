// A strict JSON tokenizer (RFC 8259 grammar) that pulls its input one byte at
// a time and keeps nothing but the current token's text, cut to what its
// consumer asked for, and one bit per open object or array. It accepts every
// document the grammar accepts: numbers of any size, and strings with lone
// surrogate escapes or bytes that are not UTF-8 (each becomes U+FFFD). The
// document's structure (commas, colons, brackets, the end) is checked here, so
// a consumer sees only well-formed token sequences.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace tavrel::json {

// Objects and arrays may nest this deep; one more fails the document with
// "exceeded max depth".
constexpr std::size_t kMaxDepth = 10000;

// The bytes of a document, from memory or from a stream buffer, with a cap
// on how many of them are read.
class Input {
 public:
  static constexpr int kEnd = -1;        // no byte left
  static constexpr int kOverLimit = -2;  // a byte exists past the cap

  // The document in memory; the caller keeps it alive.
  Input(std::string_view document, uint64_t maxBytes);
  // A stream read through sgetc/sbumpc only, so nothing past the last byte
  // consumed is taken from it. The caller keeps it alive.
  Input(std::streambuf* stream, uint64_t maxBytes);

  // The next byte (0 to 255) without consuming it, kEnd or kOverLimit.
  int peek();
  // Consumes the byte that peek() returned. REQUIRES: it was a byte.
  void skip();
  // Bytes consumed so far.
  uint64_t offset() const { return offset_; }
  uint64_t maxBytes() const { return maxBytes_; }

 private:
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  std::streambuf* stream_ = nullptr;
  uint64_t offset_ = 0;
  uint64_t maxBytes_;
};

enum class TokenKind {
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Name,    // a member name; the ':' after it has been read
  String,  // a string value
  Number,
  True,
  False,
  Null,
  End,  // the document's value is complete
};

struct Token {
  TokenKind kind = TokenKind::End;
  uint64_t offset = 0;  // where the token starts
  // Name and String: the decoded text, escapes undone and every invalid byte
  // or lone surrogate as U+FFFD, cut to the keep limit given to next().
  // Number: the literal as written, cut to kNumberKeep bytes.
  std::string text;
  bool truncated = false;  // text holds only the start of the token's text
};

// Number literals are kept this far: beyond it no number fits 64 bits.
constexpr std::size_t kNumberKeep = 64;

enum class DocumentEnd {
  // Only JSON white space may follow the value, up to the end of the input.
  Whole,
  // Reading stops at the end of the first value; what follows is not read.
  FirstValue,
};

class Tokenizer {
 public:
  Tokenizer(Input& input, DocumentEnd end);
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Reads the next token into *token. Of a Name or String, the first keep
  // bytes of the decoded text are stored (0: none); with Cut::Quietly the
  // rest is checked and dropped, with Cut::Stop a text that does not fit
  // fails the document at once ("json: a string longer than <keep> bytes at
  // byte <where it starts>"), token->truncated set, and nothing more of the
  // input is read. After End every call returns End again. On failure the
  // error text is one line: what went wrong and at which byte offset,
  // quoting at most one input byte, escaped; every later call fails the
  // same way.
  enum class Cut { Quietly, Stop };
  Error next(Token* token, std::size_t keep, Cut cut = Cut::Quietly);

 private:
  enum class Expect {
    Value,          // a value: at the top, after ':' or after ',' in an array
    ValueOrEnd,     // right after '['
    Name,           // after ',' in an object
    NameOrEnd,      // right after '{'
    CommaOrClose,   // after a value inside an object or array
    AfterTopValue,  // the top value is complete
    Done,
  };

  Error fail(std::string text);
  // The error for byte c (or kEnd, kOverLimit) at the current offset;
  // context follows the offset, as in ", expecting a value".
  Error unexpected(int c, std::string_view context);
  void skipBlanks();
  Error readValue(Token* token, std::size_t keep, bool arrayMayClose);
  Error readString(Token* token, std::size_t keep);
  Error readEscape(Token* token, std::size_t keep, uint32_t* pendingHigh);
  Error readNumber(Token* token);
  Error readLiteral(std::string_view word, TokenKind kind, Token* token);
  Error open(bool object, Token* token);
  void closed();

  Input& in_;
  DocumentEnd end_;
  Cut cut_ = Cut::Quietly;  // of the token being read
  Expect expect_ = Expect::Value;
  std::vector<bool> objects_;  // the open containers, innermost last: true for an object
  Error failed_;
};

// The byte c as it appears in an error text: 'x' for printable ASCII, else
// an escape such as '\n' or '\xff'.
std::string quoteByte(int c);

}  // namespace tavrel::json
