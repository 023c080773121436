// The state record of one outbox entry: everything the entry is, in one
// small JSON file that is rewritten whole (and durably) at each step, so
// the entry's state is never implied by which files happen to exist.
#ifndef SNAGPOST_OUTBOX_RECORD_H_
#define SNAGPOST_OUTBOX_RECORD_H_

#include <cstdint>
#include <string>

namespace outbox {

struct Record {
  // upload: the archive is still to reach the log server; post: the
  // document (or its fill-in with the archive's address) is still to
  // reach the service.
  enum class State { Upload, Post };
  State state = State::Post;
  std::string key;         // the report's Idempotency-Key, 32 hexadecimal
  long long created = 0;   // when it was kept, Unix seconds
  long tries = 0;          // deliveries that could not send it
  long long next_try = 0;  // no delivery tries it before, Unix seconds
  std::string api;         // the service, as the run was given it
  std::string ftp;         // the log server, as the run was given it
  // The archive, a bare file name in the entry's folder; empty without one.
  std::string archive;
  std::uint64_t archive_size = 0;
  std::uint32_t archive_crc32 = 0;
  bool archive_delivered = false;  // the server holds it under its name
  std::string document;            // as posted without the archive's address
  std::string document_with_log;   // the same with it (only with an archive)
  bool posted = false;             // the service has taken document
};

// The record as its file holds it.
std::string to_json(const Record& record);
// The record from its file's text; false (record unspecified) when the
// text is no record of this version or breaks its rules (a key that is
// not 32 hexadecimal characters, an archive that is no bare name, a state
// that its fields do not allow).
bool from_json(const std::string& text, Record& record);

// A bare file name as the packer makes the archive's: one element, no
// separator, no byte a Windows file name may not hold, ending in ".zip".
bool is_archive_name(const std::string& name);

}  // namespace outbox

#endif  // SNAGPOST_OUTBOX_RECORD_H_
