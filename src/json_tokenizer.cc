/*
 * Turns JSON bytes into tokens with a small state machine: next() looks at expect_ to decide which
 * bytes may come, and each step that accepts one sets expect_ for the following step. A stack of
 * open containers, objects_, tells whether a finished value leads to a comma or close, or to the
 * end of the document. Bytes are looked at with Input::peek() and consumed only once accepted, so
 * the offset in an error is normally that of the offending byte. The first failure is stored and
 * ends the token sequence for good.
 */
#include "json_tokenizer.h"

namespace tavrel::json {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Takes an int because peek() also returns negative markers; these match nothing here, so loops
// built on these tests stop at the end or at the cap.
bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }

int hexValue(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends to the token's text while it is within the keep limit; a piece
// that does not fit whole marks the text as cut.
void keepText(Token* token, std::size_t keep, std::string_view piece) {
  if (token->truncated) return;
  // Comparing the piece with keep first stops keep - piece.size() from wrapping below zero. With
  // keep 4 and 3 bytes held, a 2-byte piece is left out and the text stays at 3. The flag then
  // blocks later pieces too, even a 1-byte one that would fit, so the text is a true prefix with
  // no gap.
  if (piece.size() > keep || token->text.size() > keep - piece.size()) {
    token->truncated = true;
    return;
  }
  token->text.append(piece);
}

// Encodes a code point as UTF-8 and hands it over as one piece, so a cut never splits a character.
// Callers pass no surrogates. U+20AC takes the three-byte branch and gives E2 82 AC.
void keepCodePoint(Token* token, std::size_t keep, uint32_t c) {
  char buf[4];
  std::size_t n;
  if (c < 0x80) {
    buf[0] = static_cast<char>(c);
    n = 1;
  } else if (c < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (c >> 6));
    buf[1] = static_cast<char>(0x80 | (c & 0x3F));
    n = 2;
  } else if (c < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (c >> 12));
    buf[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (c & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (c >> 18));
    buf[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (c & 0x3F));
    n = 4;
  }
  keepText(token, keep, std::string_view(buf, n));
}

}  // namespace

std::string quoteByte(int c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  // Other bytes become two hex digits, so control bytes and non-ASCII bytes cannot break the
  // one-line error text.
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  std::string out = "'\\x";
  out += kHex[(c >> 4) & 0xF];
  out += kHex[c & 0xF];
  out += '\'';
  return out;
}

Input::Input(std::string_view document, uint64_t maxBytes)
    : p_(document.data()), end_(document.data() + document.size()), maxBytes_(maxBytes) {}

Input::Input(std::streambuf* stream, uint64_t maxBytes) : stream_(stream), maxBytes_(maxBytes) {}

int Input::peek() {
  int c;
  if (stream_ != nullptr) {
    const auto got = stream_->sgetc();
    // End of file is tested on the stream's int type before the narrowing to char, and the byte is
    // widened as unsigned; otherwise a byte 0xFF could pass for the end.
    c = std::streambuf::traits_type::eq_int_type(got, std::streambuf::traits_type::eof())
            ? kEnd
            : static_cast<unsigned char>(std::streambuf::traits_type::to_char_type(got));
  } else {
    c = p_ < end_ ? static_cast<unsigned char>(*p_) : kEnd;
  }
  // The cap matters only if another byte exists: with a cap of 3, "abc" ends in kEnd, while "abcd"
  // gives kOverLimit at its fourth byte.
  if (c != kEnd && offset_ >= maxBytes_) return kOverLimit;
  return c;
}

// Does no bounds check of its own; in memory it would step past end_ if peek() had not just
// returned a byte.
void Input::skip() {
  if (stream_ != nullptr) {
    stream_->sbumpc();
  } else {
    ++p_;
  }
  ++offset_;
}

Tokenizer::Tokenizer(Input& input, DocumentEnd end) : in_(input), end_(end) {}

Error Tokenizer::fail(std::string text) {
  // Stored so that next() can repeat it. Every failure of the tokenizer passes through here,
  // directly or by way of unexpected().
  failed_ = Error("json: " + text);
  return failed_;
}

Error Tokenizer::unexpected(int c, std::string_view context) {
  if (c == Input::kOverLimit) {
    return fail("the document is longer than " + std::to_string(in_.maxBytes()) + " bytes");
  }
  std::string text = c == Input::kEnd ? "unexpected end of the document"
                                      : "unexpected " + quoteByte(c);
  text += " at byte " + std::to_string(in_.offset());
  if (c != Input::kEnd) text += context;
  return fail(std::move(text));
}

