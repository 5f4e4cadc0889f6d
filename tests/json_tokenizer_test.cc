#include "json_tokenizer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>

namespace tavrel::json {
namespace {

constexpr uint64_t kNoCap = UINT64_MAX;

// The tokens of a document as one line: "{ N(a) #(1) }", strings as S(...),
// a cut text with "~" before its closing parenthesis, "$" at the end, or
// "!" and the error text.
std::string trace(std::string_view doc, DocumentEnd end = DocumentEnd::Whole,
                  std::size_t keep = SIZE_MAX) {
  Input in(doc, kNoCap);
  Tokenizer tokens(in, end);
  Token t;
  std::string out;
  // Bounded so that a tokenizer that never ends cannot hang the test.
  for (std::size_t i = 0; i <= doc.size() + 1; ++i) {
    if (Error err = tokens.next(&t, keep); err.failed()) return out + "!" + err.text();
    if (!out.empty()) out += ' ';
    const std::string cut = t.truncated ? "~" : "";
    switch (t.kind) {
      case TokenKind::BeginObject: out += '{'; break;
      case TokenKind::EndObject: out += '}'; break;
      case TokenKind::BeginArray: out += '['; break;
      case TokenKind::EndArray: out += ']'; break;
      case TokenKind::Name: out += "N(" + t.text + cut + ")"; break;
      case TokenKind::String: out += "S(" + t.text + cut + ")"; break;
      case TokenKind::Number: out += "#(" + t.text + cut + ")"; break;
      case TokenKind::True: out += 't'; break;
      case TokenKind::False: out += 'f'; break;
      case TokenKind::Null: out += 'n'; break;
      case TokenKind::End: return out + '$';
    }
  }
  return out + " (no end)";
}

std::string nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonTokenizer, ReadsEveryKindOfValue) {
  const std::string digits400(400, '7');
  const struct {
    std::string doc, want;
  } cases[] = {
      {"{}", "{ } $"},
      {" [ ] ", "[ ] $"},
      {"null", "n $"},
      {"true", "t $"},
      {"false", "f $"},
      {R"("")", "S() $"},
      {R"({"a":1,"b":[true,false,null],"c":{"d":"e"},"":{}})",
       "{ N(a) #(1) N(b) [ t f n ] N(c) { N(d) S(e) } N() { } } $"},
      {"[[],[[]],{}]", "[ [ ] [ [ ] ] { } ] $"},
      {R"({"a":{"a":{"a":[]}}})", "{ N(a) { N(a) { N(a) [ ] } } } $"},
      // The white space JSON knows, everywhere it may stand.
      {" \t\r\n{ \t\r\n\"a\" \t\r\n: \t\r\n[ \t\r\n1 \t\r\n, \t\r\n2 \t\r\n] \t\r\n} \t\r\n",
       "{ N(a) [ #(1) #(2) ] } $"},
      // Numbers in every form the grammar allows, of any size.
      {"[0,-0,12,-3.25,1e5,1E+2,2e-3,0.5E-0,10.01]",
       "[ #(0) #(-0) #(12) #(-3.25) #(1e5) #(1E+2) #(2e-3) #(0.5E-0) #(10.01) ] $"},
      {"[1E400,-1e400,1e-400,123456789012345678901234567890.5e99999]",
       "[ #(1E400) #(-1e400) #(1e-400) #(123456789012345678901234567890.5e99999) ] $"},
      {"[" + digits400 + "]", "[ #(" + digits400.substr(0, kNumberKeep) + "~) ] $"},
      {"-" + digits400, "#(-" + digits400.substr(0, kNumberKeep - 1) + "~) $"},
      // Escapes, and characters beyond ASCII written raw or escaped.
      {R"(["\"\\\/\b\f\n\r\t"])", "[ S(\"\\/\b\f\n\r\t) ] $"},
      {R"("\u0041\u00e9\u4E2D\ud83d\ude00\uFFFF")", "S(Aé中😀\uFFFF) $"},
      {"\"é中😀\x7f\"", "S(é中😀\x7f) $"},
      {R"("a\u0000b")", std::string("S(a\0b) $", 8)},
      {R"({"k\u00e9y":"v"})", "{ N(kéy) S(v) } $"},
  };
  for (const auto& c : cases) EXPECT_EQ(trace(c.doc), c.want) << c.doc;
}

// What is not Unicode inside a string becomes U+FFFD: each lone surrogate
// escape, and each byte that does not belong to a valid UTF-8 sequence.
TEST(JsonTokenizer, ReplacesLoneSurrogatesAndInvalidBytes) {
  const std::string R = "\uFFFD";
  const struct {
    std::string literal;  // between the quotation marks
    std::string want;
  } cases[] = {
      {R"(photo\ud83d.jpg)", "photo" + R + ".jpg"},
      {R"(\ude00)", R},
      {R"(\ud83d)", R},
      {R"(\ude00\ud83d)", R + R},
      {R"(\ud83d\ud83d\ude00)", R + "😀"},  // the second high pairs with the low
      {R"(\ud83d\n)", R + "\n"},
      {R"(\ud83d\u0041)", R + "A"},
      {R"(\ud83dx\ude00)", R + "x" + R},
      {"a\xff" "b", "a" + R + "b"},
      {"\xc0\xaf", R + R},                  // overlong '/'
      {"\xe0\x80\xaf", R + R + R},          // overlong, three bytes
      {"\xed\xa0\x80", R + R + R},          // a surrogate written in UTF-8
      {"\xf4\x90\x80\x80", R + R + R + R},  // past U+10FFFF
      {"\xf5\x80", R + R},
      {"\xe2\x82" "A", R + R + "A"},        // cut short by an ASCII byte
      {"\xe2\x82", R + R},                  // cut short by the closing quote
      {"\xe2\xc3\xa9", R + "é"},            // cut short by a new sequence
      {"\xf0\x9f\x98", R + R + R},
      {"\x80\xbf", R + R},                  // continuation bytes alone
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", "é中😀\xf4\x8f\xbf\xbf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trace("\"" + c.literal + "\""), "S(" + c.want + ") $") << c.literal;
    // The same inside a member name.
    EXPECT_EQ(trace("{\"" + c.literal + "\":0}"), "{ N(" + c.want + ") #(0) } $") << c.literal;
  }
}

