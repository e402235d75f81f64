// TES.CFG and "DEVR3Q8.TAB" (see printer_config.h).
#include "printserver/printer_config.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "printserver/parallel_port.h"
#include "printserver/printer_trace.h"
#include "printserver/reply_codes.h"

namespace {

// Loads two binary files into the shared printer server state at start-up and answers form lookups
// from it later. readTabAndCfgFiles runs the start-up in order: print buffers, workstation rows,
// form table, parallel printer name, stopping at the first step that gives a non-zero code. Each
// loader checks sizes against what the file holds before it uses any record. readDFTables then
// searches the loaded form table in memory and depends on the record size checked at load time.
struct FileCloser {
  // unique_ptr calls this only for a non-null pointer, so a failed fopen never reaches fclose.
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The port number of bytes 21 and 22 of a record; a blank in byte 21 reads as '0'.
// Anything but two digits gives a port out of range.
unsigned portNumber(const TesRecord& record) {
  // Device bytes " 3" at these positions give port 3, since the blank tens place counts as zero.
  char tens = record.device[6] == ' ' ? '0' : record.device[6];
  char ones = record.device[7];
  if (!std::isdigit(static_cast<unsigned char>(tens)) || !std::isdigit(static_cast<unsigned char>(ones)))
    return PORT_COUNT;
  return unsigned(tens - '0') * 10 + unsigned(ones - '0');
}

// Port and start key are both checked before the row is added, so a refused record leaves neither
// a row nor a changed port flag.
uint32_t addRow(const TesRecord& record) {
  PrinterServer& s = printerServer();
  unsigned port = portNumber(record);
  if (port >= PORT_COUNT) {
    traceLine("extractCfgData : Device Driver Incorrect %8.8s", record.device);
    return START_CONFIG_INVALID;
  }
  char key = record.startKey;
  if (key != ' ' && key != 'A' && key != 'B') {
    traceLine("extractCfgData : Invalid pCFG_TYPE  %c", key);
    return START_CONFIG_INVALID;
  }
  // The service field has no terminator, so service + 6 points at exactly two usable characters.
  addWorkstationRow(record.ident, record.service + 6, uint16_t(port), key);
  // The flag belongs to the port, not the row: when several records name the same port, the last
  // one read decides it.
  s.ports[port].notShared = key == ' ';
  if (port > 0) traceLine("extractCfgData : Worktstation Assigned to Port %d", port);
  else traceLine("extractCfgData : WorkStn Assigned to a Parallel Port");
  // The precision in these formats is what ends the read, because the record fields are packed
  // together without terminators.
  traceLine("extractCfgData : Work/Stn Ident - '%7.7s' ", record.ident);
  traceLine("extractCfgData : ZavEl Service  - '%8.8s' ", record.service);
  traceLine("extractCfgData : Device/Port Id - '%8.8s' ", record.device);
  traceLine("extractCfgData : Start Key Defn - '%1.1s' ", &record.startKey);
  return 0;
}

// Applied to both the stored and the requested id, so an id holding any other byte, a zero byte
// included, can never match.
bool idCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == ' ';
}

}  // namespace

