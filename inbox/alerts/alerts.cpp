/*
 * Finds what staff should hear of and delivers it in two steps that meet only in the store's
 * queue. look() gathers new groups, regressions and spikes and queues one body for each pair of
 * happening and hook; send() takes the due ones under a lease, makes the calls outside the store's
 * write, and then records each result. A queued alert names its hook by digest, which send()
 * matches against the current configuration. run() repeats both steps until stopped. Times travel
 * as UTC text of one fixed format, so comparing the texts compares the times.
 */
#include "inbox/alerts/alerts.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "inbox/alerts/webhook.h"
#include "inbox/log.h"
#include "inbox/text/digest.h"

namespace inbox {
namespace {

using Clock = std::chrono::system_clock;

// Whole seconds in UTC, biggest unit first, so the texts sort as the times do and the first ten
// characters are the day.
std::string iso(Clock::time_point t) {
  const std::time_t seconds = Clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// At most bytes of text, cut where a UTF-8 character starts.
std::string cut(const std::string& text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[end] is the first byte left out; while it is a continuation byte, the cut would split a
  // character, so it moves back. "aé" is three bytes: cut at 2 it steps back to 1 and gives "a…".
  // The ellipsis adds three bytes on top of the limit.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "…";
}

// A player's text in a chat message says nothing to the chat service: its
// markup (&, <, >, where "<!channel>" would call everyone) is escaped, and
// an "@" before a name is kept from mentioning anyone.
std::string chat_safe(const std::string& text) {
  std::string out;
  // One pass over the input, so the "&" of an inserted "&lt;" is not escaped a second time.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '@') out += "@\u2060";  // WORD JOINER: seen as "@", read as no mention
    else out += c;
  }
  return out;
}

std::string group_url(const AlertConfig& config, int64_t id) {
  // Callers take the empty text as "no link": summary() then names the group by number and
  // alert_body() leaves the url member out.
  if (config.desk_url.empty()) return "";
  std::string base = config.desk_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/groups/" + std::to_string(id);
}

std::string summary(const Happening& h, const AlertConfig& config, bool chat) {
  // Applied after cut(), so a cut can't fall inside an escape such as "&amp;"; the escaped text
  // may therefore be longer than the limit.
  auto text = [chat](const std::string& t) { return chat ? chat_safe(t) : t; };
  const std::string title = text(cut(h.group.title.empty() ? std::string("(untitled)") : h.group.title, 200));
  const std::string game = text(cut(h.group.game, 100));
  const std::string version = text(cut(h.version, 100));
  std::string out;
  if (h.kind == "new_group") {
    out = "New problem in " + game + ": " + title + " (" + std::to_string(h.group.reports) + " reports from " +
          std::to_string(h.group.players) + " players since " + h.group.first_seen.substr(0, 10) + ")";
  } else if (h.kind == "regression") {
    out = "Regressed in " + version + ": " + title + " (" + game + "), marked fixed, came back in a report of " +
          version;
  } else {
    // Any kind but the two above is worded as a spike, so a new kind needs a branch of its own
    // before this one.
    char usual[32];
    std::snprintf(usual, sizeof usual, "%.1f", h.usual_per_hour);
    out = "Spike in " + game + ": " + title + " (" + std::to_string(h.last_hour) +
          " reports in the last hour, usually " + usual + " an hour)";
  }
  const std::string url = group_url(config, h.group.id);
  return out + (url.empty() ? " — group " + std::to_string(h.group.id) : " " + url);
}

}  // namespace

std::string alert_body(const Happening& h, const AlertConfig& config, bool chat, const std::string& at) {
  nlohmann::json body;
  if (chat) {
    body["text"] = summary(h, config, true);
  } else {
    body["event"] = h.kind;
    body["at"] = at;
    body["summary"] = summary(h, config, false);
    const AlertGroup& g = h.group;
    body["group"] = {{"id", g.id},
                     {"title", cut(g.title, 1000)},
                     {"game", cut(g.game, 200)},
                     {"failure_line", cut(g.logline, 1000)},
                     {"state", g.state},
                     {"reports", g.reports},
                     {"players", g.players},
                     {"first_seen", g.first_seen},
                     {"last_seen", g.last_seen},
                     {"first_version", cut(g.first_version, 200)}};
    const std::string url = group_url(config, g.id);
    if (!url.empty()) body["group"]["url"] = url;
    if (h.kind == "regression") body["version"] = cut(h.version, 200);
    if (h.kind == "spike") {
      body["last_hour"] = h.last_hour;
      // Two decimals are kept: 3.14159 becomes 314.159, is rounded to 314 and sent as 3.14.
      body["usual_per_hour"] = std::round(h.usual_per_hour * 100) / 100;
    }
  }
  // Players' text may hold broken UTF-8. With replace, the bad bytes become U+FFFD; the default
  // handler would throw, and that would end the whole look().
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string hook_target(const Webhook& hook) {
  // The prefix makes one address used in both body shapes two targets. Changing a hook's address
  // or shape changes its digest, so send() drops what was queued under the old one.
  return sha256_hex(std::string(hook.chat ? "chat " : "json ") + hook.url).substr(0, 32);
}

Alerts::Alerts(Store& store, AlertConfig config) : store_(store), config_(std::move(config)) {}

// thread_ is the last member and so is destroyed first, while the store reference, configuration
// and flag that run() uses still exist.
Alerts::~Alerts() { stop(std::chrono::milliseconds(0)); }

std::size_t Alerts::look() {
  if (config_.hooks.empty()) return 0;
  // All bounds of this look come from one instant, so the windows fit together.
  const Clock::time_point now = Clock::now();
  const std::string at = iso(now);
  const std::string today = at.substr(0, 10);
  alert_book::Window window{at, iso(now - std::chrono::hours(1)), today,
                            iso(now - std::chrono::hours(24 * 7)).substr(0, 10), iso(now - config_.spike_quiet)};
  std::map<int64_t, int64_t> recent;
  // Counted in a read of its own, which keeps this work out of the write below.
  store_.read([&](Session& s) { recent = alert_book::recent_counts(s, window.hour_ago, 100000); });
  std::size_t queued = 0;
  int64_t dropped = 0;
  store_.write([&](Session& s) {
    // Set again inside the function, so the totals hold even if the store runs it more than once.
    queued = 0;
    dropped = 0;
    std::vector<Happening> all = alert_book::new_groups(
        s, iso(now - std::chrono::hours(24 * config_.new_group_days)), config_.new_group_reports, 100, at);
    for (Happening& h : alert_book::regressions(s, 1000)) all.push_back(std::move(h));
    for (Happening& h : alert_book::spikes(s, window, recent, config_.spike_reports, config_.spike_factor))
      all.push_back(std::move(h));
    // With a limit of 10000 and 9998 waiting, one happening for three hooks queues two calls and
    // drops one. New groups come first in the list and spikes last, so spikes are the first to go
    // when room is short.
    int64_t room = config_.max_queued - alert_book::pending(s);
    for (const Happening& h : all) {
      for (const Webhook& hook : config_.hooks) {
        if (room <= 0) {
          ++dropped;
          continue;
        }
        alert_book::queue(s, hook_target(hook), h.kind, h.group.id, alert_body(h, config_, hook.chat, at), at);
        --room;
        ++queued;
      }
    }
  });
  if (dropped > 0) {
    Log() << "snagpost-inbox: " << dropped << " alerts were dropped: " << config_.max_queued
          << " are waiting for webhooks that do not take them\n";
  }
  return queued;
}

std::size_t Alerts::send() {
  if (config_.hooks.empty()) return 0;
  const Clock::time_point now = Clock::now();
  std::vector<QueuedAlert> due;
  // Taken for longer than a call can take, so another instance leaves it.
  const std::string lease = iso(now + config_.timeout * 2 + std::chrono::seconds(60));
  store_.write([&](Session& s) { due = alert_book::take_due(s, iso(now), lease, 20); });
  std::size_t delivered = 0;
  for (const QueuedAlert& a : due) {
    if (stopping_) break;  // taken again once its lease ends
    const Webhook* hook = nullptr;
    for (const Webhook& h : config_.hooks)
      if (hook_target(h) == a.target) hook = &h;
    // The hook is no longer configured, so nobody is left to receive this alert.
    if (hook == nullptr) {
      store_.write([&](Session& s) { alert_book::drop(s, a.id); });
      continue;
    }
    const CallResult r = call_webhook(hook->url, a.body, config_.timeout, stopping_);
    const Clock::time_point after = Clock::now();
    // Judged after the call, so an alert past its age still gets the attempt just made.
    const bool too_old = iso(after - config_.give_up) > a.made_at;
    if (!r.delivered && !r.permanent && !too_old) {
      // The wait doubles with each attempt: with the default 30 s, attempt 1 waits 30 s, attempt 2
      // waits 60 s, and attempt 8 would wait 3840 s but is held to an hour. The shift is capped at
      // 12 to keep the product small, and attempts must be at least 1, as a negative shift is
      // undefined. A call cut short by a stop also comes here, so its alert is kept.
      const auto wait = std::min<std::chrono::milliseconds>(
          std::chrono::hours(1), config_.first_retry * (int64_t{1} << std::min<int64_t>(a.attempts - 1, 12)));
      store_.write([&](Session& s) { alert_book::retry_at(s, a.id, iso(after + wait), r.error); });
      // Rounded up to whole seconds: 1500 ms is logged as 2 s.
      Log() << "snagpost-inbox: a webhook call to " << webhook_host(hook->url) << " failed (" << r.error
            << "); trying again in " << (wait.count() + 999) / 1000 << " s\n";
      continue;
    }
    // Reached after a delivery and also after giving up; only the count and the log tell the two
    // apart.
    store_.write([&](Session& s) { alert_book::delivered(s, a.id); });
    if (r.delivered) {
      ++delivered;
    } else {
      Log() << "snagpost-inbox: a webhook call to " << webhook_host(hook->url) << " was given up (" << r.error
            << (too_old ? ", tried for too long" : "") << ")\n";
    }
  }
  return delivered;
}

void Alerts::start() {
  if (!config_.hooks.empty()) thread_.start([this] {
    const BehindArrivals behind;
    run();
  });
}

void Alerts::run() {
  while (!stopping_) {
    try {
      look();
      send();
    } catch (const std::exception& e) {
      // An exception must not leave the thread's function. One from look() also skips send() until
      // the next round.
      Log() << "snagpost-inbox: the alerts' look failed, trying again: " << e.what() << "\n";
    }
    if (thread_.rest(config_.interval)) break;
  }
}

bool Alerts::stop(std::chrono::milliseconds wait) {
  // Set before waiting for the thread, so a webhook call in flight sees it and ends early.
  stopping_ = true;
  return thread_.stop(wait);
}

}  // namespace inbox