void Tokenizer::skipBlanks() {
  // Blanks are consumed and forgotten: a run of any length costs nothing.
  while (isBlank(in_.peek())) in_.skip();
}

Error Tokenizer::next(Token* token, std::size_t keep, Cut cut) {
  // A repeated failure leaves *token untouched, so it still holds whatever the earlier call left
  // there.
  if (failed_.failed()) return failed_;
  cut_ = cut;
  token->text.clear();
  token->truncated = false;
  for (;;) {
    switch (expect_) {
      case Expect::Done:
        token->kind = TokenKind::End;
        token->offset = in_.offset();
        return Error();

      // Reached only on the call after the one that returned the top value's last token. In Whole
      // mode, trailing bytes are therefore checked only if the consumer keeps calling until End.
      // In FirstValue mode nothing is peeked here, so a stream is not made to wait for more input.
      case Expect::AfterTopValue:
        if (end_ == DocumentEnd::Whole) {
          skipBlanks();
          const int c = in_.peek();
          if (c != Input::kEnd) return unexpected(c, ", expecting the end of the document");
        }
        expect_ = Expect::Done;
        continue;

      case Expect::Value:
      case Expect::ValueOrEnd:
        skipBlanks();
        // The flag is true only right after '[', so "[]" is accepted while the ']' in "[1,]" is
        // refused.
        return readValue(token, keep, expect_ == Expect::ValueOrEnd);

      case Expect::Name:
      case Expect::NameOrEnd: {
        skipBlanks();
        const int c = in_.peek();
        token->offset = in_.offset();
        // Allowed only straight after '{': a comma moves to Expect::Name, which makes the '}' in
        // {"a":1,} an error.
        if (c == '}' && expect_ == Expect::NameOrEnd) {
          in_.skip();
          token->kind = TokenKind::EndObject;
          closed();
          return Error();
        }
        if (c != '"') {
          return unexpected(c, expect_ == Expect::NameOrEnd ? ", expecting a member name or '}'"
                                                             : ", expecting a member name");
        }
        // The colon is consumed as part of the name, so a consumer receives a Name only when the
        // ':' has been seen.
        if (Error err = readString(token, keep); err.failed()) return err;
        skipBlanks();
        const int colon = in_.peek();
        if (colon != ':') return unexpected(colon, ", expecting ':'");
        in_.skip();
        token->kind = TokenKind::Name;
        expect_ = Expect::Value;
        return Error();
      }

      case Expect::CommaOrClose: {
        skipBlanks();
        const int c = in_.peek();
        // back() needs an open container; this state is set only while objects_ is not empty.
        const bool inObject = objects_.back();
        token->offset = in_.offset();
        if (c == ',') {
          in_.skip();
          expect_ = inObject ? Expect::Name : Expect::Value;
          // A comma yields no token. The loop goes round to read the name or value after it, which
          // also overwrites the offset set above.
          continue;
        }
        if (c == (inObject ? '}' : ']')) {
          in_.skip();
          token->kind = inObject ? TokenKind::EndObject : TokenKind::EndArray;
          closed();
          return Error();
        }
        return unexpected(c, inObject ? ", expecting ',' or '}'" : ", expecting ',' or ']'");
      }
    }
  }
}

// Closing a container completes a value of its parent, so the next state depends on what remains
// open. The caller has already consumed the bracket.
void Tokenizer::closed() {
  objects_.pop_back();
  expect_ = objects_.empty() ? Expect::AfterTopValue : Expect::CommaOrClose;
}

Error Tokenizer::open(bool object, Token* token) {
  // Checked before the bracket is consumed, so the error gives the bracket's own offset and the
  // stack never grows past kMaxDepth.
  if (objects_.size() >= kMaxDepth) {
    return fail("exceeded max depth of " + std::to_string(kMaxDepth) + " nested values at byte " +
                std::to_string(in_.offset()));
  }
  in_.skip();
  objects_.push_back(object);
  token->kind = object ? TokenKind::BeginObject : TokenKind::BeginArray;
  expect_ = object ? Expect::NameOrEnd : Expect::ValueOrEnd;
  return Error();
}

