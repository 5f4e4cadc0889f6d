// Writing JSON text in the compact form the print service and the
// configuration file expect: no blanks, and strings escaped so that the
// result is valid UTF-8 whatever bytes the text held.
#pragma once

#include <string>
#include <string_view>

namespace tavrel {

// Appends text to out as a JSON string in quotation marks. Quotation mark and
// backslash get a backslash; backspace, tab, line feed, form feed and carriage
// return become \b \t \n \f \r; other bytes below 0x20 become \u00xx in
// lower-case hex; "<", ">" and "&" become \u003c, \u003e and \u0026; U+2028
// and U+2029 become \u2028 and \u2029; each byte that is not part of a valid
// UTF-8 sequence becomes one U+FFFD. Everything else is copied as is.
void appendJSONString(std::string& out, std::string_view text);

// The body of a job status report: {"error":<errorText>,"status":<status>},
// error first, nothing after the closing brace.
std::string statusReportBody(std::string_view status, std::string_view errorText);

}  // namespace tavrel
