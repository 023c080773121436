// The admins' pages for players' personal data: the audit of staff
// actions, and a player's erasure with its confirmation and its outcome.
#ifndef SNAGPOST_INBOX_DESK_PRIVACY_PAGES_H_
#define SNAGPOST_INBOX_DESK_PRIVACY_PAGES_H_

#include <string>
#include <vector>

#include "inbox/store/privacy.h"

namespace inbox {

// A page of the audit, newest first; next: the id the older page starts
// below, 0 when this is the last.
std::string render_audit(const std::vector<AuditEntry>& entries, int64_t next);

// The erasure's form; with a selector and value, the confirmation of that
// erasure; with removed, its outcome.
std::string render_erase(const std::string& csrf, const std::string& by = "", const std::string& value = "",
                         const Removed* removed = nullptr);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_DESK_PRIVACY_PAGES_H_