uint32_t extractCfgData() {
  traceLine("extractCfgData : Begin");
  PrinterServer& s = printerServer();
  s.rowCount = 0;
  File file(std::fopen(TES_CFG_NAME, "rb"));
  if (!file) {
    traceLine("extractCfgData : Could not open %s file ", TES_CFG_NAME);
    return START_CONFIG_MISSING;
  }
  TesHeader header{};
  // Only an empty read fails here. The header starts zeroed, so a file holding nothing but the
  // signature counts as zero workstations and the load succeeds.
  if (std::fread(&header, 1, sizeof header, file.get()) == 0) {
    traceLine("extractCfgData : Could not read %s file ", TES_CFG_NAME);
    return START_CONFIG_INVALID;
  }
  if (std::memcmp(header.signature, "&TES", 4) != 0) {
    traceLine("extractCfgData : Data in %s file not &TES ", TES_CFG_NAME);
    return START_CONFIG_INVALID;
  }
  traceLine("extractCfgData : No of WorkStns - '%d' ", header.count);
  if (header.count > WORKSTATION_ROWS_MAX) {
    traceLine("extractCfgData : More than %u WorkStns ", WORKSTATION_ROWS_MAX);
    return START_CONFIG_INVALID;
  }
  // A count of zero still allocates one record. The nothrow form is what makes the null test below
  // meaningful.
  std::unique_ptr<TesRecord[]> records(new (std::nothrow) TesRecord[header.count ? header.count : 1]());
  if (!records) {
    traceLine("extractCfgData :Could not malloc Config Record Buffer ");
    return START_CONFIG_INVALID;
  }
  size_t want = size_t(header.count) * TES_RECORD_SIZE;
  // Every record must be there whole: a short file would otherwise assign zeroed rows.
  if (want > 0 && std::fread(records.get(), 1, want, file.get()) != want) {
    traceLine("extractCfgData :File size incorrect %s ", TES_CFG_NAME);
    return START_CONFIG_INVALID;
  }
  for (unsigned i = 0; i < header.count; ++i) {
    // The first bad record ends the load; nothing here takes back the rows added before it.
    if (uint32_t rc = addRow(records[i])) return rc;
  }
  traceLine("extractCfgData : End");
  return 0;
}

// The table is emptied first and its count set only after all records are read, so a failed load
// leaves no forms to find.
uint32_t extractPreDefinedFormats() {
  traceLine("extractPreDefinedFormats : Begin");
  FormTable& forms = printerServer().forms;
  forms = FormTable{};
  File file(std::fopen(FORM_TABLE_NAME, "rb"));
  if (!file) {
    traceLine("extractPreDefinedFormats : Could not open %s file", FORM_TABLE_NAME);
    return START_FORMS_MISSING;
  }
  FormHeader header{};
  if (std::fread(&header, 1, sizeof header, file.get()) != sizeof header) {
    traceLine("extractPreDefinedFormats : Unable to read Header of %s file", FORM_TABLE_NAME);
    return START_FORMS_UNREADABLE;
  }
  traceLine("extractPreDefinedFormats : Number of Formats = %d; Record Size = %d ",
            header.recordCount, header.recordSize);
  // A 21-byte record is exactly 8 id bytes, 2 further bytes and 11 of data. Any other size must
  // hold 13 data bytes, so at least 23: a size of 22 is refused.
  size_t dataLength = header.recordSize == SHORT_FORM_RECORD ? 11 : 13;
  // A record too small for its id and form data would be read past its end.
  if (header.recordSize < FORM_ID_SIZE + 2 + dataLength) {
    traceLine("extractPreDefinedFormats : Unable to read DF Data of %s file", FORM_TABLE_NAME);
    return START_FORMS_UNREADABLE;
  }
  long skip = header.blockSelector == 21 ? 11 : 13;
  size_t want = size_t(header.recordCount) * header.recordSize;
  // The records must be in the file before room is made for them: the header's two counts
  // alone could ask for gigabytes.
  long recordsAt = std::fseek(file.get(), skip, SEEK_CUR) == 0 ? std::ftell(file.get()) : -1;
  // A failed seek or tell becomes -1, which the test below turns into "not present".
  long fileEnd = recordsAt >= 0 && std::fseek(file.get(), 0, SEEK_END) == 0 ? std::ftell(file.get()) : -1;
  // Seeking past the end of a file can succeed, so fileEnd is compared with recordsAt before the
  // subtraction; a negative difference cast to size_t would look like a huge file. The last seek
  // returns to the records for the read.
  bool present = recordsAt >= 0 && fileEnd >= recordsAt && size_t(fileEnd - recordsAt) >= want &&
                 std::fseek(file.get(), recordsAt, SEEK_SET) == 0;
  if (present) forms.records.assign(want, 0);
  if (!present || (want > 0 && std::fread(forms.records.data(), 1, want, file.get()) != want)) {
    traceLine("extractPreDefinedFormats : Unable to read DF Data of %s file", FORM_TABLE_NAME);
    forms = FormTable{};
    return START_FORMS_UNREADABLE;
  }
  forms.recordSize = header.recordSize;
  forms.count = header.recordCount;
  // This loop only writes the trace; with tracing off it ends at once and the table is already
  // complete.
  for (unsigned i = 0; i < forms.count && traceIsOn(); ++i) {
    const uint8_t* record = forms.records.data() + size_t(i) * forms.recordSize;
    if (forms.recordSize == SHORT_FORM_RECORD)
      traceLine("extractPreDefinedFormats : Form Id: '%8.8s'   ", reinterpret_cast<const char*>(record));
    else
      traceLine("extractPreDefinedFormats : Form Id: '%8.8s' Format Data:- ", reinterpret_cast<const char*>(record));
    traceBlock(record + FORM_ID_SIZE + 2, dataLength);
  }
  traceLine("extractPreDefinedFormats : End");
  return 0;
}

