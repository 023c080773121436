// A repair of the archive writer's Zip64 records, run on archives that
// reach 4 GiB.
#ifndef SNAGPOST_PACKAGING_ZIP64_REPAIR_H_
#define SNAGPOST_PACKAGING_ZIP64_REPAIR_H_

#include <string>

namespace packaging {

// Debian's minizip 1.1 leaves the sizes in an entry's local Zip64 field at
// zero when only the compressed size passes 4 GiB (random data just under
// 4 GiB grows that far), and UnZip then reads the entry as empty. This
// writes the sizes there from the central directory and marks both fixed
// local size fields as "in the Zip64 field", as the zip format asks; an
// archive already right is left byte for byte. False when the archive
// cannot be read or written as a zip.
bool repair_local_zip64_sizes(const std::string& path);

}  // namespace packaging

#endif  // SNAGPOST_PACKAGING_ZIP64_REPAIR_H_