TEST(JsonTokenizer, RefusesWhatTheGrammarDoesNot) {
  const struct {
    std::string doc, want;
  } cases[] = {
      {"", "unexpected end of the document at byte 0"},
      {" \n", "unexpected end of the document at byte 2"},
      {"{", "unexpected end of the document at byte 1"},
      {R"({"a":)", "unexpected end of the document at byte 5"},
      {R"({"a")", "unexpected end of the document at byte 4"},
      {"[1,", "unexpected end of the document at byte 3"},
      {R"("abc)", "unexpected end of the document at byte 4"},
      {R"("ab\)", "unexpected end of the document at byte 4"},
      // Trailing and missing commas, colons and names.
      {R"({"a":1,})", "unexpected '}' at byte 7, expecting a member name"},
      {"[1,]", "unexpected ']' at byte 3, expecting a value"},
      {"[,1]", "unexpected ',' at byte 1, expecting a value or ']'"},
      {"{,}", "unexpected ',' at byte 1, expecting a member name or '}'"},
      {"[1 2]", "unexpected '2' at byte 3, expecting ',' or ']'"},
      {R"({"a" 1})", "unexpected '1' at byte 5, expecting ':'"},
      {R"({"a":1 "b":2})", "unexpected '\"' at byte 7, expecting ',' or '}'"},
      {R"({"a":1])", "unexpected ']' at byte 6, expecting ',' or '}'"},
      {"[1}", "unexpected '}' at byte 2, expecting ',' or ']'"},
      {"{a:1}", "unexpected 'a' at byte 1, expecting a member name or '}'"},
      {"{'a':1}", "unexpected '\\'' at byte 1, expecting a member name or '}'"},
      {R"({1:1})", "unexpected '1' at byte 1, expecting a member name or '}'"},
      // Numbers outside the grammar.
      {"[01]", "unexpected '1' at byte 2, expecting ',' or ']'"},
      {"-01", "unexpected '1' at byte 2, expecting the end of the document"},
      {"-", "unexpected end of the document at byte 1"},
      {"-a", "unexpected 'a' at byte 1, expecting a digit in a number"},
      {"1.", "unexpected end of the document at byte 2"},
      {"1.e5", "unexpected 'e' at byte 2, expecting a digit in a number"},
      {".5", "unexpected '.' at byte 0, expecting a value"},
      {"[1e]", "unexpected ']' at byte 3, expecting a digit in a number"},
      {"1e+", "unexpected end of the document at byte 3"},
      {"+1", "unexpected '+' at byte 0, expecting a value"},
      {"0x10", "unexpected 'x' at byte 1, expecting the end of the document"},
      {"NaN", "unexpected 'N' at byte 0, expecting a value"},
      {"-Infinity", "unexpected 'I' at byte 1, expecting a digit in a number"},
      {"1_000", "unexpected '_' at byte 1, expecting the end of the document"},
      // Literals.
      {"tru", "unexpected end of the document at byte 3"},
      {"trUe", "unexpected 'U' at byte 2, expecting 'u' of true"},
      {"[nul]", "unexpected ']' at byte 4, expecting 'l' of null"},
      {"True", "unexpected 'T' at byte 0, expecting a value"},
      // Strings.
      {"\"a\x01\"", "unexpected '\\x01' at byte 2 in a string: control characters must be escaped"},
      {"\"a\nb\"", "unexpected '\\n' at byte 2 in a string: control characters must be escaped"},
      {"\"\t\"", "unexpected '\\t' at byte 1 in a string: control characters must be escaped"},
      {std::string("\"a\0\"", 4),
       "unexpected '\\x00' at byte 2 in a string: control characters must be escaped"},
      {R"("\q")", "unexpected 'q' at byte 2 in a string, expecting an escape letter"},
      {R"("\U0041")", "unexpected 'U' at byte 2 in a string, expecting an escape letter"},
      {R"("\x41")", "unexpected 'x' at byte 2 in a string, expecting an escape letter"},
      {R"("\u12")", "unexpected '\"' at byte 5 in a \\u escape, expecting a hexadecimal digit"},
      {R"("\u12g4")", "unexpected 'g' at byte 5 in a \\u escape, expecting a hexadecimal digit"},
      {R"("\ud83d\u")", "unexpected '\"' at byte 9 in a \\u escape, expecting a hexadecimal digit"},
      {"'a'", "unexpected '\\'' at byte 0, expecting a value"},
      // Anything but white space after a whole document's value.
      {"{} x", "unexpected 'x' at byte 3, expecting the end of the document"},
      {"{}{}", "unexpected '{' at byte 2, expecting the end of the document"},
      {"null,", "unexpected ',' at byte 4, expecting the end of the document"},
      {std::string("{}\0", 3), "unexpected '\\x00' at byte 2, expecting the end of the document"},
      {"{}\n\x0b", "unexpected '\\x0b' at byte 3, expecting the end of the document"},
      {"{}\xc2\xa0", "unexpected '\\xc2' at byte 2, expecting the end of the document"},
      {"\x0b{}", "unexpected '\\x0b' at byte 0, expecting a value"},
      {"\f{}", "unexpected '\\x0c' at byte 0, expecting a value"},
      // A byte order mark is no white space.
      {"\xEF\xBB\xBF{}", "byte order mark before the value"},
      {"\xEF{}", "unexpected '\\xef' at byte 0, expecting a value"},
      {"\xEF\xBB{}", "unexpected '\\xef' at byte 0, expecting a value"},
      {" \xEF\xBB\xBF{}", "unexpected '\\xef' at byte 1, expecting a value"},
  };
  for (const auto& c : cases) {
    const std::string got = trace(c.doc);
    const std::size_t bang = got.find('!');
    EXPECT_EQ(bang == std::string::npos ? got : got.substr(bang), "!json: " + c.want) << c.doc;
  }
}

