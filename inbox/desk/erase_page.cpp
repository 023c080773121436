/*
 * Renders the erasure page in one of three shapes, chosen by its arguments. Given a Removed it
 * tells what went and what was kept, then offers the form again; given only a value it asks for
 * confirmation; given neither it shows the empty form. Both forms post to /erase, and only the
 * confirmation adds confirm=yes to the by and value it repeats.
 */
#include "inbox/desk/pages.h"
#include "inbox/desk/privacy_pages.h"

namespace inbox {

std::string render_erase(const std::string& csrf, const std::string& by, const std::string& value,
                         const Removed* removed) {
  std::string h = head("Erase a player's data");
  h += "<p><a href=\"/audit\">Audit</a></p><h1>Erase a player's data</h1>";
  const std::string token = "<input type=\"hidden\" name=\"csrf\" value=\"" + html_escape(csrf) + "\">";
  // Tested before value, so a finished erasure shows its result even when the value is still
  // passed in.
  if (removed != nullptr) {
    h += "<p id=\"erased\">Erased " + std::to_string(removed->reports) + " reports and " +
         std::to_string(removed->archives) +
         " archives, with their search words. The audit keeps the event, without the player's data.</p>";
    if (removed->kept > 0) {
      h += "<p id=\"kept\">" + std::to_string(removed->kept) + " reports are kept, as their archives could not be "
           "removed from the storage folder (is it writable for the service?); erase again once it is.</p>";
    }
  } else if (!value.empty()) {
    h += "<form method=\"post\" action=\"/erase\" id=\"confirm-erase\">" + token +
         "<input type=\"hidden\" name=\"by\" value=\"" + html_escape(by) + "\"><input type=\"hidden\" name=\"value\" "
         "value=\"" + html_escape(value) + "\"><input type=\"hidden\" name=\"confirm\" value=\"yes\"><p>Every report "
         "whose " + html_escape(by) + " is <strong id=\"erase-value\">" + html_escape(value) + "</strong> goes, with "
         "its log archive and search words; this cannot be undone.</p><button type=\"submit\" id=\"erase-confirm\">"
         "Erase them</button> <a href=\"/erase\">Cancel</a></form>";
    // Returns here so that a confirmation is not followed by the empty form, as a result is.
    return h + "</body></html>";
  }
  h += "<form method=\"post\" action=\"/erase\" id=\"erase\">" + token + "<label>By <select name=\"by\" id=\"by\">";
  for (const char* s : {"player", "account", "email"}) {
    h += std::string("<option value=\"") + s + "\">" +
         (std::string(s) == "player" ? "player id" : std::string(s) == "account" ? "account (player name)" : "e-mail") +
         "</option>";
  }
  h += "</select></label> " + input("value", "Value", "") +
       " <button type=\"submit\" id=\"erase-next\">Next</button></form>";
  return h + "</body></html>";
}

}  // namespace inbox
