/*
 * Builds one report's page as a single string, appended from top to bottom: its fields, the links
 * to its group and player, the triage forms, then the log archive. Tags opened in one step are
 * closed in a later one, so the steps cannot be reordered freely. Two flags of the view shape the
 * result: contact decides whether the fields table shows contact values, and triage whether the
 * forms that change something are there at all. Without an archive listing, the note takes the
 * place of the entries and no dump is shown.
 */
#include "inbox/desk/pages.h"

#include <boost/algorithm/string/replace.hpp>

#include "common/percent_encode.h"

namespace inbox {

namespace {

// The report's content arrives with "<br>" for its line breaks.
std::string content_html(const std::string& content) {
  // Escaping comes first, and then only the escaped form of "<br>" is turned back. So "a<br><b>"
  // becomes "a<br>&lt;b&gt;": the line break works and any other tag stays text. The match is
  // exact, so "<BR>" and "<br/>" stay text too.
  std::string value = html_escape(content);
  boost::algorithm::replace_all(value, "&lt;br&gt;", "<br>");
  return value;
}

}  // namespace

// The report must hold a field for its title, playername, playerid and each name in kMembers, even
// if empty, because at throws on a missing one. charset is used both to decode the entries' names
// and to mark the choice in the form.
std::string render_report(const StoredReport& report, const std::optional<ArchiveListing>& archive,
                          const std::string& archive_note, const std::string& csrf, const std::string& charset,
                          const View& view, const std::optional<DumpView>& dump, bool names_chosen) {
  std::string h = head("Report " + std::to_string(report.id));
  h += "<p><a href=\"/\">All reports</a></p><h1>Report " + std::to_string(report.id) + ": " +
       html_escape(report.fields.at("title")) + "</h1><table id=\"fields\">";
  h += "<tr><th>received</th><td>" + shown_time(report.received, view) + "</td></tr><tr><th>sender</th><td>" +
       html_escape(report.sender) + "</td></tr>";
  for (const char* member : kMembers) {
    const std::string& text = report.fields.at(member);
    // The contact test stands first so that no later case can show a hidden value. A type with a
    // name shows both, as "freeze (2)"; type_name gives back an unnamed code unchanged, and then
    // the code stands alone. member is a plain char pointer, so it is made a string to compare
    // text and not addresses.
    const std::string value = !view.contact && is_contact(member) ? "<span class=\"hidden\">not shown to viewers</span>"
                              : std::string(member) == "content"  ? content_html(text)
                              : std::string(member) == "type" && type_name(text, view) != text
                                  ? html_escape(type_name(text, view) + " (" + text + ")")
                                  : html_escape(text);
    h += std::string("<tr><th>") + member + "</th><td id=\"field-" + member + "\">" + value + "</td></tr>";
  }
  if (report.extra_json != "{}") {
    h += "<tr><th>other members</th><td>" + html_escape(report.extra_json) + "</td></tr>";
  }
  const std::string id = std::to_string(report.id);
  h += "</table><p>";
  // A group id of 0 means the report is in no group yet. Both branches give their element the same
  // id, so group-link is on the page either way.
  if (report.group_id != 0) {
    const std::string group = std::to_string(report.group_id);
    h += "<a id=\"group-link\" href=\"/groups/" + group + "\">Its group, " + group + "</a> ";
  } else {
    h += "<span id=\"group-link\">Not grouped yet.</span> ";
  }
  if (!report.group_state.empty()) {
    h += "<span id=\"group-state\">Its state: " + html_escape(report.group_state) + "</span> ";
  }
  // By the player's id and account, each whole: a part of a name is
  // other players' too.
  const std::string& player = report.fields.at("playername");
  const std::string& player_id = report.fields.at("playerid");
  if (!player.empty() || !player_id.empty()) {
    // The values are encoded twice for two readers: percent_encode makes them fit a query string,
    // and html_escape makes the result fit the attribute. One of the two fields is enough for the
    // link; the other is then sent empty.
    h += "<a id=\"player-link\" href=\"/?player_id=" + html_escape(percent_encode(player_id)) +
         "&amp;account=" + html_escape(percent_encode(player)) + "\">This player's reports</a>";
  }
  h += "</p>";
  // Splitting needs a group to leave, so this form depends on the group id; the move form below is
  // offered for ungrouped reports as well.
  if (report.group_id != 0 && view.triage) {
    h += "<form method=\"post\" action=\"/reports/" + id + "/split\" id=\"split\"><input type=\"hidden\" " +
         "name=\"csrf\" value=\"" + html_escape(csrf) + "\"><button type=\"submit\" id=\"split-button\">" +
         "Split this report out of its group</button></form>";
  }
  if (view.triage) {
    h += "<form method=\"post\" action=\"/reports/" + id + "/move\" id=\"move\"><input type=\"hidden\" " +
         "name=\"csrf\" value=\"" + html_escape(csrf) + "\"><label>Move this report to group <input name=\"group\" " +
         "id=\"move-group\" inputmode=\"numeric\" size=\"8\"></label> <button type=\"submit\" id=\"move-button\">" +
         "Move</button></form>";
  }
  h += "<h2>Triage</h2>";
  // A grouped report's state is its group's, set on the group's page; its
  // form keeps the note, with the report's own state as it was.
  const bool grouped = report.group_id != 0 && !report.group_state.empty();
  if (grouped) {
    h += "<p id=\"state-from-group\">Its state is its group's: <a href=\"/groups/" + std::to_string(report.group_id) +
         "\">change it there</a>.</p>";
  }
  if (view.triage) {
    h += "<form method=\"post\" action=\"/reports/" + id + "/state\" id=\"triage\">" +
         "<input type=\"hidden\" name=\"csrf\" value=\"" + html_escape(csrf) + "\">" +
         (grouped ? "<input type=\"hidden\" name=\"state\" value=\"" + html_escape(report.own_state) + "\">"
                  : "<label>State " + state_select("state", report.own_state, false) + "</label>") +
         " <label>Note <textarea name=\"note\" id=\"note\" " + "maxlength=\"" + std::to_string(kMaxNoteBytes) +
         "\" rows=\"2\" cols=\"60\">" + html_escape(report.note) +
         "</textarea></label> <button type=\"submit\" id=\"save-state\">Save</button></form>";
  }
  // This line shows report.state, while the form above carries own_state, and the two can differ
  // for a grouped report. An empty changed_at leaves out who set the state and when.
  h += "<p id=\"state-now\">" + html_escape(report.state) +
       (report.changed_at.empty() ? std::string()
                                  : ", set by " + html_escape(report.changed_by) + " at " + html_escape(report.changed_at)) +
       "</p>";
  h += "<h2>Log archive</h2>";
  if (archive) {
    // Names without the UTF-8 flag are in the packer's code page, which
    // the archive does not say: the one that reads them all is chosen, and
    // staff may choose another.
    h += "<form method=\"get\" action=\"/reports/" + id + "\" id=\"names-form\"><label>Names in code page " +
         "<select name=\"names\" id=\"names\">";
    // The code page in use is preselected, so the select agrees with the names in the table below.
    for (const char* c : kLogCharsets) {
      h += std::string("<option") + (known_charset(charset) == c ? " selected" : "") + ">" + c + "</option>";
    }
    h += "</select></label> <button type=\"submit\" id=\"names-button\">Read the names</button></form>";
    h += "<p><a id=\"download\" href=\"/reports/" + std::to_string(report.id) +
         "/archive\">Download the archive</a></p><table id=\"entries\"><tr><th>Entry</th><th>Size</th></tr>";
    // A code page chosen here is the logs' pages' too.
    const std::string names_query = names_chosen ? "?names=" + html_escape(percent_encode(charset)) : std::string();
    // An entry's link carries its position in the listing and not its name, so duplicate or
    // unreadable names still lead to the right entry. Filtering or sorting the entries here would
    // break those links.
    for (std::size_t k = 0; k < archive->entries.size(); ++k) {
      const ArchiveEntry& e = archive->entries[k];
      const std::string name = html_escape(entry_name_text(e.name, e.utf8, charset));
      // A folder is told by a slash of either kind at the end of its name, and is shown without a
      // link: "logs/" is plain, "logs/a.txt" is linked. The test for an empty name must come
      // first, as back on an empty string is undefined.
      const bool folder = !e.name.empty() && (e.name.back() == '\\' || e.name.back() == '/');
      h += "<tr><td>" + (folder ? name : "<a class=\"entry-link\" href=\"/reports/" + id + "/entries/" +
                                               std::to_string(k) + names_query + "#end\">" + name + "</a>") +
           "</td><td>" + std::to_string(e.size) + "</td></tr>";
    }
    h += "</table>";
    // The listing may be cut short, while total counts the whole archive: 1000 listed of 1500
    // gives "and 500 more". The subtraction is unsigned, so total must not be less than the number
    // listed.
    const uint64_t more = archive->total - archive->entries.size();
    h += archive->total == 0 ? "<p id=\"more\">The archive holds no entries.</p>"
         : more > 0          ? "<p id=\"more\">and " + std::to_string(more) + " more</p>"
                             : "";
    if (dump) h += dump_section(*dump, charset);
  } else {
    h += "<p id=\"no-archive\">" + html_escape(archive_note) + "</p>";
  }
  return h + "</body></html>";
}

}  // namespace inbox