TEST(JsonTokenizer, AFailureStaysAndTheTextIsOneShortLine) {
  // Whatever the input holds, the error quotes at most one byte of it.
  const std::string hostile = "{\"a\":\"" + std::string(100000, 'x') + "\n\x1b[2J\"}";
  Input in(hostile, kNoCap);
  Tokenizer tokens(in, DocumentEnd::Whole);
  Token t;
  Error err;
  for (int i = 0; i < 10 && err.ok(); ++i) err = tokens.next(&t, SIZE_MAX);
  ASSERT_TRUE(err.failed());
  EXPECT_EQ(err.text(),
            "json: unexpected '\\n' at byte 100006 in a string: control characters must be "
            "escaped");
  // The tokenizer does not go on after the fault.
  const Error again = tokens.next(&t, SIZE_MAX);
  EXPECT_EQ(again.text(), err.text());
  EXPECT_EQ(in.offset(), 100006u);
}

TEST(JsonTokenizer, NestsAtMostTenThousandDeep) {
  EXPECT_EQ(trace(nested(kMaxDepth)).substr(0, 3), "[ [");
  EXPECT_EQ(trace(nested(kMaxDepth)).back(), '$');
  EXPECT_EQ(trace(nested(kMaxDepth + 1)).substr(trace(nested(kMaxDepth + 1)).find('!')),
            "!json: exceeded max depth of 10000 nested values at byte 10000");
  // Objects count as arrays do.
  std::string objects;
  for (std::size_t i = 0; i < kMaxDepth; ++i) objects += "{\"\":";
  const std::string deep = objects + "[]" + std::string(kMaxDepth, '}');
  EXPECT_EQ(trace(deep).substr(trace(deep).find('!')),
            "!json: exceeded max depth of 10000 nested values at byte 40000");
  // Depth is what is open at once, not how many containers there were.
  std::string wide = "[";
  for (int i = 0; i < 20000; ++i) wide += "[],";
  wide += "[]]";
  EXPECT_EQ(trace(wide).back(), '$');
}

