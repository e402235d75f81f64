// JRNRESET: after the data files were restored from a backup, and before the server starts
// again, checks that "LOG.DAT" belongs to the backup (its identity stamp is the shutdown stamp
// of the copy "LOG.OLD" taken with it) and sets the checkpoint position in the journal
// header to 0, so that the next start replays the whole journal. With /D both journals are
// checked and changed together. Nothing else of the journals changes; a journal the server
// holds is refused with 161.
#include <cstdio>
#include <cstring>
#include <string>

#include "host/errors.h"
#include "sharedfile/server/constants.h"
#include "sharedfile/server/journal.h"
#include "sharedfile/utilities/utilities.h"

namespace {

// The codes of the server's journal start-up where they mean the same; three of its own.
enum ResetCode : int {
  RESET_NOT_THE_BACKUP = 146,
  RESET_IN_USE = 161,
  RESET_OLD_MISSING = 162,
  RESET_JOURNAL_MISSING = JOURNAL_MISSING,
  RESET_FILE_ERROR = STARTUP_FILE_ERROR,
  RESET_BAD_FORMAT = JOURNAL_BAD_FORMAT,
  RESET_JOURNAL2_MISSING = JOURNAL2_MISSING,
  RESET_JOURNAL1_BEHIND = JOURNAL1_BAD_HEADER,
  RESET_JOURNAL2_BEHIND = JOURNAL2_BAD_HEADER,
  RESET_RESET_SINCE = JOURNAL_RESET_UNFINISHED,
};

constexpr uint32_t ERROR_HANDLE_EOF = 38;

struct Settings {
  bool noCheck = false;  // /F
  bool both = false;     // /D
};

struct Journal {
  std::string path;
  UtilityFile file;
  LogHeader header{};
};

int parseArguments(Settings* s, int argc, char** argv) {
  if (argc > 3) {
    PrintMessage(22);
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    std::string a = UpperCased(argv[i]);
    bool last = i == argc - 1;
    if (a == "/F" && i == 1 && !s->noCheck) {
      s->noCheck = true;
    } else if (a == "/D" && last) {
      s->both = true;
    } else if (a == "/D") {
      // /D is the last argument: whatever follows it is the wrong one.
      PrintMessage(21, {std::to_string(i + 1)});
      return 1;
    } else {
      PrintMessage(21, {std::to_string(i)});
      return 1;
    }
  }
  return 0;
}

// Reads a whole header; a short read is a file error like any other.
uint32_t readHeader(UtilityFile* file, LogHeader* header) {
  uint32_t done = 0;
  uint32_t error = ReadUtilityFile(file, 0, header, LOG_HEADER_SIZE, &done);
  if (error == 0 && done < LOG_HEADER_SIZE) error = ERROR_HANDLE_EOF;
  return error;
}

// The shutdown stamp of "LOG.OLD".
int readOldStamp(uint32_t* stamp) {
  std::string path = JournalDirectory(SharedFileConstants::JournalPathVariable) + SharedFileConstants::OldJournalFile;
  UtilityFile file;
  uint32_t error = OpenUtilityFile(path, UTILITY_READ, &file);
  int code = 0;
  LogHeader header{};
  if (error) {
    ReportSystemError(error, path);
    code = (error == 2 || error == 110) ? RESET_OLD_MISSING : RESET_FILE_ERROR;
  } else if ((error = readHeader(&file, &header)) != 0) {
    ReportSystemError(error, path);
    code = RESET_FILE_ERROR;
  } else if (header.format != LOG_FORMAT) {
    PrintMessage(401, {path});
    code = RESET_BAD_FORMAT;
  }
  CloseUtilityFile(&file);
  if (code) {
    if (error != HOST_ERROR_PATH_NOT_FOUND) PrintMessage(87, {path});
    return code;
  }
  *stamp = header.lastStop;
  return 0;
}

// Opens a journal for reading and writing, with no other writer beside it, and reads its
// header.
int openJournal(Journal* j, const char* variable, const char* name, int missing) {
  j->path = JournalDirectory(variable) + name;
  uint32_t error = OpenUtilityFile(j->path, UTILITY_UPDATE, &j->file);
  if (error) {
    ReportSystemError(error, j->path);
    if (error == 2 || error == 110) return missing;
    return error == HOST_ERROR_SHARING_VIOLATION ? RESET_IN_USE : RESET_FILE_ERROR;
  }
  if ((error = readHeader(&j->file, &j->header)) != 0) {
    ReportSystemError(error, j->path);
    return RESET_FILE_ERROR;
  }
  if (j->header.format != LOG_FORMAT) {
    PrintMessage(401, {j->path});
    return RESET_BAD_FORMAT;
  }
  return 0;
}

// The header goes back whole and reaches the disk before the next step.
uint32_t writeHeader(Journal* j) {
  uint32_t error = WriteUtilityFile(&j->file, 0, &j->header, LOG_HEADER_SIZE);
  if (!error) error = SyncUtilityFile(&j->file);
  return error;
}

int resetJournals(const Settings& s) {
  uint32_t oldStamp = 0;
  if (!s.noCheck) {
    if (int code = readOldStamp(&oldStamp)) return code;
  }
  static Journal journal[2];
  Journal& first = journal[0];
  if (int code = openJournal(&first, SharedFileConstants::JournalPathVariable, SharedFileConstants::JournalFile,
                             RESET_JOURNAL_MISSING))
    return code;
  if (!s.noCheck && first.header.identity != oldStamp) {
    PrintMessage(86, {first.path});
    PrintMessage(87, {JournalDirectory(SharedFileConstants::JournalPathVariable) + SharedFileConstants::OldJournalFile});
    return RESET_NOT_THE_BACKUP;
  }
  if ((first.header.flags & LOG_FLAG_RESET) && !(first.header.flags & LOG_FLAG_AFTER_RESET)) {
    PrintMessage(99, {first.path});
    return RESET_RESET_SINCE;
  }
  if (!s.both) {
    first.header.checkpoint = 0;
    if (uint32_t error = writeHeader(&first)) {
      ReportSystemError(error, first.path);
      return RESET_FILE_ERROR;
    }
    return 0;
  }
  Journal& second = journal[1];
  if (int code = openJournal(&second, SharedFileConstants::SecondJournalPathVariable,
                             SharedFileConstants::SecondJournalFile, RESET_JOURNAL2_MISSING))
    return code;
  if (second.header.writeCounter > first.header.writeCounter) {
    PrintMessage(97, {SharedFileConstants::JournalFile});
    return RESET_JOURNAL1_BEHIND;
  }
  if (second.header.writeCounter < first.header.writeCounter) {
    PrintMessage(97, {SharedFileConstants::SecondJournalFile});
    return RESET_JOURNAL2_BEHIND;
  }
  uint32_t kept = first.header.checkpoint;
  first.header.checkpoint = 0;
  if (uint32_t error = writeHeader(&first)) {
    ReportSystemError(error, first.path);
    return RESET_FILE_ERROR;
  }
  second.header.checkpoint = 0;
  if (uint32_t error = writeHeader(&second)) {
    ReportSystemError(error, second.path);
    // Journal 1 gets its checkpoint back, so the two stay alike; when even that fails the
    // operator is told that journal 1 was left changed.
    first.header.checkpoint = kept;
    if (uint32_t again = writeHeader(&first)) {
      ReportSystemError(again, first.path);
      PrintMessage(87, {first.path});
    }
    return RESET_FILE_ERROR;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  ShowBanner();
  if (parseArguments(&s, argc, argv)) return 1;
  int code = resetJournals(s);
  if (code) ShowReturnCode(static_cast<uint32_t>(code));
  std::fflush(stdout);
  return code;
}
