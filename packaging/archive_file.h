// The file functions minizip writes the archive through: the platform's
// file, opened by its full name, behind a write buffer of its own that
// also takes minizip's seeks. minizip goes back after every entry to put
// the sizes and the CRC into the entry's local header; through the C
// library each of those is a flush, a seek and two writes, some 100,000
// system calls for 20,000 small logs. Here a seek back into the buffer
// costs nothing, and the disk sees writes of a whole buffer.
#ifndef SNAGPOST_PACKAGING_ARCHIVE_FILE_H_
#define SNAGPOST_PACKAGING_ARCHIVE_FILE_H_

#include <minizip/ioapi.h>

namespace packaging {

// Fills functions for an archive that is created by name (they open no
// other); a write error is kept and shows in the close, as the C
// library's does.
void fill_archive_file_functions(zlib_filefunc64_def* functions);

}  // namespace packaging

#endif  // SNAGPOST_PACKAGING_ARCHIVE_FILE_H_