TEST(JsonTokenizer, FirstValueModeStopsAtTheEndOfTheValue) {
  const struct {
    std::string doc;
    std::string want;
    uint64_t consumed;  // bytes taken from the stream
  } cases[] = {
      {R"({"a":1} trailing garbage)", "{ N(a) #(1) } $", 7},
      {R"( {"a":1}{"b":2})", "{ N(a) #(1) } $", 8},
      {"[1]]", "[ #(1) ] $", 3},
      {"\"a\"\x01\xff", "S(a) $", 3},
      {"null nonsense", "n $", 4},
      {"12 34", "#(12) $", 2},  // a number ends at the first byte that is not its own
      {"0123", "#(0) $", 1},
      {"{\"a\":1", "{ N(a) #(1) !json: unexpected end of the document at byte 6", 6},
  };
  for (const auto& c : cases) {
    std::istringstream stream(c.doc);
    Input in(stream.rdbuf(), kNoCap);
    Tokenizer tokens(in, DocumentEnd::FirstValue);
    std::string got;
    Token t;
    for (int i = 0; i < 20; ++i) {
      Error err = tokens.next(&t, SIZE_MAX);
      if (err.failed()) {
        got += "!" + err.text();
        break;
      }
      static const char* kNames[] = {"{", "}", "[", "]", "N", "S", "#", "t", "f", "n", "$"};
      got += kNames[static_cast<int>(t.kind)];
      if (t.kind == TokenKind::Name || t.kind == TokenKind::String ||
          t.kind == TokenKind::Number) {
        got += "(" + t.text + ")";
      }
      if (t.kind == TokenKind::End) break;
      got += ' ';
    }
    EXPECT_EQ(got, c.want) << c.doc;
    EXPECT_EQ(in.offset(), c.consumed) << c.doc;
    // What was not consumed is still in the stream.
    std::string rest(std::istreambuf_iterator<char>(stream), {});
    EXPECT_EQ(rest, c.doc.substr(c.consumed)) << c.doc;
  }
}

TEST(JsonTokenizer, KeepsTextsOnlyAsFarAsAsked) {
  EXPECT_EQ(trace(R"({"abcdef":"ghij","x":"é"})", DocumentEnd::Whole, 3),
            "{ N(abc~) S(ghi~) N(x) S(é) } $");
  // A character that does not fit whole is not split.
  EXPECT_EQ(trace(R"("a中")", DocumentEnd::Whole, 3), "S(a~) $");
  EXPECT_EQ(trace(R"(["a\u4e2d", "\ud83d\ude00"])", DocumentEnd::Whole, 2), "[ S(a~) S(~) ] $");
  EXPECT_EQ(trace(R"({"name":"value"})", DocumentEnd::Whole, 0), "{ N(~) S(~) } $");
  EXPECT_EQ(trace(R"({"":""})", DocumentEnd::Whole, 0), "{ N() S() } $");
}