// Expects blanks to be skipped already. Scalars fall through to the state change at the end,
// whereas open() and closed() set expect_ themselves and return directly.
Error Tokenizer::readValue(Token* token, std::size_t keep, bool arrayMayClose) {
  const int c = in_.peek();
  token->offset = in_.offset();
  if (c == ']' && arrayMayClose) {
    in_.skip();
    token->kind = TokenKind::EndArray;
    closed();
    return Error();
  }
  Error err;
  switch (c) {
    case '{': return open(true, token);
    case '[': return open(false, token);
    case '"':
      // Set before the text is read, because RecordReader::run() looks at kind and truncated even
      // when the read fails, to report a text that is too long in its own words.
      token->kind = TokenKind::String;
      err = readString(token, keep);
      break;
    case 't': err = readLiteral("true", TokenKind::True, token); break;
    case 'f': err = readLiteral("false", TokenKind::False, token); break;
    case 'n': err = readLiteral("null", TokenKind::Null, token); break;
    default:
      if (c == '-' || isDigit(c)) {
        err = readNumber(token);
        break;
      }
      // A byte order mark is no JSON white space; say what it is.
      if (c == 0xEF && in_.offset() == 0) {
        in_.skip();
        if (in_.peek() == 0xBB) {
          in_.skip();
          if (in_.peek() == 0xBF) return fail("byte order mark before the value");
        }
        // Byte 0 is written out because the offset has already moved past 0xEF by now.
        return fail("unexpected " + quoteByte(c) + " at byte 0, expecting a value");
      }
      return unexpected(c, arrayMayClose ? ", expecting a value or ']'" : ", expecting a value");
  }
  if (err.failed()) return err;
  expect_ = objects_.empty() ? Expect::AfterTopValue : Expect::CommaOrClose;
  return Error();
}

// Does not look beyond the word: in "[truex]" the True token is returned, and the next call
// refuses the 'x' where it wants ',' or ']'.
Error Tokenizer::readLiteral(std::string_view word, TokenKind kind, Token* token) {
  for (char w : word) {
    const int c = in_.peek();
    if (c != static_cast<unsigned char>(w)) {
      return unexpected(c, std::string(", expecting '") + w + "' of " + std::string(word));
    }
    in_.skip();
  }
  token->kind = kind;
  return Error();
}

Error Tokenizer::readNumber(Token* token) {
  token->kind = TokenKind::Number;
  auto take = [&](int c) {
    // Digits past the limit are dropped but still consumed and checked, so a literal of any length
    // uses bounded memory and a malformed tail is still refused.
    if (token->text.size() < kNumberKeep) {
      token->text += static_cast<char>(c);
    } else {
      token->truncated = true;
    }
    in_.skip();
  };
  auto digits = [&](bool required) -> Error {
    int c = in_.peek();
    if (!isDigit(c)) return required ? unexpected(c, ", expecting a digit in a number") : Error();
    while (isDigit(c)) {
      take(c);
      c = in_.peek();
    }
    return Error();
  };

  int c = in_.peek();
  if (c == '-') {
    take(c);
    c = in_.peek();
  }
  if (c == '0') {
    // No further digit belongs to this number: "01" is 0 and then a stray 1.
    take(c);
  } else if (Error err = digits(true); err.failed()) {
    return err;
  }
  if (in_.peek() == '.') {
    take('.');
    if (Error err = digits(true); err.failed()) return err;
  }
  c = in_.peek();
  if (c == 'e' || c == 'E') {
    take(c);
    c = in_.peek();
    if (c == '+' || c == '-') take(c);
    // At least one digit must follow the exponent mark and its optional sign, so "1e" and "1e+"
    // fail, as "1." does above.
    if (Error err = digits(true); err.failed()) return err;
  }
  return Error();
}

