/*
 * Renders an error's status and message as a whole page, the message escaped.
 */
#include "inbox/desk/pages.h"

namespace inbox {

std::string render_error(unsigned status, const std::string& message) {
  return head("Error " + std::to_string(status)) + "<h1>Error " + std::to_string(status) + "</h1><p id=\"error\">" +
         html_escape(message) + "</p></body></html>";
}

}  // namespace inbox
