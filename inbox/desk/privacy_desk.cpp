// The desk's part in players' personal data: the audit's pages and API,
// and a player's erasure on the desk and through the API.
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <nlohmann/json.hpp>

#include "inbox/desk/desk.h"
#include "inbox/desk/privacy_pages.h"
#include "inbox/log.h"
#include "inbox/text/digest.h"

namespace inbox {
namespace {

// The id an audit page starts below: digits, or 0 for the newest.
bool before_of(const Target& target, int64_t& before) {
  // An absent or empty before asks for the newest page, as does an explicit "0", since both leave
  // before at 0.
  const std::string text = target.param("before");
  before = 0;
  if (text.empty()) return true;
  // The digit test refuses signs, blanks and trailing text, which stoll would partly accept.
  // Eighteen digits is the longest run that cannot overflow: 999999999999999999 fits an int64_t,
  // while some numbers of nineteen digits do not. So stoll below cannot throw.
  if (text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  before = std::stoll(text);
  return true;
}

// What an erasure is asked for; false with the refusal.
bool erasure_of(const std::string& by, std::string value, Selector& selector, std::string& cleaned, Response& refusal) {
  // The value is trimmed before its length is checked, so one of blanks alone counts as empty and
  // is refused. selector and cleaned are written only when both checks pass; after false, just
  // refusal may be used.
  const auto s = parse_selector(by);
  boost::algorithm::trim(value);
  if (!s) {
    refusal = json_error(400, "erase by one of: player, account, email");
    return false;
  }
  if (value.empty() || value.size() > kMaxFilterBytes) {
    refusal = json_error(400, "the value is 1 to " + std::to_string(kMaxFilterBytes) + " bytes");
    return false;
  }
  selector = *s;
  cleaned = value;
  return true;
}

}  // namespace

// Makes the detail text of an audit entry from the rows' ids, in the rows' order: ids 12 and 9
// give "reports 12,9". No rows give an empty string, without the word "reports".
std::string shown_reports(const std::vector<StoredReport>& rows) {
  std::string out;
  for (const StoredReport& r : rows) out += (out.empty() ? "reports " : ",") + std::to_string(r.id);
  return out;
}

// Takes only the parameters' names, never their values, so what staff searched for does not get
// into the text. "player=x&page=2" gives "filters player,page". Names longer than 20 bytes are
// left out, which keeps arbitrary text from a query string short.
std::string filter_names(const Target& target) {
  std::string out;
  for (const auto& p : target.params) {
    if (p.first.size() <= 20 && out.find(p.first) == std::string::npos)
      out += (out.empty() ? "filters " : ",") + p.first;
  }
  return out;
}

// True means the caller may go on: the action was recorded, or the service has no audit at all. On
// false each caller decides for itself: contact_seen refuses the request, while erase_player logs
// it and goes on.
bool Desk::audited(const Call& call, const std::string& action, const std::string& subject, const std::string& detail) {
  if (config_.audit == nullptr) return true;
  return config_.audit->record(AuditEntry{0, "", call.who, role_name(call.role), action, subject, detail});
}

std::optional<Response> Desk::contact_seen(const Call& call, const std::string& subject, const std::string& detail) {
  // The order matters: for someone who does not see contact details nothing is recorded, because
  // the second test is then not reached. An empty result means the caller may show its page; a
  // response means it must send that instead.
  if (!sees_contact(call) || audited(call, "contact", subject, detail)) return std::nullopt;
  // No contact details that the audit cannot tell of.
  return busy_error("the audit cannot be written now; try again later");
}

Response Desk::audit(const Call& call) {
  int64_t before = 0;
  if (!before_of(call.target, before)) return json_error(400, "before is an audit entry's id");
  if (config_.audit == nullptr) return html_reply(render_audit({}, 0));
  // Entries wait in a queue before they are written, so the queue is flushed first; otherwise the
  // latest actions could be missing from the page.
  config_.audit->flush();
  const auto entries = config_.audit->page(before, kAuditPage);
  // A full page may have older entries after it, and its last entry is its oldest, so the next
  // page starts below that id. A shorter page is the last one. When the entries end exactly on a
  // page's edge, the link leads to one empty page.
  const int64_t next = entries.size() == static_cast<std::size_t>(kAuditPage) ? entries.back().id : 0;
  return html_reply(render_audit(entries, next));
}

Response Desk::api_audit(const Call& call) {
  int64_t before = 0;
  if (!before_of(call.target, before)) return json_error(400, "before is an audit entry's id");
  nlohmann::json list = nlohmann::json::array();
  std::vector<AuditEntry> entries;
  // Without an audit the answer is an empty list, not an error, in line with the page for
  // browsers.
  if (config_.audit != nullptr) {
    config_.audit->flush();
    entries = config_.audit->page(before, kAuditPage);
  }
  for (const AuditEntry& e : entries) {
    list.push_back({{"id", e.id},
                    {"at", e.at},
                    {"who", e.who},
                    {"role", e.role},
                    {"action", e.action},
                    {"subject", e.subject},
                    {"detail", e.detail}});
  }
  nlohmann::json body = {{"entries", list}};
  if (entries.size() == static_cast<std::size_t>(kAuditPage)) {
    body["next"] = "/api/audit?before=" + std::to_string(entries.back().id);
  }
  return json_reply(body);
}

Response Desk::erase_form(const Call& call) { return html_reply(render_erase(call.form_token)); }

// The common end of the form's and the API's erasure; both pass a value that erasure_of has
// already trimmed and checked. False means nothing was erased and refusal holds the answer.
bool Desk::erase_player(const Call& call, Selector selector, const std::string& value, Removed& removed,
                        Response& refusal) {
  if (config_.privacy == nullptr) {
    refusal = json_error(503, "erasure is not available on this service");
    return false;
  }
  removed = config_.privacy->erase(selector, value);
  // The event without the player's data: what was erased, by whom, when,
  // and a hash of the selector under a salt of its own, which tells
  // whether a given player was erased to one who knows the player, and
  // nothing to anyone else.
  const std::string salt = random_secret().substr(0, 32);
  // Email addresses are hashed in lower case, so that one address gives one hash under a given
  // salt however it was typed; players and accounts are hashed as given. To test an entry, join
  // its salt, the selector's name and the value with colons and compare the SHA-256. Changing the
  // order or the separator would make older entries impossible to match.
  const std::string folded = selector == Selector::Email ? boost::algorithm::to_lower_copy(value) : value;
  const nlohmann::json detail = {{"reports", removed.reports},
                                 {"archives", removed.archives},
                                 {"kept", removed.kept},
                                 {"salt", salt},
                                 {"sha256", sha256_hex(salt + ":" + selector_name(selector) + ":" + folded)}};
  // The erasure is done by now, since its counts are part of the entry, so a failed record cannot
  // stop it. The log line names the staff member and leaves the player out.
  if (!audited(call, "erase", selector_name(selector), detail.dump())) {
    Log() << "snagpost-inbox: an erasure by " << call.who << " could not be audited (the audit's queue is full)\n";
  }
  return true;
}

Response Desk::erase(const Call& call) {
  Selector selector;
  std::string value;
  Response refusal;
  const std::string by = call.form.param("by");
  if (!erasure_of(by, call.form.param("value"), selector, value, refusal)) return refusal;
  // The first post only shows the confirmation, with the trimmed value; the erasure runs when the
  // form comes back with confirm set to "yes".
  if (call.form.param("confirm") != "yes") return html_reply(render_erase(call.form_token, by, value));
  Removed removed;
  if (!erase_player(call, selector, value, removed, refusal)) return refusal;
  // The value is passed empty, so the outcome page is not given the data that was just erased.
  return html_reply(render_erase(call.form_token, by, "", &removed));
}

Response Desk::api_erase(const Call& call) {
  const auto parsed = json_object(call);
  nlohmann::json body = parsed.value_or(nlohmann::json::object());
  // The tests run left to right: each member is known to exist before its type is looked at, and
  // both are known to be strings before get reads them below. There is no confirmation step here,
  // so a valid body erases at once.
  if (!parsed || !body.contains("by") || !body["by"].is_string() || !body.contains("value") ||
      !body["value"].is_string()) {
    return json_error(400, "the body is a JSON object: {\"by\": \"player\"|\"account\"|\"email\", \"value\": \"...\"}");
  }
  Selector selector;
  std::string value;
  Response refusal;
  if (!erasure_of(body["by"].get<std::string>(), body["value"].get<std::string>(), selector, value, refusal)) {
    return refusal;
  }
  Removed removed;
  if (!erase_player(call, selector, value, removed, refusal)) return refusal;
  nlohmann::json answer = {{"reports", removed.reports}, {"archives", removed.archives}};
  if (removed.kept > 0) answer["kept"] = removed.kept;  // their archives could not be removed: try again
  return json_reply(answer);
}

}  // namespace inbox
