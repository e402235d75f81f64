// The names, stamps, magics, extensions and defaults that the shared-file server and every
// shared-file utility use alike. Plain constants; nothing here changes at run time.
#pragma once
#include <cstdint>

namespace SharedFileConstants {
// Gives each including source file its own compile-time pointers and one number, since a constexpr
// variable at namespace scope has internal linkage and needs no definition elsewhere. Two pointers
// to equal text need not be equal, so compare the characters and not the addresses.
constexpr const char* DataFileStamp = "VRSN0220";
constexpr const char* IndexFileStamp = "VROS0221";
constexpr const char* DefaultDirectory = "C:\\";
constexpr const char* ServerName = "RECSRV##";
constexpr const char* BackupFileName = "BKFILE##";
// Three letters and five blanks make eight characters; a trimmed copy no longer matches over eight
// bytes.
constexpr const char* SupervisorName = "HUB     ";
constexpr const char* AdministrationServer = "ORVSAM  ";
constexpr const char* SystemManager = "SMGR    ";
constexpr const char* ServicesMagic = "&SER";
constexpr const char* CollatingMagic = "&SEQ";
constexpr const char* DatabaseMagic = "DBDP";
constexpr const char* ViewMagic = "PCBP";
constexpr const char* JournalMagic = "&LOG";
constexpr const char* TraceMagic = "&TRA";
constexpr const char* TraceDumpRequest = "FILE TRACES";
constexpr const char* ServicesFile = "SERVICES.CFG";
constexpr const char* CollatingExtension = ".SEQ";
constexpr const char* DatabaseExtension = ".DBD";
constexpr const char* ViewExtension = ".PCB";
constexpr const char* TraceExtension = ".TRC";
constexpr const char* StatisticsExtension = ".EST";
constexpr const char* DataExtension = ".DAT";
constexpr const char* IndexExtension = ".IX@";
constexpr const char* JournalFile = "LOG.DAT";
constexpr const char* OldJournalFile = "LOG.OLD";
constexpr const char* SecondJournalFile = "LOG2.DAT";
constexpr const char* OldSecondJournalFile = "LOG2.OLD";
constexpr const char* LockIndexFile1 = "ORVLOCKS.IX1";
constexpr const char* LockIndexFile2 = "ORVLOCKS.IX2";
constexpr const char* CrossSystemIndexFile = "ORVSFXK1.IX1";
constexpr const char* JournalPathVariable = "LOGPATH";
constexpr const char* SecondJournalPathVariable = "LOGPATH2";
constexpr const char* LocksPathVariable = "LOCKSPATH";
constexpr const char* CrossSystemPathVariable = "EXTPATH";
constexpr const char* DisplayRequester = "ORVSFD##";
constexpr const char* ReportRequester = "ORVSFR##";
// Takes a string, four ints and a string, in that order. The precision pads with zeros to two
// digits but cuts nothing: "A", 3, 7, 12, 5, ".TRC" give "A03071205.TRC", while 2024 would take
// four places and lengthen the name.
constexpr const char* DatedFileFormat = "%s%.2d%.2d%.2d%.2d%s";
constexpr const char* DefaultConfiguration = "CONFIGUR";
constexpr uint32_t DefaultOpenFileLimit = 255;
}  // namespace SharedFileConstants