uint32_t readTabAndCfgFiles() {
  traceLine("readTabAndCfgFiles : Begin");
  PrinterServer& s = printerServer();
  // Buffers come first, and a later failure returns without releasing them here.
  if (!holdPrintBuffers(s.options.bufferFactor)) {
    traceLine("Could not malloc pBuffer");
    traceLine("readTabAndCfgFiles : Unable to allocate Printer Buffers");
    return START_NO_BUFFERS;
  }
  if (uint32_t rc = extractCfgData()) {
    traceLine("readTabAndCfgFiles : Unable to extract Configuration Data");
    return rc;
  }
  if (uint32_t rc = extractPreDefinedFormats()) {
    traceLine("readTabAndCfgFiles : Unable to extract Form Data");
    return rc;
  }
  traceLine("readTabAndCfgFiles : Configuration and Form Data Extracted");
  if (uint32_t rc = obtainPrinterName()) {
    traceLine("readTabAndCfgFiles : Unable to obtain parallel printer name");
    return rc;
  }
  return 0;
}

// Compares the first 8 characters of the id with each record, ignoring case, so "abc_01  " finds
// "ABC_01  ". The caller's data area needs room for 13 bytes. On "P2", for an id under 8
// characters or one not found, data and dataLength stay untouched.
uint16_t readDFTables(const char* id, size_t idLength, uint8_t* data, size_t* dataLength) {
  traceLine("readDFTables : Begin");
  const FormTable& forms = printerServer().forms;
  uint16_t rc = REPLY_P2;
  if (idLength >= FORM_ID_SIZE) {
    size_t length = forms.recordSize == SHORT_FORM_RECORD ? 11 : 13;
    // Clearing rc on a match ends the loop, so the first of two records with the same id wins.
    for (unsigned i = 0; i < forms.count && rc != 0; ++i) {
      const char* record = reinterpret_cast<const char*>(forms.records.data()) + size_t(i) * forms.recordSize;
      bool match = true;
      for (size_t k = 0; k < FORM_ID_SIZE && match; ++k) {
        match = idCharacter(record[k]) && idCharacter(id[k]) &&
                std::toupper(static_cast<unsigned char>(record[k])) ==
                    std::toupper(static_cast<unsigned char>(id[k]));
      }
      if (!match) continue;
      // Stays inside the record because the loader refused sizes below id, 2 bytes and this
      // length.
      std::memcpy(data, record + FORM_ID_SIZE + 2, length);
      *dataLength = length;
      traceLine("readDFTables : DATA from table");
      traceBlock(data, length);
      rc = 0;
    }
  }
  traceLine("readDFTables : Finished %2.2x", rc);
  return rc;
}