Error Tokenizer::readString(Token* token, std::size_t keep) {
  const uint64_t start = in_.offset();
  in_.skip();  // the opening quotation mark
  // A high surrogate escape waits here for the low one that completes it.
  uint32_t pendingHigh = 0;
  auto flushHigh = [&] {
    // Zero can mean "none waiting" because a high surrogate is at least 0xD800.
    if (pendingHigh != 0) keepText(token, keep, kReplacement);
    pendingHigh = 0;
  };
  for (;;) {
    // The rest of a text its reader cannot take is not worth reading.
    if (token->truncated && cut_ == Cut::Stop) {
      return fail("a string longer than " + std::to_string(keep) + " bytes at byte " +
                  std::to_string(start));
    }
    const int c = in_.peek();
    // Catches both the end of input and the cap; unexpected() tells them apart.
    if (c < 0) return unexpected(c, {});
    if (c == '"') {
      in_.skip();
      flushHigh();
      return Error();
    }
    if (c == '\\') {
      in_.skip();
      if (Error err = readEscape(token, keep, &pendingHigh); err.failed()) return err;
      continue;
    }
    // A raw byte cannot complete a surrogate pair, so the waiting one is written first to keep the
    // text in order.
    flushHigh();
    if (c < 0x20) return unexpected(c, " in a string: control characters must be escaped");
    if (c < 0x80) {
      const char ch = static_cast<char>(c);
      keepText(token, keep, std::string_view(&ch, 1));
      in_.skip();
      continue;
    }
    // A UTF-8 sequence: the lead byte fixes the length and the range of the
    // second byte (no overlong forms, no surrogates, nothing past U+10FFFF).
    int more = 0;
    int lo = 0x80, hi = 0xBF;
    // Lead bytes matching no branch, 0x80 to 0xC1 and 0xF5 to 0xFF, leave more at 0 and become a
    // single U+FFFD.
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c == 0xE0) {
      more = 2, lo = 0xA0;
    } else if (c == 0xED) {
      more = 2, hi = 0x9F;
    } else if (c >= 0xE1 && c <= 0xEF) {
      more = 2;
    } else if (c == 0xF0) {
      more = 3, lo = 0x90;
    } else if (c == 0xF4) {
      more = 3, hi = 0x8F;
    } else if (c >= 0xF1 && c <= 0xF3) {
      more = 3;
    }
    char seq[4] = {static_cast<char>(c)};
    int have = 1;
    in_.skip();
    for (; have <= more; ++have) {
      const int b = in_.peek();
      // The end markers are negative and so below lo; they break the sequence too, and the outer
      // loop then reports them. For E2 82 41, two bytes are taken, giving two U+FFFD, and 41 is
      // then read as 'A'.
      if (b < lo || b > hi) break;
      seq[have] = static_cast<char>(b);
      in_.skip();
      // Only the second byte has a narrowed range; later ones may be anything from 0x80 to 0xBF.
      lo = 0x80, hi = 0xBF;
    }
    if (more > 0 && have == more + 1) {
      keepText(token, keep, std::string_view(seq, have));
    } else {
      // Every byte taken so far is invalid on its own: one U+FFFD each. The
      // byte that broke the sequence is read afresh.
      for (int i = 0; i < have; ++i) keepText(token, keep, kReplacement);
    }
  }
}

// Called with the backslash consumed. A high surrogate is not written but left in *pendingHigh, so
// the next escape, raw byte or closing quote decides whether it forms a pair.
Error Tokenizer::readEscape(Token* token, std::size_t keep, uint32_t* pendingHigh) {
  const int c = in_.peek();
  if (c < 0) return unexpected(c, {});
  char simple = 0;
  switch (c) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': break;
    default: return unexpected(c, " in a string, expecting an escape letter");
  }
  in_.skip();
  if (simple != 0) {
    if (*pendingHigh != 0) keepText(token, keep, kReplacement);
    *pendingHigh = 0;
    keepText(token, keep, std::string_view(&simple, 1));
    return Error();
  }
  uint32_t unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = in_.peek();
    const int v = h < 0 ? -1 : hexValue(h);
    if (v < 0) return unexpected(h, " in a \\u escape, expecting a hexadecimal digit");
    unit = unit * 16 + static_cast<uint32_t>(v);
    in_.skip();
  }
  if (*pendingHigh != 0) {
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      keepCodePoint(token, keep, 0x10000 + ((*pendingHigh - 0xD800) << 10) + (unit - 0xDC00));
      *pendingHigh = 0;
      return Error();
    }
    // The high surrogate stays alone; this unit starts afresh.
    keepText(token, keep, kReplacement);
    *pendingHigh = 0;
  }
  if (unit >= 0xD800 && unit <= 0xDBFF) {
    *pendingHigh = unit;
  } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
    // A low surrogate gets here only with no high one before it, so it stands alone.
    keepText(token, keep, kReplacement);
  } else {
    keepCodePoint(token, keep, unit);
  }
  return Error();
}

}  // namespace tavrel::json
