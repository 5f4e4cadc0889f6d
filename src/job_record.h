// The record of the job file that exists while a job runs: its path, kept in
// a small file in the data directory from just after the file is created
// until just after it is removed. A host killed meanwhile leaves the record,
// and the next start removes the file it names; a file the host did not
// create is never named, so it is never removed.
#pragma once

#include <string>

#include "error.h"

namespace tavrel {

// A record longer than this names no path the host writes; it is dropped
// unread.
constexpr std::size_t kMaxJobRecordBytes = 4096;

// Makes the record at recordPath name jobFile (its bytes are the path,
// nothing else), replacing any record there. The record is built under
// recordPath + ".tmp", flushed to disk and renamed into place, and the
// directory is flushed too: a crash at any moment leaves the former record
// or this one whole, never a part. On failure the former record stays.
Error recordJobFile(const std::string& recordPath, const std::string& jobFile);

// Removes the record; nothing is reported.
void clearJobRecord(const std::string& recordPath);

// Removes the job file the record at recordPath names, then the record.
// The file goes only when it is still a regular file owned by this user
// (judged without following a symbolic link in its last component) and its
// name is one a job's file can have (isJobTempName); a record that is no
// regular file, longer than kMaxJobRecordBytes, or that holds anything but
// an absolute path without NUL bytes removes nothing. Nothing is reported.
// REQUIRES: no job of this user runs (the single-instance port is held).
void removeRecordedJobFile(const std::string& recordPath);

}  // namespace tavrel
