// Installation and login autostart: the data directory, the installed program
// and the launch agent file.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace tavrel {

struct Installation {
  std::string dataDir;
  std::string configPath;
  std::string logPath;
  std::string jobRecordPath;  // the record of the running job's file (job_record.h)
};

// Creates the data directory, refreshes the installed program unless this is
// it, and rewrites the launch agent file. On failure *out is left empty and
// the error is the failing step's.
Error prepareMacInstallation(Installation* out);

// The working directory at process start, captured before main runs.
// Fails with the error met then.
Error initialWorkingDirectory(std::string* dir);

// The running program's path by the start-path rule: raw as the operating
// system gave it; startDir the working directory at process start, used only
// when raw is relative.
Error resolveStartPath(std::string_view raw, std::string_view startDir,
                       const Error& startDirError, std::string* path);

// Copies the bytes of source into target, creating or truncating it.
Error copyFile(const std::string& source, const std::string& target);

// Makes installed a copy of running with permission exactly 0700. Does nothing
// when both paths reach the same file (a symbolic or hard link); only sets the
// permission when installed is already a plain file (not a link) with the same
// bytes. The copy is built under a temporary name beside installed and renamed
// over it, so a failure leaves the former installed program as it was and no
// temporary file behind.
Error installProgram(const std::string& running, const std::string& installed);

// True when both paths, made absolute and cleaned, are equal under Unicode
// simple case folding. Never fails.
bool samePath(std::string_view a, std::string_view b);

// value with & ' < > and " replaced by their XML character references.
std::string escapeXML(std::string_view value);

// The launch agent property list for the installed program and log file.
std::string launchAgentText(std::string_view program, std::string_view logFile);

}  // namespace tavrel
