// The report document: one JSON object of sixteen string members, in UTF-8.
// Pure text work; nothing here does I/O or knows about the network.
#ifndef SNAGPOST_FEEDBACK_DOCUMENT_H_
#define SNAGPOST_FEEDBACK_DOCUMENT_H_

#include <functional>
#include <string>

#include "feedback/feedback_info.h"

namespace feedback {

// The free text as the feedback service expects it: line breaks become
// "<br>", tabs two spaces, backslashes and quotes are escaped, and any other
// byte below 0x20 becomes \u00XX, so the result is always a valid JSON
// string body. Escaping it twice escapes it twice.
std::string escape_content(const std::string& text);

// A value as a JSON string body: backslash, quote and bytes below 0x20 are
// escaped; text without them is unchanged.
std::string escape_value(const std::string& text);

// The document. info.content is taken as already escaped UTF-8 (see
// escape_content); every other field and log_file_url go through to_utf8
// and escape_value. The result grows as needed: nothing is ever cut.
std::string format_document(const FeedbackInfo& info, const std::string& log_file_url,
                            const std::function<std::string(const std::string&)>& to_utf8);

}  // namespace feedback

#endif  // SNAGPOST_FEEDBACK_DOCUMENT_H_
