// The desk's pages of groups: the list of groups with their sparklines,
// one group with its history, its triage form and its reports, and the
// page that refuses a save made from an older page.
#ifndef SNAGPOST_INBOX_DESK_GROUP_PAGES_H_
#define SNAGPOST_INBOX_DESK_GROUP_PAGES_H_

#include <string>
#include <vector>

#include "inbox/desk/pages.h"
#include "inbox/store/store.h"
#include "inbox/store/group_book.h"

namespace inbox {

// A version a group is fixed in, at most.
constexpr std::size_t kMaxVersionBytes = 200;

// A day a bar, the largest count full height: an inline SVG.
std::string sparkline(const std::vector<int64_t>& days, const std::string& today);

std::string groups_query_string(const GroupQuery& query, const std::string& assignee_shown, int page);

// assignee_shown: what the assignee filter says ("me" for the viewer's own);
// csrf: the form token of the selected groups' merge.
std::string render_groups(const std::vector<GroupRow>& groups, int64_t total, const GroupQuery& query,
                          const std::string& assignee_shown, const std::vector<std::string>& staff, const View& view,
                          const std::string& csrf);

// The days a group's page counts its reports in.
constexpr int kGroupPageDays = 30;

struct GroupPage {
  GroupRow group;
  std::vector<GroupEvent> events;
  std::vector<SimilarGroup> similar;  // each with a form to merge it into this one
  std::vector<StoredReport> reports;
  int64_t total = 0;
  Query query;  // the reports' filters and page
  std::vector<std::string> staff;  // who a group can be assigned to
  std::string csrf;
  std::string today;
  View view;
};
std::string render_group(const GroupPage& page);

// A save refused: what others did meanwhile, and the form again with what
// this staff member had entered, from the group's page as it is now.
std::string render_stale(const GroupPage& page, const std::vector<GroupEvent>& since, const Change& attempted);

}  // namespace inbox

#endif  // SNAGPOST_INBOX_DESK_GROUP_PAGES_H_