TEST(JsonTokenizer, StopsReadingATextThatDoesNotFitWhenAskedTo) {
  const struct {
    std::string doc;
    std::size_t keep;
    std::string want;     // the text kept, or "!" and the error
    uint64_t consumedAtMost;
  } cases[] = {
      {R"(["abc","x"])", 3, "abc", 6},
      {R"(["abcdef","x"])", 3, "!json: a string longer than 3 bytes at byte 1", 6},
      {R"([ "\u4e2d\u4e2d"])", 4, "!json: a string longer than 4 bytes at byte 2", 15},
      {R"(["\ud83d"])", 2, "!json: a string longer than 2 bytes at byte 1", 10},
  };
  for (const auto& c : cases) {
    Input in(c.doc, UINT64_MAX);
    Tokenizer tokens(in, DocumentEnd::Whole);
    Token t;
    ASSERT_TRUE(tokens.next(&t, 0).ok());  // [
    Error err = tokens.next(&t, c.keep, Tokenizer::Cut::Stop);
    const std::string got = err.failed() ? "!" + err.text() : t.text;
    // A lone surrogate at the end is only known to be cut at the close.
    if (err.ok() && t.truncated) {
      EXPECT_EQ(c.want[0], '!') << c.doc;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.doc;
    EXPECT_EQ(t.truncated, err.failed()) << c.doc;
    EXPECT_LE(in.offset(), c.consumedAtMost) << c.doc;
  }
}

TEST(JsonTokenizerInput, StopsAtTheCap) {
  const struct {
    std::string doc;
    uint64_t cap;
    std::string want;
  } cases[] = {
      {R"({"a":1})", 7, "{ N(a) #(1) } $"},
      {R"({"a":1})", 6, "{ N(a) #(1) !json: the document is longer than 6 bytes"},
      {R"({"a":1}   )", 7, "{ N(a) #(1) } !json: the document is longer than 7 bytes"},
      {R"(      {})", 4, "!json: the document is longer than 4 bytes"},
      {R"("abcdef")", 4, "!json: the document is longer than 4 bytes"},
  };
  for (const auto& c : cases) {
    Input in(c.doc, c.cap);
    Tokenizer tokens(in, DocumentEnd::Whole);
    std::string got;
    Token t;
    for (int i = 0; i < 20; ++i) {
      if (Error err = tokens.next(&t, SIZE_MAX); err.failed()) {
        got += "!" + err.text();
        break;
      }
      static const char* kNames[] = {"{", "}", "[", "]", "N", "S", "#", "t", "f", "n", "$"};
      got += kNames[static_cast<int>(t.kind)];
      if (t.kind == TokenKind::Name || t.kind == TokenKind::Number) got += "(" + t.text + ")";
      got += ' ';
      if (t.kind == TokenKind::End) break;
    }
    if (!got.empty() && got.back() == ' ') got.pop_back();
    EXPECT_EQ(got, c.want) << c.doc << " cap " << c.cap;
    EXPECT_LE(in.offset(), c.cap);
  }
}

// Against a strict reference reader, on documents mutated at random from a
// few seeds: whatever one accepts the other accepts. The reference refuses
// numbers beyond double range, which are valid; those are told apart by its
// error. Mutations use ASCII other than NUL (which the reference takes for
// the end of its input) and the seeds hold no surrogate escapes, so both
// readers see the same grammar.
TEST(JsonTokenizer, AgreesWithAStrictReferenceOnMutatedDocuments) {
  const std::string seeds[] = {
      R"({"job":{"id":"j1","file_name":"a b.pdf","copies":2,"color":"mono","duplex":1}})",
      R"([1,-0,2.5e-3,1E+2,true,false,null,"\"\\\/\b\f\n\r\t\u00e9",{"a":[{}]}])",
      R"({"a":{"b":{"c":[[],[[]],{"d":null}]}},"e":"","f":-12.75})",
      " \t\r\n{ \"k\" : [ 1 , 2 ] } \n",
  };
  const std::string alphabet = "{}[]:,\"\\ \t\r\n0123456789-+.eEtrufalsn\x01\x1f/abu";
  std::mt19937 rng(20261214);
  int accepted = 0, refused = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string doc = seeds[rng() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = rng() % (doc.size() + 1);
      const char ch = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: doc.insert(at, 1, ch); break;
        case 1: if (at < doc.size()) doc.erase(at, 1); break;
        default: if (at < doc.size()) doc[at] = ch; break;
      }
    }
    const bool ours = trace(doc).back() == '$';
    std::string why;
    bool reference = true;
    try {
      const auto parsed = nlohmann::json::parse(doc);
      (void)parsed;
    } catch (const nlohmann::json::exception& e) {
      reference = false;
      why = e.what();
    }
    if (!reference && why.find("number overflow") != std::string::npos) continue;
    EXPECT_EQ(ours, reference) << doc << "\nreference: " << why << "\nours: " << trace(doc);
    (ours ? accepted : refused)++;
    if (ours != reference) break;
  }
  // Both outcomes were exercised in earnest.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);
}

TEST(QuoteByte, EscapesAllButPrintableASCII) {
  const struct {
    int c;
    std::string want;
  } cases[] = {
      {'a', "'a'"},   {' ', "' '"},       {'~', "'~'"},       {'\'', "'\\''"},
      {'\\', "'\\\\'"}, {'\n', "'\\n'"},  {'\r', "'\\r'"},    {'\t', "'\\t'"},
      {0, "'\\x00'"}, {0x1b, "'\\x1b'"}, {0x7f, "'\\x7f'"}, {0x85, "'\\x85'"},
      {0xff, "'\\xff'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteByte(c.c), c.want) << c.c;
}

}  // namespace
}  // namespace tavrel::json
