/*
 * Builds the audit page as one HTML string from entries already read, in the order given, with a
 * link to older ones.
 */
#include "inbox/desk/pages.h"
#include "inbox/desk/privacy_pages.h"

namespace inbox {

std::string render_audit(const std::vector<AuditEntry>& entries, int64_t next) {
  std::string h = head("Audit");
  h += "<h1>Audit</h1><p>Who opened players' contact details and who changed what, newest first. "
       "<a id=\"erase-link\" href=\"/erase\">Erase a player's data</a></p><table id=\"audit\"><tr><th>#</th>"
       "<th>When (UTC)</th><th>Who</th><th>Role</th><th>Action</th><th>On</th><th>Detail</th></tr>";
  for (const AuditEntry& e : entries) {
    // Text fields are escaped because they may hold markup. The detail is clipped before it is
    // escaped: the other order could cut an entity such as &amp; in half.
    h += "<tr class=\"audit-entry\"><td>" + std::to_string(e.id) + "</td><td>" + html_escape(e.at) + "</td><td>" +
         html_escape(e.who) + "</td><td>" + html_escape(e.role) + "</td><td class=\"action\">" + html_escape(e.action) +
         "</td><td class=\"subject\">" + html_escape(e.subject) + "</td><td class=\"detail\">" +
         html_escape(clip(e.detail, 300)) + "</td></tr>";
  }
  h += "</table>";
  if (entries.empty()) h += "<p id=\"no-entries\">Nothing is audited yet.</p>";
  // A next of zero or less means there is no older page to link to.
  if (next > 0) h += "<p><a id=\"older\" href=\"/audit?before=" + std::to_string(next) + "\">older</a></p>";
  return h + "</body></html>";
}

}  // namespace inbox
